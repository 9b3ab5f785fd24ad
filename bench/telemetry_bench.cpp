// The telemetry reader's per-pass costs: fetch over a realistic map (refilling the tree of the
// converter gone before, and into a new tree) beside a plain copy of the map's 23700 bytes, and
// the game log readers over a 10 MB game log.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/platform.hpp"
#include "shared/value.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"

namespace {

using namespace ferrowyn;

constexpr size_t kMapSize = 23700;

template <typename T>
void put(std::vector<unsigned char>& map, size_t offset, T v) {
  std::memcpy(map.data() + offset, &v, sizeof v);
}

void put_text(std::vector<unsigned char>& map, size_t offset, const std::string& text) {
  std::memcpy(map.data() + offset, text.data(), text.size());
}

// A map as the game fills it on a job: game and truck state, one attached trailer, texts of
// everyday lengths, a Steam ticket, and floats that need rounding everywhere.
std::vector<unsigned char> realistic_map() {
  std::vector<unsigned char> map(kMapSize, 0);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> small(-3.0F, 3.0F);
  // Every float field of the main area and the trailer records gets a value with a fraction.
  for (size_t off = 700; off < 1472; off += 4) put(map, off, small(rng) * 100.0F);
  for (size_t off = 1640; off < 1940; off += 4) put(map, off, small(rng));
  for (size_t off = 2000; off < 2048; off += 4) put(map, off, small(rng));
  for (int r = 0; r < 10; ++r) {
    size_t base = 8100 + 1560 * static_cast<size_t>(r);
    for (size_t off = 152; off < 868; off += 4) put(map, base + off, small(rng));
  }
  put<uint8_t>(map, 0, 1);
  put<uint64_t>(map, 8, 123456789012ULL);
  put<int64_t>(map, 32, 0);
  put<uint32_t>(map, 44, 1);
  put<uint32_t>(map, 48, 49);
  put<uint32_t>(map, 52, 1);
  put<uint32_t>(map, 56, 1);
  put<uint32_t>(map, 60, 18);
  put<float>(map, 948, 23.61F);
  put<double>(map, 2200, -31245.678912345);
  put<double>(map, 2208, 57.1234567);
  put<double>(map, 2216, 18765.000123);
  const char* const texts[][2] = {{"scania", "2300"},        {"Scania", "2364"},
                                  {"scania.s_2016", "2428"}, {"S", "2492"},
                                  {"machinery", "2556"},     {"Agricultural Machinery", "2620"},
                                  {"berlin", "2684"},        {"Berlin", "2748"},
                                  {"posped", "2812"},        {"Posped", "2876"},
                                  {"praha", "2940"},         {"Praha", "3004"},
                                  {"trameri", "3068"},       {"Trameri", "3132"},
                                  {"arcade", "3196"},        {"1AB 2345", "3212"},
                                  {"czech", "3276"},         {"Czech Republic", "3340"},
                                  {"cargo_market", "3404"},  {"Max Mustermann", "4320"}};
  for (const auto& t : texts) put_text(map, static_cast<size_t>(std::atoi(t[1])), t[0]);
  put_text(map, 6000, std::string(480, 'a'));
  put_text(map, 7536, "Driving in Euro Truck Simulator 2");
  put<uint8_t>(map, 8100 + 80, 1);
  put_text(map, 8100 + 920, "scs.box");
  put_text(map, 8100 + 1112, "krone");
  put_text(map, 8100 + 1176, "Krone");
  put_text(map, 8100 + 1240, "Profi Liner");
  put_text(map, 8100 + 1368, "B KR 123");
  put_text(map, 8100 + 1432, "Germany");
  put_text(map, 8100 + 1496, "germany");
  return map;
}

void BM_Fetch(benchmark::State& state) {
  auto block = platform::make_memory_block(realistic_map());
  for (auto _ : state) {
    block->seek(0);
    telemetry::Converter converter(*block);
    telemetry::fetch(converter);
    benchmark::DoNotOptimize(converter.array);
  }
}
BENCHMARK(BM_Fetch)->Unit(benchmark::kMicrosecond);

// As the tracking pass does it: the new converter is filled while the previous pass's one still
// lives, which then goes.
void BM_FetchAsThePassDoes(benchmark::State& state) {
  auto block = platform::make_memory_block(realistic_map());
  std::unique_ptr<telemetry::Converter> previous;
  for (auto _ : state) {
    block->seek(0);
    auto next = std::make_unique<telemetry::Converter>(*block);
    telemetry::fetch(*next);
    previous = std::move(next);
    benchmark::DoNotOptimize(previous->array);
  }
}
BENCHMARK(BM_FetchAsThePassDoes)->Unit(benchmark::kMicrosecond);

// fetch alone: the converter of each pass is dropped outside the timing.
void BM_FetchWithoutDrop(benchmark::State& state) {
  auto block = platform::make_memory_block(realistic_map());
  for (auto _ : state) {
    block->seek(0);
    auto converter = std::make_unique<telemetry::Converter>(*block);
    telemetry::fetch(*converter);
    benchmark::DoNotOptimize(converter->array);
    state.PauseTiming();
    converter.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FetchWithoutDrop)->Unit(benchmark::kMicrosecond);

// fetch into newly built maps, with no tree of an earlier converter to refill: what each pass
// cost before trees were refilled, less the drop.
void BM_FetchIntoANewTree(benchmark::State& state) {
  auto block = platform::make_memory_block(realistic_map());
  for (auto _ : state) {
    state.PauseTiming();
    telemetry::take_spare_snapshot();
    state.ResumeTiming();
    block->seek(0);
    telemetry::Converter converter(*block);
    telemetry::fetch(converter);
    benchmark::DoNotOptimize(converter.array);
  }
}
BENCHMARK(BM_FetchIntoANewTree)->Unit(benchmark::kMicrosecond);

// The yardstick of the value tree itself: a deep copy of a snapshot that fetch made, and its drop.
void BM_SnapshotCopyAndDrop(benchmark::State& state) {
  auto block = platform::make_memory_block(realistic_map());
  telemetry::Converter converter(*block);
  telemetry::fetch(converter);
  for (auto _ : state) {
    Value copy = converter.array;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SnapshotCopyAndDrop)->Unit(benchmark::kMicrosecond);

void BM_CopyMap(benchmark::State& state) {
  std::vector<unsigned char> source = realistic_map();
  std::vector<unsigned char> copy(kMapSize);
  for (auto _ : state) {
    std::memcpy(copy.data(), source.data(), kMapSize);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyMap)->Unit(benchmark::kMicrosecond);

// A 10 MB game log in a Documents folder of its own, with a few hundred mod lines scattered
// through ordinary log lines.
class GameLog {
 public:
  GameLog() {
    root_ = "/tmp/ferrowyn-bench-" + std::to_string(::getpid());
    const std::string folder = root_ + "/Documents/Euro Truck Simulator 2";
    platform::make_directories(folder);
    std::string text;
    text.reserve(10 << 20);
    std::mt19937 rng(1);
    int n = 0;
    while (text.size() < (10u << 20)) {
      ++n;
      if (n % 400 == 0) {
        text += "00:00:12.345 : [mods] Active local mod local_" + std::to_string(n) +
                " (name: Local Mod " + std::to_string(n) + ", version: 1.2)\r\n";
      } else if (n % 401 == 0) {
        text += "00:00:12.345 : [mods] Active workshop mod mod_workshop_package_" +
                std::to_string(n) + " (name: Workshop \xe9 " + std::to_string(n) +
                ", version: 3)\r\n";
      } else {
        text += "00:00:12.345 : [sys] <" + std::to_string(rng()) + "> loading [/def/world/model" +
                std::to_string(n) + ".sii] done\r\n";
      }
    }
    text += "00:01:00.000 : Selected language: en_gb\r\nuset g_police \"1\"\r\n";
    platform::write_file(folder + "/game.log.txt", text);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    telemetry::reload_game_docs();
  }
  ~GameLog() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

 private:
  std::string root_;
};

void BM_GetMods10MB(benchmark::State& state) {
  GameLog log;
  Value game(Map{{"id", 1}, {"name", "eut2"}});
  size_t mods = 0;
  for (auto _ : state) {
    Value list = telemetry::get_mods(game);
    mods = list.as_list().size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["mods"] = static_cast<double>(mods);
}
BENCHMARK(BM_GetMods10MB)->Unit(benchmark::kMillisecond);

void BM_GetGameConfig10MB(benchmark::State& state) {
  GameLog log;
  for (auto _ : state) {
    Value game(Map{{"id", 1}, {"name", "eut2"}});
    benchmark::DoNotOptimize(telemetry::get_game_config(game));
  }
}
BENCHMARK(BM_GetGameConfig10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
