// Event records and the multiplayer status, built from a snapshot that fetch read from a map.

#include <time.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "shared/value.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"
#include "testing/testing.hpp"
#include "tools/map_writer.hpp"

namespace ferrowyn::telemetry {
namespace {

using testing::kind_of;
using Bytes = std::vector<unsigned char>;

// One pass's converter over a map with the truck somewhere, filled by fetch.
class Pass {
 public:
  // Defaults go in first and fill runs after them, so a test can overwrite a default as well as
  // add fields. Both happen before the block is made and fetch reads it, so a test changes the
  // snapshot through fill, not by writing bytes_ later.
  explicit Pass(const std::function<void(tools::MapWriter&)>& fill = {})
      : bytes_(tools::kMapSize, 0) {
    tools::MapWriter w(bytes_);
    w.set("truck.position.X", Value(-31245.678912345));
    w.set("truck.position.Y", Value(57.25));
    w.set("truck.position.Z", Value(18765.00004));
    w.set("navigation.speedLimit", Value(22.25));
    w.set("truck.speed", Value(27.5));
    if (fill) fill(w);
    // The order matters: the converter is built on *block_, so the block must exist first, and
    // fetch needs the converter. The members are declared in the same order, so destruction runs
    // backwards and the converter goes before the block it was given.
    block_ = platform::make_memory_block(bytes_);
    converter_ = std::make_unique<Converter>(*block_);
    fetch(*converter_);
  }
  Converter& converter() { return *converter_; }

