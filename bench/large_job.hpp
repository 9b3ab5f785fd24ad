#pragma once

// The large running job record of the job-file benchmarks, and the temporary data folder it is
// stored in: a job created from a telemetry map (10 trailers), 300 events and 10,000 route points
// in temp_data. Its floats have at most four decimals, as the snapshot's have.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "shared/core.hpp"
#include "shared/value.hpp"
#include "telemetry/converter.hpp"
#include "telemetry/sdk.hpp"

namespace ferrowyn::bench {

inline constexpr int kEvents = 300;
inline constexpr int kRoutePoints = 10000;

inline Value fine_event(int i) {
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

// A data folder below FERROWYN_BENCH_DIR (default $TMPDIR or /tmp) for the life of the program,
// so the file operations measure that disk.
class BenchDataFolder {
 public:
  static BenchDataFolder& get() {
    static BenchDataFolder folder;
    return folder;
  }

 private:
  BenchDataFolder() {
    const char* base = std::getenv("FERROWYN_BENCH_DIR");
    if (base == nullptr) base = std::getenv("TMPDIR");
    std::string templ = std::string(base ? base : "/tmp") + "/ferrowyn-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    root_ = templ;
    ::setenv("ProgramData", root_.c_str(), 1);
    core::reload_paths();
    platform::make_directories(jobs::JOBRESTORE_DIR());
  }
  ~BenchDataFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

// The record, built once.
inline const Value& large_running_job() {
  static const Value kRecord = [] {
    BenchDataFolder::get();
    auto block = platform::make_memory_block(std::vector<unsigned char>(23700));
    telemetry::Converter converter(*block);
    telemetry::fetch(converter);
    Quiet quiet;
    Value record = jobs::get_first_generate_data(converter, Value("bench"), fine_event(0));
    List& events = record.at("data").at("events").as_list();
    for (int i = 1; i < kEvents; ++i) events.push_back(fine_event(i));
    List route;
    for (int i = 0; i < kRoutePoints; ++i) {
      route.push_back(Map{
          {"x", -31245.1234 + i * 0.75}, {"z", 18342.5678 - i * 0.5}, {"time", 1718114607 + i}});
    }
    record.at("data").at("temp_data").as_map().set("route", std::move(route));
    return record;
  }();
  return kRecord;
}

}  // namespace ferrowyn::bench
