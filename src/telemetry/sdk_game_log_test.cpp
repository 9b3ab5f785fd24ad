// The game log readers and the Documents folder lookup, over game logs in a temporary home.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "shared/value.hpp"
#include "telemetry/sdk.hpp"
#include "testing/testing.hpp"

namespace ferrowyn::telemetry {
namespace {

// Runs the game log readers on logs written under a temporary HOME, first with fixed texts and
// expected JSON, then with random and multi-megabyte logs whose expected results come from a
// Python peer process. The fixture points HOME and XDG_CONFIG_HOME into its own folder and reloads
// the Documents lookup, so write_log puts a log where get_mods and get_game_config look for it.
// The comparison tests also feed the same bytes through ShortReads to mods_in and game_config_in.
// Seeds are fixed, so a failing log comes back on the next run.
const std::string kWarning = "[Game] [Warning] Game config not found";

// A home of its own with a Documents folder and no user-dirs file, for each test.
class GameLogTest : public ::testing::Test {
 protected:
  GameLogTest()
      : data_(root_.path()),
        home_("HOME", root_.path()),
        xdg_("XDG_CONFIG_HOME", root_.file("config")) {
    // Must follow the environment changes in the initializers, or the lookup would use the real
    // home. XDG_CONFIG_HOME names a folder that is not created here, so no user-dirs file is
    // found.
    reload_game_docs();
  }
  ~GameLogTest() override { reload_game_docs(); }

  std::string folder(const std::string& game) const { return root_.path() + "/Documents/" + game; }
  // The default folder is the one the name eut2 leads to. The table tests call this once per case
  // and count on each text replacing the one before.
  void write_log(const std::string& text, const std::string& game = "Euro Truck Simulator 2") {
    platform::make_directories(folder(game));
    platform::write_file(folder(game) + "/game.log.txt", text);
  }

