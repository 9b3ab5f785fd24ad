// One idle tracking pass (open the map, fetch, acknowledge the event flags, release the previous
// map) beside its two big parts measured alone: fetch over an open map, and opening and
// releasing the map. The pass runs with every other step replaced by nothing, so what it adds
// over the two parts is the frame's own cost.
//
// Beside it the pass as the tracker runs it on a drive: every real step, logged in, on a job, with
// Discord and the live gateway connected (both stood in for by peers that accept everything), a
// game log of a session's size and a route of half an hour; the truck moves on every pass, the
// clock advances by the pass interval, so the route grows and the live message goes out every
// fourth pass, as on the road. The machine is shared: each benchmark is repeated (20 times unless
// the command line says otherwise) interleaved at random, and main prints the min and median.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "platform/platform.hpp"
#include "server/live.hpp"
#include "shared/settings.hpp"
#include "shared/value.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"
#include "telemetry_maps.hpp"
#include "tools/map_writer.hpp"
#include "tracker/ferrowyn.hpp"
#include "tracker/state.hpp"

namespace {

using ferrowyn::List;
using ferrowyn::Map;
using ferrowyn::Value;
using ferrowyn::tracker::MMFSIZE;
namespace bench = ferrowyn::bench;
namespace platform = ferrowyn::platform;
namespace server = ferrowyn::server;
namespace telemetry = ferrowyn::telemetry;
namespace tracker = ferrowyn::tracker;

std::string bench_map() { return "ferrowyn-bench-" + std::to_string(::getpid()); }

// The map of a running game with no job: the plug-in's block, telemetry active.
class GameMap {
 public:
  GameMap() : name_(bench_map()), block_(platform::open_shared_block(name_, MMFSIZE)) {
    block_->data()[0] = 1;
    ::setenv("FERROWYN_MAP_NAME", ("Local\\" + name_).c_str(), 1);
    ferrowyn::reload_settings();
  }
  ~GameMap() { platform::unlink_shared_block(name_); }
  GameMap(const GameMap&) = delete;
  GameMap& operator=(const GameMap&) = delete;
  platform::Block& block() { return *block_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<platform::Block> block_;
};

void BM_OpenAndRelease(benchmark::State& st) {
  GameMap game;
  for (auto _ : st) {
    std::unique_ptr<platform::Block> b = platform::open_shared_block(game.name(), MMFSIZE);
    benchmark::DoNotOptimize(b->data());
  }
}
BENCHMARK(BM_OpenAndRelease);

// The same with one read per page: a pass reads the whole of a fresh mapping, so it also pays
// for the first touch of every page, which the open and release alone do not.
void BM_OpenTouchAndRelease(benchmark::State& st) {
  GameMap game;
  for (auto _ : st) {
    std::unique_ptr<platform::Block> b = platform::open_shared_block(game.name(), MMFSIZE);
    unsigned sum = 0;
    for (size_t i = 0; i < MMFSIZE; i += 4096) sum += b->data()[i];
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_OpenTouchAndRelease);

// A fresh Converter and its fetch, as a pass makes them; the snapshot is freed with it.
void BM_Fetch(benchmark::State& st) {
  GameMap game;
  for (auto _ : st) {
    game.block().seek(0);
    telemetry::Converter c(game.block());
    telemetry::fetch(c);
    benchmark::DoNotOptimize(c.array);
  }
}
BENCHMARK(BM_Fetch);

void BM_IdlePass(benchmark::State& st) {
  GameMap game;
  tracker::PassSteps steps;
  steps.fetch = [](telemetry::Converter& c) -> telemetry::Converter& {
    return telemetry::fetch(c);
  };
  steps.login = [](tracker::TrackerState&, telemetry::Converter&) { return false; };
  auto nothing = [](tracker::TrackerState&, telemetry::Converter&) {};
  steps.discord = steps.resume = steps.accounting = steps.remember_position = steps.game_events =
      steps.live_feed = steps.cache_values = nothing;
  tracker::TrackerState state;
  for (auto _ : st) {
    tracker::tracking_pass(state, steps);
  }
  if (game.block().data()[4300] != 0) st.SkipWithError("event flags not cleared");
}
BENCHMARK(BM_IdlePass);

// ---- A pass on a drive ------------------------------------------------------------------------

constexpr size_t kPositionX = 2200;  // truck.position.X, a double
constexpr int kDrivePasses = 240;    // two minutes of driving per repetition
constexpr int kRoutePoints = 900;    // half an hour of route points, one per 2 s

// Epoch seconds that advance only when the loop sleeps.
class PassClock final : public platform::Clock {
 public:
  double now() override { return now_; }
  void sleep(double seconds) override { now_ += seconds; }

 private:
  double now_ = 1.8e9;
};

// A gateway connection that takes every frame.
class OpenGateway final : public server::GatewayConnection {
 public:
  bool connected() const override { return true; }
  void send_text(const std::string& frame) override {
    ++frames;
    bytes += frame.size();
  }
  size_t frames = 0;
  size_t bytes = 0;
};

class OpenDiscord final : public tracker::DiscordClient {
 public:
  void connect() override {}
  void update(const std::string&, const std::string&, const std::string&, const std::string&,
              double, std::optional<double>) override {}
};

const std::string& drive_root() {
  static const std::string r = "/tmp/ferrowyn-pass-bench-" + std::to_string(::getpid());
  return r;
}

// The data folder, and a Documents folder with the game log of a session with mods (512 KiB,
// 40 mod lines); the readers are pointed at them once.
void use_drive_folders() {
  static const bool done = [] {
    const std::string root = drive_root();
    const std::string game = root + "/home/Documents/Euro Truck Simulator 2";
    std::filesystem::create_directories(game);
    std::filesystem::create_directories(root + "/pd/Ferrowyn");
    bench::write_game_log(game + "/game.log.txt", 512 << 10, 150, 40);
    ::setenv("ProgramData", (root + "/pd").c_str(), 1);
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/home/.config").c_str(), 1);
    telemetry::reload_game_docs();
    return true;
  }();
  (void)done;
}

// The map on a job after the login (ticket and presence wiped): no repair, speeding or teleport
// on the way, so the steps read and send but record nothing.
void write_drive_map(platform::Block& block) {
  std::vector<unsigned char> map = bench::realistic_map();
  ferrowyn::tools::MapWriter w(map);
  w.set("navigation.speedLimit", Value(25.0));
  w.set("truck.speed", Value(23.6));
  for (const char* key : {"truck.engine.damage", "truck.transmission.damage", "truck.cabin.damage",
                          "truck.chassis.damage", "truck.wheels.damage", "job.cargo.damage",
                          "trailers.0.chassis.damage"}) {
    w.set(key, Value(0.0234));
  }
  w.ticket("");
  w.presence("");
  std::memcpy(block.data(), map.data(), map.size());
}

// The main-loop state of a run logged in, on a job, with both peers connected.
void start_drive(tracker::TrackerState& state, OpenGateway*& gateway) {
  const double now = platform::clock().now();
  state.authToken = Value("token");
  state.jwtData = Value(Map{{"settings", Map{{"discord_rpc", Map{{"id", false}}}}}});
  state.JwtToken = Value("jwt");
  state.restore_job = false;
  state.curuuid = Value("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  state.jobStart = Value(now - 600);
  state.jobTime = Value(600);
  List route;
  for (int i = 0; i < kRoutePoints; ++i) {
    route.push_back(
        Value(Map{{"x", Value(-40000.0 + 23.6 * i)},
                  {"z", Value(18765.0)},
                  {"time", Value(static_cast<int64_t>(now) - 2 * (kRoutePoints - i))}}));
  }
  state.route = Value(std::move(route));
  state.last_ping = Value(now);
  auto ws = std::make_unique<OpenGateway>();
  gateway = ws.get();
  state.ws = std::move(ws);
  state.discord.RPC = std::make_unique<OpenDiscord>();
  state.discord.discord_rpc = true;
  state.discord.first_connect = false;
}

void BM_DrivingPass(benchmark::State& st) {
  use_drive_folders();
  GameMap game;
  write_drive_map(game.block());
  PassClock clock;
  platform::set_clock(&clock);
  const tracker::PassSteps steps = tracker::default_steps();
  tracker::TrackerState state;
  OpenGateway* gateway = nullptr;
  start_drive(state, gateway);
  double x = -40000.0 + 23.6 * kRoutePoints;
  for (auto _ : st) {
    x += 11.8;  // half a second at 23.6 m/s
    std::memcpy(game.block().data() + kPositionX, &x, sizeof x);
    tracker::tracking_pass(state, steps);
    clock.sleep(tracker::kPassInterval);
  }
  platform::set_clock(nullptr);
  if (!state.curuuid.truthy() || gateway->frames < kDrivePasses / 4 - 1) {
    st.SkipWithError("the drive did not stay on its job with the gateway fed");
  }
  st.counters["frames"] = static_cast<double>(gateway->frames);
  st.counters["frame_bytes"] = static_cast<double>(gateway->bytes / gateway->frames);
}
BENCHMARK(BM_DrivingPass)->Iterations(kDrivePasses)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench::with_default_flags(argc, argv, 20);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.print_times(
      {"BM_OpenAndRelease", "BM_OpenTouchAndRelease", "BM_Fetch", "BM_IdlePass", "BM_DrivingPass"});
  reporter.print_ratio("BM_Fetch", "BM_DrivingPass");
  benchmark::Shutdown();
  std::filesystem::remove_all(drive_root());
  return 0;
}
