// Running figures of a stored job: truck start values, fuel segments, state saved at shutdown.
#include <functional>

#include <gtest/gtest.h>

#include "jobs/jobs_test_support.hpp"
#include "jobs/restore.hpp"
#include "shared/json.hpp"
#include "shared/variable.hpp"

namespace ferrowyn::jobs {
namespace {

using test::failure_of;
using test::keys;

const std::vector<std::string> kTempKeys = {
    "truck_odometer_fuel_initial", "counter",      "adblue",
    "expected_delivery_time",      "truck_damage", "truck_fuel",
    "trailer_total_damage_init"};

// A job created at fuel 400.5 and AdBlue 50.25 (odometer 1500.25); `now_` is a later pass at
// fuel 380.25, AdBlue 49.5 and odometer 1510.25.
class FiguresTest : public test::JobFolderTest {
 protected:
  FiguresTest() {
    test::fill(start_);
    test::fill(now_);
    now_.set("truck.fuel.value", 380.25).set("truck.adBlue.value", 49.5);
    now_.set("truck.odometer", 1510.25);
  }
  void new_job(const Value& id = Value("job")) { generate(id, start_.converter()); }
  Value stored(const char* key) const { return open_job(Value("job")).at("data").at(key); }
  Value temp() const { return stored("temp_data"); }
  std::string file_text() const { return platform::read_file(file("job.job")); }

