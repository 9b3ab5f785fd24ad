#pragma once

// The tracker's only door to the operating system. This header is platform-free; posix/ holds
// the POSIX implementation, chosen by CMake. Operating-system errors become ferrowyn::Failure
// with the operation and the path in the text (ENOENT is kFileNotFound, EACCES/EPERM is
// kPermissionDenied, everything else kOther: ENOTDIR too, a file standing where a folder should
// be). The failure names the platform function that met the error as where it was raised.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowyn::platform {

// ---- Clocks ---------------------------------------------------------------------------------

// Wall clock and sleep. Abstract so that tests of timing rules run on a fake clock.
class Clock {
 public:
  virtual ~Clock() = default;
  // Epoch seconds with their fraction (the wall clock; UTC).
  virtual double now() = 0;
  virtual void sleep(double seconds) = 0;
};

// The clock every module uses. Defaults to the system clock.
Clock& clock();
// Replaces the clock (tests); nullptr restores the system clock. The clock must outlive its use.
void set_clock(Clock* clock);

// strftime of the epoch time t in UTC, or in the machine's local time zone (TZ applies).
std::string format_utc(double t, const char* format);
std::string format_local(double t, const char* format);

// ---- Environment and paths --------------------------------------------------------------------

std::optional<std::string> get_env(std::string_view name);
// Replaces every %NAME% whose variable is set (names matched without regard to case) by its
// value; a reference to a variable that is not set stays as written.
std::string expand_env(std::string_view text);

inline constexpr char kPathSeparator = '/';
// a + separator + b.
std::string join_path(std::string_view a, std::string_view b);

// The user's Documents folder as the system records it, unexpanded (the stand-in of the
// "Personal" shell folder): XDG_DOCUMENTS_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config), with $HOME resolved; $HOME/Documents when there is no such record.
std::optional<std::string> documents_folder();

// ---- Files ------------------------------------------------------------------------------------

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
// True for a regular file itself; false for anything else, a symbolic link included.
bool is_regular_file(const std::string& path);
// Creates the folder and every missing parent. Fails when a file stands in the way.
void make_directories(const std::string& path);
// Entry names of a folder in the order the system lists them, without "." and "..".
std::vector<std::string> list_directory(const std::string& path);

// A file read front to back in pieces. Abstract so that tests can hand out short reads.
class InputFile {
 public:
  virtual ~InputFile() = default;
  // Reads up to size bytes into out and returns how many; 0 only at the end of the file.
  virtual size_t read(char* out, size_t size) = 0;
};

// Opens a file for reading; the file is closed with the object. Fails as read_file does (a
// folder is EISDIR); a failed read fails the same way. The open never waits: a FIFO without a
// writer opens at once. A regular file is read to its end; a FIFO or a device only as far as it
// has bytes ready, never waited on, so a FIFO without a writer, or whose writer is silent, ends
// at once.
std::unique_ptr<InputFile> open_input_file(const std::string& path);
std::string read_file(const std::string& path);
// Reads a regular file of at most max_bytes bytes (a symbolic link to one counts). The file is
// opened without blocking, so a FIFO or a device in its place never holds the call up; anything
// but a regular file, or a file larger than max_bytes, is a kOther failure and nothing is read.
// A missing file is kFileNotFound, as for read_file.
std::string read_regular_file(const std::string& path, size_t max_bytes);
// Creates or truncates, then writes the whole content.
void write_file(const std::string& path, std::string_view content);
// Creates when missing and appends.
void append_file(const std::string& path, std::string_view content);
// Writes content to a temporary file in path's folder (named ".tmp-XXXXXX"), flushes it to disk
// and renames it over path, so path always holds either its old or its new content, after a kill
// or a power loss too. The folder is flushed after the rename, so once the call returns the new
// content survives a power loss. No temporary file is left behind on a failure before the
// rename. A failure's text names path, never the temporary file, so the same fault gives the same
// text on every try.
void replace_file(const std::string& path, std::string_view content);
// True when name (a folder entry's name) has the exact form of replace_file's temporary files:
// ".tmp-" and six letters or digits. Such a file outlives only a save that was interrupted.
bool is_replace_temporary(std::string_view name);
void remove_file(const std::string& path);

// ---- Named shared memory ------------------------------------------------------------------------

// A mapped block of bytes with a cursor. Abstract so that tests can read from plain memory.
class Block {
 public:
  virtual ~Block() = default;
  virtual size_t size() const = 0;
  virtual const unsigned char* data() const = 0;
  virtual unsigned char* data() = 0;
  virtual size_t tell() const = 0;
  // Absolute position in [0, size()]; anything else is a kPosition failure, cursor unchanged.
  virtual size_t seek(int64_t pos) = 0;
  // Relative move; a kPosition failure when it leaves [0, size()].
  virtual size_t seek_relative(int64_t delta) = 0;
  // Up to n bytes from the cursor (fewer at the end); the cursor moves by the bytes given.
  virtual std::span<const unsigned char> read(size_t n) = 0;
  // Writes at the cursor and moves it; writing past the end is a kPosition failure.
  virtual void write(std::span<const unsigned char> bytes) = 0;
};

