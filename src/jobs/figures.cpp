// Working values of a running job kept in its record: truck start values, fuel segments and the
// state saved when the game closes.
#include <utility>

#include "jobs/restore.hpp"

namespace ferrowyn::jobs {

// Loads a job's record, changes its working values in memory and saves as the last step, so a
// throw on the way leaves the stored file as it was. The levels set by reset_fuel_init open a fuel
// segment; calculate_fuel measures against them without moving them.
void reset_fuel_init(const Value& job_id, Converter& converter) {
  Value record = open_job(job_id);
  Value& temp = record.at("data").at("temp_data");
  temp.as_map().set("truck_fuel", converter.get("truck.fuel.value"));
  temp.as_map().set("adblue", converter.get("truck.adBlue.value"));
  save_job(job_id, std::move(record));
}

void assign_truck_odometer_inital(const Value& job_id, Converter& converter) {
  Value record = open_job(job_id);
  Value& data = record.at("data");
  Map& temp = data.at("temp_data").as_map();
  temp.set("truck_odometer", converter.get("truck.odometer"));
  data.at("truck").as_map().set("initial_odometer", converter.get("truck.odometer"));
  // When a job is cancelled, finish reads this flag to decide whether distance can be counted from
  // initial_odometer.
  temp.set("truck_odometer_fuel_initial", true);
  save_job(job_id, std::move(record));
}

std::optional<std::pair<Value, Value>> calculate_fuel(const Value& job_id, Converter& converter,
                                                      bool _return, const Value& cached_fuel,
                                                      const Value& cached_adblue) {
  // A null or empty id returns before the record or the converter is read.
  if (!job_id.truthy()) return std::nullopt;
  Value record = open_job(job_id);
  Map& data = record.at("data").as_map();
  const Value fuel_sum = data.at("fuel_used");
  const Value adblue_sum = data.at("adblue_used");

  // Only cached_fuel decides whether the cached levels stand in for the snapshot's.
  Value fuel_level;
  Value adblue_level;
  if (cached_fuel.truthy()) {
    fuel_level = cached_fuel;
    adblue_level = cached_adblue;
  } else {
    fuel_level = converter.get("truck.fuel.value");
    adblue_level = converter.get("truck.adBlue.value");
  }
  const Map& temp = data.at("temp_data").as_map();
  // Start minus current level: 400.5 against 388.0 adds 12.5, and a second saving call without
  // reset_fuel_init adds the same 12.5 again. Refuelling above the start level makes the segment
  // negative.
  const Value fuel_segment = subtract(temp.at("truck_fuel"), fuel_level);
  const Value adblue_segment = subtract(temp.at("adblue"), adblue_level);
  data.set("fuel_used", add(fuel_sum, fuel_segment));
  data.set("adblue_used", add(adblue_sum, adblue_segment));

  // finish uses this form because it holds its own copy of the record and saves that itself.
  if (_return) return std::make_pair(data.at("fuel_used"), data.at("adblue_used"));
  save_job(job_id, std::move(record));
  return std::nullopt;
}

// Needs temp_data, which finish erases, so a finished job fails here before anything is written.
void cache_data_on_sdk_shutdown(const Value& name, const Value& counter, const Value& last_position,
                                const Value& route) {
  Value record = open_job(name);
  Map& temp = record.at("data").at("temp_data").as_map();
  temp.set("counter", counter);
  temp.set("last_position", last_position);
  temp.set("route", route);
  save_job(name, std::move(record));
}

}  // namespace ferrowyn::jobs
