#pragma once

#include <cstdint>
#include <string>

namespace ferrowyn {

// The build's settings: compiled-in values from the CMake cache, each replaced by the
// environment variable FERROWYN_<NAME> when that is set (for example FERROWYN_API_URL).
struct Settings {
  std::string api_url;             // API_URL: REST base URL, no trailing "/"
  std::string latest_version_url;  // LATEST_VERSION_URL
  std::string gateway_url;         // GATEWAY_URL: "wss://host[:port]"
  std::string signing_key;         // SIGNING_KEY: request-signing key (secret)
  std::string jwt_key;             // JWT_KEY: login-token key (secret)
  std::string job_key;             // JOB_KEY: job-file Fernet key (secret)
  std::string discord_app_id;      // DISCORD_APP_ID
  std::string map_name;            // MAP_NAME: "Local\ZtLqTelemetry"
  uint16_t instance_port = 0;      // INSTANCE_PORT
  std::string ca_bundle;           // CA_BUNDLE: empty means the system store
  long connect_timeout_ms = 0;     // CONNECT_TIMEOUT_MS
  long request_timeout_ms = 0;     // REQUEST_TIMEOUT_MS
};

// Read once, on first use. A malformed number in the environment falls back to the built-in
// value.
const Settings& settings();
// Reads the settings again (tests that change the environment).
void reload_settings();

}  // namespace ferrowyn
