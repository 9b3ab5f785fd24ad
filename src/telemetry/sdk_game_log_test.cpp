// The game log readers and the Documents folder lookup, over game logs in a temporary home.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "shared/value.hpp"
#include "telemetry/sdk.hpp"
#include "testing/testing.hpp"

namespace ferrowyn::telemetry {
namespace {

const std::string kWarning = "[Game] [Warning] Game config not found";

// A home of its own with a Documents folder and no user-dirs file, for each test.
class GameLogTest : public ::testing::Test {
 protected:
  GameLogTest()
      : data_(root_.path()),
        home_("HOME", root_.path()),
        xdg_("XDG_CONFIG_HOME", root_.file("config")) {
    reload_game_docs();
  }
  ~GameLogTest() override { reload_game_docs(); }

  std::string folder(const std::string& game) const { return root_.path() + "/Documents/" + game; }
  void write_log(const std::string& text, const std::string& game = "Euro Truck Simulator 2") {
    platform::make_directories(folder(game));
    platform::write_file(folder(game) + "/game.log.txt", text);
  }

  testing::TempDir root_;
  testing::ScopedDataFolder data_;
  testing::ScopedEnv home_;
  testing::ScopedEnv xdg_;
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

  Value name("eut2");
  EXPECT_EQ(to_json(get_game_config(name)),
            R"({"name": "eut2", "config": {"has_police_enabled": true, "language": "cs_cz"}})");
  EXPECT_EQ(name, Value("eut2"));
}

TEST_F(GameLogTest, GameFolderByName) {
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
  EXPECT_EQ(log.messages(), std::vector<std::string>{kWarning});
}

TEST_F(GameLogTest, MissingLogWarnsOnEveryCall) {
  testing::LogCapture log;
  EXPECT_EQ(to_json(get_mods(eut2_)), "[]");
  Value game = eut2_;
  EXPECT_EQ(to_json(get_game_config(game).at("config")),
            R"({"has_police_enabled": false, "language": null})");
  EXPECT_EQ(to_json(get_mods(Value("eut2"))), "[]");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{kWarning, kWarning, kWarning}));
}

TEST_F(GameLogTest, BadArgumentsAndUnreadableLogsReachTheCaller) {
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
  EXPECT_EQ(to_json(nameless), R"({"id": 1})");

  // A folder where the log should be is no missing log: the read fails.
  platform::make_directories(folder("Euro Truck Simulator 2") + "/game.log.txt");
  bool failed = false;
  try {
    get_mods(eut2_);
  } catch (const Failure&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
}

TEST_F(GameLogTest, DocumentsFolderLookup) {
  EXPECT_EQ(GAME_DOCS(), root_.path() + "/Documents/{}");

  // The user-dirs record wins; braces in the folder's own name stay.
  platform::make_directories(root_.file("config"));
  platform::write_file(root_.file("config") + "/user-dirs.dirs",
                       "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dok{}\"\n");
  reload_game_docs();
  EXPECT_EQ(GAME_DOCS(), root_.path() + "/Dok{}/{}");
  platform::make_directories(root_.path() + "/Dok{}/Euro Truck Simulator 2");
  platform::write_file(root_.path() + "/Dok{}/Euro Truck Simulator 2/game.log.txt",
                       "[mods] Active local mod b (name: B, version: 1)\n");
  EXPECT_EQ(to_json(get_mods(eut2_)), R"([{"name": "B", "package": "b"}])");

  // Nothing recorded and no home: the default, with %UserProfile% expanded when the log is read.
  testing::ScopedEnv no_home("HOME", std::nullopt);
  testing::ScopedEnv no_config("XDG_CONFIG_HOME", root_.file("empty"));
  testing::ScopedEnv profile("UserProfile", root_.path());
  reload_game_docs();
  EXPECT_EQ(GAME_DOCS(), "%UserProfile%/Documents/{}");
  write_log("[mods] Active workshop mod w (name: W, version: 1)\n");
  EXPECT_EQ(to_json(get_mods(eut2_)), R"([{"name": "W", "package": "w"}])");
}

}  // namespace
}  // namespace ferrowyn::telemetry
