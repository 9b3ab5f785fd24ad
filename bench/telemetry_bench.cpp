// The telemetry reader's per-pass costs: fetch over three maps beside two yardsticks measured in
// the same run, a deep copy of the snapshot and a plain copy of the map's 23700 bytes (the game
// log readers are in game_log_bench). The fetch figures are printed at the end as ratios to the
// snapshot copy, min and median of repetitions interleaved at random (10 unless the command line
// says otherwise).

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "platform/platform.hpp"
#include "shared/value.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"
#include "telemetry_maps.hpp"
#include "tools/map_writer.hpp"

namespace {

using namespace ferrowyn;
using bench::realistic_map;

constexpr size_t kMapSize = 23700;

// The map of the decoder peer tests: a distinct value in every field of the main area and of all
// ten trailer records (every text set, every float with a fraction, every flag raised).
std::vector<unsigned char> peer_test_map() {
  std::vector<unsigned char> map(kMapSize, 0);
  tools::MapWriter w(map);
  int n = 1;
  auto plant = [&](const std::string& key, const tools::FieldLayout& f) {
    auto items = [&](auto make) {
      if (f.count == 1) return make(0);
      List list;
      for (size_t j = 0; j < f.count; ++j) list.push_back(make(static_cast<int>(j)));
      return Value(std::move(list));
    };
    using tools::FieldType;
    switch (f.type) {
      case FieldType::kBool:
        w.set(key, items([&](int j) { return Value(((n + j) % 3) * 100); }));
        break;
      case FieldType::kU32:
        w.set(key, items([&](int j) { return Value(4000000000u - 1000u * n - j); }));
        break;
      case FieldType::kI32:
        w.set(key, items([&](int j) { return Value(-100000 * n - j - 1); }));
        break;
      case FieldType::kU64:
        w.set(key, items([&](int j) { return Value(18000000000000000000ULL + 1000ULL * n + j); }));
        break;
      case FieldType::kI64:
        w.set(key, items([&](int j) { return Value(-9000000000000000000LL + 1000LL * n + j); }));
        break;
      case FieldType::kF32:
        w.set(key, items([&](int j) { return Value(n * 16 + j + 0.0625 * (1 + (n + j) % 8)); }));
        break;
      case FieldType::kF64:
        w.set(key, items([&](int j) { return Value(-(n * 1000003.0) - j - 0.5); }));
        break;
      case FieldType::kText: {
        std::string text = key + "#" + std::to_string(n);
        if (text.size() > f.count) text = text.substr(text.size() - f.count);
        w.set(key, Value(text));
        break;
      }
      case FieldType::kVersion:
        w.set(key, Value(std::to_string(n) + "." + std::to_string(4000000000u + n)));
        break;
      case FieldType::kGame:
        w.set(key, Value(2));
        break;
    }
    ++n;
  };
  for (const tools::FieldLayout& f : tools::main_fields()) plant(std::string(f.key), f);
  for (size_t r = 0; r < tools::kTrailerRecords; ++r) {
    for (const tools::FieldLayout& f : tools::trailer_fields()) {
      plant("trailers." + std::to_string(r) + "." + std::string(f.key), f);
    }
  }
  return map;
}

// Every byte random (a valid game id): every text mixes NUL, ASCII and bytes of 0x80 and above.
std::vector<unsigned char> noise_map() {
  std::vector<unsigned char> map(kMapSize);
  std::mt19937 rng(17);
  for (auto& b : map) b = static_cast<unsigned char>(rng());
  const uint32_t ats = 2;
  std::memcpy(map.data() + 52, &ats, sizeof ats);
  return map;
}

using MapMaker = std::vector<unsigned char> (*)();

// A fresh converter filled while the previous one still lives, which then goes: as the tracking
// pass does it.
void BM_FetchAsThePassDoes(benchmark::State& state, MapMaker make) {
  auto block = platform::make_memory_block(make());
  std::unique_ptr<telemetry::Converter> previous;
  for (auto _ : state) {
    block->seek(0);
    auto next = std::make_unique<telemetry::Converter>(*block);
    telemetry::fetch(*next);
    previous = std::move(next);
    benchmark::DoNotOptimize(previous->array);
  }
}
BENCHMARK_CAPTURE(BM_FetchAsThePassDoes, bench, realistic_map)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FetchAsThePassDoes, peer, peer_test_map)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FetchAsThePassDoes, noise, noise_map)->Unit(benchmark::kMicrosecond);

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

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = ferrowyn::bench::with_default_flags(argc, argv, 10);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  ferrowyn::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::vector<std::string> names = {"BM_FetchAsThePassDoes/bench",
                                          "BM_FetchAsThePassDoes/peer",
                                          "BM_FetchAsThePassDoes/noise", "BM_CopyMap"};
  std::printf("\n");
  reporter.print_times(names);
  for (const std::string& name : names) reporter.print_ratio(name, "BM_SnapshotCopyAndDrop");
  benchmark::Shutdown();
  return 0;
}
