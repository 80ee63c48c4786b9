// The lock-order check: every spin lock and mutex a thread takes while holding
// others records "held before" edges; taking two locks in both orders, ever, is a
// potential deadlock and fails the test. Host-internal.
#pragma once

namespace host::lockorder {

// After the calling thread acquired the lock (not for a recursive mutex acquisition).
void Acquired(const void* lock, const char* kind);
// After a try-acquire succeeded: held from now on, but a try cannot deadlock, so no
// order is checked or recorded for it.
void Held(const void* lock);
// When the calling thread releases it.
void Released(const void* lock);
// Memory that held locks was freed: their orderings are forgotten.
void ForgetRange(const void* begin, const void* end);
// Forgets every recorded order (between tests).
void Reset();

} // namespace host::lockorder
