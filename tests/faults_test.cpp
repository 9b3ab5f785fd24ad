// End-to-end scenarios of the real ferrowyn binary under faults of its surroundings: a full data
// folder mid-job, a console pipe whose reader has gone, a file-size limit, and a start-up
// failure's diagnostic. Each scenario has its own data folder, map name and ports.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "platform/platform.hpp"
#include "shared/value.hpp"
#include "testing/testing.hpp"
#include "tests/process_support.hpp"
#include "tools/map_writer.hpp"

namespace {

namespace platform = ferrowyn::platform;
using ferrowyn::Value;
using ferrowyn::process_support::contains;
using ferrowyn::process_support::decrypt_job_file;
using ferrowyn::process_support::environment_of;
using ferrowyn::process_support::joined;
using ferrowyn::process_support::messages;
using ferrowyn::process_support::Scenario;
using ferrowyn::process_support::Tracker;
using ferrowyn::process_support::wait_until;

const std::string kVersionLine = "[Core] Tracker version: v0.6.41-beta";
const std::string kTooMany = "[Core] Too many errors, shutting down";

// ---- The game ---------------------------------------------------------------------------------

// The game running with a truck and a job loaded, and no Steam ticket (so no login is made).
void start_game_on_a_job(Scenario& s) {
  ferrowyn::tools::MapWriter w = s.writer();
  w.zero();
  const std::pair<const char*, Value> fields[] = {
      {"game.sdkActive", Value(true)},
      {"game.game", Value(1)},
      {"game.version", Value("1.49")},
      {"truck.make.id", Value("scania")},
      {"truck.fuel.value", Value(600.0)},
      {"truck.odometer", Value(120000.0)},
      {"truck.position.X", Value(1000.0)},
      {"events.fine.amount", Value(static_cast<unsigned long long>(250))},
      {"job.cargo.id", Value("cement")},
      {"job.source.city.id", Value("berlin")},
      {"job.destination.city.id", Value("praha")},
      {"job.plannedDistance", Value(350)},
  };
  for (const auto& [key, value] : fields) w.set(key, value);
}

// The first console line that starts with prefix, without it; "" when there is none.
std::string after_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines) {
    if (l.starts_with(prefix)) return l.substr(prefix.size());
  }
  return "";
}

size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// ---- A small full disk ------------------------------------------------------------------------

// Moves this test process into a mount namespace of its own, so that nothing outside sees what
// it mounts and the mounts go with the process however the test ends; the trackers it starts
// afterwards share it. "" on success, else why not.
std::string enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making the mounts private: ") + std::strerror(errno);
  }
  return "";
}

// A tmpfs of 1 MiB mounted on a folder, in a mount namespace of this test process's own. Needs
// the right to mount (root here); ok() says whether it came.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& folder) : folder_(folder) {
    platform::make_directories(folder);
    why_ = enter_private_mount_namespace();
    if (!why_.empty()) return;
    if (::mount("ferrowyn-test", folder.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Writes a filler file until the disk is full.
  void fill() {
    const std::string path = folder_ + "/filler";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot make the filler file");
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  }

 private:
  std::string folder_;
  std::string why_;
  bool mounted_ = false;
};

// ---- A power cut ------------------------------------------------------------------------------

// An ext4 image mounted on a folder through a loop device, in a mount namespace of this test
// process's own. power_cut() shuts the file system down without flushing its journal, which
// leaves the disk as a power loss would, and mounts it again, replaying what the journal kept.
// Needs mkfs.ext4 and the right to mount (root here); ok() says whether it came.
class Ext4Disk {
 public:
  Ext4Disk(const std::string& image, const std::string& folder) : image_(image), folder_(folder) {
    platform::make_directories(folder);
    const auto made = ferrowyn::testing::run_command(
        {"/usr/bin/env", "mkfs.ext4", "-q", "-F", "-E", "nodiscard", image, "32M"}, "", 60);
    if (made.status != 0) {
      why_ = "mkfs.ext4: " + made.err;
      return;
    }
    why_ = enter_private_mount_namespace();
    if (!why_.empty()) return;
    mounted_ = mount();
  }
  ~Ext4Disk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  Ext4Disk(const Ext4Disk&) = delete;
  Ext4Disk& operator=(const Ext4Disk&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Writes back everything the file system holds, as ext4's periodic commit does.
  void sync() {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::syncfs(fd), 0);
    ::close(fd);
  }

  // Nothing may hold a file open on the disk.
  void power_cut() {
    constexpr unsigned long kShutdown = _IOR('X', 125, uint32_t);  // EXT4_IOC_SHUTDOWN
    uint32_t flags = 2;                                            // EXT4_GOING_FLAGS_NOLOGFLUSH
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ioctl(fd, kShutdown, &flags), 0) << std::strerror(errno);
    ::close(fd);
    mounted_ = false;
    ASSERT_EQ(::umount2(folder_.c_str(), 0), 0) << std::strerror(errno);
    ASSERT_TRUE(mount()) << why_;
  }

 private:
  bool mount() {
    const auto r = ferrowyn::testing::run_command(
        {"/usr/bin/env", "mount", "-t", "ext4", "-o", "loop", image_, folder_}, "", 60);
    if (r.status != 0) {
      why_ = "mount: " + r.err;
      return false;
    }
    mounted_ = true;
    return true;
  }

  std::string image_;
  std::string folder_;
  std::string why_;
  bool mounted_ = false;
};

