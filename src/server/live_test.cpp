/*
 * Checks the gateway client in two ways: route sampling and message timing run on a fake clock
 * with a filled snapshot and a recording connection, while login, TLS, reconnects and lost
 * connections run against a fake service. The tests play the part of the main loop: they advance
 * the clock, move the truck, call the client and carry the route, the ping or the reconnect state
 * over into the next call. The service's mode and the time-out settings are put in place before
 * the connection is opened.
 */
#include "server/live.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "telemetry/sdk.hpp"
#include "testing/fake_service.hpp"
#include "testing/testing.hpp"

namespace ferrowyn::server {
namespace {

using ::testing::ElementsAre;

// An even whole second, which the rounding cases rely on: 1.5 s later is a tie that goes to the
// even 1700000002, two seconds on. From an odd start the same tie would round down and leave a gap
// of one second.
constexpr double kStart = 1700000000.0;

Value json(std::string_view text) { return parse_json(text); }

// A snapshot with every value the live feed reads, and a game log with one mod in a Documents
// folder of its own.
class Snapshot {
 public:
  // The initializers follow the order of the member declarations: the folder exists before the two
  // variables point into it, and the block exists before the converter is built from it.
  Snapshot()
      : home_("HOME", docs_root_.path()),
        xdg_("XDG_CONFIG_HOME", docs_root_.path() + "/config"),
        block_(platform::make_memory_block(std::vector<unsigned char>(16))),
        c(*block_) {
    // The folder and its log are written first and the reload comes last, when the environment
    // already points here. The full frame test expects this log's one mod in the message.
    std::string game_folder = docs_root_.path() + "/Documents/Euro Truck Simulator 2";
    platform::make_directories(game_folder);
    platform::write_file(game_folder + "/game.log.txt",
                         "00:00:01.000 : [mods] Active local mod my_pkg (name: My Mod, version: "
                         "1.0)\n00:00:02.000 : Selected language: en_gb\n");
    telemetry::reload_game_docs();

    // Dotted keys address nested maps: "job.cargo.name" ends up under "cargo" in the map that
    // get("job") returns, which is where the missing key test erases it.
    c.putInArray("game.game", json(R"({"id": 1, "name": "eut2"})"));
    c.putInArray("game.multiplayerTimeOffset", Value(0));
    c.putInArray("truck.make.name", Value("Scania"));
    c.putInArray("truck.model.name", Value("R"));
    c.putInArray("truck.speed", Value(-3.5));
    c.putInArray("truck.fuel.value", Value(420.5));
    c.putInArray("truck.cabin.damage", Value(0.01));
    c.putInArray("truck.chassis.damage", Value(0.02));
    c.putInArray("truck.engine.damage", Value(0.03));
    c.putInArray("truck.transmission.damage", Value(0.04));
    c.putInArray("truck.wheels.damage", Value(0.05));
    c.putInArray("truck.position.X", Value(10.4));
    c.putInArray("truck.position.Z", Value(-7.25));
    c.putInArray("job.source.city.name", Value("Berlin"));
    c.putInArray("job.source.company.name", Value("Posped"));
    c.putInArray("job.destination.city.name", Value("Praha"));
    c.putInArray("job.destination.company.name", Value("Tradeaux"));
    c.putInArray("job.cargo.name", Value("Apples"));
    c.putInArray("steam.id", Value(76561198000000001ULL));
    c.putInArray("steam.presence", Value(""));
    // Ten trailers, of which just the first has damage. The full frame test expects a single
    // trailer with 0.25 in the message, so the nine at 0.0 must not show up there.
    List trailers;
    for (int i = 0; i < 10; ++i) {
      trailers.push_back(
          json(i == 0 ? R"({"chassis": {"damage": 0.25}})" : R"({"chassis": {"damage": 0.0}})"));
    }
    c.putInArray("trailers", Value(std::move(trailers)));
  }
  // Moves the truck along x only; z keeps its -7.25 unless a test sets it.
  void set_x(double x) { c.putInArray("truck.position.X", Value(x)); }

