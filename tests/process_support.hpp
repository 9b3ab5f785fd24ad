#pragma once

// Helpers of the end-to-end scenarios that run the real ferrowyn binary: one scenario's folders,
// map name, ports and environment; the tracker as a child process; waiting; and reading the
// console and the log file. FERROWYN_TRACKER_PATH names the binary (a compile definition).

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
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "platform/platform.hpp"
#include "testing/testing.hpp"
#include "tools/map_writer.hpp"

extern char** environ;

namespace ferrowyn::process_support {

using ferrowyn::testing::TempDir;
namespace platform = ferrowyn::platform;

using ferrowyn::tools::kMapSize;

// A port that nothing listens on or holds, on the address the platform gives the host's name
// (the address the instance lock binds), or on 127.0.0.1.
inline uint16_t free_port(bool on_host_address) {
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

inline std::string unique_map_name() {
  static std::atomic<int> n{0};
  return "ferrowyn-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

inline std::string read_or_empty(const std::string& path) {
  return platform::path_exists(path) ? platform::read_file(path) : std::string();
}

// Splits on "\n", dropping a "\r" before it; a final line without its break is kept.
inline std::vector<std::string> split_lines(const std::string& text) {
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
inline std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : split_lines(text)) {
    bool stamped = line.size() >= 22 && line[0] == '[' && line[20] == ']' && line[21] == ' ';
    out.push_back(stamped ? line.substr(22) : line);
  }
  return out;
}

inline bool is_subsequence(const std::vector<std::string>& wanted,
                           const std::vector<std::string>& all) {
  size_t i = 0;
  for (const std::string& line : all) {
    if (i < wanted.size() && line == wanted[i]) ++i;
  }
  return i == wanted.size();
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  | " + l + "\n";
  return out;
}

inline bool wait_until(const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines between two lines, both excluded.
inline std::vector<std::string> between(const std::vector<std::string>& lines,
                                        const std::string& from, const std::string& to) {
  auto a = std::find(lines.begin(), lines.end(), from);
  auto b = std::find(lines.begin(), lines.end(), to);
  if (a == lines.end() || b == lines.end() || b < a)
    return {"<missing " + from + " or " + to + ">"};
  return std::vector<std::string>(a + 1, b);
}

// One scenario's folders, names and ports, and the environment the tracker runs with. The
// service URLs point at a local port that nothing listens on until set_env replaces them.
class Scenario {
 public:
  Scenario()
      : map_name_(unique_map_name()), port_(free_port(true)), closed_port_(free_port(false)) {
    for (const char* sub : {"/home/.config", "/documents", "/run", "/tmp", "/pd"}) {
      platform::make_directories(root_.path() + sub);
    }
    // The Linux record of the Documents folder, where the game keeps its log.
    platform::write_file(root_.path() + "/home/.config/user-dirs.dirs",
                         "XDG_DOCUMENTS_DIR=\"" + documents() + "\"\n");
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
  std::string documents() const { return root_.path() + "/documents"; }
  // XDG_RUNTIME_DIR, where the tracker looks for the Discord socket.
  std::string runtime_dir() const { return root_.path() + "/run"; }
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

// This process's environment with the scenario's variables over it, as NAME=value entries.
inline std::vector<std::string> environment_of(const Scenario& scenario) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : scenario.env()) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The plaintext of a job file, decrypted by Python's cryptography.fernet with the build's
// job-file key (given on standard input); nullopt when it does not decrypt.
inline std::optional<std::string> decrypt_job_file(const std::string& path) {
  auto r = ferrowyn::testing::run_python(
      "import sys\n"
      "from cryptography.fernet import Fernet\n"
      "key = sys.stdin.read().strip().encode()\n"
      "token = open(sys.argv[1], 'rb').read()\n"
      "sys.stdout.write(Fernet(key).decrypt(token).decode('utf-8'))\n",
      {path}, ferrowyn::testing::build_settings().at("JOB_KEY"));
  if (r.status != 0) return std::nullopt;
  return r.out;
}

// The tracker as a child process with its console written to files. Killed at the end if it is
// still running.
class Tracker {
 public:
  Tracker(const Scenario& scenario, const std::vector<std::string>& args, const std::string& tag)
      : out_(scenario.root() + "/" + tag + ".out"), err_(scenario.root() + "/" + tag + ".err") {
    std::vector<std::string> env_store = environment_of(scenario);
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
  pid_t pid() const { return pid_; }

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

}  // namespace ferrowyn::process_support