// Starts the tracker on a job and waits until its job file exists; returns the job id.
std::string start_job(Scenario& s, Tracker& t) {
  if (!wait_until([&] { return contains(t.console(), "[Jobs] No jobs to restore"); }, 30)) {
    ADD_FAILURE() << "the resume did not run\n" << t.report();
    return "";
  }
  s.writer().flag("job.started");
  if (!wait_until([&] { return contains(t.console(), "[Job] Job File Generated"); }, 30)) {
    ADD_FAILURE() << "the job did not start\n" << t.report();
    return "";
  }
  return after_prefix(t.console(), "[Jobs] Assigned UUID: ");
}

// With the data folder full mid-job, every pass's save fails with the same text, which names the
// job file: the repeat limit ends the tracker (status 0), and the job file keeps its last record.
TEST(Faults, AFullDataFolderMidJobEndsAtTheRepeatLimitAndTheJobFileStaysReadable) {
  Scenario s;
  SmallDisk disk(s.data_folder());
  if (!disk.ok()) GTEST_SKIP() << "no small disk can be mounted here: " << disk.why();
  start_game_on_a_job(s);
  Tracker t(s, {"--development"}, "run");
  const std::string id = start_job(s, t);
  ASSERT_EQ(id.size(), 36u) << t.report();
  const std::string job_file = s.data_folder() + "/" + id + ".job";
  ASSERT_TRUE(decrypt_job_file(job_file).has_value());

  disk.fill();
  s.writer().flag("fine");  // the fine is saved into the job file: the save fails on every pass
  ASSERT_EQ(t.wait_exit(60), 0) << t.report();

  const std::vector<std::string> console = t.console();
  const std::string error =
      "[Core] ERROR: [Errno 28] No space left on device (write): '" + job_file + "'";
  EXPECT_EQ(count_starting(console, "[Core] ERROR: "), 1u) << t.report();
  EXPECT_TRUE(contains(console, error)) << t.report();
  EXPECT_EQ(count_starting(console, "[Core] Error already printed error. Error Detail: "), 5u)
      << t.report();
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console.back(), kTooMany) << t.report();
  for (const std::string& line : console) EXPECT_EQ(line.find(".tmp-"), std::string::npos) << line;

  const std::optional<std::string> plain = decrypt_job_file(job_file);
  ASSERT_TRUE(plain.has_value()) << "the job file is no longer readable";
  EXPECT_NE(plain->find("\"job.restore\""), std::string::npos) << *plain;
  EXPECT_EQ(plain->find("\"fine\""), std::string::npos) << "the failed save reached the file";
}

