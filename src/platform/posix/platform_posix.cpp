/*
 * Carries out the tracker's clock, environment, file, shared-memory, process and random-number
 * calls on Linux with glibc. Failed system calls mostly pass through posix_error, which picks the
 * failure's kind and builds its text, while FdCloser closes descriptors when a throw cuts a
 * function short. The clock and the launcher are reached through global pointers that start at
 * built-in objects and can be swapped; no lock guards them, so a swap must not run alongside their
 * use. A lasting save goes from a temporary file through a flush and a rename to a flush of the
 * folder. Shared memory is sized, mapped and then handed out behind a cursor that checks its
 * bounds.
 */
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "platform/platform.hpp"
#include "platform/posix/posix_error.hpp"
#include "shared/failure.hpp"

extern char** environ;

namespace ferrowyn::platform {

// The error number is a parameter because some calls return it or deliver it through SO_ERROR
// instead of errno. ENOENT with operation "read" and path "/a" gives "[Errno 2] No such file or
// directory (read): '/a'" and kFileNotFound. An empty operation or path drops its part of the
// text.
Failure posix_error(std::string_view operation, std::string_view path, int err, SourcePlace where) {
  FailureKind kind = FailureKind::kOther;
  // ENOTDIR (a file where a folder should be) is no missing file: it stays kOther, so that it
  // reaches the caller as a failure instead of passing for an absent job file.
  if (err == ENOENT) kind = FailureKind::kFileNotFound;
  if (err == EACCES || err == EPERM) kind = FailureKind::kPermissionDenied;
  if (err == ECONNRESET) kind = FailureKind::kConnectionReset;
  if (err == ECONNABORTED) kind = FailureKind::kConnectionAborted;
  std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!operation.empty()) text += " (" + std::string(operation) + ")";
  if (!path.empty()) text += ": '" + std::string(path) + "'";
  return Failure(kind, text, where);
}

