#pragma once

// Repeated runs and the figures that the benchmarks print at their end. A benchmark given
// Apply(repeat) runs kRepetitions times and reports its aggregates only, "min" among them;
// FigureReporter keeps the min and the median of the real time per iteration (and of each
// counter) and prints them, alone or as the ratio of two benchmarks of the same run. On a shared,
// noisy machine the min is the steadiest figure; the median shows what a run usually gets.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace ferrowyn::bench {

inline constexpr int kRepetitions = 9;

// Initialize with the repetitions of all benchmarks interleaved in random order (unless the
// command line says otherwise), so that a slow spell of a shared machine falls on ours and on
// the yardstick alike instead of on one of them. Returns the arguments left for the program.
inline char** initialize(int* argc, char** argv) {
  static std::vector<char*> args;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.clear();
  for (int i = 0; i < *argc; ++i) {
    args.push_back(argv[i]);
    if (i == 0) args.push_back(interleave);
  }
  args.push_back(nullptr);
  *argc += 1;
  benchmark::Initialize(argc, args.data());
  return args.data();
}

inline void repeat(benchmark::internal::Benchmark* b) {
  b->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
      });
}

class FigureReporter : public benchmark::ConsoleReporter {
 public:
  struct Figure {
    double min = std::nan("");
    double median = std::nan("");
    std::string unit;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate) continue;
      const bool is_min = run.aggregate_name == "min";
      if (!is_min && run.aggregate_name != "median") continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      Figure& time = figures_[name];
      (is_min ? time.min : time.median) = run.GetAdjustedRealTime();
      time.unit = benchmark::GetTimeUnitString(run.time_unit);
      for (const auto& [counter, value] : run.counters) {
        Figure& c = figures_[name + "." + counter];
        (is_min ? c.min : c.median) = value.value;
      }
    }
  }

  // A benchmark's time per iteration by its name ("<name>/<args>" when it has arguments), or
  // "<name>.<counter>" for one of its counters; NaN when it did not run.
  Figure figure(const std::string& name) const {
    auto it = figures_.find(name);
    return it == figures_.end() ? Figure{} : it->second;
  }

  void print(const char* label, const std::string& name) const {
    const Figure f = figure(name);
    if (std::isnan(f.median)) return;
    std::printf("%-44s min %9.3f %-2s  median %9.3f %s\n", label, f.min, f.unit.c_str(), f.median,
                f.unit.c_str());
  }

  // ours / yardstick, of the mins and of the medians.
  void print_ratio(const char* label, const std::string& ours, const std::string& yardstick) const {
    const Figure a = figure(ours);
    const Figure b = figure(yardstick);
    if (std::isnan(a.median) || std::isnan(b.median)) return;
    std::printf("%-44s min %9.2f     median %9.2f\n", label, a.min / b.min, a.median / b.median);
  }

 private:
  std::map<std::string, Figure> figures_;
};

}  // namespace ferrowyn::bench
