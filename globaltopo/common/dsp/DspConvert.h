// Sample conversions between integer PCM and float, and between interleaved and
// per-channel layouts. Any IRQL: none allocates, blocks or is pageable. Each returns
// DSP_STS_NULL_POINTER or DSP_STS_SIZE_ERROR (n below 1) without touching its output.
//
// "Scaled" means multiplied by 2^-Scale: 16-bit PCM becomes ±1.0 floats with Scale 15
// and goes back with Scale -15. Float-to-integer conversions saturate to the type's
// range (a NaN becomes 0) and round as Mode says (DSP_ROUND_*).
#pragma once
#include "DspTypes.h"

DSP_STATUS VectorInt16ToFloatScaled(const SHORT* Src, float* Dst, int N, int Scale);
DSP_STATUS VectorInt32ToFloatScaled(const LONG* Src, float* Dst, int N, int Scale);
// Packed three-byte little-endian samples, sign-extended, not scaled.
DSP_STATUS VectorInt24ToFloat(const UCHAR* Src, float* Dst, int N);
DSP_STATUS VectorInt32ToFloat(const LONG* Src, float* Dst, int N);

DSP_STATUS VectorFloatToInt16Scaled(const float* Src, SHORT* Dst, int N, int Mode, int Scale);
DSP_STATUS VectorFloatToInt32Scaled(const float* Src, LONG* Dst, int N, int Mode, int Scale);
// Three bytes per sample, low byte first; rounds to nearest, halves to even.
DSP_STATUS VectorFloatToInt24Scaled(const float* Src, UCHAR* Dst, int N, int Scale);

// Dst[j * Channels + i] = ChannelBuffers[i][j] for N frames.
DSP_STATUS VectorInterleave(const float* const* ChannelBuffers, int Channels, int N, float* Dst);
// ChannelBuffers[i][j] = Src[j * Channels + i] for N frames.
DSP_STATUS VectorDeinterleave(const float* Src, int Channels, int N, float** ChannelBuffers);