namespace {

class SystemClock final : public Clock {
 public:
  // This clock follows changes to the system's time, so a later reading can be smaller than an
  // earlier one.
  double now() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  void sleep(double seconds) override {
    if (seconds <= 0) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    // 2.5 s splits into 2 s and 500,000,000 ns; tv_nsec has to stay below one billion.
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // nanosleep writes the unslept rest back into ts, so a signal neither shortens the sleep nor
    // starts it again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
};

SystemClock g_system_clock;
// Not owned, and never null: set_clock turns nullptr into the system clock, so clock() needs no
// check.
Clock* g_clock = &g_system_clock;

std::string format_tm(const std::tm& tm, const char* format) {
  char buf[256];
  // strftime returns 0 when the text and its ending zero do not fit into 256 bytes, so a longer
  // result comes back as an empty string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::tm split_time(double t, bool local) {
  // floor and not a bare cast: -0.5 lies in second -1, that is 23:59:59 on 31 December 1969 in
  // UTC, while a cast would give 0.
  auto secs = static_cast<time_t>(std::floor(t));
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  return tm;
}

// Folds only the ASCII letters, whatever the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The exact spelling wins; failing that, the first entry in environ's order that differs only in
// case.
std::optional<std::string> get_env_any_case(std::string_view name) {
  if (auto exact = get_env(name)) return exact;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (iequals(entry.substr(0, eq), name)) return std::string(entry.substr(eq + 1));
  }
  return std::nullopt;
}

// Takes a failed open's -1 too and then closes nothing, so callers can wrap the result first and
// check it afterwards.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  // Ends the ownership: the destructor then does nothing, and whoever takes the result must close
  // it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// write may take less than it is given: if 60 of 100 bytes go out, the next pass starts at byte 60
// with 40 left. The default for `where` is evaluated at the call, so a failure names the calling
// function and not this helper.
void write_all(int fd, std::string_view content, const std::string& path,
               SourcePlace where = SourcePlace::current()) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw posix_error("write", path, errno, where);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Cursor logic shared by the memory and the mapped block.
class CursorBlock : public Block {
 public:
  size_t tell() const override { return pos_; }
  size_t seek(int64_t pos) override {
    // A position equal to size() is allowed; there a read gives nothing and only an empty write
    // fits.
    if (pos < 0 || static_cast<uint64_t>(pos) > size()) {
      throw Failure(FailureKind::kPosition, "seek to " + std::to_string(pos) +
                                                " outside the block of " + std::to_string(size()) +
                                                " bytes");
    }
    pos_ = static_cast<size_t>(pos);
    return pos_;
  }
  size_t seek_relative(int64_t delta) override {
    const auto pos = static_cast<int64_t>(pos_);
    // Keeps the addition below from overflowing, which is undefined for signed numbers. A negative
    // delta needs no such test because pos is not negative; seek then rejects a result below 0.
    if (delta > 0 && delta > INT64_MAX - pos) {
      throw Failure(FailureKind::kPosition, "relative seek of " + std::to_string(delta) +
                                                " outside the block of " + std::to_string(size()) +
                                                " bytes");
    }
    return seek(pos + delta);
  }
  std::span<const unsigned char> read(size_t n) override {
    // The cursor stays within the block, so this difference cannot wrap.
    size_t avail = size() - pos_;
    size_t take = n < avail ? n : avail;
    // The span points into the block without a copy: it must not outlive the block, and later
    // writes show through it.
    std::span<const unsigned char> out(data() + pos_, take);
    pos_ += take;
    return out;
  }
  void write(std::span<const unsigned char> bytes) override {
    // Tested before anything is copied, so a write that does not fit changes neither bytes nor
    // cursor. In a block of 10 with the cursor at 8, 2 bytes fit and 3 fail.
    if (bytes.size() > size() - pos_) {
      throw Failure(FailureKind::kPosition, "write of " + std::to_string(bytes.size()) +
                                                " bytes past the end of the block");
    }
    std::memcpy(data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
  }

 private:
  size_t pos_ = 0;
};

class MemoryBlock final : public CursorBlock {
 public:
  explicit MemoryBlock(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  size_t size() const override { return bytes_.size(); }
  const unsigned char* data() const override { return bytes_.data(); }
  unsigned char* data() override { return bytes_.data(); }

 private:
  std::vector<unsigned char> bytes_;
};

// Owns a mapping, so base and size must be those of the mmap call. A copy would unmap the same
// range twice.
class MappedBlock final : public CursorBlock {
 public:
  MappedBlock(unsigned char* base, size_t size) : base_(base), size_(size) {}
  ~MappedBlock() override { ::munmap(base_, size_); }
  MappedBlock(const MappedBlock&) = delete;
  MappedBlock& operator=(const MappedBlock&) = delete;
  size_t size() const override { return size_; }
  const unsigned char* data() const override { return base_; }
  unsigned char* data() override { return base_; }

 private:
  unsigned char* const base_;
  const size_t size_;
};

// Drops everything up to the last slash or backslash, so "Local\NAME" and "NAME" both become
// "/NAME". Names that differ only in that prefix therefore share one object.
std::string posix_shm_name(const std::string& name) {
  std::string base = name;
  size_t slash = base.find_last_of("\\/");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  return "/" + base;
}

// The bound socket is the lock itself: closing it, here or by the system when the process ends,
// frees the port.
class SocketLock final : public InstanceLock {
 public:
  explicit SocketLock(int fd) : fd_(fd) {}
  ~SocketLock() override { ::close(fd_); }
  SocketLock(const SocketLock&) = delete;
  SocketLock& operator=(const SocketLock&) = delete;