// The game closes during a job while the data folder is full: the saving of the running job
// fails with the same text on every pass, and the repeat limit ends the tracker.
TEST(Faults, TheGameClosingWhileTheDataFolderIsFullEndsTheTracker) {
  Scenario s;
  SmallDisk disk(s.data_folder());
  if (!disk.ok()) GTEST_SKIP() << "no small disk can be mounted here: " << disk.why();
  start_game_on_a_job(s);
  Tracker t(s, {"--development"}, "run");
  const std::string id = start_job(s, t);
  ASSERT_EQ(id.size(), 36u) << t.report();

  disk.fill();
  s.set_game_running(false);
  ASSERT_EQ(t.wait_exit(60), 0) << t.report();
  const std::vector<std::string> console = t.console();
  EXPECT_TRUE(contains(console, "[Jobs] Game closed whilst on job. Saving latest job data..."))
      << t.report();
  EXPECT_EQ(count_starting(console, "[Core] ERROR: "), 1u) << t.report();
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console.back(), kTooMany) << t.report();
  EXPECT_TRUE(decrypt_job_file(s.data_folder() + "/" + id + ".job").has_value());
}

// A save that returned survives a power cut, the job's first save (the job file is new) and a
// later one (the file is replaced): after the cut and a start of the tracker, which deletes the
// temporaries of unfinished saves, the job file holds the last record a save returned from.
TEST(Faults, ASaveThatReturnedSurvivesAPowerCut) {
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "a later save" : "the first save");
    Scenario s;
    Ext4Disk disk(s.root() + "/disk.img", s.data_folder());
    if (!disk.ok()) GTEST_SKIP() << "no ext4 image can be mounted here: " << disk.why();
    start_game_on_a_job(s);
    std::string id;
    {
      Tracker t(s, {"--development"}, "run");
      id = start_job(s, t);
      ASSERT_EQ(id.size(), 36u) << t.report();
      if (later) {
        disk.sync();  // the first save is on disk for good; the fine's save is the one at stake
        s.writer().flag("fine");
        // The flags are cleared only after the pass's event walk, so its save has returned.
        ASSERT_TRUE(wait_until(
            [&] {
              for (size_t i = 0; i < 10; ++i) {
                if (s.byte(ferrowyn::tools::kEventFlags + i) != 0) return false;
              }
              return true;
            },
            30))
            << t.report();
      }
      ::kill(t.pid(), SIGKILL);
      t.wait_exit(10);
    }
    disk.power_cut();

    s.set_game_running(false);
    Tracker after(s, {"--development"}, "after");
    ASSERT_EQ(after.wait_exit(30), 0) << after.report();
    const std::optional<std::string> plain = decrypt_job_file(s.data_folder() + "/" + id + ".job");
    ASSERT_TRUE(plain.has_value()) << "the job file is lost\n" << after.report();
    EXPECT_NE(plain->find("\"job.restore\""), std::string::npos) << *plain;
    EXPECT_NE(plain->find("\"job.started\""), std::string::npos) << *plain;
    if (later) {
      EXPECT_NE(plain->find("\"fine\""), std::string::npos) << *plain;
    }
    for (const std::string& name : platform::list_directory(s.data_folder())) {
      EXPECT_FALSE(name.starts_with(".tmp-")) << name;
    }
  }
}

// ---- Signals ----------------------------------------------------------------------------------

// The tracker with its console and error stream on pipes that a thread reads, SIGPIPE and
// SIGXFSZ at their defaults in it (whatever this process does with them), so a signal that it
// does not handle itself would end it.
class PipedTracker {
 public:
  PipedTracker(const Scenario& scenario, const std::vector<std::string>& args) {
    std::vector<std::string> env_store = environment_of(scenario);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = {FERROWYN_TRACKER_PATH};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, scenario.root().c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error(std::string("cannot start ferrowyn: ") + strerror(rc));
    }
    reader_ = std::thread([this, o = out[0], e = err[0]] { read_until_closed(o, e); });
  }
  ~PipedTracker() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
  }
  PipedTracker(const PipedTracker&) = delete;
  PipedTracker& operator=(const PipedTracker&) = delete;

  pid_t pid() const { return pid_; }
  // Closes the reading end of the console pipe, as `ferrowyn | head -c 10` does once head has
  // its bytes: the tracker's next console write meets a pipe without a reader.
  void close_console() {
    close_console_ = true;
    wait_until([&] { return console_closed_.load(); }, 10);
  }

  // The exit status once it has ended, 128 + N when signal N ended it; nullopt after `seconds`.
  std::optional<int> wait_exit(double seconds) {
    wait_until(
        [&] {
          if (status_) return true;
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          }
          return status_.has_value();
        },
        seconds);
    return status_;
  }

  std::string out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }
  std::vector<std::string> console() const { return messages(out()); }
  std::string report() const { return "console:\n" + joined(console()) + "errors:\n" + err(); }

 private:
  void read_until_closed(int out, int err) {
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
      if (out_open && close_console_) {
        ::close(out);
        out_open = false;
        console_closed_ = true;
      }
      pollfd p[2] = {{out_open ? out : -1, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0}};
      if (::poll(p, 2, 20) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(p[i].fd);
          (i == 0 ? out_open : err_open) = false;
          continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
    }
    if (out_open) ::close(out);
    if (err_open) ::close(err);
    console_closed_ = true;
  }

  pid_t pid_ = 0;
  std::optional<int> status_;
  std::atomic<bool> close_console_{false};
  std::atomic<bool> console_closed_{false};
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::thread reader_;
};

