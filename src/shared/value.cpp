/*
 * Implements a tagged value for JSON-like data, the insertion-ordered map it can hold, and
 * arithmetic that follows Python's numbers. Integer operations widen both operands to 128 bits and
 * narrow the result to signed, then unsigned, then float. A float operand moves arithmetic to
 * doubles, while mixed comparisons stay exact. Wrong kinds, bad indexes and missing keys are
 * thrown as Failure.
 */
#include "shared/value.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

#include "shared/failure.hpp"
#include "shared/json.hpp"

namespace ferrowyn {

namespace {

Failure type_failure(std::string_view wanted, const Value& got) {
  return Failure(FailureKind::kType,
                 "expected " + std::string(wanted) + ", got " + std::string(got.kind_name()));
}

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// Prefers signed storage and uses unsigned only above INT64_MAX, which truthy() and int_of_other()
// rely on. So 2^63 becomes kUint, while 2^64 and anything below INT64_MIN become a double.
Value from_int128(Int128 v) {
  if (v >= INT64_MIN && v <= INT64_MAX) return Value(static_cast<long long>(v));
  if (v > 0 && v <= static_cast<Int128>(UINT64_MAX)) {
    return Value(static_cast<unsigned long long>(v));
  }
  return Value(static_cast<double>(v));
}

Int128 to_int128(const Value& v) {
  if (v.kind() == Value::Kind::kUint) return static_cast<Int128>(v.as_uint());
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  return v.as_int();
}

bool is_integral(const Value& v) { return v.is_int() || v.is_bool(); }

// Converts before negating, since negating the lowest Int128 would overflow.
UInt128 magnitude(Int128 v) { return v < 0 ? -static_cast<UInt128>(v) : static_cast<UInt128>(v); }

int bit_length(UInt128 v) {
  int n = 0;
  for (; v != 0; v >>= 1) ++n;
  return n;
}

// Compares an integer with a float exactly, as Python does (2**53 + 1 > 2.0**53). NaN compares
// as neither less nor greater.
int compare_int_float(Int128 x, double y) {
  if (std::isnan(y)) return 0;
  if (y >= 0x1p127) return -1;  // also +infinity; every 64-bit integer is below
  if (y < -0x1p127) return 1;
  // Floor, not truncation, keeps negatives right: for y = -2.5 whole is -3, so x = -3 compares
  // less and x = -2 greater.
  const double floor_y = std::floor(y);
  const auto whole = static_cast<Int128>(floor_y);
  if (x < whole) return -1;
  if (x > whole) return 1;
  return y > floor_y ? -1 : 0;
}

// x / y correctly rounded, like Python's int true division. y is not 0.
double divide_integers(Int128 x, Int128 y) {
  constexpr Int128 kExact = Int128{1} << 53;  // both exact as doubles: one rounding only
  if (x >= -kExact && x <= kExact && y >= -kExact && y <= kExact) {
    return static_cast<double>(x) / static_cast<double>(y);
  }
  const bool negative = (x < 0) != (y < 0);
  UInt128 n = magnitude(x);
  UInt128 d = magnitude(y);
  if (n == 0) return negative ? -0.0 : 0.0;
  // Scale so that the integer quotient has 55 or 56 bits, then fold the remainder into its
  // lowest bit: the one conversion to double then rounds exactly as the true quotient would.
  const int shift = 55 + bit_length(d) - bit_length(n);
  // With 64-bit operands neither shift overflows 128 bits. For 2^60 / 3 the bit lengths are 61 and
  // 2, so shift is -4, d becomes 48, and ldexp multiplies the quotient by 2^4 at the end.
  if (shift >= 0) {
    n <<= shift;
  } else {
    d <<= -shift;
  }
  UInt128 q = n / d;
  // A double keeps 53 bits and q has at least 55, so this bit lies below the halfway bit and only
  // breaks a false tie.
  if (n % d != 0) q |= 1;
  const double r = std::ldexp(static_cast<double>(q), -shift);
  return negative ? -r : r;
}

void require_number(const Value& v) {
  if (!v.is_number() && !v.is_bool()) throw type_failure("a number", v);
}

}  // namespace

Map::Map(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  // Goes through set(), so a repeated key keeps its first position and takes the last value.
  for (const auto& e : entries) set(e.first, e.second);
}

namespace {

// Keys of one map mostly differ in length or first letter; test those before the bytes.
bool same_key(const std::string& stored, std::string_view key) {
  return stored.size() == key.size() &&
         (key.empty() ||
          (stored[0] == key[0] && std::memcmp(stored.data(), key.data(), key.size()) == 0));
}

}  // namespace

// Linear scan in insertion order. The pointer aims into entries_, so adding or erasing entries can
// leave it dangling.
Value* Map::find(std::string_view key) {
  for (auto& e : entries_) {
    if (same_key(e.first, key)) return &e.second;
  }
  return nullptr;
}

const Value* Map::find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (same_key(e.first, key)) return &e.second;
  }
  return nullptr;
}

