// CSrc: the integer-factor sample-rate converter that moves one channel between the
// stream rate and the virtualiser's internal 44100 Hz. Down filters at the higher rate
// and keeps every factor-th sample; Up zero-stuffs, filters at the higher rate and
// restores the level. With the linear-phase flag (every user sets it) each direction
// filters forward and backward (CLinearPhaseIIR, 64 samples of delay); without it, once
// forward (CAntiAliasIir).
//
// The factor is the larger rate over the smaller, truncated. So 48000 and 32000 Hz run
// with a factor of 1: no rate changes, but both directions still pass the factor-1 set.
// That is the virtualiser's established 48 kHz sound and is kept on purpose: the frame
// treats such a stream as if it were at 44100 Hz, so its head filters run 8.8 % fast
// (every cue 8.8 % higher in frequency), and the quarter-rate Butterworth, forward and
// backward on the way in and again on the way out, confines the rendering to the band
// below 12 kHz, where that shift matters least; above it, shifted pinna cues would
// mislead more than no cues at all.
#pragma once
#include "LinearPhaseIIR.h"

#define QSH_SRC_WORK (4 * EachChannelSampleCntMax)

class CSrc : public CDspPoolObject {
public:
    // Records the rates; Init builds the filters. Any IRQL.
    CSrc(LONG InternalRate, LONG StreamRate, LONG LinearPhase);
    ~CSrc();

    CSrc(const CSrc&) = delete;
    CSrc& operator=(const CSrc&) = delete;

    // Direction and factor from the rates (factor = larger / smaller, truncated; 1 when
    // equal) and, when the rates differ, the downward and upward filters. PASSIVE_LEVEL or
    // DISPATCH_LEVEL. FALSE for a rate below 1 or a failed allocation: Down and Up then
    // give silence.
    BOOLEAN Init();

    // Len samples at the higher rate into Len / factor at the lower one. Len must be a
    // multiple of the factor and at most 4096 (1024 with the linear-phase filters);
    // otherwise, as before Init, Dst receives Len / factor samples of silence. Any IRQL.
    void Down(float* Dst, const float* Src, LONG Len);

    // Len samples at the lower rate into Len * factor at the higher one, with the same
    // limits on Len * factor and the same silence. Any IRQL.
    void Up(float* Dst, const float* Src, LONG Len);

    // Down and Up on Count channels (up to 8) at once, each with its own converter; the
    // channels' filters run side by side. Each channel gives what Down or Up would.
    static void DownChannels(CSrc* const* Converters, float* const* Dst, const float* const* Src,
                             LONG Count, LONG Len);
    static void UpChannels(CSrc* const* Converters, float* const* Dst, const float* const* Src,
                           LONG Count, LONG Len);

    LONG GetDirection() const { return m_lDirection; }
    LONG GetFactor() const { return m_lFactor; }

private:
    void FreeFilters();
    LONG Limit() const;
    BOOLEAN SameKind(const CSrc* Other) const;
    static void FilterChannels(CSrc* const* Converters, BOOLEAN Downward, float* const* Dst,
                               const float* const* Src, LONG Count, LONG Len);

    LONG m_lInternalRate;
    LONG m_lStreamRate;
    LONG m_lDirection; // 1: the stream rate is above the internal one; -1 below; 0 equal
    LONG m_lFactor;
    LONG m_lOutLength;
    LONG m_lDownPhase;
    LONG m_lUpPhase;
    CLinearPhaseIIR* m_pDownFilter;
    CLinearPhaseIIR* m_pUpFilter;
    CAntiAliasIir* m_pDownIir;
    CAntiAliasIir* m_pUpIir;
    LONG m_lLinearPhase;
    BOOLEAN m_bReady;
    float m_afWork[QSH_SRC_WORK];
};
