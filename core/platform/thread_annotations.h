/*
 * Wraps Clang's thread-safety attributes in short macros that go through ZARNEL_TSA, so one switch
 * decides whether the compiler sees them.
 */
#ifndef ZARNEL_CORE_PLATFORM_THREAD_ANNOTATIONS_H_
#define ZARNEL_CORE_PLATFORM_THREAD_ANNOTATIONS_H_

// Clang's thread-safety analysis (-Wthread-safety). Other compilers see
// nothing.
#if defined(__clang__)
#define ZARNEL_TSA(x) __attribute__((x))
#else
// Annotated declarations still compile here, but no lock rule is checked.
#define ZARNEL_TSA(x)
#endif

#define CAPABILITY(x) ZARNEL_TSA(capability(x))
#define SCOPED_CAPABILITY ZARNEL_TSA(scoped_lockable)
#define GUARDED_BY(x) ZARNEL_TSA(guarded_by(x))
// Covers the data pointed to; the pointer itself needs GUARDED_BY.
#define PT_GUARDED_BY(x) ZARNEL_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZARNEL_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZARNEL_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZARNEL_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZARNEL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZARNEL_TSA(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define TRY_ACQUIRE(...) ZARNEL_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ZARNEL_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZARNEL_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) ZARNEL_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZARNEL_TSA(no_thread_safety_analysis)

#endif  // ZARNEL_CORE_PLATFORM_THREAD_ANNOTATIONS_H_
