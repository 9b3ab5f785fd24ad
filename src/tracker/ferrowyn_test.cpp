// The tracking pass and its failure handling on a fake clock, with every step replaced by a
// recording fake and the telemetry map a real named block of its own per test.

#include "tracker/ferrowyn.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "shared/core.hpp"
#include "shared/failure.hpp"
#include "shared/settings.hpp"
#include "shared/version.hpp"
#include "telemetry/sdk.hpp"
#include "testing/testing.hpp"

namespace ferrowyn::tracker {
namespace {

using testing::FakeClock;
using testing::LogCapture;
using testing::ScopedDataFolder;
using testing::ScopedEnv;
using testing::TempDir;

// The snapshot keys of the ten event flag bytes at 4300, as fetch stores them.
const char* const kFlagKeys[10] = {"events.job.started.active",   "events.job.finished.active",
                                   "events.job.cancelled.active", "events.job.delivered.active",
                                   "events.fine.active",          "events.tollgate.active",
                                   "events.ferry.active",         "events.train.active",
                                   "events.refuel.active",        "events.refuelPaid.active"};

// The process id keeps test processes that run at the same time apart, and the counter does the
// same for the tests within one process, so no two fixtures share a named map.
std::string unique_map_name() {
  static std::atomic<int> n{0};
  return "Local\\ferrowyn-frame-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// Records what the pass asked of it.
class RecordingLauncher final : public platform::ProcessLauncher {
 public:
  // The launcher registers its own address for the time it lives, which is why it cannot be
  // copied; the destructor takes the registration back before the address goes stale.
  RecordingLauncher() { platform::set_launcher(this); }
  ~RecordingLauncher() override { platform::set_launcher(nullptr); }
  RecordingLauncher(const RecordingLauncher&) = delete;
  RecordingLauncher& operator=(const RecordingLauncher&) = delete;

  // The start is recorded before the failure is thrown, so a test can check the program and
  // arguments of a start that did not succeed. The file-not-found kind is the one that
  // handle_pass_failure answers by clearing the job, so it also shows that game_closed catches it
  // first.
  void start(const std::string& program, const std::vector<std::string>& args) override {
    started.push_back({program, args});
    if (fail) throw Failure(FailureKind::kFileNotFound, "no such file: " + program);
  }

  struct Start {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Start> started;
  bool fail = false;
};

// One call of the fake reporter. The converter pointer is for comparing only: a later pass
// replaces the object behind it, which is why latest_converter is worked out during the call and
// not afterwards.
struct ReportCall {
  std::string diagnostic;
  Value jwtData;
  std::string version;
  telemetry::Converter* converter;
  bool latest_converter;  // the state's converter when the report was made
};

// A fixture with its own data folder, map name, clock and log capture, and a step table whose
// fakes record their calls and fail on demand.
class PassTest : public ::testing::Test {
 protected:
  // The map name reaches the pass through the environment: map_env_ sets the variable from
  // map_name_, and the settings must then be reloaded, or MMF() would still give the name read
  // earlier. Members are built in the order of their declaration, so map_name_ is ready before
  // map_env_ uses it.
  PassTest() : data_(tmp_.path()), map_env_("FERROWYN_MAP_NAME", map_name_), clock_(1700000000.25) {
    reload_settings();
    // Recording comes first, so a fetch told to fail throws before a key is stored and the pass
    // never takes over its converter.
    steps_.fetch = [this](telemetry::Converter& c) -> telemetry::Converter& {
      record("fetch");
      // Byte 0 of the map stands for the running game here; set_game_running writes the same byte.
      c.putInArray("game.sdkActive", Value(c.mm.data()[0] != 0));
      // The event flags as the real fetch reads them: what the pass's events are taken from.
      for (size_t i = 0; i < 10; ++i) c.putInArray(kFlagKeys[i], Value(c.mm.data()[4300 + i] != 0));
      return c;
    };
    steps_.login = [this](TrackerState&, telemetry::Converter&) {
      record("login");
      return login_handled_;
    };
    steps_.discord = step("discord");
    steps_.resume = step("resume");
    steps_.accounting = step("accounting");
    steps_.remember_position = step("remember_position");
    steps_.game_events = step("game_events");
    steps_.live_feed = step("live_feed");
    steps_.cache_values = step("cache_values");
    steps_.save_running_job = [this](const Value& id, const Value& counter, const Value& position,
                                     const Value& route) {
      // A failure set for this step leaves record() before the push, so saved_ holds completed
      // saves only.
      record("save_running_job");
      saved_.push_back(Value(List{id, counter, position, route}));
    };
    // Resets just what the tests look at: a jobStart of -1 is what the pass takes as not being on
    // a job.
    steps_.clear_current_job = [this](TrackerState& s) {
      record("clear_current_job");
      s.jobStart = -1;
      s.curuuid = Value();
    };
    steps_.report_error = [this](const std::string& diagnostic, const Value& jwtData,
                                 const std::string& version, telemetry::Converter* converter) {
      // The call is stored before the claims are checked, so a report that then fails is still
      // counted in reports_.
      reports_.push_back(
          {diagnostic, jwtData, version, converter, converter == state_.converter.get()});
      // Stands in for a reporter that needs claims: the Value(-1) used for a failed login is
      // present, so the handler passes it on, and the failure arises here.
      if (!jwtData.is_map()) throw Failure(FailureKind::kType, "claims are not a map");
    };
    // A pass that finds byte 0 at zero ends the tracker, so each test starts with the game
    // running. The call also opens view_ through map().
    set_game_running(true);
  }

  // The converter reads from the state's map, so it is released before that map, and both go
  // before the name is unlinked.
  ~PassTest() override {
    state_.converter.reset();
    state_.mm.reset();
    platform::unlink_shared_block(map_name_);
  }

  // The name is taken and captured by value, because the returned function stays in the step table
  // long after the argument is gone.
  std::function<void(TrackerState&, telemetry::Converter&)> step(std::string name) {
    return [this, name](TrackerState&, telemetry::Converter&) { record(name); };
  }

  // The name is stored before the failure, so a failing step still appears as the last entry of
  // calls_. The failure is not used up: it comes on each call of the named step until the test
  // changes fail_in_ or next_failure_. A next_failure_ that returns normally lets the step
  // succeed.
  void record(const std::string& name) {
    calls_.push_back(name);
    if (fail_in_ == name && next_failure_) {
      std::function<void()> f = next_failure_;
      f();
    }
  }

  // A view of the map that stays open across passes.
  platform::Block& map() {
    // Opened on first use and kept. It is a second view of the same named block, so bytes written
    // here are seen by the block that a pass opens, and the pass's writes are seen here.
    if (!view_) view_ = platform::open_shared_block(map_name_, MMFSIZE);
    return *view_;
  }
  void set_game_running(bool on) { map().data()[0] = on ? 1 : 0; }
  // The range is half open: fill(4300, 4310, b) writes the ten flag bytes and leaves 4310 alone.
  void fill(size_t from, size_t to, unsigned char byte) {
    for (size_t i = from; i < to; ++i) map().data()[i] = byte;
  }
  // Half open like fill. A range with mixed bytes gives false for every value asked, so tests
  // check both the old and the new byte to tell a partly written range from an untouched one.
  bool all(size_t from, size_t to, unsigned char byte) {
    for (size_t i = from; i < to; ++i) {
      if (map().data()[i] != byte) return false;
    }
    return true;
  }

  // Runs one guarded pass; the exit status when it ended the tracker.
  std::optional<int> pass() {
    // calls_ describes the latest pass only. A good pass and a failure that the handler dealt with
    // both give nullopt; tests tell them apart by the log, the calls or the state.
    calls_.clear();
    try {
      guarded_tracking_pass(state_, steps_);
    } catch (const TrackerExit& e) {
      return e.status;
    }
    return std::nullopt;
  }

  // The order of these members matters: data_ is built from the path of tmp_ and map_env_ from
  // map_name_, and destruction runs the other way round, so the folder outlives what uses it.
  TempDir tmp_;
  ScopedDataFolder data_;
  std::string map_name_ = unique_map_name();
  struct SettingsReloader {
    ~SettingsReloader() { reload_settings(); }
  } reloader_;  // destroyed after map_env_, so the settings follow the restored variable
  ScopedEnv map_env_;
  FakeClock clock_;
  LogCapture log_;
  std::unique_ptr<platform::Block> view_;

  TrackerState state_;
  PassSteps steps_;
  // False means that no login was handled in the pass, so the ticket area stays as it is unless a
  // test asks for the wipe.
  bool login_handled_ = false;
  // fail_in_ names the step that fails and next_failure_ says how; record() needs both to be set.
  std::string fail_in_;
  std::function<void()> next_failure_;
  std::vector<std::string> calls_;
  std::vector<Value> saved_;
  std::vector<ReportCall> reports_;
};

// The calls of a pass that runs to its end, in order. save_running_job and clear_current_job are
// absent because they run only on a closing game and on a missing file.
const std::vector<std::string> kAllSteps = {"fetch",       "login",      "discord",
                                            "resume",      "accounting", "remember_position",
                                            "game_events", "live_feed",  "cache_values"};

TEST_F(PassTest, RunsTheStepsInOrderAndClearsExactlyTheEventFlags) {
  // 0xAB is not zero, so all ten flags count as set and must be cleared. The ten bytes on either
  // side act as guards: one zero too many would show at 4299 or 4310.
  fill(4290, 4320, 0xAB);
  ASSERT_EQ(pass(), std::nullopt);
  EXPECT_EQ(calls_, kAllSteps);
  EXPECT_TRUE(all(4300, 4310, 0x00));
  EXPECT_TRUE(all(4290, 4300, 0xAB)) << "bytes before the flags changed";
  EXPECT_TRUE(all(4310, 4320, 0xAB)) << "bytes after the flags changed";
  EXPECT_EQ(map().data()[0], 1);
  ASSERT_NE(state_.mm, nullptr);
  EXPECT_EQ(state_.mm->size(), MMFSIZE);
  // A pass without a failure logs nothing of its own, so the half-second loop does not fill the
  // log.
  EXPECT_TRUE(log_.messages().empty());
}

// A flag that the plug-in raises while a pass runs (here: during a slow login, after fetch has
// read the map) is no event of this pass: the acknowledgement leaves it set and the next pass
// handles it. The flags that the pass read as set are cleared. The real fetch reads the map.
TEST_F(PassTest, AFlagRaisedDuringThePassIsLeftForTheNextPass) {
  steps_.fetch = [this](telemetry::Converter& c) -> telemetry::Converter& {
    record("fetch");
    return telemetry::fetch(c);
  };
  // What the event step could see in each pass. It reads the snapshot and not the map, so a flag
  // raised after fetch cannot appear until the next pass.
  std::vector<std::vector<std::string>> handled;  // per pass: the flags the snapshot held set
  steps_.game_events = [&](TrackerState&, telemetry::Converter& c) {
    record("game_events");
    std::vector<std::string> set;
    for (const char* key : kFlagKeys) {
      if (c.get(key).truthy()) set.emplace_back(key);
    }
    handled.push_back(set);
  };
  bool raised = false;
  // Login runs after fetch and before the acknowledgement, which is the gap under test. The guard
  // makes it a single event: the set flag that the second pass reads is the one left over from the
  // first. Byte 4303 is offset 3 from 4300, the fourth key, events.job.delivered.active.
  steps_.login = [&](TrackerState&, telemetry::Converter&) {
    if (!raised) map().data()[4303] = 1;  // job.delivered, raised once, mid-pass
    raised = true;
    return false;
  };
  map().data()[4300] = 1;  // job.started, set before the pass

  ASSERT_EQ(pass(), std::nullopt);
  EXPECT_EQ(map().data()[4300], 0) << "the flag this pass handled is cleared";
  EXPECT_EQ(map().data()[4303], 1) << "the flag raised during the pass was erased unhandled";

  ASSERT_EQ(pass(), std::nullopt);
  EXPECT_EQ(map().data()[4303], 0);
  EXPECT_TRUE(all(4300, 4310, 0x00));
  // First pass: the snapshot has 4300 set, so that byte alone is zeroed and 4303 survives. Second
  // pass: the snapshot has 4303 set, which is handled and then zeroed. Each event is handled
  // exactly once.
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0], std::vector<std::string>{"events.job.started.active"});
  EXPECT_EQ(handled[1], std::vector<std::string>{"events.job.delivered.active"});
}

TEST_F(PassTest, OfflineModeSkipsOnlyThePresence) {
  state_.offline_mode = true;
  ASSERT_EQ(pass(), std::nullopt);
  std::vector<std::string> expected = kAllSteps;
  // Removing the one name keeps the order of the others, so the comparison also proves that the
  // remaining steps still run in their usual sequence.
  std::erase(expected, "discord");
  EXPECT_EQ(calls_, expected);
}

TEST_F(PassTest, AFailedStepAbandonsTheRestOfThePassAndTheAcknowledgementWithIt) {
  struct Case {
    std::string step;
    bool flags_cleared;
  };
  // The acknowledgement sits between game_events and live_feed. A failure up to game_events leaves
  // the flags set, so the next pass sees the events again; a failure in the two later steps comes
  // when the flags are already cleared.
  const Case cases[] = {{"fetch", false},       {"login", false},      {"discord", false},
                        {"resume", false},      {"accounting", false}, {"remember_position", false},
                        {"game_events", false}, {"live_feed", true},   {"cache_values", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // Filled anew for each case, because the live_feed case clears the flags and the cache_values
    // case needs them set.
    fill(4300, 4310, 0x01);
    fail_in_ = c.step;
    next_failure_ = [] { throw Failure(FailureKind::kOther, "step failed"); };
    // Every case throws the same text. With the name still cached, the second case would be logged
    // as a repeat and counted instead of giving the ERROR line expected below.
    state_.cached_error_name.reset();
    ASSERT_EQ(pass(), std::nullopt);
    // The failing step is part of the expected calls, hence the + 1: for "resume" the list is
    // fetch, login, discord, resume.
    std::vector<std::string> expected(kAllSteps.begin(),
                                      std::find(kAllSteps.begin(), kAllSteps.end(), c.step) + 1);
    EXPECT_EQ(calls_, expected);
    // Both checks together rule out a partly cleared range, which would be neither all zeros nor
    // all ones and so fail one of them.
    EXPECT_EQ(all(4300, 4310, 0x00), c.flags_cleared);
    EXPECT_EQ(all(4300, 4310, 0x01), !c.flags_cleared);
    ASSERT_FALSE(log_.messages().empty());
    EXPECT_EQ(log_.messages().front(), "[Core] ERROR: step failed");
    log_.clear();
  }
}

TEST_F(PassTest, TicketAreaIsWipedAfterAHandledLoginUnlessInDevelopmentMode) {
  struct Case {
    const char* name;
    bool login_handled;
    bool development_mode;
    bool wiped;
  };
  const Case cases[] = {
      {"login handled", true, false, true},
      {"login handled in development mode", true, true, false},
      {"no login this pass", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ticket area runs from 6000 to 6000 + 2048 = 8048. The fill goes past both ends, so a
    // wipe that starts early or runs long changes a 'T' checked below.
    fill(5990, 8060, 'T');
    login_handled_ = c.login_handled;
    state_.development_mode = c.development_mode;
    // Looks at the map from inside the next step, so it proves that the wipe comes before the
    // presence step and not merely somewhere in the pass. The lambda refers to this iteration's
    // variable, so the step has to be set again for each case.
    bool wiped_before_discord = false;
    steps_.discord = [&](TrackerState&, telemetry::Converter&) {
      wiped_before_discord = all(6000, 8048, 0x00);
    };
    ASSERT_EQ(pass(), std::nullopt);
    EXPECT_EQ(all(6000, 8048, 0x00), c.wiped);
    EXPECT_EQ(all(6000, 8048, 'T'), !c.wiped);
    EXPECT_EQ(wiped_before_discord, c.wiped);
    EXPECT_TRUE(all(5990, 6000, 'T'));
    EXPECT_TRUE(all(8048, 8060, 'T'));
  }
}

TEST_F(PassTest, GameClosedEndsTheTracker) {
  struct Case {
    const char* name;
    bool on_job;
    bool update_on_close;
    bool launcher_fails;
    std::vector<std::string> lines;
  };
  // The expected lines also fix the order: the job is saved before the updater is tried, so an
  // updater that cannot start does not cost the job data, and "Tracker closed" is still the last
  // line.
  const Case cases[] = {
      {"no job", false, false, false, {"[Auth] Revoking access token", "[Core] Tracker closed"}},
      {"on a job",
       true,
       false,
       false,
       {"[Jobs] Game closed whilst on job. Saving latest job data...", "[Jobs] Job data saved",
        "[Auth] Revoking access token", "[Core] Tracker closed"}},
      {"update asked for",
       false,
       true,
       false,
       {"[Auth] Revoking access token",
        "[Updater] Closing tracker to update Ferrowyn for next launch", "[Core] Tracker closed"}},
      {"updater cannot start",
       true,
       true,
       true,
       {"[Jobs] Game closed whilst on job. Saving latest job data...", "[Jobs] Job data saved",
        "[Auth] Revoking access token",
        "[Updater] Closing tracker to update Ferrowyn for next launch",
        "[Updater] [ERROR] Could not start the updater: no such file: " + data_.folder() +
            "/updater.exe",
        "[Core] Tracker closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new launcher for each case starts with an empty list of starts and is unregistered at the
    // end of the iteration.
    RecordingLauncher launcher;
    launcher.fail = c.launcher_fails;
    log_.clear();
    saved_.clear();
    set_game_running(false);
    fill(4300, 4310, 0x01);
    // -1 is the mark for no job; any other start value makes the closing pass save.
    state_.jobStart = c.on_job ? Value(1699999000.5) : Value(-1);
    state_.curuuid = c.on_job ? Value("5b0ad3a4-0f4e-4c55-9a8e-3c1f1d7b2e10") : Value();
    state_.last_position = Value(Map{{"x", 1.5}, {"y", 2.0}, {"z", -3.25}});
    state_.route = Value(List{Value(Map{{"x", 1}, {"z", -3}, {"time", 1699999999}})});
    state_.update_on_close = c.update_on_close;

    // The status is 0 in every case, including the one where the updater fails to start, because
    // game_closed catches that failure itself.
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(log_.messages(), c.lines);
    // The check for a closed game comes after login, so fetch and login still run, while the
    // presence step and all that follow do not.
    std::vector<std::string> expected_calls = {"fetch", "login"};
    if (c.on_job) expected_calls.push_back("save_running_job");
    EXPECT_EQ(calls_, expected_calls);
    EXPECT_TRUE(all(4300, 4310, 0x01)) << "a closing pass acknowledges nothing";
    if (c.on_job) {
      ASSERT_EQ(saved_.size(), 1u);
      // The four values must arrive in the order of the step's parameters; a swapped pair would go
      // unnoticed by the compiler, as all of them are of type Value.
      EXPECT_EQ(saved_[0],
                Value(List{state_.curuuid, state_.counter, state_.last_position, state_.route}));
    }
    if (c.update_on_close) {
      // Holds for the failing launcher too, since it records the start before it throws: the
      // updater is tried once and not again.
      ASSERT_EQ(launcher.started.size(), 1u);
      EXPECT_EQ(launcher.started[0].program, data_.folder() + "/updater.exe");
      EXPECT_EQ(launcher.started[0].args, (std::vector<std::string>{get_tracker_version(), "all"}));
    } else {
      EXPECT_TRUE(launcher.started.empty());
    }
  }
}

TEST_F(PassTest, JobFileGoneWhenSavingOnCloseClearsTheJobAndTheNextPassCloses) {
  set_game_running(false);
  state_.jobStart = 1699999000.5;
  state_.curuuid = "5b0ad3a4-0f4e-4c55-9a8e-3c1f1d7b2e10";
  // The failure stays set for both passes. The first throws out of the save, before the "Revoking"
  // line, and the handler clears the job. The second finds jobStart at -1, skips the save and so
  // reaches the exit.
  fail_in_ = "save_running_job";
  next_failure_ = [] { throw Failure(FailureKind::kFileNotFound, "no job file"); };
  EXPECT_EQ(pass(), std::nullopt);
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{"[Jobs] Game closed whilst on job. Saving latest job data...",
                                      "[Job] Job file not found. Tracking marking as not on job.",
                                      "[Auth] Revoking access token", "[Core] Tracker closed"}));
  // The branch for a missing file returns before the text is remembered, so it does not affect how
  // a later failure is logged or counted.
  EXPECT_FALSE(state_.cached_error_name.has_value());
}

TEST_F(PassTest, ThePreviousMapAndConverterStayUntilTheNewOnesAreRead) {
  ASSERT_EQ(pass(), std::nullopt);
  telemetry::Converter* first = state_.converter.get();
  platform::Block* first_map = state_.mm.get();
  ASSERT_NE(first, nullptr);

  fail_in_ = "fetch";
  next_failure_ = [] { throw Failure(FailureKind::kDecoding, "short read"); };
  // Without claims the handler gives up before it calls the reporter, and reports_ would stay
  // empty; a map is what the fake reporter accepts.
  state_.jwtData = Value(Map{{"steam_id", "7656"}});
  ASSERT_EQ(pass(), std::nullopt);
  // The pass moves its new map and converter into the state only after fetch returns. A failed
  // fetch drops the new pair and leaves the old one, so the report still has a readable snapshot.
  EXPECT_EQ(state_.converter.get(), first);
  EXPECT_EQ(state_.mm.get(), first_map);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].converter, first) << "the report gets the latest converter";

  fail_in_.clear();
  ASSERT_EQ(pass(), std::nullopt);
  EXPECT_NE(state_.converter.get(), nullptr);
  // The two must be replaced together: a converter that still referred to the previous map would
  // read from a released block.
  EXPECT_EQ(&state_.converter->mm, state_.mm.get());
}

TEST_F(PassTest, AFailureOnTheFirstPassReportsWithoutAConverter) {
  state_.jwtData = Value(Map{{"steam_id", "7656"}});
  fail_in_ = "fetch";
  next_failure_ = [] { throw Failure(FailureKind::kDecoding, "short read"); };
  ASSERT_EQ(pass(), std::nullopt);
  ASSERT_EQ(reports_.size(), 1u);
  // No pass has yet stored a converter, so the reporter must cope with nullptr; the report is
  // still made.
  EXPECT_EQ(reports_[0].converter, nullptr);
}

// ---- Failure handling ------------------------------------------------------------------------

struct Outcome {
  // What the failing step does in one pass: return normally, throw a Failure of kind kOther, throw
  // one of kind kFileNotFound, or throw a std::out_of_range, which is not a Failure.
  enum Kind { kOk, kFailure, kMissingFile, kStdException } kind;
  std::string text;
};
const Outcome ok{Outcome::kOk, ""};
Outcome fails(std::string text) { return {Outcome::kFailure, std::move(text)}; }
Outcome throws_std(std::string text) { return {Outcome::kStdException, std::move(text)}; }
const Outcome missing{Outcome::kMissingFile, "[Errno 2] No such file or directory"};

// Repeats the whole pattern, so {A, ok} seven times gives 14 passes with the failures at the even
// indexes 0 to 12.
std::vector<Outcome> repeat(std::vector<Outcome> pattern, int times) {
  std::vector<Outcome> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
  return out;
}

// Log lines, with each diagnostic shown as "<diagnostic Kind: text>".
using Lines = std::vector<std::string>;
// Joins two lists in order. The left one is taken by value, so the named lists used in the tables
// stay unchanged.
template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Lines times(const Lines& lines, int n) {
  Lines out;
  for (int i = 0; i < n; ++i) out = out + lines;
  return out;
}
// A new failure gives two messages, its text and its diagnostic. The second is written in the form
// that normalise() produces, so the two must change together.
Lines logged(const std::string& text, const std::string& kind = "Failure") {
  return {"[Core] ERROR: " + text, "<diagnostic " + kind + ": " + text + ">"};
}
Lines reported(const std::string& result) {
  return {"[Error Handler] Trying to report error to server...", result};
}
const std::string kNotLoggedIn = "[Error Handler] Failed to report error to server: not logged in";
const std::string kReportedOk = "[Error Handler] Error reported to server successfully";
// The four lines of a new failure text when nobody has logged in: the two of logged(), the attempt
// to report and its refusal.
Lines full(const std::string& text) { return logged(text) + reported(kNotLoggedIn); }
Lines again(const std::string& text) {
  return {"[Core] Error already printed error. Error Detail: " + text};
}
const Lines kMissingLine = {"[Job] Job file not found. Tracking marking as not on job."};
const Lines kTooMany = {"[Core] Too many errors, shutting down"};

// The diagnostic must be a traceback through the pass and the failing step that ends with the
// failure's kind and text; shown as one placeholder so the table stays readable.
Lines normalise(const std::vector<std::string>& messages) {
  // A message that lacks the heading, the final line break or the two step names is passed on
  // unchanged and then fails the comparison, so a broken diagnostic shows up in full.
  Lines out;
  for (const std::string& m : messages) {
    if (m.rfind("Traceback (most recent step last):\n", 0) == 0 && m.back() == '\n' &&
        m.find("  in tracking_pass\n  in step_game_events\n") != std::string::npos) {
      // The final line break is cut off first, so the last one left is the break in front of the
      // closing line: "...\nFailure: A\n" becomes "<diagnostic Failure: A>".
      std::string body = m.substr(0, m.size() - 1);
      out.push_back("<diagnostic " + body.substr(body.rfind('\n') + 1) + ">");
    } else {
      out.push_back(m);
    }
  }
  return out;
}

TEST_F(PassTest, FailureHandling) {
  // Three login states: no answer yet, where the handler refuses by itself; claims; and a failed
  // login, where a value is present but is not a map.
  const std::optional<Value> kNoLogin;
  const std::optional<Value> kClaims = Value(Map{{"steam_id", "76561198000000000"}});
  const std::optional<Value> kFailedLogin = Value(-1);
  struct Case {
    const char* name;
    bool development_mode;
    std::optional<Value> jwtData;
    std::vector<Outcome> passes;
    Lines lines;
    std::optional<size_t> ends_on_pass;  // index of the pass that ends the tracker
    int clears;                          // passes that cleared the current job
  };
  // In the first case, pass 0 logs A and sets the count to 0, passes 2 to 10 raise it to 5, and
  // pass 12 finds it above the limit. Good passes do not lower the count. A different text sets it
  // back to 0, so alternating texts never add up. The limit is tested before the texts are
  // compared, so beyond it even a new text ends the tracker, but after the test for a missing
  // file, which therefore never does.
  const Case cases[] = {
      {"one text seven times with good passes between", false, kNoLogin,
       repeat({fails("A"), ok}, 7), full("A") + times(again("A"), 5) + kTooMany, 12, 0},
      {"two texts in alternation never end the tracker", false, kNoLogin,
       repeat({fails("A"), fails("B")}, 10), times(full("A") + full("B"), 10), std::nullopt, 0},
      {"A B A logs A in full twice",
       false,
       kNoLogin,
       {fails("A"), fails("B"), fails("A")},
       full("A") + full("B") + full("A"),
       std::nullopt,
       0},
      {"a missing job file is neither counted nor remembered",
       false,
       kNoLogin,
       {fails("A"), missing, fails("A"), missing, missing},
       full("A") + kMissingLine + again("A") + kMissingLine + kMissingLine,
       std::nullopt,
       3},
      {"a missing job file does not end the tracker, the next failure does", false, kNoLogin,
       repeat({fails("A")}, 6) + std::vector<Outcome>{missing, fails("B")},
       full("A") + times(again("A"), 5) + kMissingLine + kTooMany, 7, 1},
      {"once the count is above four any text ends the tracker", false, kNoLogin,
       repeat({fails("A")}, 6) + std::vector<Outcome>{ok, ok, fails("B")},
       full("A") + times(again("A"), 5) + kTooMany, 8, 0},
      {"a new text starts the count again", false, kNoLogin,
       repeat({fails("A")}, 5) + repeat({fails("B")}, 3),
       full("A") + times(again("A"), 4) + full("B") + times(again("B"), 2), std::nullopt, 0},
      {"development mode logs with the diagnostic and reports nothing",
       true,
       kNoLogin,
       {fails("A"), fails("A"), fails("B")},
       logged("A") + again("A") + logged("B"),
       std::nullopt,
       0},
      {"after a login the report goes out",
       false,
       kClaims,
       {fails("A"), fails("A")},
       logged("A") + reported(kReportedOk) + again("A"),
       std::nullopt,
       0},
      {"after a failed login the report fails with the reporter's text",
       false,
       kFailedLogin,
       {fails("A")},
       logged("A") +
           reported("[Error Handler] Failed to report error to server: claims are not a map"),
       std::nullopt,
       0},
      {"a standard exception is a failure like any other",
       false,
       kNoLogin,
       {throws_std("vector::at"), throws_std("vector::at")},
       full("vector::at") + again("vector::at"),
       std::nullopt,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count, the remembered text and the converter would otherwise carry over, and the first A
    // of a case could pass for a repeat.
    state_ = TrackerState();
    state_.development_mode = c.development_mode;
    state_.jwtData = c.jwtData;
    reports_.clear();
    log_.clear();
    // normalise() looks for step_game_events in the diagnostic, so the failing step and that
    // pattern belong together.
    fail_in_ = "game_events";
    int clears = 0;
    std::optional<size_t> ended;
    // Stops at the pass that ends the tracker, so outcomes listed after it are not run: the first
    // case has 14 outcomes but ends at index 12.
    for (size_t i = 0; i < c.passes.size() && !ended; ++i) {
      const Outcome& o = c.passes[i];
      next_failure_ = [o] {
        switch (o.kind) {
          case Outcome::kOk:
            return;
          case Outcome::kFailure:
            throw Failure(FailureKind::kOther, o.text);
          case Outcome::kMissingFile:
            throw Failure(FailureKind::kFileNotFound, o.text);
          case Outcome::kStdException:
            // in_pass_step turns this into a Failure and adds the step names, so it is expected to
            // log and count just like the kFailure outcome.
            throw std::out_of_range(o.text);
        }
      };
      // Put back on a job before each pass, so a jobStart of -1 afterwards can only come from
      // clear_current_job in that same pass.
      state_.jobStart = 1699999000.0;
      if (std::optional<int> status = pass()) {
        EXPECT_EQ(*status, 0);
        ended = i;
      }
      if (state_.jobStart == Value(-1)) ++clears;
    }
    EXPECT_EQ(normalise(log_.messages()), c.lines);
    EXPECT_EQ(ended, c.ends_on_pass);
    EXPECT_EQ(clears, c.clears);
    size_t report_lines = 0;
    for (const std::string& m : log_.messages()) {
      if (m == "[Error Handler] Trying to report error to server...") ++report_lines;
    }
    // Only a present claims map reaches the reporter; without it the report fails before.
    EXPECT_EQ(reports_.size(), c.jwtData ? report_lines : 0u);
    for (const ReportCall& r : reports_) {
      EXPECT_EQ(r.jwtData, *c.jwtData);
      EXPECT_EQ(r.version, get_tracker_version());
      EXPECT_TRUE(r.latest_converter);
      // The cases with a login value fail with text A only, so one fixed text serves for all
      // reports.
      EXPECT_NE(r.diagnostic.find("Failure: A\n"), std::string::npos) << r.diagnostic;
    }
  }
}

TEST_F(PassTest, TheDiagnosticIsLoggedAsOneMessageAndReportedAsLogged) {
  state_.jwtData = Value(Map{{"steam_id", "7656"}});
  fail_in_ = "accounting";
  next_failure_ = [] { throw Failure(FailureKind::kMissingKey, "'truck.speed'"); };
  ASSERT_EQ(pass(), std::nullopt);
  std::vector<std::string> m = log_.messages();
  // The four messages are the error line, the diagnostic, the attempt to report and its success.
  // The diagnostic counts once although it contains line breaks.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], "[Core] ERROR: 'truck.speed'");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(m[1], reports_[0].diagnostic);
  EXPECT_EQ(
      m[1].rfind("Traceback (most recent step last):\n  in tracking_pass\n  in step_accounting\n",
                 0),
      0u)
      << m[1];
  // The last line names the failure's kind, so kMissingKey reads differently from the "Failure"
  // shown for kOther.
  EXPECT_TRUE(m[1].ends_with("\nMissingKey: 'truck.speed'\n")) << m[1];
  // One stamp in front of the first line only.
  ASSERT_EQ(log_.lines().size(), 4u);
  // The closing bracket of the stamp is at index 20 and the traceback starts right after it, on
  // the same line.
  EXPECT_EQ(log_.lines()[1].find("] Traceback"), 20u);
}

// ---- The loop and the start values -------------------------------------------------------------

TEST_F(PassTest, TheLoopSleepsAfterEveryPassAndReturnsTheStatusOfTheEnd) {
  int n = 0;
  // Pass 1 fails and is still followed by a pause. Pass 3 closes the game after its own check for
  // that, so it completes and pauses too. Pass 4 sees the closed game and leaves the loop before
  // the sleep, which makes three pauses for four passes.
  steps_.game_events = [&](TrackerState&, telemetry::Converter&) {
    ++n;
    if (n == 1) throw Failure(FailureKind::kOther, "first pass fails");
    if (n == 3) set_game_running(false);
  };
  EXPECT_EQ(tracking_loop(state_, steps_), 0);
  EXPECT_EQ(clock_.slept(), (std::vector<double>{0.5, 0.5, 0.5}));
  EXPECT_EQ(log_.messages().back(), "[Core] Tracker closed");
}

TEST(StartValues, FollowTheClockWithHalvesToEven) {
  struct Case {
    double now;
    int64_t last_delivered;
    int64_t next_retry;
  };
  // Halves go to the even neighbour. In the first row 1700000000.5 - 60 = 1699999940.5 rounds down
  // to 1699999940, less one is 1699999939. In the second 1699999941.5 rounds up to 1699999942,
  // less one is 1699999941. The third is no half and rounds to the nearest.
  const Case cases[] = {
      {1700000000.5, 1699999939, 1700000000},
      {1700000001.5, 1699999941, 1700000002},
      {1700000001.49, 1699999940, 1700000001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    // Has to exist before the start values are set, as they are read from the clock at that
    // moment.
    FakeClock clock(c.now);
    TrackerState state;
    set_clock_start_values(state);
    EXPECT_EQ(state.last_delivered, Value(c.last_delivered));
    // Checked apart from the value, so that a floating-point number of the same size would not do.
    EXPECT_TRUE(state.last_delivered.is_int());
    EXPECT_EQ(state.discord.discord_rpc_next_retry, c.next_retry);
    // The presence start time keeps its fraction, unlike the two rounded values above.
    EXPECT_EQ(state.discord.trackerLoadedTime, c.now);
  }
}

}  // namespace
}  // namespace ferrowyn::tracker
