/*
 * Tests the Discord step on three levels: step_discord() with an in-process fake client, the
 * platform's local sockets against a real Unix listener, and DiscordIpcClient against a separate
 * fake Discord that records the frames. On the first level a test builds a Harness, changes its
 * snapshot, state, clock or failure switches, calls pass() and then checks the recorded updates
 * and log lines. Reading the lines empties the log, so each check covers just the passes since the
 * one before. On the last level the recorded frames are read after the fake has been stopped.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "shared/settings.hpp"
#include "shared/value.hpp"
#include "telemetry/converter.hpp"
#include "testing/fake_discord.hpp"
#include "testing/testing.hpp"
#include "tracker/discord_client.hpp"
#include "tracker/state.hpp"
#include "tracker/steps.hpp"

extern char** environ;

namespace ferrowyn::tracker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The quarter second is exact in binary and rounds down, so the step's current second is
// 1700000000 while the load time keeps its fraction.
constexpr double kStart = 1700000000.25;  // the fake clock's start, also the tracker's load time
// Has to equal "Ferrowyn " plus get_tracker_version(). The frames spelled out in
// HandshakeAndActivityFrames repeat this text, so a new version number must be entered there too.
const std::string kVersionText = "Ferrowyn 0.6.41-beta";

// ---- A fake Discord that records what the step asks of it ------------------------------------

struct Update {
  int client = 0;  // which created client got it, in creation order
  std::string details, state, large_image, large_text;
  double start = 0;
  std::optional<double> end;
};

// One record shared by all the clients a Harness creates. The switches are read at the moment of
// each call, so flipping one also affects a client that already exists.
struct DiscordCalls {
  std::vector<std::string> created;  // application ids, one per created client
  int connects = 0;
  std::vector<Update> updates;
  bool discord_running = true;  // false: creating a client fails
  bool refuse = false;          // connect fails
  bool drop_updates = false;    // update fails
};

// Keeps the part of the real client's contract that the step depends on: an update without a
// successful connect fails, and a dropped connection stays down until the next connect.
class FakeDiscord final : public DiscordClient {
 public:
  FakeDiscord(DiscordCalls& calls, int index) : calls_(calls), index_(index) {}
  void connect() override {
    // Counted before the refusal, so refused attempts are included.
    ++calls_.connects;
    if (calls_.refuse) throw Failure(FailureKind::kOther, "refused");
    connected_ = true;
  }
  void update(const std::string& details, const std::string& state, const std::string& large_image,
              const std::string& large_text, double start, std::optional<double> end) override {
    // Recorded before the checks below, so an update that then fails is still counted. The retry
    // tests rely on this to see that the step goes on offering the presence to a dead client.
    calls_.updates.push_back({index_, details, state, large_image, large_text, start, end});
    if (!connected_) throw Failure(FailureKind::kOther, "not connected");
    if (calls_.drop_updates) {
      // Turning drop_updates off again does not revive this client; it needs another connect().
      connected_ = false;
      throw Failure(FailureKind::kOther, "pipe closed");
    }
  }

 private:
  DiscordCalls& calls_;
  const int index_;
  bool connected_ = false;
};

// Builds the path that application_id() walks: settings, then discord_rpc, then id.
Value claims_with_id(Value id) {
  return Map{{"steam_id", "7656"}, {"settings", Map{{"discord_rpc", Map{{"id", std::move(id)}}}}}};
}

// The step's world: a fake clock, a snapshot in plain memory, the state as the start-up leaves
// it, and a fake Discord.
class Harness {
 public:
  Harness()
      : block_(platform::make_memory_block(std::vector<unsigned char>(23700))),
        converter_(*block_) {
    // Equal to the current rounded second, so the first connection attempt is due on the very
    // first pass without moving the clock.
    state.discord.discord_rpc_next_retry = round_half_even(clock.now());
    // Keeps the fraction, because the step hands this time on unrounded as the presence's start.
    state.discord.trackerLoadedTime = clock.now();
    // The lambda holds this, and each fake client holds a reference to calls, so a Harness must
    // stay where it was built.
    state.discord.factory = [this](const std::string& id) -> std::unique_ptr<DiscordClient> {
      // Thrown before the id is recorded, so created lists just the clients that came into being.
      if (!calls.discord_running) throw Failure(FailureKind::kOther, "no discord-ipc pipe");
      calls.created.push_back(id);
      // The index counts from 0: after the first push_back the size is 1 and the client gets 0.
      return std::make_unique<FakeDiscord>(calls, static_cast<int>(calls.created.size()) - 1);
    };
    // A true claim, so the first pass connects. The snapshot values that follow describe a
    // standing truck in single player without cities, which gives the freeroaming text and no end
    // time.
    state.jwtData = claims_with_id("424242");
    set("game.paused", false);
    set("game.scale", 19.0);
    set("game.multiplayerTimeOffset", 0);
    set("truck.make.name", "Scania");
    set("truck.model.name", "R");
    set("truck.speed", 0.0);
    set("job.source.city.name", "");
    set("job.destination.city.name", "");
    set("navigation.time", 0.0);
    set("steam.presence", "");
  }

  // Writes through the same converter that pass() hands to the step, so the next pass sees the
  // value.
  void set(std::string_view key, Value value) { converter_.putInArray(key, std::move(value)); }
  // Runs one tracking step and leaves the clock alone; tests advance the time themselves.
  void pass() { step_discord(state, converter_); }
  // The log lines of the passes since the last call.
  std::vector<std::string> lines() {
    std::vector<std::string> out = logs.messages();
    logs.clear();
    return out;
  }

  // The order of these members matters: data_folder is built from data_root's path, so data_root
  // has to come first.
  ferrowyn::testing::TempDir data_root;
  ferrowyn::testing::ScopedDataFolder data_folder{data_root.path()};
  ferrowyn::testing::FakeClock clock{kStart};
  ferrowyn::testing::LogCapture logs;
  // Declared before state, so it is destroyed after it: the client that state owns refers to
  // calls.
  DiscordCalls calls;
  TrackerState state;

 private:
  // converter_ is built on *block_, so the block has to be declared first and go last.
  std::unique_ptr<platform::Block> block_;
  telemetry::Converter converter_;
};

// ---- Presence values --------------------------------------------------------------------------

struct PresenceCase {
  const char* name;
  std::vector<std::pair<const char*, Value>> snapshot;  // over the harness's defaults
  // Sets the job's uuid only. The "Delivering" text needs this and both cities; the end time
  // depends on the cities alone.
  bool on_job;
  // Without a pause sign the text starts with a blank, because the step joins an empty sign and "
  // Freeroaming" or " Delivering".
  std::string details;
  std::string state;
  std::optional<double> end;
};

// Each case runs a single pass in a Harness of its own, so neither retries nor snapshot values
// carry over from one case to the next.
TEST(DiscordPresence, ValuesFollowTheSnapshot) {
  const std::string single = "\U0001F69A Singleplayer";
  const std::string pause_sign = "\u23F8\uFE0F";
  const std::vector<std::pair<const char*, Value>> cities = {
      {"job.source.city.name", "Berlin"}, {"job.destination.city.name", "Paris"}};
  // The cities go in front, and entries are applied in order, so a case could still override a
  // city with a later entry.
  auto with_cities = [&](std::vector<std::pair<const char*, Value>> more) {
    more.insert(more.begin(), cities.begin(), cities.end());
    return more;
  };
  // Speeds are multiplied by 3.6 and rounded with halves to even: -10.2 gives -36.72 and shows
  // -37, 0.1 gives 0.36 and shows 0, and 1.25 gives 4.5 and shows 4. A speed of exactly 0 keeps
  // the word "Driving". With both cities set, a navigation time of 0 ends at the current second,
  // while a scale of 0 or a NaN in either value gives no end.
  const PresenceCase cases[] = {
      {"standing", {}, false, " Freeroaming | Scania R | Driving", single, std::nullopt},
      {"paused hides the speed",
       {{"game.paused", true}, {"truck.speed", 20.0}},
       false,
       pause_sign + " Freeroaming | Scania R | Paused",
       single,
       std::nullopt},
      {"reversing",
       {{"truck.speed", -10.2}},
       false,
       " Freeroaming | Scania R | -37 km/h",
       single,
       std::nullopt},
      {"creeping rounds to 0",
       {{"truck.speed", 0.1}},
       false,
       " Freeroaming | Scania R | 0 km/h",
       single,
       std::nullopt},
      {"halves to even",
       {{"truck.speed", 1.25}},
       false,
       " Freeroaming | Scania R | 4 km/h",
       single,
       std::nullopt},
      {"backing slowly rounds to 0, not -0",
       {{"truck.speed", -0.1}},
       false,
       " Freeroaming | Scania R | 0 km/h",
       single,
       std::nullopt},
      // Python: int(round(3e38 * 3.6)), every digit of the binary64 product.
      {"speed beyond the 64-bit range",
       {{"truck.speed", 3e38}},
       false,
       " Freeroaming | Scania R | 1080000000000000134358659917745246699520 km/h",
       single,
       std::nullopt},
      {"delivering with arrival time",
       with_cities({{"truck.speed", 25.0}, {"navigation.time", 3581.5}}), true,
       " Delivering from Berlin -> Paris | 90 km/h", single,
       // 3581.5 / 19 = 188.5 rounds to 188; now + 188 rounds to the whole second.
       1700000188.0},
      {"paused on a job", with_cities({{"game.paused", true}, {"navigation.time", 3581.5}}), true,
       pause_sign + " Delivering from Berlin -> Paris | Paused", single, 1700000188.0},
      {"cities but no job: freeroaming, end still set", with_cities({{"navigation.time", 3581.5}}),
       false, " Freeroaming | Scania R | Driving", single, 1700000188.0},
      {"arrived: end is the current second", with_cities({}), true,
       " Delivering from Berlin -> Paris | Driving", single, 1700000000.0},
      {"no time scale: no end", with_cities({{"navigation.time", 3581.5}, {"game.scale", 0.0}}),
       true, " Delivering from Berlin -> Paris | Driving", single, std::nullopt},
      // Python: int(round(1700000000.25 + round(1e19 / 1.0))).
      {"arrival beyond the 64-bit range",
       with_cities({{"navigation.time", 1e19}, {"game.scale", 1.0}}), true,
       " Delivering from Berlin -> Paris | Driving", single, 10000000001699999744.0},
      {"NaN time left: no end", with_cities({{"navigation.time", std::nan("")}}), true,
       " Delivering from Berlin -> Paris | Driving", single, std::nullopt},
      {"NaN time scale: no end",
       with_cities({{"navigation.time", 3581.5}, {"game.scale", std::nan("")}}), true,
       " Delivering from Berlin -> Paris | Driving", single, std::nullopt},
      {"one city only: freeroaming, no end",
       {{"job.source.city.name", "Berlin"}, {"navigation.time", 3581.5}},
       true,
       " Freeroaming | Scania R | Driving",
       single,
       std::nullopt},
      {"convoy",
       {{"game.multiplayerTimeOffset", -250}},
       false,
       " Freeroaming | Scania R | Driving",
       "\U0001F310 Convoy",
       std::nullopt},
      {"TruckersMP",
       {{"game.multiplayerTimeOffset", 60},
        {"steam.presence", "Driving in Berlin - Playing on Simulation 1 server. Player ID: 4711"}},
       false,
       " Freeroaming | Scania R | Driving",
       "\U0001F69B TruckersMP | Simulation 1 | ID: 4711",
       std::nullopt},
      {"no truck: choosing a profile",
       with_cities({{"truck.make.name", ""},
                    {"truck.model.name", ""},
                    {"truck.speed", 20.0},
                    {"navigation.time", 3581.5}}),
       true, "Choosing Profile", "Powered By Ferrowyn", std::nullopt},
      {"no model counts as no truck",
       {{"truck.model.name", ""}},
       false,
       "Choosing Profile",
       "Powered By Ferrowyn",
       std::nullopt},
  };
  for (const PresenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& [key, value] : c.snapshot) h.set(key, value);
    // The step tests the uuid for being non-empty and does not show it, so its value is arbitrary.
    if (c.on_job) h.state.curuuid = "0d8a3a53-3f4e-4ac9-9d6e-3c1e1e8c2b7f";
    EXPECT_NO_THROW(h.pass());
    // Moves on to the next case instead of reading element 0 of a list that may be empty.
    if (h.calls.updates.size() != 1) {
      ADD_FAILURE() << h.calls.updates.size() << " updates";
      continue;
    }
    const Update& u = h.calls.updates[0];
    EXPECT_EQ(u.details, c.details);
    EXPECT_EQ(u.state, c.state);
    EXPECT_EQ(u.end, c.end);
    EXPECT_EQ(u.large_image, "game-logo");
    EXPECT_EQ(u.large_text, kVersionText);
    // An exact comparison of doubles: the load time has to arrive with its .25 intact.
    EXPECT_EQ(u.start, kStart);
    // During an attempt this field holds the application id. True shows that the connection was
    // completed and that the update afterwards did not fail.
    EXPECT_EQ(h.state.discord.discord_rpc, Value(true));
  }
}

// The presence is computed outside the step's try block, so a failure there leaves step_discord(),
// unlike a failed update, which is swallowed.
TEST(DiscordPresence, FailureWhileComputingFailsThePass) {
  Harness h;
  // "Player ID:" without a blank on each side: the multiplayer status cannot cut it.
  h.set("game.multiplayerTimeOffset", 60);
  // The offset of 60 makes the multiplayer status consult this text.
  h.set("steam.presence", "Player ID:4711");
  EXPECT_THROW(h.pass(), Failure);
  // The connection was made earlier in the same pass, but the failure came before the update.
  EXPECT_THAT(h.calls.updates, IsEmpty());
}

// The second pass, 30 seconds later, shows that offline mode suppresses retries as well as the
// first attempt.
TEST(DiscordPresence, OfflineModeSkipsEverything) {
  Harness h;
  h.state.offline_mode = true;
  h.set("truck.make.name", Value(List{}));  // would fail the presence if it were computed
  h.pass();
  h.clock.advance(30);
  h.pass();
  EXPECT_THAT(h.calls.created, IsEmpty());
  EXPECT_THAT(h.calls.updates, IsEmpty());
  EXPECT_THAT(h.lines(), IsEmpty());
}

// ---- Application id ---------------------------------------------------------------------------

TEST(DiscordApplicationId, ClaimOrBuiltInId) {
  // Taken from the settings instead of being spelled out, so the test holds for whatever id is
  // configured.
  const std::string built_in = settings().discord_app_id;
  const struct {
    const char* name;
    Value claim;
    std::string id;
  } cases[] = {
      {"text", "123456789012345678", "123456789012345678"},
      {"number", 987654321, "987654321"},
      {"empty text", "", built_in},
      {"zero", 0, built_in},
      {"false", false, built_in},
      {"null", Value(), built_in},
  };
  // The first two claims are true values and are used, the number as its decimal text. The other
  // four are false values of different kinds, and each has to select the built-in id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.state.jwtData = claims_with_id(c.claim);
    h.pass();
    EXPECT_THAT(h.calls.created, ElementsAre(c.id));
    EXPECT_EQ(h.state.discord.discord_rpc, Value(true));
  }
}

// A missing claim fails inside the connection attempt, before the factory is called. As it is the
// first attempt, it uses up all retries at once.
TEST(DiscordApplicationId, NoClaimEndsDiscordForTheRun) {
  const struct {
    const char* name;
    std::optional<Value> claims;
  } cases[] = {
      {"no login answer yet", std::nullopt},
      {"failed login", Value(-1)},
      {"no settings", Value(Map{{"steam_id", "7656"}})},
      {"no discord_rpc", Value(Map{{"settings", Map{}}})},
      {"no id", Value(Map{{"settings", Map{{"discord_rpc", Map{}}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.state.jwtData = c.claims;
    h.pass();
    EXPECT_THAT(h.calls.created, IsEmpty());
    // One more than discord_rpc_max_retry: the mark for no more attempts, with the final line
    // still to be logged.
    EXPECT_EQ(h.state.discord.discord_rpc_retry, 25);
    // A failed first attempt writes no failure line in its own pass; that line follows on the next
    // one.
    EXPECT_THAT(h.lines(), ElementsAre("[Discord] Initializing Discord RPC..."));
    // The claims arriving later change nothing.
    h.state.jwtData = claims_with_id("1");
    h.clock.advance(60);
    // This pass logs the final line and moves the counter to 26; the pass after it has nothing
    // left to say.
    h.pass();
    h.pass();
    EXPECT_THAT(h.calls.created, IsEmpty());
    EXPECT_THAT(h.lines(), ElementsAre("[Discord] Discord RPC failed to initialize"));
  }
}

// ---- Connection and retries -------------------------------------------------------------------

TEST(DiscordConnection, FailedFirstAttemptEndsDiscordForTheRun) {
  // The two cases fail at different points: with Discord not running no client exists, while a
  // refused client was already stored before its connect() failed. That is why created differs.
  const struct {
    const char* name;
    bool running;
    bool refuse;
    size_t created;
  } cases[] = {
      {"Discord not running", false, false, 0},
      {"Discord refuses the handshake", true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.calls.discord_running = c.running;
    h.calls.refuse = c.refuse;
    h.pass();
    EXPECT_THAT(h.lines(), ElementsAre("[Discord] Initializing Discord RPC..."));
    EXPECT_FALSE(h.state.discord.first_connect);
    // The refused attempt left the application id in this field. The update later in the same pass
    // fails as well, and that is what sets it to false.
    EXPECT_EQ(h.state.discord.discord_rpc, Value(false));
    h.calls.discord_running = true;
    h.calls.refuse = false;
    // Discord would accept now, but the counter already says exhausted, so this pass only logs the
    // end.
    h.pass();
    EXPECT_THAT(h.lines(), ElementsAre("[Discord] Discord RPC failed to initialize"));
    // Five more passes make seven in all, and each offers one update if there is a client. The 30
    // seconds between them are longer than the retry wait, so silence here means that no retry is
    // pending.
    for (int i = 0; i < 5; ++i) {
      h.clock.advance(30);
      h.pass();
    }
    EXPECT_THAT(h.lines(), IsEmpty());
    EXPECT_EQ(h.calls.created.size(), c.created);
    EXPECT_EQ(h.state.discord.discord_rpc_retry, 26);
    // Every pass still tries to show the presence, quietly.
    EXPECT_EQ(h.calls.updates.size(), c.created ? 7u : 0u);
  }
}

// Once discord_rpc is true the connection branch is skipped, so three more passes add three
// updates but no second connect and no log line.
TEST(DiscordConnection, ConnectedPresenceGoesOutEveryPass) {
  Harness h;
  h.pass();
  EXPECT_THAT(h.lines(), ElementsAre("[Discord] Initializing Discord RPC...",
                                     "[Discord] Discord RPC Initialized"));
  for (int i = 0; i < 3; ++i) {
    h.clock.advance(0.5);
    h.pass();
  }
  EXPECT_THAT(h.lines(), IsEmpty());
  EXPECT_EQ(h.calls.connects, 1);
  EXPECT_EQ(h.calls.updates.size(), 4u);
  EXPECT_EQ(h.state.discord.discord_rpc, Value(true));
}

// After a connection that once worked, a failure leads to counted retries, in contrast to a failed
// first attempt. The test follows one loss, two failed retries and the recovery on a clock it sets
// by hand.
TEST(DiscordConnection, LostConnectionIsRetriedAtOnceThenEveryTenSeconds) {
  Harness h;
  h.pass();
  // Throws away the two lines of the first connection.
  h.lines();

  // Discord closes: the update fails quietly.
  h.calls.drop_updates = true;
  h.clock.advance(100.4);  // 1700000100.65
  h.pass();
  // Only the update notices the loss. The connection branch ran earlier in this pass, while the
  // flag was still true, so the retry has to wait for the next pass.
  EXPECT_EQ(h.state.discord.discord_rpc, Value(false));
  EXPECT_THAT(h.lines(), IsEmpty());

  // The next pass tries again at once; Discord is gone.
  h.calls.discord_running = false;
  h.clock.advance(0.5);  // 1700000101.15
  // Due at once, because the next retry second is still the one from the start, about 100 seconds
  // ago.
  h.pass();
  EXPECT_THAT(h.lines(),
              ElementsAre("[Discord] Initializing Discord RPC...",
                          "[Discord] Discord RPC failed to initialize. Retrying again (1/25) in "
                          "10 seconds..."));
  // 1700000101.15 rounds to 1700000101, and the wait adds 10.
  EXPECT_EQ(h.state.discord.discord_rpc_next_retry, 1700000111);
  // The failed creation left the old client, which still gets the updates.
  EXPECT_EQ(h.calls.updates.back().client, 0);

  // No attempt until the rounded clock reaches the next retry second.
  h.clock.set(1700000110.49);
  // 1700000110.49 rounds to 1700000110, one second short of 1700000111.
  h.pass();
  EXPECT_THAT(h.lines(), IsEmpty());
  h.clock.set(1700000110.5);  // rounds to 1700000110 (half to even): still too early
  h.pass();
  EXPECT_THAT(h.lines(), IsEmpty());
  // Rounds to 1700000111, so the second retry is due and sets the next one to 1700000121.
  h.clock.set(1700000110.51);
  h.pass();
  EXPECT_THAT(h.lines(), ElementsAre("[Discord] Initializing Discord RPC...",
                                     "[Discord] Discord RPC failed to initialize. Retrying again "
                                     "(2/25) in 10 seconds..."));

  // Discord comes back: connected, the count starts again.
  h.calls.discord_running = true;
  // Without this the new client would connect and then lose its first update.
  h.calls.drop_updates = false;
  // The clock reaches 1700000120.51, which rounds to 1700000121, just enough for the next attempt.
  h.clock.advance(10);
  h.pass();
  EXPECT_THAT(h.lines(), ElementsAre("[Discord] Initializing Discord RPC...",
                                     "[Discord] Discord RPC Initialized"));
  EXPECT_EQ(h.state.discord.discord_rpc_retry, 0);
  // The two failed creations in between were not recorded.
  EXPECT_EQ(h.calls.created.size(), 2u);
  // The new client has replaced the old one, whose index was 0.
  EXPECT_EQ(h.calls.updates.back().client, 1);
}

// Walks through the whole retry budget and checks the complete log, so a missing, extra or early
// attempt shows up as a differing line.
TEST(DiscordConnection, TwentyFiveFailedRetriesEndDiscordForTheRun) {
  Harness h;
  h.pass();
  h.calls.drop_updates = true;
  // The clock has not moved and the next retry second is already reached, so the first pass of the
  // loop below makes an attempt straight away.
  h.pass();  // the connection is lost
  h.calls.discord_running = false;
  h.lines();

  // 25 attempts with two lines each and one closing line, 51 in all.
  std::vector<std::string> expected;
  for (int i = 1; i <= 25; ++i) {
    expected.push_back("[Discord] Initializing Discord RPC...");
    expected.push_back("[Discord] Discord RPC failed to initialize. Retrying again (" +
                       std::to_string(i) + "/25) in 10 seconds...");
  }
  expected.push_back("[Discord] Discord RPC failed to initialize");
  // The counter goes from 0 to 25 in the first 25 passes, and the 26th only reports. Each pass
  // sets its next retry exactly 10 rounded seconds ahead, so advancing by 10 makes every one of
  // them due.
  for (int i = 0; i < 26; ++i) {
    h.pass();
    h.clock.advance(10);
  }
  EXPECT_EQ(h.lines(), expected);

  // Discord is back, but nothing more is tried in this run.
  h.calls.discord_running = true;
  for (int i = 0; i < 5; ++i) {
    h.pass();
    h.clock.advance(10);
  }
  EXPECT_THAT(h.lines(), IsEmpty());
  // Only the client from the first pass; the factory failed on all the retries, and none followed.
  EXPECT_EQ(h.calls.created.size(), 1u);
  EXPECT_EQ(h.state.discord.discord_rpc_retry, 26);
}

// ---- Local sockets against the operating system ---------------------------------------------

// A listening Unix socket in a temporary folder, accepting on demand.
class Listener {
 public:
  // Close-on-exec keeps the descriptor out of the processes other tests start. A failure is
  // reported with ADD_FAILURE because the ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit Listener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated even when it
    // is cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
    }
  }
  // Closes the descriptors but leaves the socket file in place. ConnectFailures needs that
  // leftover file as its stale socket.
  ~Listener() {
    for (int peer : peers_) ::close(peer);
    ::close(fd_);
  }
  // A copy would close the same descriptors a second time.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Blocks until a connection is there, so tests connect first. The backlog lets that connect
  // finish before accept() is called, which is why one thread is enough. The returned descriptor
  // still belongs to the Listener, and the caller must not close it.
  int accept() {
    int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer >= 0) peers_.push_back(peer);
    return peer;
  }
  // Closes the connection accepted last.
  void close_peer() {
    ::close(peers_.back());
    peers_.pop_back();
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<int> peers_;
};

// A view, not a copy: the string has to outlive the span. A temporary passed inside a call lasts
// until that call has returned.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(LocalSocket, SendsAndReceivesExactly) {
  ferrowyn::testing::TempDir dir;
  Listener listener(dir.file("s"));
  platform::LocalSocket socket = platform::connect_local_socket(dir.file("s"), 2.0);
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  socket.send_all(bytes_of("hello"), 2.0);
  char buf[5];
  // MSG_WAITALL waits for all five bytes, since a stream may hand them over in pieces.
  ASSERT_EQ(::recv(peer, buf, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // Two writes, read as one.
  ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
  // Eight bytes in two writes: receive_exact() has to go on by count, because a stream keeps no
  // message boundaries.
  ASSERT_EQ(::send(peer, "defgh", 5, 0), 5);
  std::vector<unsigned char> got = socket.receive_exact(8, 2.0);
  EXPECT_EQ(std::string(got.begin(), got.end()), "abcdefgh");
  // Moved, the connection goes with the new owner.
  platform::LocalSocket moved = std::move(socket);
  EXPECT_TRUE(moved.is_open());
  moved.close();
  EXPECT_FALSE(moved.is_open());
  // A closed socket has to answer with a Failure, the same kind of error as a lost peer.
  EXPECT_THROW(moved.send_all(bytes_of("x"), 1.0), Failure);
}

TEST(LocalSocket, ClosedPeerAndSilenceAreFailures) {
  ferrowyn::testing::TempDir dir;
  Listener listener(dir.file("s"));
  platform::LocalSocket silent = platform::connect_local_socket(dir.file("s"), 2.0);
  ASSERT_GE(listener.accept(), 0);
  // The peer is connected but sends nothing, so the short time-out is what ends the call.
  EXPECT_THROW(silent.receive_exact(1, 0.05), Failure);  // nothing comes

  platform::LocalSocket socket = platform::connect_local_socket(dir.file("s"), 2.0);
  ASSERT_GE(listener.accept(), 0);
  listener.close_peer();
  // Here the end of the stream is what ends the call, not the two seconds.
  EXPECT_THROW(socket.receive_exact(1, 2.0), Failure);
  // Sending to a closed peer fails instead of raising SIGPIPE, which would end this test.
  std::string big(1 << 20, 'x');
  EXPECT_THROW(
      {
        socket.send_all(bytes_of(big), 2.0);
        socket.send_all(bytes_of(big), 2.0);
      },
      Failure);
}

// Three ways to have no listener: no file, a file left behind, and a path that cannot be an
// address at all.
TEST(LocalSocket, ConnectFailures) {
  ferrowyn::testing::TempDir dir;
  try {
    platform::connect_local_socket(dir.file("missing"), 1.0);
    ADD_FAILURE() << "connected to a missing socket";
  } catch (const Failure& f) {
    // The kind tells a missing pipe from other connection errors, and the text has to name the
    // path that was tried.
    EXPECT_EQ(f.kind(), FailureKind::kFileNotFound);
    EXPECT_THAT(f.text(), HasSubstr(dir.file("missing")));
  }
  // A socket file nobody listens on any more (Discord crashed).
  { Listener gone(dir.file("stale")); }
  // The file is still there because the Listener does not remove it, but nothing accepts on it.
  EXPECT_THROW(platform::connect_local_socket(dir.file("stale"), 1.0), Failure);
  // A name of 200 characters is longer than a Unix socket address can hold, 108 bytes on Linux. It
  // has to be rejected, not cut to some other path.
  EXPECT_THROW(platform::connect_local_socket(dir.file(std::string(200, 'n')), 1.0), Failure);
}

TEST(LocalSocket, FindsTheDiscordPipe) {
  ferrowyn::testing::TempDir a;
  ferrowyn::testing::TempDir b;
  ferrowyn::testing::TempDir c;
  std::vector<std::unique_ptr<Listener>> sockets;
  auto listen = [&](const std::string& path) {
    sockets.push_back(std::make_unique<Listener>(path));
  };
  // Two pipes in one folder, to see that the lower number is chosen.
  listen(a.file("discord-ipc-3"));
  listen(a.file("discord-ipc-7"));
  // Has the lowest number in this folder but is no socket, so the search has to go on to number 4.
  platform::write_file(b.file("discord-ipc-0"), "not a socket");
  listen(b.file("discord-ipc-4"));
  platform::make_directories(c.file("app/com.discordapp.Discord"));
  listen(c.file("app/com.discordapp.Discord/discord-ipc-0"));
  // The suffix is not a number, so this socket must not be taken for a pipe.
  listen(c.file("discord-ipc-x"));

  const struct {
    const char* name;
    // In the order in which they are consulted. std::nullopt leaves a variable unset, whereas ""
    // sets it to an empty text, and the fourth case checks that both are passed over alike. That
    // case also has a trailing slash, which must not show up doubled in the result.
    std::optional<std::string> xdg, tmpdir, tmp, temp;
    std::optional<std::string> found;
  } cases[] = {
      {"lowest number in XDG_RUNTIME_DIR", a.path(), b.path(), b.path(), b.path(),
       a.file("discord-ipc-3")},
      {"only the first folder set counts", c.path() + "/app", a.path(), a.path(), a.path(),
       std::nullopt},
      {"TMPDIR, a plain file skipped", std::nullopt, b.path(), a.path(), a.path(),
       b.file("discord-ipc-4")},
      {"an empty variable counts as unset", "", std::nullopt, a.path() + "/", c.path(),
       a.file("discord-ipc-3")},
      {"TEMP, Flatpak folder", std::nullopt, std::nullopt, std::nullopt, c.path(),
       c.file("app/com.discordapp.Discord/discord-ipc-0")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // All four variables are controlled in every case, so the environment of the machine running
    // the test cannot decide the outcome.
    ferrowyn::testing::ScopedEnv xdg("XDG_RUNTIME_DIR", k.xdg);
    ferrowyn::testing::ScopedEnv tmpdir("TMPDIR", k.tmpdir);
    ferrowyn::testing::ScopedEnv tmp("TMP", k.tmp);
    ferrowyn::testing::ScopedEnv temp("TEMP", k.temp);
    EXPECT_EQ(platform::find_discord_pipe(), k.found);
  }
}

// ---- The real client against the fake Discord desktop client -----------------------------------

// The fake Discord in a folder of its own.
class FakeDiscordProcess {
 public:
  explicit FakeDiscordProcess(const std::vector<std::string>& options = {})
      : fake_(dir_.path(), options) {}

  // Stops it; its exit status (0 when it stopped cleanly).
  int stop() { return fake_.stop(); }
  const std::string& folder() const { return dir_.path(); }
  std::string record_path() const { return fake_.record_path(); }
  std::vector<Value> frames() const { return fake_.frames(); }

 private:
  // Declared before fake_, which is started with this folder's path and has to be gone before the
  // folder is.
  ferrowyn::testing::TempDir dir_;
  ferrowyn::testing::FakeDiscord fake_;
};

// Python's own default JSON form of a payload.
std::string python_form(const std::string& payload) {
  auto r = ferrowyn::testing::run_python(
      "import json, sys; sys.stdout.write(json.dumps(json.loads(sys.stdin.read())))", {}, payload);
  return r.out;
}

// dir is seen from the fake's side: "in" is a frame the client sent, "out" one the client
// received.
struct Frame {
  std::string dir;
  int64_t opcode;
  std::string payload;
};

std::vector<Frame> summary(const std::vector<Value>& frames) {
  std::vector<Frame> out;
  for (const Value& f : frames) {
    out.push_back({f.at("dir").as_string(), f.at("opcode").as_int(), f.at("payload").as_string()});
  }
  return out;
}

class DiscordClientTest : public ::testing::Test {
 protected:
  // Names the pipe directly, so tests using this need no environment variable and skip the search.
  // A shorter timeout keeps the tests with a silent peer quick.
  std::unique_ptr<DiscordIpcClient> client_for(const FakeDiscordProcess& fake,
                                               const std::string& id = "424242",
                                               double timeout = kDiscordTimeoutSeconds) {
    return std::make_unique<DiscordIpcClient>(
        id, fake.folder() + "/discord-ipc-0",
        DiscordClientOptions{timeout, platform::process_id()});
  }
};

TEST_F(DiscordClientTest, HandshakeAndActivityFrames) {
  FakeDiscordProcess fake;
  // make_discord_client() searches for the pipe itself, so the search has to be pointed at the
  // fake's folder.
  ferrowyn::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", fake.folder());
  std::unique_ptr<DiscordClient> client = make_discord_client("424242");
  client->connect();
  // The start of 1700000000.9 tells truncation from rounding: the frame must say 1700000000, not
  // 1700000001.
  client->update(" Delivering from Berlin -> Paris | 90 km/h", "\U0001F69A Singleplayer",
                 "game-logo", kVersionText, 1700000000.9, 1700000188.0);
  // The start is 1700000000.5, which is cut to 1700000000 as well.
  client->update("Choosing Profile", "Powered By Ferrowyn", "game-logo", kVersionText,
                 -0.5 + 1700000001, std::nullopt);
  ASSERT_EQ(fake.stop(), 0);

  std::vector<Value> frames = fake.frames();
  // The handshake and READY, then a command and its answer for each of the two updates.
  ASSERT_EQ(frames.size(), 6u);
  const std::string pid = std::to_string(platform::process_id());
  const std::string first =
      "{\"cmd\": \"SET_ACTIVITY\", \"args\": {\"pid\": " + pid +
      ", \"activity\": {\"state\": \"\\ud83d\\ude9a Singleplayer\", \"details\": \" Delivering "
      "from Berlin -> Paris | 90 km/h\", \"timestamps\": {\"start\": 1700000000, \"end\": "
      "1700000188}, \"assets\": {\"large_image\": \"game-logo\", \"large_text\": \"Ferrowyn "
      "0.6.41-beta\"}, \"instance\": true}}, \"nonce\": \"1\"}";
  // Without an end time the "end" key is left out altogether, not sent as null. The nonce has
  // moved on to "2".
  const std::string second =
      "{\"cmd\": \"SET_ACTIVITY\", \"args\": {\"pid\": " + pid +
      ", \"activity\": {\"state\": \"Powered By Ferrowyn\", \"details\": \"Choosing Profile\", "
      "\"timestamps\": {\"start\": 1700000000}, \"assets\": {\"large_image\": \"game-logo\", "
      "\"large_text\": \"Ferrowyn 0.6.41-beta\"}, \"instance\": true}}, \"nonce\": \"2\"}";
  std::vector<Frame> got = summary(frames);
  EXPECT_EQ(got[0].dir, "in");
  EXPECT_EQ(got[0].opcode, 0);
  EXPECT_EQ(got[0].payload, "{\"v\": 1, \"client_id\": \"424242\"}");
  EXPECT_EQ(got[1].dir, "out");  // READY
  EXPECT_EQ(got[2].dir, "in");
  EXPECT_EQ(got[2].opcode, 1);
  EXPECT_EQ(got[2].payload, first);
  EXPECT_EQ(got[3].dir, "out");
  EXPECT_EQ(got[4].dir, "in");
  EXPECT_EQ(got[4].opcode, 1);
  EXPECT_EQ(got[4].payload, second);
  EXPECT_EQ(got[5].dir, "out");
  for (const Value& f : frames) {
    // The pid the fake saw on the connection, as opposed to the one written in the activity, is
    // this process too.
    EXPECT_EQ(f.at("peer_pid").as_int(), platform::process_id());
    if (f.at("dir").as_string() == "in") {
      // Each frame's length field matched its payload, and the text is Python's own form.
      EXPECT_EQ(f.at("length").as_int(), static_cast<int64_t>(f.at("payload").as_string().size()));
      EXPECT_EQ(python_form(f.at("payload").as_string()), f.at("payload").as_string());
    }
  }
}

TEST_F(DiscordClientTest, EndTimesBeyondTheSignedRangeGoWhole) {
  FakeDiscordProcess fake;
  auto client = client_for(fake);
  client->connect();
  // 1.5e19 lies between 2^63 and 2^64, so it exceeds the signed range but still fits an unsigned
  // integer. 1e30 on the next line fits neither.
  client->update("d", "s", "game-logo", kVersionText, 1, 1.5e19);
  client->update("d", "s", "game-logo", kVersionText, 1, 1e30);
  fake.stop();
  std::vector<std::string> ends;
  for (const Frame& f : summary(fake.frames())) {
    // Opcode 1 from the client selects the two activity commands and leaves out the handshake,
    // which has no end time to read.
    if (f.dir == "in" && f.opcode == 1) {
      ends.push_back(
          parse_json(f.payload).at("args").at("activity").at("timestamps").at("end").to_text());
    }
  }
  // An unsigned integer, then the float form: the value tree holds no wider integer.
  EXPECT_THAT(ends, ElementsAre("15000000000000000000", "1e+30"));
}

// The updates have to succeed although pings arrive while an answer is awaited.
TEST_F(DiscordClientTest, PingsAreAnsweredWhileWaiting) {
  FakeDiscordProcess fake({"--ping"});
  auto client = client_for(fake);
  client->connect();
  client->update("d", "s", "game-logo", kVersionText, 1, std::nullopt);
  client->update("d", "s", "game-logo", kVersionText, 1, std::nullopt);
  fake.stop();
  std::vector<Frame> got = summary(fake.frames());
  std::vector<std::string> pings;
  std::vector<std::string> pongs;
  for (const Frame& f : got) {
    if (f.dir == "out" && f.opcode == 3) pings.push_back(f.payload);
    if (f.dir == "in" && f.opcode == 4) pongs.push_back(f.payload);
  }
  EXPECT_THAT(pings, ElementsAre("{\"ping\": 1}", "{\"ping\": 2}"));
  // Comparing the lists checks the number, the order and the unchanged payload of the pongs in one
  // go.
  EXPECT_EQ(pongs, pings);
}

// Discord refuses an id with a close frame, or with an ERROR answer to the handshake.
TEST_F(DiscordClientTest, RefusedClientId) {
  // The two refusals reach the client by different paths, the close branch of await() and the
  // ERROR check in connect(), yet both have to carry Discord's reason in the text.
  for (const char* refusal : {"--refuse-client-id", "--error-client-id"}) {
    SCOPED_TRACE(refusal);
    FakeDiscordProcess fake({refusal, "666"});
    auto client = client_for(fake, "666");
    try {
      client->connect();
      ADD_FAILURE() << "a refused id connected";
    } catch (const Failure& f) {
      EXPECT_THAT(f.text(), HasSubstr("Invalid Client ID"));
    }
    // A refused client must not keep its socket open, or the update below would try to use it.
    EXPECT_FALSE(client->connected());
    EXPECT_THROW(client->update("d", "s", "game-logo", kVersionText, 1, std::nullopt), Failure);
    // Another id is welcome on the same Discord.
    auto other = client_for(fake, "424242");
    other->connect();
    EXPECT_TRUE(other->connected());
  }
}

// An ERROR answer completes the exchange, so just this update fails and the pipe stays open for
// the next one.
TEST_F(DiscordClientTest, ErrorAnswerFailsTheUpdateOnly) {
  FakeDiscordProcess fake({"--activity-error"});
  auto client = client_for(fake);
  client->connect();
  try {
    client->update("d", "s", "game-logo", kVersionText, 1, std::nullopt);
    ADD_FAILURE() << "an error answer counted as success";
  } catch (const Failure& f) {
    EXPECT_THAT(f.text(), HasSubstr("fails because it is bad"));
  }
  EXPECT_TRUE(client->connected());
}

TEST_F(DiscordClientTest, DiscordClosingThePipe) {
  FakeDiscordProcess fake({"--close-on-activity"});
  auto client = client_for(fake);
  client->connect();
  // The first failure comes from the exchange breaking off, the second from the check for an open
  // socket, before anything is sent.
  EXPECT_THROW(client->update("d", "s", "game-logo", kVersionText, 1, std::nullopt), Failure);
  EXPECT_FALSE(client->connected());
  EXPECT_THROW(client->update("d", "s", "game-logo", kVersionText, 1, std::nullopt), Failure);
  // A new connect works while Discord runs; once it is gone, connect fails.
  client->connect();
  EXPECT_TRUE(client->connected());
  // The client has not noticed the end yet: its socket still counts as open, so the next update
  // fails while talking and the connect after it fails on opening the pipe.
  fake.stop();
  EXPECT_THROW(client->update("d", "s", "game-logo", kVersionText, 1, std::nullopt), Failure);
  EXPECT_THROW(client->connect(), Failure);
}

TEST_F(DiscordClientTest, SilentDiscordIsBoundedByTheTimeOut) {
  // With "handshake" connect() itself has to time out. With "activity" it has to succeed, and the
  // update is the call that times out.
  for (const char* what : {"handshake", "activity"}) {
    SCOPED_TRACE(what);
    FakeDiscordProcess fake({"--no-answer", what});
    auto client = client_for(fake, "424242", 0.2);
    try {
      client->connect();
      client->update("d", "s", "game-logo", kVersionText, 1, std::nullopt);
      ADD_FAILURE() << "a silent Discord answered";
    } catch (const Failure& f) {
      EXPECT_THAT(f.text(), HasSubstr("timed out"));
    }
    EXPECT_FALSE(client->connected());
  }
}

// A Discord that keeps sending frames that are not the answer (pings, each answered with a pong)
// holds neither the handshake nor an update past the exchange's deadline.
TEST_F(DiscordClientTest, PingFloodFailsTheExchangeAtItsDeadline) {
  for (const char* what : {"handshake", "activity"}) {
    SCOPED_TRACE(what);
    FakeDiscordProcess fake({"--flood", what});
    auto client = client_for(fake, "424242", 0.3);
    // On a thread of its own, so that a client that never gives up fails the test instead of
    // hanging it: stopping the fake ends such a call.
    auto call = std::async(std::launch::async, [&client]() -> std::string {
      try {
        client->connect();
        client->update("d", "s", "game-logo", kVersionText, 1, std::nullopt);
        return "answered";
      } catch (const Failure& f) {
        // Handed back as text, so the checks run on the test's own thread.
        return f.text();
      }
    });
    // Thirty seconds is far beyond the 0.3 allowed, so a slow machine does not fail the test.
    const bool returned = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Ending the fake breaks the pipe under the stuck call. Without this, get() below would wait
    // forever.
    if (!returned) fake.stop();
    const std::string outcome = call.get();
    EXPECT_TRUE(returned) << "still waiting for Discord's answer";
    EXPECT_THAT(outcome, HasSubstr("timed out"));
    // Read only after get(), when the other thread has finished with the client.
    EXPECT_FALSE(client->connected());
  }
}

// The variable points to an existing but empty folder, so it is the search that fails, before any
// client is created.
TEST_F(DiscordClientTest, NoDiscordRunning) {
  ferrowyn::testing::TempDir empty;
  ferrowyn::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", empty.path());
  EXPECT_THROW(make_discord_client("424242"), Failure);
}

// The step with the real client: connected, then Discord quits and the retries begin.
TEST_F(DiscordClientTest, StepWithTheRealClient) {
  // Held by pointer, so the fake and its folder can be removed in the middle of the test.
  auto fake = std::make_unique<FakeDiscordProcess>();
  ferrowyn::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", fake->folder());
  Harness h;
  // With an empty factory the step falls back to make_discord_client().
  h.state.discord.factory = nullptr;  // the real client
  h.set("truck.speed", 25.0);
  h.pass();
  h.clock.advance(0.5);
  h.pass();
  EXPECT_THAT(h.lines(), ElementsAre("[Discord] Initializing Discord RPC...",
                                     "[Discord] Discord RPC Initialized"));
  EXPECT_EQ(h.state.discord.discord_rpc, Value(true));

  ASSERT_EQ(fake->stop(), 0);
  std::vector<Frame> got = summary(fake->frames());
  // Handshake and READY once, then a command and its answer for each of the two passes, so both
  // passes shared one connection.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_THAT(got[2].payload, HasSubstr("\"details\": \" Freeroaming | Scania R | 90 km/h\""));
  EXPECT_THAT(got[4].payload, HasSubstr("\"nonce\": \"2\""));
  // Takes the folder away as well, so that the retry below finds no pipe to connect to.
  fake.reset();

  h.clock.advance(0.5);
  h.pass();  // the update fails
  // The failed update only clears the flag; the log lines checked at the end all come from the
  // following pass.
  EXPECT_EQ(h.state.discord.discord_rpc, Value(false));
  h.clock.advance(0.5);
  h.pass();  // no pipe any more
  EXPECT_THAT(h.lines(), ElementsAre("[Discord] Initializing Discord RPC...",
                                     "[Discord] Discord RPC failed to initialize. Retrying again "
                                     "(1/25) in 10 seconds..."));
}

}  // namespace
}  // namespace ferrowyn::tracker
