#pragma once

// Helpers shared by the unit tests: a fake clock, log capture, temporary folders, scoped
// environment variables, the build's settings file, a runner for the Python test peers and the
// kind of a failure a call ends with.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "shared/failure.hpp"

namespace ferrowyn::testing {

// A clock that moves only when told; sleep() advances it. Installs itself for its lifetime.
class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(double start = 1700000000.0);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  double now() override { return now_; }
  void sleep(double seconds) override {
    slept_.push_back(seconds);
    now_ += seconds;
  }
  void set(double t) { now_ = t; }
  void advance(double seconds) { now_ += seconds; }
  const std::vector<double>& slept() const { return slept_; }

 private:
  double now_;
  std::vector<double> slept_;
};

// Records every log line (stamp included) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines with their "[stamp] " prefix removed.
  std::vector<std::string> messages() const;
  const std::vector<std::string>& lines() const { return lines_; }
  void clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

// A fresh folder below $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or unsets, with nullopt) an environment variable and restores it at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points the data folder at a temporary folder: sets ProgramData to `root` and reloads the core
// paths, so the data folder is root + "/Ferrowyn". Restores both at the end.
class ScopedDataFolder {
 public:
  explicit ScopedDataFolder(const std::string& root);
  ~ScopedDataFolder();
  ScopedDataFolder(const ScopedDataFolder&) = delete;
  ScopedDataFolder& operator=(const ScopedDataFolder&) = delete;
  std::string folder() const;

 private:
  struct Reloader {
    ~Reloader();
  };
  Reloader reloader_;  // destroyed after env_, so the paths follow the restored variable
  ScopedEnv env_;
};

// A file-size limit for this process's own writes, with SIGXFSZ ignored so that a write past it
// fails with EFBIG, as on a full disk; both are restored at the end.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(unsigned long long bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  unsigned long long old_cur_ = 0;
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};

// The build's settings file (NAME=value lines), as written by CMake.
std::map<std::string, std::string> build_settings();

// Folders of the source and build trees, and Debian's python3.
std::string source_dir();
std::string binary_dir();
std::string python();

struct CommandResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs a program with arguments, feeding `input` on standard input; waits for it, at most
// `limit_seconds`: then it is killed, status is -1 and err ends with a line that says so.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = "",
                          double limit_seconds = 300);
// Ends a child process for sure: SIGTERM, then SIGKILL when it has not ended within
// `grace_seconds`; reaps it. Its exit status, or -1 when a signal ended it.
int stop_process(int pid, double grace_seconds = 5);

// Starts argv (PATH not searched) with standard output on a pipe and waits at most
// `limit_seconds` for the first line it prints, which is returned without its "\n" in `line`.
// Standard input and error are inherited. When the program ends, prints nothing or nothing in
// time, it is ended for sure and std::runtime_error is thrown.
struct ReadyChild {
  int pid = -1;
  std::string line;
};
ReadyChild start_with_ready_line(const std::vector<std::string>& argv, double limit_seconds,
                                 char** envp = nullptr);

// Runs fn in a child process (fork) and returns the text it returned ("exception: " and the
// text when it threw), or nullopt when the child ended otherwise or did not end within
// `limit_seconds`, when it is killed. For calls that may hang: a regression then fails the test
// instead of stopping the suite.
std::optional<std::string> run_in_child(const std::function<std::string()>& fn,
                                        double limit_seconds);

// Runs a Python script text with Debian's python3; args follow the script.
CommandResult run_python(const std::string& script, const std::vector<std::string>& args = {},
                         const std::string& input = "");

// The kind of the Failure that fn throws. When fn returns, the test fails ("no failure") and
// the answer is kOther; other exceptions pass through.
FailureKind kind_of(const std::function<void()>& fn);

}  // namespace ferrowyn::testing
