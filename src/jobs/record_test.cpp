// Creation of job records from a telemetry map, and appended events.
#include <gtest/gtest.h>

#include "jobs/jobs_test_support.hpp"
#include "jobs/restore.hpp"
#include "shared/json.hpp"
#include "shared/variable.hpp"

namespace ferrowyn::jobs {
namespace {

using test::failure_of;
using test::keys;

// Fixture for tests that build records from a filled telemetry snapshot. The base class supplies
// the temporary root, the data folder, the captured log and the directory listing; this class adds
// the game documents and the snapshot, so each test starts from the same telemetry values.
class RecordTest : public test::JobFolderTest {
 protected:
  // Members are constructed before this body runs, so the snapshot already exists when it is
  // filled.
  RecordTest() { test::fill(snapshot_); }
  // Built from the base class's root_, which is constructed earlier and destroyed later, so the
  // documents never outlive the folder they are given.
  test::ScopedDocuments documents_{root_.path()};
  test::Snapshot snapshot_;
};

// The key orders, counts and number forms of a new record, checked by Python on the file itself.
TEST_F(RecordTest, NewRecordLayoutAsPythonReadsIt) {
  // The id serves twice: as the uuid inside the record and as the name of the file that the script
  // opens below.
  generate(Value("3f1c0a2e-9b7d-4c1e-8f00-0123456789ab"), snapshot_.converter());
  // The script takes the key as argv[1] and the file path as argv[2]. keys() compares lists, not
  // sets, so a reordered key fails as surely as a missing one. zero() tests the exact type because
  // Python holds 0 == 0.0 == False: a total written as 0.0 would pass a plain comparison but fails
  // here.
  const char* script = R"(
import json, sys
from cryptography.fernet import Fernet
rec = json.loads(Fernet(sys.argv[1]).decrypt(open(sys.argv[2], "rb").read()))
def keys(m, expected, where):
    assert list(m) == expected.split(), (where, list(m))
def zero(v, where):
    assert type(v) is int and v == 0, (where, v)
keys(rec, "object type uuid version driver data", "top")
assert rec["object"] == "event" and rec["type"] == "job.restore"
assert rec["uuid"] == "3f1c0a2e-9b7d-4c1e-8f00-0123456789ab" and rec["version"] == "0.6.41-beta"
keys(rec["driver"], "steam_id username", "driver")
assert rec["driver"]["steam_id"] == 18446744073709551615
d = rec["data"]
keys(d, "adblue_used cargo destination driven_distance fuel_used game is_late is_special market "
        "multiplayer planned_distance source start_time stop_time time_spent trailers truck mods "
        "events temp_data", "data")
for k in ("adblue_used", "driven_distance", "fuel_used", "time_spent"):
    zero(d[k], k)
keys(d["cargo"], "damage id mass name", "cargo")
for side in ("destination", "source"):
    keys(d[side], "city company", side)
    keys(d[side]["city"], "id name", side)
    keys(d[side]["company"], "id name", side)
keys(d["game"], "id name config", "game")
keys(d["game"]["config"], "has_police_enabled language", "config")
assert d["is_late"] is False and d["is_special"] is True and d["stop_time"] is None
assert type(d["start_time"]) is float and d["start_time"] == 1700000000.25
keys(d["multiplayer"], "mode meta", "multiplayer")
assert type(d["planned_distance"]) is int
assert len(d["trailers"]) == 10
for t in d["trailers"]:
    keys(t, "unique_id name body_type chain_type wheel_count brand license_plate "
            "license_plate_country current_damage total_damage", "trailer")
    keys(t["brand"], "unique_id name", "trailer brand")
    keys(t["license_plate_country"], "unique_id name", "trailer plate country")
    keys(t["current_damage"], "cargo chassis wheels body", "trailer damage")
    keys(t["total_damage"], "cargo chassis wheels body", "trailer total")
    for v in t["total_damage"].values(): zero(v, "trailer total")
    for v in t["current_damage"].values(): assert type(v) is float
tr = d["truck"]
keys(tr, "id initial_odometer average_speed average_speed_count average_speed_readings "
         "top_speed name odometer wheel_count brand current_damage licence_plate total_damage",
     "truck")
for k in ("average_speed", "average_speed_count", "average_speed_readings", "top_speed"):
    zero(tr[k], k)
keys(tr["brand"], "id name", "truck brand")
keys(tr["current_damage"], "cabin chassis engine transmission wheels", "truck damage")
keys(tr["licence_plate"], "country text", "plate")
keys(tr["licence_plate"]["country"], "id name", "plate country")
keys(tr["total_damage"], "cabin chassis engine transmission wheels", "truck total")
for v in tr["total_damage"].values(): zero(v, "truck total")
assert type(tr["initial_odometer"]) is float and type(tr["odometer"]) is float
td = d["temp_data"]
keys(td, "truck_odometer_fuel_initial counter adblue expected_delivery_time truck_damage "
         "truck_fuel trailer_total_damage_init", "temp_data")
assert td["truck_odometer_fuel_initial"] is False
keys(td["counter"], "speed record distance ldistance lrecord trecord cabin chassis engine "
                    "transmission wheels lcabin lchassis lengine ltransmission lwheels", "counter")
for v in td["counter"].values(): zero(v, "counter")
keys(td["truck_damage"], "cabin chassis engine transmission wheels", "truck_damage")
keys(td["trailer_total_damage_init"], "cargo chassis wheels body", "trailer init")
for v in td["trailer_total_damage_init"].values(): assert len(v) == 10
print("ok")
)";
  // ENCRYPTKEY() gives the setting that the saved token was made with. A failed assertion ends the
  // script before it prints "ok", and its traceback in r.err then names the key list or value that
  // differed.
  ferrowyn::testing::CommandResult r = ferrowyn::testing::run_python(
      script, {ENCRYPTKEY(), file("3f1c0a2e-9b7d-4c1e-8f00-0123456789ab.job")});
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

// Every value of the record comes from the snapshot as it stands.
TEST_F(RecordTest, ValuesComeFromTheSnapshot) {
  // Written before the record is built, since the police flag and the language are taken from this
  // log. Without it they would be false and null, as GameRecordGainsConfigInPlace shows.
  documents_.write_game_log("Euro Truck Simulator 2",
                            "uset g_police \"1\"\nSelected language: de_de\n"
                            "[mods] Active local mod pkg_one (name: One, version: 1)\n");
  // The builder is called directly, so the values are checked without a trip through encryption
  // and the file.
  const Value record = get_first_generate_data(snapshot_.converter(), Value("job"));
  const Value& d = record.at("data");
  // The steam id is 2^64 - 1, the largest unsigned 64-bit value. A signed integer could not hold
  // it and a double would round it to 2^64, so the test catches either conversion.
  EXPECT_EQ(record.at("driver"),
            Value(Map{{"steam_id", Value(18446744073709551615ull)}, {"username", "Driver One"}}));
  // Comparing JSON text rather than values also pins the key order and the number form, such as
  // 0.0625 against 0.
  EXPECT_EQ(to_json(d.at("cargo")),
            R"({"damage": 0.0625, "id": "cargo.logs", "mass": 20000.5, "name": "Logs"})");
  EXPECT_EQ(to_json(d.at("destination")), R"({"city": {"id": "berlin", "name": "Berlin"}, )"
                                          R"("company": {"id": "dst_co", "name": "Dest Co"}})");
  EXPECT_EQ(to_json(d.at("source")), R"({"city": {"id": "praha", "name": "Praha"}, )"
                                     R"("company": {"id": "src_co", "name": "Source Co"}})");
  EXPECT_EQ(to_json(d.at("game")),
            R"({"id": 1, "name": "eut2", "config": {"has_police_enabled": true, )"
            R"("language": "de_de"}})");
  EXPECT_EQ(to_json(d.at("multiplayer")), R"({"mode": "singleplayer", "meta": {}})");
  EXPECT_EQ(to_json(d.at("mods")), R"([{"name": "One", "package": "pkg_one"}])");
  EXPECT_EQ(d.at("market"), Value("cargo_market"));
  EXPECT_EQ(to_json(d.at("planned_distance")), "1234");

  const Value& truck = d.at("truck");
  EXPECT_EQ(to_json(truck.at("initial_odometer")), "1500.25");
  EXPECT_EQ(to_json(truck.at("odometer")), "1500.25");
  EXPECT_EQ(to_json(truck.at("current_damage")),
            R"({"cabin": 0.0451, "chassis": 0.125, "engine": 0.0, "transmission": 0.5, )"
            R"("wheels": 0.25})");
  EXPECT_EQ(to_json(truck.at("licence_plate")),
            R"({"country": {"id": "cz", "name": "Czechia"}, "text": "AB 123"})");
  EXPECT_EQ(to_json(truck.at("brand")), R"({"id": "scania", "name": "Scania"})");

  const List& trailers = d.at("trailers").as_list();
  // ASSERT rather than EXPECT, because the next check indexes the list and must not run on a
  // shorter one.
  ASSERT_EQ(trailers.size(), 10u);
  // Damage grows with the trailer's index, so a mixed-up trailer shows: at index 3 cargo is 3 x
  // 0.0625 = 0.1875 and body is 3 x 0.5 = 1.5. Current damage is written as floats, while the
  // totals start as integer zeros.
  EXPECT_EQ(to_json(trailers[3]),
            R"({"unique_id": "model3", "name": "Model 3", "body_type": "body3", )"
            R"("chain_type": "chain3", "wheel_count": 5, )"
            R"("brand": {"unique_id": "make3", "name": "Make 3"}, "license_plate": "PL 3", )"
            R"("license_plate_country": {"unique_id": "c3", "name": "Country 3"}, )"
            R"("current_damage": {"cargo": 0.1875, "chassis": 0.375, "wheels": 0.75, )"
            R"("body": 1.5}, "total_damage": {"cargo": 0, "chassis": 0, "wheels": 0, "body": 0}})");

  const Value& temp = d.at("temp_data");
  EXPECT_EQ(to_json(temp.at("adblue")), "50.25");
  EXPECT_EQ(to_json(temp.at("truck_fuel")), "400.5");
  EXPECT_EQ(to_json(temp.at("expected_delivery_time")), "5000");
  // The truck's damage at the start is stored a second time under temp_data, equal to the current
  // damage.
  EXPECT_EQ(temp.at("truck_damage"), truck.at("current_damage"));
  // The starting trailer damage is grouped by part, not by trailer: one list per part, indexed by
  // trailer. Entry 3 here is 1.5, the same figure as the body damage of trailers[3].
  EXPECT_EQ(to_json(temp.at("trailer_total_damage_init").at("body")),
            "[0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5]");
  // The first 20 characters cover exactly the first three entries with their commas, enough to
  // show the step of 0.0625.
  EXPECT_EQ(to_json(temp.at("trailer_total_damage_init").at("cargo")).substr(0, 20),
            "[0.0, 0.0625, 0.125,");
}

// Building a record has a side effect: the config is added to the game map held by the snapshot
// itself, not just to the record. No game log is written here, so the flag falls back to false and
// the language to null.
TEST_F(RecordTest, GameRecordGainsConfigInPlace) {
  generate(Value("job"), snapshot_.converter());
  const Value& game = snapshot_.get("game.game");
  EXPECT_EQ(keys(game), (std::vector<std::string>{"id", "name", "config"}));
  EXPECT_EQ(to_json(game.at("config")), R"({"has_police_enabled": false, "language": null})");
  EXPECT_EQ(open_job(Value("job")).at("data").at("game"), game);
}

// A null event, which is also the default argument, and an empty map both give an empty list; only
// an event with content becomes the first entry.
TEST_F(RecordTest, EventsOpenWithTheGivenEvent) {
  const Value event(Map{{"location", Map{{"x", 1.5}}}, {"type", "job.started"}, {"time", 0}});
  struct Case {
    const char* name;
    Value event;
    const char* events;
  } cases[] = {
      {"none", Value(), "[]"},
      {"empty map", Value(Map{}), "[]"},
      {"event", event, R"([{"location": {"x": 1.5}, "type": "job.started", "time": 0}])"},
  };
  for (const Case& c : cases) {
    // The same id is used in every round, so each case overwrites the file of the one before.
    generate(Value("job"), snapshot_.converter(), c.event);
    EXPECT_EQ(to_json(open_job(Value("job")).at("data").at("events")), c.events) << c.name;
  }
}

// An integer id is turned into text for both uses: 42 is stored as the uuid "42" and names the
// file "42.job".
TEST_F(RecordTest, IdTextNamesFileAndUuid) {
  generate(Value(42), snapshot_.converter());
  EXPECT_EQ(open_job(Value("42")).at("uuid"), Value("42"));
  EXPECT_EQ(entries(), std::vector<std::string>{"42.job"});
}

TEST_F(RecordTest, GenerateLogsAndCreatesTheFolder) {
  generate(Value("a"), snapshot_.converter());
  // The exact list fixes the order too: the success line comes last, after both config warnings.
  EXPECT_EQ(messages(), (std::vector<std::string>{"[Game] [Warning] Game config not found",
                                                  "[Game] [Warning] Game config not found",
                                                  "[Job] Job File Generated"}));
  ferrowyn::testing::TempDir other;
  // The path lies two levels below a directory that has neither, so generate has to create the
  // missing parents as well.
  ferrowyn::testing::ScopedDataFolder fresh(other.path() + "/deep/er");
  // Cleared so that front() below is the first line of the second generate.
  log_.clear();
  generate(Value("b"), snapshot_.converter());
  EXPECT_EQ(messages().front(), "[Core] Ferrowyn Directory not found, generating...");
  EXPECT_EQ(messages().back(), "[Job] Job File Generated");
  EXPECT_TRUE(platform::path_exists(platform::join_path(fresh.folder(), "b.job")));
}

// Generating again under a used id starts afresh: the event appended in between is gone, not
// merged.
TEST_F(RecordTest, GenerateReplacesAnExistingFile) {
  generate(Value("a"), snapshot_.converter());
  append_event(Value("a"), Value(Map{{"type", "fine"}}));
  generate(Value("a"), snapshot_.converter());
  EXPECT_EQ(to_json(open_job(Value("a")).at("data").at("events")), "[]");
}

// A snapshot that lacks what the record needs: the failure reaches the caller, no file is made.
TEST_F(RecordTest, FailedBuildLeavesNoFile) {
  // The block is declared before the converter built on it, so it is destroyed after it.
  auto block = platform::make_memory_block(std::vector<unsigned char>(tools::kMapSize));
  telemetry::Converter bare(*block);
  bare.putInArray("trailers", List{});
  bare.putInArray("steam.id", 1);
  EXPECT_EQ(failure_of([&] { generate(Value("a"), bare); }), FailureKind::kMissingKey);
  // The listing would also show a leftover temporary file, so this covers more than the job file
  // itself.
  EXPECT_EQ(entries(), std::vector<std::string>{});
  // Other lines may be logged before the failure; only the success line must be absent.
  for (const std::string& m : messages()) EXPECT_NE(m, "[Job] Job File Generated");
}

// Each append works on what the previous one saved, so the opening event stays first and later
// ones follow in call order.
TEST_F(RecordTest, AppendEvent) {
  generate(Value("a"), snapshot_.converter(), Value(Map{{"type", "job.started"}}));
  log_.clear();
  append_event(Value("a"), Value(Map{{"type", "fine"}}));
  append_event(Value("a"), Value(Map{{"type", "tollgate"}, {"meta", Map{{"cost", 12}}}}));
  EXPECT_EQ(to_json(open_job(Value("a")).at("data").at("events")),
            R"([{"type": "job.started"}, {"type": "fine"}, )"
            R"({"type": "tollgate", "meta": {"cost": 12}}])");
  EXPECT_EQ(messages(), (std::vector<std::string>{"[Event] Appending event to job",
                                                  "[Event] Appending event to job"}));
}

// No current job: nothing is read, written or logged, even without a data folder.
TEST_F(RecordTest, AppendEventWithoutJobDoesNothing) {
  ferrowyn::testing::TempDir other;
  // Points the data folder at a place that does not exist, so an attempt to read, save or create
  // anything would show.
  ferrowyn::testing::ScopedDataFolder gone(other.path());
  log_.clear();
  // The text "None" counts as no job here, although job_path accepts it as an ordinary file name.
  for (const Value& id : {Value(), Value(""), Value("None")}) {
    append_event(id, Value(Map{{"type", "fine"}}));
  }
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(platform::path_exists(gone.folder()));
}

TEST_F(RecordTest, AppendEventToMissingFile) {
  log_.clear();
  EXPECT_EQ(failure_of([] { append_event(Value("gone"), Value(Map{})); }),
            FailureKind::kFileNotFound);
  // The line is logged before the file is opened, so it appears even when the append then fails.
  EXPECT_EQ(messages(), std::vector<std::string>{"[Event] Appending event to job"});
  // An append never starts a new job file; only an existing record can take an event.
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ferrowyn::jobs
