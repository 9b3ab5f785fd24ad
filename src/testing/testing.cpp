/*
 * Scoped fixtures and child-process helpers that the unit tests share. Each fixture changes
 * process-wide state in its constructor (clock, log observer, environment variable, temporary
 * folder or file-size limit) and undoes it in its destructor, so fixtures have to end in the
 * reverse order of their creation. The process helpers talk to a child over close-on-exec pipes,
 * turn a monotonic deadline into poll timeouts, and fall back on stop_process to end and reap a
 * child that is late.
 */
#include "testing/testing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "shared/core.hpp"

extern char** environ;

namespace ferrowyn::testing {

// The platform gets a plain pointer to this object, so the destructor must take it out again. It
// installs nullptr rather than an earlier clock, so keep one FakeClock alive at a time.
FakeClock::FakeClock(double start) : now_(start) { platform::set_clock(this); }
FakeClock::~FakeClock() { platform::set_clock(nullptr); }

LogCapture::LogCapture() {
  // The observer captures this and appends to lines_; the destructor replaces it with an empty
  // function before lines_ is destroyed.
  core::set_log_observer([this](const std::string& line) { lines_.push_back(line); });
}
LogCapture::~LogCapture() { core::set_log_observer({}); }

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    // Cuts after the first "] " only, so "[stamp] [Jobs] text" becomes "[Jobs] text". A line
    // without that mark is kept whole.
    size_t close = l.find("] ");
    out.push_back(close == std::string::npos ? l : l.substr(close + 2));
  }
  return out;
}

TempDir::TempDir() {
  std::string base = platform::get_env("TMPDIR").value_or("/tmp");
  std::string templ = base + "/ferrowyn-test-XXXXXX";
  // mkdtemp overwrites the six X's in place, so templ holds the real folder name afterwards.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}
TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Read before the change below. An empty old_ makes the destructor unset the variable instead of
  // setting it.
  old_ = platform::get_env(name_);
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}
ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// env_ is constructed before the body runs, so this reload already reads the new ProgramData.
ScopedDataFolder::ScopedDataFolder(const std::string& root) : env_("ProgramData", root) {
  core::reload_paths();
}
ScopedDataFolder::~ScopedDataFolder() = default;
ScopedDataFolder::Reloader::~Reloader() { core::reload_paths(); }
std::string ScopedDataFolder::folder() const { return core::TRACKERLOG_DIR(); }

ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long long bytes) {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  old_cur_ = limit.rlim_cur;
  // The default action of SIGXFSZ ends the process, so it is ignored before the limit drops. Only
  // the soft limit changes, because an unprivileged process can raise that one again up to the
  // hard limit.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}
ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(old_cur_);
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // Restored last, in the reverse order of the constructor, so that the old handler does not meet
  // the lowered limit.
  std::signal(SIGXFSZ, old_handler_);
}

