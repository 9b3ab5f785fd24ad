// Finishing a job: its final figures, written once into the job file.
#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "shared/failure.hpp"

namespace ferrowyn::jobs {

namespace {

// Turns a running job's record into its final form, for delivered and cancelled jobs alike. Both
// public entry points pass through finish, which loads the record, derives distance, fuel, times
// and damage from the start values in temp_data, then drops temp_data and saves once. A throw
// before that save leaves the stored job unfinished, and finishing the same job twice fails
// because temp_data is gone.
constexpr const char* kTruckParts[] = {"cabin", "chassis", "engine", "transmission", "wheels"};
constexpr const char* kTrailerParts[] = {"chassis", "wheels", "body"};

// Python's round(x, 2): floats to 2 decimals on the exact binary value, integers unchanged.
Value round2(const Value& v) {
  if (v.is_float()) return Value(round_to_decimals(v.as_double(), 2));
  if (v.is_int()) return v;
  // As in Python, a bool rounds to the integer 0 or 1.
  if (v.is_bool()) return Value(v.as_bool() ? 1 : 0);
  throw Failure(FailureKind::kType,
                "type " + std::string(v.kind_name()) + " doesn't define __round__ method");
}

enum class Ending { kDelivered, kCancelled };

Value finish(Ending ending, const Value& job_id, Converter& converter, const Value& counter,
             const Value& topSpeed, const Value& route, const Value& cached_damage,
             const Value& cached_adblue, const Value& cached_fuel, const Value& cached_odometer,
             const Value& event) {
  const bool delivered = ending == Ending::kDelivered;
  // Nothing is written before the save at the end, so the reads of the stored record by
  // calculate_distance and calculate_fuel see the record in hand.
  Value record = open_job(job_id);
  Map& data = record.at("data").as_map();

  // False only for a job cancelled before its truck start values were taken. There is then no
  // baseline, so distance and truck damage totals become 0 and the current odometer serves as the
  // initial one.
  bool taken = true;
  if (!delivered) {
    Map& temp = data.at("temp_data").as_map();
    // A record without the flag counts as having its start values.
    if (!temp.contains("truck_odometer_fuel_initial"))
      temp.set("truck_odometer_fuel_initial", true);
    taken = temp.at("truck_odometer_fuel_initial").truthy();
  }
  const bool has_event = delivered && event.truthy();

  record.as_map().set("type", delivered ? "job.delivered" : "job.cancelled");
  data.at("cargo").as_map().set("damage", cached_damage);

  if (has_event) {
    data.set("driven_distance", event.at("distance"));
  } else if (taken) {
    data.set("driven_distance", calculate_distance(job_id, cached_odometer));
  } else {
    data.set("driven_distance", 0);
  }

  if (delivered) {
    std::optional<std::pair<Value, Value>> used =
        calculate_fuel(job_id, converter, true, cached_fuel, cached_adblue);
    // The returning form gives no pair only for a falsy id; this check keeps the dereferences
    // below valid.
    if (!used) throw Failure(FailureKind::kOther, "no job id to finish");
    data.set("fuel_used", used->first);
    data.set("adblue_used", used->second);
  } else {
    // A cancelled job reports no consumption, even if earlier segments had already been summed.
    data.set("fuel_used", 0);
    data.set("adblue_used", 0);
  }

  // Late means strictly after the expected time; delivery at exactly that time is on time, and
  // without an event the job is never late.
  const bool late = has_event && compare_numbers(data.at("temp_data").at("expected_delivery_time"),
                                                 event.at("deliveredTimestamp")) < 0;
  data.set("is_late", late);

  data.set("stop_time", round_half_even(platform::clock().now()));
  // Uses the rounded stop_time just stored, so the two fields agree.
  data.set("time_spent", subtract(data.at("stop_time"), data.at("start_time")));

  const Value& snapshot_trailers = converter.get("trailers");
  const Map& init = data.at("temp_data").at("trailer_total_damage_init").as_map();
  List& trailers = data.at("trailers").as_list();
  // Trailers are matched by position, so the snapshot and each list in init need an entry for
  // every stored trailer, in the same order.
  for (size_t i = 0; i < trailers.size(); ++i) {
    const Value& s = snapshot_trailers.at(i);
    Map& current = trailers[i].at("current_damage").as_map();
    Map& total = trailers[i].at("total_damage").as_map();
    current.set("cargo", cached_damage);
    for (const char* part : kTrailerParts) current.set(part, s.at(part).at("damage"));
    total.set("cargo", cached_damage);
    for (const char* part : kTrailerParts) {
      // Adds only the damage gained since the start: a total of 2 with damage going from 3 to 5
      // becomes 4. Cargo is overwritten instead of added up.
      total.set(part, add(total.at(part), subtract(current.at(part), init.at(part).at(i))));
    }
  }

  Map& truck = data.at("truck").as_map();
  const Value& speed = counter.at("speed");
  const Value& readings = counter.at("record");
  // speed is a running sum and record the number of readings, so 512.25 over 9 readings gives
  // about 56.92. With no readings the average is 0, which avoids dividing by zero.
  truck.set("average_speed",
            compare_numbers(readings, Value(0)) > 0 ? true_divide(speed, readings) : Value(0));
  truck.set("average_speed_count", speed);
  truck.set("average_speed_readings", readings);
  truck.set("top_speed", topSpeed);
  truck.set("odometer", cached_odometer);
  // Keeps the stored odometers consistent with the driven distance of 0.
  if (!taken) truck.set("initial_odometer", cached_odometer);

  Map& current = truck.at("current_damage").as_map();
  for (const char* part : kTruckParts) {
    current.set(part, converter.get(std::string("truck.") + part + ".damage"));
  }
  Map& total = truck.at("total_damage").as_map();
  const Value& start_damage = data.at("temp_data").at("truck_damage");
  for (const char* part : kTruckParts) {
    if (!taken) {
      total.set(part, 0);
      continue;
    }
    // Each term is rounded to 2 decimals; the difference is not rounded again.
    const Value now = round2(converter.get(std::string("truck.") + part + ".damage"));
    const Value then = round2(start_damage.at(part));
    // Damage of 0.051 at the start and 0.126 now counts as 0.13 - 0.05, about 0.08, not 0.075.
    total.set(part, add(total.at(part), subtract(now, then)));
  }

  data.set("route", route);
  // Must stay after the fuel, lateness and damage steps, which all read temp_data; init and
  // start_damage refer into it.
  data.erase("temp_data");
  save_job(job_id, record);
  return record;
}

}  // namespace

// Reads initial_odometer from the stored file, not from a record the caller is editing. With
// 1500.25 stored, a reading of 1510.25 gives 10.0.
Value calculate_distance(const Value& job_id, const Value& completed_distance) {
  const Value record = open_job(job_id);
  return subtract(completed_distance, record.at("data").at("truck").at("initial_odometer"));
}

Value complete_job(const Value& job_id, Converter& converter, const Value& counter,
                   const Value& topSpeed, const Value& route, const Value& cached_damage,
                   const Value& cached_adblue, const Value& cached_fuel,
                   const Value& cached_odometer, const Value& event) {
  return finish(Ending::kDelivered, job_id, converter, counter, topSpeed, route, cached_damage,
                cached_adblue, cached_fuel, cached_odometer, event);
}

// Passes a null event, since distance and lateness from an event apply only to deliveries.
Value cancelled_job(const Value& job_id, Converter& converter, const Value& counter,
                    const Value& topSpeed, const Value& route, const Value& cached_damage,
                    const Value& cached_adblue, const Value& cached_fuel,
                    const Value& cached_odometer) {
  return finish(Ending::kCancelled, job_id, converter, counter, topSpeed, route, cached_damage,
                cached_adblue, cached_fuel, cached_odometer, Value());
}

}  // namespace ferrowyn::jobs
