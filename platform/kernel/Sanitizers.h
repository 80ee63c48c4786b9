// Which sanitizer the host is built with. gcc says so with __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__, clang only through __has_feature: a check of the first alone
// misses every clang build (the fuzz targets). Host-internal.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define HOST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef HOST_ADDRESS_SANITIZER
#define HOST_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define HOST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HOST_THREAD_SANITIZER 1
#endif
#endif
#ifndef HOST_THREAD_SANITIZER
#define HOST_THREAD_SANITIZER 0
#endif

#include <mutex>

#if HOST_THREAD_SANITIZER
// ThreadSanitizer's run-time interface (both compilers' runtimes have these).
extern "C" {
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
void __tsan_ignore_thread_begin();
void __tsan_ignore_thread_end();
}
#endif

namespace host {

// From a Begin to its End, ThreadSanitizer neither records the calling thread's memory
// accesses nor lets its lock operations order it against other threads. For the host's
// own bookkeeping (lock order, pool accounting, objects alive in freed memory), which the
// driver reaches on every mutex, nested spin lock and pool call: seen, each of those
// locks would order the driver's threads as no kernel does, and hide every race of the
// driver with a window shorter than the gap between two of them. The bookkeeping stays
// correct under its real lock; only the sanitizer is not told about it. Nothing the
// driver owns may be touched in between, or its races are hidden too.
inline void HideFromThreadSanitizerBegin() {
#if HOST_THREAD_SANITIZER
    AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    __tsan_ignore_thread_begin();
#endif
}
inline void HideFromThreadSanitizerEnd() {
#if HOST_THREAD_SANITIZER
    __tsan_ignore_thread_end();
    AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
#endif
}

// A scope hidden as above.
class HiddenFromThreadSanitizer {
public:
    HiddenFromThreadSanitizer() { HideFromThreadSanitizerBegin(); }
    ~HiddenFromThreadSanitizer() { HideFromThreadSanitizerEnd(); }
    HiddenFromThreadSanitizer(const HiddenFromThreadSanitizer&) = delete;
    HiddenFromThreadSanitizer& operator=(const HiddenFromThreadSanitizer&) = delete;
};

// The bookkeeping's lock: everything from lock() to unlock() is hidden as above, in
// virtual time as in real time (sched::RealTimeHiddenMutex hides only in real time).
class BookkeepingMutex {
public:
    void lock() {
        HideFromThreadSanitizerBegin();
        m_mutex.lock();
    }
    void unlock() {
        m_mutex.unlock();
        HideFromThreadSanitizerEnd();
    }

private:
    std::mutex m_mutex;
};

} // namespace host
