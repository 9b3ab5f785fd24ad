// Local stream sockets: the POSIX stand-in of the Discord desktop client's named pipe.

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "platform/platform.hpp"
#include "platform/posix/posix_error.hpp"
#include "shared/failure.hpp"

namespace ferrowyn::platform {

namespace {

// Returns the failure instead of throwing it, so the throw stays visible where the wait ended. The
// kind is kOther, so only the text sets a time-out apart from other faults.
Failure timed_out(std::string_view operation, const std::string& path) {
  return Failure(FailureKind::kOther, "timed out (" + std::string(operation) + "): '" + path + "'");
}

// The monotonic clock does not jump when the system's time is set, so a time-out keeps its length.
// A reading has meaning only as the difference to another one.
double monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Time left until a deadline on the monotonic clock, in whole milliseconds (rounded up, so a
// wait never ends just before its deadline), never negative.
class Deadline {
 public:
  // A zero or negative time-out ends at once, yet a send or receive still makes its first attempt
  // and fails only if the socket is not ready.
  explicit Deadline(double timeout_seconds)
      : end_(monotonic_now() + (timeout_seconds > 0 ? timeout_seconds : 0)) {}
  int remaining_ms() const {
    double left = end_ - monotonic_now();
    if (left <= 0) return 0;
    // With 0.0004 s left this gives 1 ms; cutting off the fraction would give 0 and make poll give
    // up early.
    double ms = std::ceil(left * 1000.0);
    // The cap keeps the cast within int: 3,000,000 s would be 3e9 ms, too much for 32 bits, and
    // becomes 1,000,000,000.
    return ms > 1e9 ? 1000000000 : static_cast<int>(ms);
  }

 private:
  double end_;
};

// Waits until fd is ready for `events`; false on time-out. A poll error is a Failure.
bool wait_ready(int fd, short events, const Deadline& deadline, std::string_view operation,
                const std::string& path) {
  while (true) {
    pollfd p{fd, events, 0};
    // Worked out anew on each pass, so a poll cut short by a signal goes on with the time left
    // instead of starting over.
    int ms = deadline.remaining_ms();
    int rc = ::poll(&p, 1, ms);
    // An error or a hang-up also counts as ready; the caller's next send, recv or SO_ERROR check
    // then reports the actual fault.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) throw posix_error(operation, path, errno);
  }
}

}  // namespace

// Sole owner of the descriptor, which is closed with the object; a copy would close it twice. The
// path serves the failure texts.
struct LocalSocket::Handle {
  Handle(int descriptor, std::string socket_path) : fd(descriptor), path(std::move(socket_path)) {}
  ~Handle() { ::close(fd); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  const int fd;
  const std::string path;
};

int64_t process_id() { return static_cast<int64_t>(::getpid()); }

// Defined here and not in the header, because unique_ptr needs the complete Handle to destroy it.
LocalSocket::LocalSocket() = default;
LocalSocket::LocalSocket(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
LocalSocket::~LocalSocket() = default;
LocalSocket::LocalSocket(LocalSocket&& other) noexcept = default;
LocalSocket& LocalSocket::operator=(LocalSocket&& other) noexcept = default;

// False for an object that was never connected, was moved from or was closed. A peer that hung up
// does not change the answer.
bool LocalSocket::is_open() const { return handle_ != nullptr; }

void LocalSocket::close() { handle_.reset(); }

// One deadline covers the whole message, not each piece. After a failure the peer may already hold
// its first part.
void LocalSocket::send_all(std::span<const unsigned char> bytes, double timeout_seconds) {
  if (!handle_) throw Failure(FailureKind::kOther, "send on a closed local socket");
  Deadline deadline(timeout_seconds);
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error, thrown below, instead of a SIGPIPE.
    ssize_t n = ::send(handle_->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw posix_error("send", handle_->path, errno);
    if (!wait_ready(handle_->fd, POLLOUT, deadline, "send", handle_->path)) {
      throw timed_out("send", handle_->path);
    }
  }
}

// Asking for 0 bytes returns an empty vector without touching the socket. Bytes that came before a
// failure are lost with the local buffer.
std::vector<unsigned char> LocalSocket::receive_exact(size_t n, double timeout_seconds) {
  if (!handle_) throw Failure(FailureKind::kOther, "receive on a closed local socket");
  Deadline deadline(timeout_seconds);
  std::vector<unsigned char> out(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(handle_->fd, out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      throw Failure(FailureKind::kOther,
                    "the peer closed the connection (receive): '" + handle_->path + "'");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw posix_error("receive", handle_->path, errno);
    }
    if (!wait_ready(handle_->fd, POLLIN, deadline, "receive", handle_->path)) {
      throw timed_out("receive", handle_->path);
    }
  }
  return out;
}

LocalSocket connect_local_socket(const std::string& path, double timeout_seconds) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its ending zero, which the zeroed addr supplies after the copy.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    throw Failure(FailureKind::kOther, "local socket path too long or empty: '" + path + "'");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  // Non-blocking, so that waiting happens in poll, where the deadline applies.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw posix_error("create socket", path, errno);
  // From here on the Handle owns fd, so each throw below closes it.
  auto handle = std::make_unique<LocalSocket::Handle>(fd, path);

  Deadline deadline(timeout_seconds);
  while (true) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // The listener's queue is full; a Unix socket cannot wait for it, so try again shortly.
      if (deadline.remaining_ms() == 0) throw timed_out("connect", path);
      timespec pause{0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
      continue;
    }
    if (err != EINPROGRESS) throw posix_error("connect", path, err);
    if (!wait_ready(fd, POLLOUT, deadline, "connect", path)) throw timed_out("connect", path);
    // The socket turns writable when the attempt ends, whether it succeeded or not; SO_ERROR tells
    // which.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      throw posix_error("connect", path, errno);
    }
    if (so_error != 0) throw posix_error("connect", path, so_error);
    break;
  }
  return LocalSocket(std::move(handle));
}

// The folder counts before the number: discord-ipc-9 in the base folder wins over discord-ipc-0 in
// a client's subfolder. A socket file whose client has gone still matches, and the fault then
// shows when connecting.
std::optional<std::string> find_discord_pipe() {
  std::string base = "/tmp";
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    std::optional<std::string> value = get_env(name);
    if (value && !value->empty()) {
      base = *value;
      break;
    }
  }
  while (base.size() > 1 && base.back() == kPathSeparator) base.pop_back();
  const std::array<std::string, 3> folders = {base, join_path(base, "app/com.discordapp.Discord"),
                                              join_path(base, "snap.discord")};
  for (const std::string& folder : folders) {
    for (int i = 0; i < 10; ++i) {
      std::string path = join_path(folder, "discord-ipc-" + std::to_string(i));
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return path;
    }
  }
  return std::nullopt;
}

}  // namespace ferrowyn::platform
