// The server services' work inside a tracking pass: the live telemetry message that every pass
// builds while the gateway is connected (its route grows by a point every 2 s of driving and is
// sent whole), the request signature over a finished job record, and the login token check.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/platform.hpp"
#include "server/api.hpp"
#include "server/live.hpp"
#include "shared/json.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"
#include "tracker/ferrowyn.hpp"

namespace {

namespace platform = ferrowyn::platform;
namespace server = ferrowyn::server;
namespace telemetry = ferrowyn::telemetry;
using ferrowyn::List;
using ferrowyn::Map;
using ferrowyn::Value;

// A Documents folder whose game log names a few mods, as a driver's does.
class GameLog {
 public:
  GameLog() : root_("/tmp/ferrowyn-server-bench-" + std::to_string(::getpid())) {
    std::string log;
    for (int i = 0; i < 20; ++i) {
      log += "00:00:0" + std::to_string(i % 10) + ".000 : [mods] Active local mod pkg_" +
             std::to_string(i) + " (name: Mod " + std::to_string(i) + ", version: 1.0)\n";
      log += "00:00:10.000 : some other line of the game's log that is not a mod line\n";
    }
    for (const char* game : {"Euro Truck Simulator 2", "American Truck Simulator"}) {
      std::string folder = root_ + "/Documents/" + game;
      std::filesystem::create_directories(folder);
      platform::write_file(folder + "/game.log.txt", log);
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    telemetry::reload_game_docs();
  }
  ~GameLog() { std::filesystem::remove_all(root_); }
  GameLog(const GameLog&) = delete;
  GameLog& operator=(const GameLog&) = delete;

 private:
  std::string root_;
};

Value route_of(int64_t points) {
  List route;
  for (int64_t i = 0; i < points; ++i) {
    Map p;
    p.append_new("x", Value(-12345.6789 + static_cast<double>(i) * 3.25));
    p.append_new("z", Value(4321.1234 - static_cast<double>(i) * 1.5));
    p.append_new("time", Value(int64_t{1700000000} + 2 * i));
    route.push_back(Value(std::move(p)));
  }
  return Value(std::move(route));
}

// The live telemetry message of one pass and its JSON text, over a snapshot fetched from a map
// of zeros, for routes of the given length.
void BM_LiveTelemetryMessage(benchmark::State& st) {
  GameLog game_log;
  auto block = platform::make_memory_block(std::vector<unsigned char>(ferrowyn::tracker::MMFSIZE));
  telemetry::Converter converter(*block);
  telemetry::fetch(converter);
  Value route = route_of(st.range(0));
  size_t bytes = 0;
  for (auto _ : st) {
    std::string frame = ferrowyn::to_json(server::live_telemetry_message(converter, route));
    bytes = frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  st.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LiveTelemetryMessage)->Arg(0)->Arg(1800)->Arg(10800)->Unit(benchmark::kMicrosecond);

// The signature of a finished record with a route (a job of one to six hours).
void BM_SignJobRecord(benchmark::State& st) {
  Map data;
  data.append_new("cargo", Value("Apples"));
  data.append_new("driven_distance", Value(1234.5));
  data.append_new("route", route_of(st.range(0)));
  Map record;
  record.append_new("object", Value("job"));
  record.append_new("type", Value("job.delivered"));
  record.append_new("data", Value(std::move(data)));
  Value job(std::move(record));
  for (auto _ : st) benchmark::DoNotOptimize(server::sign(job));
}
BENCHMARK(BM_SignJobRecord)->Arg(1800)->Arg(10800)->Unit(benchmark::kMicrosecond);

void BM_VerifyLoginToken(benchmark::State& st) {
  const std::string token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdGVhbV9pZCI6Ijc2NTYxMTk4MDAwMDAwMDAxIiwiY29tcGFua"
      "WVzIjpbeyJuYW1lIjoiRmVycm93eW4gVGVzdCBIYXVsYWdlIiwiam9iX3RyYWNraW5nIjp0cnVlLCJsaXZlX3RyYWN"
      "raW5nIjp0cnVlfV0sInNldHRpbmdzIjp7ImRpc2NvcmRfcnBjIjp7ImlkIjpudWxsfX0sImV4cCI6NDEwMjQ0NDgw"
      "MH0.Ch2Z6hZtOOqZoK3Q1W-bAqBUndMeMrtGvoAUH_LHKJ0";
  const std::string key = "benchkeybenchkeybenchkeybenchkey";
  if (!server::verify_login_token(token, key, 1700000000).is_map()) {
    st.SkipWithError("the bench token does not verify");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(server::verify_login_token(token, key, 1700000000));
}
BENCHMARK(BM_VerifyLoginToken);

}  // namespace

BENCHMARK_MAIN();
