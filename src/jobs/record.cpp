// Creation of job records from the telemetry snapshot, and the events appended to them.
#include <string_view>
#include <utility>

#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "shared/core.hpp"
#include "shared/failure.hpp"
#include "shared/variable.hpp"
#include "shared/version.hpp"
#include "telemetry/sdk.hpp"

namespace ferrowyn::jobs {

namespace {

// The value under a dotted key inside one snapshot map (a trailer record), as Converter::get
// finds it in the whole snapshot.
const Value& lookup(const Value& root, std::string_view key) {
  // Goes down one map per key part and returns a reference into root, so root must outlive the
  // result. A key without a dot, such as "bodyType", is found in the first round.
  const Value* node = &root;
  size_t start = 0;
  while (true) {
    const size_t dot = key.find('.', start);
    // For "model.id" the first round takes five characters from 0, "model"; the second starts at
    // 6, finds no dot and takes the rest, "id".
    node = &node->at(key.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return *node;
    start = dot + 1;
  }
}

// Does not look at whether the trailer is attached, so every slot gets an entry. The key names
// differ from the truck's (unique_id against id, license_plate against licence_plate), and readers
// of the record depend on them as they stand.
Value trailer_entry(const Value& t) {
  return Value(Map{
      {"unique_id", lookup(t, "model.id")},
      {"name", lookup(t, "model.name")},
      {"body_type", lookup(t, "bodyType")},
      {"chain_type", lookup(t, "chainType")},
      {"wheel_count", lookup(t, "wheels.count")},
      {"brand", Map{{"unique_id", lookup(t, "make.id")}, {"name", lookup(t, "make.name")}}},
      {"license_plate", lookup(t, "licensePlate.value")},
      {"license_plate_country", Map{{"unique_id", lookup(t, "licensePlate.country.id")},
                                    {"name", lookup(t, "licensePlate.country.name")}}},
      {"current_damage", Map{{"cargo", lookup(t, "cargo.damage")},
                             {"chassis", lookup(t, "chassis.damage")},
                             {"wheels", lookup(t, "wheels.damage")},
                             {"body", lookup(t, "body.damage")}}},
      {"total_damage", Map{{"cargo", 0}, {"chassis", 0}, {"wheels", 0}, {"body", 0}}},
  });
}

// Called twice for a new record: once for current_damage, which finishing overwrites, and once for
// temp_data, which keeps the start values to subtract.
Value truck_damage(Converter& c) {
  return Value(Map{{"cabin", c.get("truck.cabin.damage")},
                   {"chassis", c.get("truck.chassis.damage")},
                   {"engine", c.get("truck.engine.damage")},
                   {"transmission", c.get("truck.transmission.damage")},
                   {"wheels", c.get("truck.wheels.damage")}});
}

// The side is "source" or "destination" and becomes part of the telemetry key, as in
// "job.source.city.id".
Value place(Converter& c, const char* side) {
  const std::string p = std::string("job.") + side;
  return Value(Map{
      {"city", Map{{"id", c.get(p + ".city.id")}, {"name", c.get(p + ".city.name")}}},
      {"company", Map{{"id", c.get(p + ".company.id")}, {"name", c.get(p + ".company.name")}}},
  });
}

}  // namespace

// Builds the record in memory and writes no file. The converter cannot be const, because reading
// the game config changes the snapshot.
Value get_first_generate_data(Converter& converter, const Value& curuuid, const Value& event) {
  Converter& c = converter;
  List trailers;
  for (const Value& t : c.get("trailers").as_list()) trailers.push_back(trailer_entry(t));

  // The maps keep the order in which keys are added, and that order shows in the stored record.
  // Moving a line changes the output.
  Map record;
  record.append_new("object", "event");
  // The type of an unfinished job; finishing replaces it with job.delivered or job.cancelled.
  record.append_new("type", "job.restore");
  record.append_new("uuid", curuuid.to_text());
  record.append_new("version", get_tracker_version());
  record.append_new("driver",
                    Map{{"steam_id", c.get("steam.id")}, {"username", c.get("steam.name")}});

  Map data;
  data.append_new("adblue_used", 0);
  data.append_new("cargo", Map{{"damage", c.get("job.cargo.damage")},
                               {"id", c.get("job.cargo.id")},
                               {"mass", c.get("job.cargo.mass")},
                               {"name", c.get("job.cargo.name")}});
  data.append_new("destination", place(c, "destination"));
  // The zeros here and below hold the key's place until finishing puts in the figures.
  data.append_new("driven_distance", 0);
  data.append_new("fuel_used", 0);
  // Adds config to the snapshot's own game record, which the rest of the pass sees.
  data.append_new("game", telemetry::get_game_config(c.get("game.game")));
  data.append_new("is_late", false);
  data.append_new("is_special", c.get("job.isSpecial"));
  data.append_new("market", c.get("job.market"));
  data.append_new("multiplayer", telemetry::get_multiplayer_status(c));
  data.append_new("planned_distance", c.get("job.plannedDistance"));
  data.append_new("source", place(c, "source"));
  // Kept with its fraction of a second, which later shows in time_spent. The stop time stays empty
  // until the job is finished.
  data.append_new("start_time", platform::clock().now());
  data.append_new("stop_time", Value());
  data.append_new("time_spent", 0);
  data.append_new("trailers", std::move(trailers));

  Map truck;
  truck.append_new("id", c.get("truck.model.id"));
  // Both odometer fields start from the same reading. Finishing moves odometer on, and the
  // distance is counted from initial_odometer.
  truck.append_new("initial_odometer", c.get("truck.odometer"));
  truck.append_new("average_speed", 0);
  truck.append_new("average_speed_count", 0);
  truck.append_new("average_speed_readings", 0);
  truck.append_new("top_speed", 0);
  truck.append_new("name", c.get("truck.model.name"));
  truck.append_new("odometer", c.get("truck.odometer"));
  truck.append_new("wheel_count", c.get("truck.wheels.count"));
  truck.append_new("brand",
                   Map{{"id", c.get("truck.make.id")}, {"name", c.get("truck.make.name")}});
  truck.append_new("current_damage", truck_damage(c));
  truck.append_new("licence_plate",
                   Map{{"country", Map{{"id", c.get("truck.licensePlate.country.id")},
                                       {"name", c.get("truck.licensePlate.country.name")}}},
                       {"text", c.get("truck.licensePlate.value")}});
  truck.append_new(
      "total_damage",
      Map{{"cabin", 0}, {"chassis", 0}, {"engine", 0}, {"transmission", 0}, {"wheels", 0}});
  data.append_new("truck", std::move(truck));
  data.append_new("mods", telemetry::get_mods(c.get("game.game")));
  // An empty event adds nothing, so the list does not begin with a blank entry.
  data.append_new("events", event.truthy() ? List{event} : List{});

  // Working values for the time the job runs. Finishing needs them and then removes the whole
  // group, which is why a record can be finished only once.
  Map temp;
  // False means the truck data has not been taken yet; a job cancelled in this state gets distance
  // 0.
  temp.append_new("truck_odometer_fuel_initial", false);
  temp.append_new("counter", variable::make_counter());
  // The starting levels for the consumption: 50.25 here and 49.5 at delivery give 0.75 used.
  temp.append_new("adblue", c.get("truck.adBlue.value"));
  temp.append_new("expected_delivery_time", c.get("job.expectedDeliveryTimestamp"));
  temp.append_new("truck_damage", truck_damage(c));
  temp.append_new("truck_fuel", c.get("truck.fuel.value"));
  temp.append_new(
      "trailer_total_damage_init",
      Map{{"cargo", List{}}, {"chassis", List{}}, {"wheels", List{}}, {"body", List{}}});
  data.append_new("temp_data", std::move(temp));

  // Damage at job start of every trailer slot, one list per part.
  Map& init = data.at("temp_data").at("trailer_total_damage_init").as_map();
  const Value& snapshot_trailers = c.get("trailers");
  const size_t slots = data.at("trailers").as_list().size();
  // Position i in each of the four lists belongs to trailer i of the record. Leaving out a slot,
  // even an unattached one, would shift the start values of all later trailers.
  for (size_t i = 0; i < slots; ++i) {
    const Value& t = snapshot_trailers.at(i);
    for (const char* part : {"cargo", "chassis", "wheels", "body"}) {
      init.at(part).as_list().push_back(lookup(t, std::string(part) + ".damage"));
    }
  }

  // Must come after the loop, since init refers into data until then.
  record.append_new("data", std::move(data));
  return Value(std::move(record));
}

// The name serves both as file name and as the record's uuid. An existing job of that name is
// replaced.
void generate(const Value& name, Converter& converter, const Value& event) {
  job_path(name);  // refuses an id that is not a plain file name before anything happens
  if (!platform::is_directory(JOBRESTORE_DIR())) {
    platform::make_directories(JOBRESTORE_DIR());
    core::log("[Core] Ferrowyn Directory not found, generating...");
  }
  // The record is complete before save_job runs, so a failed telemetry lookup leaves an earlier
  // file as it was.
  save_job(name, get_first_generate_data(converter, name, event));
  core::log("[Job] Job File Generated");
}

void append_event(const Value& name, const Value& event) {
  const std::string text = name.to_text();
  // An empty id or the text "None" stands for no running job; the event is dropped without a log
  // line.
  if (text.empty() || text == "None") return;
  core::log("[Event] Appending event to job");
  // Reads, extends and writes back the whole record. Code that keeps an older copy and saves it
  // afterwards would lose this event. The type is not checked, so a finished record also takes
  // events.
  Value record = open_job(name);
  record.at("data").at("events").as_list().push_back(event);
  save_job(name, std::move(record));
}

}  // namespace ferrowyn::jobs
