// Whole drives of the real ferrowyn binary: the game's plug-in stood in for by the telemetry map
// writer, the web service by tools/fake_service (HTTPS and WSS), the Discord desktop client by
// tools/fake_discord.py. Each scenario has its own data folder, Documents folder, map name and
// ports, so the scenarios run side by side.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/platform.hpp"
#include "shared/json.hpp"
#include "shared/value.hpp"
#include "testing/fake_discord.hpp"
#include "testing/fake_service.hpp"
#include "testing/testing.hpp"
#include "tests/process_support.hpp"
#include "tools/map_writer.hpp"

namespace {

namespace platform = ferrowyn::platform;
using ferrowyn::List;
using ferrowyn::Map;
using ferrowyn::parse_json;
using ferrowyn::Value;
using ferrowyn::process_support::contains;
using ferrowyn::process_support::is_subsequence;
using ferrowyn::process_support::joined;
using ferrowyn::process_support::messages;
using ferrowyn::process_support::read_or_empty;
using ferrowyn::process_support::Scenario;
using ferrowyn::process_support::Tracker;
using ferrowyn::testing::FakeService;

constexpr uint64_t kSteamId = 76561198000000001ULL;
constexpr char kSteamName[] = "Drive Tester";
// Secrets that must never reach the console, the log file or an error report.
constexpr char kTicket[] = "14000000c0ffee5eed7a11b0a7d15ea5e0ddba11feedfacecafebabe";
constexpr char kPresence[] = "Driving in Euro Truck Simulator 2";
constexpr double kDeliveredDistance = 348.5;
constexpr uint64_t kToll = 120;

// The finished record's data keys, in order.
const std::vector<std::string> kFinishedDataKeys = {
    "adblue_used", "cargo",       "destination",      "driven_distance",
    "fuel_used",   "game",        "is_late",          "is_special",
    "market",      "multiplayer", "planned_distance", "source",
    "start_time",  "stop_time",   "time_spent",       "trailers",
    "truck",       "mods",        "events",           "route"};

// ---- Peers ------------------------------------------------------------------------------------

using ferrowyn::testing::FakeDiscord;

// Points the scenario's tracker at the fake service.
void use_service(Scenario& s, const FakeService& service) {
  s.set_env("FERROWYN_API_URL", service.api_url());
  s.set_env("FERROWYN_LATEST_VERSION_URL", service.latest_version_url());
  s.set_env("FERROWYN_GATEWAY_URL", service.gateway_url());
  s.set_env("FERROWYN_CA_BUNDLE", service.ca_file());
}

// The plaintext of a job file, decrypted by the Python peer; the scenario fails when it does not.
std::string decrypted_job_file(const std::string& path) {
  std::optional<std::string> plain = ferrowyn::process_support::decrypt_job_file(path);
  if (!plain) throw std::runtime_error("cannot decrypt " + path);
  return *plain;
}

// ---- The game ---------------------------------------------------------------------------------

std::vector<std::string> logged(const Scenario& s) { return messages(read_or_empty(s.log_file())); }

size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// The first logged line that starts with `prefix`, without it; "" when there is none.
std::string after_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines) {
    if (l.starts_with(prefix)) return l.substr(prefix.size());
  }
  return "";
}

std::vector<std::string> job_files(const Scenario& s) {
  std::vector<std::string> out;
  if (!platform::path_exists(s.data_folder())) return out;
  for (const std::string& name : platform::list_directory(s.data_folder())) {
    if (name.ends_with(".job")) out.push_back(name);
  }
  return out;
}

std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map.as_map()) out.push_back(k);
  return out;
}

std::vector<std::string> event_types(const Value& record) {
  std::vector<std::string> out;
  for (const Value& e : record.at("data").at("events").as_list()) {
    out.push_back(e.at("type").as_string());
  }
  return out;
}

