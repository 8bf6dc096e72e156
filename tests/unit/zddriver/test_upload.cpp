// Frame upload: the deadline ladder with the connection re-test, previews without connection,
// rejected frames, historical frames and the exact failure lines.
#include "test_upload_fakes.hpp"
#include "zddriver/upload.hpp"

namespace roadtest {
namespace {

using zddriver::UploadAs;
using zddriver::uploadPayload;

class UploadTest : public RoadTest {};

TEST_F(UploadTest, TimeOutThenRetestOkThenSuccessLearnsTheLongerDeadline) {
  auto ch = Channel("1");
  sender->Push(Step::TimesOut());
  sender->Push(Step::Ok());
  auto r = uploadPayload(*ch, "jpegbytes", drivertest::T0(), UploadAs::FeedFrame);
  EXPECT_TRUE(r.accepted);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(sender->UploadTimeouts(), (std::vector<tutil::Duration>{30s, 120s}));
  EXPECT_EQ(ch->broadcastTimeoutLearned.load(), tutil::Duration(120s));
  EXPECT_EQ(Count("Frm up err, timeout, retrying, "), 1);
  EXPECT_TRUE(Has(", TT:  30s , NewTimeout:  2m0s 1"));
  // The next upload of the channel starts with what it learnt.
  sender->Push(Step::Ok());
  EXPECT_TRUE(uploadPayload(*ch, "jpegbytes", drivertest::T0(), UploadAs::FeedFrame).accepted);
  EXPECT_EQ(sender->UploadTimeouts().back(), tutil::Duration(120s));
}

// The service answers 503 and asks for a wait longer than the call has left (in seconds, or as a
// far date). The call does not sit out its deadline: it ends at once with the 503, which is no
// time-out, so no longer deadline is learnt and the caller gets the frame back to buffer or retry.
TEST_F(UploadTest, RetryAfterBeyondTheDeadlineEndsTheCallAtOnceWithoutLearning) {
  api::FeedAPIClient fc = *d->clients.FeedWithAuth();
  fc.RetryAttempts = 3;  // the client's own retries are on here
  d->clients.SetFeedWithAuth(std::make_shared<const api::FeedAPIClient>(fc));
  for (const char* retryAfter : {"3600", "Fri, 31 Dec 2100 23:59:59 GMT"}) {
    SCOPED_TRACE(retryAfter);
    log->Clear();
    auto ch = Channel("1");
    Step busy = Step::Status(503);
    busy.headers = {{"Retry-After", retryAfter}};
    sender->Push(busy);
    const tutil::Time start = tutil::Now();
    const size_t before = sender->Uploads().size();
    auto r = uploadPayload(*ch, "jpegbytes", drivertest::T0(), UploadAs::FeedFrame);
    EXPECT_FALSE(r.accepted);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->What().find("StatusCode=503"), std::string::npos) << r.error->What();
    EXPECT_EQ(tutil::Now(), start);  // no time spent waiting
    EXPECT_EQ(sender->Uploads().size(), before + 1);
    EXPECT_EQ(ch->broadcastTimeoutLearned.load(), tutil::Duration(0));
    EXPECT_FALSE(Has("timeout"));
    EXPECT_EQ(Count("Frm up err, "), 1);
    EXPECT_TRUE(Has(", FUAT:  0s , Timeout:  30s 1")) << log->Text();
  }
}

// The service answers 503 without Retry-After and the client's own back-off (30 s) runs inside
// the upload's first deadline (30 s), which ends that wait. The link answered: this is the
// service's error status, not a time-out. One failure line naming the 503, no retry with a
// longer deadline, nothing learnt.
TEST_F(UploadTest, ErrorStatusWhoseBackOffRunsIntoTheDeadlineIsNoTimeOut) {
  api::FeedAPIClient fc = *d->clients.FeedWithAuth();
  fc.RetryAttempts = 3;  // the client's own retries are on here
  d->clients.SetFeedWithAuth(std::make_shared<const api::FeedAPIClient>(fc));
  auto ch = Channel("1");
  sender->Push(Step::Status(503));
  sender->Push(Step::Ok());  // what a retry would get
  const tutil::Time start = tutil::Now();
  auto r = uploadPayload(*ch, "jpegbytes", drivertest::T0(), UploadAs::FeedFrame);
  EXPECT_FALSE(r.accepted);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->What().find("StatusCode=503"), std::string::npos) << r.error->What();
  EXPECT_EQ(tutil::Now() - start, tutil::Duration(30s));  // the back-off, cut by the deadline
  EXPECT_EQ(sender->UploadTimeouts(), (std::vector<tutil::Duration>{30s}));
  EXPECT_EQ(ch->broadcastTimeoutLearned.load(), tutil::Duration(0));
  EXPECT_EQ(Count("timeout, retrying,"), 0) << log->Text();
  EXPECT_EQ(Count("Frm up err, zindorapisv2.FeedAPIClient#FrameSet: Failure sending request: StatusCode=503 "), 1)
      << log->Text();
  EXPECT_TRUE(Has(", FUAT:  30s , Timeout:  30s 1")) << log->Text();
}