Value& Map::at(std::string_view key) {
  if (Value* v = find(key)) return *v;
  throw Failure(FailureKind::kMissingKey, "missing key '" + std::string(key) + "'");
}

const Value& Map::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw Failure(FailureKind::kMissingKey, "missing key '" + std::string(key) + "'");
}

Value& Map::set(std::string_view key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return *v;
  }
  return append_new(std::string(key), std::move(value));
}

Value& Map::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return append_new(std::string(key), Value());
}

bool Map::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// Does not look for the key itself: callers run find() first, which keeps keys unique.
Value& Map::append_new(std::string key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
  return entries_.back().second;
}

bool operator==(const Map& a, const Map& b) { return a.entries_ == b.entries_; }

std::string_view Value::kind_name() const {
  switch (kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kUint:
      return "int";
    case Kind::kFloat:
      return "float";
    case Kind::kString:
      return "str";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "dict";
  }
  return "unknown";
}

// Throws in every case; the kind only picks the message. A kUint is an integer too large for
// int64_t, so it is reported as out of range.
int64_t Value::int_of_other() const {
  if (kind() == Kind::kUint) {
    throw Failure(FailureKind::kType, "integer " + to_text() + " is out of the signed range");
  }
  throw type_failure("an integer", *this);
}

uint64_t Value::uint_of_other() const {
  if (kind() == Kind::kInt) {
    int64_t i = i_;
    if (i < 0) throw Failure(FailureKind::kType, "integer " + to_text() + " is negative");
    return static_cast<uint64_t>(i);
  }
  throw type_failure("an integer", *this);
}

// Integers beyond 2^53 may round here: 2^53 + 1 becomes 2^53. Exact integer paths go through
// to_int128() instead.
double Value::double_of_other() const {
  switch (kind()) {
    case Kind::kInt:
      return static_cast<double>(i_);
    case Kind::kUint:
      return static_cast<double>(u_);
    case Kind::kBool:
      return b_ ? 1.0 : 0.0;
    default:
      throw type_failure("a number", *this);
  }
}

void Value::wrong_kind(std::string_view wanted) const { throw type_failure(wanted, *this); }

bool Value::truthy() const {
  switch (kind()) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return b_;
    case Kind::kInt:
      return i_ != 0;
    case Kind::kUint:
      // Relies on kUint holding only values above INT64_MAX, so never zero.
      return true;
    case Kind::kFloat:
      return d_ != 0.0;
    case Kind::kString:
      return !s_.empty();
    case Kind::kList:
      return !l_.empty();
    case Kind::kMap:
      return !m_.empty();
  }
  return false;
}

Value& Value::at(size_t index) {
  List& l = as_list();
  if (index >= l.size()) {
    throw Failure(FailureKind::kIndex, "list index " + std::to_string(index) + " out of range");
  }
  return l[index];
}

const Value& Value::at(size_t index) const {
  const List& l = as_list();
  if (index >= l.size()) {
    throw Failure(FailureKind::kIndex, "list index " + std::to_string(index) + " out of range");
  }
  return l[index];
}

