/*
 * Checks the exact bytes that logging sends to the console and the file, the creation and emptying
 * of the log, and the path and version helpers. Tests that log or clear first set up a temporary
 * directory and a scoped data folder, then compare captured output or file contents. The order of
 * these locals matters, as they are destroyed in reverse and the directory goes last.
 */
#include "shared/core.hpp"

#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "shared/version.hpp"
#include "testing/testing.hpp"

namespace ferrowyn {
namespace {

using testing::FakeClock;
using testing::LogCapture;
using testing::ScopedDataFolder;
using testing::TempDir;

TEST(CoreLog, StampsUtcAndWritesCrLfToTheLogFile) {
  TempDir tmp;
  ScopedDataFolder data(tmp.path());
  // The fraction .75 must be cut off, not rounded up to second 10.
  FakeClock clock(1714583589.75);  // 2024-05-01 17:13:09 UTC
  // Without the folder the append would fail silently and there would be no file to read back.
  platform::make_directories(core::TRACKERLOG_DIR());
  ::testing::internal::CaptureStdout();
  core::log("first");
  core::log("two\nlines");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[2024-05-01 17:13:09] first\n[2024-05-01 17:13:09] two\nlines\n");
  EXPECT_EQ(platform::read_file(core::TRACKERLOG()),
            "[2024-05-01 17:13:09] first\r\n[2024-05-01 17:13:09] two\r\nlines\r\n");
}

TEST(CoreLog, StampIsUtcInAnyTimeZone) {
  TempDir tmp;
  ScopedDataFolder data(tmp.path());
  FakeClock clock(1714583589.75);  // 2024-05-01 17:13:09 UTC
  LogCapture capture;
  {
    // A stamp in local time would read 22:58:09 here. The inner scope restores TZ before the
    // second tzset() call, so later tests do not inherit this zone.
    testing::ScopedEnv tz("TZ", "XYZ-5:45");  // 5 h 45 min east of UTC
    ::tzset();
    core::log("line");
  }
  ::tzset();
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[2024-05-01 17:13:09] line"});
}

TEST(CoreLog, BeforeTheDataFolderExistsPrintsAndLeavesNoFile) {
  TempDir tmp;
  ScopedDataFolder data(tmp.path());
  ::testing::internal::CaptureStdout();
  core::log("early");
  // No fake clock is set, so only the text after the stamp can be compared.
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("] early\n"), std::string::npos);
  EXPECT_FALSE(platform::path_exists(core::TRACKERLOG_DIR()));
}

TEST(CoreClearLogs, CreatesFolderAndFileWithNoticesInOrder) {
  TempDir tmp;
  ScopedDataFolder data(tmp.path());
  ::testing::internal::CaptureStdout();
  core::clear_logs();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Ferrowyn Directory not found, generating...\nFerrowyn Log not found, generating...\n");
  EXPECT_EQ(platform::read_file(core::TRACKERLOG()), "");

  // With folder and file now present, the second call must print no notice and still drop the old
  // line.
  platform::append_file(core::TRACKERLOG(), "old run\r\n");
  ::testing::internal::CaptureStdout();
  core::clear_logs();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(platform::read_file(core::TRACKERLOG()), "");
}

TEST(CorePaths, UnsetProgramDataStaysAsWritten) {
  // Where variable names are case-sensitive these are two separate variables, so both are removed.
  testing::ScopedEnv unset_upper("PROGRAMDATA", std::nullopt);
  testing::ScopedEnv unset("ProgramData", std::nullopt);
  // Drops paths cached by earlier tests; otherwise the changed environment would have no effect.
  core::reload_paths();
  EXPECT_EQ(core::TRACKERLOG_DIR(), "%programdata%/Ferrowyn");
  EXPECT_EQ(core::TRACKERLOG(), "%programdata%/Ferrowyn/last.log.txt");
  core::reload_paths();
}

TEST(CoreVersion, ReleaseBranchIsThePartAfterTheLastDash) {
  EXPECT_EQ(get_tracker_version(), "0.6.41-beta");
  EXPECT_EQ(release_branch("0.6.41-beta"), "beta");
  // Searching from the left would give "rc-2" instead.
  EXPECT_EQ(release_branch("1.0-rc-2"), "2");
  EXPECT_EQ(release_branch("1.0"), "1.0");
}

}  // namespace
}  // namespace ferrowyn
