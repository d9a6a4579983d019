#pragma once
// Clang's thread-safety attributes (-Wthread-safety), under short names. They state which
// lock guards which data, which functions must be called with a lock held (the …Locked
// ones) or without it (entry points that take it), and in which order two locks are taken;
// a clang build then refuses code that breaks them. Other compilers see nothing.
//
// The analysis checks each function on its own: a lock taken in one function and data read
// in a function it calls are connected only through REQUIRES on the callee. Lambdas are
// checked as functions of their own, with no lock held. Ordering (ACQUIRED_BEFORE/AFTER)
// is checked with -Wthread-safety-beta, for locks taken one inside the other in one function.
#if defined(__clang__)
#define TSA_ATTRIBUTE(x) __attribute__((x))
#else
#define TSA_ATTRIBUTE(x)
#endif

// A type that is a lock (the name shows in the warnings).
#define CAPABILITY(name) TSA_ATTRIBUTE(capability(name))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY TSA_ATTRIBUTE(scoped_lockable)
// Data read or written only with the lock held.
#define GUARDED_BY(lock) TSA_ATTRIBUTE(guarded_by(lock))
// What the pointer points to is read or written only with the lock held.
#define PT_GUARDED_BY(lock) TSA_ATTRIBUTE(pt_guarded_by(lock))
// Lock order: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) TSA_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TSA_ATTRIBUTE(acquired_after(__VA_ARGS__))
// The caller holds the lock (the …Locked functions).
#define REQUIRES(...) TSA_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The caller must not hold the lock: the function takes it itself.
#define EXCLUDES(...) TSA_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function takes / releases the lock and returns with it held / released.
#define ACQUIRE(...) TSA_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TSA_ATTRIBUTE(release_capability(__VA_ARGS__))
// The function returns a reference to the lock (for ordering and REQUIRES elsewhere).
#define RETURN_CAPABILITY(lock) TSA_ATTRIBUTE(lock_returned(lock))
// Outside the analysis: for the few places it cannot follow, each with a comment saying why.
#define NO_THREAD_SAFETY_ANALYSIS TSA_ATTRIBUTE(no_thread_safety_analysis)