// The game running with a truck loaded, the Steam ticket placed, and a game log in the
// Documents folder. The figures of later events are written now, well before their flags, so
// no pass can see a flag without its figures.
void start_game(Scenario& s) {
  std::string game_folder = s.documents() + "/Euro Truck Simulator 2";
  platform::make_directories(game_folder);
  platform::write_file(game_folder + "/game.log.txt",
                       "00:00:01.000 : [mods] Active local mod lights_pack (name: Better "
                       "Lights, version: 1.2)\r\n"
                       "00:00:01.100 : [mods] Active workshop mod mod_workshop_package."
                       "00000001 (name: Real Signs, version: 3)\r\n"
                       "00:00:02.000 : uset g_police \"1\"\r\n"
                       "00:00:02.500 : Selected language: en_gb\r\n");
  ferrowyn::tools::MapWriter w = s.writer();
  w.zero();
  const std::pair<const char*, Value> fields[] = {
      {"game.sdkActive", Value(true)},
      {"game.game", Value(1)},
      {"game.version", Value("1.49")},
      {"game.scale", Value(19.0)},
      {"steam.id", Value(static_cast<unsigned long long>(kSteamId))},
      {"steam.name", Value(kSteamName)},
      {"truck.make.id", Value("scania")},
      {"truck.make.name", Value("Scania")},
      {"truck.model.id", Value("r")},
      {"truck.model.name", Value("R")},
      {"truck.fuel.value", Value(600.0)},
      {"truck.adBlue.value", Value(60.0)},
      {"truck.odometer", Value(120000.0)},
      {"truck.position.X", Value(1000.0)},
      {"truck.position.Z", Value(-500.0)},
      {"events.tollgate.amount", Value(static_cast<unsigned long long>(kToll))},
      {"events.job.delivered.distance", Value(kDeliveredDistance)},
      {"events.job.delivered.revenue", Value(12000)},
      {"events.job.delivered.deliveredTimestamp", Value(4900)},
  };
  for (const auto& [key, value] : fields) w.set(key, value);
  w.ticket(kTicket);
  w.presence(kPresence);
}

// The game's current job: what the map holds while a job is loaded.
void load_job(Scenario& s) {
  ferrowyn::tools::MapWriter w = s.writer();
  const std::pair<const char*, const char*> texts[] = {
      {"job.cargo.id", "cement"},
      {"job.cargo.name", "Cement"},
      {"job.source.city.id", "berlin"},
      {"job.source.city.name", "Berlin"},
      {"job.source.company.id", "bau"},
      {"job.source.company.name", "Bau AG"},
      {"job.destination.city.id", "praha"},
      {"job.destination.city.name", "Praha"},
      {"job.destination.company.id", "stav"},
      {"job.destination.company.name", "Stav"},
      {"job.market", "cargo_market"},
  };
  for (const auto& [key, text] : texts) w.set(key, Value(text));
  w.set("job.plannedDistance", Value(350));
  w.set("job.expectedDeliveryTimestamp", Value(5000));
  w.set("navigation.time", Value(3000.0));
}

// Moves the truck along X at 22.5 m/s while a test waits.
class Drive {
 public:
  explicit Drive(Scenario& s) : s_(s) {}

  // Steps the truck every 100 ms until done() holds or `seconds` have passed.
  bool until(const std::function<bool()>& done, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      step();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }
  void for_seconds(double seconds) {
    until([] { return false; }, seconds);
  }

  // Raises an event flag once and waits until the tracker has cleared it; true when it was
  // handled, seen by its trigger line. A pass clears only the flags it read, so no raise is lost.
  bool raise(const std::string& event, const std::string& trigger_line) {
    size_t before = count_of(logged(s_), trigger_line);
    s_.writer().flag(event);
    if (!until([&] { return flags_clear(); }, 20)) return false;
    return count_of(logged(s_), trigger_line) > before;
  }

  // True when no event flag is raised: a pass has read and cleared them.
  bool flags_clear() {
    for (size_t i = 0; i < 10; ++i) {
      if (s_.byte(ferrowyn::tools::kEventFlags + i) != 0) return false;
    }
    return true;
  }

 private:
  void step() {
    x_ += 2.25;
    odometer_ += 0.00225;
    fuel_ -= 0.01;
    ferrowyn::tools::MapWriter w = s_.writer();
    w.set("truck.position.X", Value(x_));
    w.set("truck.speed", Value(22.5));
    w.set("truck.odometer", Value(odometer_));
    w.set("truck.fuel.value", Value(fuel_));
  }

  Scenario& s_;
  double x_ = 1000;
  double odometer_ = 120000;
  double fuel_ = 600;
};

bool area_is_zero(Scenario& s, size_t offset, size_t size) {
  for (size_t i = offset; i < offset + size; ++i) {
    if (s.byte(i) != 0) return false;
  }
  return true;
}