std::map<std::string, std::string> build_settings() {
  std::map<std::string, std::string> out;
  std::string path =
      platform::get_env("FERROWYN_SETTINGS_FILE").value_or(FERROWYN_TEST_SETTINGS_FILE);
  std::ifstream in(path);
  if (!in) throw std::runtime_error("FERROWYN_SETTINGS_FILE not readable: " + path);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so "A=b=c" maps A to "b=c". Lines without '=' are skipped, and a
    // repeated name keeps its last value.
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string source_dir() {
  return platform::get_env("FERROWYN_SOURCE_DIR").value_or(FERROWYN_TEST_SOURCE_DIR);
}
std::string binary_dir() {
  return platform::get_env("FERROWYN_BINARY_DIR").value_or(FERROWYN_TEST_BINARY_DIR);
}
std::string python() {
  return platform::get_env("FERROWYN_TEST_PYTHON").value_or(FERROWYN_TEST_PYTHON);
}

int stop_process(int pid, double grace_seconds) {
  // kill() with 0 would signal the whole process group and with -1 every process it may reach, so
  // such values must not get through.
  if (pid <= 0) return -1;
  int status = 0;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_seconds);
  while (true) {
    // Polled without blocking, because waitpid has no timeout. With a grace of 0 there is one look
    // right after SIGTERM, and a child still running then gets SIGKILL.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;  // not our child, or reaped already
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  // Blocking is fine here, since SIGKILL cannot be caught or ignored; only an interrupted wait is
  // repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

std::optional<std::string> run_in_child(const std::function<std::string()>& fn,
                                        double limit_seconds) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::close(out[0]);
    std::string text;
    try {
      text = fn();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    }
    // A pipe may take only part of the text at once, so the loop goes on from where the last write
    // stopped. An empty text writes nothing and the parent just sees end of file.
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(out[1], text.data() + at, text.size() - at);
      if (n <= 0) ::_exit(1);
      at += static_cast<size_t>(n);
    }
    // _exit skips exit handlers and static destructors, which belong to the parent's test run, and
    // it does not flush stdio either, so that is done by hand.
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent has closed its copy of the write end; otherwise read would not report end of file
  // when the child exits.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_seconds);
  std::string text;
  bool ended = false;
  while (!ended) {
    // Rounded down to milliseconds, so a remainder below 1 ms counts as time used up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
    } else {
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(out[0]);
  if (!ended) {
    stop_process(pid, 0);
    return std::nullopt;
  }
  // The pipe closed: the child is ending, or closed it and hangs; either ends for sure here.
  return stop_process(pid, limit_seconds) == 0 ? std::optional<std::string>(text) : std::nullopt;
}

ReadyChild start_with_ready_line(const std::vector<std::string>& argv, double limit_seconds,
                                 char** envp) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 1 loses close-on-exec and survives in the new program, while both
  // original pipe ends close there.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // posix_spawn wants mutable char pointers, so args points into this copy, which must stay
  // unchanged until the spawn is done.
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  ReadyChild child;
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp ? envp : environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  child.pid = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_seconds);
  std::string said;
  bool ended = false;
  // One read may bring part of a line or more than one line, so the text is gathered until a
  // newline shows up.
  while (said.find('\n') == std::string::npos && !ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[256];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;
    } else {
      said.append(buf, static_cast<size_t>(got));
    }
  }
  ::close(out[0]);
  // The read end is closed by now, so a child that goes on printing to standard output gets
  // SIGPIPE or EPIPE. Anything read past the first newline is dropped.
  size_t nl = said.find('\n');
  if (nl == std::string::npos) {
    stop_process(pid, 1);
    throw std::runtime_error(argv[0] + " did not get ready" +
                             (ended ? " (it ended): '" : " in time: '") + said + "'");
  }
  child.line = said.substr(0, nl);
  return child;
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& input,
                          double limit_seconds) {
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // Unlike start_with_ready_line, this variant searches PATH.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  CommandResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  // With no input the child must see end of file at once. Otherwise the pipe is made non-blocking:
  // a blocking write of a long input could wait for a child that itself waits for its full output
  // pipe to be drained.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_seconds);
  bool overdue = false;
  // A descriptor becomes -1 once closed, and the loop runs until all three are.
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      overdue = true;
      for (int* fd : {&in_fd, &out_fd, &err_fd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
      }
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      // POLLHUP and POLLERR count too: a hung-up output pipe is read until read returns 0, and is
      // then closed.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
      } else {
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r <= 0) {
          ::close(fds[i].fd);
          (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
        } else {
          (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
        }
      }
    }
  }
  if (overdue) {
    // No grace, as the time is already used up. Output gathered so far stays in the result.
    stop_process(pid, 0);
    result.status = -1;
    result.err += "\n[killed: still running after " + std::to_string(limit_seconds) + " s]\n";
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

CommandResult run_python(const std::string& script, const std::vector<std::string>& args,
                         const std::string& input) {
  // With -c, the script finds args from sys.argv[1] on.
  std::vector<std::string> argv = {python(), "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, input);
}

FailureKind kind_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Failure& f) {
    return f.kind();
  }
  ADD_FAILURE() << "no failure";
  return FailureKind::kOther;
}

}  // namespace ferrowyn::testing
