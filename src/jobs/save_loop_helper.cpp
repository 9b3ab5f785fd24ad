// Saves large records as one job file for the tests of an interrupted save.
//   jobs_save_loop_helper JOB_ID ROUTE_POINTS
//     saves record "A" and record "B" in turn until killed (at most a minute), and prints one
//     line once the first save is done;
//   jobs_save_loop_helper JOB_ID ROUTE_POINTS FILE_SIZE_LIMIT
//     saves record "B" once with files limited to FILE_SIZE_LIMIT bytes (a full disk) and
//     prints the failure's kind, or "saved".
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

#include "jobs/restore.hpp"
#include "platform/platform.hpp"
#include "shared/failure.hpp"

namespace {

ferrowyn::Value record(const char* marker, int points) {
  using ferrowyn::List;
  using ferrowyn::Map;
  using ferrowyn::Value;
  List route;
  route.reserve(static_cast<size_t>(points));
  const double shift = marker[0] == 'A' ? 0.25 : 0.5;
  for (int i = 0; i < points; ++i) {
    route.push_back(Map{{"x", i * 1.5 + shift}, {"z", -i * 2.25 - shift}, {"time", i}});
  }
  return Value(Map{{"type", "job.restore"}, {"marker", marker}, {"route", std::move(route)}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fputs("usage: jobs_save_loop_helper JOB_ID ROUTE_POINTS [FILE_SIZE_LIMIT]\n", stderr);
    return 2;
  }
  const ferrowyn::Value id(argv[1]);
  const int points = std::atoi(argv[2]);
  if (argc == 4) {
    const ferrowyn::Value b = record("B", points);
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = std::strtoull(argv[3], nullptr, 10);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    try {
      ferrowyn::jobs::save_job(id, b);
      std::puts("saved");
    } catch (const ferrowyn::Failure& f) {
      std::puts(std::string(ferrowyn::failure_kind_name(f.kind())).c_str());
    }
    return 0;
  }
  try {
    const ferrowyn::Value records[] = {record("A", points), record("B", points)};
    const double until = ferrowyn::platform::clock().now() + 60;
    for (int i = 0; ferrowyn::platform::clock().now() < until; ++i) {
      ferrowyn::jobs::save_job(id, records[i % 2]);
      if (i == 0) {
        std::puts("saved");
        std::fflush(stdout);
      }
    }
  } catch (const ferrowyn::Failure& f) {
    std::fputs(f.diagnostic().c_str(), stderr);
    return 1;
  }
  return 0;
}
