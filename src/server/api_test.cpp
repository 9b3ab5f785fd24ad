/*
 * Compares signatures, form encoding and login tokens with what Python's own libraries make of the
 * same input, then runs login, job upload and error report against a fake HTTPS service. A service
 * test sets the answer for an endpoint, makes the call, and checks two sides: the result or
 * Failure the caller got, and the requests the service recorded. The fixtures build on one
 * another: the first starts the service, the upload fixture adds a temporary data folder with job
 * files, and the report fixture adds a converter filled by hand. For uploads, the job file on disk
 * is the third witness: it goes when the job is accepted and stays when it is refused.
 */
#include "server/api.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "shared/settings.hpp"
#include "testing/fake_service.hpp"
#include "testing/testing.hpp"

namespace ferrowyn::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Short network time-outs for the tests of a silent peer.
struct ShortTimeouts {
  testing::ScopedSetting connect{"FERROWYN_CONNECT_TIMEOUT_MS", "500"};
  testing::ScopedSetting total{"FERROWYN_REQUEST_TIMEOUT_MS", "800"};
};

// Test records are written as JSON text, so parse_json takes part in these tests; field order in
// the text carries over to the record, which signatures depend on.
Value json(std::string_view text) { return parse_json(text); }

// Runs the script with input on its stdin. A non-zero exit marks the test as failed and prints the
// script's stderr, but the test goes on with whatever output there is: GoogleTest's ASSERT macros
// need a function that returns void, so EXPECT is used here.
testing::CommandResult python(const std::string& script, const std::string& input) {
  testing::CommandResult r = testing::run_python(script, {}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  return r;
}

// Takes off the line end that Python's print adds, in LF or CR LF form; blanks and tabs at the end
// stay, so a difference there would still show.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// ---- Signature and form encoding against Python ----------------------------------------------

TEST(SignTest, EqualsPythonHmacOverJsonDumps) {
  // The records gather the places where JSON writers tend to differ: non-ASCII text and a
  // surrogate pair, a tab beside an unescaped slash, exponents such as 1e-05 and 1e+16, negative
  // zero, both ends of the 64-bit range, empty containers and a list at the top level.
  const char* records[] = {
      R"({"steamAuthTicket": "14000000a1b2", "steamID": "76561198000000001", "game": "eut2", "version": "0.6.41-beta"})",
      R"({"name": "Caf\u00e9 \ud83d\ude9a", "tab": "a\tb", "slash": "/"})",
      R"({"b": 1, "a": [1.0, 0.1, 0.0001, 1e-05, 1e+16, -0.0, 18446744073709551615, -9223372036854775808]})",
      R"({"nested": {"empty": {}, "list": [], "null": null, "t": true, "f": false}})",
      R"([])",
  };
  const std::string key = KEY();
  // HMAC-SHA256 first hashes a key longer than its 64-byte block, so a key of 128 characters takes
  // that path on both sides.
  ASSERT_EQ(key.size(), 128u);
  for (const char* text : records) {
    // The key travels as the first line of stdin and the record as the rest, so the key must hold
    // no line end. json.dumps runs with its defaults, ", " and ": " between items and non-ASCII
    // characters escaped; one byte written differently by sign would give an unrelated digest.
    auto r = python(
        "import sys, json, hmac, hashlib\n"
        "key = sys.stdin.readline().rstrip('\\n')\n"
        "record = json.loads(sys.stdin.read())\n"
        "print(hmac.new(key.encode(), json.dumps(record).encode(), hashlib.sha256).hexdigest())\n",
        key + "\n" + text);
    EXPECT_EQ(sign(json(text)), trim(r.out)) << text;
  }
}

// Both records hold the same four fields with the first two swapped. The HMAC covers the JSON
// text, so code that builds a record to be signed must keep the order of its fields.
TEST(SignTest, FieldOrderChangesTheSignature) {
  Value a = json(R"({"steamAuthTicket": "t", "steamID": "1", "game": "ats", "version": "v"})");
  Value b = json(R"({"steamID": "1", "steamAuthTicket": "t", "game": "ats", "version": "v"})");
  EXPECT_NE(sign(a), sign(b));
  // SHA-256 gives 32 bytes, two hex digits for each.
  EXPECT_EQ(sign(a).size(), 64u);
}

TEST(FormEncodeTest, EqualsPythonUrlencode) {
  // The second record covers the special cases: "a b" becomes "a+b", "&=+%?#/" becomes
  // "%26%3D%2B%25%3F%23%2F", "~-._" stays as it is and the empty value leaves "z=". The third is
  // encoded by UTF-8 byte, so its accented letter becomes "%C3%A9" and its control character
  // "%01".
  const char* records[] = {
      R"({"steamAuthTicket": "14000000a1b2", "steamID": "76561198000000001", "game": "eut2", "version": "0.6.41-beta"})",
      R"({"a b": "c d", "x": "&=+%?#/", "y": "~-._", "z": ""})",
      R"({"name": "Caf\u00e9 \ud83d\ude9a \u0001"})",
  };
  for (const char* text : records) {
    // The script writes without a line end, so the output is compared untrimmed. Passing the items
    // as a list keeps the record's order.
    auto r = python(
        "import sys, json, urllib.parse\n"
        "record = json.loads(sys.stdin.read())\n"
        "sys.stdout.write(urllib.parse.urlencode(list(record.items())))\n",
        text);
    EXPECT_EQ(form_encode(json(text).as_map()), r.out) << text;
  }
}

// ---- Login token verification against tokens minted by PyJWT ---------------------------------

struct TokenCase {
  // Also the key under which the script prints the token.
  const char* name;
  bool accepted;
};

TEST(VerifyLoginTokenTest, TokensMintedByPyJwt) {
  const std::string key = JWT_KEY();
  // The script and the verifier get the same fixed clock, so cases can sit exactly on a second and
  // the outcome does not depend on when the test runs.
  const int64_t now = 1700000000;
  // Each case is minted by PyJWT (or by hand over hmac where PyJWT refuses to make it).
  auto r = python(R"PY(
import sys, json, hmac, hashlib, base64, jwt
key = sys.stdin.readline().rstrip('\n')
now = int(sys.stdin.readline())
claims = {"steam_id": "76561198000000001", "companies": [{"name": "Co", "job_tracking": True, "live_tracking": False}]}
def c(**extra):
    d = dict(claims); d.update(extra); return d
def b64(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b'=').decode()
def by_hand(header, payload, pad=False, sign_key=None, tail=''):
    h = b64(json.dumps(header).encode()); p = b64(payload if isinstance(payload, bytes) else json.dumps(payload).encode()) + tail
    if pad:
        h += '=' * (-len(h) % 4); p += '=' * (-len(p) % 4)
    signing = (h + '.' + p).encode()
    s = b64(hmac.new((sign_key or key).encode(), signing, hashlib.sha256).digest())
    if pad:
        s += '=' * (-len(s) % 4)
    return h + '.' + p + '.' + s
good = jwt.encode(claims, key, algorithm="HS256")
head, body, sig = good.split('.')
out = {
  "plain": good,
  "hs384": jwt.encode(claims, key, algorithm="HS384"),
  "hs512": jwt.encode(claims, key, algorithm="HS512"),
  "none": jwt.encode(claims, None, algorithm="none"),
  "forged": jwt.encode(claims, "another key of thirty-two chars!", algorithm="HS256"),
  "alg_lower": by_hand({"alg": "hs256", "typ": "JWT"}, claims),
  "no_alg": by_hand({"typ": "JWT"}, claims),
  "b64_false": by_hand({"alg": "HS256", "b64": False, "crit": ["b64"]}, claims),
  "b64_zero": by_hand({"alg": "HS256", "b64": 0}, claims),
  "b64_null": by_hand({"alg": "HS256", "b64": None}, claims),
  "b64_empty_text": by_hand({"alg": "HS256", "b64": ""}, claims),
  "altered_payload": head + '.' + b64(json.dumps(c(steam_id="1")).encode()) + '.' + sig,
  "signature_cut": head + '.' + body + '.' + sig[:-2],
  "padded": by_hand({"alg": "HS256", "typ": "JWT"}, c(x="pad"), pad=True),
  "padding_beyond_payload": by_hand({"alg": "HS256"}, json.dumps(claims).encode() + b" " * (3 - len(json.dumps(claims)) % 3), tail="="),
  "exp_now": jwt.encode(c(exp=now), key, algorithm="HS256"),
  "exp_before": jwt.encode(c(exp=now - 1), key, algorithm="HS256"),
  "exp_text": jwt.encode(c(exp=str(now)), key, algorithm="HS256"),
  "exp_float": jwt.encode(c(exp=now + 0.9), key, algorithm="HS256"),
  "exp_float_before": jwt.encode(c(exp=now - 0.5), key, algorithm="HS256"),
  "exp_word": jwt.encode(c(exp="soon"), key, algorithm="HS256"),
  "exp_huge": jwt.encode(c(exp=2**64 - 1), key, algorithm="HS256"),
  "exp_infinity": jwt.encode(c(exp=float("inf")), key, algorithm="HS256"),
  "exp_nan": jwt.encode(c(exp=float("nan")), key, algorithm="HS256"),
  "exp_plus_text": jwt.encode(c(exp="+" + str(now + 3600)), key, algorithm="HS256"),
  "exp_empty_text": jwt.encode(c(exp=""), key, algorithm="HS256"),
  "nbf_minus_infinity": jwt.encode(c(nbf=float("-inf")), key, algorithm="HS256"),
  "nbf_minus_text": jwt.encode(c(nbf="-5"), key, algorithm="HS256"),
  "iat_infinity": jwt.encode(c(iat=float("inf")), key, algorithm="HS256"),
  "iat_plus_text": jwt.encode(c(iat="+5"), key, algorithm="HS256"),
  "iat_minus_text": jwt.encode(c(iat="-5"), key, algorithm="HS256"),
  "iat_huge_text": jwt.encode(c(iat="9" * 40), key, algorithm="HS256"),
  "nbf_now": jwt.encode(c(nbf=now), key, algorithm="HS256"),
  "nbf_after": jwt.encode(c(nbf=now + 1), key, algorithm="HS256"),
  "iat_future": jwt.encode(c(iat=now + 3600), key, algorithm="HS256"),
  "iat_word": jwt.encode(c(iat="yesterday"), key, algorithm="HS256"),
  "iat_text": jwt.encode(c(iat=str(now)), key, algorithm="HS256"),
  "aud_text": jwt.encode(c(aud="ferrowyn"), key, algorithm="HS256"),
  "aud_list": jwt.encode(c(aud=["ferrowyn"]), key, algorithm="HS256"),
  "aud_empty_text": jwt.encode(c(aud=""), key, algorithm="HS256"),
  "aud_empty_list": jwt.encode(c(aud=[]), key, algorithm="HS256"),
  "aud_null": jwt.encode(c(aud=None), key, algorithm="HS256"),
  "aud_zero": jwt.encode(c(aud=0), key, algorithm="HS256"),
  "payload_list": by_hand({"alg": "HS256"}, [1, 2]),
  "payload_not_json": by_hand({"alg": "HS256"}, b"not json"),
  "header_list": by_hand(["HS256"], claims),
  "two_parts": head + '.' + body,
  "four_parts": head + '.' + body + '.x.' + sig,
  "bad_base64": head + '.' + body[:5] + '*' + body[6:] + '.' + sig,
  "empty": "",
}
print(json.dumps(out))
)PY",
                  key + "\n" + std::to_string(now) + "\n");
  // An object from case name to token. The tokens made by by_hand carry a correct signature over
  // their odd header or payload, so the rule under test has to decide and not the HMAC. For
  // "padding_beyond_payload" the payload is filled with blanks to a multiple of three bytes, which
  // needs no padding in base64; the extra "=" is itself signed, and the token must still be
  // refused.
  Value tokens = json(r.out);
  // Limits count as inside: "exp" or "nbf" equal to now passes, while "exp" one second less or
  // "nbf" one second more fails. A time may be a number or text of digits, but a sign, an empty
  // text, a word, an infinity or NaN is refused. "iat" has to be such a number yet may lie in the
  // future. An "aud" that holds something is refused, while an empty text, an empty list, null or
  // 0 passes; "b64" is refused for false but not for 0, null or an empty text.
  const TokenCase cases[] = {
      {"plain", true},
      {"hs384", false},
      {"hs512", false},
      {"none", false},
      {"forged", false},
      {"alg_lower", false},
      {"no_alg", false},
      {"b64_false", false},
      {"b64_zero", true},
      {"b64_null", true},
      {"b64_empty_text", true},
      {"altered_payload", false},
      {"signature_cut", false},
      {"padded", true},
      {"padding_beyond_payload", false},
      {"exp_now", true},
      {"exp_before", false},
      {"exp_text", true},
      {"exp_float", true},
      {"exp_float_before", false},
      {"exp_word", false},
      {"exp_huge", true},
      {"exp_infinity", false},
      {"exp_nan", false},
      {"exp_plus_text", false},
      {"exp_empty_text", false},
      {"nbf_minus_infinity", false},
      {"nbf_minus_text", false},
      {"iat_infinity", false},
      {"iat_plus_text", false},
      {"iat_minus_text", false},
      {"iat_huge_text", true},
      {"nbf_now", true},
      {"nbf_after", false},
      {"iat_future", true},
      {"iat_word", false},
      {"iat_text", true},
      {"aud_text", false},
      {"aud_list", false},
      {"aud_empty_text", true},
      {"aud_empty_list", true},
      {"aud_null", true},
      {"aud_zero", true},
      {"payload_list", false},
      {"payload_not_json", false},
      {"header_list", false},
      {"two_parts", false},
      {"four_parts", false},
      {"bad_base64", false},
      {"empty", false},
  };
  // The loop below walks the table and not the tokens, so a token minted without a row would
  // otherwise go unchecked.
  ASSERT_EQ(tokens.as_map().size(), std::size(cases));
  for (const TokenCase& tc : cases) {
    Value claims = verify_login_token(tokens.at(tc.name).as_string(), key, now);
    EXPECT_EQ(claims.is_map(), tc.accepted) << tc.name;
    // The expectation above does not end the loop, so the second condition keeps a wrongly refused
    // token from being read as a map.
    if (tc.accepted && claims.is_map()) {
      EXPECT_EQ(claims.at("steam_id"), Value("76561198000000001")) << tc.name;
    }
  }
  // The same token one second later: "exp" now lies before the clock.
  EXPECT_TRUE(verify_login_token(tokens.at("exp_now").as_string(), key, now).is_map());
  EXPECT_TRUE(verify_login_token(tokens.at("exp_now").as_string(), key, now + 1).is_null());
  // The key matters.
  EXPECT_TRUE(verify_login_token(tokens.at("plain").as_string(), key + "x", now).is_null());
}

