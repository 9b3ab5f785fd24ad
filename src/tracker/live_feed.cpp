// Steps 10 and 11 of the tracking pass: feeding the live gateway (send, reconnect, give up),
// sampling the route when the feed did not sample it, and keeping four values for the next
// pass's event handling.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/platform.hpp"
#include "server/live.hpp"
#include "shared/core.hpp"
#include "shared/failure.hpp"
#include "shared/value.hpp"
#include "tracker/steps.hpp"

namespace ferrowyn::tracker {
namespace {

using server::GatewayConnection;
using server::ReconnectState;

// The state a new series of attempts continues from.
ReconnectState fresh_reconnect_state() { return ReconnectState{0, platform::clock().now()}; }
// Kept in the slot for the rest of the run: no further attempt.
ReconnectState given_up_state() {
  return ReconnectState{server::max_connection_attempts, std::nullopt};
}

server::GatewaySlot reconnect(const TrackerState& state, const ReconnectState& from) {
  return server::connect_to_socket(state.JwtToken.as_string(), from);
}

// One send through an open connection. The slot is replaced only after the connection is no
// longer in use.
void feed_connection(TrackerState& state, telemetry::Converter& converter) {
  std::unique_ptr<GatewayConnection>& connection =
      std::get<std::unique_ptr<GatewayConnection>>(state.ws);
  if (!connection || !connection->connected()) {
    state.ws = reconnect(state, fresh_reconnect_state());
    return;
  }

  std::optional<Failure> failure;
  try {
    state.last_ping = server::send_message(*connection, converter, state.route, state.last_ping);
    state.route_updated = true;
    return;
  } catch (const std::exception&) {
    failure = current_failure();
  }

  switch (failure->kind()) {
    case FailureKind::kConnectionAborted:
      core::log("[Gateway] [ERROR] Failed to send message to server. Trying to reconnect...");
      state.ws = reconnect(state, fresh_reconnect_state());
      break;
    case FailureKind::kConnectionReset:
      core::log("[Gateway] [ERROR] Dropped connection to the server. Trying to reconnect...");
      state.ws = reconnect(state, fresh_reconnect_state());
      break;
    default:
      core::log("[Gateway] [ERROR] Major error occurred with gateway: " + failure->text());
      core::log("[Gateway] [ERROR] Gateway Disconnected.");
      state.ws = given_up_state();
      break;
  }
}

void feed_reconnect_state(TrackerState& state) {
  const ReconnectState current = std::get<ReconnectState>(state.ws);
  if (!current.next_attempt_time) return;
  if (current.connection_attempts == server::max_connection_attempts) {
    core::log("[Gateway] [ERROR] Connection failed.");
    state.ws = given_up_state();
    return;
  }
  if (*current.next_attempt_time < platform::clock().now()) state.ws = reconnect(state, current);
}

}  // namespace

void step_live_feed(TrackerState& state, telemetry::Converter& converter) {
  state.route_updated = false;
  if (!state.offline_mode) {
    if (std::holds_alternative<std::unique_ptr<GatewayConnection>>(state.ws)) {
      feed_connection(state, converter);
    } else if (std::holds_alternative<ReconnectState>(state.ws)) {
      feed_reconnect_state(state);
    }
  }
  // The route grows on every pass: here whenever send_message did not return normally.
  if (!state.route_updated) server::sample_route(state.route, converter);
}

void step_cache_values(TrackerState& state, telemetry::Converter& converter) {
  // Read all four before keeping any, so the caches always hold one pass's values.
  Value damage = converter.get("job.cargo.damage");
  Value adblue = converter.get("truck.adBlue.value");
  Value fuel = converter.get("truck.fuel.value");
  Value odometer = converter.get("truck.odometer");
  state.cached_damage = std::move(damage);
  state.cached_adblue = std::move(adblue);
  state.cached_fuel = std::move(fuel);
  state.cached_odometer = std::move(odometer);
}

}  // namespace ferrowyn::tracker
