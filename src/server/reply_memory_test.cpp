// What the largest replies the REST client takes cost on the heap while the login, the job upload
// and the update check read them. The program counts every operator new of its own, so it is a
// test binary of its own; the resident figures, with the heap's overhead and the blocks that
// growth leaves behind, are in bench/reply_bench.cpp.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "server/api.hpp"
#include "server/updater.hpp"
#include "shared/core.hpp"
#include "shared/failure.hpp"
#include "testing/testing.hpp"

namespace {

// Bytes held through operator new now, and the most held since the last reset.
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted_new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t live =
      g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted_new(n); }
void* operator new[](size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, size_t) noexcept { counted_delete(p); }

namespace ferrowyn::server {
namespace {

// The goal is 64 MB of resident memory for one reply. The heap is held to half of it: the blocks
// that the reader's lists free as they grow stay resident beside the larger ones that replace
// them (the bench has 36 MB resident for 22 MB of heap at the peak).
constexpr size_t kReplyHeapGoal = 32'000'000;

// A reply of exactly kMaxReplyBytes: head, as many units as fit, blanks, tail.
struct Shape {
  const char* name;
  std::string head;
  std::function<std::string(size_t)> unit;
  std::string tail;
};

// Hands the reply over as libcurl's write callback receives it, 16 KiB at a time, so that the
// body grows as it does in the real client.
class PieceService final : public HttpClient {
 public:
  explicit PieceService(const Shape& shape) : shape_(shape) { set_http_client(this); }
  ~PieceService() override { set_http_client(nullptr); }
  PieceService(const PieceService&) = delete;
  PieceService& operator=(const PieceService&) = delete;

  HttpResponse send(const HttpRequest&) override {
    constexpr size_t kPiece = 16 << 10;
    std::string body;
    std::string piece = shape_.head;
    size_t left = kMaxReplyBytes - shape_.head.size() - shape_.tail.size();
    auto hand_over = [&](bool all) {
      while (piece.size() >= kPiece || (all && !piece.empty())) {
        const size_t n = std::min(piece.size(), kPiece);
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
    EXPECT_EQ(body.size(), kMaxReplyBytes);
    return {200, std::move(body)};
  }

 private:
  const Shape& shape_;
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

// The shapes that cost the most per byte, and a long text for comparison.
TEST(ReplyMemory, LargestRepliesStayWithinTheGoal) {
  testing::TempDir root;
  testing::ScopedEnv program_data("ProgramData", root.path());
  core::reload_paths();
  const std::string deep = repeated("[", 999) + repeated("]", 999) + ",";
  const Shape shapes[] = {
      {"list of zeros", "[", [](size_t) { return std::string("0,"); }, "0]"},
      {"list of empty lists", "[", [](size_t) { return std::string("[],"); }, "[]]"},
      {"list of empty maps", "[", [](size_t) { return std::string("{},"); }, "{}]"},
      {"list of one-zero lists", "[", [](size_t) { return std::string("[0],"); }, "0]"},
      {"list of empty texts", "[", [](size_t) { return std::string("\"\","); }, "0]"},
      {"lists nested 1000 deep", "[", [&deep](size_t) { return deep; }, "0]"},
      {"map of many keys", "{", key_of, "\"\":0}"},
      {"one long text", "\"", [](size_t) { return std::string(4096, 'a'); }, "\""},
  };
  const struct {
    const char* name;
    std::function<void()> run;
  } calls[] = {
      {"login",
       [] {
         LoginResult r = auth(Value("ticket"), Value(76561198000000001LL),
                              Value(Map{{"name", "eut2"}}), "0.6.41-beta");
         EXPECT_EQ(r.status, Value(false));
       }},
      {"upload",
       [] {
         // None of the replies holds "error": accepted, with no job file to delete.
         EXPECT_THROW(submitJob(Value(Map{{"uuid", "u"}}), Value("u"), Value("token")), Failure);
       }},
      {"update check", [] { EXPECT_TRUE(update_handler("0.6.41-beta").is_null()); }},
  };
  size_t most = 0;
  for (const Shape& shape : shapes) {
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(shape.name) + ", " + call.name);
      PieceService service(shape);
      const size_t before = g_live.load();
      g_peak.store(before);
      call.run();
      const size_t cost = g_peak.load() - before;
      EXPECT_LE(cost, kReplyHeapGoal);
      most = std::max(most, cost);
    }
  }
  // The figure, for whoever changes the bound or the reader.
  std::printf("most heap held for one reply of %zu bytes: %.1f MB\n", kMaxReplyBytes, most / 1e6);
  core::reload_paths();
}

}  // namespace
}  // namespace ferrowyn::server