 private:
  const int fd_;
};

class SpawnLauncher final : public ProcessLauncher {
 public:
  void start(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> argv_store;
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argv_store, which must not grow from here on, since that could move
    // the strings. The program itself is argument 0.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The signals the tracker ignores (ignore_write_signals) are not ignored by what it starts.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without this flag the set of default signals given above is ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // Takes program as a path and does not search PATH. The error comes back as the return value,
    // not in errno.
    int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw posix_error("start program", program, rc);
  }
};

SpawnLauncher g_spawn_launcher;
// Handled like g_clock: not owned, and set_launcher keeps it from becoming null.
ProcessLauncher* g_launcher = &g_spawn_launcher;

}  // namespace

// ---- Clocks ---------------------------------------------------------------------------------

Clock& clock() { return *g_clock; }
void set_clock(Clock* c) { g_clock = c ? c : &g_system_clock; }

std::string format_utc(double t, const char* format) {
  return format_tm(split_time(t, false), format);
}
std::string format_local(double t, const char* format) {
  return format_tm(split_time(t, true), format);
}

// ---- Environment and paths --------------------------------------------------------------------

std::optional<std::string> get_env(std::string_view name) {
  // getenv needs an ending zero, which a string_view does not promise, hence the copy.
  std::string n(name);
  const char* v = std::getenv(n.c_str());
  // Only an unset variable gives nullopt; one set to nothing gives an empty string, which callers
  // must test for themselves.
  if (!v) return std::nullopt;
  return std::string(v);
}

// Goes from one % to the next and copies the text between. With A unset and HOME=/h, "%A%HOME%"
// first yields "%A"; the second % then opens HOME, and the result is "%A/h". Inserted values are
// not scanned again, so a % inside one stays.
std::string expand_env(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view name = text.substr(open + 1, close - open - 1);
    std::optional<std::string> value;
    // "%%" has an empty name and is left as written.
    if (!name.empty()) value = get_env_any_case(name);
    if (value) {
      out.append(text.substr(i, open - i));
      out.append(*value);
      i = close + 1;
    } else {
      // Left as written; the closing % may open the next reference.
      out.append(text.substr(i, close - i));
      i = close;
    }
  }
  out.append(text.substr(i));
  return out;
}

// Does not look at the ends: "a/" and "b" give "a//b", and an empty a gives "/b".
std::string join_path(std::string_view a, std::string_view b) {
  std::string out(a);
  out.push_back(kPathSeparator);
  out.append(b);
  return out;
}

std::optional<std::string> documents_folder() {
  std::string home = get_env("HOME").value_or("");
  std::string config = get_env("XDG_CONFIG_HOME").value_or("");
  // An empty XDG_CONFIG_HOME counts as unset.
  if (config.empty()) config = home + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  // The first matching line decides. If the file cannot be opened, the loop is skipped and the
  // default below applies.
  while (in && std::getline(in, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=";
    size_t start = line.find_first_not_of(" \t");
    // The key must be the first thing on the line after blanks, so a line commented out with #
    // does not match.
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // With HOME=/home/u, "$HOME/Docs" becomes "/home/u/Docs"; 5 is the length of "$HOME".
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    return value;
  }
  if (home.empty()) return std::nullopt;
  return home + "/Documents";
}

// ---- Files ------------------------------------------------------------------------------------

bool path_exists(const std::string& path) {
  // stat follows symbolic links, so a link to nothing counts as missing, as does a path that
  // cannot be examined.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, where stat would report the file it leads to.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates the path prefix by prefix: "/a/b" gives an empty prefix, which is skipped, then "/a",
// then "/a/b". Folders made before a failure stay.
void make_directories(const std::string& path) {
  if (path.empty()) return;
  std::string partial;
  size_t i = 0;
  while (i <= path.size()) {
    size_t next = path.find(kPathSeparator, i);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    i = next + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0) {
      int err = errno;
      // Trying mkdir first and looking afterwards means that a folder another process makes at the
      // same moment is no failure.
      if (err == EEXIST && is_directory(partial)) continue;
      // The name is taken by something other than a folder, which ENOTDIR says more clearly than
      // EEXIST.
      if (err == EEXIST) throw posix_error("make folder", partial, ENOTDIR);
      throw posix_error("make folder", partial, err);
    }
  }
}

std::vector<std::string> list_directory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) throw posix_error("list folder", path, errno);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Copied at once, because the next readdir may overwrite the entry.
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

namespace {

class PosixInputFile final : public InputFile {
 public:
  // Takes over fd, which is closed with this object; the path is kept for failure texts.
  PosixInputFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  size_t read(char* out, size_t size) override {
    while (true) {
      ssize_t n = ::read(fd_.get(), out, size);
      // May be less than size before the end of the file, so a caller reads on until it gets 0.
      if (n >= 0) return static_cast<size_t>(n);
      // Only a FIFO or a device is left non-blocking: what it has not got now is its end.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno != EINTR) throw posix_error("read", path_, errno);
    }
  }

