// The game log readers over the log of a long session. Every connected pass builds a live
// telemetry message and so reads the whole game log for its mods list; a job start reads it
// again for the game config.
//
// Time: get_mods and get_game_config over a 10 MB log with a few hundred mod lines scattered
// through it, beside the yardstick of reading the same file through a 256 KiB buffer and doing
// nothing else (the floor of any reader that reads the whole log), and the whole-file read.
// Long lines: an 8 MB mod line and an 8 MB language line (with the police line after it), handed
// out in 64 KiB reads (a pipe's buffer) and 4 KiB reads, as a FIFO or some network file systems
// give them, beside the same logs handed out whole (each read as large as asked, as a local file
// gives it). Memory: a fresh process per log size (the same 100 mod lines at the start, then
// ordinary lines up to the size) runs ten passes' worth of reads and reports its anonymous memory
// (RssAnon) and its peak resident size (VmHWM, reset before the reads). The game log itself is
// read through the page cache, which neither figure counts.
//
// The machine is shared: each figure is the min and median of repeated runs, printed at the end
// with its ratio to the yardstick of the same run.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include "bench_support.hpp"
#include "platform/platform.hpp"
#include "shared/core.hpp"
#include "shared/value.hpp"
#include "telemetry/sdk.hpp"

namespace {

namespace bench = ferrowyn::bench;
namespace platform = ferrowyn::platform;
namespace telemetry = ferrowyn::telemetry;
using ferrowyn::Map;
using ferrowyn::Value;

const std::string& root() {
  static const std::string r = "/tmp/ferrowyn-game-log-bench-" + std::to_string(::getpid());
  return r;
}

// One Documents folder per log: root()/<name>/Documents/Euro Truck Simulator 2/game.log.txt.
std::string log_path(const std::string& name) {
  return root() + "/" + name + "/Documents/Euro Truck Simulator 2/game.log.txt";
}

void write_log(const std::string& name, size_t bytes, int mod_every, int max_mods) {
  std::filesystem::create_directories(std::filesystem::path(log_path(name)).parent_path());
  bench::write_game_log(log_path(name), bytes, mod_every, max_mods);
}

// Points the readers at the named log.
void use_log(const std::string& name) {
  ::setenv("HOME", (root() + "/" + name).c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root() + "/" + name + "/config").c_str(), 1);
  telemetry::reload_game_docs();
}

const Value& eut2() {
  static const Value game(Map{{"id", 1}, {"name", "eut2"}});
  return game;
}

void BM_GetMods(benchmark::State& state) {
  use_log("scattered");
  size_t mods = 0;
  for (auto _ : state) {
    Value list = telemetry::get_mods(eut2());
    mods = list.as_list().size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["mods"] = static_cast<double>(mods);
}
BENCHMARK(BM_GetMods)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_GetGameConfig(benchmark::State& state) {
  use_log("scattered");
  for (auto _ : state) {
    Value game = eut2();
    benchmark::DoNotOptimize(telemetry::get_game_config(game));
  }
}
BENCHMARK(BM_GetGameConfig)->Arg(10)->Unit(benchmark::kMillisecond);

// Yardstick: the same file read front to back through a 256 KiB buffer.
void BM_ReadInPieces(benchmark::State& state) {
  const std::string path = log_path("scattered");
  std::vector<char> buffer(256 << 10);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      total += static_cast<size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ReadInPieces)->Arg(10)->Unit(benchmark::kMillisecond);

// The whole file read into one string.
void BM_ReadWhole(benchmark::State& state) {
  const std::string path = log_path("scattered");
  for (auto _ : state) benchmark::DoNotOptimize(platform::read_file(path));
}
BENCHMARK(BM_ReadWhole)->Arg(10)->Unit(benchmark::kMillisecond);

// ---- Long lines ------------------------------------------------------------------------------

// A log in memory handed out in reads of at most `piece` bytes (0: as many as asked).
class PieceReader final : public platform::InputFile {
 public:
  PieceReader(const std::string& bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
  size_t read(char* out, size_t size) override {
    size_t n = std::min(size, bytes_.size() - at_);
    if (piece_ > 0) n = std::min(n, piece_);
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::string& bytes_;
  const size_t piece_;
  size_t at_ = 0;
};

constexpr size_t kLongLine = 8u << 20;

const std::string& long_mod_log() {
  static const std::string log = "00:00:01.000 : [sys] start\r\n" +
                                 std::string("00:00:02.000 : [mods] Active local mod big (name: ") +
                                 std::string(kLongLine, 'n') +
                                 ", version: 1)\r\n00:00:03.000 : [sys] done\r\n";
  return log;
}

const std::string& long_language_log() {
  static const std::string log = "00:00:01.000 : [sys] start\r\n" +
                                 std::string("00:00:02.000 : Selected language: ") +
                                 std::string(kLongLine, 'l') + "\r\nuset g_police \"1\"\r\n";
  return log;
}

// state.range(0): the read size in KiB, 0 for reads as large as asked.
void BM_LongModLine(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0)) << 10;
  for (auto _ : state) {
    PieceReader log(long_mod_log(), piece);
    benchmark::DoNotOptimize(telemetry::mods_in(log));
  }
}
BENCHMARK(BM_LongModLine)->Arg(64)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_LongLanguageLine(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0)) << 10;
  for (auto _ : state) {
    PieceReader log(long_language_log(), piece);
    benchmark::DoNotOptimize(telemetry::game_config_in(log));
  }
}
BENCHMARK(BM_LongLanguageLine)->Arg(64)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond);

