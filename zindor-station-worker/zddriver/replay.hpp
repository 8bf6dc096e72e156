// Replay of buffered feed frames: newest first, as historical frames with their own capture
// times, at most 6 per run and 8 s apart; each file the service answered is deleted.
#pragma once

#include "zddriver/source_sink_state.hpp"

namespace zddriver {

// Starts the replay task of the channel unless one runs for it.
void startBufferedContentValidation(const SourceSinkPtr& channel);
// Body of the replay task (runs on the caller's thread; clears validateingBufferedContent on
// every way out).
void validateBufferedContent(SourceSinkLifetimeState& channel);

}  // namespace zddriver
