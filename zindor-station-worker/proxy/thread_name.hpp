// The names of the tunnel's threads ("proxy-io", "proxy-writer"), as top -H, ps -L and the
// benchmarks show them.
#pragma once

#include <pthread.h>

namespace proxy {

// Names the calling thread (at most 15 characters are kept).
inline void nameThisThread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

}  // namespace proxy