// The base64 that job files are read with skips and swaps characters; the login token is read
// strictly. A good token with a line end, CR LF inside its signature, padding beyond a group,
// or "+" and "/" for "-" and "_" is refused.
TEST(VerifyLoginTokenTest, TokenPartsAreStrictBase64url) {
  const std::string key = JWT_KEY();
  const int64_t now = 1700000000;
  auto r = python(R"PY(
import sys, jwt
key = sys.stdin.readline().rstrip('\n')
n = 0
while True:  # a signature with both "-" and "_", so that the swap changes it
    token = jwt.encode({"steam_id": "76561198000000001", "n": n}, key, algorithm="HS256")
    signature = token.rsplit('.', 1)[1]
    if '-' in signature and '_' in signature:
        break
    n += 1
print(token)
)PY",
                  key + "\n");
  // Leaves out the line end from print; kept, it would turn the good token into the first refused
  // case below. Without a line end, find gives npos and substr takes the whole output.
  const std::string good = r.out.substr(0, r.out.find('\n'));
  ASSERT_TRUE(verify_login_token(good, key, now).is_map()) << good;
  // The first character of the signature. The changes below stay at or after it, because header
  // and payload are the signed text: altering them would fail the HMAC whatever the decoder did.
  const size_t signature = good.rfind('.') + 1;
  std::string swapped = good;
  for (size_t i = signature; i < swapped.size(); ++i) {
    // Turns the signature into the standard base64 alphabet, which stands for the same bytes.
    swapped[i] = swapped[i] == '-' ? '+' : swapped[i] == '_' ? '/' : swapped[i];
  }
  // A lenient decoder would get the original 32 bytes from these variants and accept them, so a
  // refusal shows that the reading is strict. Those bytes take 43 base64url characters: position
  // 20 is well inside, and since 43 is three more than ten groups of four, one "=" would complete
  // the last group and "==" is one too many.
  const std::pair<const char*, std::string> cases[] = {
      {"line end", good + "\n"},
      {"CR LF inside the signature", std::string(good).insert(signature + 20, "\r\n")},
      {"padding beyond a group", good + "=="},
      {"standard alphabet", swapped},
  };
  for (const auto& [name, token] : cases) {
    EXPECT_TRUE(verify_login_token(token, key, now).is_null()) << name;
  }
}

