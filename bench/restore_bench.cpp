// Appending an event to a large running job record: the whole file is read, decrypted, parsed,
// changed, written as JSON, encrypted and replaced on every append. The goal is under 5 ms per
// append. Besides the real append_event, a breakdown runs the same steps one by one and reports
// the time and the share of JSON, Fernet and the file operations.
//
// The record: a job created from a telemetry map (10 trailers), 300 events and 10,000 route
// points in temp_data. The data folder is a temporary folder (FERROWYN_BENCH_DIR, default
// $TMPDIR or /tmp), so the file operations measure that disk, whose fsync may dominate.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "jobs/fernet.hpp"
#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "shared/core.hpp"
#include "shared/json.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"

namespace {

using ferrowyn::List;
using ferrowyn::Map;
using ferrowyn::Value;
namespace jobs = ferrowyn::jobs;
namespace platform = ferrowyn::platform;

constexpr int kEvents = 300;
constexpr int kRoutePoints = 10000;

Value event(int i) {
  return Value(Map{{"location", Map{{"x", -31245.5 + i}, {"y", 52.1875}, {"z", 18342.25 - i}}},
                   {"real_time", "2024-06-11T14:03:27Z"},
                   {"time", 60 * i},
                   {"type", "fine"},
                   {"meta", Map{{"offence", "speeding"},
                                {"amount", 350},
                                {"speed_limit", 22.2222},
                                {"speed", 27.9184}}}});
}

// Sends standard output (the log lines) to /dev/null while alive.
class Quiet {
 public:
  Quiet() : saved_(::dup(1)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int saved_;
};

// The data folder with the large record stored as job "bench", for the life of the program.
class Fixture {
 public:
  static Fixture& get() {
    static Fixture f;
    return f;
  }
  const Value& id() const { return id_; }
  const std::string& path() const { return path_; }

 private:
  Fixture() {
    const char* base = std::getenv("FERROWYN_BENCH_DIR");
    if (base == nullptr) base = std::getenv("TMPDIR");
    std::string templ = std::string(base ? base : "/tmp") + "/ferrowyn-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    root_ = templ;
    ::setenv("ProgramData", root_.c_str(), 1);
    ferrowyn::core::reload_paths();
    platform::make_directories(jobs::JOBRESTORE_DIR());

    auto block = platform::make_memory_block(std::vector<unsigned char>(23700));
    ferrowyn::telemetry::Converter converter(*block);
    ferrowyn::telemetry::fetch(converter);
    Quiet quiet;
    Value record = jobs::get_first_generate_data(converter, id_, event(0));
    List& events = record.at("data").at("events").as_list();
    for (int i = 1; i < kEvents; ++i) events.push_back(event(i));
    List route;
    for (int i = 0; i < kRoutePoints; ++i) {
      route.push_back(Map{{"x", -31245.1234 + i * 0.75}, {"z", 18342.5678 - i * 0.5},
                          {"time", 1718114607 + i}});
    }
    record.at("data").at("temp_data").as_map().set("route", std::move(route));
    jobs::save_job(id_, record);
    path_ = jobs::job_path(id_);
    plaintext_size_ = ferrowyn::to_json(record).size();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 public:
  size_t plaintext_size_ = 0;

 private:
  std::string root_;
  Value id_ = Value("bench");
  std::string path_;
};

// The events appended during a run are removed again so every iteration sees the same size.
void trim_events(const Value& id) {
  Value record = jobs::open_job(id);
  List& events = record.at("data").at("events").as_list();
  events.resize(kEvents);
  jobs::save_job(id, record);
}

void BM_AppendEvent(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const Value e = event(kEvents);
  int appended = 0;
  {
    Quiet quiet;
    for (auto _ : state) {
      jobs::append_event(f.id(), e);
      if (++appended == 50) {
        state.PauseTiming();
        trim_events(f.id());
        appended = 0;
        state.ResumeTiming();
      }
    }
    trim_events(f.id());
  }
  state.counters["file_kB"] = static_cast<double>(platform::read_file(f.path()).size()) / 1000;
  state.counters["json_kB"] = static_cast<double>(f.plaintext_size_) / 1000;
}
BENCHMARK(BM_AppendEvent)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The steps of one append, timed one by one.
void BM_AppendEventBreakdown(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Fixture& f = Fixture::get();
  const std::string key_text = jobs::ENCRYPTKEY();
  const jobs::fernet::Key key = jobs::fernet::Key::parse(key_text);
  const Value e = event(kEvents);
  double json = 0, fernet = 0, file = 0;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const std::string original = platform::read_file(f.path());
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string token = platform::read_file(f.path());
    const auto t1 = Clock::now();
    const std::string plain = jobs::fernet::decrypt(key, token);
    const auto t2 = Clock::now();
    Value record = ferrowyn::parse_json(plain);
    record.at("data").at("events").as_list().push_back(e);
    const std::string text = ferrowyn::to_json(record);
    const auto t3 = Clock::now();
    const std::string out = jobs::fernet::encrypt(key, text);
    const auto t4 = Clock::now();
    platform::replace_file(f.path(), out);
    const auto t5 = Clock::now();
    file += ms(t0, t1) + ms(t4, t5);
    fernet += ms(t1, t2) + ms(t3, t4);
    json += ms(t2, t3);
    state.PauseTiming();
    platform::replace_file(f.path(), original);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  const double total = json + fernet + file;
  state.counters["json_ms"] = json / n;
  state.counters["fernet_ms"] = fernet / n;
  state.counters["file_ms"] = file / n;
  state.counters["json_%"] = 100 * json / total;
  state.counters["fernet_%"] = 100 * fernet / total;
  state.counters["file_%"] = 100 * file / total;
}
BENCHMARK(BM_AppendEventBreakdown)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The file replacement without its flush, to show what the fsync costs on this disk.
void BM_WriteWithoutFlush(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const std::string token = platform::read_file(f.path());
  const std::string scratch = platform::join_path(jobs::JOBRESTORE_DIR(), "scratch.bin");
  for (auto _ : state) platform::write_file(scratch, token);
  platform::remove_file(scratch);
}
BENCHMARK(BM_WriteWithoutFlush)->Unit(benchmark::kMillisecond);

void BM_ReplaceFile(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const std::string token = platform::read_file(f.path());
  const std::string scratch = platform::join_path(jobs::JOBRESTORE_DIR(), "scratch.bin");
  for (auto _ : state) platform::replace_file(scratch, token);
  platform::remove_file(scratch);
}
BENCHMARK(BM_ReplaceFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
