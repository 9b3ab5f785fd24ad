#include "shared/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/failure.hpp"

namespace ferrowyn {

namespace {

constexpr char kHex[] = "0123456789abcdef";

[[noreturn]] void not_utf8() { throw Failure(FailureKind::kType, "text is not valid UTF-8"); }

// Decodes one UTF-8 sequence starting at s[i] (a byte >= 0x80). Accepts encoded surrogates,
// which stand for lone surrogates read from \u escapes. Returns the code point; advances i.
unsigned decode_utf8_lenient(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) -> unsigned {
    if (i + k >= s.size()) not_utf8();
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) not_utf8();
    return b & 0x3Fu;
  };
  unsigned cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    cp = ((b0 & 0x1Fu) << 6) | cont(1);
    i += 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    cp = ((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
    if (cp < 0x800) not_utf8();
    i += 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    cp = ((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    if (cp < 0x10000 || cp > 0x10FFFF) not_utf8();
    i += 4;
  } else {
    not_utf8();
  }
  return cp;
}

// Bytes a text cannot hold as they are: the quotation mark, the reverse solidus, control
// characters, DEL and every byte of 0x80 and above.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c >= 0x7F || c == '"' || c == '\\';
  return table;
}();

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighBits = 0x8080808080808080u;

// Flags (0x80) the bytes of w that are zero. Only the lowest flag is sure: a borrow can raise
// false ones above it, so callers use the first flagged byte alone.
constexpr uint64_t zero_bytes(uint64_t w) { return (w - kOnes) & ~w & kHighBits; }

// Flags the bytes of w that a text cannot hold as they are (kNeedsEscape), lowest flag sure.
constexpr uint64_t escaped_bytes(uint64_t w) {
  return zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) |
         zero_bytes(w ^ (kOnes * 0x7F)) | ((w - kOnes * 0x20) & ~w & kHighBits) | (w & kHighBits);
}

// Flags the bytes of w that end a run of plain characters in a string being read (kStringStop),
// lowest flag sure.
constexpr uint64_t string_stop_bytes(uint64_t w) {
  return zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) |
         ((w - kOnes * 0x20) & ~w & kHighBits) | (w & kHighBits);
}

uint64_t load_word(const void* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Byte order of the word loads: the first byte in memory is the lowest.
static_assert(std::endian::native == std::endian::little, "the word scans assume little-endian");

// kDigitPairs[v]: the two decimal digits of v < 100.
constexpr std::array<std::array<char, 2>, 100> kDigitPairs = [] {
  std::array<std::array<char, 2>, 100> table{};
  for (int v = 0; v < 100; ++v) {
    table[v] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
  }
  return table;
}();

// Most figures carry at most four decimals: the snapshot rounds its floats so. When d is exactly
// what the decimal r / 10^4 reads back as, and |r| < 2^50, then d's ulp is below 10^-4 / 4, so no
// other decimal with as many digits or fewer reads back as d: r's digits are the shortest
// round-trip digits and can be written without the general conversion. Writes them at p (at most
// 22 characters) and returns their end; returns nullptr for any other value.
char* write_four_decimals(char* p, double d) {
  constexpr double kScale = 1e4;
  const double x = d * kScale;
  if (!(std::fabs(x) < 0x1p51)) return nullptr;
  // Rounds half to even without a library call: from 2^52 on a double holds only whole numbers,
  // so adding 1.5 * 2^52 rounds |x| < 2^51 in the default rounding mode, the only one used here.
  constexpr double kRound = 0x1.8p52;
  const double scaled = x >= 0 ? (x + kRound) - kRound : (x - kRound) + kRound;
  if (scaled == 0.0 || !(std::fabs(scaled) < 0x1p50) || scaled / kScale != d) return nullptr;
  auto r = static_cast<int64_t>(scaled);
  if (r < 0) {
    *p++ = '-';
    r = -r;
  }
  p = std::to_chars(p, p + 20, r / 10000).ptr;
  *p++ = '.';
  const auto fraction = static_cast<unsigned>(r % 10000);
  if (fraction == 0) {
    *p++ = '0';
  } else {
    std::memcpy(p, kDigitPairs[fraction / 100].data(), 2);
    std::memcpy(p + 2, kDigitPairs[fraction % 100].data(), 2);
    int digits = 4;
    while (p[digits - 1] == '0') --digits;
    p += digits;
  }
  return p;
}

// Writes a finite d in Python's repr form at t (at most 24 characters); returns the end.
char* write_float(char* t, double d) {
  if (char* end = write_four_decimals(t, d)) return end;
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // buf holds [-]d[.ddd]e±XX, without a terminating NUL.
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    *t++ = '-';
    ++p;
  }
  char digits[20];
  int nd = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  const char* exp_begin = p + 1;
  const bool exp_negative = *exp_begin == '-';
  if (*exp_begin == '+' || *exp_begin == '-') ++exp_begin;
  int exponent = 0;
  std::from_chars(exp_begin, end, exponent);
  if (exp_negative) exponent = -exponent;
  // Python's repr: d = 0.d1d2... x 10^decpt; exponent form when decpt <= -4 or decpt > 16.
  const int decpt = exponent + 1;
  if (decpt <= -4 || decpt > 16) {
    *t++ = digits[0];
    if (nd > 1) {
      *t++ = '.';
      t = std::copy(digits + 1, digits + nd, t);
    }
    *t++ = 'e';
    *t++ = exponent < 0 ? '-' : '+';
    const int ae = exponent < 0 ? -exponent : exponent;  // at most 324
    if (ae >= 100) *t++ = static_cast<char>('0' + ae / 100);
    *t++ = static_cast<char>('0' + ae / 10 % 10);
    *t++ = static_cast<char>('0' + ae % 10);
  } else if (decpt <= 0) {
    *t++ = '0';
    *t++ = '.';
    t = std::fill_n(t, -decpt, '0');
    t = std::copy(digits, digits + nd, t);
  } else if (decpt >= nd) {
    t = std::copy(digits, digits + nd, t);
    t = std::fill_n(t, decpt - nd, '0');
    *t++ = '.';
    *t++ = '0';
  } else {
    t = std::copy(digits, digits + decpt, t);
    *t++ = '.';
    t = std::copy(digits + decpt, digits + nd, t);
  }
  return t;
}

