/*
 * Sends three kinds of signed HTTPS requests (a login, a finished job, an error report) and judges
 * the replies. Each request is built as an HttpRequest, given an HMAC-SHA256 signature in a header
 * and passed to http_client(), which is the libcurl client unless another one was set. The login
 * reply carries a token, which verify_login_token must accept before auth reports success. auth
 * turns request and reply failures into a failed result, while submitJob and reportError let them
 * reach the caller as exceptions. The signing keys and the base address are read from settings()
 * on use.
 */
#include "server/api.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "jobs/fernet.hpp"
#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "shared/settings.hpp"
#include "shared/version.hpp"

namespace ferrowyn::server {

namespace {

// ---- libcurl client ---------------------------------------------------------------------------

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// curl_slist_append returns null on failure and leaves the old list untouched, so the list stays
// owned until success is known. For a list that is not empty it returns the same head again;
// without the release, reset would free the nodes just extended.
void append_header(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw Failure(FailureKind::kOther, "HTTPS request: out of memory for headers");
  (void)list.release();
  list.reset(grown);
}

// The reply as libcurl hands it over, decompressed, up to kMaxReplyBytes.
struct ReplySink {
  std::string body;
  // Tells a reply over the limit from other write errors, since libcurl reports both with the same
  // code.
  bool too_large = false;
};

// The body never grows past kMaxReplyBytes, so the subtraction cannot wrap below zero. A piece
// that would cross the limit is dropped whole, and a reply of exactly the limit is still accepted.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  const size_t n = size * count;
  if (n > kMaxReplyBytes - sink->body.size()) {
    sink->too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  sink->body.append(data, n);
  return n;
}

// libcurl opens its sockets without close-on-exec; a started program (the updater) must not
// hold a request's connection.
int keep_socket_from_children(void*, curl_socket_t socket, curlsocktype) {
  // This runs inside libcurl's C code, which an exception must not cross, so a Failure becomes an
  // error code and the connection is given up.
  try {
    platform::set_no_inherit(static_cast<std::intptr_t>(socket));
  } catch (const Failure&) {
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

void global_init_once() {
  // The static is initialised once, even with several threads arriving together. Its result is
  // kept, so after a failed start every later request throws here too.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    throw Failure(FailureKind::kOther,
                  std::string("HTTPS client cannot start: ") + curl_easy_strerror(rc));
  }
}

// A curl option that cannot be set is a programming or library fault, never a reply; it is
// reported with the option's number only.
template <typename T>
void set_option(CURL* handle, CURLoption option, T value) {
  CURLcode rc = curl_easy_setopt(handle, option, value);
  if (rc != CURLE_OK) {
    throw Failure(FailureKind::kOther, "HTTPS client option " + std::to_string(option) +
                                           " not accepted: " + curl_easy_strerror(rc));
  }
}

// Runs one request per call on a fresh handle, so no option, header or connection carries over
// from one request to the next. Any reply that arrives in full is returned whatever its HTTP
// status; only a transfer that fails throws.
class CurlClient final : public HttpClient {
 public:
  HttpResponse send(const HttpRequest& request) override {
    global_init_once();
    const Settings& s = settings();
    // The header list and the error buffer must outlive the handle that points at them.
    Slist headers;
    std::array<char, CURL_ERROR_SIZE> error{};
    ReplySink reply;
    Easy handle(curl_easy_init());
    if (!handle) throw Failure(FailureKind::kOther, "HTTPS client cannot start a request");
    CURL* h = handle.get();

    set_option(h, CURLOPT_ERRORBUFFER, error.data());
    set_option(h, CURLOPT_URL, request.url.c_str());
    // The ticket, the token and the signature travel in these requests: HTTPS only, and no
    // redirect may take them elsewhere.
    set_option(h, CURLOPT_PROTOCOLS_STR, "https");
    set_option(h, CURLOPT_FOLLOWLOCATION, 0L);
    set_option(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set_option(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // TLS 1.2 at least; the highest version both ends know.
    set_option(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // An empty path leaves libcurl's own default certificate store in use.
    if (!s.ca_bundle.empty()) set_option(h, CURLOPT_CAINFO, s.ca_bundle.c_str());
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    set_option(h, CURLOPT_NOSIGNAL, 1L);
    set_option(h, CURLOPT_CONNECTTIMEOUT_MS, s.connect_timeout_ms);
    set_option(h, CURLOPT_TIMEOUT_MS, s.request_timeout_ms);
    set_option(h, CURLOPT_USERAGENT, user_agent().c_str());
    set_option(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    set_option(h, CURLOPT_SOCKOPTFUNCTION, keep_socket_from_children);
    set_option(h, CURLOPT_WRITEFUNCTION, collect_body);
    set_option(h, CURLOPT_WRITEDATA, &reply);

    append_header(headers, "Accept: */*");
    append_header(headers, "Connection: keep-alive");
    for (const auto& [name, value] : request.headers) append_header(headers, name + ": " + value);
    if (!request.content_type.empty()) {
      append_header(headers, "Content-Type: " + request.content_type);
    }
    // A header name with nothing after the colon removes libcurl's own header of that name.
    // Without this, a larger POST could wait for a "100 Continue" before its body is sent.
    append_header(headers, "Expect:");
    set_option(h, CURLOPT_HTTPHEADER, headers.get());

    if (request.method == "POST") {
      set_option(h, CURLOPT_POST, 1L);
      // The size is given explicitly, so a body holding zero bytes is not cut short. libcurl does
      // not copy the body here: request.body must stay unchanged until curl_easy_perform returns.
      set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set_option(h, CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.method == "GET") {
      set_option(h, CURLOPT_HTTPGET, 1L);
    } else {
      throw Failure(FailureKind::kOther, "HTTPS client: unsupported method " + request.method);
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      // The error text names the host and the cause, never a header or the body.
      std::string detail = error[0] ? std::string(error.data()) : curl_easy_strerror(rc);
      // libcurl only knows that the write callback refused data, so its text is replaced by the
      // real cause.
      if (reply.too_large) {
        detail = "the reply is larger than " + std::to_string(kMaxReplyBytes >> 10) + " KiB";
      }
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
        detail.pop_back();
      }
      throw Failure(FailureKind::kOther,
                    request.method + " " + without_query(request.url) + " failed: " + detail);
    }
    HttpResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(reply.body);
    return response;
  }

 private:
  static const std::string& user_agent() {
    static const std::string agent = "Ferrowyn-Tracker/" + get_tracker_version();
    return agent;
  }
  // Drops everything from the first "?" so that query values stay out of error texts. Without a
  // "?", find gives npos and substr returns the whole address.
  static std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }
};

CurlClient default_client;
// Null selects default_client. The pointer is not owned: a client passed to set_http_client must
// stay alive until another one, or null, is set.
HttpClient* current_client = nullptr;

// ---- Encodings --------------------------------------------------------------------------------

std::string hex_lower(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(),
            &length) ||
      length != digest.size()) {
    throw Failure(FailureKind::kOther, "HMAC-SHA256 failed");
  }
  return digest;
}

// Signs the exact bytes of the text. Callers that send this text as the body must not serialise it
// a second time, as any difference would make the signature wrong.
std::string sign_text(std::string_view text) {
  auto digest = hmac_sha256(KEY(), text);
  return hex_lower(digest.data(), digest.size());
}

// URL-safe base64 with or without its "=" padding, as the login token's parts come.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string padded(text);
  // Fills up to a multiple of four: 43 characters, the length of an unpadded 32-byte signature,
  // get one "=", and 44 get none because of the outer remainder. Text already ending in "=" is
  // passed on as it is.
  if (!padded.empty() && padded.back() != '=') padded.append((4 - padded.size() % 4) % 4, '=');
  std::optional<std::vector<unsigned char>> bytes = jobs::fernet::base64url_decode(padded);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Folds a failed decoding, malformed JSON and JSON that is not an object into one nullopt, so the
// caller needs a single check for each token part.
std::optional<Value> parse_object(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    Value v = parse_json(*text);
    if (!v.is_map()) return std::nullopt;
    return v;
  } catch (const Failure&) {
    return std::nullopt;
  }
}

// A time claim as a whole number: a finite number truncated toward zero, or a text of decimal
// digits only (no sign). Values beyond the 64-bit range saturate, which keeps every comparison
// with the clock exact. NaN, the infinities and any other text do not convert.
std::optional<int64_t> whole_number(const Value& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.as_int();
    case Value::Kind::kUint:
      return kMax;
    case Value::Kind::kFloat: {
      double d = std::trunc(v.as_double());
      if (!std::isfinite(d)) return std::nullopt;
      // The constant is 2^63, the first double above the int64_t range, so equality must saturate
      // as well; converting it would be undefined. The lower bound, -2^63, fits exactly, so only
      // smaller values saturate there.
      if (d >= 9.2233720368547758e18) return kMax;
      if (d < -9.2233720368547758e18) return kMin;
      return static_cast<int64_t>(d);
    }
    case Value::Kind::kString: {
      const std::string& s = v.as_string();
      if (s.empty()) return std::nullopt;
      int64_t out = 0;
      bool saturated = false;
      for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Tests for overflow before multiplying. With out at 922337203685477580, a digit 7 still
        // fits and gives exactly kMax, while an 8 lowers the bound to 922337203685477579 and
        // saturates. The loop goes on afterwards, so a later character that is no digit still
        // refuses the text.
        if (!saturated && out > (kMax - digit) / 10) saturated = true;
        if (!saturated) out = out * 10 + digit;
      }
      return saturated ? kMax : out;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

HttpClient& http_client() { return current_client ? *current_client : default_client; }
void set_http_client(HttpClient* client) { current_client = client; }

std::string DOMAIN() { return settings().api_url; }
std::string KEY() { return settings().signing_key; }
std::string JWT_KEY() { return settings().jwt_key; }

// Signs the JSON text of the value. auth uses this for its fields although it sends them
// form-encoded, so there the signed text differs from the body.
std::string sign(const Value& data) { return sign_text(to_json(data)); }

// Encodes the fields in the map's order as name=value pairs joined by "&"; an empty map gives an
// empty text. It works byte by byte, so each byte of a UTF-8 character gets its own escape: "a
// b&é" becomes "a+b%26%C3%A9".
std::string form_encode(const Map& fields) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&out](const std::string& text) {
    // The unsigned type matters: a negative char would give an index outside digits.
    for (unsigned char c : text) {
      bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '~';
      if (unreserved) {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
      }
    }
  };
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out.push_back('&');
    first = false;
    encode(name);
    out.push_back('=');
    encode(value.to_text());
  }
  return out;
}