// Waits for a line in the log file.
bool wait_logged(Scenario& s, Drive& drive, const std::string& line, double seconds = 20) {
  return drive.until([&] { return contains(logged(s), line); }, seconds);
}

std::string log_report(const Scenario& s) { return "log file:\n" + joined(logged(s)); }

// A run without a failed pass, and without a secret on its console.
void expect_clean_run(const Tracker& t, const std::vector<std::string>& secrets) {
  for (const std::string& line : t.console()) {
    EXPECT_FALSE(line.starts_with("[Core] ERROR")) << line;
  }
  for (const std::string& secret : secrets) {
    EXPECT_EQ(t.out().find(secret), std::string::npos) << "a secret on the console";
    EXPECT_EQ(t.err().find(secret), std::string::npos) << "a secret on the error stream";
  }
}

// ---- Scenarios ---------------------------------------------------------------------------------

TEST(Drive, AWholeDriveIsUploadedOnceSignedWithTheGatewayAndDiscordFed) {
  FakeService service;
  Scenario s;
  use_service(s, service);
  FakeDiscord discord(s.runtime_dir());
  start_game(s);
  Drive drive(s);
  Tracker t(s, {}, "run");

  // The login with the plug-in's ticket opens the gateway with the login message.
  ASSERT_TRUE(drive.until([&] { return !service.frames().empty(); }, 30)) << t.report();
  load_job(s);
  ASSERT_TRUE(wait_logged(s, drive, "[Jobs] No jobs to restore")) << log_report(s);
  ASSERT_TRUE(drive.raise("job.started", "[Event] job.started has been triggered"))
      << log_report(s);
  const std::string id = after_prefix(logged(s), "[Jobs] Assigned UUID: ");
  ASSERT_EQ(id.size(), 36u) << log_report(s);

  // Live telemetry goes out once the truck has moved on from the route's first point.
  size_t frames_at_start = service.frames().size();
  ASSERT_TRUE(drive.until([&] { return service.frames().size() > frames_at_start; }, 20))
      << log_report(s);
  ASSERT_TRUE(drive.raise("tollgate", "[Event] tollgate event has been triggered"))
      << log_report(s);
  ASSERT_TRUE(drive.raise("job.delivered", "[Event] job.delivered has been triggered"))
      << log_report(s);
  ASSERT_TRUE(wait_logged(s, drive, "[Job] Job (" + id + ") data sent to server successfully"))
      << log_report(s);

  s.set_game_running(false);
  ASSERT_EQ(t.wait_exit(30), 0) << t.report();
  EXPECT_EQ(t.err(), "");
  const std::vector<std::string> log = logged(s);
  EXPECT_TRUE(is_subsequence(
      {"[SteamAuth] Login succeeded",
       "[Core] Logged in as " + std::to_string(kSteamId) + " (" + kSteamName + ")",
       "[Gateway] Connected to live gateway successfully.", "[Jobs] Checking for jobs to submit...",
       "[Discord] Discord RPC Initialized", "[Jobs] Game on job. Looking for jobs to restore...",
       "[Jobs] No jobs to restore", "[Job] Job has Started",
       "[Jobs] No jobs to restore, starting new job", "[Job] Job File Generated",
       "[Event] tollgate event has been triggered", "[Job] Job has been delivered. Finishing up...",
       "[Job] Sending job data to server...",
       "[Job] Job (" + id + ") data sent to server successfully", "[Auth] Revoking access token",
       "[Core] Tracker closed"},
      log))
      << log_report(s);
  for (const std::string& line : log) EXPECT_FALSE(line.starts_with("[Core] ERROR")) << line;

  // The login carried the ticket; then the tracker wiped the ticket and presence area.
  std::vector<Value> logins = service.requests("/tracker/authenticate");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_NE(logins[0].at("body").as_string().find(kTicket), std::string::npos);
  EXPECT_TRUE(logins[0].at("signature_ok").as_bool());
  EXPECT_TRUE(area_is_zero(s, ferrowyn::tools::kTicketOffset,
                           ferrowyn::tools::kTicketSize + ferrowyn::tools::kPresenceSize));

  // Exactly one upload: the finished record, signed, with the login token.
  std::vector<std::string> frames = service.frames();
  ASSERT_GE(frames.size(), 2u);
  Value login = parse_json(frames[0]);
  ASSERT_EQ(keys_of(login), (std::vector<std::string>{"op", "data"})) << frames[0];
  EXPECT_EQ(login.at("op"), Value("send"));
  ASSERT_EQ(keys_of(login.at("data")), std::vector<std::string>{"jwt"}) << frames[0];
  const std::string token = login.at("data").at("jwt").as_string();
  ASSERT_FALSE(token.empty());
  for (size_t i = 1; i < frames.size(); ++i) {
    Value frame = parse_json(frames[i]);
    if (frame == Value(Map{{"op", Value("heartbeat")}})) continue;
    ASSERT_EQ(keys_of(frame), std::vector<std::string>{"data"}) << frames[i];
    EXPECT_EQ(frame.at("data").at("driver"), Value(std::to_string(kSteamId)));
  }

  std::vector<Value> uploads = service.requests("/tracker/submit-job");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].at("signature_ok").as_bool());
  EXPECT_EQ(ferrowyn::testing::header_of(uploads[0], "Tracker-Token"), token);
  Value record = parse_json(uploads[0].at("body").as_string());
  EXPECT_EQ(record.at("type"), Value("job.delivered"));
  EXPECT_EQ(record.at("uuid"), Value(id));
  const Value& data = record.at("data");
  EXPECT_EQ(keys_of(data), kFinishedDataKeys);
  EXPECT_EQ(event_types(record),
            (std::vector<std::string>{"job.started", "tollgate", "job.delivered"}));
  EXPECT_EQ(data.at("events").at(1).at("meta"),
            Value(Map{{"cost", Value(static_cast<unsigned long long>(kToll))}}));
  EXPECT_EQ(data.at("driven_distance"), Value(kDeliveredDistance));
  EXPECT_EQ(data.at("source").at("city").at("name"), Value("Berlin"));
  EXPECT_EQ(data.at("destination").at("city").at("name"), Value("Praha"));
  EXPECT_EQ(data.at("cargo").at("id"), Value("cement"));
  EXPECT_EQ(data.at("game").at("config"),
            Value(Map{{"has_police_enabled", Value(true)}, {"language", Value("en_gb")}}));
  EXPECT_EQ(
      data.at("mods"),
      Value(List{Value(Map{{"name", Value("Better Lights")}, {"package", Value("lights_pack")}}),
                 Value(Map{{"name", Value("Real Signs")},
                           {"package", Value("mod_workshop_package.00000001")}})}));
  ASSERT_FALSE(data.at("route").as_list().empty());
  EXPECT_EQ(keys_of(data.at("route").at(0)), (std::vector<std::string>{"x", "z", "time"}));
  EXPECT_TRUE(job_files(s).empty()) << "the accepted job's file stays";

  // Discord: the handshake with the built-in id (the token names none), then the presence of
  // the job for the tracker's own process.
  std::vector<std::pair<int64_t, Value>> presence = discord.received();
  ASSERT_FALSE(presence.empty());
  EXPECT_EQ(presence[0].first, 0);
  EXPECT_EQ(presence[0].second.at("client_id"),
            Value(ferrowyn::testing::build_settings().at("DISCORD_APP_ID")));
  bool delivering_shown = false;
  for (const auto& [opcode, payload] : presence) {
    if (opcode != 1 || !(payload.at("cmd") == Value("SET_ACTIVITY"))) continue;
    EXPECT_EQ(payload.at("args").at("pid"), Value(static_cast<long long>(t.pid())));
    const Value& activity = payload.at("args").at("activity");
    if (activity.at("details") == Value(" Delivering from Berlin -> Praha | 81 km/h")) {
      delivering_shown = true;
      EXPECT_EQ(activity.at("state"), Value("\xF0\x9F\x9A\x9A Singleplayer"));
    }
  }
  EXPECT_TRUE(delivering_shown);

  // No secret on the console, in the log file or in an error report.
  std::vector<std::pair<std::string, std::string>> outputs = {
      {"console", t.out()}, {"error stream", t.err()}, {"log file", read_or_empty(s.log_file())}};
  for (const Value& r : service.requests("/tracker/report")) {
    outputs.emplace_back("error report", r.at("body").as_string());
  }
  for (const auto& [where, text] : outputs) {
    EXPECT_EQ(text.find(kTicket), std::string::npos) << "the Steam ticket in the " << where;
    EXPECT_EQ(text.find(token), std::string::npos) << "the login token in the " << where;
  }
}

