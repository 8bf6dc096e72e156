// Every retry ladder of the worker, read through its value: the first delays, the top and the
// number of retries. A change of a ladder shows here first; the tests of each subsystem pin what
// the climb does (the client's retry table, the upload's deadlines, the ping's waits, the tunnel
// supervisor's pauses, the source loop's error delays).
#include <gtest/gtest.h>

#include <vector>

#include "proxy/tunnel.hpp"
#include "tutil/retry.hpp"
#include "zddriver/ping.hpp"
#include "zddriver/source_loop.hpp"
#include "zddriver/upload.hpp"
#include "zindor-apis-v2/client/client.hpp"

using namespace std::chrono_literals;
using tutil::Duration;
using tutil::RetryLadder;

namespace {

TEST(RetryLadders, FirstDelaysTopAndRetriesOfEachLadder) {
  struct Case {
    const char* name;
    RetryLadder ladder;
    std::vector<Duration> first;  // Delay(0), Delay(1), ...
    Duration top;                 // Last()
    int retries;                  // RetryLadder::kUnlimited: the ladder sets no count
  };
  const Case cases[] = {
      {"REST client back-off (defaults)",
       zindorapisv2::NewWithBaseURI("https://127.0.0.1").BackOff(),
       {30s, 60s, 120s, 240s},
       Duration(9'200'000'000s),
       3},
      {"upload deadlines", zddriver::kUploadDeadlines, {30s, 120s, 300s, 600s, 600s}, 600s, RetryLadder::kUnlimited},
      {"ping waits in a cycle", zddriver::kPingRetryWaits, {15s, 30s, 45s}, tutil::kMaxDuration, 3},
      {"tunnel dial pauses", proxy::kDialPauses, {10s, 2min, 2min}, 2min, RetryLadder::kUnlimited},
      {"capture error retry delays",
       zddriver::kErrorRetryDelays,
       {60s, 120s, 300s, 300s},
       300s,
       RetryLadder::kUnlimited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Duration> got;
    for (size_t i = 0; i < c.first.size(); i++) got.push_back(c.ladder.Delay(static_cast<int>(i)));
    EXPECT_EQ(got, c.first);
    EXPECT_EQ(c.ladder.Last(), c.top);
    EXPECT_EQ(c.ladder.Retries(), c.retries);
  }
}

// The climbs that keep only the delay reached: the upload's learnt deadline and the tunnel's
// pause after a dial failure that calls for the long one.
TEST(RetryLadders, StoredDelaysClimbStepByStep) {
  std::vector<Duration> upload{zddriver::kUploadDeadlines.Delay(0)};
  while (upload.back() < zddriver::kUploadDeadlines.Last())
    upload.push_back(zddriver::kUploadDeadlines.After(upload.back()));
  EXPECT_EQ(upload, (std::vector<Duration>{30s, 120s, 300s, 600s}));
  EXPECT_EQ(proxy::kDialPauses.After(proxy::kDialPauses.Delay(0)), Duration(2min));
  EXPECT_EQ(zddriver::kErrorRetryStepAge, Duration(10min));
}

}  // namespace
