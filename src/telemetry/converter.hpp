#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.hpp"
#include "shared/value.hpp"

namespace ferrowyn::telemetry {

// How one item of a field is laid out: its byte size and how its bytes decode. `fields` is 2
// only for the version pair, whose item is two unsigned 32-bit integers.
struct ItemFormat {
  size_t size;
  Value (*decode)(const unsigned char* bytes);
  int fields = 1;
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

  // Reads one item (count <= 1) or a list of count items. With arr, a multi-field item comes
  // back as a list of its fields; otherwise as its first field. A short read is kDecoding.
  Value dealWithCount(const ItemFormat& settings, int count, bool arr = false);

  // Readers that may return instead of store: with returned true they give the value back and
  // store nothing; otherwise they store it under key and return null.
  Value boolUint8(std::string_view key = "", int count = 1, bool returned = false);
  Value uint32le(std::string_view key = "", int count = 1, bool returned = false);
  Value float32le(std::string_view key = "", int count = 1, bool returned = false);
  Value float64le(std::string_view key = "", int count = 1, bool returned = false);
  // The text reader ("char" is a C++ keyword): count bytes make one text; bytes 0x80 and above
  // and every NUL are dropped.
  Value char_(std::string_view key = "", int count = 1, bool returned = false);

  // Readers that always store.
  void uint64le(std::string_view key, int count = 1);
  void int64le(std::string_view key, int count = 1);
  void int32le(std::string_view key, int count = 1);
  void ull64le(std::string_view key, int count = 1);
  // Two unsigned 32-bit integers stored as the text "major.minor".
  void versionUint32LE(std::string_view key, int count = 1);
  // An unsigned 32-bit game id stored as the game record {id, name}; an id of 3 or more is
  // kIndex after the 4 bytes were read, and nothing is stored.
  void gameUint32LE(std::string_view key, int count = 1);

  platform::Block& mm;
  Value array;  // {"data": snapshot}
};

// Rounds to 4 decimal places, halves to even on the exact binary value; NaN and infinities pass.
double round4(double x);

}  // namespace ferrowyn::telemetry
