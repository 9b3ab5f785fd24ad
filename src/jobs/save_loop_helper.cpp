// Saves two large records in turn as one job file, forever, so that a test can kill it in the
// middle of a save. Arguments: the job id and the number of route points per record. Prints
// one line once the first save is done. Stops by itself after a minute.
#include <cstdio>
#include <cstdlib>
#include <string>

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
  if (argc != 3) {
    std::fputs("usage: jobs_save_loop_helper JOB_ID ROUTE_POINTS\n", stderr);
    return 2;
  }
  try {
    const ferrowyn::Value id(argv[1]);
    const int points = std::atoi(argv[2]);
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
