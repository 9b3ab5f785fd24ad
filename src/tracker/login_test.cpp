/*
 * Drives the login step with HTTP and gateway fakes that install themselves globally, while login
 * tokens are signed by a Python run and job files are written to the test's folder. A test sets
 * the login answer, saves job files if it needs them, runs a pass over a snapshot of telemetry
 * values, and then compares log lines, state, recorded requests and remaining files. The tracker
 * state outlives a single pass, which is how the tests show that a login is tried once per run;
 * loops over cases assign a new state to begin another run. The last test goes through the whole
 * tracking pass with a shared memory block, because the ticket wipe happens outside the login
 * step.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "server/api.hpp"
#include "server/live.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "shared/settings.hpp"
#include "shared/value.hpp"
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
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

using test::header;
using test::Values;

// Letters and digits only, so form encoding leaves it unchanged and the request body can be
// compared by plain concatenation. It is also the text that TearDown searches for in the log.
constexpr const char* kTicket = "14000000A1B2C3D4E5F6steamticket";
// A number here, as the telemetry map gives it; the claims carry the same digits as text.
constexpr int64_t kSteamId = 76561198000000001;

// A fetched zero map with the values given put in place: an American Truck Simulator session
// whose map holds no ticket unless told.
class Snapshot : public test::Snapshot {
 public:
  // The tests need the given values to win over those of session(): login_pass() passes a ticket
  // that has to replace the empty one.
  explicit Snapshot(const Values& values = {}) : test::Snapshot({session(), values}) {}

  // For a converter that already exists, as in the fetch step of the last test. The session goes
  // in first so that a given value with the same key overwrites it.
  static void put(telemetry::Converter& converter, const Values& values) {
    test::put_values(converter, session());
    test::put_values(converter, values);
  }

 private:
  // The empty ticket is what makes step_login return false without sending anything. The game is a
  // map with id and name, and the login request is expected to carry the name, "ats".
  static Values session() {
    return {{"game.sdkActive", true},
            {"game.game", Map{{"id", 2}, {"name", "ats"}}},
            {"steam.id", kSteamId},
            {"steam.name", "Road Runner"},
            {"steam.ticket", ""}};
  }
};

// Login tokens made by PyJWT under a key, one per claims map.
std::vector<std::string> mint_tokens(const std::vector<Value>& claims, const std::string& key) {
  // The key travels on standard input, never on a command line.
  std::string input = key + "\n" + to_json(Value(List(claims.begin(), claims.end())));
  // The script takes the first input line as the key and the rest as a JSON list, so a key must
  // not contain a newline. It prints one token per line in the order of the claims, which lets
  // callers match tokens to cases by index.
  auto result = testing::run_python(
      "import json, sys, jwt\n"
      "key = sys.stdin.readline().rstrip('\\n')\n"
      "for claims in json.loads(sys.stdin.read()):\n"
      "    print(jwt.encode(claims, key, algorithm='HS256'))\n",
      {}, input);
  // EXPECT is used because ASSERT cannot be used in a function that returns a value. After a
  // failed run the list comes back short, and a caller's at() then throws instead of going on with
  // a missing token.
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> tokens;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) tokens.push_back(line);
  EXPECT_EQ(tokens.size(), claims.size());
  return tokens;
}

std::string login_reply(const std::string& token) { return to_json(Value(Map{{"token", token}})); }

// The flags are Values, not bools, so that a test can pass 0, an empty text, a list or null and
// see how the step judges each of them.
Value company(const char* name, Value job_tracking, Value live_tracking) {
  return Map{{"name", name},
             {"job_tracking", std::move(job_tracking)},
             {"live_tracking", std::move(live_tracking)}};
}

// steam_id has to be text: the step joins it into a log line through text_for_log, which throws on
// a number.
Value claims_with(Value companies) {
  return Map{{"steam_id", std::to_string(kSteamId)},
             {"companies", std::move(companies)},
             {"settings", Map{{"discord_rpc", Map{{"id", "123"}}}}}};
}

// Records every request and answers like the service: the login with its reply, each upload
// with "{}" unless its uuid is told to fail, with an error answer or a failed connection.
class RecordingHttp final : public server::HttpClient {
 public:
  // The global pointer refers to this very object, so the destructor resets it before the object
  // goes away, and copying is deleted.
  RecordingHttp() { server::set_http_client(this); }
  ~RecordingHttp() override { server::set_http_client(nullptr); }
  RecordingHttp(const RecordingHttp&) = delete;
  RecordingHttp& operator=(const RecordingHttp&) = delete;

  // The request is recorded before the answer is chosen, so one that ends in a thrown failure is
  // counted too. Paths are matched by their ending, which keeps the host of the settings out of
  // the tests.
  server::HttpResponse send(const server::HttpRequest& request) override {
    requests.push_back(request);
    if (request.url.ends_with("/tracker/authenticate")) return {200, login_answer};
    if (request.url.ends_with("/tracker/submit-job")) {
      std::string uuid = parse_json(request.body).at("uuid").as_string();
      if (refused_uploads.count(uuid)) return {400, refused_uploads.at(uuid)};
      // Checked after refused_uploads, so a uuid in both sets gets the 400 answer. The failure
      // text surfaces as the reason in the step's log line, and the upload test repeats it word
      // for word.
      if (unreachable_uploads.count(uuid)) {
        throw Failure(FailureKind::kOther, "POST /tracker/submit-job failed: Connection timed out");
      }
      return {200, "{}"};
    }
    return {404, "{}"};
  }

  // Returns copies in the order of sending, so the result stays valid when requests is cleared.
  std::vector<server::HttpRequest> with_path(const std::string& path) const {
    std::vector<server::HttpRequest> out;
    for (const auto& r : requests) {
      if (r.url.ends_with(path)) out.push_back(r);
    }
    return out;
  }

  std::vector<server::HttpRequest> requests;
  // A test that sets no answer of its own ends up offline, not logged in.
  std::string login_answer = R"({"error": "BAD_TICKET"})";
  // Maps a uuid to the complete JSON body that goes out with status 400, not just to the reason.
  std::map<std::string, std::string> refused_uploads;
  std::set<std::string> unreachable_uploads;
};

// Writes into a list owned by the connector, so the frames can still be read when the connection
// is gone. The connector has to outlive each connection it opened.
class FakeConnection final : public server::GatewayConnection {
 public:
  explicit FakeConnection(std::vector<std::string>& frames) : frames_(frames) {}
  bool connected() const override { return true; }
  void send_text(const std::string& frame) override { frames_.push_back(frame); }

 private:
  std::vector<std::string>& frames_;
};

// Opens fake connections that record their frames.
class RecordingConnector final : public server::GatewayConnector {
 public:
  // Installed and removed globally in the same way as the HTTP fake, so only one connector should
  // exist at a time.
  RecordingConnector() { server::set_gateway_connector(this); }
  ~RecordingConnector() override { server::set_gateway_connector(nullptr); }
  RecordingConnector(const RecordingConnector&) = delete;
  RecordingConnector& operator=(const RecordingConnector&) = delete;

  // Connections share the one frames list; a test that opens several would find their frames mixed
  // in sending order.
  std::unique_ptr<server::GatewayConnection> open(const std::string& url) override {
    urls.push_back(url);
    return std::make_unique<FakeConnection>(frames);
  }

  std::vector<std::string> urls;
  std::vector<std::string> frames;
};

// A finished or unfinished job record as the job records keep it.
Value job_record(const std::string& uuid, const std::string& type) {
  // Equal arguments give equal records, so tests can compare an uploaded body or a reopened file
  // with a freshly built one. The start time ends in .5, which a double holds exactly, so rounding
  // cannot spoil that comparison.
  return Map{{"object", "job"},
             {"type", type},
             {"uuid", uuid},
             {"version", "0.6.41-beta"},
             {"driver", Map{{"steam_id", std::to_string(kSteamId)}}},
             {"data", Map{{"start_time", 1699990000.5}, {"route", List{}}}}};
}

// state_ represents one run of the tracker: passes within a test share it, and assigning a new
// TrackerState starts another run. The fakes are not reset by that, so loops clear the recorded
// requests and log lines themselves.
class LoginTest : public test::TrackerFolderTest {
 protected:
  // No log line may hold the ticket or a login token.
  void TearDown() override {
    // Runs after every test of the fixture. A test that mints tokens without accept_login has to
    // add them to secrets_ itself, or they are not looked for here.
    for (const std::string& line : logs_.lines()) {
      EXPECT_THAT(line, Not(HasSubstr(kTicket)));
      for (const std::string& token : secrets_) EXPECT_THAT(line, Not(HasSubstr(token)));
    }
  }

  // Signs with the key from the settings, which the login needs in order to accept the token. Call
  // it before login_pass(), since it only prepares the answer.
  std::string accept_login(Value claims) {
    std::string token = mint_tokens({std::move(claims)}, settings().jwt_key).at(0);
    secrets_.push_back(token);
    http_.login_answer = login_reply(token);
    return token;
  }

  // Each call builds a new snapshot but keeps state_, so a second call acts as the next pass of
  // the same run. Passing {} leaves the ticket empty.
  bool login_pass(const Values& values = {{"steam.ticket", kTicket}}) {
    Snapshot snap(values);
    return step_login(state_, snap.converter());
  }

  // Uses the uuid both as file id and inside the record. Tests that need the two to differ call
  // jobs::save_job directly.
  void save(const std::string& uuid, const std::string& type) {
    jobs::save_job(Value(uuid), job_record(uuid, type));
  }
  bool job_file_exists(const std::string& uuid) {
    return platform::path_exists(jobs::job_path(Value(uuid)));
  }

  // Lists attempts, not successes: refused and unreachable uploads are recorded as well.
  std::vector<std::string> uploaded_uuids() const {
    std::vector<std::string> out;
    for (const auto& r : http_.with_path("/tracker/submit-job")) {
      out.push_back(parse_json(r.body).at("uuid").as_string());
    }
    return out;
  }

  RecordingHttp http_;
  RecordingConnector gateway_;
  // Declared after gateway_ and therefore destroyed before it, so a connection held in state_.ws
  // never outlasts the frames list it refers to.
  TrackerState state_;
  testing::LogCapture logs_;
  std::vector<std::string> secrets_;
};

TEST_F(LoginTest, WaitsSilentlyForTheTicketThenLogsInOnTheFirstPassThatHasOne) {
  accept_login(claims_with(List{}));
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(login_pass({})) << pass;
  EXPECT_THAT(http_.requests, IsEmpty());
  EXPECT_THAT(logs_.messages(), IsEmpty());
  // The step tries a login only while authToken is 0, so passes without a ticket must leave it at
  // 0 or the later ticket would be ignored.
  EXPECT_EQ(state_.authToken, Value(0));
  EXPECT_FALSE(state_.jwtData.has_value());

  EXPECT_TRUE(login_pass());
  // ASSERT, because the next check indexes the list and must not run when it is empty.
  ASSERT_EQ(http_.requests.size(), 1u);
  // The ticket and id of the map, the snapshot's game and the tracker version, in this order.
  EXPECT_EQ(http_.requests[0].body, std::string("steamAuthTicket=") + kTicket + "&steamID=" +
                                        std::to_string(kSteamId) + "&game=ats&version=0.6.41-beta");
  // After a login authToken holds the ticket, while the signed token is kept in JwtToken. Being
  // neither 0 nor -1, it marks the login as done and successful.
  EXPECT_EQ(state_.authToken, Value(kTicket));
  EXPECT_FALSE(state_.offline_mode);

  // Tried once per run: later passes send nothing more.
  EXPECT_FALSE(login_pass());
  EXPECT_EQ(http_.requests.size(), 1u);
}

TEST_F(LoginTest, SuccessLogsTheDriverAndCompaniesConnectsTheGatewayAndKeepsTheAnswer) {
  // The flags cover truthiness: true, 1, "yes" and a filled map count as enabled, while 0, an
  // empty text, null and an empty list count as disabled.
  const std::string token = accept_login(claims_with(
      List{company("Alpha Haulage", true, 0), company("Beta Logistics", 1, "yes"),
           company("Gamma", "", Value()), company("Delta", List{}, Map{{"on", true}})}));
  // Set before the pass because the step reads the clock while logging in; the same number is
  // expected as last_ping below.
  clock_.set(1700000123.25);

  EXPECT_TRUE(login_pass());

  // ElementsAre also fixes the order: the companies are logged before the gateway opens, and the
  // job check comes last.
  EXPECT_THAT(logs_.messages(),
              ElementsAre("[SteamAuth] Login succeeded",
                          "[Core] Logged in as 76561198000000001 (Road Runner)",
                          "[Core] Detected Company: Alpha Haulage (Job Logging: enabled, Live "
                          "Tracking: disabled)",
                          "[Core] Detected Company: Beta Logistics (Job Logging: enabled, Live "
                          "Tracking: enabled)",
                          "[Core] Detected Company: Gamma (Job Logging: disabled, Live Tracking: "
                          "disabled)",
                          "[Core] Detected Company: Delta (Job Logging: disabled, Live Tracking: "
                          "enabled)",
                          "[Gateway] Connected to live gateway successfully.",
                          "[Jobs] Checking for jobs to submit..."));
  EXPECT_EQ(state_.status, Value(true));
  EXPECT_EQ(state_.steamid, Value(std::to_string(kSteamId)));
  EXPECT_EQ(state_.authToken, Value(kTicket));
  ASSERT_TRUE(state_.jwtData.has_value());
  EXPECT_EQ(state_.jwtData->at("companies").as_list().size(), 4u);
  EXPECT_EQ(state_.JwtToken, Value(token));

  // The gateway is opened with the login token, and the login time is the first ping.
  EXPECT_EQ(gateway_.urls, std::vector<std::string>{settings().gateway_url});
  ASSERT_EQ(gateway_.frames.size(), 1u);
  // The token travels in the first frame under data.jwt; the URL checked above is the plain
  // setting without it.
  EXPECT_EQ(parse_json(gateway_.frames[0]).at("data").at("jwt"), Value(token));
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<server::GatewayConnection>>(state_.ws));
  EXPECT_EQ(state_.last_ping, Value(1700000123.25));
}

// An empty list in a good token is not the "no company" case. That one depends on the service's
// error answer, so here the step still goes on to the gateway and the uploads.
TEST_F(LoginTest, EmptyCompanyListStillConnectsAndUploads) {
  accept_login(claims_with(List{}));
  save("finished-1", "job.delivered");

  EXPECT_TRUE(login_pass());

  EXPECT_THAT(logs_.messages(), ElementsAre("[SteamAuth] Login succeeded",
                                            "[Core] Logged in as 76561198000000001 (Road Runner)",
                                            "[Gateway] Connected to live gateway successfully.",
                                            "[Jobs] Checking for jobs to submit...",
                                            "[Jobs] Uploading job: finished-1...",
                                            "[Jobs] Job finished-1 uploaded successfully."));
  EXPECT_EQ(gateway_.urls.size(), 1u);
}

TEST_F(LoginTest, FailedLoginGoesOfflineAndIsNeverRetriedEvenWithANewTicket) {
  // The same outcome for every answer that is not a good token or "no company".
  const std::string foreign_token =
      mint_tokens({claims_with(List{})}, "another-key-another-key-another-").at(0);
  // A token that the login rejects has to stay out of the log as well.
  secrets_.push_back(foreign_token);
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"error answer", R"({"error": "INVALID_TICKET"})"},
      {"token under another key", login_reply(foreign_token)},
      {"page that is not JSON", "<html>502 Bad Gateway</html>"},
  };
  for (const Case& c : cases) {
    // Without a new state the second case would return false at once, since the first one leaves
    // authToken at -1.
    state_ = TrackerState{};
    http_.requests.clear();
    http_.login_answer = c.answer;
    logs_.clear();

    EXPECT_TRUE(login_pass()) << c.name;

    EXPECT_THAT(logs_.messages(), ElementsAre("[SteamAuth] [ERROR] Login failed",
                                              "[Core] [INFO] Offline mode enabled"))
        << c.name;
    EXPECT_TRUE(state_.offline_mode) << c.name;
    EXPECT_EQ(state_.authToken, Value(-1)) << c.name;
    // jwtData is filled even after a failed login, with -1, so has_value() alone does not tell
    // that claims are present.
    ASSERT_TRUE(state_.jwtData.has_value()) << c.name;
    EXPECT_EQ(*state_.jwtData, Value(-1)) << c.name;
    EXPECT_EQ(state_.JwtToken, Value(-1)) << c.name;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(state_.ws)) << c.name;

    logs_.clear();
    // authToken is -1, not 0, so the step returns before it looks at the ticket. The request count
    // stays at 1, the login from the start of this case.
    EXPECT_FALSE(login_pass({{"steam.ticket", "a-new-ticket"}})) << c.name;
    EXPECT_EQ(http_.requests.size(), 1u) << c.name;
    EXPECT_THAT(logs_.messages(), IsEmpty()) << c.name;
  }
  EXPECT_THAT(gateway_.urls, IsEmpty());
}

TEST_F(LoginTest, NoCompanyAnswerLogsItsLinesAndEndsTheTracker) {
  http_.login_answer = R"({"error": "NOT_FERROWYN_DRIVER"})";
  save("finished-1", "job.delivered");

  // Caught by hand instead of with EXPECT_THROW so that the exit status can be checked too.
  try {
    login_pass();
    FAIL() << "the tracker went on";
  } catch (const TrackerExit& e) {
    EXPECT_EQ(e.status, 0);
  }

  EXPECT_THAT(logs_.messages(), ElementsAre("[SteamAuth] Login succeeded",
                                            "[Core] No companies detected. Closing tracker.",
                                            "[Core] Tracker closed"));
  EXPECT_EQ(http_.requests.size(), 1u);
  EXPECT_THAT(gateway_.urls, IsEmpty());
  // Finished jobs are uploaded only on the logged-in path, so the file waits for a later run.
  EXPECT_TRUE(job_file_exists("finished-1"));
}

TEST_F(LoginTest, UploadsFinishedJobFilesOnlyAndPassesOverIdsWithoutAFile) {
  const std::string token = accept_login(claims_with(List{}));
  save("delivered-1", "job.delivered");
  save("cancelled-1", "job.cancelled");
  save("running-1", "job.restore");
  // Listed ids whose file is missing or goes with the upload of its first entry.
  platform::write_file(data_.folder() + "/stray.job.bak", "left over");
  // Makes delivered-1 appear a second time in the listing. Whichever entry comes first uploads the
  // job and its file goes, so the other finds no file and is passed over silently; the job is sent
  // once.
  platform::write_file(data_.folder() + "/delivered-1.job.bak", "left over");

  EXPECT_TRUE(login_pass());

  // Unordered, because the test does not depend on the order in which the job files are listed.
  EXPECT_THAT(uploaded_uuids(), UnorderedElementsAre("delivered-1", "cancelled-1"));
  for (const auto& r : http_.with_path("/tracker/submit-job")) {
    EXPECT_EQ(header(r, "Tracker-Token"), token);
    const std::string uuid = parse_json(r.body).at("uuid").as_string();
    EXPECT_EQ(parse_json(r.body),
              job_record(uuid, uuid == "delivered-1" ? "job.delivered" : "job.cancelled"));
  }
  EXPECT_FALSE(job_file_exists("delivered-1"));
  EXPECT_FALSE(job_file_exists("cancelled-1"));
  EXPECT_TRUE(job_file_exists("running-1"));
  // The unfinished job must be unchanged in content, not merely still on disk.
  EXPECT_EQ(jobs::open_job(Value("running-1")), job_record("running-1", "job.restore"));

  // Each upload line is followed by its own success line; the unfinished job gets none.
  std::vector<std::string> messages = logs_.messages();
  for (const char* uuid : {"delivered-1", "cancelled-1"}) {
    auto it = std::find(messages.begin(), messages.end(),
                        std::string("[Jobs] Uploading job: ") + uuid + "...");
    ASSERT_NE(it, messages.end()) << uuid;
    ASSERT_NE(it + 1, messages.end()) << uuid;
    EXPECT_EQ(*(it + 1), std::string("[Jobs] Job ") + uuid + " uploaded successfully.");
  }
  // Four lines come from the login itself (succeeded, logged in, gateway, job check) and two from
  // each of the two uploads. A line for the stray or repeated id would break the count.
  EXPECT_EQ(messages.size(), 4u + 4u);
  EXPECT_THAT(messages, Not(Contains(HasSubstr("running-1"))));
}

TEST_F(LoginTest, FailedUploadIsLoggedKeepsItsFileAndTheNextJobIsStillUploaded) {
  struct Case {
    const char* name;
    bool unreachable;
    std::string reason;
  } cases[] = {
      {"service refuses", false, "Job already submitted"},
      {"service unreachable", true, "POST /tracker/submit-job failed: Connection timed out"},
  };
  accept_login(claims_with(List{}));
  for (const Case& c : cases) {
    state_ = TrackerState{};
    http_.requests.clear();
    http_.refused_uploads.clear();
    http_.unreachable_uploads.clear();
    logs_.clear();
    save("bad-job", "job.delivered");
    save("good-job", "job.cancelled");
    if (c.unreachable) {
      http_.unreachable_uploads.insert("bad-job");
    } else {
      // The log is expected to show only the text under "error", not the whole answer or its
      // status.
      http_.refused_uploads["bad-job"] = to_json(Value(Map{{"error", c.reason}}));
    }

    EXPECT_TRUE(login_pass()) << c.name;

    std::vector<std::string> messages = logs_.messages();
    auto it = std::find(messages.begin(), messages.end(), "[Jobs] Uploading job: bad-job...");
    // Guards the reads of it + 1 and it + 2 below. If the line is not found the distance is 0, so
    // this check fails as well.
    ASSERT_GE(std::distance(it, messages.end()), 3) << c.name;
    EXPECT_EQ(*(it + 1), "[Jobs] Job bad-job failed to upload. Reason: " + c.reason) << c.name;
    EXPECT_EQ(*(it + 2), "[Jobs] Job will try again on next launch.") << c.name;
    // Searched for anywhere in the list, since good-job may come before or after bad-job.
    EXPECT_THAT(messages, Contains("[Jobs] Job good-job uploaded successfully.")) << c.name;
    EXPECT_TRUE(job_file_exists("bad-job")) << c.name;
    EXPECT_FALSE(job_file_exists("good-job")) << c.name;
    // The failed upload left this file in place; removing it lets the next case start with only
    // the files it saves itself.
    jobs::delete_job(Value("bad-job"));
  }
}

TEST_F(LoginTest, UnreadableEntriesArePassedOverAndTheFinishedJobsAfterThemStillGoUp) {
  accept_login(claims_with(List{}));
  save("delivered-1", "job.delivered");
  // Entries the start-up purge keeps: a folder, and a token whose plaintext is no record; and
  // one it deletes only at the next start: a token of another key.
  platform::make_directories(data_.folder() + "/folder.job");
  // Encrypted under the proper key, so decryption works and the entry fails only because its
  // content is not a record. The next file fails earlier, as it is no token at all.
  platform::write_file(data_.folder() + "/notjson.job",
                       jobs::encrypt(jobs::ENCRYPTKEY(), Value("just a text")));
  platform::write_file(data_.folder() + "/broken.job", "not a token");

  EXPECT_TRUE(login_pass());

  EXPECT_THAT(uploaded_uuids(), UnorderedElementsAre("delivered-1"));
  std::vector<std::string> messages = logs_.messages();
  for (const char* id : {"folder", "notjson", "broken"}) {
    std::string prefix = std::string("[Jobs] Skipping ") + id + ". Reason: ";
    // rfind with position 0 matches only at the start of the line. The reason after the prefix is
    // left open, as it differs between the entries.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }),
              1)
        << id;
  }
  EXPECT_FALSE(login_pass());
}

// A finished record whose uuid is no text (here the number 5, or missing) is passed over with
// the "Skipping" line like any other unreadable entry: the valid jobs are still uploaded, the
// step ends normally (so the ticket is wiped) and the odd file stays for a person to look at.
TEST_F(LoginTest, AFinishedRecordWithAnOddUuidIsSkippedAndTheOtherJobsStillGoUp) {
  accept_login(claims_with(List{}));
  Value odd = job_record("ignored", "job.delivered");
  // The file id "odd" and the uuid inside the record differ on purpose: the log line has to name
  // the file, because the uuid cannot be joined as text.
  odd.at("uuid") = Value(5);
  jobs::save_job(Value("odd"), odd);
  Value keyless = job_record("ignored", "job.cancelled");
  // Here the uuid lookup itself fails, whereas the number above is found and then rejected by
  // text_for_log. Both happen inside the same try block, before anything is sent.
  keyless.as_map().erase("uuid");
  jobs::save_job(Value("keyless"), keyless);
  save("delivered-1", "job.delivered");
  save("cancelled-1", "job.cancelled");

  EXPECT_TRUE(login_pass());

  EXPECT_THAT(uploaded_uuids(), UnorderedElementsAre("delivered-1", "cancelled-1"));
  std::vector<std::string> messages = logs_.messages();
  for (const char* id : {"odd", "keyless"}) {
    std::string prefix = std::string("[Jobs] Skipping ") + id + ". Reason: ";
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }),
              1)
        << id;
    EXPECT_TRUE(job_file_exists(id)) << id;
  }
  EXPECT_FALSE(job_file_exists("delivered-1"));
  EXPECT_FALSE(job_file_exists("cancelled-1"));
}

// The driver and company lines are built before the gateway is opened, so a claim that cannot be
// logged stops the step with no connection made and no job sent. In the last case the first
// company is valid, and the failure comes only at the second.
TEST_F(LoginTest, ClaimThatCannotBeLoggedFailsTheStepBeforeGatewayAndUploads) {
  struct Case {
    const char* name;
    Value claims;
  } cases[] = {
      {"steam_id is a number", Map{{"steam_id", kSteamId}, {"companies", List{}}}},
      {"no companies claim", Map{{"steam_id", std::to_string(kSteamId)}}},
      {"company without name",
       claims_with(List{Map{{"job_tracking", true}, {"live_tracking", true}}})},
      {"company without live_tracking",
       claims_with(List{Map{{"name", "Alpha"}, {"job_tracking", true}}})},
      {"company name is a number",
       claims_with(List{company("Alpha", true, true),
                        Map{{"name", 7}, {"job_tracking", true}, {"live_tracking", true}}})},
  };
  std::vector<Value> all;
  for (const Case& c : cases) all.push_back(c.claims);
  // One Python run signs all the claims; tokens.at(i) belongs to cases[i] because the order is
  // kept.
  std::vector<std::string> tokens = mint_tokens(all, settings().jwt_key);
  secrets_.insert(secrets_.end(), tokens.begin(), tokens.end());
  save("finished-1", "job.delivered");

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    state_ = TrackerState{};
    http_.requests.clear();
    http_.login_answer = login_reply(tokens.at(i));

    EXPECT_THROW(login_pass(), Failure) << c.name;

    // The login result is stored in the state before the claims are logged, so authToken is
    // already set when the failure is thrown. That is why the next pass returns false and sends no
    // second login.
    EXPECT_EQ(state_.authToken, Value(kTicket)) << c.name;
    EXPECT_TRUE(state_.jwtData.has_value()) << c.name;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(state_.ws)) << c.name;
    EXPECT_THAT(http_.with_path("/tracker/submit-job"), IsEmpty()) << c.name;
    EXPECT_FALSE(login_pass()) << c.name;
    EXPECT_EQ(http_.requests.size(), 1u) << c.name;
  }
  EXPECT_THAT(gateway_.urls, IsEmpty());
  EXPECT_TRUE(job_file_exists("finished-1"));
}

// ---- Through the tracking pass: the ticket wipe follows a handled answer --------------------

// Points the map-name setting at a map of this test's own and removes it at the end.
class ScopedMapName {
 public:
  // The variable is set by the member initializer, so the reload in the body already sees it, and
  // MMF() gives the new name from then on.
  explicit ScopedMapName(const std::string& name) : env_("FERROWYN_MAP_NAME", "Local\\" + name) {
    reload_settings();
  }
  // The body runs before the members are destroyed, so MMF() still gives this test's name. Only
  // afterwards is the variable restored and the settings reloaded.
  ~ScopedMapName() { platform::unlink_shared_block(MMF()); }
  ScopedMapName(const ScopedMapName&) = delete;
  ScopedMapName& operator=(const ScopedMapName&) = delete;

 private:
  struct Reloader {
    ~Reloader() { reload_settings(); }
  };
  Reloader reloader_;  // destroyed after env_, so the settings follow the restored variable
  testing::ScopedEnv env_;
};

TEST_F(LoginTest, TicketAreaIsWipedAfterAHandledAnswerButNotWhenTheTrackerEnds) {
  // The wipe needs both a handled answer and development mode off. In the last case the exit is
  // thrown from the login step, so the pass never gets to the wipe.
  struct Case {
    const char* name;
    std::string answer;
    bool development_mode;
    bool ends;
    bool wiped;
  } cases[] = {
      {"logged in", "token", false, false, true},
      {"login failed", R"({"error": "INVALID_TICKET"})", false, false, true},
      {"logged in, development mode", "token", true, false, false},
      {"no company", R"({"error": "NOT_FERROWYN_DRIVER"})", false, true, false},
  };
  const std::string token = accept_login(claims_with(List{}));
  // The random part keeps test runs at the same time from sharing a block.
  ScopedMapName map("FerrowynLoginTest-" + platform::random_uuid4());
  // Opened after the map name is set, so it shows the same memory as the tracker's own view and
  // the wipe can be seen from here. It is also closed before map unlinks the block.
  std::unique_ptr<platform::Block> game_side = platform::open_shared_block(MMF(), MMFSIZE);

  PassSteps steps = default_steps();
  // Runs the normal fetch and then puts session values and the ticket over its result, because the
  // block itself holds just the filler bytes.
  steps.fetch = [](telemetry::Converter& c) -> telemetry::Converter& {
    telemetry::fetch(c);
    Snapshot::put(c, {{"steam.ticket", kTicket}});
    return c;
  };
  auto nothing = [](TrackerState&, telemetry::Converter&) {};
  // Only the steps named here are emptied; the login step stays the default one, which is what
  // this test needs.
  steps.discord = steps.resume = steps.accounting = steps.remember_position = steps.game_events =
      steps.live_feed = steps.cache_values = nothing;

  for (const Case& c : cases) {
    // Refilled for each case, since an earlier case may have cleared the area.
    std::fill_n(game_side->data() + kTicketOffset, kTicketBytes, static_cast<unsigned char>('T'));
    http_.login_answer = c.answer == "token" ? login_reply(token) : c.answer;
    // A local state, so every case is a new run with authToken back at its starting value.
    TrackerState state;
    state.development_mode = c.development_mode;

    bool ended = false;
    try {
      tracking_pass(state, steps);
    } catch (const TrackerExit& e) {
      ended = true;
      EXPECT_EQ(e.status, 0) << c.name;
    }

    EXPECT_EQ(ended, c.ends) << c.name;
    const unsigned char* area = game_side->data() + kTicketOffset;
    const bool all_zero =
        std::all_of(area, area + kTicketBytes, [](unsigned char b) { return b == 0; });
    const bool untouched =
        std::all_of(area, area + kTicketBytes, [](unsigned char b) { return b == 'T'; });
    // Two separate conditions instead of one and its negation: an area cleared only in part is
    // neither all zero nor untouched, so it fails in both kinds of case.
    EXPECT_TRUE(c.wiped ? all_zero : untouched) << c.name;
  }
}

}  // namespace
}  // namespace ferrowyn::tracker
