// The descriptors the tracker holds while it runs (the instance lock, a gateway connection, the
// Discord pipe, a request's connection) stay out of the programs it starts.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/platform.hpp"
#include "server/api.hpp"
#include "server/live.hpp"
#include "shared/json.hpp"
#include "shared/settings.hpp"
#include "testing/fake_service.hpp"
#include "testing/testing.hpp"

namespace ferrowyn::server {
namespace {

// Descriptor number -> what it is ("socket:[1234]", "anon_inode:[eventpoll]", a path).
using Descriptors = std::map<int, std::string>;

Descriptors own_descriptors() {
  Descriptors out;
  for (const std::string& name : platform::list_directory("/proc/self/fd")) {
    char target[512] = {};
    std::string link = "/proc/self/fd/" + name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) out[std::stoi(name)] = std::string(target, static_cast<size_t>(n));
  }
  return out;
}

// The descriptors of a program started through the platform's launcher, as it lists them.
Descriptors started_program_descriptors(const testing::TempDir& dir) {
  const std::string out = dir.file("fds");
  platform::launcher().start(
      "/bin/sh", {"-c",
                  "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink \"$f\")\"; done "
                  "> \"$1.part\" && mv \"$1.part\" \"$1\"",
                  "sh", out});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!platform::path_exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Descriptors listed;
  if (!platform::path_exists(out)) {
    ADD_FAILURE() << "the started program listed nothing";
    return listed;
  }
  std::string text = platform::read_file(out);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    size_t blank = line.find(' ');
    if (blank != std::string::npos)
      listed[std::stoi(line.substr(0, blank))] = line.substr(blank + 1);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return listed;
}

// A listening Unix socket standing in for the Discord desktop client.
class PipeListener {
 public:
  explicit PipeListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
    }
  }
  ~PipeListener() { ::close(fd_); }
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

 private:
  int fd_ = -1;
};

// The descriptors opened since `before` (a number reused for something else counts as new).
Descriptors opened_since(const Descriptors& before) {
  Descriptors out;
  for (const auto& [fd, target] : own_descriptors()) {
    auto was = before.find(fd);
    if (was == before.end() || was->second != target) out[fd] = target;
  }
  return out;
}

// The socket inodes of the system's TCP connections (/proc/net/tcp and tcp6).
std::set<std::string> tcp_socket_inodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(platform::read_file(table));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode
      std::istringstream fields(line);
      std::string field;
      int column = 0;
      while (column < 10 && fields >> field) ++column;
      if (column == 10) out.insert("socket:[" + field + "]");
    }
  }
  return out;
}

// What the updater would inherit: the lock, the gateway connection and the Discord pipe are held
// for the run while the main loop starts it.
TEST(DescriptorTest, StartedProgramInheritsNoDescriptorOfTheTracker) {
  testing::TempDir dir;
  testing::FakeService service;
  PipeListener discord(dir.file("discord-ipc-0"));
  const Descriptors before = own_descriptors();

  std::unique_ptr<platform::InstanceLock> lock = platform::bind_instance_lock(0);
  ASSERT_TRUE(lock);
  GatewaySlot gateway = connect_to_socket("jwt");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<GatewayConnection>>(gateway));
  platform::LocalSocket pipe = platform::connect_local_socket(dir.file("discord-ipc-0"), 2.0);
  const Descriptors opened = opened_since(before);
  const Descriptors inherited = started_program_descriptors(dir);

  for (const auto& [fd, target] : opened) {
    auto it = inherited.find(fd);
    EXPECT_FALSE(it != inherited.end() && it->second == target)
        << "descriptor " << fd << " (" << target << ") reached the started program";
  }
  // The lock, the gateway's socket and the Discord pipe at least.
  EXPECT_GE(opened.size(), 3u);
}

// A request's connection lives only while the request runs; it is close-on-exec all the same.
TEST(DescriptorTest, RequestConnectionIsCloseOnExec) {
  testing::FakeService service;
  service.configure(parse_json(R"({"latest-version": {"silent": true}})"));
  testing::ScopedSetting request_timeout("FERROWYN_REQUEST_TIMEOUT_MS", "2000");
  const Descriptors before = own_descriptors();
  // A request that the service holds open while the descriptors are looked at.
  std::thread request([&service] {
    HttpRequest r;
    r.method = "GET";
    r.url = service.latest_version_url();
    try {
      http_client().send(r);
    } catch (const Failure&) {
      // the time-out ends it
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (service.requests("/tracker/latest-version").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::set<std::string> tcp = tcp_socket_inodes();
  int connections = 0;
  for (const auto& [fd, target] : opened_since(before)) {
    if (!tcp.contains(target)) continue;
    ++connections;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " (" << target << ")";
  }
  request.join();
  EXPECT_EQ(connections, 1);
}

}  // namespace
}  // namespace ferrowyn::server
