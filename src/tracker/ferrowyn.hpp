#pragma once

// The tracker's frame: start-up, the tracking pass with its failure handling, and the loop that
// runs passes until one of the ends. Every end of the run leaves the pass as a TrackerExit and
// reaches run() (or tracking_loop()), so nothing below the top ends the process itself.

#include <cstddef>
#include <functional>
#include <string>

#include "shared/failure.hpp"
#include "shared/value.hpp"
#include "telemetry/converter.hpp"
#include "tracker/state.hpp"

namespace ferrowyn::tracker {

// Thrown by a step or the pass to end the tracker with a status; caught only by run() and
// tracking_loop(). Deliberately not a std::exception, so no failure handler takes it for one.
struct TrackerExit {
  int status = 0;
};

// Size of the telemetry map mapped on every pass.
inline constexpr size_t MMFSIZE = 23700;
// The map's name (a setting; "Local\ZtLqTelemetry" by default).
std::string MMF();

// Where the pass writes into the map.
inline constexpr size_t kTicketOffset = 6000;  // Steam ticket and presence text
inline constexpr size_t kTicketBytes = 2048;
inline constexpr size_t kEventFlagsOffset = 4300;  // the ten event flags
inline constexpr size_t kEventFlagsBytes = 10;
// The snapshot keys of the event flags, one per flag byte from kEventFlagsOffset on.
inline constexpr const char* kEventFlagKeys[kEventFlagsBytes] = {
    "events.job.started.active",   "events.job.finished.active", "events.job.cancelled.active",
    "events.job.delivered.active", "events.fine.active",         "events.tollgate.active",
    "events.ferry.active",         "events.train.active",        "events.refuel.active",
    "events.refuelPaid.active"};

// Pause after every pass, a failed one included.
inline constexpr double kPassInterval = 0.5;

// The functions a pass calls, in one table so that tests and benchmarks can replace any of them.
// The defaults are the real steps.
struct PassSteps {
  std::function<telemetry::Converter&(telemetry::Converter&)> fetch;
  std::function<bool(TrackerState&, telemetry::Converter&)> login;
  std::function<void(TrackerState&, telemetry::Converter&)> discord;
  std::function<void(TrackerState&, telemetry::Converter&)> resume;
  std::function<void(TrackerState&, telemetry::Converter&)> accounting;
  std::function<void(TrackerState&, telemetry::Converter&)> remember_position;
  std::function<void(TrackerState&, telemetry::Converter&)> game_events;
  std::function<void(TrackerState&, telemetry::Converter&)> live_feed;
  std::function<void(TrackerState&, telemetry::Converter&)> cache_values;
  // Saves a running job's counters, last position and route when the game closes.
  std::function<void(const Value& curuuid, const Value& counter, const Value& last_position,
                     const Value& route)>
      save_running_job;
  std::function<void(TrackerState&)> clear_current_job;
  // The error report: (diagnostic, jwtData, tracker version, latest converter or nullptr).
  std::function<void(const std::string&, const Value&, const std::string&, telemetry::Converter*)>
      report_error;
};

// The real steps.
PassSteps default_steps();

// Sets the start values that depend on the clock: last_delivered (now - 60, rounded half to
// even, less one, so that no delivery is ignored as one in the last minute before any was
// handled), the Discord retry second (now, rounded) and the presence start time (now).
void set_clock_start_values(TrackerState& state);

// One tracking pass: open the map and fetch the snapshot, login and ticket wipe, the game-closed
// step, the steps of the other parts of the loop in their order, the event acknowledgement
// (zero written to each flag byte that the snapshot holds as set, and to no other).
// A failure leaves the pass as it is; the game closing ends it with TrackerExit{0}. The previous
// pass's map and converter stay in the state until the new ones are ready.
void tracking_pass(TrackerState& state, const PassSteps& steps);

// The per-pass failure handling: a missing file clears the current job; any other failure is
// logged once with its diagnostic and reported (unless in development mode), repeats are
// counted, and a failure that arrives once more than error_count_max repeats were counted ends
// the tracker with TrackerExit{0}.
void handle_pass_failure(TrackerState& state, const PassSteps& steps, const Failure& failure);

// tracking_pass guarded by handle_pass_failure. Only TrackerExit (and a failure of the handler
// itself) leaves it.
void guarded_tracking_pass(TrackerState& state, const PassSteps& steps);

// Guarded passes with a pause of kPassInterval after each, until one ends the tracker; returns
// the exit status. A failure of the handler itself leaves it.
int tracking_loop(TrackerState& state, const PassSteps& steps);

// The tracker: start-up, then tracking passes until one of the ends. Returns the exit status;
// a failure that escapes the per-pass handling has its diagnostic written to the error stream
// and gives status 1. The console's interrupt ends the process with status 1.
int run(int argc, char** argv);

}  // namespace ferrowyn::tracker
