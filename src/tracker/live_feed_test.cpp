#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "server/live.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "shared/value.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"
#include "testing/fake_service.hpp"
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

using server::GatewayConnection;
using server::ReconnectState;
using test::Values;

constexpr double kStart = 1700000000.0;

// A fetched zero map with the truck at x and the values given put in place.
class Snapshot : public test::Snapshot {
 public:
  explicit Snapshot(double x, const Values& values = {})
      : test::Snapshot(
            {Values{{"game.sdkActive", true}, {"truck.position.X", x}, {"truck.position.Z", -20.5}},
             values}) {}
};

// What a fake connection does and what was sent through it.
struct Link {
  bool connected = true;
  std::optional<FailureKind> fail_sends;  // every send fails with this kind
  std::vector<std::string> frames;        // frames sent successfully
  int failed_sends = 0;
};

class FakeConnection final : public GatewayConnection {
 public:
  explicit FakeConnection(Link& link) : link_(link) {}
  bool connected() const override { return link_.connected; }
  void send_text(const std::string& frame) override {
    if (link_.fail_sends) {
      ++link_.failed_sends;
      throw Failure(*link_.fail_sends, "send failed: broken pipe");
    }
    link_.frames.push_back(frame);
  }

 private:
  Link& link_;
};

// Opens connections on the fake clock's time, failing while `refuse` holds; every connection it
// opens shares `link`.
class RecordingConnector final : public server::GatewayConnector {
 public:
  explicit RecordingConnector(platform::Clock& clock) : clock_(clock) {
    server::set_gateway_connector(this);
  }
  ~RecordingConnector() override { server::set_gateway_connector(nullptr); }
  RecordingConnector(const RecordingConnector&) = delete;
  RecordingConnector& operator=(const RecordingConnector&) = delete;

  std::unique_ptr<GatewayConnection> open(const std::string&) override {
    attempts.push_back(clock_.now());
    if (refuse) throw Failure(FailureKind::kOther, "connection refused");
    return std::make_unique<FakeConnection>(link);
  }

  std::vector<double> attempts;  // clock time of every open
  bool refuse = true;
  Link link;

 private:
  platform::Clock& clock_;
};

bool holds_connection(const TrackerState& s) {
  return std::holds_alternative<std::unique_ptr<GatewayConnection>>(s.ws);
}
std::optional<ReconnectState> reconnect_state(const TrackerState& s) {
  if (auto* r = std::get_if<ReconnectState>(&s.ws)) return *r;
  return std::nullopt;
}
bool given_up(const TrackerState& s) {
  auto r = reconnect_state(s);
  return r && r->connection_attempts == 10 && !r->next_attempt_time;
}

Value point(double x, double z, int64_t time) { return Map{{"x", x}, {"z", z}, {"time", time}}; }

class LiveFeedTest : public ::testing::Test {
 protected:
  LiveFeedTest()
      : root_(),
        home_("HOME", root_.path()),
        xdg_("XDG_CONFIG_HOME", root_.path()),
        clock_(kStart),
        gateway_(clock_) {
    telemetry::reload_game_docs();
    state_.JwtToken = "login-token";
  }

  // Step 10 over a snapshot with the truck at x.
  void feed(double x, const Values& values = {}) {
    Snapshot snap(x, values);
    step_live_feed(state_, snap.converter());
  }

  // A logged-in state whose connection behaves as `link` says.
  void hold_connection(Link& link) {
    state_.ws = std::unique_ptr<GatewayConnection>(std::make_unique<FakeConnection>(link));
  }

  std::vector<std::string> gateway_lines() const {
    std::vector<std::string> out;
    for (const std::string& m : logs_.messages()) {
      if (m.starts_with("[Gateway]")) out.push_back(m);
    }
    return out;
  }

  testing::TempDir root_;
  testing::ScopedEnv home_;
  testing::ScopedEnv xdg_;
  testing::FakeClock clock_;
  RecordingConnector gateway_;
  TrackerState state_;
  testing::LogCapture logs_;
};