 private:
  const std::string path_;
  const FdCloser fd_;
};

}  // namespace

std::unique_ptr<InputFile> open_input_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer, or a device, returns at once instead of
  // waiting. A regular file then reads blocking again, as it always has.
  FdCloser fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) throw posix_error("read", path, errno);
  struct stat st {};
  // Asks about the opened descriptor and not the path, so the answer holds for the very file that
  // is read.
  if (::fstat(fd.get(), &st) != 0) throw posix_error("read", path, errno);
  // Opening a folder for reading succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) throw posix_error("read", path, EISDIR);
  if (S_ISREG(st.st_mode)) {
    // The current flags are read first so that only O_NONBLOCK is cleared.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      throw posix_error("read", path, errno);
    }
  }
  return std::make_unique<PosixInputFile>(path, fd.release());
}

// Opens in blocking mode, unlike open_input_file, so a FIFO without a writer holds this call up.
std::string read_file(const std::string& path) {
  FdCloser fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw posix_error("read", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) throw posix_error("read", path, EISDIR);
  std::string out;
  // Only a hint that saves regrowing: st starts zeroed, so a failed fstat just skips it, and the
  // loop reads to the end whatever size was reported.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw posix_error("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string read_regular_file(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO without a writer, or a device, returns at once instead of
  // waiting; on a regular file the flag changes nothing.
  FdCloser fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) throw posix_error("read", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw posix_error("read", path, errno);
  if (S_ISDIR(st.st_mode)) throw posix_error("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    throw Failure(FailureKind::kOther, "not a regular file (read): '" + path + "'");
  }
  auto too_large = [&] {
    return Failure(FailureKind::kOther,
                   "larger than " + std::to_string(max_bytes) + " bytes (read): '" + path + "'");
  };
  // A file of exactly max_bytes passes; a larger one is refused before the first read.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) throw too_large();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw posix_error("read", path, errno);
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (static_cast<size_t>(n) > max_bytes - out.size()) throw too_large();
    // The check above keeps out within max_bytes, so its subtraction cannot wrap: with a bound of
    // 100 and 90 bytes held, 10 more pass and 11 fail.
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void write_file(const std::string& path, std::string_view content) {
  // O_TRUNC empties the file before the first byte is written, so a failure midway loses the old
  // content; replace_file is the call that keeps it. The mode counts only for a new file, less the
  // umask.
  FdCloser fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw posix_error("write", path, errno);
  write_all(fd.get(), content, path);
}

void append_file(const std::string& path, std::string_view content) {
  // O_APPEND puts each write at the end the file has at that moment, even if another process has
  // added to it since the open.
  FdCloser fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw posix_error("append", path, errno);
  write_all(fd.get(), content, path);
}

void replace_file(const std::string& path, std::string_view content) {
  // The temporary name has no dot but the leading one, so no listing of job files counts it.
  std::string folder = ".";
  size_t slash = path.find_last_of(kPathSeparator);
  // "a/b" gives "a", "/b" gives "/", and a bare "b" keeps ".". The temporary must share path's
  // folder because rename cannot cross file systems.
  if (slash != std::string::npos) folder = slash == 0 ? "/" : path.substr(0, slash);
  std::string tmp = folder + "/.tmp-XXXXXX";
  // Every failure names path, the file the caller knows: the temporary file's name is new on
  // every try, and a text that changes every time would pass for a new fault every time.
  FdCloser fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) throw posix_error("make temporary file", path, errno);
  // From here a temporary file exists, so each step up to the rename runs under the catch that
  // deletes it. mkostemp made it readable by its owner alone, hence the change of mode first.
  try {
    ::fchmod(fd.get(), 0644);
    write_all(fd.get(), content, path);
    // The content must reach the disk before the rename; otherwise a power loss could leave path
    // naming a file whose data never arrived.
    if (::fsync(fd.get()) != 0) throw posix_error("flush", path, errno);
    // Checked because some file systems report a failed write only on close. release() comes first
    // so that the destructor does not close the same number again.
    if (::close(fd.release()) != 0) throw posix_error("close", path, errno);
    // rename swaps the entry in one step, so a reader opening path finds the old file or the new
    // one, not a gap.
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw posix_error("rename", path, errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // The rename lives in the folder, not in the file: until the folder is flushed a power loss can
  // undo it and leave the new record only in the temporary. Flushing it here means a save that
  // returned survives a power loss, so a temporary found at start-up can only come from a save
  // that never returned, and deleting it keeps what the last returned save wrote.
  FdCloser dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Past the rename path already holds the new content, so a failure from here on does not mean
  // that the old content is still there.
  if (dir.get() < 0) throw posix_error("flush folder", path, errno);
  // EINVAL: the file system cannot flush a folder (it keeps none on disk); nothing more to do.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) throw posix_error("flush folder", path, errno);
}

bool is_replace_temporary(std::string_view name) {
  // mkstemp replaces the six X of ".tmp-XXXXXX" by letters and digits.
  constexpr std::string_view kPrefix = ".tmp-";
  // The full length is 5 + 6 = 11: ".tmp-a1B2c3" passes, while ".tmp-a1B2c" is too short and
  // ".tmp-a1B2c_" fails in the loop.
  if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) return false;
  for (char c : name.substr(kPrefix.size())) {
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) return false;
  }
  return true;
}

