// The game log readers over arbitrary logs: the mods list and the game config are held against
// the reading rules written out here on their own (Latin-1, CR LF and CR as LF, the markers, the
// police setting and the language line). A mod line without " (", "name: " or ", version:" in
// their order may give an entry or none, but never a failure. The same log is also handed out in
// short reads of sizes drawn from the input, through a small buffer, where it must give exactly
// what the file gave.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/platform.hpp"
#include "shared/core.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "telemetry/sdk.hpp"

using namespace ferrowyn;

namespace {

std::string log_path;
int warnings = 0;

// Latin-1 bytes as UTF-8, line ends made LF.
std::string text_of(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// One mod line's entry, or nullopt where the line leaves it open.
std::vector<std::optional<Value>> mod_lines(const std::string& text) {
  std::vector<std::optional<Value>> out;
  for (std::string_view marker : {"[mods] Active local mod", "[mods] Active workshop mod"}) {
    for (size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + marker.size())) {
      // One character is skipped: two bytes here when it is a Latin-1 letter above 0x7F.
      size_t start = at + marker.size();
      if (start < text.size())
        start += static_cast<unsigned char>(text[start]) < 0x80 ? 1 : 2;
      else
        ++start;
      std::string rest;
      if (start <= text.size()) {
        size_t end = text.find('\n', start);
        rest = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      }
      size_t paren = rest.find(" (");
      size_t name = rest.find("name: ");
      size_t version = rest.find(", version:");
      if (paren == std::string::npos || name == std::string::npos || version == std::string::npos ||
          version < name + 6) {
        out.emplace_back();
        continue;
      }
      out.emplace_back(Value(Map{{"name", rest.substr(name + 6, version - name - 6)},
                                 {"package", rest.substr(0, paren)}}));
    }
  }
  return out;
}

// Whether got is the lines' entries in order, an open line standing for one entry or none.
bool matches(const List& got, const std::vector<std::optional<Value>>& lines) {
  // can[j]: got[0, j) is matched by the lines so far.
  std::vector<char> can(got.size() + 1, 0);
  can[0] = 1;
  for (const std::optional<Value>& line : lines) {
    std::vector<char> next(got.size() + 1, 0);
    for (size_t j = 0; j <= got.size(); ++j) {
      if (!can[j]) continue;
      if (!line) next[j] = 1;
      if (j < got.size()) {
        bool fits = line ? fuzz::difference(got[j], *line).empty()
                         : got[j].is_map() && got[j].as_map().size() == 2 &&
                               got[j].as_map().contains("name") &&
                               got[j].as_map().contains("package");
        if (fits) next[j + 1] = 1;
      }
    }
    can = std::move(next);
  }
  return can[got.size()];
}

// The log in reads of 1 to 16 bytes, sizes drawn from a generator seeded with the log's length.
class ShortReads final : public platform::InputFile {
 public:
  explicit ShortReads(std::string_view bytes) : bytes_(bytes), state_(bytes.size() * 2 + 1) {}
  size_t read(char* out, size_t size) override {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    const size_t n = std::min({size, bytes_.size() - at_, 1 + static_cast<size_t>(state_ >> 60)});
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::string_view bytes_;
  uint64_t state_;
  size_t at_ = 0;
};

Value config_of(const std::string& text) {
  Value language;
  const std::string_view selected = "Selected language: ";
  if (size_t at = text.find(selected); at != std::string::npos) {
    size_t start = at + selected.size();
    size_t end = text.find('\n', start);
    language = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return Value(Map{{"has_police_enabled", text.find("uset g_police \"1\"") != std::string::npos},
                   {"language", language}});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string home = fuzz::scratch_folder("fw-game-log");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("ProgramData", home.c_str(), 1);
  std::freopen("/dev/null", "w", stdout);
  telemetry::reload_game_docs();
  core::reload_paths();
  platform::make_directories(home + "/Documents/Euro Truck Simulator 2");
  log_path = home + "/Documents/Euro Truck Simulator 2/game.log.txt";
  core::set_log_observer([](const std::string&) { ++warnings; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A log that starts with "#" is written 64 times over, for reads larger than any buffer.
  std::string repeated;
  if (!input.empty() && input[0] == '#') {
    for (int i = 0; i < 64; ++i) repeated += input;
  }
  std::string_view bytes = repeated.empty() ? input : std::string_view(repeated);
  platform::write_file(log_path, bytes);
  const std::string text = text_of(bytes);
  warnings = 0;

  Value mods;
  Value record(Map{{"id", 1}, {"name", "eut2"}});
  Value returned;
  try {
    mods = telemetry::get_mods(Value("eut2"));
    returned = telemetry::get_game_config(record);
  } catch (const Failure& f) {
    fuzz::broken("a reader fails on a game log", f.text());
  }
  if (warnings != 0) fuzz::broken("a warning for a game log that is there");

  if (!mods.is_list() || !matches(mods.as_list(), mod_lines(text))) {
    fuzz::broken("the mods differ from the mod lines", to_json(mods));
  }
  Value want(Map{{"id", 1}, {"name", "eut2"}, {"config", config_of(text)}});
  if (std::string d = fuzz::difference(record, want); !d.empty()) {
    fuzz::broken("the game config differs", d + "\n" + to_json(record));
  }
  if (std::string d = fuzz::difference(returned, want); !d.empty()) {
    fuzz::broken("the returned record differs", d);
  }

  ShortReads mods_log(bytes);
  ShortReads config_log(bytes);
  if (std::string d = fuzz::difference(telemetry::mods_in(mods_log, 16), mods); !d.empty()) {
    fuzz::broken("the mods differ in short reads", d);
  }
  if (std::string d =
          fuzz::difference(telemetry::game_config_in(config_log, 16), want.at("config"));
      !d.empty()) {
    fuzz::broken("the game config differs in short reads", d);
  }
  return 0;
}
