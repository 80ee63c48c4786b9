// The channel functions of the QSH module and the effect units: in-place down-mixes
// between the layouts of 1 to 8 channels, copies, and the stereo fold-down with which a
// disabled virtualiser still plays every channel. Channels are numbered in stream order:
// 0 left, 1 right, 2 centre, 3 LFE, then 4 to 7. Any IRQL; no allocation.
#pragma once
#include <wdm.h>

// Mixes the first InCount channels down (or spreads them out) into the first OutCount,
// in place, by the fixed table in Downmix.cpp. Nothing happens when the counts are equal,
// for a pair the table does not hold, for Frames below 1, or when a channel pointer that
// the pair touches is null. Channels at or above OutCount are never written. Plain is
// accepted for its callers' sake: every value gives the plain mix (surrounds at full
// weight), the only one offered.
void DownmixChannels(float** Channels, LONG InCount, LONG OutCount, LONG Frames, LONG Plain);

// Destination channel i (below DstCount) receives source channel i when there is one
// (nothing moves when it is the same buffer) and silence otherwise. Null pointers are
// skipped.
void CopyChannels(float** Dst, LONG DstCount, float** Src, LONG SrcCount, LONG Frames);

// The stereo fold-down: with DstCount 2 and SrcCount above 2, with k = 1 / Scale,
//   dst0 = k (0.707 c2 + c0 + c3 + c4), dst1 = k (0.707 c2 + c1 + c3 + c5),
// plus k c6 and k c7 with 8 channels; a channel at or above SrcCount reads as 0. One
// source copies c0 to dst0 only; two, or any DstCount but 2, is CopyChannels. The
// destination may be the source's first two channels. A Scale of 0 or not finite counts
// as 1.
void DownmixToStereo(float** Dst, LONG DstCount, float** Src, LONG SrcCount, LONG Frames,
                     float Scale);
