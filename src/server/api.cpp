#include "server/api.hpp"

#include "shared/failure.hpp"

namespace ferrowyn::server {

namespace {
[[noreturn]] void not_built() { throw Failure(FailureKind::kOther, "not built yet"); }

class PendingClient : public HttpClient {
 public:
  HttpResponse send(const HttpRequest&) override { not_built(); }
};

PendingClient pending_client;
HttpClient* current_client = nullptr;
}  // namespace

HttpClient& http_client() { return current_client ? *current_client : pending_client; }
void set_http_client(HttpClient* client) { current_client = client; }

std::string DOMAIN() { not_built(); }
std::string KEY() { not_built(); }
std::string JWT_KEY() { not_built(); }
std::string sign(const Value&) { not_built(); }
std::string form_encode(const Map&) { not_built(); }
Value verify_login_token(const std::string&, const std::string&, int64_t) { not_built(); }
LoginResult auth(const Value&, const Value&, const Value&, const std::string&) { not_built(); }
void submitJob(const Value&, const Value&, const Value&) { not_built(); }
void reportError(const std::string&, const Value&, const std::string&, telemetry::Converter*) {
  not_built();
}

}  // namespace ferrowyn::server