// ---- Against the fake service ----------------------------------------------------------------

Value game_record(const char* name) {
  // The name is pasted into the JSON text unescaped, so it must hold no quote or backslash.
  return json(std::string(R"({"id": 1, "name": ")") + name + "\"}");
}

// GoogleTest builds a new fixture for each test, so the recorded requests start empty and a reply
// configured by one test does not reach the next. The tests set no API URL for the service:
// constructing it is enough for the client to reach it.
class ServiceTest : public ::testing::Test {
 protected:
  testing::FakeService service;
};

struct LoginCase {
  const char* name;
  std::string config;  // the "authenticate" member of the service's configuration
  bool status;
  // 0 goes with the NOT_FERROWYN_DRIVER answer, -1 with the other failures.
  int auth_token;  // 1: the ticket, 0, -1
};

TEST_F(ServiceTest, LoginAnswers) {
  const std::string ticket = "14000000a1b2c3d4e5f6";
  // The padding alone is as long as the bound, so together with the token's own text the reply
  // must exceed it, although the token in it would be accepted.
  const std::string beyond_bound = R"({"pad": )" + std::to_string(kMaxReplyBytes) + "}";
  // The token's times compare with the clock's whole second, three quarters of it gone.
  testing::FakeClock clock(1700000000.75);
  // Left open on purpose: a row adds its time claim and the two closing braces. The company is
  // there because the accepted rows read its name.
  const std::string timed = R"({"claims": {"steam_id": "76561198000000001", "companies": )"
                            R"([{"name": "Ferrowyn Test Haulage"}], )";
  // The HTTP status does not decide: a token sent with status 500 still logs in. An "error" member
  // wins over a token beside it. The time rows pin the clock 1700000000.75 to its whole second:
  // with the fraction kept, "exp" 1700000000 would already be past, and rounded up to 1700000001,
  // "nbf" 1700000001 would already be valid.
  const LoginCase cases[] = {
      {"token", R"({})", true, 1},
      {"token with an error status", R"({"status": 500})", true, 1},
      {"gzip token", R"({"gzip": true})", true, 1},
      {"no company", R"({"status": 403, "reply": {"error": "NOT_FERROWYN_DRIVER"}})", false, 0},
      {"other error", R"({"reply": {"error": "BANNED"}})", false, -1},
      {"error and token", R"({"reply": {"error": "BANNED", "token": "$token"}})", false, -1},
      {"no company and token", R"({"reply": {"error": "NOT_FERROWYN_DRIVER", "token": "$token"}})",
       false, 0},
      {"page not JSON", R"({"status": 502, "body": "<html>Bad gateway</html>"})", false, -1},
      {"empty object", R"({"reply": {}})", false, -1},
      {"list", R"({"reply": ["token"]})", false, -1},
      {"token not text", R"({"reply": {"token": 5}})", false, -1},
      {"token without steam_id", R"({"claims": {"companies": []}})", false, -1},
      {"expired token", R"({"claims": {"steam_id": "7", "exp": 1000}})", false, -1},
      {"exp at the clock's second", timed + R"("exp": 1700000000}})", true, 1},
      {"exp a second before the clock's", timed + R"("exp": 1699999999}})", false, -1},
      {"nbf at the clock's second", timed + R"("nbf": 1700000000}})", true, 1},
      {"nbf at the next second", timed + R"("nbf": 1700000001}})", false, -1},
      {"token under another key", R"({"token_key": "0123456789abcdef0123456789abcdef"})", false,
       -1},
      {"token HS512", R"({"token_alg": "HS512"})", false, -1},
      {"token in a reply beyond the bound", beyond_bound, false, -1},
  };
  for (const LoginCase& lc : cases) {
    service.configure(json(R"({"authenticate": )" + lc.config + "}"));
    // A new capture on each pass, so a log line is charged to the case that wrote it.
    testing::LogCapture log;
    LoginResult r =
        auth(Value(ticket), Value(76561198000000001ULL), game_record("eut2"), "0.6.41-beta");
    EXPECT_EQ(r.status, Value(lc.status)) << lc.name;
    if (lc.auth_token == 1) {
      // The Steam ID went in as a number and comes back as text, the form of the token's steam_id
      // claim.
      EXPECT_EQ(r.steamid, Value("76561198000000001")) << lc.name;
      EXPECT_EQ(r.authToken, Value(ticket)) << lc.name;
      // The claims are indexed next, so a value that is not a map ends the test here.
      ASSERT_TRUE(r.jwtData.is_map()) << lc.name;
      EXPECT_EQ(r.jwtData.at("companies").at(0).at("name"), Value("Ferrowyn Test Haulage"));
      EXPECT_TRUE(r.JwtToken.is_string()) << lc.name;
    } else {
      EXPECT_EQ(r.steamid, Value(-1)) << lc.name;
      EXPECT_EQ(r.authToken, Value(lc.auth_token)) << lc.name;
      EXPECT_EQ(r.jwtData, Value(-1)) << lc.name;
      EXPECT_EQ(r.JwtToken, Value(-1)) << lc.name;
    }
    // Neither outcome of a login may write to the log.
    EXPECT_TRUE(log.lines().empty()) << lc.name;
  }
}

