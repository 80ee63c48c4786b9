// The host's side of HostInterleave.h: where the bus and the dispatcher tell it what a
// thread did. Host-internal.
#pragma once

namespace host::interleave {

// The bus: the calling thread submits an isochronous transfer.
void NoteIsochronousSubmitted();
// The bus: an isochronous transfer's completion routine returned.
void NoteIsochronousCompleted();
// KeReleaseMutex, once the mutex is released: a thread the hold took waits here.
void AfterMutexRelease();

} // namespace host::interleave