 private:
  Bytes bytes_;
  std::unique_ptr<platform::Block> block_;
  std::unique_ptr<Converter> converter_;
};

// data_ is built from root_.path(), so root_ has to stay declared before it; members are
// initialised in declaration order, whatever the initialiser list says. The directory is then also
// removed last.
class EventRecordTest : public ::testing::Test {
 protected:
  EventRecordTest() : data_(root_.path()) {}
  testing::TempDir root_;
  testing::ScopedDataFolder data_;
  // 1700000000 is 2023-11-14 22:13:20 UTC. The real_time texts wanted below are worked out from
  // this figure, so changing it means changing them too.
  testing::FakeClock clock_{1700000000.0};
};

TEST_F(EventRecordTest, MetaByEventName) {
  Pass pass;
  Converter& c = pass.converter();
  const Value ferry(Map{{"source", Value(Map{{"name", "Calais"}, {"id", "calais"}})},
                        {"destination", Value(Map{{"name", "Dover"}, {"id", "dover"}})},
                        {"amount", Value(1200)},
                        {"active", Value(true)}});
  // This record has neither an end nor a to_ position. The wanted speeding meta takes end from the
  // jobTime argument (77) and to_x, to_y and to_z from the truck position in the snapshot.
  const Value overspeed(Map{{"speed_limit", 22.22},
                            {"max_speed", 31.5},
                            {"start", 40},
                            {"from_x", 1.5},
                            {"from_y", 2.5},
                            {"from_z", 3.5}});
  struct Case {
    const char* name;
    Value event;
    const char* type;
    const char* meta;
  };
  // Only the speeding and speeding_camera fines gain speed_limit and speed, which come from the
  // snapshot Pass fills (22.25 and 27.5); crash and an empty offence do not. For a collision the
  // list runs cabin, chassis, engine, transmission, wheels, so 1 to 5 come out as engine 3,
  // chassis 2, transmission 4, cabin 1, wheels 5. The truck position appears rounded to four
  // decimals: -31245.678912345 gives -31245.6789 and 18765.00004 gives 18765.0.
  const Case cases[] = {
      {"job.delivered", c.get("events.job.delivered"), "job.delivered",
       R"({"timeTaken": 0, "startedTimestamp": 0, "deliveredTimestamp": 0, "earnedXP": 0, )"
       R"("cargoDamage": 0.0, "distance": 0.0, "autoParked": false, "revenue": 0, )"
       R"("active": false})"},
      {"job.started", c.get("events.job.started"), "job.started",
       R"({"autoLoaded": false, "active": false})"},
      {"job.delivered", Value(), "job.delivered", "null"},  // taken whole, whatever it is
      {"job.cancelled", Value(Map{{"penalty", 5000}, {"active", true}}), "job.cancelled",
       R"({"penalty": 5000})"},
      {"fine", Value(Map{{"offence", "speeding_camera"}, {"amount", 300}}), "fine",
       R"({"offence": "speeding_camera", "amount": 300, "speed_limit": 22.25, "speed": 27.5})"},
      {"fine", Value(Map{{"offence", "speeding"}, {"amount", 200}}), "fine",
       R"({"offence": "speeding", "amount": 200, "speed_limit": 22.25, "speed": 27.5})"},
      {"fine", Value(Map{{"offence", "crash"}, {"amount", 100}}), "fine",
       R"({"offence": "crash", "amount": 100})"},
      {"fine", Value(Map{{"offence", ""}, {"amount", 100}}), "fine",
       R"({"offence": "", "amount": 100})"},
      {"tollgate", Value(Map{{"amount", 17}, {"active", true}}), "tollgate", R"({"cost": 17})"},
      {"ferry", ferry, "ferry",
       R"({"cost": 1200, "source_id": "calais", "source_name": "Calais", )"
       R"("target_id": "dover", "target_name": "Dover"})"},
      {"train", ferry, "train",
       R"({"cost": 1200, "source_id": "calais", "source_name": "Calais", )"
       R"("target_id": "dover", "target_name": "Dover"})"},
      {"refuelPaid", Value(Map{{"amount", 12.5}, {"active", true}}), "refuel",
       R"({"amount": 12.5})"},
      {"collision", Value(List{1, 2, 3, 4, 5}), "collision",
       R"({"wear_engine": 3, "wear_chassis": 2, "wear_transmission": 4, "wear_cabin": 1, )"
       R"("wear_wheels": 5})"},
      {"teleport", Value(Map{{"x", 1.0}, {"y", 2.0}, {"z", 3.0}}), "teleport",
       R"({"from_x": 1.0, "from_y": 2.0, "from_z": 3.0, "to_x": -31245.6789, "to_y": 57.25, )"
       R"("to_z": 18765.0})"},
      {"speeding", overspeed, "speeding",
       R"({"speed_limit": 22.22, "max_speed": 31.5, "start": 40, "end": 77, "from_x": 1.5, )"
       R"("from_y": 2.5, "from_z": 3.5, "to_x": -31245.6789, "to_y": 57.25, "to_z": 18765.0})"},
      {"repair", Value(), "repair", "{}"},
      {"job.finished", c.get("events.job.finished"), "job.finished", "{}"},
      {"Fine", Value(), "Fine", "{}"},  // names match exactly
  };
  for (const Case& tc : cases) {
    // The 77 shows up only as the end of the speeding record; the other metas must not contain it.
    // The start five seconds back affects only time, which this test does not look at.
    Value record = improveEvent(tc.name, tc.event, c, clock_.now() - 5, Value(77));
    EXPECT_EQ(record.at("type"), Value(tc.type)) << tc.name;
    // Comparing JSON text rather than values also pins the order of the keys and the form of the
    // numbers, such as 1200 against 18765.0.
    EXPECT_EQ(to_json(record.at("meta")), tc.meta) << tc.name << " " << to_json(tc.event);
  }
}

TEST_F(EventRecordTest, RecordShapeLocationAndLocalTime) {
  Pass pass;
  Value record;
  {
    // POSIX zone strings count west as positive, so "-5:45" lies east of UTC. tzset has to run
    // after the variable is set, and again after the scope has put the old one back, or later
    // local times would still use this zone. 22:13:20 plus 5:45 passes midnight and gives 03:58:20
    // on the 15th, with the Z suffix although it is local time.
    testing::ScopedEnv tz("TZ", "XYZ-5:45");  // 5 h 45 min east of UTC
    ::tzset();
    record = improveEvent("repair", Value(), pass.converter(), clock_.now(), Value(0));
  }
  ::tzset();
  EXPECT_EQ(to_json(record),
            R"({"location": {"x": -31245.6789, "y": 57.25, "z": 18765.0}, )"
            R"("real_time": "2023-11-15T03:58:20Z", "time": 0, "type": "repair", "meta": {}})");
}

TEST_F(EventRecordTest, TimeIsTheRoundedSecondsSinceTheJobStarted) {
  Pass pass;
  const double start = 1699999000.0;
  // Halves go to the even neighbour: 90.5 gives 90 while 91.5 gives 92, and -1.5 gives -2. The
  // start is a whole number and a half is exact in a double of this size, so these are true ties.
  // The negative case is a clock that stands before the job start.
  const std::pair<double, int64_t> cases[] = {{0.0, 0},   {90.4, 90}, {90.5, 90},
                                              {91.5, 92}, {0.49, 0},  {-1.5, -2}};
  for (const auto& [elapsed, want] : cases) {
    clock_.set(start + elapsed);
    Value record = improveEvent("job.started", Value(), pass.converter(), start, Value(0));
    EXPECT_EQ(record.at("time"), Value(static_cast<long long>(want))) << elapsed;
    // Pins the kind of the number as well as its value: time must be stored as an integer even
    // though it is computed from doubles.
    EXPECT_TRUE(record.at("time").is_int());
  }
}

// A job start with a fraction: the difference is rounded, not the two times.
TEST_F(EventRecordTest, TimeRoundsTheDifferenceForAJobStartWithAFraction) {
  Pass pass;
  // Both cases come out differently if the two times are rounded first. 1699999000.3 + 90.4 would
  // give ...091 - ...000 = 91 instead of 90, and 1699999000.75 + 89.6 would give ...090 - ...001 =
  // 89 instead of 90.
  struct Case {
    double start;
    double elapsed;
    int64_t want;
  } cases[] = {{1699999000.3, 90.4, 90}, {1699999000.75, 89.6, 90}};
  for (const Case& c : cases) {
    clock_.set(c.start + c.elapsed);
    Value record = improveEvent("repair", Value(), pass.converter(), c.start, Value(0));
    EXPECT_EQ(to_json(record.at("time")), std::to_string(c.want)) << c.start;
  }
}

// real_time is the moment the record is built, whenever the job started.
TEST_F(EventRecordTest, RealTimeIsTheClockNotTheJobStart) {
  Pass pass;
  Value record;
  {
    testing::ScopedEnv tz("TZ", "XYZ-5:45");
    ::tzset();
    // The start lies an hour back, so a real_time built from it would read 02:58:20. The hour may
    // show only in time, as 3600.
    record = improveEvent("repair", Value(), pass.converter(), clock_.now() - 3600, Value(0));
  }
  ::tzset();
  EXPECT_EQ(record.at("real_time").as_string(), "2023-11-15T03:58:20Z");
  EXPECT_EQ(to_json(record.at("time")), "3600");
}

TEST_F(EventRecordTest, MissingOrMistypedInputsReachTheCaller) {
  Pass pass;
  Converter& c = pass.converter();
  // Each input lacks something its event needs: the penalty, the amount of a fine, the source and
  // destination of a ferry, and the rest of the overspeed figures after speed_limit.
  const std::pair<const char*, Value> missing[] = {
      {"job.cancelled", Value(Map{{"active", true}})},
      {"fine", Value(Map{{"offence", "speeding"}})},
      {"ferry", Value(Map{{"amount", 1}})},
      {"speeding", Value(Map{{"speed_limit", 1}})},
  };
  for (const auto& entry : missing) {
    EXPECT_EQ(kind_of([&] { improveEvent(entry.first, entry.second, c, 0, Value(0)); }),
              FailureKind::kMissingKey)
        << entry.first;
  }
  // A teleport is looked up by names (x, y, z), so a list is the wrong kind of input rather than
  // one with a missing key. A collision is read by position, so there a list is right but two
  // items are too few for five wear values.
  EXPECT_EQ(kind_of([&] {
              improveEvent("teleport", Value(List{1, 2, 3}), c, 0, Value(0));
            }),
            FailureKind::kType);
  EXPECT_EQ(kind_of([&] {
              improveEvent("collision", Value(List{1, 2}), c, 0, Value(0));
            }),
            FailureKind::kIndex);
  // A snapshot without the truck position.
  auto empty = platform::make_memory_block(Bytes(16, 0));
  // This converter never went through fetch, so its snapshot is empty. A repair takes nothing from
  // its input, which leaves the location of the record as the part that fails.
  Converter bare(*empty);
  EXPECT_EQ(kind_of([&] { improveEvent("repair", Value(), bare, 0, Value(0)); }),
            FailureKind::kMissingKey);
}

// ---- Multiplayer status -----------------------------------------------------------------------

class MultiplayerTest : public ::testing::Test {
 protected:
  MultiplayerTest() : data_(root_.path()) {}
  testing::TempDir root_;
  testing::ScopedDataFolder data_;
};

TEST_F(MultiplayerTest, ModeAndMetaFromOffsetAndPresence) {
  struct Case {
    int64_t offset;
    const char* presence;
    const char* want;
  };
  // The offset decides first: 0 is singleplayer even with a player id in the presence, and nonzero
  // values count down to INT64_MIN. The wanted server name runs from after the first "Playing on "
  // to one character before " Player ID: ", less a " server" in it. So "Arcade server" without a
  // full stop loses its r, no longer matches " server" and stays "Arcade serve". With two ids the
  // first counts, and the lower-case "player id:" is no match.
  const Case cases[] = {
      {0, "Playing on EU server. Player ID: 12", R"({"mode": "singleplayer", "meta": {}})"},
      {-3, "", R"({"mode": "multiplayer", "meta": {}})"},
      {7, "Driving to Berlin", R"({"mode": "multiplayer", "meta": {}})"},
      {7, "player id: 5", R"({"mode": "multiplayer", "meta": {}})"},
      {7, "ETS2 - Playing on Simulation 1 server. Player ID: 4521",
       R"({"mode": "truckersmp", "meta": {"player_id": "4521", "server": "Simulation 1"}})"},
      {INT64_MIN, "Playing on Arcade server Player ID: 9",
       R"({"mode": "truckersmp", "meta": {"player_id": "9", "server": "Arcade serve"}})"},
      {1, "Playing on EU2 server! Player ID: 12 Player ID: 34",
       R"({"mode": "truckersmp", "meta": {"player_id": "12", "server": "EU2"}})"},
      {1, "Playing on Promods Playing on X server. Player ID: 1",
       R"({"mode": "truckersmp", "meta": {"player_id": "1", "server": "Promods "}})"},
      {1, "Playing on Event. Player ID: 8",
       R"({"mode": "truckersmp", "meta": {"player_id": "8", "server": "Event"}})"},
  };
  for (const Case& tc : cases) {
    Pass pass([&](tools::MapWriter& w) {
      w.set("game.multiplayerTimeOffset", Value(static_cast<long long>(tc.offset)));
      w.presence(tc.presence);
    });
    // The capture starts after Pass has run fetch, so it holds only what get_multiplayer_status
    // logs. A presence that names a server, or needs none, must log nothing.
    testing::LogCapture log;
    EXPECT_EQ(to_json(get_multiplayer_status(pass.converter())), tc.want) << tc.presence;
    EXPECT_TRUE(log.messages().empty()) << tc.presence;
  }
}

TEST_F(MultiplayerTest, NoServerNameIsLoggedAndUnknown) {
  // Neither text contains "Playing on ", and the second has nothing at all before the player id.
  // Both still count as truckersmp with the id kept, and the log line carries the whole presence,
  // leading blank included.
  const char* const presences[] = {"Hello. Player ID: 77", " Player ID: 77"};
  for (const char* presence : presences) {
    Pass pass([&](tools::MapWriter& w) {
      w.set("game.multiplayerTimeOffset", Value(5));
      w.presence(presence);
    });
    testing::LogCapture log;
    EXPECT_EQ(to_json(get_multiplayer_status(pass.converter())),
              R"({"mode": "truckersmp", "meta": {"player_id": "77", "server": "Unknown"}})");
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"[Game] [Error] Failed to get server name Details: " +
                                       std::string(presence)});
  }
}

TEST_F(MultiplayerTest, PlayerIdWithoutBlanksAroundIsAnIndexFailure) {
  // Each text lacks one of the two blanks: the first begins with the id, the second has a full
  // stop right before it, and the third has the number directly after the colon.
  for (const char* presence :
       {"Player ID: 5", "Playing on EU server.Player ID: 5", "Playing on EU server. Player ID:5"}) {
    Pass pass([&](tools::MapWriter& w) {
      w.set("game.multiplayerTimeOffset", Value(5));
      w.presence(presence);
    });
    EXPECT_EQ(kind_of([&] { get_multiplayer_status(pass.converter()); }), FailureKind::kIndex)
        << presence;
  }
}

}  // namespace
}  // namespace ferrowyn::telemetry