  test::ScopedDocuments documents_{root_.path()};
  test::Snapshot start_;
  test::Snapshot now_;
};

TEST_F(FiguresTest, CalculateFuelChoosesItsLevels) {
  struct Case {
    const char* name;
    Value cached_fuel;
    Value cached_adblue;
    const char* fuel_used;
    const char* adblue_used;
  } cases[] = {
      // Without a truthy cached fuel the snapshot gives both levels.
      {"no cache", Value(), Value(), "20.25", "0.75"},
      {"null fuel, adblue given", Value(), Value(10.5), "20.25", "0.75"},
      {"int zero fuel", Value(0), Value(10.5), "20.25", "0.75"},
      {"float zero fuel", Value(0.0), Value(10.5), "20.25", "0.75"},
      {"false fuel", Value(false), Value(10.5), "20.25", "0.75"},
      // A truthy cached fuel brings the cached AdBlue with it, whatever it is.
      {"both cached", Value(390.5), Value(48.25), "10.0", "2.0"},
      {"cached adblue zero", Value(390.5), Value(0), "10.0", "50.25"},
      {"integer levels", Value(400), Value(50), "0.5", "0.25"},
      // More fuel than at the segment's start lowers the sum.
      {"fuel added", Value(410.5), Value(50.25), "-10.0", "0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_job();
    const std::string before = file_text();
    const std::optional<std::pair<Value, Value>> pair =
        calculate_fuel(Value("job"), now_.converter(), true, c.cached_fuel, c.cached_adblue);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(to_json(pair->first), c.fuel_used);
    EXPECT_EQ(to_json(pair->second), c.adblue_used);
    EXPECT_TRUE(file_text() == before) << "the returning form wrote the file";

    EXPECT_FALSE(
        calculate_fuel(Value("job"), now_.converter(), false, c.cached_fuel, c.cached_adblue));
    EXPECT_EQ(to_json(stored("fuel_used")), c.fuel_used);
    EXPECT_EQ(to_json(stored("adblue_used")), c.adblue_used);
  }
}

// Measurements without a reset count from the same start levels; a reset starts a new segment.
TEST_F(FiguresTest, SegmentsAddUp) {
  new_job();
  EXPECT_EQ(to_json(stored("fuel_used")), "0");
  calculate_fuel(Value("job"), now_.converter(), false, Value(388.0), Value(50.0));
  EXPECT_EQ(to_json(stored("fuel_used")), "12.5");  // 0 + 12.5: a float, not rounded
  EXPECT_EQ(to_json(stored("adblue_used")), "0.25");
  calculate_fuel(Value("job"), now_.converter(), false, Value(388.0), Value(50.0));
  EXPECT_EQ(to_json(stored("fuel_used")), "25.0");
  EXPECT_EQ(to_json(stored("adblue_used")), "0.5");

  reset_fuel_init(Value("job"), now_.converter());  // refilled: the segment starts at 380.25
  EXPECT_EQ(to_json(temp().at("truck_fuel")), "380.25");
  EXPECT_EQ(to_json(temp().at("adblue")), "49.5");
  EXPECT_EQ(keys(temp()), kTempKeys);
  const std::optional<std::pair<Value, Value>> pair =
      calculate_fuel(Value("job"), start_.converter(), true, Value(370.25), Value(49.0));
  EXPECT_EQ(to_json(pair->first), "35.0");
  EXPECT_EQ(to_json(pair->second), "1.0");
}

// No job id: nothing is read, also for the returning form, and there need be no data folder.
TEST_F(FiguresTest, CalculateFuelWithoutJob) {
  ferrowyn::testing::TempDir other;
  ferrowyn::testing::ScopedDataFolder gone(other.path());
  for (const Value& id : {Value(), Value("")}) {
    EXPECT_FALSE(calculate_fuel(id, now_.converter(), true, Value(1.5), Value(1.5)));
    EXPECT_FALSE(calculate_fuel(id, now_.converter()));
  }
}

TEST_F(FiguresTest, CalculateFuelWithNullCachedAdblueFailsBeforeWriting) {
  new_job();
  const std::string before = file_text();
  EXPECT_EQ(failure_of([&] {
              calculate_fuel(Value("job"), now_.converter(), false, Value(390.5), Value());
            }),
            FailureKind::kType);
  EXPECT_TRUE(file_text() == before);
}

TEST_F(FiguresTest, TruckStartValues) {
  new_job();
  assign_truck_odometer_inital(Value("job"), now_.converter());
  std::vector<std::string> expected = kTempKeys;
  expected.push_back("truck_odometer");
  EXPECT_EQ(keys(temp()), expected);
  EXPECT_EQ(temp().at("truck_odometer_fuel_initial"), Value(true));
  EXPECT_EQ(to_json(temp().at("truck_odometer")), "1510.25");
  EXPECT_EQ(to_json(stored("truck").at("initial_odometer")), "1510.25");
  EXPECT_EQ(keys(stored("truck"))[1], "initial_odometer");

  // Taken again: replaced in place.
  test::Snapshot later;
  test::fill(later);
  later.set("truck.odometer", 1600.5);
  assign_truck_odometer_inital(Value("job"), later.converter());
  EXPECT_EQ(keys(temp()), expected);
  EXPECT_EQ(to_json(temp().at("truck_odometer")), "1600.5");
  EXPECT_EQ(to_json(stored("truck").at("initial_odometer")), "1600.5");
  EXPECT_EQ(keys(stored("truck"))[1], "initial_odometer");
}

TEST_F(FiguresTest, StateSavedAtShutdown) {
  new_job();
  assign_truck_odometer_inital(Value("job"), now_.converter());
  Value counter = variable::make_counter();
  counter.at("speed") = 512.25;
  counter.at("record") = 9;
  const Value route(List{Map{{"x", 1.5}, {"z", -2.5}, {"time", 1700000001}}});
  cache_data_on_sdk_shutdown(Value("job"), counter, Value(), route);
  std::vector<std::string> expected = kTempKeys;
  for (const char* k : {"truck_odometer", "last_position", "route"}) expected.push_back(k);
  EXPECT_EQ(keys(temp()), expected);
  EXPECT_EQ(to_json(temp().at("counter")), to_json(counter));
  EXPECT_TRUE(temp().at("last_position").is_null());
  EXPECT_EQ(to_json(temp().at("route")), R"([{"x": 1.5, "z": -2.5, "time": 1700000001}])");

  // Saved again: the three values are replaced in place.
  const Value position(Map{{"x", 1.0}, {"y", 2.0}, {"z", 3.0}});
  cache_data_on_sdk_shutdown(Value("job"), variable::make_counter(), position, List{});
  EXPECT_EQ(keys(temp()), expected);
  EXPECT_EQ(to_json(temp().at("counter")), to_json(variable::make_counter()));
  EXPECT_EQ(to_json(temp().at("last_position")), R"({"x": 1.0, "y": 2.0, "z": 3.0})");
  EXPECT_EQ(to_json(temp().at("route")), "[]");
}

// On a finished record (no temp_data) every operation fails on the missing key and writes
// nothing; on a missing file they fail as file not found.
TEST_F(FiguresTest, FailuresWriteNothing) {
  new_job();
  complete_job(Value("job"), now_.converter(), variable::make_counter(), Value(0), List{},
               Value(0.0), Value(0.0), Value(0), Value(1510.25));
  const std::string before = file_text();
  const std::pair<const char*, std::function<void(const Value&)>> ops[] = {
      {"reset_fuel_init", [&](const Value& id) { reset_fuel_init(id, now_.converter()); }},
      {"assign_truck_odometer_inital",
       [&](const Value& id) { assign_truck_odometer_inital(id, now_.converter()); }},
      {"calculate_fuel", [&](const Value& id) { calculate_fuel(id, now_.converter()); }},
      {"cache_data_on_sdk_shutdown",
       [&](const Value& id) {
         cache_data_on_sdk_shutdown(id, variable::make_counter(), Value(), List{});
       }},
  };
  for (const auto& [name, op_binding] : ops) {
    const auto& op = op_binding;  // clang 14 cannot capture a structured binding
    EXPECT_EQ(failure_of([&] { op(Value("job")); }), FailureKind::kMissingKey) << name;
    EXPECT_EQ(failure_of([&] { op(Value("gone")); }), FailureKind::kFileNotFound) << name;
  }
  EXPECT_TRUE(file_text() == before);
  EXPECT_EQ(entries(), std::vector<std::string>{"job.job"});
}

}  // namespace
}  // namespace ferrowyn::jobs
