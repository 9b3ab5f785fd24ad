// Step 4 of the tracking pass: the Discord Rich Presence.

#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "shared/core.hpp"
#include "shared/failure.hpp"
#include "shared/settings.hpp"
#include "shared/value.hpp"
#include "shared/version.hpp"
#include "telemetry/sdk.hpp"
#include "tracker/discord_client.hpp"
#include "tracker/steps.hpp"

namespace ferrowyn::tracker {

namespace {

// discord_rpc_retry after a failed first attempt or the last allowed retry: no more attempts.
constexpr int kRetriesExhausted = DiscordState::discord_rpc_max_retry + 1;
// discord_rpc_retry once the final failure line has been logged.
constexpr int kRetriesReported = kRetriesExhausted + 1;
constexpr int64_t kRetryWaitSeconds = 10;

constexpr const char* kPauseSign = "\u23F8\uFE0F";
constexpr const char* kLargeImage = "game-logo";

int64_t epoch_second() { return round_half_even(platform::clock().now()); }

// x rounded to the nearest integer, halves to even, kept a double: a figure beyond the 64-bit
// range stays exact (from 2^53 on every double is whole already). Only NaN and the infinities,
// which have no nearest integer, fail.
double round_whole(double x) {
  if (!std::isfinite(x)) {
    throw Failure(FailureKind::kOther, "cannot round " + Value(x).to_text() + " to an integer");
  }
  double r = std::nearbyint(x);  // to nearest, ties to even: the default rounding mode
  return r == 0 ? 0.0 : r;       // no "-0"
}

// The decimal digits of a whole double, every one exact (3e38 has 39 of them).
std::string integer_text(double whole) {
  char buf[320];
  auto printed = std::to_chars(buf, buf + sizeof buf, whole, std::chars_format::fixed, 0);
  return std::string(buf, printed.ptr);
}

bool is_nan(const Value& v) { return v.is_float() && std::isnan(v.as_double()); }

// The login claim settings.discord_rpc.id when it holds a true value, the built-in id when the
// claim is there but false. No claims yet, a failed login (-1) or a token without the claim is a
// Failure, which fails the connection attempt.
std::string application_id(const TrackerState& state) {
  if (!state.jwtData) {
    throw Failure(FailureKind::kMissingKey,
                  "no login claims to take the Discord application id from");
  }
  const Value& id = state.jwtData->at("settings").at("discord_rpc").at("id");
  if (!id.truthy()) return settings().discord_app_id;
  if (id.is_string()) return id.as_string();
  if (id.is_int()) return id.to_text();
  throw Failure(FailureKind::kType,
                "Discord application id is a " + std::string(id.kind_name()) + ", not a text");
}

// Starts or retries the connection when one is due. Never fails.
void connect_if_due(TrackerState& state) {
  DiscordState& d = state.discord;
  if (!d.discord_rpc.truthy() && d.discord_rpc_retry <= DiscordState::discord_rpc_max_retry &&
      d.discord_rpc_next_retry <= epoch_second()) {
    try {
      core::log("[Discord] Initializing Discord RPC...");
      std::string id = application_id(state);
      d.discord_rpc = id;
      // A failed creation keeps the previous client.
      std::unique_ptr<DiscordClient> client = d.factory ? d.factory(id) : make_discord_client(id);
      d.RPC = std::move(client);
      d.RPC->connect();
      core::log("[Discord] Discord RPC Initialized");
      d.discord_rpc = true;
      d.discord_rpc_retry = 0;
      d.first_connect = false;
    } catch (const std::exception&) {
      if (d.first_connect) {
        d.discord_rpc_retry = kRetriesExhausted;
      } else {
        core::log("[Discord] Discord RPC failed to initialize. Retrying again (" +
                  std::to_string(d.discord_rpc_retry + 1) + "/" +
                  std::to_string(DiscordState::discord_rpc_max_retry + 1) + ") in 10 seconds...");
        d.discord_rpc_retry += 1;
        d.discord_rpc_next_retry = epoch_second() + kRetryWaitSeconds;
      }
      d.first_connect = false;
    }
  } else if (d.discord_rpc_retry == kRetriesExhausted) {
    core::log("[Discord] Discord RPC failed to initialize");
    d.discord_rpc_retry = kRetriesReported;
  }
}

struct Presence {
  std::string details;
  std::string state;
  std::optional<double> end;
};

// The presence values of this pass. A failure here fails the pass.
Presence compute_presence(const TrackerState& state, telemetry::Converter& converter) {
  const Value make = converter.get("truck.make.name");
  const Value model = converter.get("truck.model.name");
  if (!make.truthy() || !model.truthy()) {
    return {"Choosing Profile", "Powered By Ferrowyn", std::nullopt};
  }

  std::string game_status = "Driving";
  std::string game_status_emoji;
  if (converter.get("game.paused").truthy()) {
    game_status = "Paused";
    game_status_emoji = kPauseSign;
  }

  Value multiplayer_data = telemetry::get_multiplayer_status(converter);
  const std::string& mode = multiplayer_data.at("mode").as_string();
  std::string multiplayer = "\U0001F69A Singleplayer";
  if (mode == "multiplayer") {
    multiplayer = "\U0001F310 Convoy";
  } else if (mode == "truckersmp") {
    const Value& meta = multiplayer_data.at("meta");
    multiplayer = "\U0001F69B TruckersMP | " + meta.at("server").to_text() +
                  " | ID: " + meta.at("player_id").to_text();
  }

  const Value speed = converter.get("truck.speed");
  if (game_status != "Paused" && compare_numbers(speed, 0) != 0) {
    game_status = integer_text(round_whole(multiply(speed, 3.6).as_double())) + " km/h";
  }

  const Value source = converter.get("job.source.city.name");
  const Value destination = converter.get("job.destination.city.name");
  const bool cities = source.truthy() && destination.truthy();
  std::string details;
  if (cities && state.curuuid.truthy()) {
    details = game_status_emoji + " Delivering from " + source.to_text() + " -> " +
              destination.to_text() + " | " + game_status;
  } else {
    details = game_status_emoji + " Freeroaming | " + make.to_text() + " " + model.to_text() +
              " | " + game_status;
  }

  std::optional<double> unixJobTimeLeft;
  const Value navigation_time = converter.get("navigation.time");
  const Value scale = converter.get("game.scale");
  // NaN is not 0 here: it takes the branch of a time left, where it gives no end time (a time
  // left that is not a number has no nearest integer), as a NaN speed shows no speed.
  const bool navigating = is_nan(navigation_time) || compare_numbers(navigation_time, 0) != 0;
  const bool scaled = is_nan(scale) || compare_numbers(scale, 0) != 0;
  if (navigating && scaled && cities) {
    if (!is_nan(navigation_time) && !is_nan(scale)) {
      double jobTimeLeft = round_whole(true_divide(navigation_time, scale).as_double());
      unixJobTimeLeft = round_whole(platform::clock().now() + jobTimeLeft);
    }
  } else if (!navigating && cities) {
    unixJobTimeLeft = static_cast<double>(epoch_second());
  }

  return {details, multiplayer, unixJobTimeLeft};
}

}  // namespace

void step_discord(TrackerState& state, telemetry::Converter& converter) {
  if (state.offline_mode) return;
  connect_if_due(state);

  Presence presence = compute_presence(state, converter);
  DiscordState& d = state.discord;
  try {
    if (!d.RPC) throw Failure(FailureKind::kOther, "no Discord client");
    d.RPC->update(presence.details, presence.state, kLargeImage,
                  "Ferrowyn " + get_tracker_version(), d.trackerLoadedTime, presence.end);
  } catch (const std::exception&) {
    d.discord_rpc = false;
  }
}

}  // namespace ferrowyn::tracker
