// The JSON reader over arbitrary bytes. Whatever it accepts, the writer writes, and the written
// text reads back as the same tree and writes again as the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"

using namespace ferrowyn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Value first;
  try {
    first = parse_json(input);
  } catch (const Failure& f) {
    if (f.kind() != FailureKind::kDecoding)
      fuzz::broken("a refusal that is not kDecoding", f.text());
    return 0;
  }
  std::string text;
  try {
    text = to_json(first);
  } catch (const Failure& f) {
    fuzz::broken("a tree that was read cannot be written", f.text());
  }
  Value second;
  try {
    second = parse_json(text);
  } catch (const Failure& f) {
    fuzz::broken("the written text does not read", f.text() + "\n" + text);
  }
  if (std::string d = fuzz::difference(first, second); !d.empty()) {
    fuzz::broken("the written text reads as another tree", d + "\n" + text);
  }
  if (to_json(second) != text) fuzz::broken("the tree read back writes another text", text);
  return 0;
}