TEST_F(ServiceTest, LoginRequestOnTheWire) {
  // The ticket holds a blank, "+" and "/" so that the encoding shows on the wire: it has to arrive
  // as "14000000+a1%2Bb2%2Fc3".
  LoginResult r = auth(Value("14000000 a1+b2/c3"), Value(76561198000000001ULL), game_record("ats"),
                       "0.6.41-beta");
  ASSERT_EQ(r.status, Value(true));
  auto requests = service.requests("/tracker/authenticate");
  // One login is one request, without a retry; the check also guards the index below.
  ASSERT_EQ(requests.size(), 1u);
  const Value& req = requests[0];
  // The service checked the signature over json.dumps of the received fields.
  EXPECT_EQ(req.at("signature_ok"), Value(true));
  // The list fixes what is sent and in which order: the Steam ID as text although the call got a
  // number, and of the game record just its name.
  auto py = python(
      "import sys, urllib.parse\n"
      "sys.stdout.write(urllib.parse.urlencode([('steamAuthTicket', '14000000 a1+b2/c3'),"
      " ('steamID', '76561198000000001'), ('game', 'ats'), ('version', '0.6.41-beta')]))\n",
      "");
  EXPECT_EQ(req.at("body").as_string(), py.out);
  EXPECT_EQ(testing::header_of(req, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(testing::header_of(req, "User-Agent"), "Ferrowyn-Tracker/0.6.41-beta");
  EXPECT_EQ(testing::header_of(req, "Accept-Encoding"), "gzip, deflate");
  EXPECT_EQ(testing::header_of(req, "Accept"), "*/*");
  EXPECT_EQ(testing::header_of(req, "Connection"), "keep-alive");
  EXPECT_EQ(testing::header_of(req, "Expect"), std::nullopt);
  EXPECT_EQ(testing::header_of(req, "Tracker-Token"), std::nullopt);
}

TEST_F(ServiceTest, LoginFailsOnlyForAGameWithoutName) {
  EXPECT_THROW(auth(Value("t"), Value(1), json(R"({"id": 1})"), "v"), Failure);
  // The failure comes before the request goes out, so the ticket is not sent.
  EXPECT_TRUE(service.requests("/tracker/authenticate").empty());
}

TEST_F(ServiceTest, SilentServiceCostsNoMoreThanTheTimeout) {
  // Has to outlive both calls below, since its settings are what limits them.
  ShortTimeouts timeouts;
  service.configure(json(R"({"authenticate": {"silent": true}, "submit-job": {"silent": true}})"));
  auto start = std::chrono::steady_clock::now();
  LoginResult r = auth(Value("ticket"), Value(1), game_record("eut2"), "v");
  EXPECT_EQ(r.authToken, Value(-1));
  // No job file was saved for this record; the upload times out before the deletion would matter.
  EXPECT_THROW(submitJob(json(R"({"uuid": "u"})"), Value("u"), Value("token")), Failure);
  // At 800 ms for a whole request, the two calls take about 1.6 seconds; the wide margin allows
  // for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(ApiLoginTest, ServiceDownIsAFailedLogin) {
  // Port 1 of the local machine is expected to have no listener, so the connection itself fails.
  // Login turns that into a result instead of a Failure.
  testing::ScopedSetting url("FERROWYN_API_URL", "https://127.0.0.1:1");
  LoginResult r = auth(Value("ticket"), Value(1), game_record("eut2"), "v");
  EXPECT_EQ(r.status, Value(false));
  EXPECT_EQ(r.authToken, Value(-1));
}

TEST(ApiLoginTest, CertificateForAnotherNameIsRefused) {
  testing::FakeService service({"--cert-name", "api.example.test"});
  LoginResult r = auth(Value("ticket"), Value(1), game_record("eut2"), "v");
  EXPECT_EQ(r.authToken, Value(-1));
  // The client gives up during the TLS handshake, before it sends HTTP, so neither the ticket nor
  // the signature leaves it.
  EXPECT_TRUE(service.requests("/tracker/authenticate").empty());
}

TEST(ApiLoginTest, EitherTlsVersionFromOnePointTwoConnects) {
  for (const char* version : {"1.2", "1.3"}) {
    SCOPED_TRACE(version);
    // Built inside the loop because the TLS version is fixed when the service starts.
    testing::FakeService service({"--tls-version", version});
    EXPECT_EQ(auth(Value("1400"), Value(76561198000000001ULL), game_record("eut2"), "v").status,
              Value(true));
  }
}

TEST(ApiLoginTest, UntrustedCertificateIsRefused) {
  testing::FakeService service;
  testing::ScopedSetting system_store("FERROWYN_CA_BUNDLE", "");
  LoginResult r = auth(Value("ticket"), Value(1), game_record("eut2"), "v");
  EXPECT_EQ(r.authToken, Value(-1));
  EXPECT_TRUE(service.requests("/tracker/authenticate").empty());
}

class SubmitTest : public ServiceTest {
 protected:
  // The data folder has to exist before finished_job saves a file in it.
  SubmitTest() : data_(root_.path()) { platform::make_directories(data_.folder()); }

  // A finished record with its job file in the data folder.
  Value finished_job(const std::string& uuid) {
    // The record mixes an escaped letter, a fraction and the largest unsigned 64-bit number, so
    // text that changes between signing and sending, or a number that loses digits, would fail the
    // comparison with the received body.
    Value record = json(R"({"object": "job", "type": "job.delivered", "uuid": ")" + uuid +
                        R"(", "version": "0.6.41-beta", "driver": {"steam_id": 76561198000000001},
                           "data": {"cargo": "Caf\u00e9", "distance": 123.5, "big": 18446744073709551615}})");
    jobs::save_job(Value(uuid), record);
    return record;
  }
  bool job_file_exists(const std::string& uuid) {
    return platform::path_exists(jobs::job_path(Value(uuid)));
  }

  // Must stay above data_: members are built in order of declaration, and data_ takes its path
  // from root_. On the way out the order is reversed, so the data folder is let go before the
  // directory it lies in.
  testing::TempDir root_;
  testing::ScopedDataFolder data_;
};

