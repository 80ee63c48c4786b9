// The ASIO stream's transfer plan in one record, for the ring steps of CUsbDevice that
// need it: the registration of the engines' ASIO clients and the rings' preparation.
#pragma once
#include "AsioDefaults.h"

typedef struct _ASIO_URB_PLAN {
    ULONG MsPerUrb;      // milliseconds per transfer
    ULONG UrbsPerPeriod; // transfers per buffer period
    ULONG UrbCount;      // transfers kept in flight
    ULONG Quantum;       // frames of one millisecond
} ASIO_URB_PLAN;

// The plan of AsioUrbPlan for the rings' rate, I/O format and buffer period. Any IRQL.
inline ASIO_URB_PLAN AsioPlanRingUrbs(ULONG Rate, ULONG IoFormat, ULONG Period) {
    ASIO_URB_PLAN plan;
    AsioUrbPlan(Rate, IoFormat, Period, &plan.MsPerUrb, &plan.UrbsPerPeriod, &plan.UrbCount,
                &plan.Quantum);
    return plan;
}
