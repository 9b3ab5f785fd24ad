#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.hpp"
#include "shared/value.hpp"

namespace ferrowyn::telemetry {

// How one item of a field is laid out: its byte size and how its bytes decode. `fields` is 2
// only for the version pair, whose item is two unsigned 32-bit integers (decoded as a list).
struct ItemFormat {
  size_t size;
  Value (*decode)(const unsigned char* bytes);
  int fields = 1;
};

// The kinds of field in the telemetry map, one per typed reader of Converter.
enum class Reader : uint8_t {
  kBoolUint8,
  kUint32le,
  kInt32le,
  kUint64le,
  kInt64le,
  kUll64le,
  kFloat32le,
  kFloat64le,
  kChar,
  kVersionUint32LE,
  kGameUint32LE,
};

// One opened telemetry map with the snapshot decoded from it. The typed readers take bytes at
// the map's cursor, decode them and either store the value under a dotted key or return it.
// The Converter neither opens nor closes the map; the map must outlive it.
class Converter {
 public:
  explicit Converter(platform::Block& map);

  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // The value stored under a dotted key ("truck.position.X"): the stored object itself, so a
  // change through the reference changes the snapshot. A missing name is kMissingKey, a name
  // looked up in something that is not a map is kType.
  Value& get(std::string_view key);

  // Stores under a dotted key, creating missing intermediate maps at the end of their parent;
  // an existing name keeps its place. A name on the way that holds a non-map is kType and
  // nothing is stored. The empty key is a single empty name.
  void putInArray(std::string_view key, Value value);

  // Sets the cursor to pos and returns it; outside the map is kPosition, cursor unchanged.
  size_t seek(int64_t pos);

  // Reads one item (count <= 1) or a list of count items. With arr, an item comes back as the
  // list of its fields; otherwise as its first field. A short read is kDecoding; the cursor has
  // then moved by the bytes that were there.
  Value dealWithCount(const ItemFormat& settings, int count, bool arr = false);

  // The value that the reader of this kind gives for a field of count items at the cursor,
  // without storing it: the step every reader below shares. Floats are rounded to 4 decimals,
  // texts decoded, the version pair made into "major.minor", the game id into {id, name}.
  // Failures as for the readers.
  Value read(Reader reader, int count);

  // Readers that may return instead of store: with returned true they give the value back and
  // store nothing; otherwise they store it under key and return null.
  Value boolUint8(std::string_view key = "", int count = 1, bool returned = false);
  Value uint32le(std::string_view key = "", int count = 1, bool returned = false);
  Value float32le(std::string_view key = "", int count = 1, bool returned = false);
  Value float64le(std::string_view key = "", int count = 1, bool returned = false);
  // The text reader ("char" is a C++ keyword): count bytes make one text; bytes 0x80 and above
  // and every NUL are dropped. A count below 1 reads one byte.
  Value char_(std::string_view key = "", int count = 1, bool returned = false);

  // Readers that always store.
  void uint64le(std::string_view key, int count = 1);
  void int64le(std::string_view key, int count = 1);
  void int32le(std::string_view key, int count = 1);
  void ull64le(std::string_view key, int count = 1);
  // Two unsigned 32-bit integers stored as the text "major.minor" (a list of such texts for a
  // count above 1).
  void versionUint32LE(std::string_view key, int count = 1);
  // An unsigned 32-bit game id stored as the game record {id, name}; an id of 3 or more is
  // kIndex after the 4 bytes were read, and nothing is stored.
  void gameUint32LE(std::string_view key, int count = 1);

  platform::Block& mm;
  Value array;  // {"data": snapshot}
};

// Rounds to 4 decimal places: the nearest multiple of 0.0001 to the exact binary value, halves
// to even, as the nearest binary64 number; the sign is kept (-0.00001 gives -0.0); NaN and the
// infinities pass unchanged.
double round4(double x);

// The text of count map bytes: bytes 0x01 to 0x7F as they are; NUL and 0x80 and above dropped.
std::string decode_text(const unsigned char* bytes, size_t count);

}  // namespace ferrowyn::telemetry
