#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "shared/value.hpp"
#include "telemetry/converter.hpp"

// Client of the web service's REST API: request signatures, login with the Steam ticket and the
// login token check, job upload and error report. No state is kept between calls.
namespace ferrowyn::server {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, beside the defaults
  std::string body;
  std::string content_type;  // empty for no body
};

struct HttpResponse {
  long status = 0;
  std::string body;  // decompressed
};

// The largest reply body, counted after decompression. The service's answers are a few
// kilobytes (a login token, a version record); the bound keeps a broken or hostile service, or a
// small gzip reply that unpacks into gigabytes, from filling the tracker's memory. Read as JSON,
// a reply costs up to some 70 times its size in resident memory (a list of tiny numbers is a
// 40-byte node for every two bytes, staged once more while its list grows), so this bound holds
// one reply to under 40 MB (bench/reply_bench.cpp); twice the bound would pass 64 MB.
inline constexpr size_t kMaxReplyBytes = size_t{512} << 10;

// One synchronous HTTPS request on a connection of its own, certificate verified, with the
// client's default headers and the time-outs of the settings. A request that fails (no
// connection, TLS, time-out, a reply body beyond kMaxReplyBytes) is a Failure whose text never
// holds a secret. Abstract so that tests can record requests and answer as a failing service
// would.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

// The client every call uses (libcurl by default); nullptr restores the default.
HttpClient& http_client();
void set_http_client(HttpClient* client);

// Settings: API base URL, request-signing key, login-token key.
std::string DOMAIN();
std::string KEY();
std::string JWT_KEY();

// Lower-case hex HMAC-SHA256 under KEY of the record's default JSON text.
std::string sign(const Value& data);

// name=value pairs joined by "&": unreserved bytes as they are, a space as "+", every other byte
// as "%" and two upper-case hex digits.
std::string form_encode(const Map& fields);

// The claims of an HS256 login token signed with key, or null when any check fails. now is the
// UTC clock in whole seconds.
Value verify_login_token(const std::string& token, const std::string& key, int64_t now);

// The five values of a login answer.
struct LoginResult {
  Value status = false;
  Value steamid = -1;
  Value authToken = -1;
  Value jwtData = -1;
  Value JwtToken = -1;
};

// Never fails because of the request or the reply; only a game record without a name fails.
LoginResult auth(const Value& token, const Value& authID, const Value& game,
                 const std::string& version);

// Uploads a finished record; deletes its job file when the service accepts it. Every failure,
// including the service's "error" answer (its value as the text), reaches the caller.
void submitJob(const Value& data, const Value& uuid, const Value& token);

// Reports a failure text; the reply is not read. converter null is a kPermissionDenied failure
// "Converter not found".
void reportError(const std::string& error, const Value& jwtData, const std::string& version,
                 telemetry::Converter* converter = nullptr);

}  // namespace ferrowyn::server
