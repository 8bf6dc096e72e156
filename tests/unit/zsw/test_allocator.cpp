// The worker's allocator settings: however many threads allocate at the same time, the number of
// allocator arenas (each keeps its own free memory for good) stays at the worker's limit; free
// memory goes back to the system on request.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zsw/allocator.hpp"

namespace {

// The arenas the allocator reports: one <heap nr="N"> element each.
int ArenaCount() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = ::open_memstream(&buf, &len);
  if (f == nullptr) return -1;
  ::malloc_info(0, f);
  std::fclose(f);
  std::string xml(buf, len);
  std::free(buf);
  int n = 0;
  for (size_t p = xml.find("<heap nr="); p != std::string::npos; p = xml.find("<heap nr=", p + 1)) n++;
  return n;
}

// `threads` threads that each allocate while all of them are running.
void AllocateFromThreadsAtOnce(int threads) {
  std::barrier sync(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) {
    pool.emplace_back([&sync] {
      sync.arrive_and_wait();
      void* p = std::malloc(4096);
      sync.arrive_and_wait();
      std::free(p);
    });
  }
  for (auto& t : pool) t.join();
}

// Runs in a fresh process (the death test re-runs this test alone), so no arena exists yet.
// Unlimited, the allocator's limit is set high on purpose (its default depends on the cores and
// on MALLOC_ARENA_MAX in the environment).
[[noreturn]] void CountArenasAfterThreads(bool limited) {
  if (limited) {
    zsw::LimitAllocatorArenas();
  } else {
    ::mallopt(M_ARENA_MAX, 64);
  }
  AllocateFromThreadsAtOnce(16);
  int n = ArenaCount();
  std::fprintf(stderr, "arenas: %d\n", n);
  std::_Exit(n < 0 ? 255 : n);
}

TEST(Allocator, ArenasStayAtTheLimitWhateverTheThreads) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator has no arenas";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto atMost = [](int limit) {
    return [limit](int status) { return WIFEXITED(status) && WEXITSTATUS(status) >= 1 && WEXITSTATUS(status) <= limit; };
  };
  auto moreThan = [](int limit) { return [limit](int status) { return WIFEXITED(status) && WEXITSTATUS(status) > limit; }; };
  // Without the limit, sixteen threads allocating at once get arenas of their own (the check sees
  // growth). Now and then a loaded machine makes the allocator fall back to a shared arena, so
  // the control case runs a few times and must show growth at least once; the limited case below
  // must hold every time. Every try runs (no early end): a death test's child finds its
  // statement by counting the death tests before it.
  int growthSeen = 0;
  for (int attempt = 0; attempt < 5; attempt++) {
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter quiet(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      EXPECT_EXIT(CountArenasAfterThreads(false), moreThan(zsw::kMaxAllocatorArenas), "arenas: ");
    }
    if (failures.size() == 0) growthSeen++;
  }
  EXPECT_GE(growthSeen, 1) << "without the limit, sixteen threads never got more than "
                           << zsw::kMaxAllocatorArenas << " arenas";
  EXPECT_EXIT(CountArenasAfterThreads(true), atMost(zsw::kMaxAllocatorArenas), "arenas: ");
}

}  // namespace

namespace {

// Anonymous resident memory of this process in KiB (RssAnon of /proc/self/status).
long AnonymousKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "RssAnon: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Freed memory in the middle of the heap stays resident until it is handed back: a burst of
// small allocations freed again, all but one block at the end that keeps the heap's top in use
// (so the allocator's own trimming at the top cannot return it).
TEST(Allocator, ReturningFreeMemoryHandsBackWhatABurstLeftBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own free memory";
#endif
  constexpr int kBlocks = 32 * 1024;  // 32 MiB of 1 KiB blocks, below the mmap threshold
  std::vector<char*> blocks;
  blocks.reserve(kBlocks);
  for (int i = 0; i < kBlocks; i++) {
    char* p = static_cast<char*>(std::malloc(1024));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5a, 1024);  // make the pages resident
    blocks.push_back(p);
  }
  for (int i = 0; i + 1 < kBlocks; i++) std::free(blocks[i]);
  const long before = AnonymousKiB();
  zsw::ReturnFreeMemory();
  const long after = AnonymousKiB();
  std::free(blocks.back());
  ASSERT_GT(before, 0);
  EXPECT_LT(after, before - 16 * 1024) << "RssAnon " << before << " KiB -> " << after << " KiB";
}

}  // namespace
