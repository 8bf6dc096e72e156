// A channel's live upload runs on a task of its own beside the source loop, so that a slow or
// failing upload (its deadline ladder may take from 30 s to 10 minutes) never holds back the
// channel's next slot. The loop waits for it until the next slot is due. An upload still under way
// then goes on by itself and settles its frame when it ends (frame_delivery.hpp): a failed one is
// buffered as any failed upload is. At most one live upload runs per channel: a frame whose upload
// cannot start before the next slot is due is not sent live (the caller buffers it).
#pragma once

#include <atomic>
#include <memory>

#include "capture/capture_result.hpp"
#include "tutil/clock.hpp"
#include "zddriver/source_sink_state.hpp"
#include "zddriver/upload.hpp"

namespace zddriver {

using FramePayload = std::shared_ptr<const capture::Bytes>;

struct LiveUpload {
  FramePayload payload;
  tutil::Time capturedAt{};
  UploadAs uploadAs = UploadAs::FeedFrame;
  tutil::MonoTime startedAt{};

  // Written by the upload task before it ends.
  UploadResult result;
  tutil::Duration took{0};

  // Who settles the frame: the loop while it waits, the upload task once the loop went on.
  enum : int { kUnderWay, kEnded, kLeftToTask };
  std::atomic<int> claim{kUnderWay};
  tutil::StopSignalPtr done = tutil::NewStopSignal();  // fired when the task has ended
  bool Running() const { return !done->Fired(); }
};

// How the live upload of a frame went, as far as the loop is concerned.
struct LiveOutcome {
  enum Kind {
    Ended,     // the upload ended in time: result and took hold its outcome, for the loop to settle
    LeftToTask,  // still under way when the next slot came: the task settles the frame itself
    Busy,      // another frame's upload was still under way when the next slot came: not sent
  } kind = Ended;
  UploadResult result;
  tutil::Duration took{0};
};

// Uploads the frame on its own task and waits for it at most until `slot` has passed (0: does not
// wait). When another frame's upload is under way, first waits (within the same time) for that one.
LiveOutcome sendLive(const SourceSinkPtr& channel, FramePayload payload, tutil::Time capturedAt, UploadAs uploadAs,
                     tutil::Duration slot);

}  // namespace zddriver
