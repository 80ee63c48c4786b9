// The calls of a registered routine that are running now, so that removing the routine
// can wait until none runs and its code may go. The owner's lock guards every member
// function but Wait. Host-internal.
#pragma once
#include <wdm.h>

namespace host {

class Rundown {
public:
    Rundown() { KeInitializeEvent(&m_idle, NotificationEvent, FALSE); }
    Rundown(const Rundown&) = delete;
    Rundown& operator=(const Rundown&) = delete;

    bool Removed() const { return m_removed; }
    void Enter() { ++m_busy; }
    void Leave() {
        if (--m_busy == 0 && m_removed) {
            KeSetEvent(&m_idle, IO_NO_INCREMENT, FALSE);
        }
    }
    // True when a call still runs: the caller must Wait once it dropped the lock.
    bool Remove() {
        m_removed = true;
        return m_busy != 0;
    }
    void Wait() { KeWaitForSingleObject(&m_idle, Executive, KernelMode, FALSE, nullptr); }

private:
    int m_busy = 0;
    bool m_removed = false;
    KEVENT m_idle;
};

} // namespace host
