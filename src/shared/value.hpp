#pragma once

#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace ferrowyn {

class Value;

using List = std::vector<Value>;

// A map from texts to values that keeps its keys in the order of first insertion. Setting a key
// that is already there replaces its value in place; a new key goes to the end.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Map() = default;
  Map(std::initializer_list<Entry> entries);

  // nullptr when the key is absent.
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // The value under key; a missing key is a kMissingKey failure naming the key.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;

  // Inserts or replaces in place; returns the stored value.
  Value& set(std::string_view key, Value value);
  // Inserts an empty value (null) at the end when absent; returns the stored value.
  Value& operator[](std::string_view key);
  // Removes the key when present, keeping the others in their order. True when removed.
  bool erase(std::string_view key);

  // Defined below Value: an Entry needs the complete Value.
  size_t size() const;
  bool empty() const;
  void reserve(size_t n);
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  // Appends without looking for an existing key. For builders that know the key is new.
  Value& append_new(std::string key, Value value);
  // The same with a null value, built in its place.
  Value& append_new(std::string_view key);

  friend bool operator==(const Map& a, const Map& b);

 private:
  std::vector<Entry> entries_;
};

// One node of the value tree: null, boolean, signed or unsigned 64-bit integer, binary64 float,
// text, list or ordered map. The snapshot, job records and every message are made of it.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap };

  // Every scalar form sets all eight bytes of the member, so that a scalar moves as one word.
  Value() noexcept : u_(0) {}
  Value(std::nullptr_t) noexcept : u_(0) {}
  Value(bool b) noexcept : u_(0), kind_(Kind::kBool) { b_ = b; }
  Value(int i) noexcept : kind_(Kind::kInt) { i_ = i; }
  Value(long i) noexcept : kind_(Kind::kInt) { i_ = i; }
  Value(long long i) noexcept : kind_(Kind::kInt) { i_ = i; }
  Value(unsigned i) noexcept : kind_(Kind::kInt) { i_ = i; }
  Value(unsigned long i) noexcept { set_unsigned(i); }
  Value(unsigned long long i) noexcept { set_unsigned(i); }
  Value(double d) noexcept : kind_(Kind::kFloat) { d_ = d; }
  Value(const char* s) { construct_string(std::string(s)); }
  Value(std::string s) { construct_string(std::move(s)); }
  Value(std::string_view s) { construct_string(std::string(s)); }
  Value(List l) noexcept {
    new (&l_) List(std::move(l));
    kind_ = Kind::kList;
  }
  Value(Map m) noexcept;

  Value(const Value& other);
  // Moved from, a value keeps its kind with an empty text, list or map, as a moved-from
  // std::variant would.
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (kind_ >= Kind::kString) destroy();
  }

  Kind kind() const { return kind_; }
  // Name of the kind for failure texts: "null", "bool", "int", "float", "str", "list", "dict".
  std::string_view kind_name() const;

  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  // Signed or unsigned integer (booleans are not integers here).
  bool is_int() const { return kind() == Kind::kInt || kind() == Kind::kUint; }
  bool is_float() const { return kind() == Kind::kFloat; }
  bool is_number() const { return is_int() || is_float(); }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }

  // Typed access; the wrong kind is a kType failure. as_int fails for an unsigned value above
  // the signed range, as_uint for a negative one. as_double takes any number or boolean.
  // Defined below Map, inline: the reader and the writer call them for every node.
  bool as_bool() const;
  int64_t as_int() const;
  uint64_t as_uint() const;
  double as_double() const;
  const std::string& as_string() const;
  std::string& as_string();
  const List& as_list() const;
  List& as_list();
  const Map& as_map() const;
  Map& as_map();

  // Makes this value an empty text, list or map in its place, ending what it held, and returns
  // the new member. For builders that fill a tree node by node.
  std::string& emplace_string();
  List& emplace_list();
  Map& emplace_map();

  // False for null, false, 0, 0.0, "", [] and {}; true otherwise.
  bool truthy() const;

  // Map member access (kType failure when not a map, kMissingKey when absent).
  Value& at(std::string_view key) { return as_map().at(key); }
  const Value& at(std::string_view key) const { return as_map().at(key); }
  Value& operator[](std::string_view key) { return as_map().at(key); }
  const Value& operator[](std::string_view key) const { return as_map().at(key); }
  // List item access (kType failure when not a list, kIndex when out of range).
  Value& at(size_t index);
  const Value& at(size_t index) const;

  // Text form like Python's str(): texts as they are, None, True, False, numbers as in JSON.
  std::string to_text() const;

  // Structural equality; numbers compare by value across int and float (1 == 1.0).
  friend bool operator==(const Value& a, const Value& b);

 private:
  // The kType failure of a typed access that found another kind.
  [[noreturn]] void wrong_kind(std::string_view wanted) const;
  // The cases of as_int, as_uint and as_double past the common one.
  int64_t int_of_other() const;
  uint64_t uint_of_other() const;
  double double_of_other() const;

  template <typename U>
  void set_unsigned(U u) {
    if (u <= static_cast<U>(INT64_MAX)) {
      kind_ = Kind::kInt;
      i_ = static_cast<int64_t>(u);
    } else {
      kind_ = Kind::kUint;
      u_ = static_cast<uint64_t>(u);
    }
  }

  void construct_string(std::string&& s) noexcept {
    new (&s_) std::string(std::move(s));
    kind_ = Kind::kString;
  }
  // Ends the life of a text, list or map member; kind_ is left for the caller to set.
  void destroy() noexcept;
  // Move-constructs this value's member from other's; this holds no member yet.
  void move_from(Value&& other) noexcept;
  // Move assignment when either side holds a text, a list or a map.
  Value& assign_member(Value&& other) noexcept;

  // A tagged union rather than std::variant: the reader, the writer and the drop of a tree visit
  // every node, and a switch on the tag costs less there than the variant's visitation.
  // kUint holds only values above INT64_MAX, so every integer has one form.
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double d_;
    std::string s_;
    List l_;
    Map m_;
  };
  Kind kind_ = Kind::kNull;
};

