// End-to-end scenarios of the real ferrowyn binary: start-up lines and their order, the log
// file, the single-instance lock, the command line, the telemetry map as the tracker leaves it,
// and every way the process ends. Each scenario has its own data folder, home, map name and
// ports, so the scenarios run side by side.

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/platform.hpp"
#include "testing/testing.hpp"
#include "tools/map_writer.hpp"

extern char** environ;

namespace {

using ferrowyn::testing::TempDir;
namespace platform = ferrowyn::platform;

constexpr size_t kMapSize = 23700;
// Offsets of the map that these scenarios check.
constexpr size_t kSdkActive = 0;
constexpr size_t kEventFlags = 4300;  // ten flag bytes
// Bytes that no field covers; the tracker must leave them as they are.
const std::vector<std::pair<size_t, size_t>> kUnreadRanges = {
    {1, 4}, {5, 8}, {4310, 4312}, {8048, 8100}};

const std::string kVersionLine = "[Core] Tracker version: v0.6.41-beta";

// A port that nothing listens on or holds, on the address the platform gives the host's name
// (the address the instance lock binds), or on 127.0.0.1.
uint16_t free_port(bool on_host_address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (on_host_address) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
      ::close(fd);
      throw std::runtime_error("host name does not resolve");
    }
    std::memcpy(&addr, found->ai_addr, sizeof addr);
    ::freeaddrinfo(found);
  }
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string unique_map_name() {
  static std::atomic<int> n{0};
  return "ferrowyn-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

std::string read_or_empty(const std::string& path) {
  return platform::path_exists(path) ? platform::read_file(path) : std::string();
}

// Splits on "\n", dropping a "\r" before it; a final line without its break is kept.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Log lines without their "[YYYY-MM-DD HH:MM:SS] " stamp; unstamped lines as they are.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : split_lines(text)) {
    bool stamped = line.size() >= 22 && line[0] == '[' && line[20] == ']' && line[21] == ' ';
    out.push_back(stamped ? line.substr(22) : line);
  }
  return out;
}

bool is_subsequence(const std::vector<std::string>& wanted, const std::vector<std::string>& all) {
  size_t i = 0;
  for (const std::string& line : all) {
    if (i < wanted.size() && line == wanted[i]) ++i;
  }
  return i == wanted.size();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  | " + l + "\n";
  return out;
}

bool wait_until(const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// One scenario's folders, names and ports, and the environment the tracker runs with.
class Scenario {
 public:
  Scenario()
      : map_name_(unique_map_name()), port_(free_port(true)), closed_port_(free_port(false)) {
    for (const char* sub : {"/home", "/run", "/tmp", "/pd"}) {
      platform::make_directories(root_.path() + sub);
    }
    std::string service = "https://127.0.0.1:" + std::to_string(closed_port_);
    env_ = {
        {"ProgramData", root_.path() + "/pd"},
        {"HOME", root_.path() + "/home"},
        {"XDG_CONFIG_HOME", root_.path() + "/home/.config"},
        {"XDG_RUNTIME_DIR", root_.path() + "/run"},
        {"TMPDIR", root_.path() + "/tmp"},
        {"FERROWYN_MAP_NAME", "Local\\" + map_name_},
        {"FERROWYN_INSTANCE_PORT", std::to_string(port_)},
        {"FERROWYN_API_URL", service},
        {"FERROWYN_LATEST_VERSION_URL", service + "/tracker/latest-version"},
        {"FERROWYN_GATEWAY_URL", "wss://127.0.0.1:" + std::to_string(closed_port_)},
        {"FERROWYN_CONNECT_TIMEOUT_MS", "2000"},
        {"FERROWYN_REQUEST_TIMEOUT_MS", "4000"},
    };
    platform::unlink_shared_block(map_name_);
  }
  ~Scenario() { platform::unlink_shared_block(map_name_); }
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  const std::string& root() const { return root_.path(); }
  std::string data_folder() const { return root_.path() + "/pd/Ferrowyn"; }
  std::string log_file() const { return data_folder() + "/last.log.txt"; }
  const std::string& map_name() const { return map_name_; }
  const std::map<std::string, std::string>& env() const { return env_; }
  void set_env(const std::string& name, const std::string& value) { env_[name] = value; }

  // The map as the game's plug-in would hold it: created by the test, game running or not.
  platform::Block& map() {
    if (!map_) map_ = platform::open_shared_block(map_name_, kMapSize);
    return *map_;
  }
  unsigned char& byte(size_t offset) { return map().data()[offset]; }
  // Writes fields the way the game's plug-in lays them out.
  ferrowyn::tools::MapWriter writer() {
    return ferrowyn::tools::MapWriter({map().data(), kMapSize});
  }
  void set_game_running(bool on) { writer().set("game.sdkActive", on); }

 private:
  TempDir root_;
  std::string map_name_;
  uint16_t port_;
  uint16_t closed_port_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<platform::Block> map_;
};

// The tracker as a child process with its console written to files. Killed at the end if it is
// still running.
class Tracker {
 public:
  Tracker(const Scenario& scenario, const std::vector<std::string>& args, const std::string& tag)
      : out_(scenario.root() + "/" + tag + ".out"), err_(scenario.root() + "/" + tag + ".err") {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : scenario.env()) env[k] = v;
    std::vector<std::string> env_store;
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_store = {FERROWYN_TRACKER_PATH};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, scenario.root().c_str());
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start ferrowyn: ") + strerror(rc));
  }
  ~Tracker() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // The exit status once it has ended (-1 when killed by a signal), or nullopt after `seconds`.
  std::optional<int> wait_exit(double seconds) {
    wait_until(
        [&] {
          if (status_) return true;
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
          return status_.has_value();
        },
        seconds);
    return status_;
  }
  void interrupt() { ::kill(pid_, SIGINT); }

  std::string out() const { return read_or_empty(out_); }
  std::string err() const { return read_or_empty(err_); }
  std::vector<std::string> console() const { return messages(out()); }
  std::string report() const { return "console:\n" + joined(console()) + "errors:\n" + err(); }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines between two lines, both excluded.
std::vector<std::string> between(const std::vector<std::string>& lines, const std::string& from,
                                 const std::string& to) {
  auto a = std::find(lines.begin(), lines.end(), from);
  auto b = std::find(lines.begin(), lines.end(), to);
  if (a == lines.end() || b == lines.end() || b < a)
    return {"<missing " + from + " or " + to + ">"};
  return std::vector<std::string>(a + 1, b);
}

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
