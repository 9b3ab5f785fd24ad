/*
 * Drives update_handler against a fake service, with a temporary data folder and a launcher that
 * records instead of starting programs. Each test sets the reply and the plug-in file, then checks
 * the returned value together with the log lines, since null alone can mean either a current
 * version or a failed check. The one path that ends the process runs in a forked child with the
 * system launcher.
 */
#include "server/updater.hpp"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/platform.hpp"
#include "server/api.hpp"
#include "shared/json.hpp"
#include "testing/fake_service.hpp"
#include "testing/testing.hpp"

namespace ferrowyn::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

Value json(std::string_view text) { return parse_json(text); }

// Serves both as the content of the installed file and as the input of plugin_hash, so the two
// match byte for byte.
const char kPlugin[] = "telemetry plug-in bytes\n";

// The lower-case hex SHA-256 of kPlugin, by Python's hashlib.
std::string plugin_hash() {
  auto r = testing::run_python(
      "import sys, hashlib; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())", {},
      kPlugin);
  // print ends its output with a newline, which has to go before the text can equal a checksum.
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string to_upper(std::string s) {
  // The cast to unsigned char comes first because toupper is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class RecordingLauncher final : public platform::ProcessLauncher {
 public:
  // Installs itself for as long as it lives; the destructor's null brings the system launcher
  // back.
  RecordingLauncher() { platform::set_launcher(this); }
  ~RecordingLauncher() override { platform::set_launcher(nullptr); }
  void start(const std::string& program, const std::vector<std::string>& args) override {
    started.push_back({program, args});
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> started;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // The data folder is created here, before install_plugin writes into it.
  UpdaterTest() : data_(root_.path()) { platform::make_directories(data_.folder()); }

  // The text goes into the configuration as it stands, so it must be valid JSON by itself.
  void reply(const std::string& latest) {
    service_.configure(json(R"({"latest-version": {"reply": )" + latest + "}}"));
  }
  void install_plugin() {
    platform::write_file(platform::join_path(data_.folder(), "telemetry.dll"), kPlugin);
  }
  // The updater.exe entry comes first, so the search has to pass over another file before it meets
  // the plug-in. Version 0.6.42 differs from the 0.6.41-beta that the tests run as.
  std::string files_with(const std::string& checksum) {
    return R"({"version": "0.6.42", "branch": "beta", "files": [{"filename": "updater.exe", )"
           R"("checksum": "00"}, {"filename": "telemetry.dll", "checksum": ")" +
           checksum + R"("}]})";
  }

  // Declared before data_, which is built from its path, and therefore removed after it.
  testing::TempDir root_;
  testing::ScopedDataFolder data_;
  testing::FakeService service_;
  RecordingLauncher launcher_;
};

TEST_F(UpdaterTest, CurrentVersionReadsNoPluginFile) {
  reply(R"({"version": "0.6.41", "branch": "beta", "files": []})");
  testing::LogCapture log;
  EXPECT_TRUE(update_handler("0.6.41-beta").is_null());  // no plug-in installed: not read
  // The empty log is the proof: had the missing plug-in been read, a failure line would stand
  // here, although the result would still be null.
  EXPECT_TRUE(log.lines().empty());
  auto requests = service_.requests("/tracker/latest-version");
  ASSERT_THAT(requests, SizeIs(1));
  EXPECT_EQ(requests[0].at("method"), Value("GET"));
  EXPECT_EQ(requests[0].at("query"), Value("branch=beta"));
  EXPECT_EQ(requests[0].at("body"), Value(""));
  EXPECT_EQ(testing::header_of(requests[0], "Ferrowyn-Signature"), std::nullopt);
  EXPECT_EQ(testing::header_of(requests[0], "User-Agent"), "Ferrowyn-Tracker/0.6.41-beta");
}

