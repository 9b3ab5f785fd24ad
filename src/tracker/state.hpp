#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "server/live.hpp"
#include "shared/value.hpp"
#include "shared/variable.hpp"
#include "telemetry/converter.hpp"

namespace ferrowyn::tracker {

// The Discord local-RPC client. Abstract so that tests can fake Discord.
class DiscordClient {
 public:
  virtual ~DiscordClient() = default;
  // Opens the pipe and performs the handshake; a Failure when it cannot.
  virtual void connect() = 0;
  // Sends SET_ACTIVITY and waits for the answer; a Failure when no connection is open, the pipe
  // closed or Discord answered with an error. start and end are epoch seconds; an absent end is
  // left out.
  virtual void update(const std::string& details, const std::string& state,
                      const std::string& large_image, const std::string& large_text, double start,
                      std::optional<double> end) = 0;
};

// Makes a client for an application id; fails when Discord is not running. Tests put a fake
// in place of the real local-RPC client.
using DiscordFactory =
    std::function<std::unique_ptr<DiscordClient>(const std::string& application_id)>;

// Discord presence state.
struct DiscordState {
  bool first_connect = true;
  Value discord_rpc = false;  // false, the application id during an attempt, or true
  int discord_rpc_retry = 0;
  static constexpr int discord_rpc_max_retry = 24;
  int64_t discord_rpc_next_retry = 0;  // set at start-up to the rounded epoch second
  std::unique_ptr<DiscordClient> RPC;
  double trackerLoadedTime = 0;        // set at start-up
  DiscordFactory factory;              // empty: the real local-RPC client
};

// The main loop's state, owned by the tracker for the whole run. Start values as the tracker
// state defaults give them; the start-up sets the clock-based ones.
struct TrackerState {
  // Job state.
  Value curuuid;                              // null: no current job
  Value start_uuid;  // the id of a start whose file could not be made, reused by its retry
  Value jobStart = variable::kJobStart;       // -1: no current job
  Value jobTime = 0;
  Value topSpeed = variable::kTopSpeed;
  Value counter = variable::make_counter();
  Value last_position;                        // null until the first pass
  Value overspeed = variable::make_overspeed();
  Value route = List{};
  bool restore_job = true;
  bool oncePerJob = false;
  bool jobAutoLoaded = false;
  bool refuel_event_can_trigger = true;
  Value last_delivered = 0;                   // start-up time - 60, rounded, less one
  Value data;                                 // the last finished record
  Value curSpeed;
  Value speedLimit;
  Value cached_damage = 0;
  Value cached_adblue = 0;
  Value cached_fuel = 0;
  Value cached_odometer = 0;

  // Login state.
  Value authToken = variable::kAuthToken;     // 0 until a login answer was handled
  Value authTicket;
  Value authID;
  Value status;
  Value steamid;
  std::optional<Value> jwtData;               // absent until the first login answer
  Value JwtToken;                             // null
  bool offline_mode = false;
  bool development_mode = false;

  // Live gateway.
  server::GatewaySlot ws;
  Value last_ping;                            // null
  bool route_updated = false;

  // Discord.
  DiscordState discord;

  // Failure handling of the pass.
  int error_count = 0;
  static constexpr int error_count_max = 4;
  std::optional<std::string> cached_error_name;

  // Start-up.
  bool update_on_close = false;

  // The pass's map and converter; the previous pass's map is released only once the new one
  // is open.
  std::unique_ptr<platform::Block> mm;
  std::unique_ptr<telemetry::Converter> converter;
};

}  // namespace ferrowyn::tracker
