// Steps 5 to 7 of the tracking pass: taking up an interrupted job, accounting the current job
// (speed, job time, truck data, damage and repairs, teleports, speeding) and remembering where
// the truck was.

#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "shared/core.hpp"
#include "shared/value.hpp"
#include "shared/variable.hpp"
#include "tracker/job_state.hpp"
#include "tracker/steps.hpp"

namespace ferrowyn::tracker {
namespace {

struct CountedPart {
  std::string_view part;  // counter field of the accumulated increase
  std::string_view last;  // counter field of the last value seen
  std::string_view key;   // telemetry damage key
};

// Walked in this order; the repair records follow it.
constexpr std::array<CountedPart, 5> kCounting = {{
    {"cabin", "lcabin", "truck.cabin.damage"},
    {"chassis", "lchassis", "truck.chassis.damage"},
    {"engine", "lengine", "truck.engine.damage"},
    {"transmission", "ltransmission", "truck.transmission.damage"},
    {"wheels", "lwheels", "truck.wheels.damage"},
}};

// compare_numbers ranks NaN level with everything; these comparisons hold for no NaN operand,
// so a NaN damage reads as a repair and a NaN limit as no limit crossed.
bool has_nan(const Value& a, const Value& b) {
  return (a.is_float() && std::isnan(a.as_double())) || (b.is_float() && std::isnan(b.as_double()));
}
bool number_gt(const Value& a, const Value& b) {
  return !has_nan(a, b) && compare_numbers(a, b) > 0;
}
bool number_ge(const Value& a, const Value& b) {
  return !has_nan(a, b) && compare_numbers(a, b) >= 0;
}
bool number_eq(const Value& a, const Value& b) {
  return !has_nan(a, b) && compare_numbers(a, b) == 0;
}

constexpr std::array<std::string_view, 3> kAxes = {"x", "y", "z"};
constexpr std::array<std::string_view, 3> kPositionKeys = {"truck.position.X", "truck.position.Y",
                                                           "truck.position.Z"};

// A jump of at least this much on one axis between two passes is a teleport.
constexpr int kTeleportDistance = 100;
// Job time a speeding episode must last to be recorded.
constexpr int kMinSpeedingSeconds = 10;
// Job time after which the truck's start values are taken.
constexpr int kTruckDataSeconds = 10;

void check_teleport(TrackerState& state, telemetry::Converter& converter) {
  if (state.last_position.is_null()) return;
  bool jumped = false;
  for (size_t i = 0; i < kAxes.size() && !jumped; ++i) {
    Value moved =
        absolute(subtract(converter.get(kPositionKeys[i]), state.last_position.at(kAxes[i])));
    jumped = number_ge(moved, Value(kTeleportDistance));
  }
  if (!jumped) return;
  if (state.jobAutoLoaded) {
    // A quick job puts the truck at the job's start: that first jump is not the driver's.
    core::log("[Teleport] First Teleport detected as it was auto loaded. Ignoring...");
    state.jobAutoLoaded = false;
    state.route = List{};
    return;
  }
  core::log("[Teleport] Detected teleport");
  jobs::append_event(state.curuuid, build_event("teleport", state.last_position, state, converter));
}

void track_speeding(TrackerState& state, telemetry::Converter& converter) {
  const Value& speed = state.curSpeed;
  const Value& limit = state.speedLimit;
  Value& episode = state.overspeed;
  if (number_gt(speed, limit) && !number_eq(limit, Value(0))) {
    if (number_eq(episode.at("start"), Value(0))) {
      episode = Value(Map{{"speed_limit", limit},
                          {"max_speed", speed},
                          {"start", state.jobTime},
                          {"from_x", converter.get("truck.position.X")},
                          {"from_y", converter.get("truck.position.Y")},
                          {"from_z", converter.get("truck.position.Z")}});
    } else if (number_gt(speed, episode.at("max_speed"))) {
      episode.as_map().set("max_speed", speed);
    }
    return;
  }
  if (number_eq(episode.at("start"), Value(0))) return;
  if (number_ge(subtract(state.jobTime, episode.at("start")), Value(kMinSpeedingSeconds))) {
    core::log("[Jobs] Overspeed detected");
    jobs::append_event(state.curuuid, build_event("speeding", episode, state, converter));
  }
  state.overspeed = variable::make_overspeed();
}

}  // namespace

void step_resume(TrackerState& state, telemetry::Converter& converter) {
  if (!job_loaded(converter)) return;
  if (converter.get("game.paused").truthy()) return;
  if (!state.restore_job) return;

  core::log("[Jobs] Game on job. Looking for jobs to restore...");
  apply_restored_job(state, jobs::reload(converter));
  state.restore_job = false;
  if (!state.curuuid.truthy()) core::log("[Jobs] No jobs to restore");
}

void step_accounting(TrackerState& state, telemetry::Converter& converter) {
  if (number_eq(state.jobStart, Value(variable::kJobStart))) return;
  if (converter.get("game.paused").truthy()) return;

  state.curSpeed = absolute(converter.get("truck.speed"));
  if (number_gt(state.curSpeed, state.topSpeed)) state.topSpeed = state.curSpeed;
  state.speedLimit = converter.get("navigation.speedLimit");

  const Value now(platform::clock().now());
  Map& counter = state.counter.as_map();
  counter.set("speed", add(counter.at("speed"), state.curSpeed));
  counter.set("record", add(counter.at("record"), Value(1)));
  counter.set("lrecord", now);

  // At most one tick a pass: time beyond the tick, and paused time, is not caught up.
  if (number_ge(subtract(now, counter.at("trecord")), Value(1))) {
    state.jobTime = add(state.jobTime, Value(1));
    counter.set("trecord", now);
  }

  if (state.oncePerJob && number_ge(state.jobTime, Value(kTruckDataSeconds))) {
    core::log("[Jobs] Job has been active for 10 seconds. Grabbing Truck data...");
    jobs::assign_truck_odometer_inital(state.curuuid, converter);
    jobs::reset_fuel_init(state.curuuid, converter);
    state.oncePerJob = false;
  }

  for (const CountedPart& part : kCounting) {
    Value damage = converter.get(part.key);
    Value increase = subtract(damage, counter.at(part.last));
    if (number_ge(increase, Value(0))) {
      counter.set(part.part, add(counter.at(part.part), increase));
    } else {
      jobs::append_event(state.curuuid, build_event("repair", Value(), state, converter));
    }
    counter.set(part.last, std::move(damage));
  }

  check_teleport(state, converter);
  track_speeding(state, converter);
}

void step_remember_position(TrackerState& state, telemetry::Converter& converter) {
  state.last_position = Value(Map{{"x", converter.get("truck.position.X")},
                                  {"y", converter.get("truck.position.Y")},
                                  {"z", converter.get("truck.position.Z")}});
}

}  // namespace ferrowyn::tracker