// Checks a token of the form header.payload.signature and returns its claims, or a default Value
// when it is refused. The payload is parsed only after the signature has matched. Time limits
// include the current second: with now at 1000, an exp of 1000 and an nbf of 1000 both pass, while
// an exp of 999 or an nbf of 1001 is refused.
Value verify_login_token(const std::string& token, const std::string& key, int64_t now) {
  size_t last_dot = token.rfind('.');
  if (last_dot == std::string::npos) return Value();
  // The signature covers the encoded text as it arrived, up to the last dot, so this view is
  // hashed without decoding. It points into token, which outlives it.
  std::string_view signing_input(token.data(), last_dot);
  std::string_view signature_part(token.data() + last_dot + 1, token.size() - last_dot - 1);
  size_t first_dot = signing_input.find('.');
  if (first_dot == std::string_view::npos) return Value();

  std::optional<Value> header = parse_object(base64url_decode(signing_input.substr(0, first_dot)));
  if (!header) return Value();
  const Value* alg = header->as_map().find("alg");
  // The algorithm is fixed here and not chosen by the token, so a header naming another one, or
  // none, is refused.
  if (!alg || !alg->is_string() || alg->as_string() != "HS256") return Value();
  // Only false refuses: 0, null or "" say nothing of the payload's encoding.
  const Value* b64 = header->as_map().find("b64");
  if (b64 && b64->is_bool() && !b64->as_bool()) return Value();

  std::optional<std::string> signature = base64url_decode(signature_part);
  if (!signature) return Value();
  auto expected = hmac_sha256(key, signing_input);
  // The lengths must be compared first, because CRYPTO_memcmp reads expected.size() bytes from
  // both sides. It takes the same time wherever the bytes differ, so timing does not show how much
  // of a signature was right.
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return Value();
  }

  std::optional<Value> claims = parse_object(base64url_decode(signing_input.substr(first_dot + 1)));
  if (!claims) return Value();
  const Map& c = claims->as_map();
  if (const Value* exp = c.find("exp")) {
    auto n = whole_number(*exp);
    if (!n || *n < now) return Value();
  }
  if (const Value* nbf = c.find("nbf")) {
    auto n = whole_number(*nbf);
    if (!n || *n > now) return Value();
  }
  if (const Value* iat = c.find("iat")) {
    // The issue time only has to be a readable number; it is not compared with the clock.
    if (!whole_number(*iat)) return Value();
  }
  if (const Value* aud = c.find("aud")) {
    // No expected audience is passed in, so a token that names one is refused; an empty or null
    // claim counts as naming none.
    if (aud->truthy()) return Value();
  }
  return std::move(*claims);
}

