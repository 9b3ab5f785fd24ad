// fetch over arbitrary map bytes. A converter's snapshot, changed the way callers may change it,
// is left behind for the next converter to refill; what that one reads must be exactly what a
// new converter reads over the same bytes: the same tree (kinds, bits, key order), the same
// failure and the same cursor.
//
// Input: the map bytes; the last bytes say how the first map differs from them and how its
// snapshot is changed.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_support.hpp"
#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"

using namespace ferrowyn;
using telemetry::Converter;

namespace {

constexpr size_t kMapSize = 23700;

struct Outcome {
  std::string failure;  // kind and text; empty when fetch read the whole map
  Value array;
  size_t cursor = 0;
};

Outcome read_map(const std::vector<unsigned char>& bytes) {
  Outcome out;
  std::unique_ptr<platform::Block> block = platform::make_memory_block(bytes);
  Converter converter(*block);
  try {
    telemetry::fetch(converter);
  } catch (const Failure& f) {
    out.failure = std::string(failure_kind_name(f.kind())) + ": " + f.text();
  }
  out.array = converter.array;
  out.cursor = block->tell();
  return out;
}

// Changes one node of the snapshot as a caller might: another kind, a key more, less or renamed,
// a list longer or shorter, a longer text.
void change(Value& root, FuzzedDataProvider& in) {
  Value* node = &root;
  for (int depth = 0; depth < 8; ++depth) {
    uint32_t pick = in.ConsumeIntegral<uint32_t>();
    if (node->is_map() && !node->as_map().empty() && pick % 4 != 0) {
      Map& m = node->as_map();
      auto it = m.begin() + static_cast<std::ptrdiff_t>(pick % m.size());
      node = &it->second;
    } else if (node->is_list() && !node->as_list().empty() && pick % 4 != 0) {
      List& l = node->as_list();
      node = &l[pick % l.size()];
    } else {
      break;
    }
  }
  const bool root_node = node == &root;
  switch (in.ConsumeIntegral<uint8_t>() % 8) {
    case 0:
      if (!root_node) *node = Value(7);
      break;
    case 1:
      if (!root_node) *node = Value(-0.0);
      break;
    case 2:
      if (!root_node) *node = Value("x");
      break;
    case 3:
      if (!root_node) *node = Value(List{Value(1), Value(Map{{"a", 1}})});
      break;
    case 4:
      if (!root_node) *node = Value(Map{{"X", 1.5}});
      break;
    case 5:
      if (node->is_map() && !node->as_map().empty()) {
        node->as_map().erase(node->as_map().begin()->first);
      } else if (node->is_list() && !node->as_list().empty()) {
        node->as_list().pop_back();
      }
      break;
    case 6:
      if (node->is_map()) {
        node->as_map().set("config", Map{{"has_police_enabled", true}, {"language", Value()}});
      } else if (node->is_list()) {
        node->as_list().push_back(Value(Map()));
      }
      break;
    case 7:
      if (node->is_string()) {
        node->as_string() += std::string(100, 'y');
      } else if (node->is_map() && !node->as_map().empty()) {
        // The last key renamed, same length, same place.
        Map renamed;
        for (auto& [key, value] : node->as_map()) renamed.append_new(key, std::move(value));
        std::string key = std::prev(renamed.end())->first;
        Value value = std::move(std::prev(renamed.end())->second);
        renamed.erase(key);
        key[0] = key[0] == 'Q' ? 'R' : 'Q';
        renamed.append_new(key, std::move(value));
        *node = Value(std::move(renamed));
      }
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t variant = in.ConsumeIntegral<uint8_t>();
  const int changes = in.ConsumeIntegralInRange<int>(0, 6);
  std::vector<uint8_t> choices;
  for (int i = 0; i < changes * 16 && in.remaining_bytes() > 0; ++i) {
    choices.push_back(in.ConsumeIntegral<uint8_t>());
  }
  std::vector<unsigned char> second = in.ConsumeBytes<unsigned char>(kMapSize);
  // Inputs short of a whole map are mostly read as a whole map with zero bytes after them.
  if ((variant & 0x80) == 0 && second.size() < kMapSize) second.resize(kMapSize);
  std::vector<unsigned char> first = second;
  switch (variant % 3) {
    case 0:
      first.assign(first.size(), 0);
      break;
    case 1:
      break;
    case 2:  // other values everywhere but the game id
      for (size_t i = 0; i < first.size(); ++i) {
        if (i < 52 || i >= 56) first[i] = static_cast<unsigned char>(first[i] ^ 0x5A);
      }
      break;
  }
  FuzzedDataProvider rest(choices.data(), choices.size());

  (void)telemetry::take_spare_snapshot();
  {
    std::unique_ptr<platform::Block> block = platform::make_memory_block(first);
    Converter converter(*block);
    try {
      telemetry::fetch(converter);
    } catch (const Failure&) {
      // A snapshot cut short is left behind as well.
    }
    for (int i = 0; i < changes; ++i) change(converter.array.at("data"), rest);
  }  // leaves its snapshot behind
  Outcome refilled = read_map(second);
  (void)telemetry::take_spare_snapshot();
  Outcome fresh = read_map(second);
  (void)telemetry::take_spare_snapshot();

  if (refilled.failure != fresh.failure) {
    fuzz::broken("a refilled snapshot fails otherwise", refilled.failure + " vs " + fresh.failure);
  }
  if (std::string d = fuzz::difference(refilled.array, fresh.array); !d.empty()) {
    fuzz::broken("a refilled snapshot differs from a new one", d);
  }
  if (refilled.cursor != fresh.cursor) fuzz::broken("the cursor ends elsewhere");
  return 0;
}