TEST_F(SubmitTest, AcceptedUploadSendsTheSignedTextAndDeletesTheFile) {
  const std::string uuid = "6f1c2a5e-0d7b-4c43-9a57-1c1c9f0e2b11";
  Value record = finished_job(uuid);
  // This is no real login token; the upload passes the text on as a header without verifying it.
  submitJob(record, Value(uuid), Value("header.payload.signature"));
  EXPECT_FALSE(job_file_exists(uuid));

  auto requests = service.requests("/tracker/submit-job");
  ASSERT_EQ(requests.size(), 1u);
  const Value& req = requests[0];
  EXPECT_EQ(req.at("body").as_string(), to_json(record));
  EXPECT_EQ(req.at("signature_ok"), Value(true));
  EXPECT_EQ(testing::header_of(req, "Tracker-Token"), "header.payload.signature");
  EXPECT_EQ(testing::header_of(req, "Content-Type"), "application/json");
  // Tracker-Token comes before Ferrowyn-Signature.
  std::vector<std::string> names;
  // A header is recorded as a list of name and value in order of arrival. header_of looks up by
  // name and could not show the order.
  for (const Value& h : req.at("headers").as_list()) names.push_back(h.at(0).as_string());
  auto token_at = std::find(names.begin(), names.end(), "Tracker-Token");
  auto signature_at = std::find(names.begin(), names.end(), "Ferrowyn-Signature");
  ASSERT_NE(signature_at, names.end());
  // A missing Tracker-Token would leave token_at at the end, behind the signature, and fail here
  // as well.
  EXPECT_LT(token_at, signature_at);
}