// A console pipe whose reader has gone (`ferrowyn | head -c 10`): the next console line fails,
// and the tracker ends with status 1 and a diagnostic on its error stream instead of being
// killed by SIGPIPE.
TEST(Faults, ALostConsoleEndsWithStatusOneAndADiagnostic) {
  Scenario s;
  s.set_game_running(true);
  PipedTracker t(s, {"--development"});
  ASSERT_TRUE(wait_until([&] { return contains(t.console(), kVersionLine); }, 30)) << t.report();
  t.close_console();
  s.set_game_running(false);  // the closing lines go to the console
  ASSERT_EQ(t.wait_exit(30), 1) << t.report();
  EXPECT_NE(t.err().find("Traceback"), std::string::npos) << t.err();
  EXPECT_NE(t.err().find("cannot write to the console"), std::string::npos) << t.err();
}

// Under a file-size limit (`ulimit -f`) a save past the limit is an ordinary failed save, logged
// as such, instead of SIGXFSZ killing the tracker; the game closing then ends it as usual.
TEST(Faults, AFileSizeLimitMakesASaveFailInsteadOfKillingTheTracker) {
  Scenario s;
  start_game_on_a_job(s);
  PipedTracker t(s, {"--development"});
  ASSERT_TRUE(wait_until([&] { return contains(t.console(), "[Jobs] No jobs to restore"); }, 30))
      << t.report();
  rlimit limit{};
  ASSERT_EQ(::prlimit(t.pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
  limit.rlim_cur = 256;  // far below a job file; the console and error stream are pipes
  ASSERT_EQ(::prlimit(t.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);

  s.writer().flag("job.started");  // the new job's file cannot be written
  ASSERT_TRUE(wait_until(
      [&] {
        return count_starting(t.console(), "[Core] ERROR: [Errno 27] File too large (write): '") >
                   0 ||
               t.wait_exit(0).has_value();
      },
      30))
      << t.report();
  EXPECT_EQ(t.wait_exit(0), std::nullopt) << "the tracker ended\n" << t.report();
  s.set_game_running(false);
  ASSERT_EQ(t.wait_exit(30), 0) << t.report();
  EXPECT_EQ(t.console().back(), "[Core] Tracker closed") << t.report();
}

// ---- Start-up ---------------------------------------------------------------------------------

// A start-up failure's diagnostic names where it happened (the platform function that met the
// error, not the shared errno helper), with source paths relative to the project root.
TEST(Faults, AStartUpFailureNamesWhereItHappenedWithProjectRelativePaths) {
  Scenario s;
  platform::write_file(s.data_folder(), "not a folder");  // the log reset cannot make the folder
  Tracker t(s, {"--development"}, "run");
  ASSERT_EQ(t.wait_exit(60), 1) << t.report();
  const std::string err = t.err();
  EXPECT_NE(err.find("Traceback"), std::string::npos) << err;
  EXPECT_EQ(err.find("posix_error"), std::string::npos) << err;
  EXPECT_NE(err.find("make_directories"), std::string::npos) << err;
  EXPECT_NE(err.find(" (src/platform/posix/platform_posix.cpp:"), std::string::npos) << err;
  EXPECT_EQ(err.find(ferrowyn::testing::source_dir() + "/"), std::string::npos) << err;
}

}  // namespace