void remove_file(const std::string& path) {
  // A missing file is a kFileNotFound failure here, whereas unlink_shared_block accepts a missing
  // name.
  if (::unlink(path.c_str()) != 0) throw posix_error("remove", path, errno);
}

// ---- Named shared memory ------------------------------------------------------------------------

std::unique_ptr<Block> make_memory_block(std::vector<unsigned char> bytes) {
  return std::make_unique<MemoryBlock>(std::move(bytes));
}

std::unique_ptr<Block> open_shared_block(const std::string& name, size_t size) {
  std::string shm = posix_shm_name(name);
  FdCloser fd(::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw posix_error("open shared memory", shm, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw posix_error("open shared memory", shm, errno);
  // A larger object is not shrunk, since another process may have all of it mapped; only its first
  // `size` bytes are mapped here.
  if (static_cast<size_t>(st.st_size) < size) {
    // New objects are zero-filled by the system; growing fills the rest with zeros too.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
      throw posix_error("size shared memory", shm, errno);
    }
  }
  // The mapping outlives the descriptor, which FdCloser closes on return. A size of 0 makes mmap
  // fail.
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) throw posix_error("map shared memory", shm, errno);
  return std::make_unique<MappedBlock>(static_cast<unsigned char*>(base), size);
}

void unlink_shared_block(const std::string& name) {
  std::string shm = posix_shm_name(name);
  // A name that is already gone is the state asked for.
  if (::shm_unlink(shm.c_str()) != 0 && errno != ENOENT) {
    throw posix_error("remove shared memory", shm, errno);
  }
}

// ---- Processes and the instance lock ----------------------------------------------------------

