/*
 * Talks to a running Discord over its local socket: connect() opens the pipe and completes the
 * handshake, update() sends one activity and waits for its answer. Both fix a single deadline at
 * their start and pass it to send_frame() and await(), which turn it into the seconds left before
 * each socket call. The socket is the only connection state, so update() fails until connect() has
 * succeeded. An exchange that breaks off midway closes the socket, while an ERROR answer to an
 * activity leaves it open.
 */
#include "tracker/discord_client.hpp"

#include <chrono>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "shared/failure.hpp"
#include "shared/json.hpp"

namespace ferrowyn::tracker {

namespace {

constexpr uint32_t kOpHandshake = 0;
constexpr uint32_t kOpFrame = 1;
constexpr uint32_t kOpClose = 2;
constexpr uint32_t kOpPing = 3;
constexpr uint32_t kOpPong = 4;

// Discord's own frames are a few kilobytes; anything far larger is a broken stream.
constexpr uint32_t kMaxPayload = 1u << 20;

using SteadyClock = std::chrono::steady_clock;

// Clamped at 0, so a deadline that passes between two calls yields a zero time-out, not a negative
// one.
double seconds_left(SteadyClock::time_point deadline) {
  double left = std::chrono::duration<double>(deadline - SteadyClock::now()).count();
  return left > 0 ? left : 0;
}

// Lowest byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
void put_u32le(std::vector<unsigned char>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t get_u32le(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

const Value* member(const Value& v, std::string_view key) {
  return v.is_map() ? v.as_map().find(key) : nullptr;
}

// The kind has to match too: a nonce sent back as the number 1 is not the text "1".
bool member_is(const Value& v, std::string_view key, std::string_view text) {
  const Value* m = member(v, key);
  return m && m->is_string() && m->as_string() == text;
}

// " <message> (code <code>)" from an error object {code, message}, as far as it has them.
std::string error_detail(const Value* error) {
  std::string out;
  if (!error) return out;
  if (const Value* message = member(*error, "message")) out += ": " + message->to_text();
  if (const Value* code = member(*error, "code")) out += " (code " + code->to_text() + ")";
  return out;
}

// Epoch seconds with the fraction dropped: an integer, or beyond the 64-bit range the whole
// number as a float (the value tree holds no wider integer).
Value whole_seconds(double t) {
  // Truncation goes towards zero: 1700000000.9 gives 1700000000.
  double w = std::trunc(t);
  if (!std::isfinite(w)) {
    throw Failure(FailureKind::kOther, "time " + Value(t).to_text() + " is not a whole second");
  }
  // The bounds are -2^63 and 2^63. The upper one is excluded because 2^63 itself does not fit, and
  // casting an out-of-range double is undefined.
  if (w >= -9.2233720368547758e18 && w < 9.2233720368547758e18) {
    return Value(static_cast<int64_t>(w));
  }
  // From 2^63 to below 2^64 the unsigned type still holds the value: 1.5e19 stays an integer, 1e30
  // falls through to the float.
  if (w > 0 && w < 1.8446744073709552e19) return Value(static_cast<uint64_t>(w));
  return Value(w);
}

}  // namespace

DiscordIpcClient::DiscordIpcClient(std::string application_id, std::string pipe_path,
                                   DiscordClientOptions options)
    : application_id_(std::move(application_id)),
      pipe_path_(std::move(pipe_path)),
      options_(options) {}

// The steady clock keeps a change of the system time from shortening or stretching an exchange.
SteadyClock::time_point DiscordIpcClient::exchange_deadline() const {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                  std::chrono::duration<double>(options_.timeout_seconds));
}

void DiscordIpcClient::send_frame(uint32_t opcode, const std::string& payload,
                                  SteadyClock::time_point deadline) {
  // Header and payload share one buffer and go out in one send_all(): the payload "{}" as opcode 1
  // makes ten bytes, 01 00 00 00 02 00 00 00 and the two braces.
  std::vector<unsigned char> bytes;
  bytes.reserve(8 + payload.size());
  put_u32le(bytes, opcode);
  put_u32le(bytes, static_cast<uint32_t>(payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  socket_.send_all(bytes, seconds_left(deadline));
}

// A frame that accept rejects is dropped, not kept for a later call.
template <typename Accept>
Value DiscordIpcClient::await(SteadyClock::time_point deadline, Accept&& accept) {
  while (true) {
    // Checked before every frame: a peer that never stops talking would otherwise never let a
    // read block, and the read's own time-out would never come.
    if (SteadyClock::now() >= deadline) {
      throw Failure(FailureKind::kOther,
                    "timed out waiting for Discord's answer: '" + pipe_path_ + "'");
    }
    std::vector<unsigned char> header = socket_.receive_exact(8, seconds_left(deadline));
    uint32_t opcode = get_u32le(header.data());
    uint32_t length = get_u32le(header.data() + 4);
    // Checked before the body is read, so a garbled length cannot make the client wait for
    // gigabytes.
    if (length > kMaxPayload) {
      throw Failure(FailureKind::kDecoding,
                    "Discord sent a frame of " + std::to_string(length) + " bytes");
    }
    std::vector<unsigned char> body = socket_.receive_exact(length, seconds_left(deadline));
    std::string payload(body.begin(), body.end());
    switch (opcode) {
      case kOpFrame: {
        Value message = parse_json(payload);
        if (accept(message)) return message;
        break;
      }
      case kOpClose: {
        // Stays null when the payload does not parse; error_detail() then adds nothing.
        Value reason;
        try {
          reason = parse_json(payload);
        } catch (const Failure&) {
          // The close stands whatever its reason says.
        }
        throw Failure(FailureKind::kOther, "Discord closed the connection" + error_detail(&reason));
      }
      case kOpPing:
        // The pong repeats the ping's payload and spends the same deadline, so pings buy no extra
        // time.
        send_frame(kOpPong, payload, deadline);
        break;
      default:
        break;  // pongs and anything unknown carry nothing for us
    }
  }
}

void DiscordIpcClient::connect() {
  socket_.close();
  const SteadyClock::time_point deadline = exchange_deadline();
  try {
    socket_ = platform::connect_local_socket(pipe_path_, seconds_left(deadline));
    send_frame(kOpHandshake, to_json(Map{{"v", 1}, {"client_id", application_id_}}), deadline);
    // ERROR is accepted as well, so a refusal fails at once with its reason instead of running
    // into the deadline.
    Value answer = await(deadline, [](const Value& m) {
      return (member_is(m, "cmd", "DISPATCH") && member_is(m, "evt", "READY")) ||
             member_is(m, "evt", "ERROR");
    });
    if (member_is(answer, "evt", "ERROR")) {
      throw Failure(FailureKind::kOther,
                    "Discord refused the handshake" + error_detail(member(answer, "data")));
    }
  } catch (...) {
    // Also reached by the refusal thrown above, so an open socket means a completed handshake.
    socket_.close();
    throw;
  }
}

void DiscordIpcClient::update(const std::string& details, const std::string& state,
                              const std::string& large_image, const std::string& large_text,
                              double start, std::optional<double> end) {
  if (!socket_.is_open()) throw Failure(FailureKind::kOther, "Discord is not connected");

  // Converted before the nonce is taken and anything is sent, so a NaN time leaves the connection
  // untouched.
  Map timestamps{{"start", whole_seconds(start)}};
  if (end) timestamps.set("end", whole_seconds(*end));
  Map activity{{"state", state},
               {"details", details},
               {"timestamps", std::move(timestamps)},
               {"assets", Map{{"large_image", large_image}, {"large_text", large_text}}},
               {"instance", true}};
  // Counts on across reconnects, so no two commands of a client share a nonce.
  std::string nonce = std::to_string(next_nonce_++);
  Map command{{"cmd", "SET_ACTIVITY"},
              {"args", Map{{"pid", options_.pid}, {"activity", std::move(activity)}}},
              {"nonce", nonce}};
  std::string payload = to_json(command);

  Value answer;
  const SteadyClock::time_point deadline = exchange_deadline();
  try {
    send_frame(kOpFrame, payload, deadline);
    answer = await(deadline, [&nonce](const Value& m) { return member_is(m, "nonce", nonce); });
  } catch (...) {
    // A half-sent or half-read frame would leave the stream out of step with the frame boundaries.
    socket_.close();
    throw;
  }
  // Outside the try block, because the exchange itself is complete and the connection remains
  // usable.
  if (member_is(answer, "evt", "ERROR")) {
    throw Failure(FailureKind::kOther,
                  "Discord refused the activity" + error_detail(member(answer, "data")));
  }
}

// Only looks up the path; the caller still has to call connect().
std::unique_ptr<DiscordClient> make_discord_client(const std::string& application_id) {
  std::optional<std::string> pipe = platform::find_discord_pipe();
  if (!pipe) throw Failure(FailureKind::kOther, "Discord is not running (no discord-ipc pipe)");
  return std::make_unique<DiscordIpcClient>(application_id, *pipe);
}

}  // namespace ferrowyn::tracker
