// Clang's thread-safety attributes, so that a reader (and Clang's -Wthread-safety) sees which lock
// guards a field and which lock a method expects: ZS_GUARDED_BY(mu) on a field, ZS_REQUIRES(mu) on
// a method called with mu held, ZS_EXCLUDES(mu) on one that takes it. Other compilers ignore them.
#pragma once

#if defined(__clang__)
#define ZS_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ZS_THREAD_ATTRIBUTE(x)
#endif

#define ZS_GUARDED_BY(x) ZS_THREAD_ATTRIBUTE(guarded_by(x))
#define ZS_PT_GUARDED_BY(x) ZS_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ZS_REQUIRES(...) ZS_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ZS_EXCLUDES(...) ZS_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