  // Declared first because the members below are built from its path; it is also destroyed after
  // them.
  testing::TempDir root_;
  testing::ScopedDataFolder data_;
  testing::ScopedEnv home_;
  testing::ScopedEnv xdg_;
  // The record form of a game; the readers take a bare name as well. It is const, so tests copy it
  // before get_game_config, which adds config to the value it is given.
  const Value eut2_ = Value(Map{{"id", 1}, {"name", "eut2"}});
};

TEST_F(GameLogTest, ModsLocalFirstThenWorkshopInFileOrder) {
  struct Case {
    const char* name;
    std::string log;
    const char* want;
  };
  const std::string local_a =
      "00:00:01.000 : [mods] Active local mod a_pkg (name: A Mod, version: 1)";
  // The expected texts fix where an entry is cut. The name ends at ", version:" and not at a
  // comma, so "Trucks, Trailers, More, version: 2, beta" gives "Trucks, Trailers, More"; without
  // that separator it runs to the line end. What follows the marker is passed over, be it a colon
  // or a CR LF, and in the latter case the package q comes from the next line. Repeated lines give
  // repeated entries.
  const Case cases[] = {
      {"workshop line first",
       "00:00:01.000 : [mods] Active workshop mod mod_workshop_1 (name: Work, version: 2)\n" +
           local_a + "\n",
       R"([{"name": "A Mod", "package": "a_pkg"}, {"name": "Work", "package": "mod_workshop_1"}])"},
      {"same line twice", local_a + "\n" + local_a + "\n",
       R"([{"name": "A Mod", "package": "a_pkg"}, {"name": "A Mod", "package": "a_pkg"}])"},
      {"CR LF line ends", local_a + "\r\n" + local_a + "\r\n",
       R"([{"name": "A Mod", "package": "a_pkg"}, {"name": "A Mod", "package": "a_pkg"}])"},
      {"lone CR line ends", local_a + "\r" + local_a,
       R"([{"name": "A Mod", "package": "a_pkg"}, {"name": "A Mod", "package": "a_pkg"}])"},
      {"last line without line end", "x\n" + local_a, R"([{"name": "A Mod", "package": "a_pkg"}])"},
      {"Latin-1 letters",
       "[mods] Active local mod caf\xe9 (name: Caf\xe9 Stra\xdf"
       "e, version: 1)\n",
       R"([{"name": "Caf\u00e9 Stra\u00dfe", "package": "caf\u00e9"}])"},
      {"marker inside a line, any separator", "xx[mods] Active local mod:p (name: N, version:)",
       R"([{"name": "N", "package": "p"}])"},
      {"no mods", "00:00:01.000 : [sys] nothing here\n", "[]"},
      {"malformed: no parenthesis, no name", "[mods] Active local mod just_a_package\n",
       R"([{"name": "", "package": "just_a_package"}])"},
      {"malformed: no version", "[mods] Active local mod p (name: Rest of line\n",
       R"([{"name": "Rest of line", "package": "p"}])"},
      {"marker at the very end", "[mods] Active local mod", R"([{"name": "", "package": ""}])"},
      {"marker right before CR LF", "[mods] Active local mod\r\nq (name: Q, version: 1)\r\n",
       R"([{"name": "Q", "package": "q"}])"},
      {"commas inside the name",
       "[mods] Active local mod pack (name: Trucks, Trailers, More, version: 2, beta)\n",
       R"([{"name": "Trucks, Trailers, More", "package": "pack"}])"},
  };
  for (const Case& tc : cases) {
    write_log(tc.log);
    testing::LogCapture log;
    EXPECT_EQ(to_json(get_mods(eut2_)), tc.want) << tc.name;
    EXPECT_TRUE(log.messages().empty()) << tc.name;
  }
}

TEST_F(GameLogTest, GameConfigFromTheLog) {
  struct Case {
    const char* name;
    std::string log;
    const char* want;
  };
  // Without the police line the flag is false, the same as with "0", and without a language line
  // the language is null rather than an empty text. A language runs to its line end or to the end
  // of the log.
  const Case cases[] = {
      {"police on, language", "uset g_police \"1\"\r\n00:00:02.000 : Selected language: de_de\r\n",
       R"({"has_police_enabled": true, "language": "de_de"})"},
      {"police off", "uset g_police \"0\"\nSelected language: en_gb\n",
       R"({"has_police_enabled": false, "language": "en_gb"})"},
      {"language at the very end", "Selected language: pl_pl",
       R"({"has_police_enabled": false, "language": "pl_pl"})"},
      {"first language wins", "Selected language: fr_fr\nSelected language: it_it\n",
       R"({"has_police_enabled": false, "language": "fr_fr"})"},
      {"no language", "uset g_police \"1\"", R"({"has_police_enabled": true, "language": null})"},
      {"empty log", "", R"({"has_police_enabled": false, "language": null})"},
      {"Latin-1 language",
       "Selected language: fran\xe7"
       "ais\n",
       R"({"has_police_enabled": false, "language": "fran\u00e7ais"})"},
  };
  for (const Case& tc : cases) {
    write_log(tc.log);
    testing::LogCapture log;
    Value game = eut2_;
    Value got = get_game_config(game);
    EXPECT_EQ(to_json(got.at("config")), tc.want) << tc.name;
    EXPECT_TRUE(log.messages().empty()) << tc.name;
  }
}

TEST_F(GameLogTest, GameConfigGoesIntoTheRecordGiven) {
  write_log("uset g_police \"1\"\nSelected language: cs_cz\n");
  Value record = eut2_;
  Value returned = get_game_config(record);
  const char* const want =
      R"({"id": 1, "name": "eut2", "config": {"has_police_enabled": true, "language": "cs_cz"}})";
  EXPECT_EQ(to_json(record), want) << "changed in place, config last";
  EXPECT_EQ(to_json(returned), want);
  // Again: config keeps its place.
  get_game_config(record);
  EXPECT_EQ(to_json(record), want);

  // A bare name has no room for config, so the result is a new record with name and config but no
  // id, and the caller's value stays a text.
  Value name("eut2");
  EXPECT_EQ(to_json(get_game_config(name)),
            R"({"name": "eut2", "config": {"has_police_enabled": true, "language": "cs_cz"}})");
  EXPECT_EQ(name, Value("eut2"));
}

TEST_F(GameLogTest, GameFolderByName) {
  // The only log lies in the American Truck Simulator folder, so the names "unknown" and
  // "anything" must lead there just as "ats" does, instead of failing.
  write_log("Selected language: en_us\n[mods] Active local mod u (name: U, version: 1)\n",
            "American Truck Simulator");
  for (const char* game : {"ats", "unknown", "anything"}) {
    Value name(game);
    EXPECT_EQ(get_game_config(name).at("config").at("language"), Value("en_us")) << game;
    EXPECT_EQ(get_mods(name).as_list().size(), 1u) << game;
  }
  // eut2 reads its own folder, which has no log here.
  testing::LogCapture log;
  EXPECT_EQ(to_json(get_mods(eut2_)), "[]");
  // The capture began after the loop, so this single warning belongs to the eut2 call alone.
  EXPECT_EQ(log.messages(), std::vector<std::string>{kWarning});
}

TEST_F(GameLogTest, MissingLogWarnsOnEveryCall) {
  testing::LogCapture log;
  EXPECT_EQ(to_json(get_mods(eut2_)), "[]");
  Value game = eut2_;
  EXPECT_EQ(to_json(get_game_config(game).at("config")),
            R"({"has_police_enabled": false, "language": null})");
  EXPECT_EQ(to_json(get_mods(Value("eut2"))), "[]");
  // One warning for each of the three reader calls above. A missing log is no failure: the callers
  // get an empty list and the default config.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{kWarning, kWarning, kWarning}));
}

TEST_F(GameLogTest, BadArgumentsAndUnreadableLogsReachTheCaller) {
  // Turns a thrown Failure into its kind. A call that throws nothing gives kOther, which is
  // neither of the kinds expected below, so a missing failure is noticed too.
  auto kind_of = [](auto fn) {
    try {
      fn();
    } catch (const Failure& f) {
      return f.kind();
    }
    return FailureKind::kOther;
  };
  Value number(5);
  EXPECT_EQ(kind_of([&] { get_mods(number); }), FailureKind::kType);
  EXPECT_EQ(kind_of([&] { get_game_config(number); }), FailureKind::kType);
  Value nameless(Map{{"id", 1}});
  EXPECT_EQ(kind_of([&] { get_mods(nameless); }), FailureKind::kMissingKey);
  EXPECT_EQ(kind_of([&] { get_game_config(nameless); }), FailureKind::kMissingKey);
  // The failed call must not leave a half-made config in the caller's record.
  EXPECT_EQ(to_json(nameless), R"({"id": 1})");

  // A folder where the log should be is no missing log: the read fails.
  platform::make_directories(folder("Euro Truck Simulator 2") + "/game.log.txt");
  // A flag instead of kind_of, which could not tell a failure of kind kOther from no failure at
  // all.
  bool failed = false;
  try {
    get_mods(eut2_);
  } catch (const Failure&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
}

// A FIFO in the log's place (here without a writer) never holds a reader up: it reads as an
// empty log. In a child with a deadline, so a regression fails instead of hanging the suite.
TEST_F(GameLogTest, AFifoAsTheLogReadsAsAnEmptyLogAtOnce) {
  platform::make_directories(folder("Euro Truck Simulator 2"));
  // ASSERT, because without the FIFO the rest would only test a missing log.
  ASSERT_EQ(::mkfifo((folder("Euro Truck Simulator 2") + "/game.log.txt").c_str(), 0600), 0);
  auto read_both = [&] {
    testing::LogCapture log;
    Value game = eut2_;
    std::string got = to_json(get_mods(game)) + " " + to_json(get_game_config(game).at("config"));
    // The child hands back this one text, so captured warnings are appended to it; a warning would
    // add a line and break the comparison below.
    for (const std::string& line : log.messages()) got += "\n" + line;
    return got;
  };
  EXPECT_EQ(testing::run_in_child(read_both, 10),
            std::optional<std::string>(R"([] {"has_police_enabled": false, "language": null})"))
      << "nullopt is a hang";
}

TEST_F(GameLogTest, DocumentsFolderLookup) {
  // The closing {} marks the place of the game's folder name.
  EXPECT_EQ(GAME_DOCS(), root_.path() + "/Documents/{}");

  // The user-dirs record wins; braces in the folder's own name stay.
  platform::make_directories(root_.file("config"));
  platform::write_file(root_.file("config") + "/user-dirs.dirs",
                       "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dok{}\"\n");
  reload_game_docs();
  EXPECT_EQ(GAME_DOCS(), root_.path() + "/Dok{}/{}");
  // Only the last {} takes the game's name, so for eut2 the path is Dok{}/Euro Truck Simulator 2
  // and the log has to lie under a folder literally called Dok{}.
  platform::make_directories(root_.path() + "/Dok{}/Euro Truck Simulator 2");
  platform::write_file(root_.path() + "/Dok{}/Euro Truck Simulator 2/game.log.txt",
                       "[mods] Active local mod b (name: B, version: 1)\n");
  EXPECT_EQ(to_json(get_mods(eut2_)), R"([{"name": "B", "package": "b"}])");

  // Nothing recorded and no home: the default, with %UserProfile% expanded when the log is read.
  testing::ScopedEnv no_home("HOME", std::nullopt);
  // Points away from the config folder written above, whose user-dirs record would otherwise win
  // again.
  testing::ScopedEnv no_config("XDG_CONFIG_HOME", root_.file("empty"));
  // The expanded path then equals the fixture's own Documents folder, which is why write_log can
  // be used here.
  testing::ScopedEnv profile("UserProfile", root_.path());
  reload_game_docs();
  EXPECT_EQ(GAME_DOCS(), "%UserProfile%/Documents/{}");
  write_log("[mods] Active workshop mod w (name: W, version: 1)\n");
  EXPECT_EQ(to_json(get_mods(eut2_)), R"([{"name": "W", "package": "w"}])");
}

// ---- Against the Python rules -----------------------------------------------------------------

// Game logs made of random pieces: both markers, their beginnings, the separators the readers
// cut at and their near misses, commas, parentheses and braces, every kind of line end, Latin-1
// and NUL bytes, and the two config lines with their near misses.
std::string random_log(std::mt19937& rng, int most_pieces) {
  // Neighbouring pieces can join into whole tokens: ", version" followed by ":" makes the
  // separator, and "\r" followed by "\n" makes one CR LF. The NUL piece needs its explicit length,
  // since a plain literal would end before it. "fran\xe7" and "ais" are separate literals because
  // the hex escape would otherwise swallow the a.
  static constexpr std::string_view kPieces[] = {
      "[mods] Active local mod",
      "[mods] Active workshop mod",
      "[mods] Active local mod pkg_a (name: Mod A, version: 1.0)",
      "[mods] Active workshop mod mod_workshop_7 (name: Big, Bad, Mod (v2), version: 2)",
      "[mods] Active local mod {pkg} (name: {Name}, {x}, version: {1})",
      "[mods] Active ",
      "[mods] Active loca",
      "[mods] Active workshop mo",
      "[mods]",
      " (",
      "(",
      ")",
      "name: ",
      "name:",
      ", version:",
      ", version",
      ", versio",
      ",",
      ", ",
      "{",
      "}",
      "{}",
      " ",
      ":",
      "pkg",
      "Mod Name",
      "00:00:01.000 : ",
      "\n",
      "\r\n",
      "\r",
      "\r\r\n",
      "\n\r",
      "\xe9",
      "\xff",
      "\x80",
      std::string_view("\0", 1),
      "uset g_police \"1\"",
      "uset g_police \"0\"",
      "uset g_police \"1",
      "Selected language: ",
      "Selected language:",
      "en_gb",
      "fran\xe7"
      "ais",
  };
  std::string log;
  // Both ends are possible: with most_pieces 40 the remainder is taken by 41, giving 0 to 40
  // pieces, and 0 makes an empty log.
  const int pieces = static_cast<int>(rng() % static_cast<unsigned>(most_pieces + 1));
  for (int i = 0; i < pieces; ++i) {
    log += kPieces[rng() % std::size(kPieces)];
  }
  return log;
}

struct PythonResult {
  std::string mods;
  std::string config;
};

// The Python rules' mods list and config for each file, in their JSON text form.
std::vector<PythonResult> python_readers(const std::vector<std::string>& paths) {
  // timeout ends the peer for sure should it hang.
  const std::string script = testing::source_dir() + "/tests/peers/game_log/readers.py";
  // The peer gets all paths in one run and must print one JSON line for each, in the order given,
  // since callers match results to logs by index.
  std::vector<std::string> argv = {"timeout", "-s", "KILL", "120", testing::python(), script};
  argv.insert(argv.end(), paths.begin(), paths.end());
  testing::CommandResult r = testing::run_command(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<PythonResult> results;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    Value v = parse_json(line);
    // Parsed and written again by to_json, so spacing or escaping in the peer's output cannot
    // cause a difference; only the values and their order count.
    results.push_back({to_json(v.at("mods")), to_json(v.at("config"))});
  }
  EXPECT_EQ(results.size(), paths.size());
  // The EXPECT above does not stop the test. After a short answer the missing results become empty
  // texts, which fail their comparisons, and want[i] stays within range.
  results.resize(paths.size());
  return results;
}

// The printable form of a log for a failure message.
std::string printable(const std::string& log) {
  std::string out;
  for (char ch : log) {
    // Where char is signed, 0xE9 would be negative and spoil both the range check and the table
    // index.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(ch);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      // High half first: 0xE9 gives 14 and 9, so the text is \xe9.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A log handed out in reads of random sizes from 1 to `most` bytes, so that every marker,
// separator and line end falls across two reads somewhere.
class ShortReads final : public platform::InputFile {
 public:
  // `most` must be at least 1, as read() takes a remainder by it. The same seed gives the same
  // sequence of random sizes.
  ShortReads(std::string bytes, uint32_t seed, size_t most)
      : bytes_(std::move(bytes)), rng_(seed), most_(most) {}
  size_t read(char* out, size_t size) override {
    // The smallest of the caller's room, the bytes left and a random size; with most_ 3 the last
    // is 1, 2 or 3. Once all bytes are out the middle term is 0, and the returned 0 tells the
    // reader that the log has ended.
    const size_t n = std::min({size, bytes_.size() - at_, 1 + rng_() % most_});
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::string bytes_;
  std::mt19937 rng_;
  const size_t most_;
  size_t at_ = 0;
};

TEST_F(GameLogTest, ReadersAgreeWithThePythonRulesOnRandomLogsReadInAnyPieces) {
  std::mt19937 rng(12);
  std::vector<std::string> logs;
  for (int i = 0; i < 400; ++i) logs.push_back(random_log(rng, 40));
  std::vector<std::string> paths;
  for (size_t i = 0; i < logs.size(); ++i) {
    paths.push_back(root_.file("log" + std::to_string(i)));
    platform::write_file(paths.back(), logs[i]);
  }
  const std::vector<PythonResult> want = python_readers(paths);
  // Buffers smaller than a marker and than a line, and the readers' own.
  const struct {
    // The buffer size given to the reader, next to the largest piece a read hands out. {1, 1}
    // passes single bytes, so every marker is split at each of its characters; {64, 1000} mostly
    // leaves the limit to the room the reader offers, and {kGameLogBuffer, 5} leaves it to the
    // pieces.
    size_t capacity;
    size_t most_read;
  } reads[] = {{1, 1}, {7, 3}, {40, 64}, {64, 1000}, {kGameLogBuffer, 5}};
  for (size_t i = 0; i < logs.size(); ++i) {
    write_log(logs[i]);
    Value game = eut2_;
    EXPECT_EQ(to_json(get_mods(game)), want[i].mods) << printable(logs[i]);
    EXPECT_EQ(to_json(get_game_config(game).at("config")), want[i].config) << printable(logs[i]);
    for (const auto& r : reads) {
      // Each reader gets its own stream, because a ShortReads only moves forward and cannot be
      // read a second time.
      ShortReads mods_log(logs[i], static_cast<uint32_t>(i), r.most_read);
      EXPECT_EQ(to_json(mods_in(mods_log, r.capacity)), want[i].mods)
          << printable(logs[i]) << "\ncapacity " << r.capacity << ", reads up to " << r.most_read;
      ShortReads config_log(logs[i], static_cast<uint32_t>(i), r.most_read);
      EXPECT_EQ(to_json(game_config_in(config_log, r.capacity)), want[i].config)
          << printable(logs[i]) << "\ncapacity " << r.capacity << ", reads up to " << r.most_read;
    }
  }
}

// Logs longer than the readers' buffer: many lines, one mod line longer than the buffer, and
// the config lines at the very end; read from the file, and handed out in short reads (a FIFO,
// some network file systems), which split the long lines into hundreds of pieces.
TEST_F(GameLogTest, ReadersAgreeWithThePythonRulesOnLargeLogsReadWholeOrInShortPieces) {
  std::mt19937 rng(7);
  std::vector<std::string> logs(3);
  while (logs[0].size() < (3u << 20)) logs[0] += random_log(rng, 40) + "\r\n";
  // The cut at 1 MiB may fall inside a line or a marker; the peer reads the same bytes, so its
  // answer still holds. The last entry has neither ", version:" nor a line end, so its name of
  // 300000 letters runs to the end of the log.
  logs[1] = logs[0].substr(0, 1u << 20) +
            "[mods] Active local mod long (name: " + std::string(700000, 'n') +
            ", version: 1)\r\n" + logs[0].substr(1u << 20) +
            "[mods] Active workshop mod w (name: " + std::string(300000, 'w');
  // The first line alone is 2 MiB without a marker. The police line comes after the language, so a
  // reader that stopped once it had the language would wrongly report false.
  logs[2] = std::string(2u << 20, 'x') + "\nSelected language: " + std::string(400000, 'l') +
            "\nuset g_police \"1\"";
  std::vector<std::string> paths;
  for (size_t i = 0; i < logs.size(); ++i) {
    paths.push_back(root_.file("large" + std::to_string(i)));
    platform::write_file(paths.back(), logs[i]);
  }
  const std::vector<PythonResult> want = python_readers(paths);
  for (size_t i = 0; i < logs.size(); ++i) {
    write_log(logs[i]);
    Value game = eut2_;
    EXPECT_EQ(to_json(get_mods(game)), want[i].mods) << "log " << i;
    EXPECT_EQ(to_json(get_game_config(game).at("config")), want[i].config) << "log " << i;
    // Pieces average about 2 KiB, so the name of 700000 letters arrives in some 340 reads. The
    // capacity is left at its default here.
    ShortReads mods_log(logs[i], static_cast<uint32_t>(i), 4096);
    EXPECT_EQ(to_json(mods_in(mods_log)), want[i].mods) << "log " << i << " in short reads";
    ShortReads config_log(logs[i], static_cast<uint32_t>(i), 4096);
    EXPECT_EQ(to_json(game_config_in(config_log)), want[i].config)
        << "log " << i << " in short reads";
  }
}

}  // namespace
}  // namespace ferrowyn::telemetry
