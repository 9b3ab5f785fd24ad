// Peak memory of one REST reply: what the largest replies the client takes cost the tracker while
// the login, the job upload and the update check read them, for the shapes that cost the most
// per byte (tiny numbers, empty lists and maps, deep nesting, many keys) and for a long text.
//
// Each figure comes from a fresh child process with the tracker's heap settings: its peak
// resident size (VmHWM, reset to the resident size right before the call) minus its resident size
// before the call, so the figure holds the body, the parse and everything the call makes of it.
// The service is a fake HTTPS client that hands the body over as libcurl does, 16 KiB at a time,
// and refuses it beyond kMaxReplyBytes as the real client does, so a larger reply shows what its
// refusal costs. Figures are the min and median of five children, in MB (10^6 bytes); the goal
// is 64 MB at most.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "platform/platform.hpp"
#include "server/api.hpp"
#include "server/updater.hpp"
#include "shared/core.hpp"
#include "shared/failure.hpp"
#include "shared/value.hpp"
#include "testing/costly_replies.hpp"

namespace {

namespace server = ferrowyn::server;
using ferrowyn::Map;
using ferrowyn::Value;

const std::string& root() {
  static const std::string r = "/tmp/ferrowyn-reply-bench-" + std::to_string(::getpid());
  return r;
}

struct Call {
  const char* name;
  std::function<void()> run;
};

const std::vector<Call>& calls() {
  static const std::vector<Call> all = {
      {"login",
       [] {
         server::auth(Value("ticket"), Value(76561198000000001LL), Value(Map{{"name", "eut2"}}),
                      "0.6.41-beta");
       }},
      {"upload",
       [] {
         try {
           server::submitJob(Value(Map{{"object", "job"}, {"uuid", "bench"}}), Value("bench"),
                             Value("token"));
         } catch (const std::exception&) {
           // Refused, or accepted without a job file to delete: the reply was read either way.
         }
       }},
      {"update check", [] { server::update_handler("0.6.41-beta"); }},
  };
  return all;
}

long status_kb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0) kb = std::strtol(line + n, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

struct Memory {
  long before_kb = -1;
  long peak_kb = -1;
};

// In a fresh child: the call over a reply of the shape, with the child's memory before it and
// its peak during it.
Memory measure_in_child(const Call& call, const ferrowyn::testing::ReplyShape& shape,
                        size_t bytes) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The update check logs its failure; the bench prints only its figures.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ferrowyn::testing::PieceService service(shape, bytes);
    Memory m;
    m.before_kb = status_kb("VmRSS:");
    if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", clear);  // resets VmHWM to the resident size
      std::fclose(clear);
    }
    call.run();
    m.peak_kb = status_kb("VmHWM:");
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

double mb(long kb) { return static_cast<double>(kb) * 1024 / 1e6; }

void report(size_t bytes, int runs) {
  std::printf("\nReply of %zu bytes (bound %zu): peak cost of the call in MB, min / median of %d\n",
              bytes, server::kMaxReplyBytes, runs);
  std::printf("  %-26s", "shape");
  for (const Call& call : calls()) std::printf("  %17s", call.name);
  std::printf("\n");
  double worst = 0;
  std::vector<long> before;
  for (const ferrowyn::testing::ReplyShape& shape : ferrowyn::testing::costly_reply_shapes()) {
    std::printf("  %-26s", shape.name);
    for (const Call& call : calls()) {
      std::vector<long> cost;
      for (int run = 0; run < runs; ++run) {
        const Memory m = measure_in_child(call, shape, bytes);
        cost.push_back(m.peak_kb - m.before_kb);
        before.push_back(m.before_kb);
      }
      std::sort(cost.begin(), cost.end());
      std::printf("  %7.1f / %7.1f", mb(cost.front()), mb(cost[cost.size() / 2]));
      worst = std::max(worst, mb(cost[cost.size() / 2]));
    }
    std::printf("\n");
  }
  std::sort(before.begin(), before.end());
  std::printf("  worst median: %.1f MB (goal: at most 64), over a child resident at %.1f MB\n",
              worst, mb(before[before.size() / 2]));
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ProgramData", root().c_str(), 1);
  ferrowyn::core::reload_paths();
  std::filesystem::create_directories(root() + "/Ferrowyn");
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  // The largest reply taken, and the 8 MiB list of zeros that once cost hundreds of MB.
  report(server::kMaxReplyBytes, runs);
  if (server::kMaxReplyBytes != size_t{8} << 20) report(size_t{8} << 20, runs);
  std::filesystem::remove_all(root());
  return 0;
}
