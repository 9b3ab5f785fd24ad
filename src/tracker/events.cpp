// Step 8 of the tracking pass: the game events flagged in the snapshot and the job state machine
// they drive (start, delivery, cancellation, upload), plus the reset of the current job.

#include <exception>
#include <string>
#include <utility>

#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "server/api.hpp"
#include "shared/core.hpp"
#include "shared/failure.hpp"
#include "shared/value.hpp"
#include "shared/variable.hpp"
#include "telemetry/sdk.hpp"
#include "tracker/job_state.hpp"
#include "tracker/steps.hpp"

namespace ferrowyn::tracker {
namespace {

// A delivery flag finishes the job only when the last handled delivery, in whole seconds, lies
// more than this far back.
constexpr double kDeliveryWindowSeconds = 60;

bool on_job(const TrackerState& state) { return state.curuuid.truthy(); }

// Uploads the finished record in state.data. A failed upload is only logged: the finished file
// stays and the next run uploads it after its login.
void upload_finished_job(TrackerState& state) {
  core::log("[Job] Sending job data to server...");
  std::string failure;
  bool sent = false;
  try {
    server::submitJob(state.data, state.curuuid, state.JwtToken);
    sent = true;
  } catch (const std::exception&) {
    failure = current_failure().text();
  }
  if (sent) {
    core::log("[Job] Job (" + state.curuuid.to_text() + ") data sent to server successfully");
  } else {
    core::log("[Job] Job data failed to send to server: " + failure);
    core::log("[Job] Job will try again on next launch");
  }
}

void job_started(TrackerState& state, telemetry::Converter& converter, const Value& event) {
  core::log("[Job] Job has Started");
  // The plug-in keeps a flag raised until a tracker clears it, so the first pass of a run can
  // meet the start of a job that was played and unloaded while no tracker ran: with no job in
  // the snapshot there is nothing to record, and the next real start must find no job current.
  if (!job_loaded(converter)) {
    core::log("[Jobs] No job loaded, start passed over");
    return;
  }
  if (state.restore_job) {
    core::log("[Jobs] Looking for jobs to restore...");
    apply_restored_job(state, jobs::reload(converter));
    state.restore_job = false;
  }
  if (on_job(state)) return;

  core::log("[Jobs] No jobs to restore, starting new job");
  // The new job becomes current only once its file exists: when the file cannot be made, the
  // start flag stays unacknowledged and the next pass starts the job again instead of running
  // a job without a file.
  const double start = platform::clock().now();
  // A retry keeps the id of the failed start, so that a failure that repeats (a full disk) has
  // one text and reaches the repeat limit.
  if (!state.start_uuid.truthy()) state.start_uuid = Value(platform::random_uuid4());
  const Value uuid = state.start_uuid;
  core::log("[Jobs] Assigned UUID: " + uuid.as_string());
  const bool quick_job = converter.get("job.market") == Value("quick_job");
  Value first_event = telemetry::improveEvent("job.started", event, converter, start, Value(0));
  jobs::generate(uuid, converter, first_event);
  state.start_uuid = Value();

  state.route = List{};
  state.jobStart = start;
  state.jobTime = 0;
  state.curuuid = uuid;
  state.topSpeed = 0;
  state.counter = variable::make_counter();
  state.oncePerJob = true;
  state.jobAutoLoaded = quick_job;
}

void job_delivered(TrackerState& state, telemetry::Converter& converter, const Value& event) {
  core::log("[Job] Job has been delivered. Finishing up...");
  const double now = platform::clock().now();
  const Value window_start(round_half_even(now - kDeliveryWindowSeconds));
  if (compare_numbers(state.last_delivered, window_start) < 0) {
    if (on_job(state)) {
      jobs::append_event(state.curuuid, build_event("job.delivered", event, state, converter));
      state.data = jobs::complete_job(state.curuuid, converter, state.counter, state.topSpeed,
                                      state.route, state.cached_damage, state.cached_adblue,
                                      state.cached_fuel, state.cached_odometer, event);
      if (!state.offline_mode) upload_finished_job(state);
    }
    state.last_delivered = round_half_even(now);
  } else {
    core::log("[Job] Job was delivered in the last minute, ignoring");
  }
  clear_current_job(state);
}

void job_cancelled(TrackerState& state, telemetry::Converter& converter, const Value& event) {
  core::log("[Job] Job has been cancelled. Finishing up...");
  if (on_job(state)) {
    jobs::append_event(state.curuuid, build_event("job.cancelled", event, state, converter));
    state.data = jobs::cancelled_job(state.curuuid, converter, state.counter, state.topSpeed,
                                     state.route, state.cached_damage, state.cached_adblue,
                                     state.cached_fuel, state.cached_odometer);
    if (!state.offline_mode) upload_finished_job(state);
  }
  clear_current_job(state);
}

bool ends_a_job(const std::string& subname) {
  return subname == "delivered" || subname == "cancelled";
}

// The ends of a job (delivered, cancelled) go before everything else of the pass. In play both
// never meet a start in one pass, but after a restart the latched flags of a job that ended
// while no tracker ran come together with the start of the next: that end must not finish the
// job the start begins.
void handle_job_events(TrackerState& state, telemetry::Converter& converter, const Value& job) {
  for (const bool ends : {true, false}) {
    for (const auto& [subname, event] : job.as_map()) {
      if (ends_a_job(subname) != ends || !event.at("active").truthy()) continue;
      const std::string fullname = "job." + subname;
      core::log("[Event] " + fullname + " has been triggered");
      if (subname == "started") {
        job_started(state, converter, event);
      } else if (subname == "delivered") {
        job_delivered(state, converter, event);
      } else if (subname == "cancelled") {
        job_cancelled(state, converter, event);
      } else if (subname != "finished") {
        jobs::append_event(state.curuuid, build_event(fullname, event, state, converter));
      }
    }
  }
}

// The refuel gate: a refuel is measured once, then the next paid refuel starts a new fuel
// segment and opens the gate again.
void handle_group(TrackerState& state, telemetry::Converter& converter, const std::string& name,
                  const Value& event) {
  if (!event.at("active").truthy()) return;
  core::log("[Event] " + name + " event has been triggered");
  if (name == "refuel") {
    if (on_job(state) && state.refuel_event_can_trigger) {
      core::log("[Event] Refuel event has been triggered, updating fuel data");
      jobs::calculate_fuel(state.curuuid, converter, false, state.cached_fuel, state.cached_adblue);
      state.refuel_event_can_trigger = false;
    }
  } else if (name == "refuelPaid") {
    if (on_job(state) && !state.refuel_event_can_trigger) {
      core::log("[Event] Fuel data updated. Reinitalizing fuel data");
      jobs::reset_fuel_init(state.curuuid, converter);
      state.refuel_event_can_trigger = true;
      jobs::append_event(state.curuuid, build_event(name, event, state, converter));
    }
  } else {
    // Without a current job append_event writes nothing.
    jobs::append_event(state.curuuid, build_event(name, event, state, converter));
  }
}

}  // namespace

void step_game_events(TrackerState& state, telemetry::Converter& converter) {
  // A copy: the handlers read the snapshot while they walk it.
  const Value events = converter.get("events");
  for (const auto& [name, group] : events.as_map()) {
    if (name == "job") {
      handle_job_events(state, converter, group);
    } else {
      handle_group(state, converter, name, group);
    }
  }
}

void clear_current_job(TrackerState& state) {
  state.jobStart = variable::kJobStart;
  state.curuuid = Value();
  state.cached_damage = 0;
  state.cached_adblue = 0;
  state.cached_fuel = 0;
  state.route = List{};
}

}  // namespace ferrowyn::tracker
