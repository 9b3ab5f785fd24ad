/*
 * Starts a Python service as a child process and directs this process to it for as long as the
 * object lives. The child prints one JSON line when ready; the constructor takes URLs and file
 * paths from it, sets the environment and reloads the settings. Tests steer the service through
 * configure() and see what it got through records(), which the other readers filter. The
 * destructor puts the environment back before it stops the child.
 */
#include "testing/fake_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>

#include "platform/platform.hpp"
#include "shared/json.hpp"
#include "shared/settings.hpp"

extern char** environ;

namespace ferrowyn::testing {

namespace {

// Reads one line from fd, waiting at most until the deadline.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char c = 0;
  while (true) {
    // Worked out anew each round, so a poll that was interrupted or timed out just goes round
    // again, and the exception comes once no time is left, even after half a line.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("fake service: no ready line in time");
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0) continue;
    if (rc == 0) continue;
    // One byte at a time, because poll promises only that something can be read; asking again
    // before each byte keeps the deadline in force. A result of 0 means that the writing end is
    // closed.
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) throw std::runtime_error("fake service ended before it was ready");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

FakeService::FakeService(const std::vector<std::string>& extra_args) {
  std::string script = source_dir() + "/tools/fake_service/fake_service.py";
  std::vector<std::string> argv = {python(), script, "--folder", dir_.path() + "/service"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> args;
  // These pointers lead into argv's strings, so argv must not change until the spawn is done.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int out[2];
  // With O_CLOEXEC the child does not keep the pipe's own descriptors; the copy made on descriptor
  // 1 stays open in it. This process closes its writing end after the spawn, or the child's exit
  // would never show as the end of the pipe.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("fake service: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  // The keys go by environment, never on a command line: the ones this process uses.
  std::vector<std::string> env_store = {"FERROWYN_SIGNING_KEY=" + settings().signing_key,
                                        "FERROWYN_JWT_KEY=" + settings().jwt_key};
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // Inherited values are left out, so each key stands in the child's environment once, with the
    // value from settings().
    if (entry.starts_with("FERROWYN_SIGNING_KEY=") || entry.starts_with("FERROWYN_JWT_KEY=")) {
      continue;
    }
    env_store.emplace_back(entry);
  }
  std::vector<char*> envp;
  // Taken only now that env_store is complete, since growing it could move the strings.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error(std::string("fake service: cannot start: ") + std::strerror(rc));
  }
  pid_ = pid;
  std::string line;
  // When the constructor throws, the destructor does not run, so the child has to be killed and
  // reaped here.
  try {
    line = read_line(out[0], std::chrono::steady_clock::now() + std::chrono::seconds(30));
  } catch (...) {
    ::close(out[0]);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw;
  }
  // Nothing more is printed; the pipe may close with us.
  ::close(out[0]);
  Value ready = parse_json(line);
  api_url_ = ready.at("api_url").as_string();
  latest_version_url_ = ready.at("latest_version_url").as_string();
  gateway_url_ = ready.at("gateway_url").as_string();
  ca_file_ = ready.at("ca_file").as_string();
  records_path_ = ready.at("records").as_string();
  config_path_ = ready.at("config").as_string();

  const std::pair<const char*, std::string> env[] = {
      {"FERROWYN_API_URL", api_url_},
      {"FERROWYN_LATEST_VERSION_URL", latest_version_url_},
      {"FERROWYN_GATEWAY_URL", gateway_url_},
      {"FERROWYN_CA_BUNDLE", ca_file_},
      // A proxy of the environment must not stand between the tests and the local service.
      {"no_proxy", "127.0.0.1,localhost"},
      {"NO_PROXY", "127.0.0.1,localhost"},
  };
  for (const auto& [name, value] : env) {
    // Saved before it is overwritten. A variable that was not set is kept as an empty optional,
    // and the destructor then unsets it.
    saved_env_.emplace_back(name, platform::get_env(name));
    ::setenv(name, value.c_str(), 1);
  }
  reload_settings();
}

FakeService::~FakeService() {
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Only after the variables are back, so that the settings are read from the restored
  // environment.
  reload_settings();
  stop_process(pid_, 5);
}

void FakeService::configure(const Value& config) {
  platform::replace_file(config_path_, to_json(config));
}

std::vector<Value> FakeService::records() const {
  std::vector<Value> out;
  std::string text = platform::read_file(records_path_);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    out.push_back(parse_json(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::vector<Value> FakeService::requests(const std::string& path) const {
  std::vector<Value> out;
  for (Value& r : records()) {
    if (r.at("kind") == Value("http") && r.at("path") == Value(path) &&
        !r.as_map().contains("refused")) {
      // Moving is fine: records() returned a fresh list that lives only for this loop.
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<std::string> FakeService::frames() const {
  std::vector<std::string> out;
  for (const Value& r : records()) {
    if (r.at("kind") == Value("ws_frame")) out.push_back(r.at("text").as_string());
  }
  return out;
}

int FakeService::gateway_connections() const {
  int n = 0;
  for (const Value& r : records()) n += r.at("kind") == Value("ws_connect") ? 1 : 0;
  return n;
}

ScopedSetting::ScopedSetting(std::string name, std::optional<std::string> value)
    : env_(std::move(name), std::move(value)) {
  reload_settings();
}
ScopedSetting::Reloader::~Reloader() { reload_settings(); }

std::optional<std::string> header_of(const Value& request, const std::string& name) {
  for (const Value& h : request.at("headers").as_list()) {
    // Header names are compared without regard to case, and the first match wins.
    if (::strcasecmp(h.at(0).as_string().c_str(), name.c_str()) == 0) {
      return h.at(1).as_string();
    }
  }
  return std::nullopt;
}

}  // namespace ferrowyn::testing
