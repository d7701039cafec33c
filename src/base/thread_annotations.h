// Lock annotations for clang's thread-safety analysis (-Wthread-safety, run by
// scripts/lint): GUARDED_BY(mu) on the state a mutex guards, REQUIRES(mu) on the
// functions called with it held. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define EDGE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define EDGE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) EDGE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY EDGE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) EDGE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) EDGE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) EDGE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) EDGE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) EDGE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) EDGE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) EDGE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS EDGE_THREAD_ANNOTATION(no_thread_safety_analysis)
