#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "tutil/clock.hpp"
#include "tutil/format.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"

namespace tutil {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, FiresOnceAndStaysFired) {
  StopSignal s;
  int calls = 0;
  auto h = s.Subscribe([&] { calls++; });
  EXPECT_FALSE(s.Fired());
  s.Fire();
  s.Fire();
  EXPECT_TRUE(s.Fired());
  EXPECT_EQ(calls, 1);
  s.Unsubscribe(h);
  int late = 0;
  s.Subscribe([&] { late++; });  // subscribing after the fire calls at once
  EXPECT_EQ(late, 1);
  // Every later wait ends at once, also on the system clock.
  EXPECT_FALSE(WaitFor(1h, &s));
  auto unsub = std::make_shared<StopSignal>();
  int never = 0;
  auto h2 = unsub->Subscribe([&] { never++; });
  unsub->Unsubscribe(h2);
  unsub->Fire();
  EXPECT_EQ(never, 0);
}

TEST(FakeClock, AutoAdvance) {
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 3, 0, 0));
  Time start = Now();
  EXPECT_TRUE(WaitFor(15s));
  EXPECT_TRUE(WaitFor(12min));
  EXPECT_TRUE(WaitFor(-5s));  // negative waits take no time
  EXPECT_EQ(Since(start), 12min + 15s);
  EXPECT_EQ(clock->TotalWaited(), 12min + 15s);
  EXPECT_EQ(clock->WaitCount(), 3);
  auto stop = NewStopSignal();
  stop->Fire();
  EXPECT_FALSE(WaitFor(1h, stop));
  EXPECT_EQ(Since(start), 12min + 15s) << "a fired stop signal ends the wait without time passing";
}

TEST(FakeClock, ManualModeDrivesThreads) {
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 3, 0, 0), false);
  std::atomic<int> done{0};
  std::atomic<bool> r10{false}, r20{true};
  std::thread a([&] {
    r10 = WaitFor(10s);
    done++;
  });
  auto stop = NewStopSignal();
  std::thread b([&] {
    r20 = WaitFor(20s, stop);
    done++;
  });
  ASSERT_TRUE(clock->AwaitWaiters(2));
  clock->Advance(9s);
  EXPECT_EQ(done, 0);
  clock->Advance(1s);
  a.join();
  EXPECT_TRUE(r10);
  EXPECT_EQ(done, 1);
  ASSERT_TRUE(clock->AwaitWaiters(1));
  stop->Fire();  // wakes the second wait before its deadline
  b.join();
  EXPECT_FALSE(r20);
  EXPECT_EQ(clock->Waiters(), 0);
  // Several threads on one stop signal all wake.
  std::vector<std::thread> many;
  auto stop2 = NewStopSignal();
  std::atomic<int> woken{0};
  for (int i = 0; i < 5; i++)
    many.emplace_back([&] {
      if (!WaitFor(1h, stop2)) woken++;
    });
  ASSERT_TRUE(clock->AwaitWaiters(5));
  stop2->Fire();
  for (auto& t : many) t.join();
  EXPECT_EQ(woken, 5);
}

// The wall clock may step (a board corrected by NTP); the monotonic clock only moves as time
// passes, and waits measure it.
TEST(FakeClock, WallStepsLeaveTheMonotonicClockAlone) {
  const Time t0 = FromCivilUTC(2026, 12, 19, 3, 0, 0);
  ScopedFakeClock clock(t0);
  struct Step {
    const char* what;
    std::function<void()> act;
    Duration wall, mono;  // where the two clocks stand afterwards, from their start
  } steps[] = {
      {"wait", [] { WaitFor(15s); }, 15s, 15s},
      {"advance", [&] { clock->Advance(45s); }, 1min, 1min},
      {"set forward", [&] { clock->Set(t0 + 1h); }, 1h, 1h},
      {"set back", [&] { clock->Set(t0 - 1h); }, -1h, 1h},
      {"step to 2100", [&] { clock->StepWall(Sub(FromCivilUTC(2100, 1, 1, 0, 0, 0), t0 - 1h)); },
       Sub(FromCivilUTC(2100, 1, 1, 0, 0, 0), t0), 1h},
      {"step back a day", [&] { clock->StepWall(-24h); }, Sub(FromCivilUTC(2099, 12, 31, 0, 0, 0), t0), 1h},
      {"wait again", [] { WaitFor(10s); }, Sub(FromCivilUTC(2099, 12, 31, 0, 0, 10), t0), 1h + 10s},
  };
  const MonoTime m0 = MonoNow();
  EXPECT_FALSE(IsZero(m0));
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(Sub(Now(), t0), s.wall) << s.what;
    EXPECT_EQ(Sub(MonoNow(), m0), s.mono) << s.what;
  }
}

TEST(FakeClock, ManualWaitsIgnoreWallSteps) {
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 3, 0, 0), false);
  std::atomic<bool> full{false}, done{false};
  std::thread t([&] {
    full = WaitFor(10s);
    done = true;
  });
  ASSERT_TRUE(clock->AwaitWaiters(1));
  clock->StepWall(100 * 365 * 24h);
  clock->StepWall(-200 * 365 * 24h);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done) << "a wall step ends no wait";
  clock->Advance(10s);
  t.join();
  EXPECT_TRUE(full);
}

