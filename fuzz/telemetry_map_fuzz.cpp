// fetch over arbitrary map bytes, against a reading of its own: every field decoded at its
// literal offset from the map writer's table (tools/map_writer), floats rounded by the exact
// decimal rounding. A whole block whose game id has a name reads completely: every field as
// decoded and no other key, the cursor at the end. A game id of 3 or more fails with kIndex, a
// block that ends before a field's last byte with kDecoding or kPosition; the snapshot then holds
// exactly the fields before the failing one, and the trailer records read in full.
//
// Input: a flag byte, then the map bytes. Inputs short of a whole map are mostly read as a whole
// map with zero bytes after them (flag bit 7 clear), the others as the short block they are.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_support.hpp"
#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "shared/value.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"
#include "tools/map_writer.hpp"

using namespace ferrowyn;
using telemetry::Converter;
using tools::FieldLayout;
using tools::FieldType;

namespace {

constexpr size_t kSteamSession = 6000;  // the first field read after the trailer list is set

template <typename T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Value item(FieldType type, const unsigned char* p) {
  static const char* const kNames[] = {"unknown", "eut2", "ats"};
  switch (type) {
    case FieldType::kBool:
      return Value(p[0] != 0);
    case FieldType::kU32:
      return Value(load<uint32_t>(p));
    case FieldType::kI32:
      return Value(load<int32_t>(p));
    case FieldType::kU64:
      return Value(load<uint64_t>(p));
    case FieldType::kI64:
      return Value(load<int64_t>(p));
    case FieldType::kF32:
      return Value(round_to_decimals(static_cast<double>(load<float>(p)), 4));
    case FieldType::kF64:
      return Value(round_to_decimals(load<double>(p), 4));
    case FieldType::kVersion:
      return Value(std::to_string(load<uint32_t>(p)) + "." + std::to_string(load<uint32_t>(p + 4)));
    case FieldType::kGame: {
      const uint32_t id = load<uint32_t>(p);
      return Value(Map{{"id", Value(id)}, {"name", Value(kNames[id])}});
    }
    case FieldType::kText:
      break;
  }
  return {};
}

// One field read at `at` of the block, as its layout says.
Value field(const FieldLayout& f, const std::vector<unsigned char>& b, size_t at) {
  if (f.type == FieldType::kText) {
    std::string text;
    for (size_t i = 0; i < f.count; ++i) {
      if (b[at + i] != 0 && b[at + i] < 0x80) text.push_back(static_cast<char>(b[at + i]));
    }
    return Value(std::move(text));
  }
  if (f.count <= 1) return item(f.type, b.data() + at);
  List list;
  const size_t step = tools::item_size(f.type);
  for (size_t i = 0; i < f.count; ++i) list.push_back(item(f.type, b.data() + at + i * step));
  return Value(std::move(list));
}

enum class Stop { kNone, kShort, kBadGame };

// Whether the field at `at` can be read from the block, and if not, why.
Stop check(const FieldLayout& f, const std::vector<unsigned char>& b, size_t at) {
  const size_t bytes = f.type == FieldType::kText ? f.count : f.count * tools::item_size(f.type);
  if (at + bytes > b.size()) return Stop::kShort;
  if (f.type == FieldType::kGame && load<uint32_t>(b.data() + at) >= 3) return Stop::kBadGame;
  return Stop::kNone;
}

// The values below a value, a map counting as the values in it.
size_t leaves(const Value& v) {
  if (!v.is_map()) return 1;
  size_t n = 0;
  for (const auto& [name, child] : v.as_map()) n += leaves(child);
  return n;
}

const Value* walk(const Value& tree, std::string_view path) {
  const Value* node = &tree;
  while (true) {
    const size_t dot = path.find('.');
    if (!node->is_map()) return nullptr;
    node = node->as_map().find(std::string(path.substr(0, dot)));
    if (node == nullptr || dot == std::string_view::npos) return node;
    path.remove_prefix(dot + 1);
  }
}

void expect_field(const Value& tree, const FieldLayout& f, const std::vector<unsigned char>& b,
                  size_t at, const std::string& where) {
  const Value* got = walk(tree, f.key);
  if (got == nullptr) fuzz::broken("a field read is missing", where + std::string(f.key));
  if (std::string d = fuzz::difference(*got, field(f, b, at)); !d.empty()) {
    fuzz::broken("a field differs from its bytes", where + std::string(f.key) + " " + d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t flags = in.ConsumeIntegral<uint8_t>();
  std::vector<unsigned char> bytes = in.ConsumeBytes<unsigned char>(tools::kMapSize);
  if ((flags & 0x80) == 0 && bytes.size() < tools::kMapSize) bytes.resize(tools::kMapSize);

  std::unique_ptr<platform::Block> block = platform::make_memory_block(bytes);
  Converter converter(*block);
  std::string failure;
  FailureKind kind = FailureKind::kOther;
  try {
    telemetry::fetch(converter);
  } catch (const Failure& f) {
    kind = f.kind();
    failure = std::string(failure_kind_name(f.kind())) + ": " + f.text();
  }
  const Value& snapshot = converter.array.at("data");

  // The main area in read order, checked up to the first field that cannot be read.
  Stop stop = Stop::kNone;
  size_t expected_leaves = 0;
  bool trailers_set = true;
  for (const FieldLayout& f : tools::main_fields()) {
    stop = check(f, bytes, f.offset);
    if (stop != Stop::kNone) {
      trailers_set = f.offset >= kSteamSession;
      break;
    }
    expect_field(snapshot, f, bytes, f.offset, "");
    expected_leaves += leaves(field(f, bytes, f.offset));
  }
  const Value* trailers = snapshot.is_map() ? snapshot.as_map().find("trailers") : nullptr;
  if ((trailers != nullptr) != trailers_set) {
    fuzz::broken("the trailer list is there or missing against the fields read", failure);
  }
  size_t got_leaves = 0;
  for (const auto& [name, value] : snapshot.as_map()) {
    if (name != "trailers") got_leaves += leaves(value);
  }
  if (got_leaves != expected_leaves) {
    fuzz::broken("the main area holds other values than the fields read",
                 std::to_string(got_leaves) + " vs " + std::to_string(expected_leaves));
  }

  size_t records = 0;
  for (; stop == Stop::kNone && records < tools::kTrailerRecords; ++records) {
    const size_t base = tools::kTrailerArea + records * tools::kTrailerRecordSize;
    for (const FieldLayout& f : tools::trailer_fields()) {
      stop = check(f, bytes, base + f.offset);
      if (stop != Stop::kNone) break;
    }
    if (stop != Stop::kNone) break;
    if (!trailers->is_list() || trailers->as_list().size() <= records) {
      fuzz::broken("a trailer record read in full is missing", std::to_string(records));
    }
    const Value& record = trailers->as_list()[records];
    const std::string where = "trailers." + std::to_string(records) + ".";
    size_t want = 0;
    for (const FieldLayout& f : tools::trailer_fields()) {
      expect_field(record, f, bytes, base + f.offset, where);
      want += leaves(field(f, bytes, base + f.offset));
    }
    if (leaves(record) != want) fuzz::broken("a trailer record holds other values", where);
  }
  if (trailers != nullptr && (!trailers->is_list() || trailers->as_list().size() != records)) {
    fuzz::broken("the trailer list holds other records than those read in full", failure);
  }

  switch (stop) {
    case Stop::kNone:
      if (!failure.empty()) fuzz::broken("a readable map fails", failure);
      if (block->tell() != tools::kMapSize) fuzz::broken("the cursor ends before the map's end");
      break;
    case Stop::kBadGame:
      if (kind != FailureKind::kIndex) fuzz::broken("a game id without a name", failure);
      break;
    case Stop::kShort:
      if (kind != FailureKind::kDecoding && kind != FailureKind::kPosition) {
        fuzz::broken("a block that ends early", failure.empty() ? "no failure" : failure);
      }
      break;
  }
  return 0;
}
