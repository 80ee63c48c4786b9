// The signal-processing primitives in one include: vectors, conversions, FIR and
// IIR filters, the real FFT, resampling by zero-stuffing and decimation, and the
// memory hooks through which the library allocates.
#pragma once
#include "DspTypes.h"
#include "DspMemory.h"
#include "DspVector.h"
#include "DspConvert.h"
#include "DspFir.h"
#include "DspIir.h"
#include "DspFft.h"
#include "DspSample.h"
