#pragma once

// Helpers shared by the benchmark programs: a reporter that keeps every repetition so that main
// can print the min and median of a benchmark and their ratios to a yardstick of the same run,
// and a writer of game logs of a given size.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace ferrowyn::bench {

// Seconds per iteration of every repetition, by benchmark name and arguments
// ("BM_GetMods/10"). The console shows the aggregates of repeated runs, or the single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate) shown.push_back(run);
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0 || run.error_occurred) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      times_[name].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
    }
    ConsoleReporter::ReportRuns(shown.empty() ? runs : shown);
  }

  struct Figures {
    double min = std::nan("");
    double median = std::nan("");
  };
  // NaN when the benchmark did not run.
  Figures figures(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return {};
    std::vector<double> t = it->second;
    std::sort(t.begin(), t.end());
    const size_t n = t.size();
    return {t.front(), n % 2 == 1 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2};
  }

  // "name: min … ms, median … ms" for each name that ran.
  void print_times(const std::vector<std::string>& names) const {
    for (const std::string& name : names) {
      const Figures f = figures(name);
      if (std::isnan(f.min)) continue;
      std::printf("%-40s min %9.4f ms  median %9.4f ms  (%zu runs)\n", name.c_str(), f.min * 1e3,
                  f.median * 1e3, times_.at(name).size());
    }
  }

  // "ours / yardstick = min … median …" when both ran.
  void print_ratio(const std::string& ours, const std::string& yardstick) const {
    const Figures a = figures(ours);
    const Figures b = figures(yardstick);
    if (std::isnan(a.min) || std::isnan(b.min)) return;
    std::printf("%s / %s = %.3f (min)  %.3f (median)\n", ours.c_str(), yardstick.c_str(),
                a.min / b.min, a.median / b.median);
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

// The command line with defaults added for the flags it does not set: repetitions, so that
// every figure has a min and a median, interleaved at random, so that a noisy neighbour spreads
// over all benchmarks alike.
inline std::vector<char*> with_default_flags(int argc, char** argv, int repetitions) {
  static std::vector<std::string> added;
  auto given = [&](std::string_view flag) {
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]).starts_with(flag)) return true;
    }
    return false;
  };
  if (!given("--benchmark_repetitions")) {
    added.push_back("--benchmark_repetitions=" + std::to_string(repetitions));
  }
  if (!given("--benchmark_enable_random_interleaving")) {
    added.push_back("--benchmark_enable_random_interleaving=true");
  }
  std::vector<char*> args(argv, argv + argc);
  for (std::string& a : added) args.push_back(a.data());
  args.push_back(nullptr);
  return args;
}

// Writes a game log of about `bytes` bytes in CR LF lines to path, in pieces (no whole text in
// memory): ordinary loading lines, with a local mod line on every `mod_every`-th line and a
// workshop mod line (with a Latin-1 letter) on every (`mod_every` + 1)-th, as long as fewer than
// `max_mods` mod lines were written; the language and police lines close it.
inline void write_game_log(const std::string& path, size_t bytes, int mod_every, int max_mods) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::abort();
  }
  std::mt19937 rng(1);
  std::string line;
  size_t written = 0;
  int mods = 0;
  for (int n = 1; written < bytes; ++n) {
    if (n % mod_every == 0 && mods < max_mods) {
      line = "00:00:12.345 : [mods] Active local mod local_" + std::to_string(n) +
             " (name: Local Mod " + std::to_string(n) + ", version: 1.2)\r\n";
      ++mods;
    } else if (n % (mod_every + 1) == 0 && mods < max_mods) {
      line = "00:00:12.345 : [mods] Active workshop mod mod_workshop_package_" + std::to_string(n) +
             " (name: Workshop \xe9 " + std::to_string(n) + ", version: 3)\r\n";
      ++mods;
    } else {
      line = "00:00:12.345 : [sys] <" + std::to_string(rng()) + "> loading [/def/world/model" +
             std::to_string(n) + ".sii] done\r\n";
    }
    std::fwrite(line.data(), 1, line.size(), f);
    written += line.size();
  }
  const char tail[] = "00:01:00.000 : Selected language: en_gb\r\nuset g_police \"1\"\r\n";
  std::fwrite(tail, 1, sizeof tail - 1, f);
  std::fclose(f);
}

}  // namespace ferrowyn::bench
