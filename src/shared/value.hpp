#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

  friend bool operator==(const Map& a, const Map& b);

 private:
  std::vector<Entry> entries_;
};

// One node of the value tree: null, boolean, signed or unsigned 64-bit integer, binary64 float,
// text, list or ordered map. The snapshot, job records and every message are made of it.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(static_cast<int64_t>(i)) {}
  Value(long i) : data_(static_cast<int64_t>(i)) {}
  Value(long long i) : data_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : data_(static_cast<int64_t>(i)) {}
  Value(unsigned long i) { set_unsigned(i); }
  Value(unsigned long long i) { set_unsigned(i); }
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(List l) : data_(std::move(l)) {}
  Value(Map m) : data_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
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
      data_ = static_cast<int64_t>(u);
    } else {
      data_ = static_cast<uint64_t>(u);
    }
  }

  // kUint holds only values above INT64_MAX, so every integer has one form.
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map> data_;
};

inline size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline void Map::reserve(size_t n) { entries_.reserve(n); }
inline Map::iterator Map::begin() { return entries_.begin(); }
inline Map::iterator Map::end() { return entries_.end(); }
inline Map::const_iterator Map::begin() const { return entries_.begin(); }
inline Map::const_iterator Map::end() const { return entries_.end(); }

inline bool Value::as_bool() const {
  if (!is_bool()) wrong_kind("a boolean");
  return *std::get_if<bool>(&data_);
}
inline int64_t Value::as_int() const {
  if (kind() == Kind::kInt) return *std::get_if<int64_t>(&data_);
  return int_of_other();
}
inline uint64_t Value::as_uint() const {
  if (kind() == Kind::kUint) return *std::get_if<uint64_t>(&data_);
  return uint_of_other();
}
inline double Value::as_double() const {
  if (kind() == Kind::kFloat) return *std::get_if<double>(&data_);
  return double_of_other();
}
inline const std::string& Value::as_string() const {
  if (!is_string()) wrong_kind("a text");
  return *std::get_if<std::string>(&data_);
}
inline std::string& Value::as_string() {
  if (!is_string()) wrong_kind("a text");
  return *std::get_if<std::string>(&data_);
}
inline const List& Value::as_list() const {
  if (!is_list()) wrong_kind("a list");
  return *std::get_if<List>(&data_);
}
inline List& Value::as_list() {
  if (!is_list()) wrong_kind("a list");
  return *std::get_if<List>(&data_);
}
inline const Map& Value::as_map() const {
  if (!is_map()) wrong_kind("a map");
  return *std::get_if<Map>(&data_);
}
inline Map& Value::as_map() {
  if (!is_map()) wrong_kind("a map");
  return *std::get_if<Map>(&data_);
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