struct SubmitCase {
  const char* name;
  const char* config;
  bool accepted;
  const char* failure_text;  // when refused; nullptr: any text
};

TEST_F(SubmitTest, ReplyCases) {
  // The word "error" decides, not the HTTP status: status 400 and a plain reply with an "error"
  // member are refused alike. In an object it counts as a member name, in a list as an element, in
  // a text as a part of it. A number, null, true or a page that is not JSON cannot be searched
  // that way and is refused too. An "error" value that is not text becomes text, so 42 gives "42".
  const SubmitCase cases[] = {
      {"empty object", R"({"reply": {}})", true, nullptr},
      {"object without error", R"({"status": 201, "reply": {"ok": true}})", true, nullptr},
      {"list without error", R"({"reply": ["fine"]})", true, nullptr},
      {"text without error", R"({"reply": "stored"})", true, nullptr},
      {"error with error status", R"({"status": 400, "reply": {"error": "Job too short"}})", false,
       "Job too short"},
      {"error with success status", R"({"reply": {"error": "Duplicate job"}})", false,
       "Duplicate job"},
      {"error not text", R"({"reply": {"error": 42}})", false, "42"},
      {"gzip error", R"({"gzip": true, "reply": {"error": "Compressed"}})", false, "Compressed"},
      {"page not JSON", R"({"status": 500, "body": "<html>Internal error</html>"})", false,
       nullptr},
      {"number", R"({"reply": 5})", false, nullptr},
      {"null", R"({"reply": null})", false, nullptr},
      {"true", R"({"reply": true})", false, nullptr},
      {"list with error", R"({"reply": ["error"]})", false, nullptr},
      {"text with error", R"({"reply": "an error happened"})", false, nullptr},
  };
  int n = 0;
  for (const SubmitCase& sc : cases) {
    // A new uuid for each case, because refused jobs leave their files behind and an old file
    // would spoil a later check.
    std::string uuid = "job-" + std::to_string(n++);
    Value record = finished_job(uuid);
    service.configure(json(std::string(R"({"submit-job": )") + sc.config + "}"));
    if (sc.accepted) {
      EXPECT_NO_THROW(submitJob(record, Value(uuid), Value("tok"))) << sc.name;
      EXPECT_FALSE(job_file_exists(uuid)) << sc.name;
    } else {
      try {
        submitJob(record, Value(uuid), Value("tok"));
        // Reached when submitJob returns normally. ADD_FAILURE records the failure and does not
        // throw a Failure, so the handler below does not swallow it.
        ADD_FAILURE() << sc.name << ": accepted";
      } catch (const Failure& f) {
        if (sc.failure_text) {
          EXPECT_EQ(f.text(), sc.failure_text) << sc.name;
        }
      }
      EXPECT_TRUE(job_file_exists(uuid)) << sc.name;
    }
  }
}