std::unique_ptr<InstanceLock> bind_instance_lock(uint16_t port) {
  // Close-on-exec matters for the lock: a started program that inherited the socket would keep the
  // port taken after the tracker ends.
  FdCloser fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw posix_error("create lock socket", "", errno);
  char host[256] = {};
  // A host name that is cut off may lack its ending zero; leaving the last byte of the zeroed
  // buffer alone supplies one.
  if (::gethostname(host, sizeof host - 1) != 0) throw posix_error("read host name", "", errno);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return nullptr;
  sockaddr_in addr{};
  // The hints asked for IPv4 only, so the address is a sockaddr_in. Of several results the first
  // is used.
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);
  addr.sin_port = htons(port);
  // Binding is enough, and the socket never listens: a second bind to the same address and port
  // fails, which is how another instance notices the first.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  return std::make_unique<SocketLock>(fd.release());
}

ProcessLauncher& launcher() { return *g_launcher; }
void set_launcher(ProcessLauncher* l) { g_launcher = l ? l : &g_spawn_launcher; }

void ignore_write_signals() {
  struct sigaction action {};
  // The setting holds for the whole process, not just the calling thread.
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

void set_no_inherit(std::intptr_t native_handle) {
  const int fd = static_cast<int>(native_handle);
  // The flags are read first so that FD_CLOEXEC is added to those already set.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    throw posix_error("set close-on-exec", "descriptor " + std::to_string(fd), errno);
  }
}

void exit_process(int status) {
  // _Exit runs no destructors or atexit handlers and need not flush streams, so both are flushed
  // by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

namespace {

// What the interrupt handler writes. The handler reads it through a lock-free pointer; it is
// replaced only while SIGINT is blocked.
std::unique_ptr<const std::string> g_interrupt_owner;
// Null until exit_on_console_interrupt first runs; afterwards it points at the string that
// g_interrupt_owner holds.
std::atomic<const std::string*> g_interrupt_message{nullptr};
volatile sig_atomic_t g_interrupt_status = 1;

// Uses only write and _exit because the signal may arrive while the interrupted code holds a lock
// of stdio or the heap, where printf or exit could hang.
extern "C" void on_console_interrupt(int) {
  if (const std::string* m = g_interrupt_message.load()) {
    const char* p = m->data();
    size_t left = m->size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      // An error stream that takes nothing more ends the message, not the exit.
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  ::_exit(g_interrupt_status);
}

}  // namespace

void exit_on_console_interrupt(const std::string& message, int status) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  // The old mask is put back at the end, so a caller that had SIGINT blocked keeps it blocked.
  sigset_t old;
  ::sigprocmask(SIG_BLOCK, &block, &old);
  auto next = std::make_unique<const std::string>(message);
  // The new pointer is stored before the owner changes, because that assignment frees the old
  // string; the other way round the pointer would for a moment lead to freed memory.
  g_interrupt_message.store(next.get());
  g_interrupt_owner = std::move(next);
  g_interrupt_status = status;
  // The handler goes in last, so the first interrupt it gets finds message and status in place.
  struct sigaction action {};
  action.sa_handler = on_console_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

void configure_process_memory() {
  // glibc's defaults return the top of the heap after every large free and map every block over
  // 128 KiB anew; a pass frees and allocates the same snapshot and job record every time.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // A shift by 20 counts in MiB: the heap grows with 16 to spare, keeps up to 256 free at its top
  // and serves blocks below 32 itself. Setting these also stops glibc from adjusting its
  // thresholds as it runs.
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

// ---- Randomness -------------------------------------------------------------------------------

std::vector<unsigned char> random_bytes(size_t n) {
  std::vector<unsigned char> out(n);
  // RAND_bytes returns 1 on success. For n of 0 the call is skipped and the result is empty.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    throw Failure(FailureKind::kOther, "the system's random source failed");
  }
  return out;
}

std::string random_uuid4() {
  std::vector<unsigned char> b = random_bytes(16);
  // The upper half of byte 6 is the version: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, the standard variant: 0xFF becomes 0xBF, so this digit
  // is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

}  // namespace ferrowyn::platform
