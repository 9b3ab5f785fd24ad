// End-to-end scenarios of the real ferrowyn binary: start-up lines and their order, the log
// file, the single-instance lock, the command line, the telemetry map as the tracker leaves it,
// and every way the process ends. Each scenario has its own data folder, home, map name and
// ports, so the scenarios run side by side.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/platform.hpp"
#include "tests/process_support.hpp"

namespace {

namespace platform = ferrowyn::platform;
using ferrowyn::process_support::between;
using ferrowyn::process_support::contains;
using ferrowyn::process_support::is_subsequence;
using ferrowyn::process_support::joined;
using ferrowyn::process_support::kMapSize;
using ferrowyn::process_support::messages;
using ferrowyn::process_support::read_or_empty;
using ferrowyn::process_support::Scenario;
using ferrowyn::process_support::Tracker;
using ferrowyn::process_support::wait_until;

// Offsets of the map that these scenarios check.
constexpr size_t kSdkActive = 0;
constexpr size_t kEventFlags = 4300;  // ten flag bytes
// Bytes that no field covers; the tracker must leave them as they are.
const std::vector<std::pair<size_t, size_t>> kUnreadRanges = {
    {1, 4}, {5, 8}, {4310, 4312}, {8048, 8100}};

const std::string kVersionLine = "[Core] Tracker version: v0.6.41-beta";

// ---- Scenarios ---------------------------------------------------------------------------------

TEST(TrackerProcess, WithoutAGameItCreatesTheMapAndClosesOnItsFirstPass) {
  Scenario s;
  Tracker t(s, {}, "run");
  ASSERT_EQ(t.wait_exit(60), 0) << t.report();
  EXPECT_EQ(t.err(), "");

  std::vector<std::string> console = t.console();
  ASSERT_GE(console.size(), 7u) << t.report();
  EXPECT_EQ(console[0], "[Core] Initializing Tracker...");
  EXPECT_EQ(console[1], "[Core] Tracker Initialized");
  EXPECT_EQ(console[2], "Ferrowyn Directory not found, generating...");
  EXPECT_EQ(console[3], "Ferrowyn Log not found, generating...");
  EXPECT_EQ(std::vector<std::string>(console.end() - 3, console.end()),
            (std::vector<std::string>{kVersionLine, "[Auth] Revoking access token",
                                      "[Core] Tracker closed"}))
      << t.report();
  // The update check ran against a service that is not there, and said so.
  EXPECT_FALSE(between(console, "Ferrowyn Log not found, generating...", kVersionLine).empty())
      << t.report();

  // The log file holds the run from the moment it was emptied, with CR LF line ends; the notices
  // and the first lines reach only the console.
  std::string file = read_or_empty(s.log_file());
  EXPECT_EQ(file.find("Initializing"), std::string::npos) << file;
  EXPECT_EQ(file.find("Tracker Initialized"), std::string::npos) << file;
  EXPECT_EQ(file.find("generating"), std::string::npos) << file;
  EXPECT_TRUE(file.ends_with("] [Core] Tracker closed\r\n")) << file;
  size_t breaks = 0;
  size_t crlf = 0;
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\n') {
      ++breaks;
      if (i > 0 && file[i - 1] == '\r') ++crlf;
    }
  }
  EXPECT_EQ(crlf, breaks) << "every line of the log file ends with CR LF";
  std::vector<std::string> logged = messages(file);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged, std::vector<std::string>(console.begin() + 4, console.end()));

  // The tracker made the map itself: full size and all zero.
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm/" + s.map_name()).c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), kMapSize);
  std::string bytes = platform::read_file("/dev/shm/" + s.map_name());
  EXPECT_EQ(bytes, std::string(kMapSize, '\0'));
}

