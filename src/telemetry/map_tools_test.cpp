// ferrowyn-map writes a named map in another process; the reader sees it, and ferrowyn-dump
// prints what the reader sees.

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "shared/json.hpp"
#include "shared/value.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"
#include "testing/testing.hpp"

namespace ferrowyn::telemetry {
namespace {

// Runs the two built command-line tools as child processes and checks that what one writes into
// shared memory matches what fetch reads in this process and what the other prints as JSON. The
// fixture ties both tools to one block name and unlinks it after each test, so no test starts with
// another's values. The tests cover a round trip through many field types, rejected arguments, and
// removal of the name.
std::string tool(const std::string& name) { return testing::binary_dir() + "/tools/" + name; }

class MapToolsTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time off each other's block.
  MapToolsTest() : name_("ferrowyn-tools-test-" + std::to_string(::getpid())) {}
  ~MapToolsTest() override { platform::unlink_shared_block(name_); }

  // Takes args by value because the tool path and block name are inserted in front of them.
  testing::CommandResult map(std::vector<std::string> args) {
    args.insert(args.begin(), {tool("ferrowyn-map"), "--name", name_});
    return testing::run_command(args);
  }
  Value dump(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {tool("ferrowyn-dump"), "--name", name_};
    args.insert(args.end(), options.begin(), options.end());
    testing::CommandResult r = testing::run_command(args);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(r.status, 0) << r.err;
    return parse_json(r.out);
  }

  std::string name_;
};

TEST_F(MapToolsTest, WrittenFieldsReadBackInTheTracker) {
  testing::CommandResult r = map({"set",      "game.sdkActive=true",
                                  "set",      "truck.speed=f32:12.5",
                                  "set",      "truck.make.name=str:Scania R",
                                  "set",      "game.game=2",
                                  "set",      "game.version=1.49",
                                  "set",      "truck.wheels.radius[3]=0.5",
                                  "set",      "truck.transmission.gearRatiosReverse=-1,-2",
                                  "set",      "game.multiplayerTimeOffset=-7",
                                  "set",      "events.fine.amount=u64:18446744073709551615",
                                  "set",      "trailers.2.attached=1",
                                  "set",      "trailers.2.position.X=f64:-1.23456",
                                  "set",      "@4320=hex:41ff0042",
                                  "flag",     "job.started",
                                  "flag",     "refuelPaid=255",
                                  "ticket",   "TICKET",
                                  "presence", "Playing on EU server. Player ID: 5"});
  ASSERT_EQ(r.status, 0) << r.err;

  // The writing process has already exited, so these reads also show that the block outlives it.
  auto block = platform::open_shared_block(name_, 23700);
  Converter c(*block);
  fetch(c);
  EXPECT_EQ(c.get("game.sdkActive"), Value(true));
  EXPECT_EQ(c.get("truck.speed"), Value(12.5));
  EXPECT_EQ(c.get("truck.make.name"), Value("Scania R"));
  EXPECT_EQ(to_json(c.get("game.game")), R"({"id": 2, "name": "ats"})");
  EXPECT_EQ(c.get("game.version"), Value("1.49"));
  EXPECT_EQ(c.get("truck.wheels.radius").at(size_t{3}), Value(0.5));
  // Only two of the eight ratios were given; the others stay zero.
  EXPECT_EQ(to_json(c.get("truck.transmission.gearRatiosReverse")),
            "[-1.0, -2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]");
  // The nonzero time offset rules out singleplayer. The presence text is cut at " Player ID: ",
  // the full stop is dropped, and "EU" is what stands between "Playing on " and " server".
  EXPECT_EQ(to_json(get_multiplayer_status(c)),
            R"({"mode": "truckersmp", "meta": {"player_id": "5", "server": "EU"}})");
  // Compared as JSON text: this is the largest 64-bit unsigned value, which a double could not
  // hold exactly.
  EXPECT_EQ(to_json(c.get("events.fine.amount")), "18446744073709551615");
  EXPECT_EQ(c.get("trailers").at(size_t{2}).at("attached"), Value(true));
  // The reader rounds to four decimals, so -1.23456 comes back as -1.2346.
  EXPECT_EQ(c.get("trailers").at(size_t{2}).at("position").at("X"), Value(-1.2346));
  // Offset 4320 is steam.name. Of the raw bytes 41 ff 00 42, the reader drops ff and 00 and reads
  // on past the zero.
  EXPECT_EQ(c.get("steam.name"), Value("AB"));
  EXPECT_EQ(c.get("events.job.started.active"), Value(true));
  // The flag byte was written as 255, so a value other than 1 also reads as true.
  EXPECT_EQ(c.get("events.refuelPaid.active"), Value(true));
  EXPECT_EQ(c.get("events.job.finished.active"), Value(false));
  EXPECT_EQ(c.get("steam.ticket"), Value("TICKET"));

  // The dump prints the same snapshot, the Steam ticket hidden unless asked for.
  EXPECT_EQ(to_json(dump({"--show-ticket"})), to_json(c.array.at("data")));
  Value shown = dump();
  EXPECT_EQ(shown.at("steam").at("ticket"), Value("<hidden: 6 characters>"));
  // Puts the same placeholder into the local snapshot so the two trees can be compared whole; the
  // real ticket must be checked before this.
  c.get("steam.ticket") = "<hidden: 6 characters>";
  EXPECT_EQ(to_json(shown), to_json(c.array.at("data")));

  ASSERT_EQ(map({"zero"}).status, 0);
  EXPECT_EQ(dump().at("truck").at("speed"), Value(0.0));
  // Byte 4300 is the job.started flag set earlier, seen here through the mapping opened before the
  // tool ran again.
  EXPECT_EQ(block->data()[4300], 0) << "the tool writes the same block";
}

TEST_F(MapToolsTest, MistakesStopWithAClearMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Two cases sit just past a limit: steam.name holds 64 bytes and gets 65, and a four-byte value
  // at 23699 would run beyond the 23700-byte map.
  const Case cases[] = {
      {{"set", "truck.nothing=1"}, "no telemetry field"},
      {{"set", "truck.speed=u32:1"}, "is f32, not u32"},
      {{"set", "truck.wheels.count=-1"}, "not an unsigned integer"},
      {{"set", "steam.name=" + std::string(65, 'x')}, "does not fit"},
      {{"set", "@23699=u32:1"}, "leaves the map"},
      {{"flag", "job.paused"}, "no event"},
      {{"launch"}, "unknown command"},
      {{"ticket"}, "needs an operand"},
  };
  for (const Case& tc : cases) {
    testing::CommandResult r = map(tc.args);
    EXPECT_EQ(r.status, 2) << tc.args[0];
    EXPECT_NE(r.err.find(tc.says), std::string::npos) << r.err;
  }
}

TEST_F(MapToolsTest, UnlinkRemovesTheName) {
  ASSERT_EQ(map({"set", "truck.speed=3.5"}).status, 0);
  // Proves the value was there, so the zero after unlinking means something.
  EXPECT_EQ(dump().at("truck").at("speed"), Value(3.5));
  ASSERT_EQ(map({"unlink"}).status, 0);
  EXPECT_EQ(dump().at("truck").at("speed"), Value(0.0)) << "a new, zero-filled map";
}

}  // namespace
}  // namespace ferrowyn::telemetry
