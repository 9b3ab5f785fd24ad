// Step 2 of the tracking pass: the run's one login with the Steam ticket from the telemetry map,
// the gateway connection and the upload of finished jobs that earlier runs left behind.
//
// Neither the Steam ticket nor the login token is ever written to a log line or a failure text.

#include <exception>
#include <string>

#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "server/api.hpp"
#include "server/live.hpp"
#include "shared/core.hpp"
#include "shared/failure.hpp"
#include "shared/value.hpp"
#include "shared/version.hpp"
#include "tracker/ferrowyn.hpp"
#include "tracker/steps.hpp"

namespace ferrowyn::tracker {
namespace {

// A value that a log line joins as text. Anything else fails the pass, like joining a number to
// a text would; the failure names what was wrong, never the value.
const std::string& text_for_log(const Value& value, const char* what) {
  if (!value.is_string()) {
    throw Failure(FailureKind::kType,
                  std::string(what) + " is a " + std::string(value.kind_name()) + ", not a text");
  }
  return value.as_string();
}

const char* enabled(const Value& flag) { return flag.truthy() ? "enabled" : "disabled"; }

void log_companies(const Value& claims) {
  for (const Value& company : claims.at("companies").as_list()) {
    const std::string& name = text_for_log(company.at("name"), "company name");
    const char* job_logging = enabled(company.at("job_tracking"));
    const char* live_tracking = enabled(company.at("live_tracking"));
    core::log("[Core] Detected Company: " + name + " (Job Logging: " + job_logging +
              ", Live Tracking: " + live_tracking + ")");
  }
}

// Uploads every finished job file. A failed upload is logged and the next file is taken; the
// file stays for the next run. An id whose file is gone (a stray "a.job.bak", or a second entry
// of an id already uploaded) is passed over.
void upload_pending_jobs(const TrackerState& state) {
  core::log("[Jobs] Checking for jobs to submit...");
  for (const std::string& id : jobs::get_job_files()) {
    Value record;
    std::string uuid_text;
    try {
      record = jobs::open_job(Value(id));
      const Value& type = record.at("type");
      if (!(type == Value("job.delivered")) && !(type == Value("job.cancelled"))) continue;
      // The uuid is read here too: a finished record without a text uuid is as unreadable as
      // one without a type.
      uuid_text = text_for_log(record.at("uuid"), "job uuid");
    } catch (const Failure& f) {
      // A listed id without its file (a stray "a.job.bak") is passed over. Any other entry that
      // cannot be read is kept by the start-up purge, so it is passed over with a line too:
      // failing here would hold back every finished job listed after it, in every run.
      if (f.kind() != FailureKind::kFileNotFound) {
        core::log("[Jobs] Skipping " + id + ". Reason: " + f.text());
      }
      continue;
    }
    const Value& uuid = record.at("uuid");
    core::log("[Jobs] Uploading job: " + uuid_text + "...");
    std::string failure;
    bool sent = false;
    try {
      server::submitJob(record, uuid, state.JwtToken);
      sent = true;
    } catch (const std::exception&) {
      failure = current_failure().text();
    }
    if (sent) {
      core::log("[Jobs] Job " + uuid_text + " uploaded successfully.");
    } else {
      core::log("[Jobs] Job " + uuid_text + " failed to upload. Reason: " + failure);
      core::log("[Jobs] Job will try again on next launch.");
    }
  }
}

void logged_in(TrackerState& state, telemetry::Converter& converter) {
  core::log("[SteamAuth] Login succeeded");
  const std::string& steamid = text_for_log(state.steamid, "steam_id claim");
  const std::string& steam_name = text_for_log(converter.get("steam.name"), "steam.name");
  core::log("[Core] Logged in as " + steamid + " (" + steam_name + ")");
  log_companies(*state.jwtData);

  state.ws = server::connect_to_socket(state.JwtToken.as_string());
  state.last_ping = platform::clock().now();
  upload_pending_jobs(state);
}

}  // namespace

bool step_login(TrackerState& state, telemetry::Converter& converter) {
  if (!(state.authToken == Value(0))) return false;

  state.authTicket = converter.get("steam.ticket");
  state.authID = converter.get("steam.id");
  if (state.authTicket == Value("")) return false;

  server::LoginResult result = server::auth(state.authTicket, state.authID,
                                            converter.get("game.game"), get_tracker_version());
  state.status = std::move(result.status);
  state.steamid = std::move(result.steamid);
  state.authToken = std::move(result.authToken);
  state.jwtData = std::move(result.jwtData);
  state.JwtToken = std::move(result.JwtToken);

  if (state.authToken == Value(-1)) {
    core::log("[SteamAuth] [ERROR] Login failed");
    state.offline_mode = true;
    core::log("[Core] [INFO] Offline mode enabled");
    return true;
  }
  if (state.status.truthy()) {
    logged_in(state, converter);
    return true;
  }
  // The service says that the player drives for no company.
  core::log("[SteamAuth] Login succeeded");
  core::log("[Core] No companies detected. Closing tracker.");
  core::log("[Core] Tracker closed");
  throw TrackerExit{0};
}

}  // namespace ferrowyn::tracker