TEST_F(LiveFeedTest, WithTheGatewayOffTheStepSamplesTheRouteAndTouchesNoGateway) {
  struct Case {
    const char* name;
    bool offline;
    server::GatewaySlot slot;
  };
  std::vector<Case> cases;
  cases.push_back({"no login yet", false, std::monostate{}});
  // Offline, the slot is not looked at, whatever it holds.
  cases.push_back({"offline", true, ReconnectState{3, kStart - 10}});
  cases.push_back({"gateway given up", false, ReconnectState{10, std::nullopt}});
  for (Case& c : cases) {
    state_ = TrackerState{};
    state_.JwtToken = "login-token";
    state_.offline_mode = c.offline;
    state_.ws = std::move(c.slot);
    clock_.set(kStart);
    logs_.clear();

    // A point on the first pass, then one per pass that is 2 s later and moved by a whole unit.
    feed(100.0);
    clock_.advance(1.0);
    feed(105.0);  // too soon
    clock_.advance(1.0);
    feed(105.0);
    clock_.advance(2.0);
    feed(105.4);  // rounds to the same x
    clock_.advance(2.0);
    feed(110.0);

    EXPECT_EQ(state_.route,
              Value(List{point(100.0, -20.5, 1700000000), point(105.0, -20.5, 1700000002),
                         point(110.0, -20.5, 1700000006)}))
        << c.name;
    EXPECT_FALSE(state_.route_updated) << c.name;
    EXPECT_THAT(gateway_.attempts, IsEmpty()) << c.name;
    EXPECT_THAT(logs_.messages(), IsEmpty()) << c.name;
  }
}

TEST_F(LiveFeedTest, OpenConnectionSendsAndTheStepDoesNotSampleASecondTime) {
  Link link;
  hold_connection(link);
  state_.route = List{point(100.0, -20.5, 1699999998)};
  state_.last_ping = kStart - 10;

  feed(103.0);

  EXPECT_TRUE(state_.route_updated);
  // One point for this pass, added by the sender alone.
  EXPECT_EQ(state_.route.as_list().size(), 2u);
  ASSERT_EQ(link.frames.size(), 1u);
  EXPECT_EQ(parse_json(link.frames[0]).at("data").at("route"), state_.route);
  EXPECT_EQ(state_.last_ping, Value(kStart));
  EXPECT_TRUE(holds_connection(state_));
  EXPECT_THAT(gateway_lines(), IsEmpty());
}

TEST_F(LiveFeedTest, SendFailureOfEachKindIsHandledByItsOwnRule) {
  struct Case {
    const char* name;
    FailureKind kind;
    std::vector<std::string> lines;
    bool reconnects;
  } cases[] = {
      {"aborted by the local end",
       FailureKind::kConnectionAborted,
       {"[Gateway] [ERROR] Failed to send message to server. Trying to reconnect..."},
       true},
      {"reset by the peer",
       FailureKind::kConnectionReset,
       {"[Gateway] [ERROR] Dropped connection to the server. Trying to reconnect..."},
       true},
      {"any other failure",
       FailureKind::kOther,
       {"[Gateway] [ERROR] Major error occurred with gateway: send failed: broken pipe",
        "[Gateway] [ERROR] Gateway Disconnected."},
       false},
  };
  for (const Case& c : cases) {
    state_ = TrackerState{};
    state_.JwtToken = "login-token";
    gateway_.attempts.clear();
    gateway_.refuse = true;
    clock_.set(kStart);
    logs_.clear();
    Link link;
    link.fail_sends = c.kind;
    hold_connection(link);
    // The truck has moved and a heartbeat is due: the message send fails quietly, the
    // heartbeat's failure reaches the step.
    state_.route = List{point(100.0, -20.5, 1699999990)};
    state_.last_ping = kStart - 30;

    feed(104.0);

    EXPECT_EQ(link.failed_sends, 2) << c.name;
    std::vector<std::string> lines = gateway_lines();
    ASSERT_GE(lines.size(), c.lines.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + c.lines.size()),
              c.lines)
        << c.name;  // after the heartbeat line
    EXPECT_EQ(lines[0], "[Gateway] Sending heartbeat event.") << c.name;
    EXPECT_FALSE(state_.route_updated) << c.name;
    EXPECT_EQ(state_.last_ping, Value(kStart - 30)) << c.name;
    // The sender's point stays, and the step adds no second one.
    EXPECT_EQ(state_.route.as_list().size(), 2u) << c.name;
    if (c.reconnects) {
      // One attempt in the same pass; it failed, so the next waits for its time.
      EXPECT_EQ(gateway_.attempts, std::vector<double>{kStart}) << c.name;
      auto r = reconnect_state(state_);
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->connection_attempts, 1) << c.name;
      EXPECT_EQ(r->next_attempt_time, kStart + 3) << c.name;
    } else {
      EXPECT_THAT(gateway_.attempts, IsEmpty()) << c.name;
      EXPECT_TRUE(given_up(state_)) << c.name;
      // Off for the rest of the run, while the route is still sampled here.
      for (int pass = 1; pass <= 20; ++pass) {
        clock_.advance(2.0);
        feed(104.0 + 2 * pass);
      }
      EXPECT_THAT(gateway_.attempts, IsEmpty()) << c.name;
      EXPECT_EQ(state_.route.as_list().size(), 22u) << c.name;
      EXPECT_EQ(gateway_lines().size(), lines.size()) << c.name;
    }
  }
}