 private:
  struct DocsReloader {
    ~DocsReloader() { telemetry::reload_game_docs(); }  // after the environment is restored
  };
  // Declared first so that it is destroyed last: members go in reverse order, so both variables
  // are restored and the folder is gone before the game documents are loaded again.
  DocsReloader reloader_;
  testing::TempDir docs_root_;
  testing::ScopedEnv home_;
  testing::ScopedEnv xdg_;
  std::unique_ptr<platform::Block> block_;

 public:
  // Public, yet declared after the private members, because it is constructed from *block_ and
  // must be destroyed before it.
  telemetry::Converter c;
};

// A connection that records frames and fails on demand.
class RecordingConnection final : public GatewayConnection {
 public:
  bool connected() const override { return true; }
  void send_text(const std::string& frame) override {
    // Noted before the failure is thrown, so attempts also holds the lost frames while frames
    // holds only those that passed. Comparing the two shows whether a send was tried at all.
    attempts.push_back(frame);
    if (fail_with) throw Failure(*fail_with, "send failed");
    frames.push_back(frame);
  }
  std::vector<std::string> attempts;
  std::vector<std::string> frames;
  // While set, every send fails with this kind, in line with the interface's rule that a lost
  // connection stays lost.
  std::optional<FailureKind> fail_with;
};

// Waits (at most 10 s) until the service has recorded n frames.
std::vector<std::string> wait_for_frames(const testing::FakeService& service, size_t n) {
  // Real time, not the fake clock, because the service records frames on its own schedule. When
  // the deadline passes, the frames seen so far are returned, so callers check the count before
  // they index.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> frames = service.frames();
  while (frames.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    frames = service.frames();
  }
  return frames;
}

// Takes the slot by value and moves the connection out of it. A reconnect state or an empty slot
// gives null, which the tests read as not connected.
std::unique_ptr<GatewayConnection> take_connection(GatewaySlot slot) {
  auto* ws = std::get_if<std::unique_ptr<GatewayConnection>>(&slot);
  if (!ws) return nullptr;
  return std::move(*ws);
}

// ---- Route sampling --------------------------------------------------------------------------

struct RouteCase {
  const char* name;
  // The first point is taken at last_x; dt seconds later the truck is at x and the route is
  // sampled again.
  double last_x;
  double dt;  // seconds since the last point
  double x;
  bool appended;
};

TEST(SampleRouteTest, Rule) {
  // A new point needs both two whole seconds and another rounded x. Ties go to the even number:
  // 10.5 and 10.4 both give 10, so nothing is added, while 11.5 gives 12 and 11.4 gives 11. The
  // values beyond 64 bits guard against clamping: 3e38 and 2e38 would become the same limit and
  // the move would be lost.
  const RouteCase cases[] = {
      {"moved two seconds later", 10.4, 2, 10.6, true},
      {"moved one second later", 10.6, 1, 20.0, false},
      {"same rounded x", 10.5, 5, 10.4, false},
      {"rounded apart", 11.5, 5, 11.4, true},
      {"clock rounds up to two seconds", 10.0, 1.5, 12.0, true},
      {"clock rounds down to one second", 10.0, 1.4, 12.0, false},
      {"negative x", -0.4, 3, -0.6, true},
      {"x beyond 64 bits moved", 3e38, 3, 2e38, true},
      {"x beyond 64 bits kept", -1e19, 3, -1e19, false},
  };
  for (const RouteCase& rc : cases) {
    testing::FakeClock clock(kStart);
    Snapshot snap;
    Value route = Value(List{});
    snap.set_x(rc.last_x);
    EXPECT_FALSE(sample_route(route, snap.c)) << rc.name;  // the first point of a drive
    ASSERT_EQ(route.as_list().size(), 1u);
    clock.advance(rc.dt);
    snap.set_x(rc.x);
    EXPECT_EQ(sample_route(route, snap.c), rc.appended) << rc.name;
    ASSERT_EQ(route.as_list().size(), rc.appended ? 2u : 1u) << rc.name;
    if (rc.appended) {
      // The time is stored as a rounded whole second, the x unrounded: the 1.5 s case expects 12
      // for x and 1700000002 for the time.
      EXPECT_EQ(to_json(route.as_list().back()),
                to_json(json(R"({"x": )" + Value(rc.x).to_text() + R"(, "z": -7.25, "time": )" +
                             std::to_string(round_half_even(kStart + rc.dt)) + "}")))
          << rc.name;
    }
  }
}

// Steps of 3 s satisfy the time half of the rule, so it is the unchanged x alone that keeps the
// route at one point, however far z moves.
TEST(SampleRouteTest, MovingAlongZAddsNothing) {
  testing::FakeClock clock(kStart);
  Snapshot snap;
  Value route = Value(List{});
  sample_route(route, snap.c);
  for (int i = 0; i < 10; ++i) {
    clock.advance(3);
    snap.c.putInArray("truck.position.Z", Value(100.0 * i));
    EXPECT_FALSE(sample_route(route, snap.c));
  }
  EXPECT_EQ(route.as_list().size(), 1u);
}

// ---- send_message on a fake clock --------------------------------------------------------------

struct HeartbeatCase {
  const char* name;
  Value last_ping;  // relative to the start
  // Seconds between the first route point and the send_message call.
  double idle;
  bool heartbeat;
};

// A null or zero last_ping holds the heartbeat back for good, even after 1000 s. Otherwise the gap
// must exceed 25 s: exactly 25 sends nothing, 25.1 does.
TEST(SendMessageTest, HeartbeatTiming) {
  const HeartbeatCase cases[] = {
      {"no message yet", Value(), 1000, false},
      {"zero", Value(0), 1000, false},
      {"exactly 25 s", Value(kStart), 25, false},
      {"25.1 s", Value(kStart), 25.1, true},
  };
  for (const HeartbeatCase& hc : cases) {
    testing::FakeClock clock(kStart);
    Snapshot snap;
    RecordingConnection ws;
    Value route = Value(List{});
    sample_route(route, snap.c);
    clock.advance(hc.idle);  // the truck stands still: no live telemetry message
    testing::LogCapture log;
    Value ping = send_message(ws, snap.c, route, hc.last_ping);
    if (hc.heartbeat) {
      EXPECT_THAT(ws.frames, ElementsAre(R"({"op": "heartbeat"})")) << hc.name;
      // The new ping is the clock's time at the send; without a send the caller gets its own value
      // back, null included.
      EXPECT_EQ(ping, Value(kStart + hc.idle)) << hc.name;
      EXPECT_THAT(log.messages(), ElementsAre("[Gateway] Sending heartbeat event.")) << hc.name;
    } else {
      EXPECT_TRUE(ws.frames.empty()) << hc.name;
      EXPECT_EQ(ping, hc.last_ping) << hc.name;
    }
  }
}

// The live telemetry message just sent counts as the last message: no heartbeat after it.
TEST(SendMessageTest, LiveMessageSentPutsOffTheHeartbeat) {
  // At 30 s a heartbeat would be due, but x goes from 10.4 to 50 and the live message goes out
  // first. That moves the last ping to now, the gap drops to zero, and one frame is all that is
  // sent.
  testing::FakeClock clock(kStart);
  Snapshot snap;
  RecordingConnection ws;
  Value route = Value(List{});
  sample_route(route, snap.c);
  clock.advance(30);
  snap.set_x(50);
  Value ping = send_message(ws, snap.c, route, Value(kStart));
  ASSERT_EQ(ws.frames.size(), 1u);
  // A backward search from position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(ws.frames[0].rfind(R"({"data": )", 0), 0u) << ws.frames[0];
  EXPECT_EQ(ping, Value(kStart + 30));
}

// The failure of the live send stays inside send_message and leaves last_ping at the start, so the
// heartbeat is still due after 30 s. Its own failure is what tells the caller that the connection
// is lost.
TEST(SendMessageTest, FailedLiveSendStillTriesTheHeartbeat) {
  testing::FakeClock clock(kStart);
  Snapshot snap;
  RecordingConnection ws;
  ws.fail_with = FailureKind::kConnectionReset;
  Value route = Value(List{});
  sample_route(route, snap.c);
  clock.advance(30);
  snap.set_x(50);
  try {
    send_message(ws, snap.c, route, Value(kStart));
    ADD_FAILURE() << "the heartbeat failure did not reach the caller";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::kConnectionReset);
  }
  ASSERT_EQ(ws.attempts.size(), 2u);
  EXPECT_EQ(ws.attempts[1], R"({"op": "heartbeat"})");
  EXPECT_EQ(route.as_list().size(), 2u);  // the point stays
}

// The call must fail even though the route is empty and its first point would send nothing: a
// missing key may not stay hidden until the truck has moved.
TEST(SendMessageTest, MissingSnapshotKeyReachesTheCaller) {
  testing::FakeClock clock(kStart);
  Snapshot snap;
  RecordingConnection ws;
  Value route = Value(List{});
  snap.c.get("job").as_map().erase("cargo");
  try {
    send_message(ws, snap.c, route, Value(kStart));
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::kMissingKey);
  }
  // The last ping is the current time, so no heartbeat is due either, and the failure comes before
  // any send.
  EXPECT_TRUE(ws.attempts.empty());
}

