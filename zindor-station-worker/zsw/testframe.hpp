// Test frame mode (--testframe): two frame grabs with default settings, then exit.
#pragma once

namespace zsw {

// Grabs a frame with a pan-tilt-zoom override to "Home", then one without; logs each grab's
// duration and outcome; then waits 20 s.
void RunTestFrameMode();

}  // namespace zsw