// Building the fields stays outside the try block, so a missing game name reaches the caller as an
// exception. From there on, any std::exception ends in the failed result.
LoginResult auth(const Value& token, const Value& authID, const Value& game,
                 const std::string& version) {
  // Only this part may fail: a game record without a name.
  Map fields;
  fields.append_new("steamAuthTicket", Value(token.to_text()));
  fields.append_new("steamID", Value(authID.to_text()));
  fields.append_new("game", game.at("name"));
  fields.append_new("version", Value(version));

  LoginResult failed;
  try {
    HttpRequest request;
    request.method = "POST";
    request.url = DOMAIN() + "/tracker/authenticate";
    request.headers = {{"Ferrowyn-Signature", sign(Value(fields))}};
    request.body = form_encode(fields);
    request.content_type = "application/x-www-form-urlencoded";
    HttpResponse response = http_client().send(request);

    Value reply = parse_json(response.body);
    if (!reply.is_map()) return failed;
    if (const Value* error = reply.as_map().find("error")) {
      if (error->is_string() && error->as_string() == "NOT_FERROWYN_DRIVER") {
        // Sets this one refusal apart from the other failures, which leave authToken at its
        // default.
        failed.authToken = 0;
      }
      return failed;
    }
    const Value* jwt = reply.as_map().find("token");
    if (!jwt || !jwt->is_string()) return failed;
    // The fraction is dropped to match the whole-second claims: at 1000.9 a token expiring at 1000
    // still passes.
    auto now = static_cast<int64_t>(std::trunc(platform::clock().now()));
    Value claims = verify_login_token(jwt->as_string(), JWT_KEY(), now);
    if (!claims.is_map()) return failed;
    const Value* steam_id = claims.as_map().find("steam_id");
    if (!steam_id) return failed;

    LoginResult result;
    result.status = true;
    // steam_id points into claims, so it has to be copied before claims is moved into the result
    // below.
    result.steamid = *steam_id;
    result.authToken = token;
    result.JwtToken = *jwt;
    result.jwtData = std::move(claims);
    return result;
  } catch (const std::exception&) {
    // A failed request or an unreadable reply is a failed login; its text could only matter to
    // a person, and the result says enough.
    return failed;
  }
}

