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

namespace {

namespace server = ferrowyn::server;
using ferrowyn::Failure;
using ferrowyn::FailureKind;
using ferrowyn::Map;
using ferrowyn::Value;

const std::string& root() {
  static const std::string r = "/tmp/ferrowyn-reply-bench-" + std::to_string(::getpid());
  return r;
}

// A reply of `bytes` bytes: head, then unit(i) for i = 0, 1, ... as long as they fit, then
// separators of blanks and the tail. Written piece by piece, never held whole outside the body.
struct Shape {
  const char* name;
  std::string head;
  std::function<std::string(size_t)> unit;
  std::string tail;
};

std::string repeated(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// "k" and i in base 36, eight digits: unique keys of equal length.
std::string key_of(size_t i) {
  std::string key = "\"k00000000\":0,";
  for (int d = 8; d >= 1; --d, i /= 36) key[1 + d] = "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
  return key;
}

const std::vector<Shape>& shapes() {
  static const std::string deep = repeated("[", 999) + repeated("]", 999) + ",";
  static const std::vector<Shape> all = {
      {"list of zeros", "[", [](size_t) { return std::string("0,"); }, "0]"},
      {"list of empty lists", "[", [](size_t) { return std::string("[],"); }, "[]]"},
      {"list of empty maps", "[", [](size_t) { return std::string("{},"); }, "{}]"},
      {"list of one-zero lists", "[", [](size_t) { return std::string("[0],"); }, "0]"},
      {"list of one-member maps", "[", [](size_t) { return std::string("{\"a\":0},"); }, "0]"},
      {"list of empty texts", "[", [](size_t) { return std::string("\"\","); }, "0]"},
      {"lists nested 1000 deep", "[", [](size_t) { return deep; }, "0]"},
      {"map of many keys", "{", key_of, "\"\":0}"},
      {"one long text", "\"", [](size_t) { return std::string(4096, 'a'); }, "\""},
  };
  return all;
}

// Hands the reply over as libcurl's write callback receives it, up to kMaxReplyBytes.
class PieceService final : public server::HttpClient {
 public:
  PieceService(const Shape& shape, size_t bytes) : shape_(shape), bytes_(bytes) {
    server::set_http_client(this);
  }
  ~PieceService() override { server::set_http_client(nullptr); }
  PieceService(const PieceService&) = delete;
  PieceService& operator=(const PieceService&) = delete;

  server::HttpResponse send(const server::HttpRequest&) override {
    std::string body;
    std::string piece = shape_.head;
    size_t left = bytes_ - shape_.head.size() - shape_.tail.size();
    auto hand_over = [&](bool all) {
      while (piece.size() >= kPiece || (all && !piece.empty())) {
        const size_t n = std::min(piece.size(), kPiece);
        if (n > server::kMaxReplyBytes - body.size()) {
          throw Failure(FailureKind::kOther, "the reply is too large");
        }
        body.append(piece, 0, n);
        piece.erase(0, n);
      }
    };
    for (size_t i = 0;; ++i) {
      std::string unit = shape_.unit(i);
      if (unit.size() > left) break;
      piece += unit;
      left -= unit.size();
      hand_over(false);
    }
    piece.append(left, ' ');
    piece += shape_.tail;
    hand_over(true);
    return {200, std::move(body)};
  }

 private:
  static constexpr size_t kPiece = 16 << 10;  // CURL_MAX_WRITE_SIZE
  const Shape& shape_;
  const size_t bytes_;
};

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
Memory measure_in_child(const Call& call, const Shape& shape, size_t bytes) {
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
    PieceService service(shape, bytes);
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
  for (const Shape& shape : shapes()) {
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
