#include "server/live.hpp"

#include "shared/failure.hpp"

namespace ferrowyn::server {

namespace {
[[noreturn]] void not_built() { throw Failure(FailureKind::kOther, "not built yet"); }

class PendingConnector : public GatewayConnector {
 public:
  std::unique_ptr<GatewayConnection> open(const std::string&) override { not_built(); }
};

PendingConnector pending_connector;
GatewayConnector* current_connector = nullptr;
}  // namespace

GatewayConnector& gateway_connector() {
  return current_connector ? *current_connector : pending_connector;
}
void set_gateway_connector(GatewayConnector* connector) { current_connector = connector; }

std::string GATEWAY_URL() { not_built(); }
GatewaySlot connect_to_socket(const std::string&, const std::optional<ReconnectState>&) {
  not_built();
}
bool sample_route(Value&, telemetry::Converter&) { not_built(); }
Value live_telemetry_message(telemetry::Converter&, const Value&) { not_built(); }
Value send_message(GatewayConnection&, telemetry::Converter&, Value&, const Value&) {
  not_built();
}

}  // namespace ferrowyn::server
