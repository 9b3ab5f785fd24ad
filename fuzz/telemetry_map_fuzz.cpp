// fetch over arbitrary map bytes. A converter's snapshot, changed the way callers may change it,
// is left behind for the next converter to refill; what that one reads must be exactly what a
// new converter reads over the same bytes: the same tree (kinds, bits, key order), the same
// failure and the same cursor.
//
// Input: the map bytes; the last bytes say how the first map differs from them and how its
// snapshot is changed (through get and putInArray, as callers change it).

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

// Changes the snapshot as a caller may: through what get hands out (another kind, a key more,
// less or renamed, a list longer or shorter, a longer text, anywhere below the node handed out)
// or through putInArray. The tree is never changed behind the converter's back: the refill may
// rely on what get and putInArray noted.
void change(Converter& c, FuzzedDataProvider& in) {
  const Value& data = c.array.at("data");  // read only, to pick a key
  const uint32_t first = in.ConsumeIntegral<uint32_t>();
  if (!data.is_map() || data.as_map().empty() || first % 4 == 0) {
    const std::string some =
        data.is_map() && !data.as_map().empty()
            ? (data.as_map().begin() + static_cast<std::ptrdiff_t>(first % data.as_map().size()))
                  ->first
            : std::string("game");
    try {
      switch (in.ConsumeIntegral<uint8_t>() % 4) {
        case 0:
          c.putInArray("game.config", Map{{"has_police_enabled", true}, {"language", Value()}});
          break;
        case 1:
          c.putInArray(some, Value(7));
          break;
        case 2:
          c.putInArray("extra", Value("x"));
          break;
        case 3:
          c.putInArray(some + ".extra", Value(List{Value(1)}));
          break;
      }
    } catch (const Failure&) {
      // A name on the way that holds no map: nothing stored.
    }
    return;
  }
  const Map& top = data.as_map();
  const std::string key = (top.begin() + static_cast<std::ptrdiff_t>(first % top.size()))->first;
  Value* node = &c.get(key);
  for (int depth = 0; depth < 7; ++depth) {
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
  switch (in.ConsumeIntegral<uint8_t>() % 8) {
    case 0:
      *node = Value(7);
      break;
    case 1:
      *node = Value(-0.0);
      break;
    case 2:
      *node = Value("x");
      break;
    case 3:
      *node = Value(List{Value(1), Value(Map{{"a", 1}})});
      break;
    case 4:
      *node = Value(Map{{"X", 1.5}});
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
        for (auto& [name, value] : node->as_map()) renamed.append_new(name, std::move(value));
        std::string name = std::prev(renamed.end())->first;
        Value value = std::move(std::prev(renamed.end())->second);
        renamed.erase(name);
        name[0] = name[0] == 'Q' ? 'R' : 'Q';
        renamed.append_new(name, std::move(value));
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
    for (int i = 0; i < changes; ++i) change(converter, rest);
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