// Writes the text form through a buffer of its own into the output, so that each piece is a
// store at a cursor rather than a call to append; the output grows by whole buffers.
class Writer {
 public:
  Writer(std::string& out, const JsonWriteOptions& options) : out_(out), options_(options) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void value(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        put("null", 4);
        return;
      case Value::Kind::kBool:
        if (v.as_bool()) {
          put("true", 4);
        } else {
          put("false", 5);
        }
        return;
      case Value::Kind::kInt:
        room(kNumberRoom);
        p_ = std::to_chars(p_, p_ + kNumberRoom, v.as_int()).ptr;
        return;
      case Value::Kind::kUint:
        room(kNumberRoom);
        p_ = std::to_chars(p_, p_ + kNumberRoom, v.as_uint()).ptr;
        return;
      case Value::Kind::kFloat:
        floating(v.as_double());
        return;
      case Value::Kind::kString:
        text(v.as_string());
        return;
      case Value::Kind::kList: {
        put('[');
        bool first = true;
        for (const Value& item : v.as_list()) {
          if (!first) put(", ", 2);
          first = false;
          value(item);
        }
        put(']');
        return;
      }
      case Value::Kind::kMap: {
        put('{');
        bool first = true;
        for (const auto& [key, item] : v.as_map()) {
          if (!first) put(", ", 2);
          first = false;
          if (!short_plain_key(key)) {
            text(key);
            put(": ", 2);
          }
          value(item);
        }
        put('}');
        return;
      }
    }
  }

  // Moves what the buffer holds into the output. Call once after the last value.
  void flush() {
    out_.append(buffer_, static_cast<size_t>(p_ - buffer_));
    p_ = buffer_;
  }

 private:
  static constexpr size_t kBufferSize = 8192;
  // Room for the longest number, literal or escape (\ud83d\ude00 is 12).
  static constexpr size_t kNumberRoom = 32;
  // Keys up to this length take the quick path of short_plain_key.
  static constexpr size_t kShortKey = 32;

  // Makes room for n <= kBufferSize bytes at p_.
  void room(size_t n) {
    if (static_cast<size_t>(buffer_ + kBufferSize - p_) < n) flush();
  }
  void put(char c) {
    room(1);
    *p_++ = c;
  }
  void put(const char* s, size_t n) {
    room(n);
    std::memcpy(p_, s, n);
    p_ += n;
  }

  void u_escape(unsigned unit) {
    p_[0] = '\\';
    p_[1] = 'u';
    p_[2] = kHex[(unit >> 12) & 0xF];
    p_[3] = kHex[(unit >> 8) & 0xF];
    p_[4] = kHex[(unit >> 4) & 0xF];
    p_[5] = kHex[unit & 0xF];
    p_ += 6;
  }

  void floating(double d) {
    if (!std::isfinite(d)) {
      if (!options_.allow_nan) {
        throw Failure(FailureKind::kType, "Out of range float values are not JSON compliant");
      }
      if (std::isnan(d)) {
        put("NaN", 3);
      } else if (d > 0) {
        put("Infinity", 8);
      } else {
        put("-Infinity", 9);
      }
      return;
    }
    room(kNumberRoom);
    p_ = write_float(p_, d);
  }

  // Writes a key of at most kShortKey plain characters with its quotation marks and ": " under
  // one room check; false, with nothing written, for any other key.
  bool short_plain_key(std::string_view key) {
    const size_t n = key.size();
    if (n > kShortKey) return false;
    room(kShortKey + 4);
    char* p = p_;
    *p++ = '"';
    for (const char c : key) {
      if (kNeedsEscape[static_cast<unsigned char>(c)]) return false;
      *p++ = c;
    }
    p[0] = '"';
    p[1] = ':';
    p[2] = ' ';
    p_ = p + 3;
    return true;
  }

  void text(std::string_view s) {
    put('"');
    size_t i = 0;
    const size_t n = s.size();
    const auto* const bytes = reinterpret_cast<const unsigned char*>(s.data());
    while (i < n) {
      // Plain characters are copied as they are scanned, as many as the buffer holds.
      room(kNumberRoom + 1);  // so that at least one character goes in
      const size_t space = static_cast<size_t>(buffer_ + kBufferSize - p_);
      const size_t stop = i + std::min(n - i, space - kNumberRoom);
      char* p = p_;
      // Eight bytes at a time: all eight are stored, and the cursor moves past the plain ones.
      while (i + 8 <= stop) {
        const uint64_t w = load_word(bytes + i);
        std::memcpy(p, &w, 8);
        const uint64_t escapes = escaped_bytes(w);
        if (escapes != 0) {
          const size_t plain = static_cast<size_t>(std::countr_zero(escapes)) / 8;
          i += plain;
          p += plain;
          break;
        }
        i += 8;
        p += 8;
      }
      while (i < stop && !kNeedsEscape[bytes[i]]) *p++ = static_cast<char>(bytes[i++]);
      p_ = p;
      if (i == stop) continue;
      const unsigned char c = bytes[i];
      switch (c) {
        case '"':
          p_[0] = '\\';
          p_[1] = '"';
          p_ += 2;
          ++i;
          continue;
        case '\\':
          p_[0] = '\\';
          p_[1] = '\\';
          p_ += 2;
          ++i;
          continue;
        case '\b':
          p_[0] = '\\';
          p_[1] = 'b';
          p_ += 2;
          ++i;
          continue;
        case '\f':
          p_[0] = '\\';
          p_[1] = 'f';
          p_ += 2;
          ++i;
          continue;
        case '\n':
          p_[0] = '\\';
          p_[1] = 'n';
          p_ += 2;
          ++i;
          continue;
        case '\r':
          p_[0] = '\\';
          p_[1] = 'r';
          p_ += 2;
          ++i;
          continue;
        case '\t':
          p_[0] = '\\';
          p_[1] = 't';
          p_ += 2;
          ++i;
          continue;
        default:
          break;
      }
      if (c < 0x80) {
        u_escape(c);
        ++i;
        continue;
      }
      const unsigned cp = decode_utf8_lenient(s, i);
      if (cp >= 0x10000) {
        const unsigned v = cp - 0x10000;
        u_escape(0xD800 + (v >> 10));
        u_escape(0xDC00 + (v & 0x3FF));
      } else {
        u_escape(cp);
      }
    }
    put('"');
  }

  std::string& out_;
  const JsonWriteOptions& options_;
  char buffer_[kBufferSize];
  char* p_ = buffer_;
};

