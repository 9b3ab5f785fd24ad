#include "tracker/ferrowyn.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "server/api.hpp"
#include "server/updater.hpp"
#include "shared/core.hpp"
#include "shared/failure.hpp"
#include "shared/settings.hpp"
#include "shared/version.hpp"
#include "telemetry/sdk.hpp"
#include "tracker/steps.hpp"

namespace ferrowyn::tracker {

namespace {

void write_zeros(platform::Block& block, size_t offset, size_t count) {
  static constexpr std::array<unsigned char, kTicketBytes> kZeros{};
  block.seek(static_cast<int64_t>(offset));
  block.write(std::span<const unsigned char>(kZeros).first(count));
}

bool on_job(const TrackerState& state) { return !(state.jobStart == Value(-1)); }

// The event flags that the pass's snapshot holds as set, in the order of kEventFlagKeys. A flag
// that the snapshot lacks (only a replaced fetch leaves one out) was not read as set.
std::array<bool, kEventFlagsBytes> flags_read_as_set(telemetry::Converter& converter) {
  std::array<bool, kEventFlagsBytes> set{};
  for (size_t i = 0; i < kEventFlagsBytes; ++i) {
    try {
      set[i] = converter.get(kEventFlagKeys[i]).truthy();
    } catch (const Failure&) {
      set[i] = false;
    }
  }
  return set;
}

// Step 9: clears the flags that this pass read as set, and only those. A flag that the plug-in
// raised after fetch read the map is left set, so the next pass handles its event.
void acknowledge_events(platform::Block& block, const std::array<bool, kEventFlagsBytes>& set) {
  for (size_t i = 0; i < kEventFlagsBytes; ++i) {
    if (set[i]) write_zeros(block, kEventFlagsOffset + i, 1);
  }
}

// Step 3: the game has closed. Saves a running job, starts the updater when the update check
// asked for it, and ends the tracker.
[[noreturn]] void game_closed(TrackerState& state, const PassSteps& steps) {
  if (on_job(state)) {
    core::log("[Jobs] Game closed whilst on job. Saving latest job data...");
    steps.save_running_job(state.curuuid, state.counter, state.last_position, state.route);
    core::log("[Jobs] Job data saved");
  }
  core::log("[Auth] Revoking access token");
  if (state.update_on_close) {
    core::log("[Updater] Closing tracker to update Ferrowyn for next launch");
    try {
      server::start_updater(get_tracker_version(), "all");
    } catch (const Failure& f) {
      // The job is saved and the game is gone: close as usual rather than retry every pass.
      core::log("[Updater] [ERROR] Could not start the updater: " + f.text());
    }
  }
  core::log("[Core] Tracker closed");
  throw TrackerExit{0};
}

// Runs a part of the pass so that a failure leaving it names it in its chain; a standard
// exception becomes a Failure here, so it carries the chain too.
template <typename Fn>
decltype(auto) in_pass_step(const char* name, Fn&& fn) {
  try {
    return fn();
  } catch (const TrackerExit&) {
    throw;
  } catch (Failure& f) {
    f.add_step(name);
    throw;
  } catch (...) {
    Failure f = current_failure();
    f.add_step(name);
    throw f;
  }
}

void call(const char* name, const std::function<void(TrackerState&, telemetry::Converter&)>& step,
          TrackerState& state, telemetry::Converter& converter) {
  in_pass_step(name, [&] { step(state, converter); });
}

// Written by the interrupt handler, which can build nothing itself.
constexpr const char* kInterruptDiagnostic =
    "Traceback (most recent step last):\n"
    "  in the tracker\n"
    "Interrupted: the console's interrupt (Ctrl+C) stopped the tracker\n";

// What a run holds until the process ends. It is never torn down: main ends the process through
// exit_process, so the lock, the map and any connection are released with the process and no
// destructor runs on the way out.
struct RunHolding {
  std::unique_ptr<platform::InstanceLock> instance_lock;
  TrackerState state;
};

RunHolding& run_holding() {
  static RunHolding h;
  return h;
}

}  // namespace

std::string MMF() { return settings().map_name; }

PassSteps default_steps() {
  PassSteps s;
  s.fetch = [](telemetry::Converter& c) -> telemetry::Converter& { return telemetry::fetch(c); };
  s.login = step_login;
  s.discord = step_discord;
  s.resume = step_resume;
  s.accounting = step_accounting;
  s.remember_position = step_remember_position;
  s.game_events = step_game_events;
  s.live_feed = step_live_feed;
  s.cache_values = step_cache_values;
  s.save_running_job = [](const Value& curuuid, const Value& counter, const Value& last_position,
                          const Value& route) {
    jobs::cache_data_on_sdk_shutdown(curuuid, counter, last_position, route);
  };
  s.clear_current_job = clear_current_job;
  s.report_error = [](const std::string& error, const Value& jwtData, const std::string& version,
                      telemetry::Converter* converter) {
    server::reportError(error, jwtData, version, converter);
  };
  return s;
}

void set_clock_start_values(TrackerState& state) {
  double now = platform::clock().now();
  // One second below the window's edge: a delivery seen in the first second of the run (one that
  // happened while no tracker ran, say) is outside the window, as no delivery was handled yet.
  state.last_delivered = Value(round_half_even(now - 60) - 1);
  state.discord.discord_rpc_next_retry = round_half_even(now);
  state.discord.trackerLoadedTime = now;
}

void tracking_pass(TrackerState& state, const PassSteps& steps) {
  in_pass_step("tracking_pass", [&] {
    // Step 1. The previous pass's map is let go only once the new one is open and read, so the
    // named map never ceases to exist between passes; the old converter goes first, it reads
    // from its map.
    std::unique_ptr<platform::Block> mm = in_pass_step(
        "open the telemetry map", [&] { return platform::open_shared_block(MMF(), MMFSIZE); });
    auto converter = std::make_unique<telemetry::Converter>(*mm);
    in_pass_step("fetch", [&] { steps.fetch(*converter); });
    state.converter = std::move(converter);
    state.mm = std::move(mm);
    telemetry::Converter& conv = *state.converter;
    // Taken before any step can change the snapshot: what the map held when fetch read it.
    const std::array<bool, kEventFlagsBytes> flags = flags_read_as_set(conv);

    // Step 2, then the ticket wipe.
    bool logged_in = in_pass_step("step_login", [&] { return steps.login(state, conv); });
    if (logged_in && !state.development_mode) write_zeros(*state.mm, kTicketOffset, kTicketBytes);

    // Step 3.
    if (!conv.get("game.sdkActive").truthy()) game_closed(state, steps);

    // Steps 4 to 8.
    if (!state.offline_mode) call("step_discord", steps.discord, state, conv);
    call("step_resume", steps.resume, state, conv);
    call("step_accounting", steps.accounting, state, conv);
    call("step_remember_position", steps.remember_position, state, conv);
    call("step_game_events", steps.game_events, state, conv);

    // Step 9: clearing the flags keeps the same events from being handled again next pass.
    acknowledge_events(*state.mm, flags);

    // Steps 10 and 11.
    call("step_live_feed", steps.live_feed, state, conv);
    call("step_cache_values", steps.cache_values, state, conv);
  });
}

void handle_pass_failure(TrackerState& state, const PassSteps& steps, const Failure& failure) {
  if (failure.kind() == FailureKind::kFileNotFound) {
    core::log("[Job] Job file not found. Tracking marking as not on job.");
    steps.clear_current_job(state);
    return;
  }
  if (state.error_count > TrackerState::error_count_max) {
    core::log("[Core] Too many errors, shutting down");
    throw TrackerExit{0};
  }
  const std::string& text = failure.text();
  if (state.cached_error_name && *state.cached_error_name == text) {
    core::log("[Core] Error already printed error. Error Detail: " + text);
    ++state.error_count;
    return;
  }
  core::log("[Core] ERROR: " + text);
  state.cached_error_name = text;
  std::string diagnostic = failure.diagnostic();
  core::log(diagnostic);
  state.error_count = 0;
  if (state.development_mode) return;
  core::log("[Error Handler] Trying to report error to server...");
  try {
    // Before the first login answer there are no claims to report with.
    if (!state.jwtData) throw Failure(FailureKind::kOther, "not logged in");
    steps.report_error(diagnostic, *state.jwtData, get_tracker_version(), state.converter.get());
    core::log("[Error Handler] Error reported to server successfully");
  } catch (const TrackerExit&) {
    throw;
  } catch (...) {
    core::log("[Error Handler] Failed to report error to server: " + current_failure().text());
  }
}

void guarded_tracking_pass(TrackerState& state, const PassSteps& steps) {
  try {
    tracking_pass(state, steps);
  } catch (const TrackerExit&) {
    throw;
  } catch (...) {
    handle_pass_failure(state, steps, current_failure());
  }
}

int tracking_loop(TrackerState& state, const PassSteps& steps) {
  try {
    for (;;) {
      guarded_tracking_pass(state, steps);
      platform::clock().sleep(kPassInterval);
    }
  } catch (const TrackerExit& e) {
    return e.status;
  }
}

int run(int argc, char** argv) {
  try {
    platform::exit_on_console_interrupt(kInterruptDiagnostic, 1);
    // A closed console pipe and a file-size limit become failures of the write, handled like
    // any other (status 1 with a diagnostic for a lost console, a failed save otherwise).
    platform::ignore_write_signals();

    // Module set-up, before the first log line: settings, data folder paths, the Documents
    // folder, the job-file key, and the state's clock-based start values.
    settings();
    core::TRACKERLOG_DIR();
    telemetry::GAME_DOCS();
    jobs::ENCRYPTKEY();
    TrackerState& state = run_holding().state;
    set_clock_start_values(state);

    core::log("[Core] Initializing Tracker...");

    // Held for the whole run: a second tracker on this host cannot bind the same port.
    std::unique_ptr<platform::InstanceLock>& instance_lock = run_holding().instance_lock;
    instance_lock = platform::bind_instance_lock(settings().instance_port);
    if (!instance_lock) {
      core::log("[Core] Tracker is already running. Closing...");
      return 0;
    }

    if (argc > 1 && argv[1] != nullptr) {
      std::string arg = argv[1];
      if (arg == "--development") state.development_mode = true;
      core::log("[Core] [Args] Running with arg: " + arg);
    }

    core::log("[Core] Tracker Initialized");
    core::clear_logs();

    state.update_on_close =
        state.development_mode ? false : server::update_handler(get_tracker_version()).truthy();
    jobs::delete_old_jobs();
    core::log("[Core] Tracker version: v" + get_tracker_version());

    return tracking_loop(state, default_steps());
  } catch (const TrackerExit& e) {
    return e.status;
  } catch (...) {
    std::string diagnostic = current_failure().diagnostic();
    std::fputs(diagnostic.c_str(), stderr);
    std::fflush(stderr);
    return 1;
  }
}

}  // namespace ferrowyn::tracker
