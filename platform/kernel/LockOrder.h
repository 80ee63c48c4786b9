// The lock-order check: every spin lock and mutex a thread takes while holding
// others records "held before" edges; taking two locks in both orders, ever, is a
// potential deadlock and fails the test. Mutexes may also carry the level
// KeInitializeMutex was given: waiting for one while holding a mutex of a higher
// level fails at once, even on a path that runs only once. Host-internal.
#pragma once

namespace host::lockorder {

// The level a mutex was initialised with; 0 (the default) puts it in no order.
void SetLevel(const void* lock, unsigned long level);

// After the calling thread acquired the lock (not for a recursive mutex acquisition); a
// mutex is checked against the levels of the mutexes held, a spin lock has no level.
void Acquired(const void* lock, const char* kind, bool mutex = false);
// After a try-acquire succeeded: held from now on, but a try cannot deadlock, so no
// order is checked or recorded for it.
void Held(const void* lock, bool mutex = false);
// When the calling thread releases it.
void Released(const void* lock);
// Memory that held locks was freed: their orderings and levels are forgotten.
void ForgetRange(const void* begin, const void* end);
// Forgets every recorded order (between tests); levels stay with their mutexes.
void Reset();

} // namespace host::lockorder