// ---------------------------------------------------------------------------------------------
// Reader

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

namespace {

// Length of the UTF-8 sequence at p, whose first byte is 0x80 or above, as Python decodes (no
// surrogates, no overlong forms, at most U+10FFFF); 0 when it is not one. `avail` bytes can be
// read from p.
size_t utf8_sequence(const unsigned char* p, size_t avail) {
  const unsigned b0 = p[0];
  auto cont = [&](size_t k) { return k < avail && (p[k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;
    if (b0 == 0xED && p[1] > 0x9F) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;
    if (b0 == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

size_t find_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Skip ASCII 32 bytes at a time, then eight.
    uint64_t word[4];
    while (i + sizeof word <= n) {
      std::memcpy(word, p + i, sizeof word);
      if (((word[0] | word[1] | word[2] | word[3]) & 0x8080808080808080u) != 0) break;
      i += sizeof word;
    }
    while (i + sizeof word[0] <= n) {
      std::memcpy(word, p + i, sizeof word[0]);
      if ((word[0] & 0x8080808080808080u) != 0) break;
      i += sizeof word[0];
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t length = utf8_sequence(p + i, n - i);
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

namespace {

// The value of a number text that binary64 cannot hold: an infinity when its magnitude is at
// least 1, else a zero, with the text's sign. `num` follows the JSON number grammar.
double out_of_range_float(std::string_view num) {
  const bool negative = num[0] == '-';
  size_t i = negative ? 1 : 0;
  // Decimal position of the first significant digit: 10^(magnitude - 1) <= |value| < 10^magnitude.
  long magnitude = 0;
  if (num[i] != '0') {
    while (i < num.size() && num[i] >= '0' && num[i] <= '9') {
      ++magnitude;
      ++i;
    }
  } else {
    ++i;
    if (i < num.size() && num[i] == '.') {
      ++i;
      while (i < num.size() && num[i] == '0') {
        --magnitude;
        ++i;
      }
    }
  }
  size_t e = num.find_first_of("eE");
  long exponent = 0;
  if (e != std::string_view::npos) {
    size_t k = e + 1;
    bool exp_negative = false;
    if (num[k] == '+' || num[k] == '-') exp_negative = num[k++] == '-';
    for (; k < num.size(); ++k) {
      if (exponent < 1000000) exponent = exponent * 10 + (num[k] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  const double magnitude_value = magnitude + exponent > 0 ? HUGE_VAL : 0.0;
  return negative ? -magnitude_value : magnitude_value;
}

constexpr uint64_t kDecimalPowers[] = {1,      10,      100,      1000,     10000,
                                       100000, 1000000, 10000000, 100000000};

// Bytes that end a run of plain characters in a string: the quotation mark, the reverse
// solidus, control characters and every byte of 0x80 and above.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  return table;
}();

// A recursive-descent reader that builds each value in its place in the tree. It checks UTF-8
// as it goes: bytes of 0x80 and above are well-formed only inside strings, where each sequence
// is checked, so a text read without failure is UTF-8 throughout, with no pass of its own.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Value parse_document() {
    skip_ws();
    Value v;
    parse_value(v, 0);
    skip_ws();
    if (pos_ != s_.size()) fail("extra data");
    return v;
  }

 private:
  [[noreturn]] void fail(std::string_view what) const { fail_at(what, pos_); }

  // A text that is not UTF-8 fails as such, wherever the reading stopped; the JSON failure is
  // for UTF-8 texts.
  [[noreturn]] void fail_at(std::string_view what, size_t at) const {
    const size_t bad = find_invalid_utf8(s_);
    if (bad != std::string_view::npos) {
      throw Failure(FailureKind::kDecoding,
                    "text is not UTF-8: invalid byte at position " + std::to_string(bad));
    }
    size_t line = 1;
    size_t col_start = 0;
    for (size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col_start = i + 1;
      }
    }
    throw Failure(FailureKind::kDecoding, "invalid JSON: " + std::string(what) + ": line " +
                                              std::to_string(line) + " column " +
                                              std::to_string(at - col_start + 1) + " (char " +
                                              std::to_string(at) + ")");
  }

  void skip_ws() {
    const char* const text = s_.data();
    const size_t n = s_.size();
    size_t i = pos_;
    // Most calls meet no white space, or the single space of ", " and ": ".
    const auto* const bytes = reinterpret_cast<const unsigned char*>(text);
    if (i < n && bytes[i] > ' ') return;
    if (i + 1 < n && bytes[i] == ' ' && bytes[i + 1] > ' ') {
      pos_ = i + 1;
      return;
    }
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    pos_ = i;
  }

  bool consume_literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) == lit) {
      pos_ += lit.size();
      return true;
    }
    return false;
  }

  // Reads the value at pos_ into out, which is null. map_capacity: room to reserve should the
  // value be a map (the size of its previous sibling).
  void parse_value(Value& out, int depth, size_t map_capacity = 0) {
    if (pos_ >= s_.size()) fail("expecting value");
    char c = s_[pos_];
    switch (c) {
      case '{':
        parse_object(out.emplace_map(), depth + 1, map_capacity);
        return;
      case '[':
        parse_array(out, depth + 1);
        return;
      case '"':
        parse_string(out.emplace_string());
        return;
      case 'n':
        if (consume_literal("null")) return;
        break;
      case 't':
        if (consume_literal("true")) {
          out = Value(true);
          return;
        }
        break;
      case 'f':
        if (consume_literal("false")) {
          out = Value(false);
          return;
        }
        break;
      case 'N':
        if (consume_literal("NaN")) {
          out = Value(std::nan(""));
          return;
        }
        break;
      case 'I':
        if (consume_literal("Infinity")) {
          out = Value(HUGE_VAL);
          return;
        }
        break;
      case '-':
        if (consume_literal("-Infinity")) {
          out = Value(-HUGE_VAL);
          return;
        }
        out = parse_number();
        return;
      default:
        if (c >= '0' && c <= '9') {
          out = parse_number();
          return;
        }
        break;
    }
    fail("expecting value");
  }

  void check_depth(int depth) {
    if (depth > kMaxJsonDepth) fail("nesting deeper than " + std::to_string(kMaxJsonDepth));
  }

  void parse_object(Map& map, int depth, size_t capacity) {
    check_depth(depth);
    ++pos_;  // '{'
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return;
    }
    // Without a sibling to go by, room for a few members, so that small maps do not grow.
    const size_t reserved = capacity > 0 ? capacity : 4;
    map.reserve(reserved);
    // Small objects are searched directly; from kIndexedKeys on through a hash index, so that a
    // hostile text with many keys stays linear.
    constexpr size_t kIndexedKeys = 16;
    std::optional<std::unordered_map<std::string, size_t>> index;
    std::string escaped_key;
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        fail("expecting property name enclosed in double quotes");
      }
      const std::string_view key = parse_key(escaped_key);
      Value* earlier = nullptr;
      if (map.size() < kIndexedKeys) {
        for (auto& entry : map) {
          // Most keys differ in length or in their first character; memcmp is for the rest.
          const std::string& k = entry.first;
          if (k.size() == key.size() && (k.empty() || (k[0] == key[0] && k == key))) {
            earlier = &entry.second;
            break;
          }
        }
      } else {
        if (!index) {
          index.emplace();
          size_t place = 0;
          for (const auto& entry : map) index->emplace(entry.first, place++);
        }
        auto [it, inserted] = index->emplace(std::string(key), map.size());
        if (!inserted) earlier = &(map.begin() + static_cast<ptrdiff_t>(it->second))->second;
      }
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("expecting ':' delimiter");
      ++pos_;
      skip_ws();
      // A repeated key keeps its first place and takes the later value. Reading a member never
      // touches the map that holds it, so its place stays valid while it is read.
      Value* member;
      if (earlier != nullptr) {
        *earlier = Value();
        member = earlier;
      } else {
        member = &map.append_new(key);
      }
      parse_value(*member, depth);
      skip_ws();
      if (pos_ >= s_.size()) fail("expecting ',' delimiter");
      char c = s_[pos_];
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == '}') {
        ++pos_;
        break;
      }
      fail("expecting ',' delimiter");
    }
    if (reserved > 2 * map.size() + 4) {
      // A guess that proved far too large is not kept: a list of one huge map and many small
      // ones must not multiply its memory.
      Map tight;
      tight.reserve(map.size());
      for (auto& [key, value] : map) tight.append_new(std::move(key), std::move(value));
      map = std::move(tight);
    }
  }

