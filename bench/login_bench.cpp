// The two tracker steps whose cost grows with what the driver left behind: the login pass with
// its pending uploads (each finished job file read, decrypted, parsed, signed, written as a body
// and deleted), and a live feed pass over an open connection with a long route (sampled, built
// into the live telemetry message, written and sent). The service and the gateway are fakes that
// answer at once, so only the tracker's own work is measured; the Documents folder holds a game
// log like a driver's, which the live feed pass reads for its mods list. log_lines counts the
// log lines written per pass. Figures are the min and median of repeated runs, printed at the end
// with their ratios.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/hmac.h>

#include "bench_support.hpp"
#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "server/api.hpp"
#include "server/live.hpp"
#include "shared/core.hpp"
#include "shared/json.hpp"
#include "shared/settings.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"
#include "tracker/ferrowyn.hpp"
#include "tracker/state.hpp"
#include "tracker/steps.hpp"

namespace {

namespace platform = ferrowyn::platform;
namespace server = ferrowyn::server;
namespace telemetry = ferrowyn::telemetry;
namespace tracker = ferrowyn::tracker;
using ferrowyn::List;
using ferrowyn::Map;
using ferrowyn::Value;

// A data folder and a Documents folder of the benchmark's own. Each game's folder holds a game
// log of a driver's session (512 KiB, 60 mod lines near its start), which every connected pass
// reads for its mods list.
class Folders {
 public:
  Folders() : root_("/tmp/ferrowyn-login-bench-" + std::to_string(::getpid())) {
    std::filesystem::create_directories(root_ + "/Ferrowyn");
    for (const char* game : {"Euro Truck Simulator 2", "American Truck Simulator"}) {
      const std::string folder = root_ + "/Documents/" + game;
      std::filesystem::create_directories(folder);
      ferrowyn::bench::write_game_log(folder + "/game.log.txt", 512 << 10, 4, 60);
    }
    ::setenv("ProgramData", root_.c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ferrowyn::core::reload_paths();
    telemetry::reload_game_docs();
  }
  ~Folders() { std::filesystem::remove_all(root_); }
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;

 private:
  std::string root_;
};

// Counts the log lines written while alive and reports them per iteration as "log_lines".
class LogLines {
 public:
  explicit LogLines(benchmark::State& st) : st_(st) {
    ferrowyn::core::set_log_observer([this](const std::string&) { ++lines_; });
  }
  ~LogLines() {
    ferrowyn::core::set_log_observer({});
    st_.counters["log_lines"] =
        benchmark::Counter(static_cast<double>(lines_), benchmark::Counter::kAvgIterations);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

 private:
  benchmark::State& st_;
  int64_t lines_ = 0;
};

std::string base64url(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(n >> s) & 63]);
  }
  if (i + 1 == bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
  } else if (i + 2 == bytes.size()) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
  }
  return out;
}

// An HS256 login token under the build's login-token key.
std::string login_token() {
  std::string input = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      base64url(R"({"steam_id":"76561198000000001","companies":[{"name":"Bench )"
                                R"(Haulage","job_tracking":true,"live_tracking":true}]})");
  const std::string& key = ferrowyn::settings().jwt_key;
  unsigned char digest[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &length);
  return input + "." + base64url(std::string(reinterpret_cast<char*>(digest), length));
}

class InstantService final : public server::HttpClient {
 public:
  explicit InstantService(std::string login_answer) : login_answer_(std::move(login_answer)) {
    server::set_http_client(this);
  }
  ~InstantService() override { server::set_http_client(nullptr); }
  InstantService(const InstantService&) = delete;
  InstantService& operator=(const InstantService&) = delete;
  server::HttpResponse send(const server::HttpRequest& request) override {
    if (request.url.ends_with("/tracker/authenticate")) return {200, login_answer_};
    return {200, "{}"};
  }

 private:
  std::string login_answer_;
};

class SinkConnection final : public server::GatewayConnection {
 public:
  bool connected() const override { return true; }
  void send_text(const std::string& frame) override { benchmark::DoNotOptimize(frame.data()); }
};

