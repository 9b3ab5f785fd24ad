#include "telemetry/converter.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "shared/failure.hpp"

namespace ferrowyn::telemetry {

static_assert(std::endian::native == std::endian::little,
              "the map is little-endian and is decoded with plain copies");

namespace {

template <typename T>
T load(const unsigned char* bytes) {
  T v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// Nearest integer, halves to even, for |p| < 2^52: adding 2^52 (with p's sign) leaves no
// fraction bits, so the addition itself rounds (in the default to-nearest-even mode). No branch:
// the signs of map values are as likely one way as the other.
double nearest_even(double p) {
  const double k = std::copysign(0x1p52, p);
  return (p + k) - k;
}

// A binary32 value times 10000 needs at most 24 + 14 bits: exact in binary64, so rounding the
// product rounds the exact value. From 2^23 up every binary32 value is a whole number.
double round4_binary32(float v) {
  const double x = v;
  if (!(std::fabs(x) < 0x1p23)) return x;  // whole numbers, NaN and the infinities
  return std::copysign(nearest_even(x * 10000.0) / 10000.0, x);
}

// One item of each plain kind: its size and the value of its bytes.
struct BoolItem {
  static constexpr size_t kSize = 1;
  static bool decode(const unsigned char* b) { return b[0] != 0; }
};
struct U32Item {
  static constexpr size_t kSize = 4;
  static uint32_t decode(const unsigned char* b) { return load<uint32_t>(b); }
};
struct I32Item {
  static constexpr size_t kSize = 4;
  static int32_t decode(const unsigned char* b) { return load<int32_t>(b); }
};
struct U64Item {
  static constexpr size_t kSize = 8;
  static uint64_t decode(const unsigned char* b) { return load<uint64_t>(b); }
};
struct I64Item {
  static constexpr size_t kSize = 8;
  static int64_t decode(const unsigned char* b) { return load<int64_t>(b); }
};
struct F32Item {
  static constexpr size_t kSize = 4;
  static double decode(const unsigned char* b) { return round4_binary32(load<float>(b)); }
};
struct F64Item {
  static constexpr size_t kSize = 8;
  static double decode(const unsigned char* b) { return round4(load<double>(b)); }
};

template <typename Item>
Value decode_one(const unsigned char* b) {
  return Value(Item::decode(b));
}

Value decode_u32_pair(const unsigned char* b) {
  return Value(List{Value(load<uint32_t>(b)), Value(load<uint32_t>(b + 4))});
}

constexpr ItemFormat kU32{4, decode_one<U32Item>};
constexpr ItemFormat kU32Pair{8, decode_u32_pair, 2};

// n bytes at the cursor; fewer (the block ended) is a decoding failure, the cursor having moved
// by the bytes that were there.
std::span<const unsigned char> read_exact(platform::Block& mm, size_t n) {
  std::span<const unsigned char> bytes = mm.read(n);
  if (bytes.size() < n) {
    const size_t at = mm.tell() - bytes.size();
    throw Failure(FailureKind::kDecoding, "unpack requires a buffer of " + std::to_string(n) +
                                              " bytes at offset " + std::to_string(at) + ", got " +
                                              std::to_string(bytes.size()));
  }
  return bytes;
}

// The reading step for a plain kind: the same as dealWithCount with that kind's format, with the
// items decoded straight into the list.
template <typename Item>
List decode_items(std::span<const unsigned char> bytes, size_t items) {
  List list;
  list.reserve(items);
  for (size_t i = 0; i < items; ++i)
    list.emplace_back(Item::decode(bytes.data() + i * Item::kSize));
  return list;
}

template <typename Item>
Value read_items(platform::Block& mm, int count) {
  if (count <= 1) return Value(Item::decode(read_exact(mm, Item::kSize).data()));
  const auto items = static_cast<size_t>(count);
  return Value(decode_items<Item>(read_exact(mm, items * Item::kSize), items));
}

const char* const kGameNames[] = {"unknown", "eut2", "ats"};

Value version_text(const Value& pair) {
  const List& fields = pair.as_list();
  return Value(std::to_string(fields[0].as_uint()) + "." + std::to_string(fields[1].as_uint()));
}

Value game_record(const Value& id) {
  const uint64_t n = id.as_uint();
  if (n >= std::size(kGameNames)) {
    // One text for every such id: a text naming the id would be a new failure on every pass
    // whose id differs, and so would never reach the repeat limit of the pass.
    throw Failure(FailureKind::kIndex, "the game id has no game name (only 0, 1 and 2 have one)");
  }
  Map record;
  record.reserve(3);  // room for the config that get_game_config adds
  record.append_new("id", id);
  record.append_new("name", Value(kGameNames[n]));
  return Value(std::move(record));
}

// Applies fn to the one item, or to every item of the list that a count above 1 gives.
template <typename Fn>
Value per_item(Value v, int count, Fn fn) {
  if (count <= 1) return fn(v);
  for (Value& item : v.as_list()) item = fn(item);
  return v;
}

std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> names;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      names.push_back(key.substr(start));
      return names;
    }
    names.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

Failure not_a_map(std::string_view name, const Value& holder) {
  return Failure(FailureKind::kType, "cannot look up '" + std::string(name) + "' in a " +
                                         std::string(holder.kind_name()) + " value");
}

}  // namespace

double round4(double x) {
  // From 2^51 / 10^4 on the fast path's error analysis no longer holds; such values are rare.
  constexpr double kFastLimit = 0x1p51 / 10000.0;
  if (!std::isfinite(x)) return x;
  if (std::fabs(x) >= kFastLimit) return round_to_decimals(x, 4);
  // The exact product is p + e (fma gives the rounding error exactly). With ulp(p) <= 1/4 the
  // nearest integer to p is the nearest to p + e, except when p is a half: then e decides.
  const double p = x * 10000.0;
  const double e = std::fma(x, 10000.0, -p);
  double n = nearest_even(p);
  const double f = p - n;  // exact
  if (std::fabs(f) == 0.5 && e != 0 && (e > 0) == (f > 0)) n += 2 * f;
  return std::copysign(n / 10000.0, x);
}

std::string decode_text(const unsigned char* bytes, size_t count) {
  // The plug-in may write the field while it is read: the bytes are taken once, into out, and
  // filtered there, so every byte is tested and kept from the same copy.
  std::string out(reinterpret_cast<const char*>(bytes), count);
  char* p = out.data();
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t n = 0;  // bytes kept, compacted to the front; never ahead of the byte being read
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Bit 7 of each byte that is neither NUL nor 0x80 and above: ((w & 0x7F..) + 0x7F..) sets it
    // for every nonzero low part, and w's own bit 7 marks the bytes to drop either way.
    const uint64_t keep = (((w & kLow7) + kLow7) | w) & ~w & kHigh;
    if (keep == kHigh) {
      std::memcpy(p + n, &w, 8);
      n += 8;
    } else if (keep != 0) {
      for (int b = 0; b < 8; ++b) {
        p[n] = static_cast<char>(w >> (8 * b));
        n += (keep >> (8 * b + 7)) & 1;
      }
    }
  }
  for (; i < count; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    p[n] = static_cast<char>(c);
    n += static_cast<unsigned char>(c - 1) < 0x7F;
  }
  out.resize(n);
  return out;
}