  // Items are gathered on a stack shared by all levels and moved into their list once its size
  // is known: one allocation per list, none for growth. Maps in a list reserve the size of the
  // map before them, as records in a list tend to have one shape.
  void parse_array(Value& out, int depth) {
    check_depth(depth);
    ++pos_;  // '['
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out.emplace_list();
      return;
    }
    const size_t base = items_.size();
    size_t map_capacity = 0;
    while (true) {
      skip_ws();
      Value item;  // not read in place on the stack: reading it may move the stack
      parse_value(item, depth, map_capacity);
      if (item.is_map()) map_capacity = item.as_map().size();
      items_.push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) fail("expecting ',' delimiter");
      char c = s_[pos_];
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == ']') {
        ++pos_;
        break;
      }
      fail("expecting ',' delimiter");
    }
    out.emplace_list().assign(
        std::make_move_iterator(items_.begin() + static_cast<ptrdiff_t>(base)),
        std::make_move_iterator(items_.end()));
    items_.resize(base);
  }

  unsigned parse_hex4() {
    if (pos_ + 4 > s_.size()) fail("invalid \\uXXXX escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("invalid \\uXXXX escape");
      }
    }
    pos_ += 4;
    return v;
  }

  // Moves pos_ over plain characters and well-formed UTF-8 sequences, up to a quotation mark, a
  // reverse solidus, a control character or the end.
  void skip_plain() {
    const auto* const text = reinterpret_cast<const unsigned char*>(s_.data());
    const size_t n = s_.size();
    size_t i = pos_;
    while (true) {
      while (i + 8 <= n) {
        const uint64_t stops = string_stop_bytes(load_word(text + i));
        if (stops != 0) {
          i += static_cast<size_t>(std::countr_zero(stops)) / 8;
          break;
        }
        i += 8;
      }
      while (i < n && !kStringStop[text[i]]) ++i;
      if (i >= n || text[i] < 0x80) break;
      const size_t length = utf8_sequence(text + i, n - i);
      if (length == 0) fail_at("invalid UTF-8", i);  // reported as a UTF-8 failure
      i += length;
    }
    pos_ = i;
  }

  // A key without escapes is a view into the text; one with escapes is decoded into scratch.
  std::string_view parse_key(std::string& scratch) {
    const size_t start = pos_;
    ++pos_;  // '"'
    skip_plain();
    if (pos_ < s_.size() && s_[pos_] == '"') {
      ++pos_;
      return s_.substr(start + 1, pos_ - start - 2);
    }
    pos_ = start;
    scratch.clear();
    parse_string(scratch);
    return scratch;
  }

  void parse_string(std::string& out) {
    size_t start = pos_;
    ++pos_;  // '"'
    while (true) {
      size_t run = pos_;
      skip_plain();
      out.append(s_.data() + run, pos_ - run);
      if (pos_ >= s_.size()) fail_at("unterminated string starting", start);
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c != '\\') fail("invalid control character");
      ++pos_;
      if (pos_ >= s_.size()) fail_at("unterminated string starting", start);
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned u = parse_hex4();
          if (u >= 0xD800 && u <= 0xDBFF && pos_ + 6 <= s_.size() && s_[pos_] == '\\' &&
              s_[pos_ + 1] == 'u') {
            size_t save = pos_;
            pos_ += 2;
            unsigned low = parse_hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          append_utf8(out, u);
          break;
        }
        default:
          pos_ -= 2;
          fail("invalid \\escape");
      }
    }
  }

  Value parse_number() {
    // The digits are read through locals: the compiler keeps them in registers, where a member
    // would be stored back for every character.
    const char* const text = s_.data();
    const size_t n = s_.size();
    const size_t start = pos_;
    size_t i = pos_;
    auto at_digit = [&] { return i < n && text[i] >= '0' && text[i] <= '9'; };
    const bool negative = text[i] == '-';
    if (negative) ++i;
    if (!at_digit()) fail_at("expecting value", start);
    // Every digit goes into the mantissa; past 19 digits it wraps and is not used.
    uint64_t mantissa = 0;
    auto gather_digits = [&] {
      const size_t from = i;
      // Up to eight digits at a time from one word: its leading digit bytes, moved to the top so
      // that the bytes below them stand for leading zeros, are summed in three multiplications.
      while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, text + i, 8);
        // A byte is a digit when its high half is 3 and it stays below 0x40 with 6 added. A carry
        // out of a byte reaches only the bytes after it, past the first one that is no digit.
        constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u;
        constexpr uint64_t kThrees = 0x3030303030303030u;
        const uint64_t others =
            ((w & kHigh) ^ kThrees) | (((w + 0x0606060606060606u) & kHigh) ^ kThrees);
        const int count = others == 0 ? 8 : std::countr_zero(others) / 8;
        if (count == 0) break;
        uint64_t d = (w & 0x0F0F0F0F0F0F0F0Fu) << (8 * (8 - count));
        d = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FFu;
        d = (d * 100 + (d >> 16)) & 0x0000FFFF0000FFFFu;
        d = (d * 10000 + (d >> 32)) & 0xFFFFFFFFu;
        mantissa = mantissa * kDecimalPowers[count] + d;
        i += static_cast<size_t>(count);
        if (count < 8) return i - from;
      }
      for (; i < n; ++i) {
        const auto digit = static_cast<unsigned>(static_cast<unsigned char>(text[i]) - '0');
        if (digit > 9) break;
        mantissa = mantissa * 10 + digit;
      }
      return i - from;
    };
    size_t digit_count = 1;
    if (text[i] == '0') {
      ++i;
    } else {
      digit_count = gather_digits();
    }
    bool is_float = false;
    int exponent = 0;
    if (i + 1 < n && text[i] == '.' && text[i + 1] >= '0' && text[i + 1] <= '9') {
      is_float = true;
      ++i;
      const size_t fraction_digits = gather_digits();
      digit_count += fraction_digits;
      exponent = -static_cast<int>(std::min<size_t>(fraction_digits, 100000));
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
      size_t e = i + 1;
      const bool exp_negative = e < n && text[e] == '-';
      if (e < n && (text[e] == '+' || text[e] == '-')) ++e;
      if (e < n && text[e] >= '0' && text[e] <= '9') {
        is_float = true;
        i = e;
        int written = 0;
        for (; at_digit(); ++i) {
          if (written < 100000) written = written * 10 + (text[i] - '0');
        }
        exponent += exp_negative ? -written : written;
      }
    }
    pos_ = i;
    const bool gathered = digit_count <= 19;
    if (!is_float) {
      if (gathered && !negative) return Value(mantissa);
      if (gathered && mantissa <= uint64_t{1} << 63) {
        return Value(mantissa == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(mantissa));
      }
      // Twenty digits may still fit below 2^64.
      uint64_t v = 0;
      const std::string_view num = s_.substr(start, pos_ - start);
      auto res = std::from_chars(num.data(), num.data() + num.size(), v);
      if (!negative && res.ec == std::errc() && res.ptr == num.data() + num.size()) {
        return Value(v);
      }
      fail_at("integer outside the 64-bit range", start);
    }
    // Exact mantissa and power of ten: one correctly rounded operation gives the nearest double.
    static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (gathered && mantissa <= uint64_t{1} << 53 && exponent >= -22 && exponent <= 22) {
      double d = static_cast<double>(mantissa);
      d = exponent < 0 ? d / kPowersOfTen[-exponent] : d * kPowersOfTen[exponent];
      return Value(negative ? -d : d);
    }
    // from_chars is locale-free and correctly rounded; out of range it leaves d unset.
    const std::string_view num = s_.substr(start, pos_ - start);
    double d = 0.0;
    auto res = std::from_chars(num.data(), num.data() + num.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      d = out_of_range_float(num);
    } else if (res.ec != std::errc() || res.ptr != num.data() + num.size()) {
      fail_at("invalid number", start);
    }
    return Value(d);
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Value> items_;
};

}  // namespace

void append_json(std::string& out, const Value& value, JsonWriteOptions options) {
  const size_t before = out.size();
  try {
    Writer writer(out, options);
    writer.value(value);
    writer.flush();
  } catch (...) {
    out.resize(before);  // a failed write leaves nothing behind
    throw;
  }
}

std::string to_json(const Value& value, JsonWriteOptions options) {
  std::string out;
  Writer writer(out, options);
  writer.value(value);
  writer.flush();
  return out;
}

Value parse_json(std::string_view text) { return Parser(text).parse_document(); }

}  // namespace ferrowyn