// Uploads one job and calls jobs::delete_job only once the reply has been accepted. Any exception
// before that, from the request, the parsing or the reply checks, skips the deletion, so the job
// can be submitted again. The reply's content alone decides; the HTTP status is not consulted.
void submitJob(const Value& data, const Value& uuid, const Value& token) {
  // NaN and the infinities have no JSON form in a body: refuse before anything is sent.
  std::string body = to_json(data, {.allow_nan = false});
  HttpRequest request;
  request.method = "POST";
  request.url = DOMAIN() + "/tracker/submit-job";
  if (!token.is_null()) request.headers.emplace_back("Tracker-Token", token.to_text());
  // Has to come before the body is moved into the request, or an empty text would be signed.
  request.headers.emplace_back("Ferrowyn-Signature", sign_text(body));
  request.body = std::move(body);
  request.content_type = "application/json";
  HttpResponse response = http_client().send(request);

  Value reply = parse_json(response.body);
  bool rejected = false;
  switch (reply.kind()) {
    case Value::Kind::kMap:
      // The presence of the key is enough: even an "error" of null or false counts as a refusal.
      if (const Value* error = reply.as_map().find("error")) {
        throw Failure(FailureKind::kOther, error->to_text());
      }
      break;
    case Value::Kind::kList:
      for (const Value& item : reply.as_list()) {
        // A list is refused only for an item that is exactly "error", whereas a text reply is
        // refused for containing it anywhere, so "no errors" fails too.
        if (item.is_string() && item.as_string() == "error") rejected = true;
      }
      if (rejected) throw Failure(FailureKind::kType, "job upload: the reply lists \"error\"");
      break;
    case Value::Kind::kString:
      if (reply.as_string().find("error") != std::string::npos) {
        throw Failure(FailureKind::kType, "job upload: the reply text holds \"error\"");
      }
      break;
    default:
      throw Failure(FailureKind::kType, "job upload: the reply is a " +
                                            std::string(reply.kind_name()) + ", not an object");
  }
  jobs::delete_job(uuid);
}

// Collects the driver, company and game details and posts them with the issue text. A null
// converter is refused first, since it is dereferenced right below. The record is complete before
// anything is sent, so a lookup that throws means no request.
void reportError(const std::string& error, const Value& jwtData, const std::string& version,
                 telemetry::Converter* converter) {
  if (!converter) throw Failure(FailureKind::kPermissionDenied, "Converter not found");
  Map record;
  record.append_new("steam_id", converter->get("steam.id"));
  record.append_new("steam_name", converter->get("steam.name"));
  record.append_new("vtcs", jwtData.at("companies"));
  record.append_new("issue", Value(error));
  record.append_new("game", converter->get("game.game").at("name"));
  record.append_new("version", Value(version));

  std::string body = to_json(Value(std::move(record)), {.allow_nan = false});
  HttpRequest request;
  request.method = "POST";
  request.url = DOMAIN() + "/tracker/report";
  request.headers = {{"Ferrowyn-Signature", sign_text(body)}};
  request.body = std::move(body);
  request.content_type = "application/json";
  // The response is dropped unread: a failed transfer throws, but a refusal by the server goes
  // unnoticed by the caller.
  http_client().send(request);
}

}  // namespace ferrowyn::server
