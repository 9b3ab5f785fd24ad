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
#include "testing/costly_replies.hpp"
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

// The shapes that cost the most per byte, and a long text for comparison.
TEST(ReplyMemory, LargestRepliesStayWithinTheGoal) {
  testing::TempDir root;
  testing::ScopedEnv program_data("ProgramData", root.path());
  core::reload_paths();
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
  for (const testing::ReplyShape& shape : testing::costly_reply_shapes()) {
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(shape.name) + ", " + call.name);
      testing::PieceService service(shape, kMaxReplyBytes);
      const size_t before = g_live.load();
      g_peak.store(before);
      call.run();
      const size_t cost = g_peak.load() - before;
      EXPECT_EQ(service.last_size(), kMaxReplyBytes);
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
