// What becomes of a captured frame once its upload has ended: the channel's upload error state,
// the buffer for a feed frame that did not reach the service, the smoothed upload time and the
// log lines. The source loop settles the frames whose upload ended before the next slot; the
// upload task settles those whose upload outlived it (the loop has then already taken the slot).
#pragma once

#include <string>
#include <string_view>

#include "tutil/time.hpp"
#include "zddriver/source_sink_state.hpp"
#include "zddriver/upload.hpp"

namespace zddriver {

struct LiveUpload;

// Writes a feed frame that cannot reach the service live into the channel's buffer when
// buffering is on and possible ("Buf frm, Ch: %s", or "Buf frm, error, Ch: %s" when the write
// failed). True when buffering applied (the slot counts as taken, written or not); false when
// buffering is off or paused ("Buf frm, no buf, Ch: %s"). why says why the frame is not sent live
// ("upload failed: ..."); it goes into the frame's fate for the station's state.
bool bufferFeedFrame(SourceSinkLifetimeState& ch, std::string_view payload, tutil::Time capturedAt,
                     const std::string& why);

// The fate of the channel's last feed frame, for the station's state ("uploaded", "buffered (...)",
// "not kept (...)", "rejected by the feed", "uploading (...)").
void reportFrame(SourceSinkLifetimeState& ch, tutil::Time capturedAt, std::string_view payload, std::string fate);
// "upload failed: " and the upload's error.
std::string UploadFailedReason(const UploadResult& result);

// The service answered a feed frame (accepted or rejected: the rejection is logged by the upload)
// or took a preview: no upload error stands, the upload time is sampled and "Up frm, FUT: %s, Ch:
// %s" ("Up prev frm, ...") logged.
void uploadAnswered(SourceSinkLifetimeState& ch, UploadAs uploadAs, tutil::Duration took);
// An upload failed: the upload error run starts (or goes on).
void uploadFailed(SourceSinkLifetimeState& ch);

// Settles a frame whose upload ended after the loop had gone on to the next slot.
void settleLateUpload(SourceSinkLifetimeState& ch, const LiveUpload& job);

}  // namespace zddriver