// The player id and the server name are cut out of the presence text, and the id stays text. The
// snapshot's own values give "multiplayer": null in the full frame test.
TEST(LiveTelemetryMessageTest, TruckersMpStatus) {
  Snapshot snap;
  snap.c.putInArray("game.multiplayerTimeOffset", Value(-5));
  snap.c.putInArray("steam.presence",
                    Value("In game, Playing on Simulation 1 server, Player ID: 1234"));
  Value message = live_telemetry_message(snap.c, Value(List{}));
  EXPECT_EQ(to_json(message.at("data").at("multiplayer")),
            R"({"mode": "truckersmp", "meta": {"player_id": "1234", "server": "Simulation 1"}})");
}

// ---- Against the fake gateway ------------------------------------------------------------------

class GatewayTest : public ::testing::Test {
 protected:
  // Can be called again in the middle of a test to change how the running service behaves. The
  // word is put into the JSON as it stands, so it must need no escaping.
  void mode(const char* m) {
    service.configure(json(std::string(R"({"gateway": {"mode": ")") + m + "\"}}"));
  }
  testing::FakeService service;
};

// One whole session in order: login, a first point that sends nothing, a live message at 2 s and a
// heartbeat at 27.5 s. Each returned ping goes into the next call.
TEST_F(GatewayTest, FramesReceivedEqualTheExpectedTexts) {
  testing::FakeClock clock(kStart);
  Snapshot snap;
  testing::LogCapture log;
  auto ws = take_connection(connect_to_socket("eyJhbGciOi.eyJzdGVhbV9pZCI.c2ln"));
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->connected());
  EXPECT_THAT(log.messages(), ElementsAre("[Gateway] Connected to live gateway successfully."));

  Value route = Value(List{});
  Value ping = send_message(*ws, snap.c, route, Value(kStart));  // first point: nothing sent
  EXPECT_EQ(ping, Value(kStart));
  clock.advance(2);
  snap.set_x(10.6);
  ping = send_message(*ws, snap.c, route, ping);  // the route grew: live telemetry message
  EXPECT_EQ(ping, Value(kStart + 2));
  // Counted from the live message at 2 s, not from the start: 27.5 - 2 = 25.5, just over the 25 s
  // limit.
  clock.advance(25.5);
  ping = send_message(*ws, snap.c, route, ping);  // standing still: heartbeat
  EXPECT_EQ(ping, Value(kStart + 27.5));

  auto frames = wait_for_frames(service, 3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], R"({"op": "send", "data": {"jwt": "eyJhbGciOi.eyJzdGVhbV9pZCI.c2ln"}})");
  // Compared as text, so the order of the keys and the form of the numbers count too: the driver
  // is a quoted id, the times are whole numbers.
  EXPECT_EQ(frames[1],
            R"({"data": {"driver": "76561198000000001", "game": {"id": 1, "name": "eut2"}, )"
            R"("job": {"source": {"city": {"name": "Berlin"}, "company": {"name": "Posped"}}, )"
            R"("destination": {"city": {"name": "Praha"}, "company": {"name": "Tradeaux"}}, )"
            R"("cargo": {"name": "Apples"}}, "trailers": [{"current_damage": {"chassis": 0.25}}], )"
            R"("truck": {"brand": {"name": "Scania"}, "name": "R", "speed": -3.5, )"
            R"("fuel": {"amount": 420.5}, "current_damage": {"cabin": 0.01, "chassis": 0.02, )"
            R"("engine": 0.03, "transmission": 0.04, "wheels": 0.05}, )"
            R"("position": {"x": 10.6, "z": -7.25}}, "multiplayer": null, )"
            R"("route": [{"x": 10.4, "z": -7.25, "time": 1700000000}, )"
            R"({"x": 10.6, "z": -7.25, "time": 1700000002}], )"
            R"("mods": [{"name": "My Mod", "package": "my_pkg"}]}})");
  EXPECT_EQ(frames[2], R"({"op": "heartbeat"})");

  // The opening handshake asked for "/".
  for (const Value& r : service.records()) {
    if (r.at("kind") == Value("ws_connect")) {
      EXPECT_EQ(r.at("path"), Value("/"));
    }
  }
}

