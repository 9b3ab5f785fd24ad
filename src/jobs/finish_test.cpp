// Finishing a job as delivered or cancelled: final figures, number forms, one write.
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

// The order counts, because the test compares whole vectors. It follows the order in which a new
// record is built, with temp_data gone and route added at the end by the finishing step.
const std::vector<std::string> kFinishedDataKeys = {
    "adblue_used", "cargo",       "destination",      "driven_distance",
    "fuel_used",   "game",        "is_late",          "is_special",
    "market",      "multiplayer", "planned_distance", "source",
    "start_time",  "stop_time",   "time_spent",       "trailers",
    "truck",       "mods",        "events",           "route"};

constexpr double kFinishTime = 1700003600.5;  // a half: stop_time rounds to the even 1700003600

// A job created at kNow from the filled map (truck damage cabin 0.0451, chassis 0.125,
// engine 0.0, transmission 0.5, wheels 0.25; trailer i: chassis 0.125 i, wheels 0.25 i, body
// 0.5 i; odometer 1500.25; fuel 400.5, AdBlue 50.25; expected delivery 5000), finished on a map
// where the cabin is at 0.1249 and the chassis repaired to 0.1, and each trailer i has chassis
// 0.125 i + 0.0625, wheels 0.25 i - 0.25 and the same body.
class FinishTest : public test::JobFolderTest {
 protected:
  // The overrides must be set before the first converter() call: a Snapshot fetches its map once,
  // and values set after that do not reach the converter already built.
  FinishTest() {
    test::fill(start_);
    test::fill(end_);
    end_.set("truck.cabin.damage", 0.1249).set("truck.chassis.damage", 0.1);
    // These steps are binary fractions, so the damage differences come out exact. For slot 0 the
    // wheels go from 0 to -0.25, which shows that a negative reading passes through without
    // clamping.
    for (int i = 0; i < 10; ++i) {
      const std::string t = "trailers." + std::to_string(i) + ".";
      end_.set(t + "chassis.damage", 0.125 * i + 0.0625).set(t + "wheels.damage", 0.25 * i - 0.25);
    }
    // The sum of the speeds and the number of readings. The average expected below is 1234.5 / 17
    // = 72.61764705882354.
    counter_.at("speed") = 1234.5;
    counter_.at("record") = 17;
  }
  // Generates under the same id each time, so every loop case starts from a fresh unfinished
  // record. The clock stands at kNow while start_time is taken and moves on only afterwards.
  void new_job() {
    clock_.set(test::kNow);
    generate(Value("job"), start_.converter());
    clock_.set(kFinishTime);
  }
  // The plain numbers are, in order, top speed 88.5, cargo damage 0.1, AdBlue 49.5, fuel 380.25
  // and odometer 1800.75. Against the start levels they give 50.25 - 49.5 = 0.75 AdBlue and 400.5
  // - 380.25 = 20.25 fuel used.
  Value complete(const Value& event, const Value& counter) {
    return complete_job(Value("job"), end_.converter(), counter, Value(88.5), route_, Value(0.1),
                        Value(49.5), Value(380.25), Value(1800.75), event);
  }
  // Takes the same figures as complete() but no event. Only the odometer can be varied, since the
  // driven distance of a cancelled job depends on it.
  Value cancel(const Value& cached_odometer = Value(1800.75)) {
    return cancelled_job(Value("job"), end_.converter(), counter_, Value(88.5), route_, Value(0.1),
                         Value(49.5), Value(380.25), cached_odometer);
  }
  // Only the distance and the delivery time vary. The fixed timeTaken 100 and cargoDamage 0.01
  // differ on purpose from the expected 3599.75 and 0.1, so a record that took them from the event
  // would fail.
  static Value delivered_group(const Value& distance, int delivered_at) {
    return Value(Map{{"timeTaken", 100},
                     {"startedTimestamp", 4000},
                     {"deliveredTimestamp", delivered_at},
                     {"earnedXP", 300},
                     {"cargoDamage", 0.01},
                     {"distance", distance},
                     {"autoParked", false},
                     {"revenue", 9000},
                     {"active", true}});
  }
  // The stored bytes as they are, without decoding, so that two reads can show whether the file
  // was touched.
  std::string file_text() const { return platform::read_file(file("job.job")); }

