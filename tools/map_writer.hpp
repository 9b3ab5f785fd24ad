#pragma once

// Writes telemetry maps the way the game's plug-in lays them out, for tests, end-to-end scenarios
// and manual runs. Every field is placed by its literal byte offset from this file's own table,
// never through the tracker's reader, so a slip in one shows up against the other.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "shared/value.hpp"

namespace ferrowyn::tools {

enum class FieldType { kBool, kU32, kI32, kU64, kI64, kF32, kF64, kText, kVersion, kGame };

// One field of the map. For trailer fields the offset is within the trailer record.
struct FieldLayout {
  std::string_view key;
  size_t offset;
  FieldType type;
  size_t count;  // items; for a text, its length in bytes
};

inline constexpr size_t kMapSize = 23700;
inline constexpr size_t kTrailerArea = 8100;
inline constexpr size_t kTrailerRecordSize = 1560;
inline constexpr size_t kTrailerRecords = 10;
inline constexpr size_t kEventFlags = 4300;
inline constexpr size_t kTicketOffset = 6000;
inline constexpr size_t kTicketSize = 1536;
inline constexpr size_t kPresenceOffset = 7536;
inline constexpr size_t kPresenceSize = 512;

// The main-area fields and the trailer-record fields, each in offset order.
std::span<const FieldLayout> main_fields();
std::span<const FieldLayout> trailer_fields();

// Bytes of one item of a field type (1 for each byte of a text).
size_t item_size(FieldType type);
// "bool", "u32", "i32", "u64", "i64", "f32", "f64", "str", "version", "game".
std::string_view type_name(FieldType type);
std::optional<FieldType> type_from_name(std::string_view name);

// A field found by key, with its absolute offset. Keys are the snapshot's ("truck.speed"), or
// "trailers.N.PATH" for trailer record N (0 to 9). nullopt for an unknown key.
struct Located {
  FieldLayout field;
  size_t offset;
};
std::optional<Located> find_field(std::string_view key);

// The event names in flag order: "job.started", "job.finished", ... "refuelPaid".
std::span<const std::string_view> event_names();

// Writes into a map's bytes. Every misuse (unknown key, a value of the wrong kind or range, a
// text longer than its field, a write past the end) is a ferrowyn::Failure and writes nothing.
class MapWriter {
 public:
  // bytes must be at least kMapSize long and outlive the writer.
  explicit MapWriter(std::span<unsigned char> bytes);

  // Writes a whole field by key. A field of count > 1 takes a list of at most count items
  // (written from the first item on); a text takes a text, written as its bytes with zeros after
  // it (so NUL and bytes of 0x80 and above can be placed); a version takes "major.minor";
  // a game takes its id; a bool takes a boolean or a byte value 0 to 255.
  void set(std::string_view key, const Value& value);
  // Writes one item of a multi-item field.
  void set_item(std::string_view key, size_t index, const Value& value);
  // Writes one value of the type at a literal offset, as set() would.
  void put(size_t offset, FieldType type, size_t count, const Value& value);
  void put_bytes(size_t offset, std::span<const unsigned char> bytes);

  // Raises an event's flag byte (default 1) by event name.
  void flag(std::string_view event, unsigned char value = 1);
  // Places the Steam session ticket and the presence text (the rest of the field zeroed).
  void ticket(std::string_view text);
  void presence(std::string_view text);
  // Every byte zero.
  void zero();

  std::span<unsigned char> bytes() const { return bytes_; }

 private:
  std::span<unsigned char> bytes_;
};

// A named shared telemetry map opened for writing (created zero-filled when missing). The
// mapping lives as long as the object; the name stays until unlink().
class SharedMap {
 public:
  explicit SharedMap(const std::string& name);
  MapWriter& writer() { return writer_; }
  platform::Block& block() { return *block_; }
  // Removes the name; the mapping stays valid.
  void unlink();

 private:
  std::string name_;
  std::unique_ptr<platform::Block> block_;
  MapWriter writer_;
};

}  // namespace ferrowyn::tools
