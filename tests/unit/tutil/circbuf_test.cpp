/*
 * Checks the ring buffer made by NewBuffer and the MemLog text log, which puts a UTC time before
 * each write. The buffer tests follow content and counters across wraps, where old bytes drop out
 * but still count as written. The MemLog tests put a fake clock in force before the first write,
 * so the stamps, and with them the exact text and line lengths, are known.
 */
#include "tutil/circbuf.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tutil/clock.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"

namespace tutil {
namespace {

TEST(Buffer, RejectsNonPositiveSize) {
  for (int64_t size : {0, -5}) {
    auto b = NewBuffer(size);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().What(), "Size must be positive");
  }
}

TEST(Buffer, WritesKeepTheLastBytes) {
  // Each step writes into the same buffer and checks content and counters.
  struct Step {
    std::string write;
    std::string want;
    // Running total with dropped bytes included: 3 + 12 = 15 after the second write of the first
    // case.
    int64_t written;
  };
  struct Case {
    int64_t size;
    std::vector<Step> steps;
  } cases[] = {
      {10, {{"abc", "abc", 3}, {"0123456789AB", "23456789AB", 15}}},
      {4, {{"abcd", "abcd", 4}, {"ef", "cdef", 6}, {"", "cdef", 6}, {"ghijklmnop", "mnop", 16}}},
      {1, {{"x", "x", 1}, {"yz", "z", 3}}},
      {5, {{"ab", "ab", 2}, {"cd", "abcd", 4}, {"e", "abcde", 5}, {"f", "bcdef", 6}}},
  };
  for (const auto& c : cases) {
    auto b = NewBuffer(c.size);
    ASSERT_TRUE(b.has_value());
    for (const auto& s : c.steps) {
      // The whole input length is reported even when only its tail fits: 10 for "ghijklmnop" at
      // size 4.
      EXPECT_EQ(b->Write(s.write), static_cast<int64_t>(s.write.size()));
      EXPECT_EQ(b->String(), s.want) << "size " << c.size << " after '" << s.write << "'";
      EXPECT_EQ(b->TotalWritten(), s.written);
      EXPECT_EQ(b->Size(), c.size);
    }
  }
}

TEST(Buffer, ExactFillReturnsStorageAndResetEmpties) {
  auto b = NewBuffer(4);
  b->Write("abcd");
  // A view into the buffer's own storage: the next write changes its text, so later only its
  // address is compared.
  std::string_view all = b->Bytes();
  EXPECT_EQ(all, "abcd");
  b->Write("wxyz");  // wraps to cursor 0 again: still no rotation needed
  EXPECT_EQ(b->Bytes(), "wxyz");
  EXPECT_EQ(b->Bytes().data(), all.data()) << "content at index 0 is returned without a copy";
  b->Reset();
  EXPECT_EQ(b->Bytes(), "");
  EXPECT_EQ(b->TotalWritten(), 0);
  b->Write("q");
  EXPECT_EQ(b->String(), "q");
}

TEST(MemLog, StampsEachWriteWithUtcTime) {
  // The 700 ms do not show in the stamp: the seconds are cut, not rounded up to 52.
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 3, 15, 51, 700000000));
  MemLog m(0);
  EXPECT_EQ(m.String(), "");
  m.Write("hello\n");
  EXPECT_EQ(m.String(), "2026/12/19 03:15:51 hello\n");
  EXPECT_EQ(m.String().size(), 26u);
  clock->Advance(std::chrono::hours(21));
  m.Write("next\n");
  EXPECT_EQ(m.String(), "2026/12/19 03:15:51 hello\n2026/12/20 00:15:51 next\n");
  m.Close();
  // Closing keeps the text readable; the second line is one byte shorter, 26 + 25 = 51.
  EXPECT_EQ(m.String().size(), 26u * 2 - 1);
}

TEST(MemLog, CapacityDefaultsAndWraps) {
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 3, 15, 51));
  struct Case {
    int maxSize;
    size_t capacity;
  } cases[] = {{0, 10240}, {-3, 10240}, {100, 100}, {10240, 10240}};
  for (const auto& c : cases) {
    MemLog m(c.maxSize);
    std::string line(99, 'x');
    line += '\n';
    // Each write stores 20 + 100 = 120 bytes, 24000 in all, so even the largest capacity
    // overflows.
    for (int i = 0; i < 200; i++) m.Write(line);
    std::string s = m.String();
    EXPECT_EQ(s.size(), c.capacity) << c.maxSize;
    EXPECT_EQ(s.back(), '\n');
  }
}

TEST(MemLog, IsALoggerTargetWithOnePrefixPerLine) {
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 3, 15, 51));
  ScopedLogCapture capture;  // restores the logger's targets afterwards
  auto mem = std::make_shared<MemLog>(10240);
  GetLogger().AddSink(mem);
  Logf("Frm %s, Ch %d", "up", 2);
  Logln("FI", 3, true);
  EXPECT_EQ(mem->String(), "2026/12/19 03:15:51 Frm up, Ch 2\n2026/12/19 03:15:51 FI 3 true\n");
  EXPECT_EQ(capture->Lines(), (std::vector<std::string>{"Frm up, Ch 2", "FI 3 true"}));
}

TEST(MemLog, ConcurrentWritersKeepLinesWhole) {
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 3, 15, 51));
  // Must hold all 4 * 500 * 31 = 62000 bytes: a wrap would cut a line and shift the 31-byte steps
  // below.
  MemLog m(1 << 20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) m.Write(std::string(10, static_cast<char>('a' + t)) + "\n");
    });
  for (auto& th : threads) th.join();
  std::string s = m.String();
  EXPECT_EQ(s.size(), 4u * 500 * 31);
  for (size_t pos = 0; pos < s.size(); pos += 31) {
    std::string line = s.substr(pos, 31);
    ASSERT_EQ(line.substr(0, 20), "2026/12/19 03:15:51 ");
    // Ten equal letters after the stamp show that no other thread's bytes got into the line.
    ASSERT_EQ(line.substr(20), std::string(10, line[20]) + "\n");
  }
}

}  // namespace
}  // namespace tutil
