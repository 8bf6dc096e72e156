#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <thread>

#include "tutil/argv.hpp"
#include "tutil/log.hpp"
#include "tutil/signals.hpp"
#include "tutil/strings.hpp"

namespace tutil {
namespace {

using Args = std::vector<std::string>;

TEST(ToArgv, Splits) {
  struct Case {
    std::string in;
    Args want;
  } cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"  ", {}},
      {"", {}},
      {"--set-config \"image format=RAW\"", {"--set-config", "image format=RAW"}},
      {"foo'bar baz'", {"foobar baz"}},
      {"\"it's\"", {"it's"}},
      {"a\\ b", {"a b"}},
      {"x \"\" y", {"x", "", "y"}},
      {"''", {""}},
      {"\ta\tb\t", {"a", "b"}},
      {"\"a\\\"b\"", {"a\"b"}},           // escape inside quotes
      {"'a\"b'", {"a\"b"}},               // the other quote is plain text inside quotes
      {"\\\\x", {"\\x"}},                  // escaped backslash starts an argument
      {"ab\"c d\"e f", {"abc de", "f"}},
      {"caf\xC3\xA9 \xE2\x82\xAC", {"caf\xC3\xA9", "\xE2\x82\xAC"}},
      {"--port=\"usb:001,004\" --capture-image-and-download", {"--port=usb:001,004", "--capture-image-and-download"}},
  };
  for (const auto& c : cases) {
    auto got = ToArgv(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << "in: " << c.in;
  }
}

TEST(ToArgv, Errors) {
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"abc\\", "Escape character at end string"},
      {"\\", "Escape character at end string"},
      {"'abc\\", "Escape character at end string"},
      {"'abc", "Starting quote has no ending quote."},
      {"a \"b", "Starting quote has no ending quote."},
      {"a'", "Starting quote has no ending quote."},
  };
  for (const auto& c : cases) {
    auto got = ToArgv(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().What(), c.error) << c.in;
  }
}

TEST(Strings, SubstringAfter) {
  struct Case {
    const char *s, *sep, *last, *first;
  } cases[] = {
      {"a-b-c", "-", "c", "b-c"},
      {"abc-", "-", "", ""},
      {"abc", "-", "", ""},
      {"a=b=c", "=", "c", "b=c"},
      {"abc", "", "", "abc"},
      {"", "-", "", ""},
      {"axis-accc8e123456", "-", "accc8e123456", "accc8e123456"},
      {"x::y::z", "::", "z", "y::z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubstringAfterLast(c.s, c.sep), c.last) << c.s << " / " << c.sep;
    EXPECT_EQ(SubstringAfterFirst(c.s, c.sep), c.first) << c.s << " / " << c.sep;
  }
}

TEST(Strings, SmallHelpers) {
  EXPECT_EQ(ToLower("AxIs-ACCC8E"), "axis-accc8e");
  EXPECT_EQ(ToUpper("ab1"), "AB1");
  EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(Trim("   "), "");
  // With a set of its own only those bytes go: a tab or a line end inside the set's reach stays.
  EXPECT_EQ(Trim("\"Nikon DSC D3200\" ", " \""), "Nikon DSC D3200");
  EXPECT_EQ(Trim("\t usb:001 \n", " "), "\t usb:001 \n");
  EXPECT_EQ(Trim("\r\n*** Error \n", "\n\r "), "*** Error");
  EXPECT_EQ(Trim("  ", " "), "");
  EXPECT_EQ(Trim("", " "), "");
  EXPECT_EQ(Split("a,,b", ","), (Args{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (Args{""}));
  EXPECT_EQ(Join({"a", "b", "c"}, ","), "a,b,c");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(ReplaceAll("1.0.820", ".", "_"), "1_0_820");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_TRUE(HasPrefix("--pd=/data", "--pd"));
  EXPECT_FALSE(HasPrefix("-pd", "--pd"));
  EXPECT_TRUE(HasSuffix("x.jpg", ".jpg"));
  EXPECT_TRUE(Contains("--pdx", "--pd"));
  EXPECT_FALSE(Contains("abc", "d"));
}

TEST(Sequences, FindFirstAndIndex) {
  std::vector<int> v{1, 4, 6, 9};
  auto even = [](int x) { return x % 2 == 0; };
  auto big = [](int x) { return x > 100; };
  EXPECT_EQ(FindFirst(v, even), std::optional<int>(4));
  EXPECT_EQ(FindFirst(v, big), std::nullopt);
  EXPECT_EQ(FindIndex(v, even), 1);
  EXPECT_EQ(FindIndex(v, big), -1);
  std::vector<int> empty;
  EXPECT_EQ(FindIndex(empty, even), -1);
  EXPECT_EQ(FindFirst(empty, even), std::nullopt);
  std::list<std::string> names{"ch1", "ch2"};
  EXPECT_EQ(FindFirst(names, [](const std::string& s) { return s == "ch2"; }), std::optional<std::string>("ch2"));
}

// The signal routing changes process-wide signal handling, so it runs in a child process.
void SignalScenario() {
  ScopedLogCapture capture;
  std::atomic<int> calls{0};
  std::atomic<bool> inHandler{false};
  AttachSignals("zsw", [&] {
    int n = ++calls;
    if (n == 1) {
      // A signal arriving while the handler runs is dropped.
      kill(getpid(), SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    inHandler = false;
  });
  auto waitCalls = [&](int n) {
    for (int i = 0; i < 500 && calls < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  kill(getpid(), SIGTERM);
  waitCalls(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(getpid(), SIGINT);
  waitCalls(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> want = {"Got zsw signal: terminated ", "Got zsw signal: interrupt "};
  if (calls != 2 || capture->Lines() != want) {
    fprintf(stderr, "calls=%d log=%s", calls.load(), capture->Text().c_str());
    _exit(1);
  }
  _exit(0);
}

TEST(Signals, RoutesTermAndIntAndDropsDuringHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SignalScenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tutil