// Each returned state goes into the next call, which is how the count climbs from 1 to 10. The
// state carries a next attempt time even at the tenth attempt; only the log line leaves it out.
TEST_F(GatewayTest, ReconnectSequenceUpToTheTenthAttempt) {
  testing::FakeClock clock(kStart);
  mode("reset_on_connect");
  testing::LogCapture log;
  std::optional<ReconnectState> state;
  std::vector<std::string> expected;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    clock.advance(3.5);
    GatewaySlot slot = connect_to_socket("jwt", state);
    auto* s = std::get_if<ReconnectState>(&slot);
    ASSERT_NE(s, nullptr) << attempt;
    EXPECT_EQ(s->connection_attempts, attempt);
    ASSERT_TRUE(s->next_attempt_time);
    EXPECT_EQ(*s->next_attempt_time, clock.now() + 3);
    // Copied out, because s points into slot, which ends with this pass.
    state = *s;
    std::string line =
        "[Gateway] [ERROR] Connection attempt " + std::to_string(attempt) + "/10 failed.";
    expected.push_back(attempt == 10 ? line : line + " Next attempt in 3 seconds.");
  }
  EXPECT_EQ(log.messages(), expected);
  // All ten attempts reached the service; none was skipped for being past a limit or too early.
  EXPECT_EQ(service.gateway_connections(), 10);

  // The service is back: the next attempt connects.
  mode("accept");
  // The clock has not moved since the tenth failure, yet this call connects: keeping to the
  // cooldown and to the limit of ten is up to the caller of connect_to_socket.
  EXPECT_TRUE(take_connection(connect_to_socket("jwt", state)));
}

