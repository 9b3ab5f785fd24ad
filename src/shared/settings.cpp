/*
 * Builds the program's settings once and hands out a reference to them. Each field takes its
 * environment variable first, then its entry in the compiled-in table, then an empty string.
 * Numeric fields add a strict parse to the same lookup, and the result stays in one function-local
 * slot until a reload.
 */
#include "shared/settings.hpp"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/platform.hpp"

namespace ferrowyn {

namespace {

constexpr std::pair<const char*, const char*> kDefaults[] = {
#include "settings_defaults.inc"
};

std::string value_of(std::string_view name) {
  if (auto env = platform::get_env("FERROWYN_" + std::string(name))) return *env;
  for (const auto& [n, v] : kDefaults) {
    if (name == n) return v;
  }
  return "";
}

template <typename T>
T number_of(std::string_view name) {
  std::string text = value_of(name);
  T out{};
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must parse: "80" is taken, while "80x" and a value too large for T go on to the
  // table.
  if (res.ec == std::errc() && res.ptr == text.data() + text.size()) return out;
  for (const auto& [n, v] : kDefaults) {
    if (name == n) {
      std::string_view d(v);
      std::from_chars(d.data(), d.data() + d.size(), out);
    }
  }
  return out;
}

Settings load() {
  Settings s;
  s.api_url = value_of("API_URL");
  s.latest_version_url = value_of("LATEST_VERSION_URL");
  s.gateway_url = value_of("GATEWAY_URL");
  s.signing_key = value_of("SIGNING_KEY");
  s.jwt_key = value_of("JWT_KEY");
  s.job_key = value_of("JOB_KEY");
  s.discord_app_id = value_of("DISCORD_APP_ID");
  s.map_name = value_of("MAP_NAME");
  s.instance_port = number_of<uint16_t>("INSTANCE_PORT");
  s.ca_bundle = value_of("CA_BUNDLE");
  s.connect_timeout_ms = number_of<long>("CONNECT_TIMEOUT_MS");
  s.request_timeout_ms = number_of<long>("REQUEST_TIMEOUT_MS");
  return s;
}

std::optional<Settings>& slot() {
  static std::optional<Settings> s;
  return s;
}

}  // namespace

const Settings& settings() {
  if (!slot()) slot() = load();
  return *slot();
}

// Assigns into the same slot, so references from settings() stay valid but show the new values.
void reload_settings() { slot() = load(); }

}  // namespace ferrowyn
