#pragma once

// Test fixture around tools/fake_service/fake_service.py: a local HTTPS REST service and WSS
// gateway with a throw-away CA, answering as a test configures it and recording every request
// and frame.

#include <optional>
#include <string>
#include <vector>

#include "shared/value.hpp"
#include "testing/testing.hpp"

namespace ferrowyn::testing {

class FakeService {
 public:
  // Starts the service in a folder of its own and waits (at most 30 s) for its ready line; then
  // points FERROWYN_API_URL, FERROWYN_LATEST_VERSION_URL, FERROWYN_GATEWAY_URL and
  // FERROWYN_CA_BUNDLE at it (and no_proxy past any proxy) and reloads the settings. Throws
  // std::runtime_error when the service does not come up. extra_args go to the service's command
  // line (for instance {"--cert-name", "other.test"}).
  explicit FakeService(const std::vector<std::string>& extra_args = {});
  // Stops the service (SIGTERM, then SIGKILL after 5 s), restores the environment and reloads
  // the settings.
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Replaces the answer configuration (see the service's description), atomically.
  void configure(const Value& config);

  // Every record so far, oldest first.
  std::vector<Value> records() const;
  // The HTTP requests to one path ("/tracker/authenticate", ...) that the service took: a
  // request refused for a body cut short is only in records().
  std::vector<Value> requests(const std::string& path) const;
  // The texts of the gateway frames received.
  std::vector<std::string> frames() const;
  // The gateway connections opened (their handshakes).
  int gateway_connections() const;

  const std::string& api_url() const { return api_url_; }
  const std::string& latest_version_url() const { return latest_version_url_; }
  const std::string& gateway_url() const { return gateway_url_; }
  const std::string& ca_file() const { return ca_file_; }

 private:
  TempDir dir_;
  int pid_ = -1;
  std::string api_url_;
  std::string latest_version_url_;
  std::string gateway_url_;
  std::string ca_file_;
  std::string records_path_;
  std::string config_path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// Sets (or unsets) an environment variable and reloads the settings; restores both at the end.
class ScopedSetting {
 public:
  ScopedSetting(std::string name, std::optional<std::string> value);
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  struct Reloader {
    ~Reloader();
  };
  Reloader reloader_;  // destroyed after env_, so the settings follow the restored variable
  ScopedEnv env_;
};

// The value of the header (first match, names compared without regard to case) of a recorded
// HTTP request, or nullopt.
std::optional<std::string> header_of(const Value& request, const std::string& name);

}  // namespace ferrowyn::testing