TEST_F(GatewayTest, UntrustedCertificateIsAFailedAttempt) {
  testing::ScopedSetting system_store("FERROWYN_CA_BUNDLE", "");
  // No earlier state is passed, so the count starts at 1. A refused certificate is counted like
  // any other failed attempt and does not throw.
  GatewaySlot slot = connect_to_socket("jwt");
  auto* s = std::get_if<ReconnectState>(&slot);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->connection_attempts, 1);
  EXPECT_EQ(service.gateway_connections(), 0);  // no handshake reached the service
}

// Starts a service of its own, since the fixture's one takes no certificate name. The mismatch
// ends the attempt before the WebSocket handshake, hence the count of 0.
TEST(GatewayNameTest, CertificateForAnotherNameIsRefused) {
  testing::FakeService service({"--cert-name", "gateway.example.test"});
  GatewaySlot slot = connect_to_socket("jwt");
  EXPECT_TRUE(std::holds_alternative<ReconnectState>(slot));
  EXPECT_EQ(service.gateway_connections(), 0);
}

// A new service for each version, so the count of 1 belongs to that version alone.
TEST(GatewayTlsTest, EitherTlsVersionFromOnePointTwoConnects) {
  for (const char* version : {"1.2", "1.3"}) {
    SCOPED_TRACE(version);
    testing::FakeService service({"--tls-version", version});
    EXPECT_TRUE(take_connection(connect_to_socket("jwt")));
    EXPECT_EQ(service.gateway_connections(), 1);
  }
}