// ---- Memory ------------------------------------------------------------------------------------

struct Memory {
  long rss_anon_kb = -1;
  long hwm_kb = -1;
};

long status_kb(const std::string& status, const char* field) {
  size_t at = status.find(field);
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + std::strlen(field), nullptr, 10);
}

std::string proc_status() {
  std::string text(1 << 16, '\0');
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return {};
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  return text;
}

// In a child process: ten passes' reads of the named log, then its memory figures.
Memory measure_in_child(const std::string& name) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    use_log(name);
    if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", clear);  // resets VmHWM to the current resident size
      std::fclose(clear);
    }
    for (int pass = 0; pass < 10; ++pass) {
      benchmark::DoNotOptimize(telemetry::get_mods(eut2()));
      Value game = eut2();
      benchmark::DoNotOptimize(telemetry::get_game_config(game));
    }
    const std::string status = proc_status();
    Memory m{status_kb(status, "RssAnon:"), status_kb(status, "VmHWM:")};
    ssize_t ignored = ::write(fds[1], &m, sizeof m);
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  Memory m;
  if (::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = Memory{};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return m;
}

struct Spread {
  long min;
  long median;
};

Spread spread(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

void print_memory() {
  const char* const sizes[] = {"small", "10MB", "100MB"};
  std::vector<long> anon[3];
  std::vector<long> hwm[3];
  for (int run = 0; run < 5; ++run) {
    for (int s = 0; s < 3; ++s) {
      const Memory m = measure_in_child(sizes[s]);
      anon[s].push_back(m.rss_anon_kb);
      hwm[s].push_back(m.hwm_kb);
    }
  }
  std::printf("Memory after ten passes of get_mods and get_game_config (kB, min / median of 5):\n");
  for (int s = 0; s < 3; ++s) {
    const Spread a = spread(anon[s]);
    const Spread h = spread(hwm[s]);
    std::printf("  %-6s log: RssAnon %7ld / %7ld   VmHWM %7ld / %7ld\n", sizes[s], a.min, a.median,
                h.min, h.median);
  }
  for (int s = 1; s < 3; ++s) {
    std::vector<long> d_anon;
    std::vector<long> d_hwm;
    for (int run = 0; run < 5; ++run) {
      d_anon.push_back(anon[s][run] - anon[0][run]);
      d_hwm.push_back(hwm[s][run] - hwm[0][run]);
    }
    const Spread a = spread(d_anon);
    const Spread h = spread(d_hwm);
    std::printf("  %-6s - small: RssAnon %+ld / %+ld kB (goal within 512), VmHWM %+ld / %+ld kB\n",
                sizes[s], a.min, a.median, h.min, h.median);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ProgramData", root().c_str(), 1);
  ferrowyn::core::reload_paths();
  std::filesystem::create_directories(root() + "/Ferrowyn");
  write_log("scattered", 10u << 20, 400, INT_MAX);
  write_log("small", 64u << 10, 4, 100);
  write_log("10MB", 10u << 20, 4, 100);
  write_log("100MB", 100u << 20, 4, 100);

  std::vector<char*> args = bench::with_default_flags(argc, argv, 15);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  print_memory();

  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_times({"BM_GetMods/10", "BM_GetGameConfig/10", "BM_ReadInPieces/10",
                        "BM_ReadWhole/10", "BM_LongModLine/64", "BM_LongModLine/4",
                        "BM_LongModLine/0", "BM_LongLanguageLine/64", "BM_LongLanguageLine/4",
                        "BM_LongLanguageLine/0"});
  reporter.print_ratio("BM_GetMods/10", "BM_ReadInPieces/10");
  reporter.print_ratio("BM_GetGameConfig/10", "BM_ReadInPieces/10");
  reporter.print_ratio("BM_ReadWhole/10", "BM_ReadInPieces/10");
  for (const char* pieces : {"/64", "/4"}) {
    reporter.print_ratio(std::string("BM_LongModLine") + pieces, "BM_LongModLine/0");
    reporter.print_ratio(std::string("BM_LongLanguageLine") + pieces, "BM_LongLanguageLine/0");
  }
  const double per_call = reporter.figures("BM_GetMods/10").median;
  if (per_call == per_call) {
    std::printf("get_mods on every pass, two passes a second: %.1f s of CPU an hour (10 MB log)\n",
                per_call * 7200);
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(root());
  return 0;
}
