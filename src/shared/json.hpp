#pragma once

#include <string>
#include <string_view>

#include "shared/value.hpp"

namespace ferrowyn {

struct JsonWriteOptions {
  // When false, NaN and the infinities are a kType failure instead of NaN / Infinity.
  bool allow_nan = true;
};

// Writes the default JSON text form: ", " and ": " separators, keys in map order, everything
// outside printable ASCII escaped (\uXXXX in lower-case hex, surrogate pairs above U+FFFF),
// integers exact, floats in their shortest round-trip form (exponent form below 1e-4 and from
// 1e16), NaN, Infinity and -Infinity. The result is pure ASCII.
// Fails (kType) on a text that is not UTF-8, or on NaN/infinity when they are not allowed.
std::string to_json(const Value& value, JsonWriteOptions options = {});
// Same, appended to out.
void append_json(std::string& out, const Value& value, JsonWriteOptions options = {});

// Reads a JSON text (RFC 8259 plus NaN, Infinity and -Infinity) from UTF-8 bytes. Objects keep
// the order of the text; a repeated key takes the later value at its first place. A number
// without fraction or exponent is an integer (a kDecoding failure outside the 64-bit range);
// any other number is a float (1e400 reads as infinity). Escaped lone surrogates are kept (as
// three-byte sequences that the writer turns back into the same escape).
// Any text that is not UTF-8 or not JSON, or nests deeper than kMaxJsonDepth, is a kDecoding
// failure whose text says where.
Value parse_json(std::string_view text);

inline constexpr int kMaxJsonDepth = 1000;

// Strict UTF-8 check as Python decodes (no surrogates, no overlong forms, at most U+10FFFF), the
// rules the reader applies inside strings as it reads them. Returns the offset of the first bad
// byte, or npos.
size_t find_invalid_utf8(std::string_view s);

}  // namespace ferrowyn