  // root_ belongs to the base class and therefore exists before this member redirects the home
  // folder to it.
  test::ScopedDocuments documents_{root_.path()};
  test::Snapshot start_;
  test::Snapshot end_;
  Value counter_ = variable::make_counter();
  const Value route_ = Value(List{Map{{"x", 1.5}, {"z", 2.5}, {"time", 1700000100}}});
};

// What both operations write the same way.
void expect_common_figures(const Value& record) {
  // Holds for both operations only when the cached odometer is 1800.75 and the counters, route and
  // levels are those of the fixture.
  const Value& d = record.at("data");
  EXPECT_EQ(keys(d), kFinishedDataKeys);
  EXPECT_FALSE(d.as_map().contains("temp_data"));
  EXPECT_EQ(to_json(d.at("route")), R"([{"x": 1.5, "z": 2.5, "time": 1700000100}])");
  // The cargo damage passed in replaces the 0.0625 stored when the job was created.
  EXPECT_EQ(to_json(d.at("cargo").at("damage")), "0.1");
  EXPECT_EQ(to_json(d.at("stop_time")), "1700003600");
  // Measured from the rounded stop time: 1700003600 - 1700000000.25 = 3599.75. With the unrounded
  // clock it would be 3600.25.
  EXPECT_EQ(to_json(d.at("time_spent")), "3599.75");
  const Value& truck = d.at("truck");
  EXPECT_EQ(to_json(truck.at("top_speed")), "88.5");
  EXPECT_EQ(to_json(truck.at("odometer")), "1800.75");
  // The current damage is the end reading without rounding, so the cabin keeps 0.1249 here
  // although its total is worked out from 0.12.
  EXPECT_EQ(to_json(truck.at("current_damage")),
            R"({"cabin": 0.1249, "chassis": 0.1, "engine": 0.0, "transmission": 0.5, )"
            R"("wheels": 0.25})");
  const List& trailers = d.at("trailers").as_list();
  // A failed ASSERT leaves only this helper. It protects the loop below, while the calling test
  // goes on with its next check.
  ASSERT_EQ(trailers.size(), 10u);
  for (size_t i = 0; i < trailers.size(); ++i) {
    const std::string n = std::to_string(i);
    // Attached or not, every slot gets the job's cargo damage and its own part damage.
    EXPECT_EQ(to_json(trailers[i].at("current_damage")),
              to_json(Value(Map{{"cargo", 0.1},
                                {"chassis", 0.125 * static_cast<double>(i) + 0.0625},
                                {"wheels", 0.25 * static_cast<double>(i) - 0.25},
                                {"body", 0.5 * static_cast<double>(i)}})))
        << "slot " << n;
    // The same total fits every slot: the part damages rise by the same amount everywhere, and
    // cargo is the full 0.1 without subtracting the slot's own start value (0.125 for slot 2).
    // Unlike the truck, 0.0625 is not rounded to 0.06.
    EXPECT_EQ(to_json(trailers[i].at("total_damage")),
              R"({"cargo": 0.1, "chassis": 0.0625, "wheels": -0.25, "body": 0.0})")
        << "slot " << n;
  }
}

// The expected delivery time is 5000 and the comparison is strict: 5000 is still on time, 5001 is
// late. An empty map counts as no event, so the distance falls back to 1800.75 - 1500.25 = 300.5.
TEST_F(FinishTest, Delivery) {
  struct Case {
    const char* name;
    Value event;
    const char* driven_distance;
    bool is_late;
  } cases[] = {
      // The game's delivery distance wins over the odometers.
      {"event on time", delivered_group(Value(321.5), 5000), "321.5", false},
      {"event one second late", delivered_group(Value(321.5), 5001), "321.5", true},
      {"event early", delivered_group(Value(7), 4999), "7", false},
      // Without the event: the odometer since the stored initial odometer, never late.
      {"no event", Value(), "300.5", false},
      {"empty event", Value(Map{}), "300.5", false},
  };
  // The record is finished once per case, so each case needs its own new_job().
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_job();
    const Value record = complete(c.event, counter_);
    EXPECT_EQ(record.at("type"), Value("job.delivered"));
    EXPECT_EQ(keys(record),
              (std::vector<std::string>{"object", "type", "uuid", "version", "driver", "data"}));
    expect_common_figures(record);
    const Value& d = record.at("data");
    EXPECT_EQ(to_json(d.at("driven_distance")), c.driven_distance);
    EXPECT_EQ(d.at("is_late"), Value(c.is_late));
    EXPECT_EQ(to_json(d.at("fuel_used")), "20.25");  // the cached levels of the previous pass
    EXPECT_EQ(to_json(d.at("adblue_used")), "0.75");
    const Value& truck = d.at("truck");
    EXPECT_EQ(to_json(truck.at("average_speed")), "72.61764705882354");
    EXPECT_EQ(to_json(truck.at("average_speed_count")), "1234.5");
    EXPECT_EQ(to_json(truck.at("average_speed_readings")), "17");
    // Each term rounded to 2 decimals, the difference not: 0.12 - 0.05 and 0.1 - 0.12.
    EXPECT_EQ(to_json(truck.at("total_damage")),
              R"({"cabin": 0.06999999999999999, "chassis": -0.01999999999999999, )"
              R"("engine": 0.0, "transmission": 0.0, "wheels": 0.0})");
    // Opening the file again proves that the write took place and that the caller gets the same
    // content, number forms included.
    EXPECT_EQ(to_json(open_job(Value("job"))), to_json(record)) << "returned what was written";
  }
}

