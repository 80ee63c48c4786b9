// Constants and pool tags of the QSH headphone virtualiser.
#pragma once
#include <wdm.h>

// Pool tag of the module's objects and buffers: "QSHP" in memory.
#define QSH_POOL_TAG 'PHSQ'
// Pool tag of the headphone filter's own buffers and the shared filter bank: "HFIR".
#define QSH_FIR_POOL_TAG 'RIFH'

// The rate and block length at which the headphone filter runs, whatever the stream's.
#define QSH_INTERNAL_RATE 44100
#define HEADPHONEFIR_N    512

// The most frames of one channel that the frame holds at the stream rate, and the most
// channels each way.
#define EachChannelSampleCntMax 1024
#define QSH_MAX_CHANNELS        8