TEST(Drive, OfflineTheJobStaysFinishedInItsFileAndTheNextRunUploadsIt) {
  Scenario s;  // service and gateway URLs on a closed port
  FakeDiscord discord(s.runtime_dir());
  start_game(s);
  Drive drive(s);
  std::string id;
  {
    Tracker t(s, {}, "offline");
    ASSERT_TRUE(wait_logged(s, drive, "[Core] [INFO] Offline mode enabled", 30)) << t.report();
    load_job(s);
    ASSERT_TRUE(wait_logged(s, drive, "[Jobs] No jobs to restore")) << log_report(s);
    ASSERT_TRUE(drive.raise("job.started", "[Event] job.started has been triggered"))
        << log_report(s);
    id = after_prefix(logged(s), "[Jobs] Assigned UUID: ");
    ASSERT_EQ(id.size(), 36u) << log_report(s);
    drive.for_seconds(1.5);
    ASSERT_TRUE(drive.raise("job.delivered", "[Event] job.delivered has been triggered"))
        << log_report(s);
    s.set_game_running(false);
    ASSERT_EQ(t.wait_exit(30), 0) << t.report();

    std::vector<std::string> console = t.console();
    std::vector<std::string> checks = ferrowyn::process_support::between(
        console, "[Core] Tracker Initialized", "[Core] Tracker version: v0.6.41-beta");
    EXPECT_TRUE(std::any_of(checks.begin(), checks.end(), [](const std::string& l) {
      return l.starts_with("[Updater] ");
    })) << t.report();
    EXPECT_TRUE(
        is_subsequence({"[SteamAuth] [ERROR] Login failed", "[Core] [INFO] Offline mode enabled",
                        "[Job] Job has been delivered. Finishing up...",
                        "[Auth] Revoking access token", "[Core] Tracker closed"},
                       console))
        << t.report();
    EXPECT_FALSE(contains(console, "[Job] Sending job data to server...")) << t.report();
    expect_clean_run(t, {kTicket});
    for (const std::string& line : console) {
      EXPECT_FALSE(line.starts_with("[Gateway]") || line.starts_with("[Discord]")) << line;
    }
  }
  // Offline: no presence at all, and the ticket area wiped all the same.
  EXPECT_TRUE(discord.received().empty());
  EXPECT_TRUE(area_is_zero(s, ferrowyn::tools::kTicketOffset, ferrowyn::tools::kTicketSize));

  ASSERT_EQ(job_files(s), std::vector<std::string>{id + ".job"});
  const std::string plaintext = decrypted_job_file(s.data_folder() + "/" + id + ".job");
  Value stored = parse_json(plaintext);
  EXPECT_EQ(stored.at("type"), Value("job.delivered"));
  EXPECT_EQ(stored.at("uuid"), Value(id));
  EXPECT_EQ(keys_of(stored.at("data")), kFinishedDataKeys);
  EXPECT_EQ(stored.at("data").at("driven_distance"), Value(kDeliveredDistance));

  // The next run, with the service up, uploads the stored job right after its login.
  FakeService service;
  use_service(s, service);
  s.writer().set("job.cargo.id", Value(""));
  s.writer().ticket(kTicket);
  s.set_game_running(true);
  Tracker t(s, {}, "online");
  const std::string uploaded = "[Jobs] Job " + id + " uploaded successfully.";
  ASSERT_TRUE(wait_logged(s, drive, uploaded, 30)) << t.report();
  s.set_game_running(false);
  ASSERT_EQ(t.wait_exit(30), 0) << t.report();
  EXPECT_TRUE(
      is_subsequence({"[SteamAuth] Login succeeded", "[Jobs] Checking for jobs to submit...",
                      "[Jobs] Uploading job: " + id + "...", uploaded},
                     t.console()))
      << t.report();
  std::vector<Value> uploads = service.requests("/tracker/submit-job");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].at("signature_ok").as_bool());
  EXPECT_EQ(uploads[0].at("body").as_string(), plaintext) << "the stored record, unchanged";
  std::vector<std::string> frames = service.frames();
  ASSERT_FALSE(frames.empty());
  const std::string token = parse_json(frames[0]).at("data").at("jwt").as_string();
  EXPECT_EQ(ferrowyn::testing::header_of(uploads[0], "Tracker-Token"), token);
  expect_clean_run(t, {kTicket, token});
  EXPECT_TRUE(job_files(s).empty());
}

