/*
 * Feeds hand-made snapshots to step_game_events and checks what a pass leaves behind: the tracker
 * state, the job file on disk, the log lines and the requests sent. A typical test starts a job
 * through its flag, sets cached values, moves the fake clock, runs another pass with new flags and
 * then reads the record back. The fixture holds the state, the recording HTTP client and the log
 * capture, so what one pass leaves carries into the next until a test resets it. Loops that start
 * several jobs in one test must therefore drop leftover files and requests between cases, and must
 * move the clock past the delivery window.
 */
#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "server/api.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "shared/value.hpp"
#include "shared/variable.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"
#include "testing/testing.hpp"
#include "tracker/ferrowyn.hpp"
#include "tracker/state.hpp"
#include "tracker/steps.hpp"
#include "tracker/tracker_test_support.hpp"

namespace ferrowyn::tracker {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

using test::event_types;
using test::header;
using test::Values;

// One pass's snapshot: a zero map read by fetch, then a loaded, unpaused job and the given
// values (event flags included) put in place.
class Snapshot : public test::Snapshot {
 public:
  // The caller's values come last so that they win over the defaults: a test passing job.market as
  // "quick_job" replaces the "cargo_market" given here.
  explicit Snapshot(const Values& values = {})
      : test::Snapshot({test::loaded_job(), {{"job.market", "cargo_market"}}, values}) {}
};

// Records every request and answers like the service: a body, or a failed connection.
class RecordingHttp final : public server::HttpClient {
 public:
  // Registers itself as the client that server calls go through, so an upload made deep inside a
  // pass ends up in requests without the tracker knowing about the test.
  RecordingHttp() { server::set_http_client(this); }
  ~RecordingHttp() override { server::set_http_client(nullptr); }
  // Copying is ruled out because the destructor unregisters the client: a copy going out of scope
  // would leave the original alive but no longer in use.
  RecordingHttp(const RecordingHttp&) = delete;
  RecordingHttp& operator=(const RecordingHttp&) = delete;

  server::HttpResponse send(const server::HttpRequest& request) override {
    // Recorded before the refusal, so an attempt that fails to connect still counts as a request.
    requests.push_back(request);
    if (refuse) throw Failure(FailureKind::kOther, "Failed to connect to the service");
    // The status stays 200 even when a test sets an error body, so a rejection is told apart by
    // the content of the answer alone.
    return {200, answer};
  }

  std::vector<server::HttpRequest> requests;
  std::string answer = "{}";
  bool refuse = false;
};

// Gives the tests one tracker state that lives across several passes, as it does in a run, while a
// new snapshot is built for each pass.
class EventsTest : public test::TrackerFolderTest {
 protected:
  EventsTest() {
    // With a clock starting at T this stores T - 60. After the 120 s advance the window starts at
    // T + 60, so a delivery is handled. Without the advance the window would start at T - 60,
    // equal to the stored value, and the delivery would be ignored.
    state_.last_delivered = round_half_even(clock_.now() - 60);
    state_.JwtToken = "login-token";
    // Most tests run well after start-up, outside the window of the start-up value.
    clock_.advance(120);
  }

  // The snapshot lasts for one call, so a flag is raised again only when the test passes it again.
  // The step itself lowers no flag.
  void events_pass(const Values& values = {}) {
    Snapshot snap(values);
    step_game_events(state_, snap.converter());
  }

  // A new job through its start flag; returns its id.
  Value start_job(const Values& values = {}) {
    // Appends the flag to a copy, which lets a test combine the start with its own values.
    Values flagged = values;
    flagged.emplace_back("events.job.started.active", true);
    events_pass(flagged);
    // Not always a new id: it is null when the snapshot has no job loaded, the running job's id
    // when one is current, and the stored job's id when a start resumes it.
    return state_.curuuid;
  }

  // The names are bare job ids without the .job extension, so they compare directly with an id's
  // string.
  std::vector<std::string> job_files() { return jobs::get_job_files(); }