// A redirect is an answer like any other: the request never goes where it points.
TEST_F(SubmitTest, RedirectIsNotFollowed) {
  Value record = finished_job("moved");
  // Another endpoint of the same service, so a followed redirect would be recorded there. Status
  // 307 keeps method and body: a client that followed it would post the whole job again.
  const std::string elsewhere = service.api_url() + "/tracker/report";
  service.configure(json(R"({"submit-job": {"status": 307, "headers": {"Location": ")" + elsewhere +
                         R"("}, "reply": {"error": "Moved"}}})"));
  try {
    submitJob(record, Value("moved"), Value("tok"));
    ADD_FAILURE() << "accepted";
  } catch (const Failure& f) {
    // The reply body of the redirect is read like other answers, and its "error" text becomes the
    // failure.
    EXPECT_EQ(f.text(), "Moved");
  }
  EXPECT_TRUE(job_file_exists("moved"));
  EXPECT_EQ(service.requests("/tracker/submit-job").size(), 1u);
  EXPECT_TRUE(service.requests("/tracker/report").empty());
}

// A reply beyond the bound fails the call like any failed request, also when a small gzip body
// unpacks beyond it; a reply right at the bound is read.
TEST_F(SubmitTest, RepliesBeyondTheBoundFailTheUpload) {
  // The bound is 524288 bytes: 524286 blanks and the two of "{}" fill it exactly, and one blank
  // more makes 524289. The gzip rows use the same sizes, since the count is taken after
  // decompression.
  const std::string at_bound = std::to_string(kMaxReplyBytes - 2);  // {} and the blanks
  const std::string over = std::to_string(kMaxReplyBytes - 1);
  const struct {
    const char* name;
    std::string config;
    bool accepted;
  } cases[] = {
      {"at the bound", R"({"reply": {}, "pad": )" + at_bound + "}", true},
      {"one byte over", R"({"reply": {}, "pad": )" + over + "}", false},
      {"gzip at the bound", R"({"reply": {}, "gzip": true, "pad": )" + at_bound + "}", true},
      // 64 KiB on the wire that unpack to 64 MiB.
      {"gzip bomb", R"({"reply": {}, "gzip": true, "pad": )" + std::to_string(64 << 20) + "}",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string uuid = "bound-" + std::to_string(n++);
    Value record = finished_job(uuid);
    service.configure(json(R"({"submit-job": )" + c.config + "}"));
    if (c.accepted) {
      EXPECT_NO_THROW(submitJob(record, Value(uuid), Value("tok")));
      EXPECT_FALSE(job_file_exists(uuid));
    } else {
      try {
        submitJob(record, Value(uuid), Value("tok"));
        ADD_FAILURE() << "accepted";
      } catch (const Failure& f) {
        // The text is spelled out, so a change of kMaxReplyBytes or of the message needs a change
        // here. It names the method and the URL but not the token.
        EXPECT_EQ(f.text(), "POST " + service.api_url() +
                                "/tracker/submit-job failed: the reply is larger than 512 KiB");
      }
      EXPECT_TRUE(job_file_exists(uuid));
    }
  }
}

TEST_F(SubmitTest, LargeJobGoesWithoutWaitingForContinue) {
  Value record = finished_job("big");
  // libcurl by default sends "Expect: 100-continue" with large POST bodies and waits for the
  // interim answer; 3 MiB is large enough for that. The route is added after the job file was
  // saved, so the body also shows that the upload sends the record it is given and not the file.
  record.at("data").as_map().set("route", Value(std::string(3 << 20, 'r')));
  submitJob(record, Value("big"), Value("tok"));
  auto requests = service.requests("/tracker/submit-job");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(testing::header_of(requests[0], "Expect"), std::nullopt);
  // Comparing sizes prints two numbers on a mismatch instead of megabytes of text; the signature
  // check covers the contents.
  EXPECT_EQ(requests[0].at("body").as_string().size(), to_json(record).size());
  EXPECT_EQ(requests[0].at("signature_ok"), Value(true));
}

TEST_F(SubmitTest, NoTokenMeansNoTrackerTokenHeader) {
  Value record = finished_job("u1");
  // A null token leaves the header out altogether instead of sending an empty one. The request is
  // signed all the same.
  submitJob(record, Value("u1"), Value());
  auto requests = service.requests("/tracker/submit-job");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(testing::header_of(requests[0], "Tracker-Token"), std::nullopt);
  EXPECT_EQ(requests[0].at("signature_ok"), Value(true));
}

TEST_F(SubmitTest, NotANumberFailsBeforeAnythingIsSent) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Value record = finished_job("u2");
    // JSON has no form for NaN or infinity, so the record cannot be turned into the text that is
    // signed and sent. The failure therefore comes before the connection, and the job file stays.
    record.at("data").as_map().set("distance", Value(bad));
    EXPECT_THROW(submitJob(record, Value("u2"), Value("tok")), Failure);
    EXPECT_TRUE(job_file_exists("u2"));
  }
  EXPECT_TRUE(service.requests("/tracker/submit-job").empty());
}

TEST_F(SubmitTest, FailedDeletionReachesTheCaller) {
  // Accepted, but the job file is already gone.
  EXPECT_THROW(submitJob(json(R"({"uuid": "gone"})"), Value("gone"), Value("tok")), Failure);
  // The service did take the job, yet the caller sees a Failure. So a Failure from submitJob does
  // not prove that the job was refused, and sending it again may upload it twice.
  EXPECT_EQ(service.requests("/tracker/submit-job").size(), 1u);
}

