#pragma once

// Helpers shared by the tracker's unit tests: a snapshot that fetch read from a zero map, a
// fixture base with the tracker's folders below a temporary folder of the test's own, and
// readers of what the steps left in job records and requests.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "server/api.hpp"
#include "shared/value.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"
#include "testing/testing.hpp"
#include "tracker/ferrowyn.hpp"

namespace ferrowyn::tracker::test {

using Values = std::vector<std::pair<std::string, Value>>;

// Puts the values in the converter's snapshot, in their order.
inline void put_values(telemetry::Converter& converter, const Values& values) {
  for (const auto& [key, value] : values) converter.putInArray(key, value);
}

// One pass's snapshot: a zero map of MMFSIZE bytes read by fetch, then each list of values put
// in place, in their order (a later value of a key wins).
class Snapshot {
 public:
  explicit Snapshot(std::initializer_list<Values> layers)
      : block_(platform::make_memory_block(std::vector<unsigned char>(MMFSIZE))),
        converter_(*block_) {
    telemetry::fetch(converter_);
    for (const Values& values : layers) put_values(converter_, values);
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  telemetry::Converter& converter() { return converter_; }

 private:
  std::unique_ptr<platform::Block> block_;
  telemetry::Converter converter_;
};

// A loaded, unpaused job at the origin: cargo, source and destination city, and the truck's
// odometer, fuel and AdBlue.
inline Values loaded_job() {
  return Values{{"game.sdkActive", true},         {"job.cargo.id", "apples"},
                {"job.source.city.id", "berlin"}, {"job.destination.city.id", "prague"},
                {"truck.odometer", 1200.5},       {"truck.fuel.value", 400.25},
                {"truck.adBlue.value", 60.0}};
}

// A fixture base: the data folder (made), HOME and XDG_CONFIG_HOME below a temporary folder of
// the test's own, the game documents looked up again there, and the fake clock at its default
// start. All is restored at the end, save the game documents.
class TrackerFolderTest : public ::testing::Test {
 protected:
  TrackerFolderTest()
      : data_(root_.path()), home_("HOME", root_.path()), xdg_("XDG_CONFIG_HOME", root_.path()) {
    telemetry::reload_game_docs();
    platform::make_directories(data_.folder());
  }

  testing::TempDir root_;
  testing::ScopedDataFolder data_;
  testing::ScopedEnv home_;
  testing::ScopedEnv xdg_;
  testing::FakeClock clock_;
};

// The types of the events in a job's record, in their order.
inline std::vector<std::string> event_types(const Value& job_id) {
  std::vector<std::string> types;
  const Value record = jobs::open_job(job_id);
  for (const Value& e : record.at("data").at("events").as_list()) {
    types.push_back(e.at("type").as_string());
  }
  return types;
}

// The value of a request's header, or nothing when the request has no such header.
inline std::optional<std::string> header(const server::HttpRequest& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace ferrowyn::tracker::test