Converter::Converter(platform::Block& map) : mm(map), array(Map{{"data", Value(Map())}}) {}

Value& Converter::get(std::string_view key) {
  Value* node = &array.at("data");
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    std::string_view name =
        key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!node->is_map()) throw not_a_map(name, *node);
    node = &node->as_map().at(name);
    if (dot == std::string_view::npos) return *node;
    start = dot + 1;
  }
}

void Converter::putInArray(std::string_view key, Value value) {
  std::vector<std::string_view> names = split_key(key);
  Map* node = &array.at("data").as_map();
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    Value* child = node->find(names[i]);
    if (child == nullptr) {
      child = &node->append_new(std::string(names[i]), Value(Map()));
    } else if (!child->is_map()) {
      throw not_a_map(names[i + 1], *child);
    }
    node = &child->as_map();
  }
  node->set(names.back(), std::move(value));
}

size_t Converter::seek(int64_t pos) { return mm.seek(pos); }

Value Converter::dealWithCount(const ItemFormat& settings, int count, bool arr) {
  const size_t items = count > 1 ? static_cast<size_t>(count) : 1;
  // Reading the items one after another or all at once moves the cursor the same way.
  std::span<const unsigned char> bytes = read_exact(mm, items * settings.size);
  auto item = [&](size_t i) -> Value {
    Value v = settings.decode(bytes.data() + i * settings.size);
    if (settings.fields > 1 && !arr) return std::move(v.as_list().front());
    if (settings.fields == 1 && arr) return Value(List{std::move(v)});
    return v;
  };
  if (count <= 1) return item(0);
  List list;
  list.reserve(items);
  for (size_t i = 0; i < items; ++i) list.push_back(item(i));
  return Value(std::move(list));
}

