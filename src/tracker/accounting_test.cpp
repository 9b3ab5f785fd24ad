/*
 * Tests the resume, accounting and position steps of the tracking pass by driving them with
 * made-up telemetry. pass() wraps the given values in a snapshot and runs the three steps on
 * state_, which carries counters, job time and last position from one pass to the next. Job time
 * depends on differences of clock_, so tests advance it between passes. Results are read from
 * state_, from the captured log lines and from the job file through jobs::open_job, so start_job
 * has to come before passes that may record events.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "shared/value.hpp"
#include "shared/variable.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"
#include "testing/testing.hpp"
#include "tracker/state.hpp"
#include "tracker/steps.hpp"
#include "tracker/tracker_test_support.hpp"

namespace ferrowyn::tracker {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

using test::event_types;
using test::Values;

// One pass's snapshot: a zero map read by fetch, then the given values put in place. A loaded,
// unpaused job at the origin unless told otherwise.
class Snapshot : public test::Snapshot {
 public:
  explicit Snapshot(const Values& values = {}) : test::Snapshot({test::loaded_job(), values}) {}
};

class AccountingTest : public test::TrackerFolderTest {
 protected:
  AccountingTest() { state_.last_delivered = round_half_even(clock_.now() - 60); }

  // Steps 5 to 7 of a pass over a snapshot with the values given.
  void pass(const Values& values = {}) {
    // The order matters: accounting compares the position with the one remembered by the previous
    // pass, and only then is it replaced. A step that throws ends the pass, leaving the old
    // position in place.
    Snapshot snap(values);
    step_resume(state_, snap.converter());
    step_accounting(state_, snap.converter());
    step_remember_position(state_, snap.converter());
  }

  // A new job with its file, as a job start leaves it.
  void start_job(const Values& values = {}, const std::string& id = "job-1") {
    // A start time other than the "no job" value lets step_accounting run, and clearing
    // restore_job keeps step_resume from replacing this job. The overspeed episode, last position
    // and route are left alone, so a test that starts several jobs resets what it depends on.
    Snapshot snap(values);
    state_.curuuid = id;
    state_.jobStart = clock_.now();
    state_.jobTime = 0;
    state_.topSpeed = 0;
    state_.counter = variable::make_counter();
    state_.oncePerJob = true;
    state_.restore_job = false;
    jobs::generate(state_.curuuid, snap.converter(), Value());
  }

  TrackerState state_;
  testing::LogCapture logs_;
};

// ---- Resume -------------------------------------------------------------------------------

TEST_F(AccountingTest, ResumeIsAttemptedOnlyForALoadedUnpausedJobAndOnlyOnce) {
  struct Case {
    const char* name;
    Values values;
    bool restore_job;
    bool attempted;
  } cases[] = {
      {"no cargo loaded", {{"job.cargo.id", ""}}, true, false},
      {"paused", {{"game.paused", true}}, true, false},
      {"already attempted", {}, false, false},
      {"loaded and driving", {}, true, true},
  };
  for (auto& c : cases) {
    // A state of its own for each case, so that a resume in one row cannot affect the next.
    TrackerState state;
    state.restore_job = c.restore_job;
    logs_.clear();
    Snapshot snap(c.values);
    step_resume(state, snap.converter());
    // The flag drops only when an attempt was made: the paused row keeps true, the loaded row goes
    // to false, and the already attempted row stays false.
    EXPECT_EQ(state.restore_job, c.restore_job && !c.attempted) << c.name;
    if (c.attempted) {
      EXPECT_THAT(logs_.messages(),
                  ElementsAre("[Jobs] Game on job. Looking for jobs to restore...",
                              "[Jobs] No jobs to restore"))
          << c.name;
      // An attempt that finds no stored job leaves the state jobless, with no id and the start
      // value -1.
      EXPECT_TRUE(state.curuuid.is_null()) << c.name;
      EXPECT_EQ(state.jobStart, Value(-1)) << c.name;
    } else {
      EXPECT_THAT(logs_.messages(), IsEmpty()) << c.name;
    }
  }
}

TEST_F(AccountingTest, ResumeTakesUpAStoredJobWithItsCounterButNotItsTruckData) {
  // Distinct totals, so that the checks below can tell the saved counter from a fresh one.
  Value saved = variable::make_counter();
  saved.as_map().set("speed", 300.5);
  saved.as_map().set("record", 12);
  saved.as_map().set("trecord", clock_.now() - 30);
  {
    Snapshot snap;
    jobs::generate(Value("stored-job"), snap.converter(), Value());
    // Stores the counter in the job, as at an SDK shutdown, for the resume to pick up.
    jobs::cache_data_on_sdk_shutdown(Value("stored-job"), saved, Value(), List{});
  }
  const Value stored_start = jobs::open_job(Value("stored-job")).at("data").at("start_time");
  // Leftovers of an earlier job, which the resume has to replace.
  state_.topSpeed = 33.0;
  state_.jobTime = 9;
  clock_.advance(3600);

  // One pass both resumes and accounts: record goes from 12 to 13, speed from 300.5 by 0, and job
  // time from 0 to 1. Although an hour has gone by, it adds a single tick.
  pass();
  EXPECT_EQ(state_.curuuid, Value("stored-job"));
  EXPECT_EQ(state_.jobStart, stored_start);
  EXPECT_FALSE(state_.restore_job);
  EXPECT_THAT(logs_.messages(), Not(::testing::Contains("[Jobs] No jobs to restore")));
  // The resumed job goes on from its saved counter; the top speed starts again.
  EXPECT_EQ(state_.counter.at("record"), Value(13));
  EXPECT_EQ(state_.counter.at("speed"), Value(300.5));
  EXPECT_EQ(state_.topSpeed, Value(0));
  EXPECT_EQ(state_.jobTime, Value(1));

  // Job time 10 on a resumed job takes no truck data.
  state_.jobTime = 9;
  // One more second takes job time from 9 to 10, the threshold for truck data. oncePerJob is what
  // holds it back, so neither the log line nor the stored flag may appear.
  clock_.advance(1);
  pass();
  EXPECT_EQ(state_.jobTime, Value(10));
  EXPECT_THAT(logs_.messages(),
              Not(::testing::Contains(
                  "[Jobs] Job has been active for 10 seconds. Grabbing Truck data...")));
  EXPECT_EQ(jobs::open_job(Value("stored-job"))
                .at("data")
                .at("temp_data")
                .at("truck_odometer_fuel_initial"),
            Value(false));
}

TEST_F(AccountingTest, FailedResumeIsTriedAgainOnTheNextPass) {
  const Value counter_before = state_.counter;
  // A destination that is no map: the resume fails reading the snapshot.
  Snapshot first({{"job.destination.city", 3}});
  // step_resume clears restore_job only after the restored job has been applied, so an exception
  // on the way leaves the flag set for another try.
  EXPECT_THROW(step_resume(state_, first.converter()), Failure);
  EXPECT_TRUE(state_.restore_job);
  EXPECT_TRUE(state_.curuuid.is_null());
  EXPECT_EQ(state_.counter, counter_before);

  // The failed attempt has already logged that it was looking for jobs; without this the exact
  // match below would see that line twice.
  logs_.clear();
  Snapshot second;
  step_resume(state_, second.converter());
  EXPECT_FALSE(state_.restore_job);
  EXPECT_THAT(logs_.messages(), ElementsAre("[Jobs] Game on job. Looking for jobs to restore...",
                                            "[Jobs] No jobs to restore"));
}

// ---- Counted passes -----------------------------------------------------------------------

TEST_F(AccountingTest, PausedOrJoblessPassesCountNothingButFollowThePosition) {
  struct Case {
    const char* name;
    bool on_job;
    bool paused;
  } cases[] = {{"paused on a job", true, true}, {"no job", false, false}};
  for (const auto& c : cases) {
    TrackerState state;
    state.restore_job = false;
    // At the origin, so that the X of 5000 below would be a teleport if the pass were counted.
    state.last_position = Value(Map{{"x", 0.0}, {"y", 0.0}, {"z", 0.0}});
    if (c.on_job) {
      state.curuuid = "job-x";  // no file: any write would fail
      state.jobStart = clock_.now();
      state.counter.as_map().set("lcabin", 0.5);
    }
    const Value counter_before = state.counter;
    // Each value would leave a trace in a counted pass: 30 over a limit of 10 opens a speeding
    // episode and raises the top speed, and cabin damage falling from 0.5 to 0.1 is a repair.
    Snapshot snap({{"game.paused", c.paused},
                   {"truck.speed", 30.0},
                   {"navigation.speedLimit", 10.0},
                   {"truck.cabin.damage", 0.1},
                   {"truck.position.X", 5000.0}});
    step_accounting(state, snap.converter());
    // Runs without looking at pause or job, which is why the position moves although nothing else
    // does.
    step_remember_position(state, snap.converter());
    EXPECT_EQ(state.counter, counter_before) << c.name;
    EXPECT_EQ(state.jobTime, Value(0)) << c.name;
    EXPECT_EQ(state.topSpeed, Value(0)) << c.name;
    EXPECT_EQ(state.overspeed, variable::make_overspeed()) << c.name;
    EXPECT_EQ(state.last_position.at("x"), Value(5000.0)) << c.name;
  }
}

TEST_F(AccountingTest, JobTimeTicksAtMostOncePerPassAndNeverCatchesUp) {
  start_job();
  struct Step {
    double advance;
    bool paused;
    int job_time;
  } steps[] = {
      {0.0, false, 1},  // fresh counter: the first counted pass ticks 0 -> 1
      {0.5, false, 1},  {0.5, false, 2}, {0.5, false, 2},
      {0.75, false, 3}, {0.5, false, 3}, {0.5, false, 4},  // exactly 1 s after the last tick
      {5.0, true, 4},                                      // paused: no tick
      {0.5, false, 5},                                     // after the pause: one tick, not six
      {30.0, false, 6},
  };
  // A tick sets trecord to the current time, not to the last full second. Seen from the first
  // pass, ticks fall at 1.0 s and at 2.25 s (a gap of 1.25); 2.75 s is then too early and 3.25 s
  // ticks again.
  for (size_t i = 0; i < std::size(steps); ++i) {
    clock_.advance(steps[i].advance);
    pass({{"game.paused", steps[i].paused}});
    EXPECT_EQ(state_.jobTime, Value(steps[i].job_time)) << "pass " << i;
  }
  // Ten passes less the paused one.
  EXPECT_EQ(state_.counter.at("record"), Value(9));
}

TEST_F(AccountingTest, SpeedSumCountAndTopSpeedKeepTheirNumberForms) {
  start_job();
  pass({{"truck.speed", 0.0}});
  // A tie keeps the old top speed, so it stays the integer 0.
  EXPECT_TRUE(state_.topSpeed.is_int());
  // The sum has taken in the float 0.0, so it is a float even while it is zero.
  EXPECT_TRUE(state_.counter.at("speed").is_float());

  clock_.advance(0.5);
  pass({{"truck.speed", -22.5}});  // reversing counts by its absolute value
  clock_.advance(0.5);
  pass({{"truck.speed", 12.25}});
  // 12.25 is below the 22.5 reached in reverse, so the top speed stays while curSpeed follows the
  // latest pass.
  EXPECT_EQ(state_.topSpeed, Value(22.5));
  EXPECT_EQ(state_.curSpeed, Value(12.25));
  // 0 + 22.5 + 12.25. These fractions are exact in binary, so comparing for equality is sound.
  EXPECT_EQ(state_.counter.at("speed"), Value(34.75));
  EXPECT_EQ(state_.counter.at("record"), Value(3));
  EXPECT_EQ(state_.counter.at("lrecord"), Value(clock_.now()));
}

TEST_F(AccountingTest, TruckDataAreTakenOnceAtJobTimeTen) {
  start_job();
  // Set by hand to start two ticks short of the threshold.
  state_.jobTime = 8;
  const Values at_ten = {
      {"truck.odometer", 1234.5}, {"truck.fuel.value", 390.0}, {"truck.adBlue.value", 58.5}};
  pass(at_ten);  // first pass: 8 -> 9
  EXPECT_TRUE(state_.oncePerJob);
  clock_.advance(1);
  pass(at_ten);  // 9 -> 10
  EXPECT_FALSE(state_.oncePerJob);
  const Value temp = jobs::open_job(state_.curuuid).at("data").at("temp_data");
  EXPECT_EQ(temp.at("truck_odometer_fuel_initial"), Value(true));
  EXPECT_EQ(temp.at("truck_odometer"), Value(1234.5));
  EXPECT_EQ(temp.at("truck_fuel"), Value(390.0));
  EXPECT_EQ(temp.at("adblue"), Value(58.5));

  clock_.advance(1);
  // Job time is past 10 here as well, so only the cleared oncePerJob keeps 1300.0 from replacing
  // the stored odometer.
  pass({{"truck.odometer", 1300.0}});
  EXPECT_EQ(jobs::open_job(state_.curuuid).at("data").at("temp_data").at("truck_odometer"),
            Value(1234.5));
  int grabbed = 0;
  for (const auto& m : logs_.messages()) {
    // Each match adds 1, since the comparison converts to 0 or 1.
    grabbed += m == "[Jobs] Job has been active for 10 seconds. Grabbing Truck data...";
  }
  EXPECT_EQ(grabbed, 1);
}

TEST_F(AccountingTest, DamageAccumulatesIncreasesAndRecordsEachRepairedPart) {
  start_job();
  pass({{"truck.cabin.damage", 0.1}, {"truck.engine.damage", 0.2}});
  // The first pass adds the whole damage, since the last values of a fresh counter are 0.
  EXPECT_EQ(state_.counter.at("cabin"), Value(0.1));
  EXPECT_EQ(state_.counter.at("engine"), Value(0.2));
  EXPECT_EQ(state_.counter.at("lengine"), Value(0.2));
  EXPECT_THAT(event_types(state_.curuuid), IsEmpty());

  clock_.advance(0.5);
  // Cabin (0.05 - 0.1) and engine (0.0 - 0.2) fall, giving one repair each; wheels rise by 0.3.
  // Chassis and transmission stay at 0, and a difference of exactly 0 counts as an increase, so
  // they record nothing.
  pass({{"truck.cabin.damage", 0.05}, {"truck.engine.damage", 0.0}, {"truck.wheels.damage", 0.3}});
  EXPECT_THAT(event_types(state_.curuuid), ElementsAre("repair", "repair"));
  // A repair takes nothing off the accumulated damage; only the last value drops to 0.05, from
  // which the next increase is measured.
  EXPECT_EQ(state_.counter.at("cabin"), Value(0.1));
  EXPECT_EQ(state_.counter.at("lcabin"), Value(0.05));
  EXPECT_EQ(state_.counter.at("lengine"), Value(0.0));
  EXPECT_EQ(state_.counter.at("wheels"), Value(0.3));
  const Value repair = jobs::open_job(state_.curuuid).at("data").at("events").at(0);
  // Repairs are built from a null value, so their meta stays empty and does not name the part.
  EXPECT_EQ(repair.at("meta"), Value(Map{}));
}

// ---- Teleports ----------------------------------------------------------------------------

TEST_F(AccountingTest, TeleportIsAJumpOfAtLeastOneHundredOnAnyAxis) {
  struct Case {
    const char* name;
    const char* axis;
    double to;
    bool teleport;
  } cases[] = {
      {"exactly 100 on X", "truck.position.X", 100.0, true},
      {"just below 100 on X", "truck.position.X", 99.9999, false},
      {"100 back on Y", "truck.position.Y", -100.0, true},
      {"far on Z", "truck.position.Z", 4321.5, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A separate id for each case, so that each reads the events of its own job file.
    start_job({}, "job-" + std::to_string(++n));
    // Otherwise the first pass would measure the way back from where the previous case ended, and
    // that could itself be a jump.
    state_.last_position = Value();
    logs_.clear();
    pass();  // no last position yet: no test
    clock_.advance(0.5);
    // The distance is measured from the origin as an absolute value, so -100 passes the "at least
    // 100" test and 99.9999 does not.
    pass({{c.axis, c.to}});
    const auto types = event_types(state_.curuuid);
    if (c.teleport) {
      EXPECT_THAT(types, ElementsAre("teleport")) << c.name;
      EXPECT_THAT(logs_.messages(), ::testing::Contains("[Teleport] Detected teleport")) << c.name;
    } else {
      EXPECT_THAT(types, IsEmpty()) << c.name;
    }
  }
  // state_ still holds the job of the last row, so these checks rely on the Z case staying at the
  // end of the table.
  const Value meta = jobs::open_job(state_.curuuid).at("data").at("events").at(0).at("meta");
  EXPECT_EQ(meta.at("from_z"), Value(0.0));
  EXPECT_EQ(meta.at("to_z"), Value(4321.5));
}

TEST_F(AccountingTest, FirstTeleportOfAQuickJobIsIgnoredAndEmptiesTheRoute) {
  start_job();
  // The flag covers a single jump: the first one clears it and empties the route without an event.
  state_.jobAutoLoaded = true;
  state_.route = List{Value(Map{{"x", 1.0}, {"z", 2.0}, {"time", 3}})};
  pass();
  clock_.advance(0.5);
  pass({{"truck.position.X", 800.0}});
  EXPECT_FALSE(state_.jobAutoLoaded);
  EXPECT_EQ(state_.route, Value(List{}));
  EXPECT_THAT(event_types(state_.curuuid), IsEmpty());
  EXPECT_THAT(
      logs_.messages(),
      ::testing::Contains("[Teleport] First Teleport detected as it was auto loaded. Ignoring..."));

  clock_.advance(0.5);
  // The ignored jump was still remembered as the position, so this one is measured from 800 and,
  // at 1000, is recorded.
  pass({{"truck.position.X", 1800.0}});
  EXPECT_THAT(event_types(state_.curuuid), ElementsAre("teleport"));
}

TEST_F(AccountingTest, JumpWhilePausedIsNotATeleport) {
  start_job();
  pass();
  clock_.advance(0.5);
  // Accounting returns early on this pass, but the position is still remembered as 900. The next
  // unpaused pass therefore measures a distance of 0.
  pass({{"game.paused", true}, {"truck.position.X", 900.0}});
  clock_.advance(0.5);
  pass({{"truck.position.X", 900.0}});
  EXPECT_THAT(event_types(state_.curuuid), IsEmpty());
}

// ---- Speeding -----------------------------------------------------------------------------

TEST_F(AccountingTest, SpeedingIsRecordedWhenItLastsTenSecondsOfJobTime) {
  struct Case {
    int seconds_over;
    bool recorded;
  } cases[] = {{10, true}, {9, false}, {25, true}};
  int n = 0;
  for (const auto& c : cases) {
    start_job({}, "speeding-" + std::to_string(++n));
    // start_job does not reset the episode, and one left open would give this case a wrong start.
    state_.overspeed = variable::make_overspeed();
    logs_.clear();
    pass({{"truck.speed", 10.0}, {"navigation.speedLimit", 20.0}});  // job time 1
    // The tick comes before the speeding check, so the first pass over the limit starts the
    // episode at job time 2. The closing pass below ticks once more: with 10 seconds over it ends
    // at 12, lasting 10 and recorded; with 9 it ends at 11 and is dropped.
    for (int i = 0; i < c.seconds_over; ++i) {
      clock_.advance(1);
      pass({{"truck.speed", 25.0}, {"navigation.speedLimit", 20.0}});
    }
    EXPECT_EQ(state_.overspeed.at("start"), Value(2)) << c.seconds_over;
    clock_.advance(1);
    pass({{"truck.speed", 19.0}, {"navigation.speedLimit", 20.0}});
    // The episode is reset whether or not it was long enough to be recorded.
    EXPECT_EQ(state_.overspeed, variable::make_overspeed()) << c.seconds_over;
    const auto types = event_types(state_.curuuid);
    EXPECT_EQ(types.size(), c.recorded ? 1u : 0u) << c.seconds_over;
    const auto logged = logs_.messages();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "[Jobs] Overspeed detected"),
              c.recorded ? 1 : 0)
        << c.seconds_over;
  }
}

TEST_F(AccountingTest, SpeedingEpisodeKeepsItsFirstLimitAndPositionAndItsHighestSpeed) {
  start_job();
  pass({{"truck.speed", 10.0}, {"navigation.speedLimit", 20.0}});
  // The second entry raises both speed and limit, and the third has a lower speed; neither may
  // change the limit or the position taken at the start. X moves by 10 at a time, well below a
  // teleport.
  const Values over[] = {
      {{"truck.speed", 24.0}, {"navigation.speedLimit", 20.0}, {"truck.position.X", 10.0}},
      {{"truck.speed", 31.5}, {"navigation.speedLimit", 22.0}, {"truck.position.X", 20.0}},
      {{"truck.speed", 27.0}, {"navigation.speedLimit", 22.0}, {"truck.position.X", 30.0}},
  };
  for (int i = 0; i < 12; ++i) {
    clock_.advance(1);
    // Uses the first two entries once each, then the third for the ten passes that remain.
    pass(over[std::min(i, 2)]);
  }
  clock_.advance(1);
  pass({{"truck.speed", 0.0}, {"navigation.speedLimit", 22.0}, {"truck.position.X", 40.0}});
  const Value meta = jobs::open_job(state_.curuuid).at("data").at("events").at(0).at("meta");
  EXPECT_EQ(meta.at("speed_limit"), Value(20.0));
  EXPECT_EQ(meta.at("max_speed"), Value(31.5));
  EXPECT_EQ(meta.at("start"), Value(2));
  // The episode starts at job time 2, the twelve passes reach 13, and the closing pass makes it
  // 14. to_x comes from that closing pass as well.
  EXPECT_EQ(meta.at("end"), Value(14));
  EXPECT_EQ(meta.at("from_x"), Value(10.0));
  EXPECT_EQ(meta.at("to_x"), Value(40.0));
}

TEST_F(AccountingTest, NoSpeedingWithoutALimit) {
  start_job();
  for (int i = 0; i < 15; ++i) {
    // 40 is greater than 0, so only the separate test for a zero limit prevents an episode.
    // Fifteen passes one second apart would be long enough for one to be recorded.
    pass({{"truck.speed", 40.0}, {"navigation.speedLimit", 0.0}});
    clock_.advance(1);
  }
  EXPECT_EQ(state_.overspeed, variable::make_overspeed());
  // An open episode is written only when the speed is no longer above the limit, so this pass
  // would bring out a wrongly opened one.
  pass({{"truck.speed", 0.0}, {"navigation.speedLimit", 0.0}});
  EXPECT_THAT(event_types(state_.curuuid), IsEmpty());
}

// ---- Failures -----------------------------------------------------------------------------

TEST_F(AccountingTest, MissingJobFileReachesThePassAfterTheEarlierSteps) {
  start_job();
  pass({{"truck.cabin.damage", 0.5}});
  platform::remove_file(jobs::job_path(state_.curuuid));
  const Value position_before = state_.last_position;
  clock_.advance(1);
  // Cabin damage falling from 0.5 to 0.2 is a repair, which has to be appended to the file just
  // removed.
  Snapshot snap({{"truck.cabin.damage", 0.2}, {"truck.position.X", 3.0}});
  try {
    // Called directly, without the position step, just as a pass would stop at the exception.
    step_accounting(state_, snap.converter());
    FAIL() << "the repair must meet the missing file";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::kFileNotFound);
  }
  // The speed sum and the tick of the failed pass stay; the repaired part is met again.
  EXPECT_EQ(state_.counter.at("record"), Value(2));
  EXPECT_EQ(state_.jobTime, Value(2));
  // The last value is stored only after the repair event has been appended, so the exception
  // leaves 0.5 and the next pass sees the same drop again.
  EXPECT_EQ(state_.counter.at("lcabin"), Value(0.5));
  EXPECT_EQ(state_.last_position, position_before);
}

}  // namespace
}  // namespace ferrowyn::tracker
