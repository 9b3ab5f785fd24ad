// Writing and reading large job records with our JSON text form, and the same trees with
// RapidJSON's Writer and Document as the yardstick, in the same run. Three records:
//   0: a finished job (10 trailers, 300 events, 10,000 route points) with the figures as the
//      snapshot holds them, rounded to four decimals, which the writer prints by a shortcut;
//   1: the same job with full-precision figures, which go through the general float conversion;
//   2: the running job of the append benchmark (large_job.hpp), the record whose reading the job
//      save waits for.
// Prints the ratios ours / RapidJSON, of the mins and of the medians of repeated runs.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "figures.hpp"
#include "large_job.hpp"
#include "shared/json.hpp"
#include "shared/value.hpp"

namespace ferrowyn {
namespace {

// Positions and figures as the snapshot holds them (floats rounded to 4 decimals), or with all
// their digits.
class Figures {
 public:
  // Both finished jobs start from the same fixed seed and make the same calls in the same order,
  // so they hold the same draws and differ only in rounding. An added or moved draw changes the
  // figures after it.
  explicit Figures(bool rounded) : rounded_(rounded) {}
  double position() { return round(coordinate_(rng_)); }
  double fraction() { return round(unit_(rng_)); }
  // Scales before rounding, so the product has at most four decimals too: a draw of 0.123456789
  // with top 200 gives 24.6913578, kept as 24.6914.
  double amount(double top) { return round(unit_(rng_) * top); }