Value Converter::read(Reader reader, int count) {
  switch (reader) {
    case Reader::kBoolUint8:
      return read_items<BoolItem>(mm, count);
    case Reader::kUint32le:
      return read_items<U32Item>(mm, count);
    case Reader::kInt32le:
      return read_items<I32Item>(mm, count);
    case Reader::kUint64le:
    case Reader::kUll64le:  // native order, which is little-endian here
      return read_items<U64Item>(mm, count);
    case Reader::kInt64le:
      return read_items<I64Item>(mm, count);
    case Reader::kFloat32le:
      return read_items<F32Item>(mm, count);
    case Reader::kFloat64le:
      return read_items<F64Item>(mm, count);
    case Reader::kChar: {
      std::span<const unsigned char> bytes =
          read_exact(mm, count > 1 ? static_cast<size_t>(count) : 1);
      return Value(decode_text(bytes.data(), bytes.size()));
    }
    case Reader::kVersionUint32LE:
      return per_item(dealWithCount(kU32Pair, count, true), count, version_text);
    case Reader::kGameUint32LE:
      return per_item(dealWithCount(kU32, count), count, game_record);
  }
  throw Failure(FailureKind::kOther, "unknown reader");
}

Value Converter::boolUint8(std::string_view key, int count, bool returned) {
  Value v = read(Reader::kBoolUint8, count);
  if (returned) return v;
  putInArray(key, std::move(v));
  return {};
}

Value Converter::uint32le(std::string_view key, int count, bool returned) {
  Value v = read(Reader::kUint32le, count);
  if (returned) return v;
  putInArray(key, std::move(v));
  return {};
}

Value Converter::float32le(std::string_view key, int count, bool returned) {
  Value v = read(Reader::kFloat32le, count);
  if (returned) return v;
  putInArray(key, std::move(v));
  return {};
}

Value Converter::float64le(std::string_view key, int count, bool returned) {
  Value v = read(Reader::kFloat64le, count);
  if (returned) return v;
  putInArray(key, std::move(v));
  return {};
}

Value Converter::char_(std::string_view key, int count, bool returned) {
  Value v = read(Reader::kChar, count);
  if (returned) return v;
  putInArray(key, std::move(v));
  return {};
}

void Converter::uint64le(std::string_view key, int count) {
  putInArray(key, read(Reader::kUint64le, count));
}
void Converter::int64le(std::string_view key, int count) {
  putInArray(key, read(Reader::kInt64le, count));
}
void Converter::int32le(std::string_view key, int count) {
  putInArray(key, read(Reader::kInt32le, count));
}
void Converter::ull64le(std::string_view key, int count) {
  putInArray(key, read(Reader::kUll64le, count));
}
void Converter::versionUint32LE(std::string_view key, int count) {
  putInArray(key, read(Reader::kVersionUint32LE, count));
}
void Converter::gameUint32LE(std::string_view key, int count) {
  putInArray(key, read(Reader::kGameUint32LE, count));
}

}  // namespace ferrowyn::telemetry