TEST_F(GatewayTest, LocalhostIsANameOfTheCertificate) {
  // Cuts from the last colon and keeps it: a URL ending in ":4433" gives ":4433", ready to follow
  // the new host name.
  std::string port = service.gateway_url().substr(service.gateway_url().rfind(':'));
  testing::ScopedSetting url("FERROWYN_GATEWAY_URL", "wss://localhost" + port);
  EXPECT_TRUE(take_connection(connect_to_socket("jwt")));
  // The host name goes in the TLS hello as its server name.
  std::vector<Value> names;
  for (const Value& r : service.records()) {
    if (r.at("kind") == Value("tls_server_name")) names.push_back(r.at("name"));
  }
  // Comparing whole lists also demands exactly one TLS hello with a server name.
  EXPECT_EQ(names, std::vector<Value>{Value("localhost")});
}

TEST_F(GatewayTest, SilentHandshakeCostsNoMoreThanTheTimeout) {
  testing::ScopedSetting connect("FERROWYN_CONNECT_TIMEOUT_MS", "500");
  mode("silent_handshake");
  auto start = std::chrono::steady_clock::now();
  GatewaySlot slot = connect_to_socket("jwt");
  EXPECT_TRUE(std::holds_alternative<ReconnectState>(slot));
  // A loose bound for a 500 ms time-out: it tells a hang from a slow machine and does not measure
  // the time-out itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Sends until a send fails (at most `tries`), returning the failure.
std::optional<Failure> send_until_failure(GatewayConnection& ws, const std::string& frame,
                                          int tries, bool pause) {
  // The first sends after the peer has gone can still pass, because the system takes the bytes
  // before it learns of the loss. With the pause, 200 tries give that news about 4 s to arrive.
  for (int i = 0; i < tries; ++i) {
    try {
      ws.send_text(frame);
    } catch (const Failure& f) {
      return f;
    }
    if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

struct KindCase {
  const char* mode;
  FailureKind kind;
};

// A hard reset and an orderly close by the peer must look the same to the caller, so one kind
// covers both.
TEST_F(GatewayTest, PeerEndingTheConnectionIsAReset) {
  const KindCase cases[] = {
      {"reset_after_login", FailureKind::kConnectionReset},
      {"close_after_login", FailureKind::kConnectionReset},
  };
  for (const KindCase& kc : cases) {
    mode(kc.mode);
    auto ws = take_connection(connect_to_socket("jwt"));
    ASSERT_TRUE(ws) << kc.mode;
    auto failure = send_until_failure(*ws, R"({"op": "heartbeat"})", 200, true);
    ASSERT_TRUE(failure) << kc.mode;
    EXPECT_EQ(failure->kind(), kc.kind) << kc.mode << ": " << failure->text();
    EXPECT_TRUE(ws->connected()) << kc.mode;  // for the life of the connection
    // A heartbeat after the lost send reports the same kind.
    try {
      ws->send_text(R"({"op": "heartbeat"})");
      ADD_FAILURE() << kc.mode << ": a send on a lost connection passed";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), kc.kind) << kc.mode;
    }
  }
}

TEST_F(GatewayTest, SendToAPeerThatStopsReadingTimesOut) {
  testing::ScopedSetting total("FERROWYN_REQUEST_TIMEOUT_MS", "500");
  mode("stall");
  auto ws = take_connection(connect_to_socket("jwt"));
  ASSERT_TRUE(ws);
  // Frames of 1 MiB, at most 256 of them and without a pause, since here the buffers have to fill
  // up rather than news arrive.
  auto start = std::chrono::steady_clock::now();
  // The socket buffers fill after some megabytes; then a send waits for the time-out.
  auto failure = send_until_failure(*ws, std::string(1 << 20, 'x'), 256, false);
  ASSERT_TRUE(failure);
  // Aborted and not reset: it is the local end that gives up waiting, while the peer still holds
  // the connection open.
  EXPECT_EQ(failure->kind(), FailureKind::kConnectionAborted) << failure->text();
  EXPECT_TRUE(ws->connected());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
}  // namespace ferrowyn::server