TEST_F(UpdaterTest, VersionWithoutBranchIsSentWhole) {
  reply(R"({"version": "0.6", "branch": "41", "files": []})");
  // The branch is what follows the hyphen, "41", and the reply joins to "0.6-41", the same text,
  // so the version is current.
  EXPECT_TRUE(update_handler("0.6-41").is_null());
  reply(R"({"version": "1.0", "branch": "x", "files": []})");
  // Needed for the second half: "1.0" cannot equal "1.0-x", so the plug-in is read, and without
  // the file the result would be null instead of false.
  install_plugin();
  EXPECT_EQ(update_handler("1.0"), Value(false));
  auto requests = service_.requests("/tracker/latest-version");
  ASSERT_THAT(requests, SizeIs(2));
  EXPECT_EQ(requests[0].at("query"), Value("branch=41"));
  EXPECT_EQ(requests[1].at("query"), Value("branch=1.0"));
}

struct DecisionCase {
  const char* name;
  std::string latest;
  Value result;
  std::vector<std::string> lines;
};

// True means that an entry for the plug-in was found but its checksum did not match, false that no
// entry was found. A match is left out because it would end the test process.
TEST_F(UpdaterTest, PluginDecidesBetweenLaterAndNever) {
  install_plugin();
  const std::string hash = plugin_hash();
  // Stops here if Python gave no hash; otherwise the upper-case and second-entry cases could pass
  // without testing anything.
  ASSERT_EQ(hash.size(), 64u);
  const std::string changed = "[Updater] Version does not match latest. Trying to update...";
  const std::string later = "[Updater] Tracker will update on game close";
  const DecisionCase cases[] = {
      {"plug-in changed", files_with(std::string(64, 'a')), Value(true), {changed, later}},
      {"upper-case checksum", files_with(to_upper(hash)), Value(true), {changed, later}},
      {"checksum not text",
       R"({"version": "0.7", "branch": "beta", "files": [{"filename": )"
       R"("telemetry.dll", "checksum": 1}]})",
       Value(true),
       {changed, later}},
      {"only the first plug-in entry counts",
       R"({"version": "0.7", "branch": "beta", "files": [{"filename": "telemetry.dll", )"
       R"("checksum": "00"}, {"filename": "telemetry.dll", "checksum": ")" +
           hash + R"("}]})",
       Value(true),
       {changed, later}},
      {"no files", R"({"version": "0.7", "branch": "beta", "files": []})", Value(false), {changed}},
      {"other files only",
       R"({"version": "0.7", "branch": "beta", "files": [{"filename": )"
       R"("Telemetry.dll", "checksum": "00"}]})",
       Value(false),
       {changed}},
      {"entry named by a number",
       R"({"version": "0.7", "branch": "beta", "files": [{"filename": 5, "checksum": "00"}]})",
       Value(false),
       {changed}},
      {"same version, other branch",
       R"({"version": "0.6.41", "branch": "stable", "files": []})",
       Value(false),
       {changed}},
  };
  for (const DecisionCase& dc : cases) {
    reply(dc.latest);
    // A new capture for each case, so the lines compared are those of one call.
    testing::LogCapture log;
    EXPECT_EQ(update_handler("0.6.41-beta"), dc.result) << dc.name;
    EXPECT_EQ(log.messages(), dc.lines) << dc.name;
  }
  EXPECT_TRUE(launcher_.started.empty());
}

// A failed check must not stop the start-up: one "[Updater]" line, then as if current.
TEST_F(UpdaterTest, FailedCheckIsLoggedAndTheStartGoesOn) {
  struct Case {
    const char* name;
    const char* config;
    bool plugin;
  };
  // The pad takes the body past the limit while the reply itself names the current version.
  // Reading it would also give null, so only the log line shows that it was refused.
  const std::string beyond_bound =
      R"({"reply": {"version": "0.6.41", "branch": "beta", "files": []}, "pad": )" +
      std::to_string(kMaxReplyBytes) + "}";
  const Case cases[] = {
      {"page not JSON", R"({"status": 503, "body": "<html>Maintenance</html>"})", true},
      {"current version in a reply beyond the bound", beyond_bound.c_str(), true},
      {"no version", R"({"reply": {"branch": "beta", "files": []}})", true},
      {"files not a list", R"({"reply": {"version": "0.7", "branch": "beta", "files": {}}})", true},
      {"entry without filename",
       R"({"reply": {"version": "0.7", "branch": "beta", "files": [{"checksum": "00"}]}})", true},
      {"no plug-in file", R"({"reply": {"version": "0.7", "branch": "beta", "files": []}})", false},
  };
  for (const Case& c : cases) {
    std::string plugin = platform::join_path(data_.folder(), "telemetry.dll");
    if (c.plugin) {
      install_plugin();
    } else if (platform::path_exists(plugin)) {
      // The folder outlives the pass and earlier cases have left the plug-in in it.
      platform::remove_file(plugin);
    }
    service_.configure(json(std::string(R"({"latest-version": )") + c.config + "}"));
    testing::LogCapture log;
    EXPECT_TRUE(update_handler("0.6.41-beta").is_null()) << c.name;
    // Checked before back(), which is undefined on an empty list. The last line is the one
    // compared, since the cases with version 0.7 log the mismatch first.
    ASSERT_FALSE(log.messages().empty()) << c.name;
    EXPECT_THAT(log.messages().back(), StartsWith("[Updater] Update check failed: ")) << c.name;
  }
}