// Auto-advance: a wait for another task's work lets work that takes no virtual time end it without
// time passing; virtual time the task waits itself moves on for the waiter too.
TEST(FakeClock, WaitForTaskLetsQuickWorkFinishFirst) {
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 3, 0, 0));
  struct Case {
    const char* what;
    Duration taskWaits;  // virtual time the task spends before it is done (< 0: never done)
    bool full;           // WaitForTask(10s) ran its whole time
    Duration passed;     // virtual time that passed for the waiter
  } cases[] = {
      {"quick work", 0s, false, 0s},
      {"work that waits 4 s", 4s, false, 4s},
      {"work that waits 30 s", 30s, true, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto done = NewStopSignal();
    const MonoTime start = MonoNow();
    std::thread task([&] {
      std::this_thread::sleep_for(30ms);  // real time: the task is slower than the waiter
      if (c.taskWaits > 0s) WaitFor(c.taskWaits);
      done->Fire();
    });
    EXPECT_EQ(clock->WaitForTask(10s, done.get()), c.full);
    task.join();
    EXPECT_EQ(Sub(MonoNow(), start), c.passed);
  }
  auto fired = NewStopSignal();
  fired->Fire();
  const MonoTime before = MonoNow();
  EXPECT_FALSE(clock->WaitForTask(1h, fired.get()));
  EXPECT_EQ(MonoNow(), before);
}

TEST(SystemClock, MonotonicReadingsMoveForward) {
  SystemClock c;
  MonoTime a = c.MonoNow();
  EXPECT_TRUE(c.Wait(2ms, nullptr));
  EXPECT_GE(Sub(c.MonoNow(), a), 2ms);
}

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s, %s", "a", std::string("b")), "a, b"},
      {Sprintf("%d|%5d|%-4d|%03d", 42, 7, 3, 5), "42|    7|3   |005"},
      {Sprintf("%v %v %v", 1.5, true, -3), "1.5 true -3"},
      {Sprintf("%f %.2f %.4f", 1.5, 2.0 / 3, 1536.0 / 1024), "1.500000 0.67 1.5000"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%x %X", 255, 255), "ff FF"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", 2min), "2m0s"},
      {Sprintf("%v", FromCivilUTC(2024, 3, 5, 14, 10, 0, 250000000)), "2024-03-05 14:10:00.25 +0000 UTC"},
      {Sprintf("%s", Error("outer", Error("inner"))), "outer: inner"},
      // A format made at run time is not checked: what does not fit shows in the text.
      {Sprintf(RuntimeFormat("%d")), "%!d(MISSING)"},
      {Sprintf(RuntimeFormat("x"), 1), "x%!(EXTRA 1)"},
      {Sprintf(RuntimeFormat("%d|%t"), "a", 2), "a|2"},
      {Sprintf(RuntimeFormat("%")), "%!(NOVERB)"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintln("Ch", 2, "up", 1.25), "Ch 2 up 1.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// %v of a float is the text std::to_chars gives without a format: the shortest digits that read
// back as the value, fixed or with an exponent, whichever is shorter (fixed on a tie); each form
// on its own as std::to_chars gives it with that format and no precision.
TEST(Format, FloatValueIsTheShortestTextOfToChars) {
  auto toChars = [](double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  };
  // Where the two forms change places, every exponent width, zeros, the ends of the range.
  const double edges[] = {0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 1.5, 10, 100, 1e4, 1e5, 1e6, 123456, 1234567,
                          1e15, 1e16, 1e21, 1e22, 1e100, 1e-4, 1e-5, 0.0001234, 0.000123, 3e-7, 12345.678,
                          123456789012345680.0, 2.5e-300, 5e-324, 4.9406564584124654e-324,
                          std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
  auto toCharsIn = [](double v, std::chars_format f) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, f);
    return std::string(buf, r.ptr);
  };
  auto allForms = [&](double v) {
    ASSERT_EQ(Sprintf("%v", v), toChars(v)) << toChars(v);
    ASSERT_EQ(ShortestFloatText(v, FloatForm::Fixed), toCharsIn(v, std::chars_format::fixed));
    ASSERT_EQ(ShortestFloatText(v, FloatForm::Scientific), toCharsIn(v, std::chars_format::scientific));
  };
  for (double v : edges) allForms(v);
  // Values of every magnitude, from random bit patterns, and short decimals that print in full.
  std::mt19937_64 rng(35);
  for (int i = 0; i < 20000; i++) {
    allForms(std::bit_cast<double>(rng()));
    allForms(static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) /
             static_cast<double>(std::uint64_t{1} << (rng() % 40)));
    if (::testing::Test::HasFailure()) break;  // one value is enough to show
  }
  EXPECT_EQ(Sprintln("up", 1e6, 0.0001), "up 1e+06 1e-04");
}

TEST(Logger, OneWritePerLinePerSinkAndPrefixModes) {
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 3, 15, 51));
  ScopedLogCapture capture;
  auto second = std::make_shared<CaptureSink>();
  GetLogger().AddSink(second);
  Logf("Frm up err, %s", "timeout");
  Logln("a", 1);
  Log("already ended\n");
  std::vector<std::string> want = {"Frm up err, timeout", "a 1", "already ended"};
  EXPECT_EQ(capture->Lines(), want) << "one write per line, line break added once";
  EXPECT_EQ(second->Lines(), want);

  GetLogger().SetPrefix(LogPrefix::UTCDateTime);
  Log("stamped");
  GetLogger().SetPrefix(LogPrefix::None);
  EXPECT_EQ(capture->Lines().back(), "2026/12/19 03:15:51 stamped");
}

TEST(Logger, ConcurrentLinesStayWhole) {
  ScopedLogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) Logf("thread %d line %d", t, i);
    });
  for (auto& th : threads) th.join();
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (auto& l : lines) EXPECT_EQ(l.rfind("thread ", 0), 0u) << l;
}

}  // namespace
}  // namespace tutil