// Until the truck data is taken there is no trusted starting point: the distance is 0, the initial
// odometer becomes the cached one and the totals are integer zeros, printed as 0 and not 0.0.
TEST_F(FinishTest, Cancellation) {
  // The truck data taken ten seconds into the job, at odometer 1510.25.
  const auto take_truck_data = [] {
    // The damages are those of the start map, so only the odometer baseline moves: 1800.75 -
    // 1510.25 = 290.5.
    test::Snapshot at_ten_seconds;
    test::fill(at_ten_seconds);
    at_ten_seconds.set("truck.odometer", 1510.25);
    assign_truck_odometer_inital(Value("job"), at_ten_seconds.converter());
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    Value cached_odometer;
    const char* driven_distance;
    const char* initial_odometer;
    const char* truck_total;
  } cases[] = {
      {"before the truck data", [] {}, Value(1800.75), "0", "1800.75",
       R"({"cabin": 0, "chassis": 0, "engine": 0, "transmission": 0, "wheels": 0})"},
      {"after the truck data", take_truck_data, Value(1800.75), "290.5", "1510.25",
       R"({"cabin": 0.06999999999999999, "chassis": -0.01999999999999999, "engine": 0.0, )"
       R"("transmission": 0.0, "wheels": 0.0})"},
      {"odometer below the start", take_truck_data, Value(1500), "-10.25", "1510.25", nullptr},
      // A record without the flag counts as taken.
      {"no flag in the record",
       [] {
         // Removes the flag in the stored file, since cancelling reads the record from there. The
         // initial odometer is still the 1500.25 from creation, which gives 300.5.
         Value r = open_job(Value("job"));
         r.at("data").at("temp_data").as_map().erase("truck_odometer_fuel_initial");
         save_job(Value("job"), r);
       },
       Value(1800.75), "300.5", "1500.25",
       R"({"cabin": 0.06999999999999999, "chassis": -0.01999999999999999, "engine": 0.0, )"
       R"("transmission": 0.0, "wheels": 0.0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_job();
    // Must come between creation and cancelling: it changes the stored record that cancel() then
    // reads.
    c.prepare();
    const Value record = cancel(c.cached_odometer);
    EXPECT_EQ(record.at("type"), Value("job.cancelled"));
    const Value& d = record.at("data");
    EXPECT_EQ(to_json(d.at("driven_distance")), c.driven_distance);
    // Cancelling reports no consumption even though the cached levels are below the start levels,
    // unlike a delivery.
    EXPECT_EQ(to_json(d.at("fuel_used")), "0");
    EXPECT_EQ(to_json(d.at("adblue_used")), "0");
    EXPECT_EQ(d.at("is_late"), Value(false));
    EXPECT_EQ(to_json(d.at("truck").at("initial_odometer")), c.initial_odometer);
    EXPECT_EQ(to_json(d.at("truck").at("average_speed")), "72.61764705882354");
    // The case with odometer 1500 has no expected total and skips the common checks, which require
    // 1800.75. Its distance stays negative: 1500 - 1510.25 = -10.25.
    if (c.truck_total) {
      // The chassis start value 0.125 lies exactly halfway and rounds to the even 0.12, hence 0.1
      // - 0.12.
      EXPECT_EQ(to_json(d.at("truck").at("total_damage")), c.truck_total);
      EXPECT_EQ(to_json(d.at("truck").at("odometer")), "1800.75");
      expect_common_figures(record);
    }
    EXPECT_EQ(to_json(open_job(Value("job"))), to_json(record)) << "returned what was written";
  }
}

// No counted passes: the average is the integer 0, the sum and count as they are.
TEST_F(FinishTest, NoCountedPasses) {
  Value counter = variable::make_counter();
  counter.at("speed") = 12.5;  // the sum stands even without a count
  // Both operations share the rule for a zero count, which must not end in a division.
  for (bool delivered : {true, false}) {
    new_job();
    const Value record =
        delivered ? complete_job(Value("job"), end_.converter(), counter, Value(0), List{},
                                 Value(0.1), Value(49.5), Value(380.25), Value(1800.75))
                  : cancelled_job(Value("job"), end_.converter(), counter, Value(0), List{},
                                  Value(0.1), Value(49.5), Value(380.25), Value(1800.75));
    const Value& truck = record.at("data").at("truck");
    EXPECT_EQ(to_json(truck.at("average_speed")), "0") << delivered;
    EXPECT_EQ(to_json(truck.at("average_speed_count")), "12.5") << delivered;
    EXPECT_EQ(to_json(truck.at("average_speed_readings")), "0") << delivered;
    // An empty route is stored as an empty list; the key is not left out.
    EXPECT_EQ(to_json(record.at("data").at("route")), "[]") << delivered;
    EXPECT_EQ(to_json(truck.at("top_speed")), "0") << delivered;
  }
}

// A record is finished once: a second finishing fails on the missing working values and leaves
// the file as it was.
TEST_F(FinishTest, SecondFinishingFailsAndWritesNothing) {
  // Two first finishings times three second ones make six runs. A delivery event that brings its
  // own distance does not help the second time.
  const std::pair<const char*, std::function<void()>> first[] = {
      {"delivered", [&] { complete(delivered_group(Value(1.5), 1), counter_); }},
      {"cancelled", [&] { cancel(); }},
  };
  const std::pair<const char*, std::function<void()>> second[] = {
      {"deliver with event", [&] { complete(delivered_group(Value(1.5), 1), counter_); }},
      {"deliver without event", [&] { complete(Value(), counter_); }},
      {"cancel", [&] { cancel(); }},
  };
  for (const auto& [first_name, finish_first] : first) {
    for (const auto& [second_name, finish_again] : second) {
      SCOPED_TRACE(std::string(first_name) + " then " + second_name);
      new_job();
      finish_first();
      const std::string before = file_text();
      EXPECT_EQ(failure_of(finish_again), FailureKind::kMissingKey);
      EXPECT_TRUE(file_text() == before);
      // No extra file may remain beside the job after the failed attempt.
      EXPECT_EQ(entries(), std::vector<std::string>{"job.job"});
    }
  }
}

// The snapshot holds fewer trailers than the record: the failure comes before any write.
TEST_F(FinishTest, FailureBeforeTheWriteKeepsTheUnfinishedFile) {
  new_job();
  const std::string before = file_text();
  // The block is declared before the converter built on it, so it is destroyed after it.
  auto block = platform::make_memory_block(std::vector<unsigned char>(tools::kMapSize));
  telemetry::Converter bare(*block);
  // The record has ten trailer slots and this snapshot none, so already the first slot is out of
  // range.
  bare.putInArray("trailers", List{});
  EXPECT_EQ(failure_of([&] {
              cancelled_job(Value("job"), bare, counter_, Value(0), List{}, Value(0.1), Value(49.5),
                            Value(380.25), Value(1800.75));
            }),
            FailureKind::kIndex);
  EXPECT_TRUE(file_text() == before);
  // The working values survived the failed attempt, so the job can still be delivered. Only that
  // success uses them up, as the next line shows.
  EXPECT_EQ(failure_of([&] { complete(Value(), counter_); }), std::nullopt);
  EXPECT_EQ(failure_of([&] { cancel(); }), FailureKind::kMissingKey);
  EXPECT_EQ(failure_of([] { calculate_distance(Value("gone"), Value(1)); }),
            FailureKind::kFileNotFound);
}

TEST_F(FinishTest, CalculateDistance) {
  // The calculation leaves the record as it is, so both calls start from the stored 1500.25. A
  // lower reading gives a negative distance: 1400 - 1500.25 = -100.25.
  new_job();
  EXPECT_EQ(to_json(calculate_distance(Value("job"), Value(1800.75))), "300.5");
  EXPECT_EQ(to_json(calculate_distance(Value("job"), Value(1400))), "-100.25");
}

}  // namespace
}  // namespace ferrowyn::jobs