TEST(UpdaterDownTest, ServiceDownOrSilentIsAFailedCheck) {
  testing::TempDir root;
  testing::ScopedDataFolder data(root.path());
  {
    // Limited to this block, so that the setting is restored before the fake service is used
    // below.
    testing::ScopedSetting url("FERROWYN_LATEST_VERSION_URL",
                               "https://127.0.0.1:1/tracker/latest-version");
    testing::LogCapture log;
    EXPECT_TRUE(update_handler("0.6.41-beta").is_null());
    // One line only: the request fails before any versions are compared, so there is no mismatch
    // line.
    ASSERT_THAT(log.messages(), SizeIs(1));
    EXPECT_THAT(log.messages()[0], StartsWith("[Updater] Update check failed: GET https://"));
  }
  testing::FakeService service;
  service.configure(json(R"({"latest-version": {"silent": true}})"));
  testing::ScopedSetting connect("FERROWYN_CONNECT_TIMEOUT_MS", "500");
  testing::ScopedSetting total("FERROWYN_REQUEST_TIMEOUT_MS", "800");
  testing::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(update_handler("0.6.41-beta").is_null());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_THAT(log.messages(), SizeIs(1));
  EXPECT_THAT(log.messages()[0], HasSubstr("[Updater] Update check failed: "));
}

// The plug-in is current: the real launcher starts the updater without waiting and the process
// ends with status 0. Runs in a forked child; the updater (a shell script) leaves a file.
TEST_F(UpdaterTest, CurrentPluginStartsTheUpdaterAndEnds) {
  install_plugin();
  reply(files_with(plugin_hash()));
  std::string marker = root_.file("updater-ran");
  std::string updater = platform::join_path(data_.folder(), "updater.exe");
  // The script writes to a second name and then renames it, so the wait below cannot find a
  // half-written marker. printf repeats its format for each argument, which gives
  // "0.6.41-beta|exe|".
  platform::write_file(updater, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + marker + ".tmp' && mv '" +
                                    marker + ".tmp' '" + marker + "'\n");
  ::chmod(updater.c_str(), 0755);
  // Done before the fork, because the child inherits the launcher in place at that moment. The
  // recorder returns once the child has ended.
  platform::set_launcher(nullptr);  // the system launcher
  EXPECT_EXIT(update_handler("0.6.41-beta"), ::testing::ExitedWithCode(0), "");
  platform::set_launcher(&launcher_);
  // The updater is not waited for, so it may still be running when the child has exited.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!platform::path_exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(platform::path_exists(marker));
  EXPECT_EQ(platform::read_file(marker), "0.6.41-beta|exe|");
  // The child's lines are in the log file of the data folder; nothing after the closing line.
  std::string log = platform::read_file(platform::join_path(data_.folder(), "last.log.txt"));
  EXPECT_THAT(log,
              HasSubstr("] [Updater] Version does not match latest. Trying to update...\r\n["));
  EXPECT_THAT(log, ::testing::EndsWith("] [Updater] Closing tracker to update core\r\n"));
}

}  // namespace
}  // namespace ferrowyn::server