TEST_F(UploadTest, KeepsTimingOutThroughTheLadderAndStopsAt600) {
  auto ch = Channel("1");
  for (int i = 0; i < 5; i++) sender->Push(Step::TimesOut());
  auto r = uploadPayload(*ch, "x", drivertest::T0(), UploadAs::FeedFrame);
  EXPECT_FALSE(r.accepted);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(sender->UploadTimeouts(), (std::vector<tutil::Duration>{30s, 120s, 300s, 600s}));
  EXPECT_EQ(ch->broadcastTimeoutLearned.load(), tutil::Duration(600s));
  EXPECT_EQ(Count("timeout, retrying,"), 3);
  EXPECT_EQ(Count(", FUAT: "), 1);
  EXPECT_TRUE(Has(", Timeout:  10m0s 1"));
  // Already at 600 s: one attempt, not retried.
  log->Clear();
  sender->Push(Step::TimesOut());
  EXPECT_TRUE(uploadPayload(*ch, "x", drivertest::T0(), UploadAs::FeedFrame).error);
  EXPECT_EQ(sender->UploadTimeouts().size(), 5u);
  EXPECT_EQ(Count("timeout, retrying,"), 0);
  EXPECT_EQ(Count("Frm up err, zindorapisv2.FeedAPIClient#FrameSet: "), 1);
  EXPECT_TRUE(Has("context deadline exceeded"));
}

TEST_F(UploadTest, FailedRetestEndsTheCallAtOnce) {
  auto ch = Channel("1");
  // The last test of the connection is old, so the re-test really asks the service.
  clock->Advance(6min);
  sender->Push(Step::TimesOut());
  sender->PushPing(Step::Refuse());
  auto r = uploadPayload(*ch, "x", drivertest::T0(), UploadAs::FeedFrame);
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(d->conn.Reached());
  EXPECT_EQ(sender->Pings(), 1);
  EXPECT_EQ(sender->UploadTimeouts().size(), 1u);
  EXPECT_EQ(Count("Frm up err, timeout, no conn. waiting to retry, no ZS conn. on retest, "), 1);
  EXPECT_TRUE(Has(", Timeout:  30s 1"));
  EXPECT_EQ(ch->broadcastTimeoutLearned.load(), tutil::Duration(0));
}

TEST_F(UploadTest, LearntDeadlineAppliesOnlyWithConnection) {
  auto ch = Channel("1");
  ch->broadcastTimeoutLearned.store(300s);
  sender->Push(Step::Ok());
  EXPECT_TRUE(uploadPayload(*ch, "x", drivertest::T0(), UploadAs::FeedFrame).accepted);
  SetConn(false);
  sender->Push(Step::Refuse());
  auto r = uploadPayload(*ch, "x", drivertest::T0(), UploadAs::FeedFrame);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(sender->UploadTimeouts(), (std::vector<tutil::Duration>{300s, 30s}));
  EXPECT_EQ(Count("Frm up err, no conn. waiting to retry, "), 1);
  EXPECT_TRUE(Has("connection refused"));
  // A time-out without connection is not retried either.
  sender->Push(Step::TimesOut());
  EXPECT_TRUE(uploadPayload(*ch, "x", drivertest::T0(), UploadAs::FeedFrame).error);
  EXPECT_EQ(sender->UploadTimeouts().size(), 3u);
}

TEST_F(UploadTest, PreviewWithoutConnectionIsSkippedAndCountsAsNoError) {
  auto ch = Channel("7");
  SetConn(false);
  auto r = uploadPayload(*ch, "x", drivertest::T0(), UploadAs::Preview);
  EXPECT_FALSE(r.accepted);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(sender->Uploads().empty());
  EXPECT_EQ(Count("PrvFrm skip, no connection 7"), 1);
  SetConn(true);
  sender->Push(Step{Step::Answer, 204, ""});
  EXPECT_TRUE(uploadPayload(*ch, "x", drivertest::T0(), UploadAs::Preview).accepted);
  auto up = sender->Uploads();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_NE(up[0].URL.find("/api/v2/device/preview-set"), std::string::npos);
  EXPECT_FALSE(QueryValue(up[0], "zdchannel"));  // previews carry no channel
}

TEST_F(UploadTest, RejectedFrameIsNotAnErrorAndHistoricalFramesSayso) {
  auto ch = Channel("1");
  sender->Push(Step::Reject("FeedNotActive"));
  auto r = uploadPayload(*ch, "x", tutil::FromCivilUTC(2024, 3, 5, 14, 10, 0, 250'000'000),
                         UploadAs::HistoricalFeedFrame);
  EXPECT_FALSE(r.accepted);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(Count("Frm rej, Rsn: FeedNotActive, Ch: 1"), 1);
  auto up = sender->Uploads();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(QueryValue(up[0], "zdchannel"), "1");
  EXPECT_EQ(QueryValue(up[0], "frameSetControlOptions.PayloadOptions_IsHistoricalForced"), "true");
  auto ft = QueryValue(up[0], "frameTime");
  ASSERT_TRUE(ft);
  EXPECT_NE(ft->find("2024-03-05T14"), std::string::npos);
  EXPECT_NE(ft->find("00.25Z"), std::string::npos);
  sender->Push(Step::Ok());
  uploadPayload(*ch, "x", drivertest::T0(), UploadAs::FeedFrame);
  EXPECT_FALSE(QueryValue(sender->Uploads().back(), "frameSetControlOptions.PayloadOptions_IsHistoricalForced"));
}

TEST_F(UploadTest, ErrorStatusIsOneLineAndMissingChannelSendsNothing) {
  auto ch = Channel("1");
  sender->Push(Step::Status(500));
  auto r = uploadPayload(*ch, "x", drivertest::T0(), UploadAs::FeedFrame);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(Count("Frm up err, "), 1);
  EXPECT_EQ(Count(", FUAT: "), 1);

  zddriver::SourceSinkLifetimeState bare(d);
  auto m = uploadPayload(bare, "x", drivertest::T0(), UploadAs::FeedFrame);
  ASSERT_TRUE(m.error);
  EXPECT_EQ(m.error->What(), "missing camera channel");
  EXPECT_EQ(sender->Uploads().size(), 1u);
}

}  // namespace
}  // namespace roadtest
