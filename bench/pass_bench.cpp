// One idle tracking pass (open the map, fetch, acknowledge the event flags, release the previous
// map) beside its two big parts measured alone: fetch over an open map, and opening and
// releasing the map. The pass runs with every other step replaced by nothing, so what it adds
// over the two parts is the frame's own cost. The machine is shared: compare runs made with
//   --benchmark_repetitions=20 --benchmark_enable_random_interleaving=true

#include <unistd.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/platform.hpp"
#include "shared/settings.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"
#include "tracker/ferrowyn.hpp"
#include "tracker/state.hpp"

namespace {

using ferrowyn::tracker::MMFSIZE;
namespace platform = ferrowyn::platform;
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

}  // namespace

BENCHMARK_MAIN();