inline size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline void Map::reserve(size_t n) { entries_.reserve(n); }
inline Map::iterator Map::begin() { return entries_.begin(); }
inline Map::iterator Map::end() { return entries_.end(); }
inline Map::const_iterator Map::begin() const { return entries_.begin(); }
inline Map::const_iterator Map::end() const { return entries_.end(); }
inline Value& Map::append_new(std::string_view key) {
  return entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::tuple<>())
      .second;
}

inline Value::Value(Map m) noexcept {
  new (&m_) Map(std::move(m));
  kind_ = Kind::kMap;
}

inline void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::kString:
      s_.~basic_string();
      break;
    case Kind::kList:
      l_.~List();
      break;
    case Kind::kMap:
      m_.~Map();
      break;
    default:
      break;
  }
}

inline void Value::move_from(Value&& other) noexcept {
  switch (other.kind_) {
    case Kind::kString:
      new (&s_) std::string(std::move(other.s_));
      break;
    case Kind::kList:
      new (&l_) List(std::move(other.l_));
      break;
    case Kind::kMap:
      new (&m_) Map(std::move(other.m_));
      break;
    default:
      u_ = other.u_;  // the whole word of any scalar (null and false are 0)
      break;
  }
  kind_ = other.kind_;
}

inline Value::Value(Value&& other) noexcept { move_from(std::move(other)); }

inline Value& Value::operator=(Value&& other) noexcept {
  if (kind_ < Kind::kString && other.kind_ < Kind::kString) {
    u_ = other.u_;
    kind_ = other.kind_;
    return *this;
  }
  return assign_member(std::move(other));
}

inline std::string& Value::emplace_string() {
  if (kind_ >= Kind::kString) destroy();
  new (&s_) std::string();
  kind_ = Kind::kString;
  return s_;
}

inline List& Value::emplace_list() {
  if (kind_ >= Kind::kString) destroy();
  new (&l_) List();
  kind_ = Kind::kList;
  return l_;
}

inline Map& Value::emplace_map() {
  if (kind_ >= Kind::kString) destroy();
  new (&m_) Map();
  kind_ = Kind::kMap;
  return m_;
}

inline Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

inline bool Value::as_bool() const {
  if (!is_bool()) wrong_kind("a boolean");
  return b_;
}
inline int64_t Value::as_int() const {
  if (kind_ == Kind::kInt) return i_;
  return int_of_other();
}
inline uint64_t Value::as_uint() const {
  if (kind_ == Kind::kUint) return u_;
  return uint_of_other();
}
inline double Value::as_double() const {
  if (kind_ == Kind::kFloat) return d_;
  return double_of_other();
}
inline const std::string& Value::as_string() const {
  if (!is_string()) wrong_kind("a text");
  return s_;
}
inline std::string& Value::as_string() {
  if (!is_string()) wrong_kind("a text");
  return s_;
}
inline const List& Value::as_list() const {
  if (!is_list()) wrong_kind("a list");
  return l_;
}
inline List& Value::as_list() {
  if (!is_list()) wrong_kind("a list");
  return l_;
}
inline const Map& Value::as_map() const {
  if (!is_map()) wrong_kind("a map");
  return m_;
}
inline Map& Value::as_map() {
  if (!is_map()) wrong_kind("a map");
  return m_;
}

// Arithmetic on figures with Python's number rules: int op int stays int (a float when the result
// leaves the 64-bit range: the exact result rounded once), anything with a float is a float;
// booleans count as 0 and 1. A non-number is a kType failure.
Value add(const Value& a, const Value& b);
Value subtract(const Value& a, const Value& b);
Value multiply(const Value& a, const Value& b);
// True division, always a float; int / int is the exact quotient rounded once, as in Python.
// Division by zero is a kOther failure "division by zero".
Value true_divide(const Value& a, const Value& b);
// -1, 0 or 1, comparing exactly across int and float (2**53 + 1 > 2.0**53); a NaN operand gives
// 0. Numbers and booleans only.
int compare_numbers(const Value& a, const Value& b);
Value absolute(const Value& a);

// Rounds to the nearest integer, halves to even, on the exact binary value. NaN, infinities and
// results outside the signed 64-bit range are a kOther failure.
int64_t round_half_even(double x);
// Rounds to the nearest multiple of 10^-ndigits (ndigits may be negative: -2 rounds to hundreds),
// halves to even on the exact binary value, and returns the binary64 number nearest to that
// decimal; NaN and infinities pass; the sign is kept (-0.00001 at 4 is -0.0). A result too large
// for binary64 is a kOther failure.
double round_to_decimals(double x, int ndigits);

}  // namespace ferrowyn