TEST(TrackerProcess, OnlyTheFirstArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> args_lines;
    bool update_check;
  };
  const Case cases[] = {
      {{"--development"}, {"[Core] [Args] Running with arg: --development"}, false},
      {{"--development", "--debug"}, {"[Core] [Args] Running with arg: --development"}, false},
      {{"--debug", "--development"}, {"[Core] [Args] Running with arg: --debug"}, true},
      {{"anything else"}, {"[Core] [Args] Running with arg: anything else"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Scenario s;
    platform::make_directories(s.data_folder());
    platform::write_file(s.log_file(), "the previous run\r\n");
    Tracker t(s, c.args, "run");
    ASSERT_EQ(t.wait_exit(60), 0) << t.report();
    std::vector<std::string> console = t.console();
    EXPECT_EQ(between(console, "[Core] Initializing Tracker...", "[Core] Tracker Initialized"),
              c.args_lines)
        << t.report();
    // With the folder and the file there, no notices; the update check logs its failure only
    // when it is made.
    EXPECT_EQ(between(console, "[Core] Tracker Initialized", kVersionLine).empty(), !c.update_check)
        << t.report();
    EXPECT_EQ(read_or_empty(s.log_file()).find("the previous run"), std::string::npos);
  }
}

// The start-up purge runs after the log reset and before the version line, in development mode
// as well: an empty job file does not decrypt and goes, with its line.
TEST(TrackerProcess, TheStartUpPurgeDeletesAJobFileThatDoesNotDecrypt) {
  Scenario s;
  platform::make_directories(s.data_folder());
  platform::write_file(s.log_file(), "");
  const std::string job = platform::join_path(s.data_folder(), "corrupt.job");
  platform::write_file(job, "");
  Tracker t(s, {"--development"}, "run");
  ASSERT_EQ(t.wait_exit(60), 0) << t.report();
  EXPECT_EQ(between(t.console(), "[Core] Tracker Initialized", kVersionLine),
            std::vector<std::string>{"Deleting corrupt. Reason: Corrupted"})
      << t.report();
  EXPECT_FALSE(platform::path_exists(job));
}

TEST(TrackerProcess, WhileTheGameRunsEveryPassClearsTheEventFlagsAndNothingElse) {
  Scenario s;
  s.set_game_running(true);
  for (auto [from, to] : kUnreadRanges) {
    for (size_t i = from; i < to; ++i) s.byte(i) = 0xA5;
  }
  Tracker t(s, {"--development"}, "run");

  auto flags_clear = [&] {
    for (size_t i = kEventFlags; i < kEventFlags + 10; ++i) {
      if (s.byte(i) != 0) return false;
    }
    return true;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    s.writer().flag("job.finished");
    s.writer().flag("fine");
    ASSERT_TRUE(wait_until(flags_clear, 30)) << t.report();
  }
  EXPECT_EQ(t.wait_exit(0), std::nullopt) << "the tracker ended while the game ran\n" << t.report();
  for (auto [from, to] : kUnreadRanges) {
    for (size_t i = from; i < to; ++i) EXPECT_EQ(s.byte(i), 0xA5) << "offset " << i;
  }
  EXPECT_EQ(s.byte(kSdkActive), 1);

  s.set_game_running(false);
  ASSERT_EQ(t.wait_exit(30), 0) << t.report();
  std::vector<std::string> console = t.console();
  ASSERT_GE(console.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(console.end() - 2, console.end()),
            (std::vector<std::string>{"[Auth] Revoking access token", "[Core] Tracker closed"}));
  for (const std::string& line : console) {
    EXPECT_EQ(line.find("[Core] ERROR"), std::string::npos) << t.report();
  }
  EXPECT_EQ(t.err(), "");
}

TEST(TrackerProcess, ASecondInstanceOnTheSamePortLogsTwoLinesAndLeaves) {
  Scenario s;
  s.set_game_running(true);
  Tracker first(s, {"--development"}, "first");
  ASSERT_TRUE(
      wait_until([&] { return contains(messages(read_or_empty(s.log_file())), kVersionLine); }, 30))
      << first.report();

  Tracker second(s, {"--development"}, "second");
  ASSERT_EQ(second.wait_exit(30), 0) << second.report();
  const std::vector<std::string> two = {"[Core] Initializing Tracker...",
                                        "[Core] Tracker is already running. Closing..."};
  EXPECT_EQ(second.console(), two);
  EXPECT_EQ(second.err(), "");

  // Appended to the running tracker's file, which keeps what it held.
  std::vector<std::string> logged = messages(read_or_empty(s.log_file()));
  EXPECT_TRUE(is_subsequence({kVersionLine, two[0], two[1]}, logged)) << joined(logged);
  EXPECT_EQ(first.wait_exit(0), std::nullopt) << first.report();

  s.set_game_running(false);
  ASSERT_EQ(first.wait_exit(30), 0) << first.report();
  logged = messages(read_or_empty(s.log_file()));
  EXPECT_TRUE(is_subsequence({kVersionLine, two[0], two[1], "[Core] Tracker closed"}, logged))
      << joined(logged);
}

TEST(TrackerProcess, TheConsoleInterruptEndsWithStatusOneAndADiagnostic) {
  Scenario s;
  s.set_game_running(true);
  Tracker t(s, {"--development"}, "run");
  ASSERT_TRUE(wait_until([&] { return contains(t.console(), kVersionLine); }, 30)) << t.report();
  t.interrupt();
  ASSERT_EQ(t.wait_exit(10), 1) << t.report();
  EXPECT_NE(t.err().find("Traceback"), std::string::npos) << t.err();
  EXPECT_NE(t.err().find("Ctrl+C"), std::string::npos) << t.err();
}

TEST(TrackerProcess, AStartUpFailureEndsWithStatusOneAndADiagnostic) {
  Scenario s;
  // A file where the data folder should be: the log reset cannot make the folder.
  platform::write_file(s.data_folder(), "not a folder");
  Tracker t(s, {"--development"}, "run");
  ASSERT_EQ(t.wait_exit(60), 1) << t.report();
  EXPECT_NE(t.err().find("Traceback"), std::string::npos) << t.err();
  EXPECT_NE(t.err().find(s.data_folder()), std::string::npos) << t.err();
  std::vector<std::string> console = t.console();
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console.back(), "[Core] Tracker Initialized");
}

}  // namespace