TEST(Drive, AJobInterruptedByTheGameClosingIsResumedAndFinishedInTheSameFile) {
  FakeService service;
  Scenario s;
  use_service(s, service);
  start_game(s);
  Drive drive(s);
  std::string id;
  {
    Tracker t(s, {}, "first");
    ASSERT_TRUE(drive.until([&] { return !service.frames().empty(); }, 30)) << t.report();
    load_job(s);
    ASSERT_TRUE(wait_logged(s, drive, "[Jobs] No jobs to restore")) << log_report(s);
    ASSERT_TRUE(drive.raise("job.started", "[Event] job.started has been triggered"))
        << log_report(s);
    id = after_prefix(logged(s), "[Jobs] Assigned UUID: ");
    ASSERT_EQ(id.size(), 36u) << log_report(s);
    // Long enough for a few counted passes and two route points.
    size_t frames_at_start = service.frames().size();
    ASSERT_TRUE(drive.until([&] { return service.frames().size() > frames_at_start; }, 20))
        << log_report(s);
    s.set_game_running(false);
    ASSERT_EQ(t.wait_exit(30), 0) << t.report();
    std::vector<std::string> console = t.console();
    ASSERT_GE(console.size(), 4u);
    EXPECT_EQ(
        std::vector<std::string>(console.end() - 4, console.end()),
        (std::vector<std::string>{"[Jobs] Game closed whilst on job. Saving latest job data...",
                                  "[Jobs] Job data saved", "[Auth] Revoking access token",
                                  "[Core] Tracker closed"}))
        << t.report();
    expect_clean_run(t, {kTicket});
  }
  EXPECT_TRUE(service.requests("/tracker/submit-job").empty());
  ASSERT_EQ(job_files(s), std::vector<std::string>{id + ".job"});
  Value stored = parse_json(decrypted_job_file(s.data_folder() + "/" + id + ".job"));
  EXPECT_EQ(stored.at("type"), Value("job.restore"));
  const Value& temp = stored.at("data").at("temp_data");
  std::vector<std::string> temp_keys = keys_of(temp);
  ASSERT_GE(temp_keys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(temp_keys.end() - 2, temp_keys.end()),
            (std::vector<std::string>{"last_position", "route"}));
  EXPECT_EQ(keys_of(temp.at("counter")).size(), 16u);
  const int64_t stored_readings = temp.at("counter").at("record").as_int();
  EXPECT_GT(stored_readings, 0);
  EXPECT_EQ(keys_of(temp.at("last_position")), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_FALSE(temp.at("route").as_list().empty());

  // The game starts again with the same job loaded: the tracker takes it up from its file.
  s.writer().ticket(kTicket);
  s.set_game_running(true);
  Tracker t(s, {}, "second");
  ASSERT_TRUE(wait_logged(s, drive, "[Jobs] Job File Found: " + id, 30)) << t.report();
  drive.for_seconds(1.5);
  ASSERT_TRUE(drive.raise("job.delivered", "[Event] job.delivered has been triggered"))
      << log_report(s);
  ASSERT_TRUE(wait_logged(s, drive, "[Job] Job (" + id + ") data sent to server successfully"))
      << log_report(s);
  s.set_game_running(false);
  ASSERT_EQ(t.wait_exit(30), 0) << t.report();
  std::vector<std::string> console = t.console();
  EXPECT_TRUE(is_subsequence(
      {"[Jobs] Game on job. Looking for jobs to restore...", "[Jobs] Job File Found: " + id},
      console))
      << t.report();
  EXPECT_EQ(after_prefix(console, "[Jobs] Assigned UUID: "), "") << t.report();
  EXPECT_FALSE(contains(console, "[Job] Job File Generated")) << t.report();
  expect_clean_run(t, {kTicket});

  std::vector<Value> uploads = service.requests("/tracker/submit-job");
  ASSERT_EQ(uploads.size(), 1u);
  Value record = parse_json(uploads[0].at("body").as_string());
  EXPECT_EQ(record.at("type"), Value("job.delivered"));
  EXPECT_EQ(record.at("uuid"), Value(id));
  EXPECT_EQ(record.at("data").at("start_time"), stored.at("data").at("start_time"));
  EXPECT_EQ(event_types(record), (std::vector<std::string>{"job.started", "job.delivered"}));
  // The resumed counter goes on from the saved one.
  EXPECT_GT(record.at("data").at("truck").at("average_speed_readings").as_int(), stored_readings);
  EXPECT_TRUE(job_files(s).empty());
}

// ---- Restarts: flags the plug-in kept raised while no tracker ran -------------------------------

// Another job than load_job's: other cargo, other cities.
void load_other_job(Scenario& s) {
  ferrowyn::tools::MapWriter w = s.writer();
  const std::pair<const char*, const char*> texts[] = {
      {"job.cargo.id", "steel"},           {"job.cargo.name", "Steel"},
      {"job.source.city.id", "wien"},      {"job.source.city.name", "Wien"},
      {"job.destination.city.id", "brno"}, {"job.destination.city.name", "Brno"},
  };
  for (const auto& [key, text] : texts) w.set(key, Value(text));
}

// Runs a tracker until it has started load_job's job and returns the job's id; the tracker is
// then killed, as by a crash or a restart of the machine.
std::string start_a_job_and_kill(Scenario& s, const FakeService& service, Drive& drive) {
  Tracker t(s, {}, "killed");
  if (!drive.until([&] { return !service.frames().empty(); }, 30)) {
    ADD_FAILURE() << "no login\n" << t.report();
    return "";
  }
  load_job(s);
  if (!wait_logged(s, drive, "[Jobs] No jobs to restore") ||
      !drive.raise("job.started", "[Event] job.started has been triggered")) {
    ADD_FAILURE() << log_report(s);
    return "";
  }
  drive.for_seconds(1.5);
  return after_prefix(t.console(), "[Jobs] Assigned UUID: ");
}

// The uploads the service took, read as records.
std::vector<Value> uploaded_records(const FakeService& service) {
  std::vector<Value> out;
  for (const Value& r : service.requests("/tracker/submit-job")) {
    out.push_back(parse_json(r.at("body").as_string()));
  }
  return out;
}

// Job A is cancelled and job B taken while no tracker runs: the next tracker's first pass meets
// both latched flags, and the cancellation of A must not cancel B.
TEST(Restart, ACancellationAndANewJobWhileDownGiveTheNewJobDeliveredWithItsToll) {
  FakeService service;
  Scenario s;
  use_service(s, service);
  start_game(s);
  Drive drive(s);
  const std::string a = start_a_job_and_kill(s, service, drive);
  ASSERT_EQ(a.size(), 36u) << log_report(s);

  s.writer().flag("job.cancelled");
  load_other_job(s);
  s.writer().flag("job.started");
  s.writer().ticket(kTicket);
  Tracker t(s, {}, "restarted");
  ASSERT_TRUE(drive.until([&] { return contains(t.console(), "[Job] Job File Generated"); }, 30))
      << t.report();
  ASSERT_TRUE(drive.until([&] { return drive.flags_clear(); }, 20)) << t.report();
  ASSERT_TRUE(drive.raise("tollgate", "[Event] tollgate event has been triggered")) << t.report();
  drive.for_seconds(1.5);
  ASSERT_TRUE(drive.raise("job.delivered", "[Event] job.delivered has been triggered"))
      << t.report();
  const std::string b = after_prefix(t.console(), "[Jobs] Assigned UUID: ");
  ASSERT_EQ(b.size(), 36u) << t.report();
  ASSERT_TRUE(wait_logged(s, drive, "[Job] Job (" + b + ") data sent to server successfully", 30))
      << t.report();

  const std::vector<Value> uploads = uploaded_records(service);
  ASSERT_EQ(uploads.size(), 1u) << t.report();
  EXPECT_EQ(uploads[0].at("type"), Value("job.delivered"));
  EXPECT_EQ(uploads[0].at("uuid"), Value(b));
  EXPECT_NE(b, a);
  EXPECT_EQ(uploads[0].at("data").at("cargo").at("id"), Value("steel"));
  EXPECT_EQ(event_types(uploads[0]),
            (std::vector<std::string>{"job.started", "tollgate", "job.delivered"}));
}

// A whole job played while no tracker ran leaves its start, delivery and finish flags raised and
// no job loaded: the next tracker makes no job of them, and the next real job is itself. (Its
// delivery would fall in the minute after the latched one, so the job is checked in its file.)
TEST(Restart, AWholeJobPlayedWhileDownMakesNoEmptyJob) {
  FakeService service;
  Scenario s;
  use_service(s, service);
  start_game(s);
  for (const char* flag : {"job.started", "job.delivered", "job.finished"}) s.writer().flag(flag);
  Drive drive(s);
  Tracker t(s, {}, "run");
  ASSERT_TRUE(drive.until([&] { return drive.flags_clear(); }, 30)) << t.report();
  ASSERT_TRUE(drive.until([&] { return !service.frames().empty(); }, 30)) << t.report();
  load_job(s);
  ASSERT_TRUE(drive.raise("job.started", "[Event] job.started has been triggered")) << t.report();
  s.set_game_running(false);
  ASSERT_EQ(t.wait_exit(30), 0) << t.report();

  EXPECT_TRUE(contains(t.console(), "[Jobs] No job loaded, start passed over")) << t.report();
  EXPECT_TRUE(service.requests("/tracker/submit-job").empty());
  const std::vector<std::string> files = job_files(s);
  ASSERT_EQ(files.size(), 1u) << t.report();
  EXPECT_EQ(files[0], after_prefix(t.console(), "[Jobs] Assigned UUID: ") + ".job");
  const Value stored = parse_json(decrypted_job_file(s.data_folder() + "/" + files[0]));
  EXPECT_EQ(stored.at("type"), Value("job.restore"));
  EXPECT_EQ(stored.at("data").at("cargo").at("id"), Value("cement"));
  EXPECT_EQ(stored.at("data").at("source").at("city").at("id"), Value("berlin"));
  EXPECT_EQ(event_types(stored), std::vector<std::string>{"job.started"});
}

// The job is delivered while no tracker runs (a crash at the delivery) and a tracker is started
// at once, the job still loaded: it takes the job up and finishes it with that delivery.
TEST(Restart, ADeliveryWhileDownIsFinishedByATrackerStartedAtOnce) {
  FakeService service;
  Scenario s;
  use_service(s, service);
  start_game(s);
  Drive drive(s);
  const std::string id = start_a_job_and_kill(s, service, drive);
  ASSERT_EQ(id.size(), 36u) << log_report(s);

  s.writer().flag("job.delivered");
  s.writer().ticket(kTicket);
  Tracker t(s, {}, "restarted");
  ASSERT_TRUE(wait_logged(s, drive, "[Job] Job (" + id + ") data sent to server successfully", 30))
      << t.report();
  EXPECT_TRUE(
      is_subsequence({"[Jobs] Job File Found: " + id, "[Event] job.delivered has been triggered",
                      "[Job] Job has been delivered. Finishing up..."},
                     t.console()))
      << t.report();
  EXPECT_FALSE(contains(t.console(), "[Job] Job was delivered in the last minute, ignoring"));

  const std::vector<Value> uploads = uploaded_records(service);
  ASSERT_EQ(uploads.size(), 1u) << t.report();
  EXPECT_EQ(uploads[0].at("type"), Value("job.delivered"));
  EXPECT_EQ(uploads[0].at("uuid"), Value(id));
  EXPECT_EQ(event_types(uploads[0]), (std::vector<std::string>{"job.started", "job.delivered"}));
  EXPECT_TRUE(drive.until([&] { return job_files(s).empty(); }, 10));
}

// A request whose body ends before its Content-Length (a tracker killed while sending) is
// refused, as a real service refuses it, and not counted as received.
TEST(FakeServiceTest, RefusesABodyCutShort) {
  FakeService service;
  const auto r = ferrowyn::testing::run_python(
      "import socket, ssl, sys, urllib.parse\n"
      "url = urllib.parse.urlsplit(sys.argv[1])\n"
      "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
      "raw = socket.create_connection((url.hostname, url.port), timeout=20)\n"
      "s = ctx.wrap_socket(raw, server_hostname=url.hostname)\n"
      "s.sendall(b'POST /tracker/submit-job HTTP/1.1\\r\\nHost: x\\r\\n'\n"
      "          b'Content-Type: application/json\\r\\nContent-Length: 100\\r\\n\\r\\n{\"type\"')\n"
      "socket.fromfd(s.fileno(), socket.AF_INET, socket.SOCK_STREAM).shutdown(socket.SHUT_WR)\n"
      "sys.stdout.write(s.recv(4096).decode('latin-1').split('\\r\\n')[0])\n",
      {service.api_url(), service.ca_file()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" 400 "), std::string::npos) << r.out;
  EXPECT_TRUE(service.requests("/tracker/submit-job").empty());
  const std::vector<Value> records = service.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].as_map().contains("refused"));
}

}  // namespace