  RecordingHttp http_;
  TrackerState state_;
  testing::LogCapture logs_;
};

// Accepts only the lower-case form 8-4-4-4-12 with a version digit of 4. The length is checked
// first, which keeps the fixed positions read at the end within the string.
bool is_uuid4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both ways: a dash in a digit's place and a digit in a dash's place.
    if (dash != (s[i] == '-')) return false;
    // The cast is needed because the character functions are undefined for negative values, which
    // a plain char can hold.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  // Position 14 opens the third group and carries the version. Position 19 opens the fourth and
  // carries the variant, whose top bits 10 leave only 8, 9, a and b.
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

// ---- Job start ------------------------------------------------------------------------------

TEST_F(EventsTest, StartFlagStartsANewJobWithItsFile) {
  struct Case {
    const char* market;
    bool auto_loaded;
  } cases[] = {{"cargo_market", false}, {"quick_job", true}};
  for (const auto& c : cases) {
    // A fresh state has no job current and its restore still due. Without it the second case would
    // be taken for a start during a running job and would return early.
    TrackerState fresh;
    state_ = std::move(fresh);
    // Leftovers of an earlier job, set so that the checks below prove the start resets them rather
    // than finding them at their defaults.
    state_.topSpeed = 30.0;
    state_.jobTime = 77;
    state_.counter.as_map().set("record", 5);
    state_.route = List{Value(Map{{"x", 1.0}, {"z", 1.0}, {"time", 1}})};
    logs_.clear();
    clock_.advance(0.25);

    const Value id = start_job({{"job.market", c.market}});
    ASSERT_TRUE(id.is_string()) << c.market;
    EXPECT_TRUE(is_uuid4(id.as_string())) << id.as_string();
    // The fake clock stands still during the pass, so the start time can be compared exactly.
    EXPECT_EQ(state_.jobStart, Value(clock_.now())) << c.market;
    EXPECT_EQ(state_.jobTime, Value(0)) << c.market;
    EXPECT_EQ(state_.topSpeed, Value(0)) << c.market;
    EXPECT_EQ(state_.counter, variable::make_counter()) << c.market;
    EXPECT_EQ(state_.route, Value(List{})) << c.market;
    EXPECT_TRUE(state_.oncePerJob) << c.market;
    EXPECT_EQ(state_.jobAutoLoaded, c.auto_loaded) << c.market;
    EXPECT_FALSE(state_.restore_job) << c.market;

    const auto logged = logs_.messages();
    const std::vector<std::string> expected_start = {
        "[Event] job.started has been triggered",  "[Job] Job has Started",
        "[Jobs] Looking for jobs to restore...",   "[Jobs] No jobs to restore, starting new job",
        "[Jobs] Assigned UUID: " + id.as_string(),
    };
    // Only the first five lines are pinned. Creating the job may log more after them, and the size
    // check keeps std::equal from reading past the end.
    ASSERT_GE(logged.size(), expected_start.size());
    EXPECT_TRUE(std::equal(expected_start.begin(), expected_start.end(), logged.begin()))
        << c.market;

    const Value record = jobs::open_job(id);
    // "job.restore" marks a record that is not finished yet. A delivery or cancellation replaces
    // it with its own type.
    EXPECT_EQ(record.at("type"), Value("job.restore"));
    EXPECT_EQ(record.at("uuid"), id);
    const Value& first = record.at("data").at("events").at(0);
    EXPECT_EQ(first.at("type"), Value("job.started"));
    // The first event is built with a job time of 0, not with the 77 left in the state.
    EXPECT_EQ(first.at("time"), Value(0));
    platform::remove_file(jobs::job_path(id));  // else the next start would resume it
  }
}

TEST_F(EventsTest, StartFlagDuringAJobOnlyLogs) {
  const Value id = start_job();
  // Values a new start would reset to 0, so finding them unchanged shows that the start returned
  // at the check for a current job.
  state_.jobTime = 42;
  state_.counter.as_map().set("record", 9);
  logs_.clear();
  clock_.advance(5);
  start_job();
  EXPECT_EQ(state_.curuuid, id);
  EXPECT_EQ(state_.jobTime, Value(42));
  EXPECT_EQ(state_.counter.at("record"), Value(9));
  EXPECT_THAT(logs_.messages(),
              ElementsAre("[Event] job.started has been triggered", "[Job] Job has Started"));
  EXPECT_THAT(job_files(), ElementsAre(id.as_string()));
  // The repeated start is not recorded either: job_started builds its event only on the way to a
  // new file.
  EXPECT_THAT(event_types(id), ElementsAre("job.started"));
}

TEST_F(EventsTest, FirstStartResumesAMatchingStoredJob) {
  Value saved = variable::make_counter();
  saved.as_map().set("record", 40);
  {
    Snapshot snap;
    // Makes the file an interrupted run would leave. No first event is passed, so the event list
    // begins empty, and the counter saved next is what the resume must bring back.
    jobs::generate(Value("interrupted"), snap.converter(), Value());
    jobs::cache_data_on_sdk_shutdown(Value("interrupted"), saved, Value(), List{});
  }
  logs_.clear();
  start_job();
  EXPECT_EQ(state_.curuuid, Value("interrupted"));
  EXPECT_EQ(state_.counter.at("record"), Value(40));
  EXPECT_FALSE(state_.restore_job);
  // Resuming sets the current id, so job_started returns before the block that raises oncePerJob
  // and appends no job.started event.
  EXPECT_FALSE(state_.oncePerJob);
  EXPECT_THAT(logs_.messages(), Not(Contains("[Jobs] No jobs to restore, starting new job")));
  EXPECT_THAT(job_files(), ElementsAre("interrupted"));
  EXPECT_THAT(event_types(Value("interrupted")), IsEmpty());
}

TEST_F(EventsTest, JobFileThatCannotBeMadeLeavesNoJobAndTheNextPassStartsAgain) {
  // A file where the data folder should be: the job file cannot be written.
  state_.restore_job = false;
  platform::write_file(root_.path() + "/blocker", "");
  {
    // Scoped so that the normal data folder is back for the second start below.
    testing::ScopedDataFolder blocked(root_.path() + "/blocker");
    EXPECT_THROW(start_job(), Failure);
    // The id and start time are assigned only after jobs::generate returns, so a throw leaves the
    // state as it was before the start.
    EXPECT_TRUE(state_.curuuid.is_null());
    EXPECT_EQ(state_.jobStart, Value(-1));
    EXPECT_FALSE(state_.oncePerJob);
  }
  const Value id = start_job();
  ASSERT_TRUE(id.truthy());
  EXPECT_THAT(event_types(id), ElementsAre("job.started"));
}

// On a full disk every retry of the start fails with the same text (the same job file), so the
// pass's repeat limit ends the tracker; the job made at last keeps that id.
TEST_F(EventsTest, RetriedStartKeepsItsJobIdSoAFullDiskRepeatsOneFailure) {
  // Sends both attempts straight to file creation, the step the size limit is meant to break.
  state_.restore_job = false;
  std::vector<std::string> texts;
  {
    // A job record needs more than 64 bytes, so writing it fails while the limit is in scope.
    testing::ScopedFileSizeLimit full(64);
    ASSERT_TRUE(full.ok());
    for (int pass = 0; pass < 2; ++pass) {
      try {
        start_job();
        // Does not end the test at once. A start that wrongly succeeds adds no text, and the count
        // check below stops the test before the texts are indexed.
        ADD_FAILURE() << "the start did not fail";
      } catch (const Failure& f) {
        texts.push_back(f.text());
      }
    }
  }
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_TRUE(state_.curuuid.is_null());
  const Value id = start_job();
  ASSERT_TRUE(id.truthy());
  // Ties the failures to the job made at last: start_uuid is cleared only after the file exists,
  // so the third attempt uses the id already named in the failure text.
  EXPECT_NE(texts[0].find(id.as_string() + ".job"), std::string::npos) << texts[0];
}

// ---- Delivery and cancellation ------------------------------------------------------------

TEST_F(EventsTest, DeliveryFinishesUploadsAndClearsTheJob) {
  const Value id = start_job();
  // Levels from the pass before the delivery. The finished record is computed from these cached
  // values, not from the levels in the delivery's snapshot.
  state_.cached_fuel = 380.25;
  state_.cached_adblue = 59.0;
  state_.cached_odometer = 1300.5;
  state_.cached_damage = 0.02;
  state_.topSpeed = 25.0;
  clock_.advance(600);
  logs_.clear();

  events_pass({{"events.job.delivered.active", true}, {"events.job.delivered.distance", 98.5}});
  ASSERT_EQ(http_.requests.size(), 1u);
  const server::HttpRequest& sent = http_.requests[0];
  EXPECT_THAT(sent.url, ::testing::EndsWith("/tracker/submit-job"));
  EXPECT_EQ(header(sent, "Tracker-Token"), "login-token");
  const Value body = parse_json(sent.body);
  EXPECT_EQ(body.at("type"), Value("job.delivered"));
  EXPECT_EQ(body.at("uuid"), id);
  // Taken from the distance carried by the delivery event.
  EXPECT_EQ(body.at("data").at("driven_distance"), Value(98.5));
  // The job began with 400.25 in the tank and 380.25 was cached last, so 20 were used.
  EXPECT_EQ(body.at("data").at("fuel_used"), Value(400.25 - 380.25));
  EXPECT_EQ(body.at("data").at("truck").at("top_speed"), Value(25.0));
  const Value& events = body.at("data").at("events");
  // The event is appended before the record is completed. In the other order the uploaded copy
  // would lack its own delivery.
  EXPECT_EQ(events.at(events.as_list().size() - 1).at("type"), Value("job.delivered"));

  EXPECT_THAT(logs_.messages(), Contains("[Job] Sending job data to server..."));
  EXPECT_THAT(logs_.messages(),
              Contains("[Job] Job (" + id.as_string() + ") data sent to server successfully"));
  EXPECT_THAT(job_files(), IsEmpty());  // accepted: the file is gone
  EXPECT_TRUE(state_.curuuid.is_null());
  EXPECT_EQ(state_.jobStart, Value(-1));
  EXPECT_EQ(state_.last_delivered, Value(round_half_even(clock_.now())));
  // Clearing the job leaves state.data alone, so the finished record can still be read after the
  // pass.
  EXPECT_EQ(state_.data.at("type"), Value("job.delivered"));
}

// The end of a job goes first in a pass, whichever way the snapshot orders it: after a restart
// the latched end of the job before comes together with the start of the next.
TEST_F(EventsTest, AnEndAndAStartInOnePassFinishTheOldJobFirst) {
  struct Case {
    const char* end_flag;
    const char* type;
  } cases[] = {{"events.job.delivered.active", "job.delivered"},
               {"events.job.cancelled.active", "job.cancelled"}};
  for (const auto& c : cases) {
    state_.restore_job = false;
    const Value old_id = start_job();
    // Carries the delivery case past the window. A cancellation has no window and would be handled
    // at once.
    clock_.advance(300);
    http_.requests.clear();
    events_pass({{c.end_flag, true}, {"events.job.started.active", true}});
    ASSERT_EQ(http_.requests.size(), 1u) << c.type;
    const Value uploaded = parse_json(http_.requests[0].body);
    // Had the start been handled first, it would have been ignored because the old job was still
    // current, and no new job would exist after the pass.
    EXPECT_EQ(uploaded.at("uuid"), old_id) << c.type;
    EXPECT_EQ(uploaded.at("type"), Value(c.type)) << c.type;
    ASSERT_TRUE(state_.curuuid.truthy()) << c.type;
    EXPECT_NE(state_.curuuid, old_id) << c.type;
    EXPECT_THAT(job_files(), ElementsAre(state_.curuuid.as_string())) << c.type;
    // The end event went to the old record alone.
    EXPECT_THAT(event_types(state_.curuuid), ElementsAre("job.started")) << c.type;
    // The next case needs an empty folder and no current job, or its own start would be ignored.
    platform::remove_file(jobs::job_path(state_.curuuid));
    clear_current_job(state_);
  }
}

// A start flag latched from a job played while no tracker ran, met with no job in the game:
// no job is made, the resume is still due, and the next real start is a job of its own.
TEST_F(EventsTest, AStartWithNoJobLoadedStartsNoJob) {
  start_job({{"job.cargo.id", ""}});
  EXPECT_TRUE(state_.curuuid.is_null());
  EXPECT_EQ(state_.jobStart, Value(variable::kJobStart));
  // The check for a loaded job comes before the restore branch, so a start that is passed over
  // does not use up the one search for stored jobs.
  EXPECT_TRUE(state_.restore_job);
  EXPECT_THAT(job_files(), IsEmpty());
  EXPECT_THAT(logs_.messages(),
              ElementsAre("[Event] job.started has been triggered", "[Job] Job has Started",
                          "[Jobs] No job loaded, start passed over"));

  const Value id = start_job();
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(jobs::open_job(id).at("data").at("cargo").at("id"), Value("apples"));
}

TEST_F(EventsTest, DeliveryInsideTheLastMinuteFinishesNothing) {
  struct Case {
    const char* name;
    double since_last;  // seconds between the last handled delivery and the flag
    bool handled;
  } cases[] = {
      {"61 s later", 61, true},
      {"60.4 s later rounds to 60", 60.4, false},
      {"60.6 s later rounds to 61", 60.6, true},
      {"30 s later", 30, false},
  };
  for (const auto& c : cases) {
    state_.restore_job = false;
    const Value id = start_job();
    clock_.set(1700001000.0);
    // The window starts at 1700000940. 61 s back stores 1700000939, which is below it and handled.
    // 60.4 s back gives 939.6 in the last digits, rounds to 940 and is ignored. 60.6 s back gives
    // 939.4, rounds to 939 and is handled.
    state_.last_delivered = round_half_even(clock_.now() - c.since_last);
    const Value before = state_.last_delivered;
    http_.requests.clear();
    logs_.clear();

    events_pass({{"events.job.delivered.active", true}});
    EXPECT_TRUE(state_.curuuid.is_null()) << c.name;  // cleared either way
    EXPECT_EQ(http_.requests.size(), c.handled ? 1u : 0u) << c.name;
    if (c.handled) {
      EXPECT_EQ(state_.last_delivered, Value(1700001000)) << c.name;
    } else {
      // An ignored delivery does not move the mark, so repeated flags cannot stretch the window.
      EXPECT_EQ(state_.last_delivered, before) << c.name;
      EXPECT_THAT(logs_.messages(),
                  Contains("[Job] Job was delivered in the last minute, ignoring"))
          << c.name;
      // Left unfinished in its file.
      EXPECT_EQ(jobs::open_job(id).at("type"), Value("job.restore")) << c.name;
      // Only the ignored cases leave a file. A handled one was uploaded and its file deleted.
      platform::remove_file(jobs::job_path(id));
    }
  }
}

// A delivery made while no tracker ran is seen in the first pass of the next run: no delivery
// was handled in that run, so no window keeps it from finishing the job.
TEST_F(EventsTest, DeliveryInTheFirstSecondAfterStartUpIsHandled) {
  // The fractions cover both rounding directions and the ties: .25 goes down, .75 goes up,
  // 1700002000.5 goes to the even 1700002000 and 1700002001.5 to the even 1700002002.
  for (const double start_up : {1700002000.25, 1700002000.5, 1700002000.75, 1700002001.5}) {
    TrackerState fresh;
    state_ = std::move(fresh);
    http_.requests.clear();
    clock_.set(start_up);
    // Must follow the clock change, so that the start-up values belong to this case's time.
    set_clock_start_values(state_);
    const Value id = start_job();
    // Short enough that the delivery falls well within a second of start-up.
    clock_.advance(0.125);
    events_pass({{"events.job.delivered.active", true}});
    ASSERT_EQ(http_.requests.size(), 1u) << start_up;
    EXPECT_EQ(parse_json(http_.requests[0].body).at("type"), Value("job.delivered")) << start_up;
    EXPECT_EQ(state_.last_delivered, Value(round_half_even(clock_.now()))) << start_up;
    EXPECT_TRUE(state_.curuuid.is_null()) << start_up;
    EXPECT_THAT(job_files(), IsEmpty()) << start_up;  // uploaded, so deleted
  }
}

TEST_F(EventsTest, DeliveryOrCancellationWithoutAJobOnlyLogs) {
  struct Case {
    const char* flag;
    std::vector<std::string> lines;
    bool moves_last_delivered;
  } cases[] = {
      {"events.job.delivered.active",
       {"[Event] job.delivered has been triggered",
        "[Job] Job has been delivered. Finishing up..."},
       true},
      {"events.job.cancelled.active",
       {"[Event] job.cancelled has been triggered",
        "[Job] Job has been cancelled. Finishing up..."},
       false},
  };
  for (const auto& c : cases) {
    state_.cached_fuel = 12.0;
    // Far older than the window, so the delivery takes the handled branch. That branch moves
    // last_delivered even with no job to finish, while a cancellation never touches it.
    state_.last_delivered = 5;
    logs_.clear();
    events_pass({{c.flag, true}});
    EXPECT_EQ(logs_.messages(), c.lines) << c.flag;
    EXPECT_EQ(state_.last_delivered,
              c.moves_last_delivered ? Value(round_half_even(clock_.now())) : Value(5))
        << c.flag;
    EXPECT_EQ(state_.cached_fuel, Value(0)) << c.flag;  // the job is cleared all the same
  }
  EXPECT_TRUE(http_.requests.empty());
  EXPECT_THAT(job_files(), IsEmpty());
}

TEST_F(EventsTest, CancellationFinishesAndUploadsTheJob) {
  const Value id = start_job();
  clock_.advance(100);
  // A marker value: a cancellation must not open the delivery window.
  state_.last_delivered = 7;
  events_pass({{"events.job.cancelled.active", true}, {"events.job.cancelled.penalty", 1500}});
  ASSERT_EQ(http_.requests.size(), 1u);
  const Value body = parse_json(http_.requests[0].body);
  EXPECT_EQ(body.at("type"), Value("job.cancelled"));
  const Value& events = body.at("data").at("events");
  const Value& last = events.at(events.as_list().size() - 1);
  EXPECT_EQ(last.at("type"), Value("job.cancelled"));
  EXPECT_EQ(last.at("meta").at("penalty"), Value(1500));
  EXPECT_EQ(state_.last_delivered, Value(7));
  EXPECT_TRUE(state_.curuuid.is_null());
  EXPECT_THAT(job_files(), IsEmpty());
  (void)id;
}

// The previous pass's odometer gives the distance and its cargo damage the damage.
TEST_F(EventsTest, CancellationFinishesWithTheCachedOdometerAndCargoDamage) {
  const Value id = start_job();
  Snapshot at_start;
  // Stores the starting odometer in the job file. The distance is then 1450.75 - 1200.5 = 250.25.
  jobs::assign_truck_odometer_inital(id, at_start.converter());  // odometer 1200.5
  state_.cached_odometer = 1450.75;
  state_.cached_damage = 0.03;
  clock_.advance(100);
  events_pass({{"events.job.cancelled.active", true}});
  const Value& data = state_.data.at("data");
  // Comparing JSON text pins the number as it would be written, not just its numeric value.
  EXPECT_EQ(to_json(data.at("driven_distance")), "250.25");
  EXPECT_EQ(to_json(data.at("cargo").at("damage")), "0.03");
  EXPECT_EQ(to_json(data.at("truck").at("odometer")), "1450.75");
}

TEST_F(EventsTest, OfflineDeliveryFinishesTheFileWithoutUploading) {
  state_.offline_mode = true;
  const Value id = start_job();
  clock_.advance(300);
  events_pass({{"events.job.delivered.active", true}});
  EXPECT_TRUE(http_.requests.empty());
  EXPECT_THAT(logs_.messages(), Not(Contains("[Job] Sending job data to server...")));
  // With no upload to delete it, the finished file remains under its final type.
  EXPECT_EQ(jobs::open_job(id).at("type"), Value("job.delivered"));
  EXPECT_TRUE(state_.curuuid.is_null());
}

TEST_F(EventsTest, OfflineCancellationFinishesTheFileWithoutUploading) {
  state_.offline_mode = true;
  const Value id = start_job();
  clock_.advance(300);
  // Cancellation has its own offline check, separate from the one for delivery, so it needs its
  // own test.
  events_pass({{"events.job.cancelled.active", true}});
  EXPECT_TRUE(http_.requests.empty());
  EXPECT_THAT(logs_.messages(), Not(Contains("[Job] Sending job data to server...")));
  EXPECT_EQ(jobs::open_job(id).at("type"), Value("job.cancelled"));
  EXPECT_TRUE(state_.curuuid.is_null());
}

TEST_F(EventsTest, FailedUploadKeepsTheFinishedFileAndClearsTheJob) {
  // Two ways to fail: the service answers with an error in its body, or no answer comes at all.
  // Both must end in the same state and differ only in the logged text.
  struct Case {
    const char* name;
    std::string answer;
    bool refuse;
    std::string text;
  } cases[] = {
      {"error answer", R"({"error": "JOB_REJECTED"})", false, "JOB_REJECTED"},
      {"no connection", "", true, "Failed to connect to the service"},
  };
  for (const auto& c : cases) {
    state_.restore_job = false;
    const Value id = start_job();
    // Also takes the second case past the window opened by the first: its delivery comes 300 s
    // later, more than the 60 s required.
    clock_.advance(300);
    http_.answer = c.answer;
    http_.refuse = c.refuse;
    logs_.clear();
    events_pass({{"events.job.delivered.active", true}});
    const auto logged = logs_.messages();
    ASSERT_GE(logged.size(), 2u) << c.name;
    // Handling a delivery logs nothing after the upload, so the two failure lines are the last of
    // the pass.
    EXPECT_EQ(logged[logged.size() - 2], "[Job] Job data failed to send to server: " + c.text)
        << c.name;
    EXPECT_EQ(logged.back(), "[Job] Job will try again on next launch") << c.name;
    EXPECT_EQ(jobs::open_job(id).at("type"), Value("job.delivered")) << c.name;
    EXPECT_TRUE(state_.curuuid.is_null()) << c.name;
    platform::remove_file(jobs::job_path(id));
  }
}

TEST_F(EventsTest, UploadBeforeAnyLoginGoesWithoutAToken) {
  state_.JwtToken = Value();
  start_job();
  clock_.advance(300);
  events_pass({{"events.job.delivered.active", true}});
  ASSERT_EQ(http_.requests.size(), 1u);
  // A missing login does not hold the upload back. The request goes out with the header left off.
  EXPECT_EQ(header(http_.requests[0], "Tracker-Token"), std::nullopt);
}

// ---- Other game events --------------------------------------------------------------------

TEST_F(EventsTest, RefuelGateMeasuresOnceUntilAPaidRefuelReopensIt) {
  const Value id = start_job();  // fuel segment starts at 400.25 / 60.0
  state_.cached_fuel = 350.25;
  state_.cached_adblue = 55.0;

  events_pass({{"events.refuel.active", true}});
  Value data = jobs::open_job(id).at("data");
  // 400.25 - 350.25 = 50 of fuel and 60.0 - 55.0 = 5 of AdBlue.
  EXPECT_EQ(data.at("fuel_used"), Value(50.0));
  EXPECT_EQ(data.at("adblue_used"), Value(5.0));
  EXPECT_FALSE(state_.refuel_event_can_trigger);

  // A second refuel before the paid one measures nothing.
  state_.cached_fuel = 300.25;
  logs_.clear();
  events_pass({{"events.refuel.active", true}});
  EXPECT_THAT(logs_.messages(), ElementsAre("[Event] refuel event has been triggered"));
  EXPECT_EQ(jobs::open_job(id).at("data").at("fuel_used"), Value(50.0));

  // The paid refuel starts a new segment at the refilled levels and is recorded once.
  events_pass({{"events.refuelPaid.active", true},
               {"events.refuelPaid.amount", 12.5},
               {"truck.fuel.value", 700.0},
               {"truck.adBlue.value", 80.0}});
  EXPECT_TRUE(state_.refuel_event_can_trigger);
  data = jobs::open_job(id).at("data");
  EXPECT_EQ(data.at("temp_data").at("truck_fuel"), Value(700.0));
  EXPECT_EQ(data.at("temp_data").at("adblue"), Value(80.0));
  // The paid refuel is stored under the type "refuel". The refuel flag itself only triggers the
  // measurement and is not recorded.
  EXPECT_THAT(event_types(id), ElementsAre("job.started", "refuel"));
  EXPECT_EQ(data.at("events").at(1).at("meta"), Value(Map{{"amount", 12.5}}));
}

// The paid flag is met before the refuel flag within a pass. With an open gate the paid one does
// nothing, then the refuel measures and closes it. With a closed gate the paid one records and
// reopens it, then the refuel measures and closes it again.
TEST_F(EventsTest, RefuelGateSequences) {
  struct Pass {
    bool paid;
    bool refuel;
  };
  struct Case {
    const char* name;
    bool on_job;
    bool gate_open;
    std::vector<Pass> passes;
    bool gate_after;
    int measured;  // refuels measured
    int recorded;  // paid refuels recorded
  } cases[] = {
      {"both flags in one pass, gate open", true, true, {{true, true}}, false, 1, 0},
      {"both flags in one pass, gate closed", true, false, {{true, true}}, false, 1, 1},
      {"refuel without a job", false, true, {{false, true}}, true, 0, 0},
      {"paid refuel without a job", false, false, {{true, false}}, false, 0, 0},
      {"closed gate carried into the next job",
       true,
       false,
       {{false, true}, {true, false}},
       true,
       0,
       1},
  };
  for (const auto& c : cases) {
    TrackerState fresh;
    state_ = std::move(fresh);
    state_.restore_job = false;
    Value id;
    if (c.on_job) id = start_job();
    // Set after the start, which does not reset the gate. That is how a closed gate can carry over
    // into the next job.
    state_.refuel_event_can_trigger = c.gate_open;
    state_.cached_fuel = 390.25;
    state_.cached_adblue = 59.0;
    logs_.clear();
    for (const Pass& p : c.passes) {
      events_pass({{"events.refuelPaid.active", p.paid}, {"events.refuel.active", p.refuel}});
    }
    const auto logged = logs_.messages();
    EXPECT_EQ(state_.refuel_event_can_trigger, c.gate_after) << c.name;
    EXPECT_EQ(std::count(logged.begin(), logged.end(),
                         "[Event] Refuel event has been triggered, updating fuel data"),
              c.measured)
        << c.name;
    EXPECT_EQ(std::count(logged.begin(), logged.end(),
                         "[Event] Fuel data updated. Reinitalizing fuel data"),
              c.recorded)
        << c.name;
    if (c.on_job) {
      const auto types = event_types(id);
      EXPECT_EQ(std::count(types.begin(), types.end(), "refuel"), c.recorded) << c.name;
      platform::remove_file(jobs::job_path(id));
    } else {
      EXPECT_THAT(job_files(), IsEmpty()) << c.name;
    }
  }
}

TEST_F(EventsTest, FinesTollsFerriesAndTrainsAreRecordedOnlyOnAJob) {
  const Values flags = {{"events.fine.active", true},        {"events.fine.offence", "crash"},
                        {"events.fine.amount", 250},         {"events.ferry.active", true},
                        {"events.ferry.amount", 900},        {"events.train.active", true},
                        {"events.tollgate.active", true},    {"events.tollgate.amount", 40},
                        {"events.job.finished.active", true}};
  events_pass(flags);
  // The order comes from the snapshot, not from the list above, where job.finished stands last.
  EXPECT_THAT(logs_.messages(), ElementsAre("[Event] job.finished has been triggered",
                                            "[Event] fine event has been triggered",
                                            "[Event] ferry event has been triggered",
                                            "[Event] train event has been triggered",
                                            "[Event] tollgate event has been triggered"));
  EXPECT_THAT(job_files(), IsEmpty());

  const Value id = start_job();
  events_pass(flags);
  // job.finished is logged but left out of the record, since the handler skips it.
  EXPECT_THAT(event_types(id), ElementsAre("job.started", "fine", "ferry", "train", "tollgate"));
  const Value events = jobs::open_job(id).at("data").at("events");
  EXPECT_EQ(events.at(1).at("meta"), Value(Map{{"offence", "crash"}, {"amount", 250}}));
  // A toll's amount is stored as cost, while a fine keeps the name amount.
  EXPECT_EQ(events.at(4).at("meta"), Value(Map{{"cost", 40}}));
}

TEST_F(EventsTest, FailureAfterAHandledGroupHandlesItAgainNextPass) {
  const Value id = start_job();
  // A fuel level without its AdBlue level makes the refuel measurement fail after the fine.
  state_.cached_fuel = 380.0;
  state_.cached_adblue = Value();
  const Values flags = {{"events.fine.active", true}, {"events.refuel.active", true}};
  EXPECT_THROW(events_pass(flags), Failure);
  // The gate closes only after the measurement returns, so the throw leaves it open for a second
  // try.
  EXPECT_TRUE(state_.refuel_event_can_trigger);

  state_.cached_adblue = 58.0;
  events_pass(flags);  // the flags were not acknowledged
  // The first fine was already on disk when the refuel failed, and the repeated pass appends it
  // again.
  EXPECT_THAT(event_types(id), ElementsAre("job.started", "fine", "fine"));
  EXPECT_FALSE(state_.refuel_event_can_trigger);
}

TEST_F(EventsTest, MissingJobFileReachesThePass) {
  const Value id = start_job();
  platform::remove_file(jobs::job_path(id));
  try {
    // The job is still current in the state, so the event is written and meets the missing file.
    // The step does not catch this failure.
    events_pass({{"events.tollgate.active", true}});
    FAIL() << "the tollgate must meet the missing file";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::kFileNotFound);
  }
}

