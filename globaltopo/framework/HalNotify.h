// HAL_NOTIFY: the record a HAL sends on its callback object (Argument1; Argument2 is
// null). Receivers act only on a record whose first two fields are 1 and 1: the value
// of audio object ObjectId changed.
#pragma once
#include <wdm.h>

#define HAL_NOTIFY_CONTROL_CHANGE 1

typedef struct _HAL_NOTIFY {
    ULONG Kind;   // HAL_NOTIFY_CONTROL_CHANGE
    ULONG Reason; // HAL_NOTIFY_CONTROL_CHANGE
    ULONG ObjectId;
    ULONG Reserved;
    ULONGLONG Value; // 0
} HAL_NOTIFY, *PHAL_NOTIFY;
static_assert(sizeof(HAL_NOTIFY) == 24, "HAL_NOTIFY is 24 bytes");

// Tells the receivers of Callback that object ObjectId changed. Any IRQL at which the
// callback's receivers may run (PASSIVE_LEVEL here).
inline void HalNotifyControlChange(PCALLBACK_OBJECT Callback, ULONG ObjectId) {
    HAL_NOTIFY notify = {HAL_NOTIFY_CONTROL_CHANGE, HAL_NOTIFY_CONTROL_CHANGE, ObjectId, 0, 0};
    ExNotifyCallback(Callback, &notify, NULL);
}
