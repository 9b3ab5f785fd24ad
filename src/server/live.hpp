#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "shared/value.hpp"
#include "telemetry/converter.hpp"

// Client of the live gateway: connection with retry record, route sampling, live telemetry
// messages and heartbeats. The tracker only sends; it never reads or closes.
namespace ferrowyn::server {

// An open WebSocket connection over TLS. Abstract so that tests can record frames and fail
// sends on demand.
class GatewayConnection {
 public:
  virtual ~GatewayConnection() = default;
  // True once the opening handshake has succeeded, for the whole life of the connection: the
  // tracker neither reads nor closes, so a failed send does not change it.
  virtual bool connected() const = 0;
  // Sends one text frame. Fails with kConnectionAborted (the local end aborted the connection,
  // also when the send waited out the settings' request time-out), kConnectionReset (the peer
  // reset or closed the connection) or any other kind. After a failure every later send fails
  // the same way.
  virtual void send_text(const std::string& frame) = 0;
};

// Opens connections; abstract for tests. The default one speaks TLS with the certificate (the CA
// bundle setting, else the system store) and the host name verified, each step bounded by the
// settings' connect time-out.
class GatewayConnector {
 public:
  virtual ~GatewayConnector() = default;
  virtual std::unique_ptr<GatewayConnection> open(const std::string& url) = 0;
};

GatewayConnector& gateway_connector();
void set_gateway_connector(GatewayConnector* connector);

// Settings: the gateway URL.
std::string GATEWAY_URL();

inline constexpr double reconnect_cooldown = 3;
// Connection attempts of one series after a lost connection; the last one announces no next.
inline constexpr int max_connection_attempts = 10;

// Stands in place of the connection while it is down: {ws none, connection_attempts,
// next_attempt_time}; no next_attempt_time means no further attempt.
struct ReconnectState {
  int connection_attempts = 0;
  std::optional<double> next_attempt_time;
};

// The main loop's gateway slot: nothing yet, a connection, or a reconnect state.
using GatewaySlot =
    std::variant<std::monostate, std::unique_ptr<GatewayConnection>, ReconnectState>;

// Opens the gateway and sends the login message; on any failure returns a new ReconnectState
// (attempt count one more than existing's, or 1) and logs the attempt line. Never fails.
GatewaySlot connect_to_socket(const std::string& jwt,
                              const std::optional<ReconnectState>& existing = std::nullopt);

// Applies the route sampling rule to route (a list of {x, z, time}). Returns true when a point
// was appended to a route that already held points.
bool sample_route(Value& route, telemetry::Converter& converter);

// The live telemetry message {"data": {...}} for this pass.
Value live_telemetry_message(telemetry::Converter& converter, const Value& route);

// Samples the route (in place), sends the live telemetry message when the route grew, then a
// heartbeat when due. Returns the new last_ping. Failures of building the message and of the
// heartbeat reach the caller with their own kinds.
Value send_message(GatewayConnection& ws, telemetry::Converter& data, Value& route,
                   const Value& last_ping = Value());

}  // namespace ferrowyn::server