TEST(ClearCurrentJob, EndsTheJobAndKeepsEverythingElse) {
  TrackerState state;
  state.curuuid = "job";
  state.jobStart = 1700000000.5;
  state.jobTime = 12;
  state.topSpeed = 20.0;
  state.counter.as_map().set("record", 3);
  state.overspeed.as_map().set("start", 4);
  state.last_position = Value(Map{{"x", 1.0}, {"y", 2.0}, {"z", 3.0}});
  state.route = List{Value(Map{{"x", 1.0}, {"z", 3.0}, {"time", 5}})};
  state.oncePerJob = true;
  state.jobAutoLoaded = true;
  state.restore_job = false;
  state.refuel_event_can_trigger = false;
  state.last_delivered = 99;
  state.cached_damage = 0.5;
  state.cached_adblue = 30.0;
  state.cached_fuel = 200.0;
  state.cached_odometer = 1234.0;

  clear_current_job(state);
  EXPECT_TRUE(state.curuuid.is_null());
  // The value of variable::kJobStart, which stands for no start time.
  EXPECT_EQ(state.jobStart, Value(-1));
  EXPECT_EQ(state.route, Value(List{}));
  EXPECT_EQ(state.cached_damage, Value(0));
  EXPECT_EQ(state.cached_adblue, Value(0));
  EXPECT_EQ(state.cached_fuel, Value(0));

  // The next new start overwrites jobTime, topSpeed, the counter and both job flags, so clearing
  // can leave them stale.
  EXPECT_EQ(state.jobTime, Value(12));
  EXPECT_EQ(state.topSpeed, Value(20.0));
  EXPECT_EQ(state.counter.at("record"), Value(3));
  EXPECT_EQ(state.overspeed.at("start"), Value(4));
  EXPECT_EQ(state.last_position.at("z"), Value(3.0));
  EXPECT_TRUE(state.oncePerJob);
  EXPECT_TRUE(state.jobAutoLoaded);
  EXPECT_FALSE(state.restore_job);
  EXPECT_FALSE(state.refuel_event_can_trigger);
  // Must survive the clearing: job_delivered clears the job right after setting it, and the next
  // delivery is measured against it.
  EXPECT_EQ(state.last_delivered, Value(99));
  EXPECT_EQ(state.cached_odometer, Value(1234.0));
}

}  // namespace
}  // namespace ferrowyn::tracker