std::string Value::to_text() const {
  switch (kind()) {
    case Kind::kNull:
      return "None";
    case Kind::kBool:
      return b_ ? "True" : "False";
    case Kind::kString:
      return s_;
    case Kind::kFloat: {
      double d = d_;
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return to_json(*this);
    }
    default:
      return to_json(*this);
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    // compare_numbers() returns 0 for NaN, which would read as equal, so NaN is ruled out first.
    if ((a.is_float() && std::isnan(a.as_double())) ||
        (b.is_float() && std::isnan(b.as_double()))) {
      return false;
    }
    return compare_numbers(a, b) == 0;
  }
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kBool:
      return a.b_ == b.b_;
    case Value::Kind::kString:
      return a.s_ == b.s_;
    case Value::Kind::kList:
      return a.l_ == b.l_;
    case Value::Kind::kMap:
      return a.m_ == b.m_;
    default:  // null; the numbers are compared above
      return true;
  }
}

Value& Value::assign_member(Value&& other) noexcept {
  if (this == &other) return *this;
  // Through a temporary: other may lie inside this value's tree, which the destroy ends.
  Value taken(std::move(other));
  // Kinds from kString on own a union member that needs destroying, so the enum must keep them
  // after the plain ones. kind_ is null before move_from() so that it never names a destroyed
  // member.
  if (kind_ >= Kind::kString) destroy();
  kind_ = Kind::kNull;
  move_from(std::move(taken));
  return *this;
}

Value::Value(const Value& other) {
  switch (other.kind_) {
    case Kind::kString:
      new (&s_) std::string(other.s_);
      break;
    case Kind::kList:
      new (&l_) List(other.l_);
      break;
    case Kind::kMap:
      new (&m_) Map(other.m_);
      break;
    default:
      u_ = other.u_;
      break;
  }
  kind_ = other.kind_;
}

Value add(const Value& a, const Value& b) {
  require_number(a);
  require_number(b);
  // 128 bits hold every sum of two 64-bit integers. INT64_MAX + 1 comes back as kUint, UINT64_MAX
  // + 1 as a double, and two true booleans as the integer 2.
  if (is_integral(a) && is_integral(b)) return from_int128(to_int128(a) + to_int128(b));
  return Value(a.as_double() + b.as_double());
}

Value subtract(const Value& a, const Value& b) {
  require_number(a);
  require_number(b);
  if (is_integral(a) && is_integral(b)) return from_int128(to_int128(a) - to_int128(b));
  return Value(a.as_double() - b.as_double());
}

Value multiply(const Value& a, const Value& b) {
  require_number(a);
  require_number(b);
  if (is_integral(a) && is_integral(b)) {
    Int128 x = to_int128(a);
    Int128 y = to_int128(b);
    Int128 r;
    // Only two operands above INT64_MAX can overflow: -2^63 times -2^63 is 2^126 and fits, while
    // (2^64 - 1) squared passes 2^127.
    if (!__builtin_mul_overflow(x, y, &r)) return from_int128(r);
    // |x|, |y| <= 2^64 - 1, so the magnitude fits and converts with a single rounding.
    const auto m = static_cast<double>(magnitude(x) * magnitude(y));
    return Value((x < 0) != (y < 0) ? -m : m);
  }
  return Value(a.as_double() * b.as_double());
}

Value true_divide(const Value& a, const Value& b) {
  require_number(a);
  require_number(b);
  if (is_integral(a) && is_integral(b)) {
    const Int128 y = to_int128(b);
    if (y == 0) throw Failure(FailureKind::kOther, "division by zero");
    // Integers go in unconverted, because rounding each operand first could change the last bit of
    // the quotient. The result is a float even when exact: 4 / 2 gives 2.0.
    return Value(divide_integers(to_int128(a), y));
  }
  double d = b.as_double();
  if (d == 0.0) throw Failure(FailureKind::kOther, "division by zero");
  return Value(a.as_double() / d);
}