// A Block over memory that the block owns; for tests and tools.
std::unique_ptr<Block> make_memory_block(std::vector<unsigned char> bytes);

// Creates or opens the named shared-memory block ("Local\NAME" stands for the POSIX object
// "/NAME") with read and write access, mapped with `size` bytes, cursor at 0. A block that does
// not exist yet is created zero-filled; one that is smaller is grown with zero bytes.
// The mapping lives as long as the returned object.
std::unique_ptr<Block> open_shared_block(const std::string& name, size_t size);
// Removes the name (tools and tests); existing mappings stay valid.
void unlink_shared_block(const std::string& name);

// ---- Processes and the instance lock ----------------------------------------------------------

// A TCP socket bound to the host's own name and a port, held for the life of the object.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Creates an IPv4 TCP socket, resolves the host's own name and binds the socket to it and the
// port. nullptr when the bind fails (port taken, name does not resolve); creating the socket or
// reading the host name failing is a Failure.
std::unique_ptr<InstanceLock> bind_instance_lock(uint16_t port);

// Starts a program with arguments and does not wait for it. Abstract so that tests can record
// what was started.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // A program that cannot be started is a Failure.
  virtual void start(const std::string& program, const std::vector<std::string>& args) = 0;
};

ProcessLauncher& launcher();
// Replaces the launcher (tests); nullptr restores the system launcher.
void set_launcher(ProcessLauncher* launcher);

// Makes the signals of a lost console and of a file-size limit ordinary failures: SIGPIPE and
// SIGXFSZ are ignored, so a write to a closed pipe fails with EPIPE and a write past the limit
// with EFBIG, and the caller handles that failure instead of the process being killed. Call
// once at start-up.
void ignore_write_signals();

// Every descriptor this layer opens is kept from the programs the process starts. This does the
// same for a socket that a library opened (its native handle). A Failure when the system
// refuses.
void set_no_inherit(std::intptr_t native_handle);

// Ends the process at once with the status, flushing standard output and error.
[[noreturn]] void exit_process(int status);

// From this call on, the console's interrupt (Ctrl+C; SIGINT here) writes `message` to the error
// stream and ends the process at once with `status`. The handler does only what is safe inside a
// signal handler, so it ends the process wherever it is, a blocking call included. A later call
// replaces the message and the status.
void exit_on_console_interrupt(const std::string& message, int status);

// Sets up the process's heap for a long run of same-sized passes: freed memory is kept for the
// next pass instead of going back to the system and faulting in again, and job-file-sized
// buffers come from the heap rather than fresh mappings. Call once, first thing in main().
void configure_process_memory();

// ---- Randomness -------------------------------------------------------------------------------

// Bytes from the system's cryptographic random source.
std::vector<unsigned char> random_bytes(size_t n);
// Canonical lower-case text of a random version-4 UUID.
std::string random_uuid4();

// ---- Discord local pipe -----------------------------------------------------------------------

// The process id of the tracker itself.
int64_t process_id();

// A connected local stream socket, the stand-in of the Discord desktop client's named pipe.
// Move-only; the connection is closed when the object goes or close() is called. Every call
// waits at most its time-out, so a peer that stops reading or answering never blocks the caller.
// A Failure when the peer has closed (kConnectionReset when it reset the connection), on a
// time-out, or on any other error; the object is then still valid and can be closed.
class LocalSocket {
 public:
  LocalSocket();  // not connected
  ~LocalSocket();
  LocalSocket(LocalSocket&& other) noexcept;
  LocalSocket& operator=(LocalSocket&& other) noexcept;
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;

  bool is_open() const;
  // Sends every byte. A closed peer is a Failure, never a signal.
  void send_all(std::span<const unsigned char> bytes, double timeout_seconds);
  // Receives exactly n bytes; the peer closing before all of them came is a Failure.
  std::vector<unsigned char> receive_exact(size_t n, double timeout_seconds);
  void close();

 private:
  struct Handle;
  explicit LocalSocket(std::unique_ptr<Handle> handle);
  friend LocalSocket connect_local_socket(const std::string& path, double timeout_seconds);

  std::unique_ptr<Handle> handle_;
};

// Connects to the local stream socket at path. A missing path is kFileNotFound.
LocalSocket connect_local_socket(const std::string& path, double timeout_seconds);

// The Discord desktop client's pipe: the first of "discord-ipc-0" .. "discord-ipc-9" that is a
// socket, in the first of $XDG_RUNTIME_DIR, $TMPDIR, $TMP, $TEMP that is set and not empty, else
// /tmp; then the same names in the folders that the Flatpak ("app/com.discordapp.Discord") and
// Snap ("snap.discord") clients use below it. nullopt when there is none (Discord not running).
std::optional<std::string> find_discord_pipe();

}  // namespace ferrowyn::platform
