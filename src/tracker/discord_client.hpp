#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "shared/value.hpp"
#include "tracker/state.hpp"

namespace ferrowyn::tracker {

// How long one exchange with Discord may take before it counts as failed: the whole of a
// connect (open, handshake, READY) or of an update (send, answer), pongs and frames that are not
// the answer included.
inline constexpr double kDiscordTimeoutSeconds = 3.0;

struct DiscordClientOptions {
  double timeout_seconds = kDiscordTimeoutSeconds;
  int64_t pid = platform::process_id();  // the process the activity belongs to
};

// The Discord desktop client's local RPC over its pipe: frames of opcode (u32 LE), payload
// length (u32 LE) and a JSON payload. Pings are answered with pongs while an answer is awaited.
// Each exchange has one deadline, the options' time-out from its start, checked on every frame.
class DiscordIpcClient final : public DiscordClient {
 public:
  DiscordIpcClient(std::string application_id, std::string pipe_path,
                   DiscordClientOptions options = {});

  // Opens the pipe and sends the handshake {"v": 1, "client_id": id}; connected once Discord
  // dispatches READY. A Failure when the pipe cannot be opened, Discord refuses the id (close
  // frame) or answers otherwise, the pipe closes, or no READY comes in time. Connecting again
  // drops a previous connection first.
  void connect() override;

  // Sends SET_ACTIVITY for the options' pid and waits for the answer with the same nonce. start
  // and end go as whole seconds, the fraction dropped (an end beyond the 64-bit range as the
  // whole number in float form; NaN or an infinity fails before anything is sent). A
  // Failure when not connected, when the pipe closed or timed out (the connection is dropped),
  // or when Discord answers with "evt": "ERROR" (the connection stays).
  void update(const std::string& details, const std::string& state, const std::string& large_image,
              const std::string& large_text, double start, std::optional<double> end) override;

  bool connected() const { return socket_.is_open(); }
  const std::string& pipe_path() const { return pipe_path_; }

 private:
  using SteadyClock = std::chrono::steady_clock;

  // The options' time-out from now.
  SteadyClock::time_point exchange_deadline() const;
  void send_frame(uint32_t opcode, const std::string& payload, SteadyClock::time_point deadline);
  // Reads frames until one satisfies accept (true), answering pings; a close frame fails, and
  // so does the deadline passing before the answer came.
  template <typename Accept>
  Value await(SteadyClock::time_point deadline, Accept&& accept);

  const std::string application_id_;
  const std::string pipe_path_;
  const DiscordClientOptions options_;
  platform::LocalSocket socket_;
  uint64_t next_nonce_ = 1;
};

// The real DiscordFactory: a client on the pipe that find_discord_pipe() names. A Failure when
// there is no pipe (Discord is not running).
std::unique_ptr<DiscordClient> make_discord_client(const std::string& application_id);

}  // namespace ferrowyn::tracker