TEST_F(LiveFeedTest, ClosedConnectionIsReplacedInTheSamePassWithoutALineOfItsOwn) {
  Link closed;
  closed.connected = false;
  hold_connection(closed);
  gateway_.refuse = false;
  state_.route = List{point(100.0, -20.5, 1699999990)};

  feed(104.0);

  EXPECT_TRUE(closed.frames.empty());
  EXPECT_EQ(gateway_.attempts, std::vector<double>{kStart});
  EXPECT_TRUE(holds_connection(state_));
  EXPECT_THAT(gateway_lines(), ElementsAre("[Gateway] Connected to live gateway successfully."));
  // Nothing was sent this pass, so the step sampled the route itself.
  EXPECT_FALSE(state_.route_updated);
  EXPECT_EQ(state_.route.as_list().size(), 2u);

  // The new connection carries the next pass.
  clock_.advance(2.0);
  feed(108.0);
  EXPECT_TRUE(state_.route_updated);
  EXPECT_EQ(state_.route.as_list().size(), 3u);

  // Lost again and not regained: this pass's point comes from the step once more.
  gateway_.link.connected = false;
  gateway_.refuse = true;
  clock_.advance(2.0);
  feed(112.0);
  EXPECT_FALSE(state_.route_updated);
  EXPECT_EQ(state_.route.as_list().size(), 4u);
}

TEST_F(LiveFeedTest, TenFailedAttemptsMoreThanThreeSecondsApartThenTheGatewayStaysOff) {
  Link closed;
  closed.connected = false;
  hold_connection(closed);

  // Passes every half second for 100 s, on a truck that stands still.
  Snapshot standing(100.0);
  for (int pass = 0; pass < 200; ++pass) {
    step_live_feed(state_, standing.converter());
    clock_.advance(0.5);
  }

  ASSERT_EQ(gateway_.attempts.size(), 10u);
  EXPECT_EQ(gateway_.attempts.front(), kStart);
  for (size_t i = 1; i < gateway_.attempts.size(); ++i) {
    EXPECT_GT(gateway_.attempts[i] - gateway_.attempts[i - 1], 3.0) << i;
    EXPECT_LE(gateway_.attempts[i] - gateway_.attempts[i - 1], 3.5) << i;
  }
  std::vector<std::string> lines = gateway_lines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.back(), "[Gateway] [ERROR] Connection failed.");
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.end() - 1),
              Not(Contains("[Gateway] [ERROR] Connection failed.")));
  EXPECT_TRUE(given_up(state_));
}

// A pass that comes more than 3 s after the tenth failed attempt (a slow pass) still gives up.
TEST_F(LiveFeedTest, TheTenthFailureGivesUpAlsoWhenTheNextPassComesLate) {
  state_.ws = ReconnectState{10, kStart + 3};
  clock_.set(kStart + 4);
  feed(100.0);
  EXPECT_THAT(gateway_.attempts, IsEmpty());
  EXPECT_THAT(gateway_lines(), ElementsAre("[Gateway] [ERROR] Connection failed."));
  EXPECT_TRUE(given_up(state_));
}

TEST_F(LiveFeedTest, AttemptIsMadeOnlyOnceItsTimeHasPassed) {
  struct Case {
    const char* name;
    double after;  // seconds after the failed attempt
    bool attempted;
  } cases[] = {
      {"before the cooldown", 2.9, false},
      {"exactly at the cooldown", 3.0, false},
      {"after the cooldown", 3.1, true},
  };
  for (const Case& c : cases) {
    gateway_.attempts.clear();
    state_.ws = ReconnectState{4, kStart + 3};
    clock_.set(kStart + c.after);

    feed(100.0);

    EXPECT_EQ(gateway_.attempts.size(), c.attempted ? 1u : 0u) << c.name;
    auto r = reconnect_state(state_);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->connection_attempts, c.attempted ? 5 : 4) << c.name;
  }
}