 private:
  double round(double v) const { return rounded_ ? round_to_decimals(v, 4) : v; }
  bool rounded_;
  std::mt19937_64 rng_{42};
  std::uniform_real_distribution<double> coordinate_{-90000.0, 90000.0};
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
};

// Takes one draw per name, in the order of the list, so the length of the list also decides which
// draws the later figures get.
Map parts(Figures& f, std::initializer_list<const char*> names) {
  Map m;
  for (const char* name : names) m.append_new(name, f.fraction());
  return m;
}

// The members of a braced list are evaluated left to right, which fixes the order of the draws:
// trailers, events, route, then the truck's damage. Figures written as literals bypass the
// rounding and are the same in both jobs.
Value make_finished_job(bool rounded) {
  Figures f(rounded);
  List trailers;
  for (int i = 0; i < 10; ++i) {
    trailers.push_back(Map{
        {"unique_id", "scs.box.krone_profiliner"},
        {"name", "Krone Profi Liner"},
        {"body_type", "curtainside"},
        {"chain_type", "single"},
        {"wheel_count", 6},
        {"brand", Map{{"unique_id", "krone"}, {"name", "Krone"}}},
        {"license_plate", "WOB-K " + std::to_string(1000 + i)},
        {"license_plate_country", Map{{"unique_id", "germany"}, {"name", "Germany"}}},
        {"current_damage", parts(f, {"cargo", "chassis", "wheels", "body"})},
        {"total_damage", Map{{"cargo", 0}, {"chassis", 0}, {"wheels", 0}, {"body", 0}}},
    });
  }
  // The event loop picks from this table with a literal 8, so a change in the number of entries
  // must be made there as well.
  static const char* const kEventTypes[] = {"job.started", "fine",     "tollgate", "ferry",
                                            "refuel",      "speeding", "train",    "teleport"};
  List events;
  for (int i = 0; i < 300; ++i) {
    // The minute is 10 + i % 50, which stays within 10 to 59 and so has two digits without
    // padding; it wraps at i = 50 while "time" keeps growing. The amount repeats below 5000: i =
    // 136 gives 5032 % 5000 = 32. The target's literal is split because a hex escape takes in
    // every hex digit that follows, and the "be" after \xb8 would become part of it.
    events.push_back(Map{
        {"location", Map{{"x", f.position()}, {"y", f.amount(200)}, {"z", f.position()}}},
        {"real_time", "2024-05-01T17:" + std::to_string(10 + i % 50) + ":09Z"},
        {"time", 12 * i},
        {"type", kEventTypes[i % 8]},
        {"meta", Map{{"amount", i * 37 % 5000},
                     {"offence", i % 2 == 0 ? "speeding_camera" : "red_signal"},
                     {"speed_limit", f.amount(36.1)},
                     {"max_speed", f.amount(40.0)},
                     {"source", "Berlin"},
                     {"target",
                      "K\xc3\xb8"
                      "benhavn"}}},
    });
  }
  List route;
  route.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    // Points lie two seconds apart: the last, i = 9999, is at 1714603587, just before the job's
    // stop_time, and still fits a 32-bit int.
    route.push_back(Map{{"x", f.position()}, {"z", f.position()}, {"time", 1714583589 + 2 * i}});
  }
  // Used for both destination and source, so it is copied into each and must not be moved from.
  Map city_company{{"city", Map{{"id", "berlin"}, {"name", "Berlin"}}},
                   {"company", Map{{"id", "tradeaux"}, {"name", "Tradeaux"}}}};
  // The three large lists are moved in, which spares a copy of each into its entry; they must not
  // be read after this.
  Map data{
      {"adblue_used", 12.3456},
      {"cargo",
       Map{{"damage", 0.0123}, {"id", "electronics"}, {"mass", 17250.0}, {"name", "Electronics"}}},
      {"destination", city_company},
      {"driven_distance", 1234.5678},
      {"fuel_used", 456.789},
      {"game", Map{{"id", 1},
                   {"name", "eut2"},
                   {"config", Map{{"has_police_enabled", true}, {"language", "de_de"}}}}},
      {"is_late", false},
      {"is_special", false},
      {"market", "cargo_market"},
      {"multiplayer", Map{{"mode", "truckersmp"},
                          {"meta", Map{{"player_id", 123456}, {"server", "Simulation 1"}}}}},
      {"planned_distance", 1250},
      {"source", city_company},
      {"start_time", 1714583589.123456},
      {"stop_time", 1714603589.654321},
      {"time_spent", 20000},
      {"trailers", std::move(trailers)},
      {"truck",
       Map{{"id", "vehicle.scania.s_2016"},
           {"initial_odometer", 123456.7891},
           {"average_speed", 72.5},
           {"average_speed_count", 40000},
           {"average_speed_readings", 2900000.1234},
           {"top_speed", 89.9},
           {"name", "S"},
           {"odometer", 124691.3569},
           {"wheel_count", 6},
           {"brand", Map{{"id", "scania"}, {"name", "Scania"}}},
           {"current_damage", parts(f, {"cabin", "chassis", "engine", "transmission", "wheels"})},
           {"licence_plate",
            Map{{"country", Map{{"id", "germany"}, {"name", "Germany"}}}, {"text", "B-FW 641"}}},
           {"total_damage", parts(f, {"cabin", "chassis", "engine", "transmission", "wheels"})}}},
      {"mods", List{Map{{"name", "Realistic Physics"}, {"package", "mod_workshop_package"}}}},
      {"events", std::move(events)},
      {"route", std::move(route)},
  };
  // The steam_id is too large for a double to hold exactly, so it is given as a 64-bit integer to
  // keep its digits.
  return Map{{"object", "event"},
             {"type", "job.delivered"},
             {"uuid", "3f1c2b7e-9a4d-4e6f-8b2a-1c0d9e8f7a6b"},
             {"version", "0.6.41-beta"},
             {"driver", Map{{"steam_id", uint64_t{76561198012345678u}}, {"username", "driver"}}},
             {"data", std::move(data)}};
}

// Must agree with the entries of kTrees, kTexts and main's kNames, which are indexed by the same
// record number without a bounds check.
constexpr int kRecords = 3;

// The first call builds all three trees, whichever is asked for; later calls only index them. The
// reference stays valid until the program ends.
const Value& record(int which) {
  static const Value kTrees[] = {make_finished_job(true), make_finished_job(false),
                                 bench::large_running_job()};
  return kTrees[which];
}

// Our writer makes the texts, once, and both readers parse these same bytes, so their times
// compare like with like.
const std::string& record_text(int which) {
  static const std::string kTexts[] = {to_json(record(0)), to_json(record(1)), to_json(record(2))};
  return kTexts[which];
}

// Copies a tree depth first. Strings, keys and child arrays live in the allocator's pool, so the
// result doesn't refer to v but must not outlive a. The casts of the integers select RapidJSON's
// 64-bit constructors explicitly.
rapidjson::Value to_rapid(const Value& v, rapidjson::Document::AllocatorType& a) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return rapidjson::Value();
    case Value::Kind::kBool:
      return rapidjson::Value(v.as_bool());
    case Value::Kind::kInt:
      return rapidjson::Value(static_cast<int64_t>(v.as_int()));
    case Value::Kind::kUint:
      return rapidjson::Value(static_cast<uint64_t>(v.as_uint()));
    case Value::Kind::kFloat:
      return rapidjson::Value(v.as_double());
    case Value::Kind::kString:
      // Passing the allocator makes RapidJSON copy the characters instead of keeping a pointer to
      // them, and the explicit size keeps any NUL inside the string.
      return rapidjson::Value(v.as_string().c_str(),
                              static_cast<rapidjson::SizeType>(v.as_string().size()), a);
    case Value::Kind::kList: {
      rapidjson::Value list(rapidjson::kArrayType);
      for (const Value& item : v.as_list()) list.PushBack(to_rapid(item, a), a);
      return list;
    }
    case Value::Kind::kMap: {
      rapidjson::Value map(rapidjson::kObjectType);
      for (const auto& [key, item] : v.as_map()) {
        // AddMember appends without looking for an equal key, so the members keep the order in
        // which our map yields them.
        map.AddMember(
            rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), a),
            to_rapid(item, a), a);
      }
      return map;
    }
  }
  // Each case above returns, so only a kind without a case gets here, and it becomes null.
  return rapidjson::Value();
}