// ---- Error report ----------------------------------------------------------------------------

class ReportTest : public ServiceTest {
 protected:
  ReportTest()
      : block_(platform::make_memory_block(std::vector<unsigned char>(16))), converter_(*block_) {
    // The dotted names under which the report finds its values. They are put in by hand, so the
    // memory block behind the converter needs no telemetry in it.
    converter_.putInArray("steam.id", Value(76561198000000001ULL));
    converter_.putInArray("steam.name", Value("Driver \u00e9"));
    converter_.putInArray("game.game", json(R"({"id": 2, "name": "ats"})"));
  }
  // Must stay above converter_, which is built from *block_ and is destroyed before it.
  std::unique_ptr<platform::Block> block_;
  telemetry::Converter converter_;
};

TEST_F(ReportTest, SendsTheSignedRecord) {
  // The steam_id here differs from the converter's on purpose: the expected record has the
  // converter's number, so the claims supply just the companies.
  Value claims = json(R"({"steam_id": "7", "companies": [{"name": "Co", "job_tracking": 1}]})");
  std::string issue = "Traceback (most recent step last):\n  tracking pass\nOther: boom\n";
  reportError(issue, claims, "0.6.41-beta", &converter_);
  auto requests = service.requests("/tracker/report");
  ASSERT_EQ(requests.size(), 1u);
  const Value& req = requests[0];
  // The bodies are compared as text, so the order of these calls is part of what is checked. The
  // companies go out under "vtcs", and the game as its bare name.
  Map expected;
  expected.append_new("steam_id", Value(76561198000000001ULL));
  expected.append_new("steam_name", Value("Driver \u00e9"));
  expected.append_new("vtcs", claims.at("companies"));
  expected.append_new("issue", Value(issue));
  expected.append_new("game", Value("ats"));
  expected.append_new("version", Value("0.6.41-beta"));
  EXPECT_EQ(req.at("body").as_string(), to_json(Value(expected)));
  // The expected text above came from to_json itself; this literal start checks spacing and
  // escapes without it.
  EXPECT_THAT(req.at("body").as_string(),
              HasSubstr(R"({"steam_id": 76561198000000001, "steam_name": "Driver \u00e9", )"));
  EXPECT_EQ(req.at("signature_ok"), Value(true));
  // The claims are at hand, but the report carries no login token; its signature is what vouches
  // for it.
  EXPECT_EQ(testing::header_of(req, "Tracker-Token"), std::nullopt);
  EXPECT_EQ(testing::header_of(req, "Content-Type"), "application/json");
}

TEST_F(ReportTest, RefusalsSendNothing) {
  try {
    reportError("e", json(R"({"companies": []})"), "v", nullptr);
    ADD_FAILURE() << "no converter accepted";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::kPermissionDenied);
    EXPECT_EQ(f.text(), "Converter not found");
  }
  // After a failed login the claims are -1.
  EXPECT_THROW(reportError("e", Value(-1), "v", &converter_), Failure);
  // Both refusals happen while the record is put together, before a request is made.
  EXPECT_TRUE(service.requests("/tracker/report").empty());
}

TEST_F(ReportTest, ReplyIsNotRead) {
  // An upload would fail on this answer. The report returns normally, and an empty list of
  // companies is no obstacle either.
  service.configure(json(R"({"report": {"status": 500, "body": "<html>down</html>"}})"));
  EXPECT_NO_THROW(reportError("e", json(R"({"companies": []})"), "v", &converter_));
}

// ---- Secrets ---------------------------------------------------------------------------------

TEST_F(ServiceTest, SecretsStayOutOfLogAndFailures) {
  // Easily recognised texts, so that finding one in a log line or a failure can be no coincidence.
  const std::string ticket = "SECRET-TICKET-14000000";
  testing::LogCapture log;
  std::vector<std::string> texts;
  service.configure(json(R"({"authenticate": {"reply": {"error": "x"}}})"));
  // The result does not matter here; the call is made for the log lines it might write. Its
  // refusal gives no Failure to collect.
  auth(Value(ticket), Value(1), game_record("eut2"), "v");
  service.configure(json(R"({"submit-job": {"status": 500, "body": "<html>"}})"));
  // This failure arises after the request was sent, from a reply that is not JSON; the next one
  // arises from the connection. The two paths build their texts from different data.
  try {
    submitJob(json(R"({"uuid": "u"})"), Value("u"), Value("SECRET-TOKEN"));
  } catch (const Failure& f) {
    texts.push_back(f.diagnostic());
  }
  {
    // In a block of its own, so that the unreachable URL ends with it.
    testing::ScopedSetting url("FERROWYN_API_URL", "https://127.0.0.1:1");
    try {
      submitJob(json(R"({"uuid": "u"})"), Value("u"), Value("SECRET-TOKEN"));
    } catch (const Failure& f) {
      texts.push_back(f.diagnostic());
    }
  }
  // The handlers above add nothing when an upload succeeds, so without this count the test could
  // pass with no failure text examined.
  ASSERT_EQ(texts.size(), 2u);
  for (const std::string& line : log.lines()) texts.push_back(line);
  for (const std::string& t : texts) {
    for (const std::string& secret : {ticket, std::string("SECRET-TOKEN"), KEY(), JWT_KEY()}) {
      EXPECT_THAT(t, Not(HasSubstr(secret)));
    }
  }
}

}  // namespace
}  // namespace ferrowyn::server