// NaN also yields 0, so a caller that must tell it from equality has to test for it first.
int compare_numbers(const Value& a, const Value& b) {
  require_number(a);
  require_number(b);
  if (is_integral(a) && is_integral(b)) {
    Int128 x = to_int128(a);
    Int128 y = to_int128(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (is_integral(a)) return compare_int_float(to_int128(a), b.as_double());
  if (is_integral(b)) return -compare_int_float(to_int128(b), a.as_double());
  double x = a.as_double();
  double y = b.as_double();
  return x < y ? -1 : (x > y ? 1 : 0);
}

Value absolute(const Value& a) {
  require_number(a);
  if (is_integral(a)) {
    Int128 x = to_int128(a);
    // Negating in 128 bits makes INT64_MIN work: its absolute value 2^63 comes back as kUint.
    return from_int128(x < 0 ? -x : x);
  }
  return Value(std::fabs(a.as_double()));
}

int64_t round_half_even(double x) {
  // nearbyint rounds in the current mode, which is to-nearest-even; it is exact on the binary
  // value.
  double r = std::nearbyint(x);
  // The limits are -2^63 and 2^63, the upper one excluded because int64_t ends at 2^63 - 1. The
  // negated test makes NaN throw too.
  if (!(r >= -9.2233720368547758e18 && r < 9.2233720368547758e18)) {
    throw Failure(FailureKind::kOther, "cannot round " + Value(x).to_text() + " to an integer");
  }
  return static_cast<int64_t>(r);
}

double round_to_decimals(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  // Beyond these bounds every double is already such a multiple, or rounds to zero.
  constexpr int kMostDigits = 323;
  constexpr int kFewestDigits = -308;
  if (ndigits > kMostDigits) return x;
  // At 10^309 the halfway point, 5 * 10^308, exceeds the largest double, about 1.8 * 10^308, so
  // the result is zero with x's sign.
  if (ndigits < kFewestDigits) return std::copysign(0.0, x);
  if (ndigits >= 0) {
    // to_chars with a precision prints the exact binary value rounded to nearest, ties to even;
    // from_chars reads the decimal back correctly rounded. Both are locale-free.
    char buf[700];  // sign, 309 integer digits, point, 323 decimals
    // 2.675 to 2 digits gives 2.67, because the stored double lies just below 2.675.
    auto printed = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, ndigits);
    double r = x;
    if (printed.ec == std::errc()) std::from_chars(buf, printed.ptr, r);
    return r;
  }
  // A multiple of 10^k, k = -ndigits: round the exact integer digits at the k-th from the right.
  const int k = -ndigits;
  const double whole = std::trunc(std::fabs(x));
  // Remembers a lost fraction, which decides ties: with k = 2, 1250 is an exact half and goes to
  // 1200, but 1250.5 lies beyond it and goes to 1300.
  const bool fraction = std::fabs(x) != whole;
  char buf[400];
  auto printed = std::to_chars(buf, buf + sizeof buf, whole, std::chars_format::fixed, 0);
  if (printed.ec != std::errc()) return x;
  std::string digits(buf, printed.ptr);
  // Pads so that exactly k digits can be dropped. For 7 and k = 3 the digits become 007, and kept
  // is a single 0, never empty, as kept.back() needs.
  if (digits.size() < static_cast<size_t>(k)) digits.insert(0, k - digits.size(), '0');
  std::string kept = digits.size() > static_cast<size_t>(k) ? digits.substr(0, digits.size() - k)
                                                            : std::string(1, '0');
  const std::string_view dropped = std::string_view(digits).substr(digits.size() - k);
  bool up = dropped[0] > '5';
  if (dropped[0] == '5') {
    const bool beyond_half =
        fraction || dropped.substr(1).find_first_not_of('0') != std::string_view::npos;
    up = beyond_half || (kept.back() - '0') % 2 == 1;
  }
  if (up) {
    size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    // All kept digits were 9, so a new leading 1 is needed: 9960 with k = 2 turns 99 into 00, then
    // 100, giving 10000.
    if (i == 0) {
      kept.insert(0, 1, '1');
    } else {
      ++kept[i - 1];
    }
  }
  kept.append(static_cast<size_t>(k), '0');
  double r = 0.0;
  // Rounding up can pass the largest double: 1.7e308 with ndigits = -308 becomes 2e308 and throws.
  if (std::from_chars(kept.data(), kept.data() + kept.size(), r).ec != std::errc()) {
    throw Failure(FailureKind::kOther, "rounded value too large to represent");
  }
  // The digits came from |x|, so the sign returns here; -3 with k = 1 gives -0.0.
  return std::copysign(r, x);
}

}  // namespace ferrowyn