class InstantGateway final : public server::GatewayConnector {
 public:
  InstantGateway() { server::set_gateway_connector(this); }
  ~InstantGateway() override { server::set_gateway_connector(nullptr); }
  InstantGateway(const InstantGateway&) = delete;
  InstantGateway& operator=(const InstantGateway&) = delete;
  std::unique_ptr<server::GatewayConnection> open(const std::string&) override {
    return std::make_unique<SinkConnection>();
  }
};

Value route_of(int64_t points) {
  List route;
  for (int64_t i = 0; i < points; ++i) {
    route.push_back(Map{{"x", -12345.6789 + static_cast<double>(i) * 3.25},
                        {"z", 4321.1234 - static_cast<double>(i) * 1.5},
                        {"time", int64_t{1700000000} + 2 * i}});
  }
  return route;
}

Value finished_job(const std::string& uuid, const Value& route) {
  return Map{{"object", "job"},
             {"type", "job.delivered"},
             {"uuid", uuid},
             {"version", "0.6.41-beta"},
             {"driver", Map{{"steam_id", "76561198000000001"}}},
             {"data", Map{{"driven_distance", 812.25}, {"route", route}}}};
}

// One login pass that uploads range(0) finished jobs, each with an hour's route.
void BM_LoginWithPendingUploads(benchmark::State& st) {
  Folders folders;
  InstantService service(ferrowyn::to_json(Value(Map{{"token", login_token()}})));
  InstantGateway gateway;
  auto block = platform::make_memory_block(std::vector<unsigned char>(tracker::MMFSIZE));
  telemetry::Converter converter(*block);
  telemetry::fetch(converter);
  converter.putInArray("steam.ticket", "bench-ticket");
  const Value route = route_of(1800);
  std::vector<Value> records;
  for (int64_t i = 0; i < st.range(0); ++i) {
    records.push_back(finished_job("job-" + std::to_string(i), route));
  }

  LogLines lines(st);
  for (auto _ : st) {
    st.PauseTiming();
    for (const Value& r : records) ferrowyn::jobs::save_job(r.at("uuid"), r);
    tracker::TrackerState state;
    st.ResumeTiming();
    benchmark::DoNotOptimize(tracker::step_login(state, converter));
    st.PauseTiming();
    if (!ferrowyn::jobs::get_job_files().empty()) {
      st.SkipWithError("a job was not uploaded");
      break;
    }
    st.ResumeTiming();
  }
}
BENCHMARK(BM_LoginWithPendingUploads)->Arg(0)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// One live feed pass over an open connection, the truck moved, with a route of range(0) points
// (0, one hour, six hours of driving).
void BM_LiveFeedPass(benchmark::State& st) {
  Folders folders;
  auto block = platform::make_memory_block(std::vector<unsigned char>(tracker::MMFSIZE));
  telemetry::Converter converter(*block);
  telemetry::fetch(converter);
  tracker::TrackerState state;
  state.JwtToken = "bench-token";
  state.ws = std::unique_ptr<server::GatewayConnection>(std::make_unique<SinkConnection>());
  const Value route = route_of(st.range(0));
  double x = 1e6;
  LogLines lines(st);
  for (auto _ : st) {
    st.PauseTiming();
    state.route = route;
    converter.putInArray("truck.position.X", x += 10);
    st.ResumeTiming();
    tracker::step_live_feed(state, converter);
  }
}
BENCHMARK(BM_LiveFeedPass)->Arg(0)->Arg(1800)->Arg(10800)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = ferrowyn::bench::with_default_flags(argc, argv, 10);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  ferrowyn::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_times({"BM_LoginWithPendingUploads/0", "BM_LoginWithPendingUploads/1",
                        "BM_LoginWithPendingUploads/10", "BM_LiveFeedPass/0",
                        "BM_LiveFeedPass/1800", "BM_LiveFeedPass/10800"});
  reporter.print_ratio("BM_LoginWithPendingUploads/10", "BM_LoginWithPendingUploads/1");
  reporter.print_ratio("BM_LiveFeedPass/10800", "BM_LiveFeedPass/0");
  benchmark::Shutdown();
  return 0;
}
