// The Discord client's frame reading over a socket pair: a stand-in Discord takes the handshake,
// sends the input bytes as its side of the stream and records what the client sends back. The
// client's verdicts (connected, activity accepted) and the frames it sends are held against the
// frame rules written out here: opcode and length (u32 LE) and JSON; READY connects, ERROR or a
// close frame fails, a ping is answered by a pong with the same payload, the answer to the
// activity carries its nonce; a stream that ends or breaks fails.

#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include "fuzz/fuzz_support.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "tracker/discord_client.hpp"

using namespace ferrowyn;

namespace {

constexpr int kWaitMs = 5000;
constexpr int64_t kPid = 4242;
std::string socket_path;
int listener = -1;

struct Frame {
  uint32_t opcode;
  std::string payload;
};

uint32_t u32le(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Frames at the front of bytes; the rest that makes no whole frame is dropped.
std::vector<Frame> frames_of(std::string_view bytes) {
  std::vector<Frame> out;
  while (bytes.size() >= 8) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    uint32_t length = u32le(p + 4);
    if (bytes.size() - 8 < length) break;
    out.push_back({u32le(p), std::string(bytes.substr(8, length))});
    bytes.remove_prefix(8 + length);
  }
  return out;
}

bool text_member(const Value& v, std::string_view key, std::string_view text) {
  if (!v.is_map()) return false;
  const Value* m = v.as_map().find(key);
  return m && m->is_string() && m->as_string() == text;
}

// What the rules expect of the client over Discord's side of the stream.
struct Expected {
  bool connected = false;
  std::optional<bool> updated;  // nullopt when no update is made
  std::vector<Frame> sent;      // after the handshake: pongs and the activity (payload not kept)
};

Expected expected(std::string_view stream) {
  Expected out;
  bool in_update = false;
  while (true) {
    if (stream.size() < 8) break;  // the stream ends: the exchange fails
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data());
    uint32_t opcode = u32le(p);
    uint32_t length = u32le(p + 4);
    if (stream.size() - 8 < length) break;
    std::string payload(stream.substr(8, length));
    stream.remove_prefix(8 + length);
    if (opcode == 2) break;
    if (opcode == 3) {
      out.sent.push_back({4, payload});
      continue;
    }
    if (opcode != 1) continue;
    Value message;
    try {
      message = parse_json(payload);
    } catch (const Failure&) {
      break;  // a broken frame fails the exchange
    }
    if (!in_update) {
      if (text_member(message, "evt", "ERROR")) break;
      if (text_member(message, "cmd", "DISPATCH") && text_member(message, "evt", "READY")) {
        out.connected = true;
        in_update = true;
        out.updated = false;
        out.sent.push_back({1, {}});
      }
    } else if (text_member(message, "nonce", "1")) {
      out.updated = !text_member(message, "evt", "ERROR");
      break;
    }
  }
  return out;
}

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, kWaitMs) > 0;
}

// Stand-in Discord for one connection: takes the handshake, sends stream, ends its side and
// keeps everything the client sends until it closes.
void serve(std::string_view stream, std::string& handshake, std::string& received) {
  if (!wait_for(listener, POLLIN)) fuzz::broken("the client never connected");
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) fuzz::broken("accept failed");
  std::string in;
  char buffer[4096];
  while (true) {
    std::vector<Frame> f = frames_of(in);
    if (!f.empty()) break;
    if (!wait_for(fd, POLLIN)) fuzz::broken("no handshake in time");
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) fuzz::broken("the client closed before its handshake");
    in.append(buffer, static_cast<size_t>(n));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  handshake = in.substr(0, 8 + u32le(p + 4));
  received = in.substr(handshake.size());
  size_t sent = 0;
  while (sent < stream.size()) {
    if (!wait_for(fd, POLLOUT)) break;
    ssize_t n = ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the client gave up and closed
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  while (true) {
    if (!wait_for(fd, POLLIN)) fuzz::broken("the client neither sends nor closes");
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  socket_path = fuzz::scratch_folder("fw-discord") + "/discord-ipc-0";
  listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0) {
    fuzz::broken("cannot listen", socket_path);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  std::string handshake, received;
  std::thread discord([&] { serve(stream, handshake, received); });

  bool connected = false;
  std::optional<bool> updated;
  {
    tracker::DiscordIpcClient client("123", socket_path, {2.0, kPid});
    try {
      client.connect();
      connected = true;
    } catch (const Failure&) {
    }
    if (connected) {
      try {
        client.update("details", "state", "game-logo", "Ferrowyn", 1000.5, std::nullopt);
        updated = true;
      } catch (const Failure&) {
        updated = false;
      }
    }
  }  // closes the connection
  discord.join();

  std::vector<Frame> hello = frames_of(handshake);
  if (hello.size() != 1 || hello[0].opcode != 0 ||
      to_json(parse_json(hello[0].payload)) != R"({"v": 1, "client_id": "123"})") {
    fuzz::broken("the handshake is wrong", handshake);
  }
  Expected want = expected(stream);
  if (connected != want.connected) fuzz::broken(connected ? "connected wrongly" : "not connected");
  if (updated != want.updated) fuzz::broken("the activity's verdict is wrong");
  std::vector<Frame> sent = frames_of(received);
  if (sent.size() != want.sent.size()) fuzz::broken("the client sent other frames", received);
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].opcode != want.sent[i].opcode) fuzz::broken("a frame of another opcode");
    if (sent[i].opcode == 4 && sent[i].payload != want.sent[i].payload) {
      fuzz::broken("a pong with another payload");
    }
    if (sent[i].opcode == 1) {
      Value command = parse_json(sent[i].payload);
      if (!text_member(command, "cmd", "SET_ACTIVITY") || !text_member(command, "nonce", "1") ||
          command.at("args").at("pid") != Value(kPid) ||
          command.at("args").at("activity").at("timestamps") != Value(Map{{"start", 1000}})) {
        fuzz::broken("the activity is wrong", sent[i].payload);
      }
    }
  }
  return 0;
}
