// An interleaving a real-time test can ask for where the timing of a run would otherwise
// decide it. Host-only: tests use it.
#pragma once

namespace host::interleave {

// Lets the first completion of a stream run inside the request that starts it. Armed,
// the next thread that submits an isochronous transfer is held at its next release of
// a mutex at PASSIVE_LEVEL (the engine's, right after the first transfers went out)
// until the bus has completed an isochronous transfer since, completion routine and
// all. Without it, the first transfer completes a few frames after the start, long
// after the request has left the driver, and a path between the two that a completion
// may meet is never met. The hold orders nothing for ThreadSanitizer, as nothing orders
// a preempted thread: a driver access in that window that no lock orders against the
// completion's is reported. One-shot, real time only: armed in virtual time, whose
// clock stands still while a thread runs, it holds nothing.
void HoldNextStarterForACompletion();
// Disarms a hold no thread took yet, and drops one a thread took but has not reached.
void Disarm();
// Holds that ended with a completion inside them, since the program started.
int CompletedHolds();

} // namespace host::interleave
