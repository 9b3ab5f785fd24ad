// Writing and reading a large finished job record (10 trailers, 300 events, 10,000 route points)
// with our JSON text form, and the same tree with RapidJSON's Writer and Document as a yardstick.
// Prints the time ratios at the end.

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

#include "shared/json.hpp"
#include "shared/value.hpp"

namespace ferrowyn {
namespace {

// Positions and figures as the snapshot holds them: floats rounded to 4 decimals.
class Figures {
 public:
  double position() { return round_to_decimals(coordinate_(rng_), 4); }
  double fraction() { return round_to_decimals(unit_(rng_), 4); }
  double amount(double top) { return round_to_decimals(unit_(rng_) * top, 4); }

 private:
  std::mt19937_64 rng_{42};
  std::uniform_real_distribution<double> coordinate_{-90000.0, 90000.0};
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
};

Map parts(Figures& f, std::initializer_list<const char*> names) {
  Map m;
  for (const char* name : names) m.append_new(name, f.fraction());
  return m;
}

Value make_finished_job() {
  Figures f;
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
  static const char* const kEventTypes[] = {"job.started", "fine",     "tollgate", "ferry",
                                            "refuel",      "speeding", "train",    "teleport"};
  List events;
  for (int i = 0; i < 300; ++i) {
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
    route.push_back(Map{{"x", f.position()}, {"z", f.position()}, {"time", 1714583589 + 2 * i}});
  }
  Map city_company{{"city", Map{{"id", "berlin"}, {"name", "Berlin"}}},
                   {"company", Map{{"id", "tradeaux"}, {"name", "Tradeaux"}}}};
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
  return Map{{"object", "event"},
             {"type", "job.delivered"},
             {"uuid", "3f1c2b7e-9a4d-4e6f-8b2a-1c0d9e8f7a6b"},
             {"version", "0.6.41-beta"},
             {"driver", Map{{"steam_id", uint64_t{76561198012345678u}}, {"username", "driver"}}},
             {"data", std::move(data)}};
}

const Value& record() {
  static const Value kRecord = make_finished_job();
  return kRecord;
}

const std::string& record_text() {
  static const std::string kText = to_json(record());
  return kText;
}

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
        map.AddMember(
            rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), a),
            to_rapid(item, a), a);
      }
      return map;
    }
  }
  return rapidjson::Value();
}

void WriteOurs(benchmark::State& state) {
  const Value& tree = record();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = to_json(tree);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(WriteOurs)->Unit(benchmark::kMillisecond);

void WriteRapidJson(benchmark::State& state) {
  rapidjson::Document doc;
  static_cast<rapidjson::Value&>(doc) = to_rapid(record(), doc.GetAllocator());
  size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(WriteRapidJson)->Unit(benchmark::kMillisecond);

void ReadOurs(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) {
    Value v = parse_json(text);
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(ReadOurs)->Unit(benchmark::kMillisecond);

template <unsigned kFlags>
void ReadRapidJson(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse<kFlags>(text.c_str(), text.size());
    if (doc.HasParseError()) state.SkipWithError("RapidJSON refused the text");
    benchmark::DoNotOptimize(&doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(ReadRapidJson<rapidjson::kParseDefaultFlags>)
    ->Name("ReadRapidJson")
    ->Unit(benchmark::kMillisecond);
// Correctly rounded floats, as our reader gives them.
BENCHMARK(ReadRapidJson<rapidjson::kParseFullPrecisionFlag>)
    ->Name("ReadRapidJsonFullPrecision")
    ->Unit(benchmark::kMillisecond);

// Keeps each run's real time per iteration so that main can print the ratios of the medians.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.run_name.str()].push_back(run.GetAdjustedRealTime());
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
  }

  // NaN when the benchmark did not run.
  double median(const std::string& name) {
    if (auto m = medians_.find(name); m != medians_.end()) return m->second;
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return std::nan("");
    std::vector<double>& t = it->second;
    std::sort(t.begin(), t.end());
    return t.size() % 2 == 1 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> medians_;
};

}  // namespace
}  // namespace ferrowyn

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("record: %zu bytes of JSON text\n", ferrowyn::record_text().size());
  ferrowyn::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* ours, const char* theirs) {
    const double r = reporter.median(ours) / reporter.median(theirs);
    if (!std::isnan(r)) std::printf("%s / %s = %.2f (medians)\n", ours, theirs, r);
  };
  ratio("WriteOurs", "WriteRapidJson");
  ratio("ReadOurs", "ReadRapidJson");
  ratio("ReadOurs", "ReadRapidJsonFullPrecision");
  benchmark::Shutdown();
  return 0;
}