TEST_F(LiveFeedTest, ConnectionRegainedMidSeriesStartsTheNextLossFromAFreshCount) {
  state_.ws = ReconnectState{6, kStart - 1};
  gateway_.refuse = false;
  feed(100.0);
  ASSERT_TRUE(holds_connection(state_));

  gateway_.link.connected = false;
  gateway_.refuse = true;
  clock_.advance(0.5);
  feed(100.0);

  auto r = reconnect_state(state_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->connection_attempts, 1);
  EXPECT_EQ(r->next_attempt_time, kStart + 0.5 + 3);
}

TEST_F(LiveFeedTest, CachedValuesAreThisPassesAndAFailedReadKeepsTheLastSet) {
  {
    Snapshot snap(100.0, {{"job.cargo.damage", 0.0125},
                          {"truck.adBlue.value", 33.5},
                          {"truck.fuel.value", 410.75},
                          {"truck.odometer", 123456.5}});
    step_cache_values(state_, snap.converter());
  }
  EXPECT_EQ(state_.cached_damage, Value(0.0125));
  EXPECT_EQ(state_.cached_adblue, Value(33.5));
  EXPECT_EQ(state_.cached_fuel, Value(410.75));
  EXPECT_EQ(state_.cached_odometer, Value(123456.5));

  // A snapshot that lacks the odometer: nothing of it is kept.
  auto block = platform::make_memory_block(std::vector<unsigned char>(MMFSIZE));
  telemetry::Converter partial(*block);
  partial.putInArray("job.cargo.damage", 0.5);
  partial.putInArray("truck.adBlue.value", 1.0);
  partial.putInArray("truck.fuel.value", 2.0);
  try {
    step_cache_values(state_, partial);
    FAIL() << "a missing key went unnoticed";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::kMissingKey);
  }
  EXPECT_EQ(state_.cached_damage, Value(0.0125));
  EXPECT_EQ(state_.cached_adblue, Value(33.5));
  EXPECT_EQ(state_.cached_fuel, Value(410.75));
  EXPECT_EQ(state_.cached_odometer, Value(123456.5));
}

// ---- Against the fake gateway --------------------------------------------------------------

// A gateway that drops the connection after the login: the connection stays connected for the
// feed, the live messages fail on the console only, and the heartbeat's failure brings the drop
// line and a new connection in the same pass.
TEST(LiveFeedGatewayTest, DroppedConnectionBringsTheDropLineAndANewConnection) {
  for (const char* mode : {"reset_after_login", "close_after_login"}) {
    SCOPED_TRACE(mode);
    testing::TempDir root;
    testing::ScopedEnv home("HOME", root.path());
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", root.path());
    telemetry::reload_game_docs();
    testing::FakeService service;
    service.configure(parse_json(std::string(R"({"gateway": {"mode": ")") + mode + "\"}}"));
    testing::FakeClock clock(kStart);
    testing::LogCapture logs;
    auto gateway_lines = [&logs] {
      std::vector<std::string> out;
      for (const std::string& m : logs.messages()) {
        if (m.starts_with("[Gateway]")) out.push_back(m);
      }
      return out;
    };
    const std::string dropped =
        "[Gateway] [ERROR] Dropped connection to the server. Trying to reconnect...";

    TrackerState state;
    state.JwtToken = "login-token";
    state.ws = server::connect_to_socket("login-token");
    state.last_ping = kStart;
    ASSERT_TRUE(holds_connection(state));
    // A moving truck, a pass every 2 s of the fake clock: while the gateway is still closing,
    // the live messages go out; once it has gone they fail, and 25 s later so does the heartbeat.
    // The real pause lets the gateway's close take its time (an orderly close waits a second for
    // the answer that never comes).
    for (int pass = 1; pass <= 200 && !::testing::Matches(Contains(dropped))(gateway_lines());
         ++pass) {
      clock.advance(2.0);
      Snapshot snap(100.0 + 4 * pass);
      step_live_feed(state, snap.converter());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_THAT(gateway_lines(), ElementsAre("[Gateway] Connected to live gateway successfully.",
                                             "[Gateway] Sending heartbeat event.", dropped,
                                             "[Gateway] Connected to live gateway successfully."));
    EXPECT_TRUE(holds_connection(state));
    EXPECT_EQ(service.gateway_connections(), 2);
  }
}

}  // namespace
}  // namespace ferrowyn::tracker
