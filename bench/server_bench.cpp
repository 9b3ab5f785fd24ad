// The server services' work inside a tracking pass: the live telemetry message that every pass
// builds while the gateway is connected (its route grows by a point every 2 s of driving and is
// sent whole), the request signature over a finished job record, and the login token check.
// send_message is timed on a pass that sends nothing (the truck stands still) and on one that
// sends the message, each with routes of 0, 1800 and 10,800 points (six hours), beside the
// yardstick of copying the route once. Figures are the min and median of repeated runs, printed
// at the end with their ratios.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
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

class SinkConnection final : public server::GatewayConnection {
 public:
  bool connected() const override { return true; }
  void send_text(const std::string& frame) override { benchmark::DoNotOptimize(frame.data()); }
};

// A clock that stands still unless moved.
class BenchClock final : public platform::Clock {
 public:
  BenchClock() { platform::set_clock(this); }
  ~BenchClock() override { platform::set_clock(nullptr); }
  BenchClock(const BenchClock&) = delete;
  BenchClock& operator=(const BenchClock&) = delete;
  double now() override { return now_; }
  void sleep(double seconds) override { now_ += seconds; }

 private:
  double now_ = 1800000000.0;
};

// A connected pass on which the truck stands still: the route is sampled and the live telemetry
// message built, but nothing is sent.
void BM_SendMessageUnsent(benchmark::State& st) {
  GameLog game_log;
  BenchClock clock;
  auto block = platform::make_memory_block(std::vector<unsigned char>(ferrowyn::tracker::MMFSIZE));
  telemetry::Converter converter(*block);
  telemetry::fetch(converter);
  Value route = route_of(st.range(0));
  if (route.as_list().empty()) server::sample_route(route, converter);
  converter.putInArray("truck.position.X", route.as_list().back().at("x"));
  SinkConnection ws;
  const size_t points = route.as_list().size();
  for (auto _ : st) benchmark::DoNotOptimize(server::send_message(ws, converter, route));
  if (route.as_list().size() != points) st.SkipWithError("the route grew");
}
BENCHMARK(BM_SendMessageUnsent)->Arg(0)->Arg(1800)->Arg(10800)->Unit(benchmark::kMicrosecond);

// A connected pass 2 s after the last point with the truck moved: a point is appended and the
// live telemetry message sent. The point is taken off again between passes.
void BM_SendMessageSent(benchmark::State& st) {
  GameLog game_log;
  BenchClock clock;
  auto block = platform::make_memory_block(std::vector<unsigned char>(ferrowyn::tracker::MMFSIZE));
  telemetry::Converter converter(*block);
  telemetry::fetch(converter);
  Value route = route_of(st.range(0));
  if (route.as_list().empty()) server::sample_route(route, converter);
  SinkConnection ws;
  const size_t points = route.as_list().size();
  double x = 1e6;
  for (auto _ : st) {
    st.PauseTiming();
    clock.sleep(2);
    converter.putInArray("truck.position.X", Value(x += 10));
    st.ResumeTiming();
    benchmark::DoNotOptimize(server::send_message(ws, converter, route));
    st.PauseTiming();
    if (route.as_list().size() != points + 1) {
      st.SkipWithError("no point was appended");
      break;
    }
    route.as_list().pop_back();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_SendMessageSent)->Arg(0)->Arg(1800)->Arg(10800)->Unit(benchmark::kMicrosecond);

// Yardstick: one copy of the route and its drop.
void BM_CopyRoute(benchmark::State& st) {
  const Value route = route_of(st.range(0));
  for (auto _ : st) {
    Value copy = route;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyRoute)->Arg(1800)->Arg(10800)->Unit(benchmark::kMicrosecond);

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

int main(int argc, char** argv) {
  std::vector<char*> args = ferrowyn::bench::with_default_flags(argc, argv, 15);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  ferrowyn::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_times({"BM_SendMessageUnsent/0", "BM_SendMessageUnsent/1800",
                        "BM_SendMessageUnsent/10800", "BM_SendMessageSent/0",
                        "BM_SendMessageSent/1800", "BM_SendMessageSent/10800", "BM_CopyRoute/1800",
                        "BM_CopyRoute/10800"});
  // A pass that sends nothing should cost the same whatever the route's length.
  reporter.print_ratio("BM_SendMessageUnsent/1800", "BM_SendMessageUnsent/0");
  reporter.print_ratio("BM_SendMessageUnsent/10800", "BM_SendMessageUnsent/0");
  reporter.print_ratio("BM_CopyRoute/10800", "BM_SendMessageUnsent/0");
  // A pass that sends: its cost over the copy-free message build is the JSON text of the route.
  reporter.print_ratio("BM_SendMessageSent/10800", "BM_CopyRoute/10800");
  benchmark::Shutdown();
  return 0;
}
