// Upload of one captured frame of a channel: a preview image of the device or a (live or
// historical) frame of the channel's feed, with a deadline that grows when attempts time out
// while the service is reachable.
#pragma once

#include <optional>
#include <string_view>

#include "tutil/error.hpp"
#include "tutil/retry.hpp"
#include "tutil/time.hpp"
#include "zddriver/source_sink_state.hpp"

namespace zddriver {

struct UploadResult {
  bool accepted = false;              // the service took the frame
  std::optional<tutil::Error> error;  // the frame did not reach the service
};

// Deadlines of one upload's attempts: 30 s when nothing is learnt, then, after each time-out
// while the service is reachable, 120 s, 300 s and 600 s (not retried). Each attempt runs the
// REST client's own back-off (BaseClient::BackOff) inside its deadline.
inline constexpr tutil::RetryLadder kUploadDeadlines = tutil::RetryLadder::Steps(
    {std::chrono::seconds(30), std::chrono::seconds(120), std::chrono::seconds(300), std::chrono::seconds(600)});

// What a frame is uploaded as.
enum class UploadAs {
  FeedFrame,            // a frame of the channel's feed
  HistoricalFeedFrame,  // a frame of the feed marked historical (a buffered one sent later)
  Preview,              // the device's preview image
};

UploadResult uploadPayload(SourceSinkLifetimeState& channel, std::string_view payload, tutil::Time frameTime,
                           UploadAs uploadAs);

}  // namespace zddriver