// The tree is fetched before the loop. The output string is allocated and freed in every pass, as
// the RapidJSON side does with its buffer.
void WriteOurs(benchmark::State& state) {
  const Value& tree = record(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = to_json(tree);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

void WriteRapidJson(benchmark::State& state) {
  rapidjson::Document doc;
  // Assigns through the base class to replace only the document's root value; the document keeps
  // the allocator that owns the converted nodes. The conversion stays outside the timed loop.
  static_cast<rapidjson::Value&>(doc) =
      to_rapid(record(static_cast<int>(state.range(0))), doc.GetAllocator());
  size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  // Counts RapidJSON's own output size, which need not equal ours, so the printed byte rates can
  // differ from the time ratios.
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

void ReadOurs(benchmark::State& state) {
  const std::string& text = record_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Value v = parse_json(text);
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

// The flags are a template parameter because Parse takes them at compile time.
template <unsigned kFlags>
void ReadRapidJson(benchmark::State& state) {
  const std::string& text = record_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse<kFlags>(text.c_str(), text.size());
    if (doc.HasParseError()) state.SkipWithError("RapidJSON refused the text");
    benchmark::DoNotOptimize(&doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

// DenseRange includes both ends, giving the arguments 0, 1 and 2 and names such as "WriteOurs/1",
// which main looks up. The unit must be the same for all, since FigureReporter divides times
// already converted to each benchmark's unit.
void each_record(benchmark::internal::Benchmark* b) {
  b->DenseRange(0, kRecords - 1)->Unit(benchmark::kMillisecond);
  bench::repeat(b);
}

// Each reader drops its tree inside the timing: ours node by node, RapidJSON its pool.
BENCHMARK(WriteOurs)->Apply(each_record);
BENCHMARK(WriteRapidJson)->Apply(each_record);
BENCHMARK(ReadOurs)->Apply(each_record);
// Without Name the template argument would be part of the benchmark's name, and main's lookup of
// "ReadRapidJson/0" would find nothing.
BENCHMARK(ReadRapidJson<rapidjson::kParseDefaultFlags>)->Name("ReadRapidJson")->Apply(each_record);
// Correctly rounded floats, as our reader gives them.
BENCHMARK(ReadRapidJson<rapidjson::kParseFullPrecisionFlag>)
    ->Name("ReadRapidJsonFullPrecision")
    ->Apply(each_record);

}  // namespace
}  // namespace ferrowyn

int main(int argc, char** argv) {
  argv = ferrowyn::bench::initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  static const char* const kNames[] = {"finished job, four decimals",
                                       "finished job, full precision",
                                       "running job of the append benchmark"};
  // Asking for the sizes builds every tree and text here, before the first benchmark runs, so none
  // of that work falls into a measured run.
  for (int i = 0; i < ferrowyn::kRecords; ++i) {
    std::printf("record %d (%s): %zu bytes of JSON text\n", i, kNames[i],
                ferrowyn::record_text(i).size());
  }
  ferrowyn::bench::FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nours / RapidJSON, %d runs\n", ferrowyn::bench::kRepetitions);
  // A ratio above 1 means ours is slower: 12 ms against 8 ms prints 1.50. Where a command-line
  // filter left out either side, its ratio line is not printed, though the record's heading still
  // is.
  for (int i = 0; i < ferrowyn::kRecords; ++i) {
    const std::string arg = "/" + std::to_string(i);
    std::printf("record %d, %s\n", i, kNames[i]);
    reporter.print_ratio("  write: Writer", "WriteOurs" + arg, "WriteRapidJson" + arg);
    reporter.print_ratio("  read: Document", "ReadOurs" + arg, "ReadRapidJson" + arg);
    reporter.print_ratio("  read: Document, full precision", "ReadOurs" + arg,
                         "ReadRapidJsonFullPrecision" + arg);
  }
  benchmark::Shutdown();
  return 0;
}
