// The login-token check over arbitrary tokens (first byte 0) and over header and claims texts
// signed with the key (first byte 1: header and claims are the rest, split at the first NUL;
// the second byte picks padding). The verdict is held against the token rules as written out
// here, on their own: split, base64url, header, signature, claims, time claims, audience.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "fuzz/fuzz_support.hpp"
#include "server/api.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"

using namespace ferrowyn;

namespace {

constexpr std::string_view kKey = "Fz0123456789abcdefghijklmnopqrst";  // 32 letters and digits
// The clock handed to the check and used by whole(), a constant so that an input gives the same
// verdict on each run.
constexpr int64_t kNow = 1700000000;

enum class Verdict { kAccept, kRefuse, kOpen };  // kOpen: the rules leave it to the implementer

// Combines the verdicts of checks that must all pass: one refusal refuses the token.
Verdict both(Verdict a, Verdict b) {
  // A refusal outranks an open part, so a form the rules leave open cannot hide a sure refusal
  // elsewhere in the token.
  if (a == Verdict::kRefuse || b == Verdict::kRefuse) return Verdict::kRefuse;
  if (a == Verdict::kOpen || b == Verdict::kOpen) return Verdict::kOpen;
  return Verdict::kAccept;
}

// Gives the raw 32 bytes of the digest, not hex; it both signs the built tokens and recomputes the
// signature in expected().
std::string hmac(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Gives -1 outside the URL-safe alphabet, "=", "+", "/" and "." included; decode() finds the end
// of the letters by it.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string encode(std::string_view bytes, bool pad) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left gives two letters, two bytes give three. The unused low bits are zero: the
  // single byte 0x41 becomes "QQ", or "QQ==" with padding, which decode() accepts.
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// A part's bytes: base64url letters, then the padding that completes the last quartet or none.
// Other padding and non-zero bits after the last byte are left open.
struct Decoded {
  Verdict verdict;
  std::string bytes;
};

// An empty part is accepted as no bytes; whether that will do is left to the caller.
Decoded decode(std::string_view part) {
  size_t letters = 0;
  while (letters < part.size() && sextet(part[letters]) >= 0) ++letters;
  size_t pads = 0;
  while (letters + pads < part.size() && part[letters + pads] == '=') ++pads;
  if (letters + pads != part.size()) return {Verdict::kRefuse, {}};
  // A lone letter in the last quartet carries 6 bits, too few for a byte.
  if (letters % 4 == 1) return {Verdict::kRefuse, {}};
  // "QQ=" has three characters and is left open, while "QQ" and "QQ==" go on to be decoded.
  if (pads > 0 && (letters + pads) % 4 != 0) return {Verdict::kOpen, {}};
  std::string out;
  // At most 12 bits are waiting at a time, so older bits may fall off the top of the unsigned
  // value without harm.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < letters; ++i) {
    acc = (acc << 6) | uint32_t(sextet(part[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Two letters in the last quartet leave 4 bits, three leave 2. "QQ" leaves 0000 and passes; "QR"
  // gives the same byte but leaves 0001, so it is open.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return {Verdict::kOpen, {}};
  return {Verdict::kAccept, out};
}

// Text that is not JSON and JSON that is not a map both come back as nullopt, which expected()
// turns into a refusal.
std::optional<Value> object_of(const std::string& bytes) {
  try {
    Value v = parse_json(bytes);
    if (v.is_map()) return v;
  } catch (const Failure&) {
  }
  return std::nullopt;
}

// How a time claim compares with the clock: -1, 0, 1; nullopt when it does not convert;
// kOpen for forms the rules do not name (a signed text, a boolean).
struct Whole {
  Verdict verdict;
  // Has a meaning only beside kAccept; otherwise it stays 0.
  int against_now = 0;
};

// Compares as text, so a claim of any length cannot overflow. Leading zeros go, but the last digit
// stays ("000" becomes "0"); then the longer number is the greater, and equal lengths compare
// digit by digit. digits must be non-empty and now not negative.
int compare_digits(const std::string& digits, int64_t now) {
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  std::string d = digits.substr(i);
  std::string n = std::to_string(now);
  if (d.size() != n.size()) return d.size() < n.size() ? -1 : 1;
  return d < n ? -1 : (d == n ? 0 : 1);
}

Whole whole(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return {Verdict::kAccept, v.as_int() < kNow ? -1 : (v.as_int() == kNow ? 0 : 1)};
    case Value::Kind::kUint:
      // The value is not looked at. This, like the answer for the same kind in falsy(), holds only
      // while small integers are never stored as kUint.
      return {Verdict::kAccept, 1};
    case Value::Kind::kFloat: {
      double d = v.as_double();
      if (!std::isfinite(d)) return {Verdict::kRefuse};
      // The fraction is dropped before comparing: 1700000000.9 equals the clock, so as "nbf" it
      // passes, while 1699999999.9 as "exp" has expired.
      double t = std::trunc(d);
      return {Verdict::kAccept, t < double(kNow) ? -1 : (t == double(kNow) ? 0 : 1)};
    }
    case Value::Kind::kString: {
      const std::string& s = v.as_string();
      bool digits = !s.empty();
      for (char c : s) digits = digits && c >= '0' && c <= '9';
      if (digits) return {Verdict::kAccept, compare_digits(s, kNow)};
      // A sign with anything after it is open; a sign alone, an empty text or one with blanks is
      // refused.
      if (s.size() > 1 && (s[0] == '+' || s[0] == '-')) return {Verdict::kOpen};
      return {Verdict::kRefuse};
    }
    case Value::Kind::kBool:
      return {Verdict::kOpen};
    default:
      // Null lands here too, so a time claim that is present but null refuses the token, unlike
      // one that is absent.
      return {Verdict::kRefuse};
  }
}

bool falsy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return !v.as_bool();
    case Value::Kind::kInt:
      return v.as_int() == 0;
    case Value::Kind::kUint:
      return false;
    case Value::Kind::kFloat:
      return v.as_double() == 0.0;
    case Value::Kind::kString:
      return v.as_string().empty();
    case Value::Kind::kList:
      return v.as_list().empty();
    case Value::Kind::kMap:
      return v.as_map().empty();
  }
  return false;
}

// Absent claims pass. A time equal to the clock passes for both "exp" and "nbf".
Verdict claims_verdict(const Map& claims) {
  Verdict out = Verdict::kAccept;
  if (const Value* exp = claims.find("exp")) {
    Whole w = whole(*exp);
    out = both(out,
               w.verdict == Verdict::kAccept && w.against_now < 0 ? Verdict::kRefuse : w.verdict);
  }
  if (const Value* nbf = claims.find("nbf")) {
    Whole w = whole(*nbf);
    out = both(out,
               w.verdict == Verdict::kAccept && w.against_now > 0 ? Verdict::kRefuse : w.verdict);
  }
  // "iat" need only convert; one in the future does not refuse.
  if (const Value* iat = claims.find("iat")) out = both(out, whole(*iat).verdict);
  // No audience is given to the check, so one that names anything refuses. Null, false, zero and
  // empty values count as absent.
  if (const Value* aud = claims.find("aud"); aud && !falsy(*aud)) out = Verdict::kRefuse;
  return out;
}

// The rules' verdict, and the claims when they accept.
Verdict expected(const std::string& token, Value& claims) {
  // Split at the last dot, then at the first. With four parts the extra dot stays in the payload,
  // where decode() refuses it.
  size_t last = token.rfind('.');
  if (last == std::string::npos) return Verdict::kRefuse;
  std::string_view signing_input(token.data(), last);
  size_t first = signing_input.find('.');
  if (first == std::string_view::npos) return Verdict::kRefuse;

  Verdict out = Verdict::kAccept;
  Decoded header = decode(signing_input.substr(0, first));
  // An open header is not looked into, but the signature and payload are still judged and may
  // refuse.
  if (header.verdict == Verdict::kAccept) {
    std::optional<Value> h = object_of(header.bytes);
    if (!h) return Verdict::kRefuse;
    const Value* alg = h->as_map().find("alg");
    if (!alg || !alg->is_string() || alg->as_string() != "HS256") return Verdict::kRefuse;
    const Value* b64 = h->as_map().find("b64");
    if (b64 && b64->is_bool() && !b64->as_bool()) return Verdict::kRefuse;
  }
  out = both(out, header.verdict);

  Decoded signature = decode(std::string_view(token).substr(last + 1));
  if (signature.verdict == Verdict::kAccept) {
    // The signature covers the encoded text as it stands, padding and dot included, not the
    // decoded bytes.
    std::string mac = hmac(signing_input);
    // The sizes must be compared first, as CRYPTO_memcmp reads the full length from both sides.
    if (signature.bytes.size() != mac.size() ||
        CRYPTO_memcmp(signature.bytes.data(), mac.data(), mac.size()) != 0) {
      return Verdict::kRefuse;
    }
  }
  out = both(out, signature.verdict);

  Decoded payload = decode(signing_input.substr(first + 1));
  if (payload.verdict == Verdict::kAccept) {
    std::optional<Value> c = object_of(payload.bytes);
    if (!c) return Verdict::kRefuse;
    out = both(out, claims_verdict(c->as_map()));
    // This may be set even when the verdict is not kAccept, so the caller reads it only after an
    // acceptance.
    claims = std::move(*c);
  }
  return both(out, payload.verdict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string token;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[0] % 2 == 0) {
    token = std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
  } else {
    // Without a NUL, all of the rest is the header and the claims are empty.
    size_t nul = rest.find('\0');
    std::string_view header = rest.substr(0, nul);
    std::string_view claims = nul == std::string_view::npos ? "" : rest.substr(nul + 1);
    token = encode(header, data[1] & 1) + "." + encode(claims, data[1] & 2);
    // The right side is worked out before the append, so the signature is over "header.claims"
    // without the second dot.
    token += "." + encode(hmac(token), data[1] & 4);
  }

  Value want;
  Verdict verdict = expected(token, want);
  Value got;
  try {
    got = server::verify_login_token(token, std::string(kKey), kNow);
  } catch (const Failure& f) {
    fuzz::broken("the check fails instead of refusing", f.text() + "\n" + token);
  }
  if (!got.is_null() && !got.is_map()) fuzz::broken("claims that are not a map", token);
  // For kOpen either answer stands, as long as the check did not throw and gave null or a map.
  if (verdict == Verdict::kAccept) {
    if (got.is_null()) fuzz::broken("a token the rules accept is refused", token);
    if (std::string d = fuzz::difference(got, want); !d.empty()) {
      fuzz::broken("the claims differ from the payload", d + "\n" + token);
    }
  } else if (verdict == Verdict::kRefuse && !got.is_null()) {
    fuzz::broken("a token the rules refuse is accepted", token);
  }
  return 0;
}
