// CHeadphoneFir: the convolution core of the virtualiser. Per block of 512 frames at
// 44100 Hz it renders 2, 6 or 8 input channels into a left and a right ear signal: five
// inputs (front left and right with the LFE, centre, surround left and right with the
// backs folded in) each through a pair of 1024-tap head filters, and their sum through a
// shared room tail that starts where the head filters end. Both run as uniformly
// partitioned FFT convolution (1024-point real FFT, overlap-save, 512-tap partitions).
// In speaker mode a crosstalk canceller follows: mid and side filters of 256 taps, run
// the same way (one partition each), which costs a fraction of the direct form.
//
// Settings that a control path changes while Process runs on another processor (room
// and angle, crosstalk angle) are each published as one word; Process alone reads them
// and rebuilds what depends on them, so it never sees half of a change. Everything that
// Process uses is allocated when the object is initialised.
#pragma once
#include "HeadphoneFilterBank.h"

#define HEADPHONEFIR_FFT_ORDER  10
#define HEADPHONEFIR_FFT        (2 * HEADPHONEFIR_N)
#define HEADPHONEFIR_INPUTS     5
#define HEADPHONEFIR_HEAD_PARTS (QSH_HEAD_LENGTH / HEADPHONEFIR_N)
#define HEADPHONEFIR_TAIL_PARTS (QSH_MAX_TAIL_LENGTH / HEADPHONEFIR_N)
#define HEADPHONEFIR_CTC_DELAY  (QSH_CTC_TAPS - 1)

#define ROOMSIZE_UNDEFINED     (-1)
#define SPEAKERANGLE_UNDEFINED (-1)
#define CTCANGLE_UNDEFINED     (-1)

class CHeadphoneFir : public CDspPoolObject {
public:
    CHeadphoneFir();
    ~CHeadphoneFir();

    CHeadphoneFir(const CHeadphoneFir&) = delete;
    CHeadphoneFir& operator=(const CHeadphoneFir&) = delete;

    // Creates the FFT plan and takes the shared filter bank, then clears, loads room 1
    // with angle code 29 and turns crosstalk cancellation off. PASSIVE_LEVEL. FALSE when
    // an allocation fails (the destructor releases what was taken); Process then gives
    // silence.
    BOOLEAN Init();

    // Room type 0, 1, 2 selects room 3, 2, 1 (any other type room 2); a code outside
    // 24, 25, 29, 30, 31, 34, 35, 39, 40 becomes 24. The next Process loads the new
    // filters and fades over to them within its block. Returns 1. Any IRQL; safe while
    // Process runs.
    LONG SetRoomAngle(LONG RoomType, LONG AngleCode);

    // Takes the pending room and angle, if any, and selects their tables' spectra in the
    // bank (read in place, nothing copied); outside the tables both partition counts stay
    // -1 and the output is silent.
    // Returns 1. DISPATCH_LEVEL or below; no allocation. Serialised with Process (it
    // runs inside it).
    LONG LoadFilters();

    // 5, 10, 15, 20 or 30 degrees turn crosstalk cancellation on with that angle's
    // tables; any other value turns it off (the output is then delayed by 255 samples,
    // the canceller's length less one). Takes effect at the next Process, with silenced
    // histories; the current angle changes nothing. CTCANGLE_UNDEFINED is refused.
    // Returns 1. Any IRQL; safe while Process runs.
    LONG SetCtcAngle(LONG Degrees);

    // One block: Out (2 channels) from In (2, 6 or 8 channels) of 512 frames each; the
    // outputs may be inputs. Any other count, a null pointer or an uninitialised
    // object gives silence on the outputs it can reach and leaves the state alone.
    // DISPATCH_LEVEL or below; no allocation.
    void Process(float** Out, LONG OutCount, float** In, LONG InCount, LONG Frames);

    // Silences every history (inputs, spectra, tail ring, crosstalk filters and delay)
    // and rewinds the rings; filters and settings stay. DISPATCH_LEVEL or below.
    void Clear();

    // The last settings given (room 1..3, angle code), and what Process runs with now.
    LONG GetRoom() const;
    LONG GetAngle() const;
    BOOLEAN IsPending() const;
    LONG GetHeadPartitions() const { return m_lHeadParts; }
    LONG GetTailPartitions() const { return m_lTailParts; }
    const float* GetLoadedHeadSpectra() const { return m_pHead; }
    LONG GetCtcAngle() const { return m_lCtcAngle; }
    LONG GetRequestedCtcAngle() const { return ReadAcquire(&m_lCtcRequest); }
    LONG GetCtcLength() const { return m_lCtcLength; }
    CHeadphoneFilterBank* GetBank() const { return m_pBank; }

protected:
    // Transforms caller tables into the filter's own spectra and selects them: HeadCount
    // filters of HeadLength taps (10 of 1024) and TailCount of TailLength (2 of a
    // multiple of 512, at most 7168). Any IRQL; no allocation. Anything else is refused:
    // FALSE, and both partition counts are -1 (silence) until filters are loaded.
    BOOLEAN PrepareFilters(const float* Head, LONG HeadCount, LONG HeadLength, const float* Tail,
                           LONG TailCount, LONG TailLength);

    void ProcessBlock(float** Out, float** In, LONG InCount, BOOLEAN SecondPass);
    void ApplyCtc(float** Out);

private:
    void LoadFrom(LONG Room, LONG Code);
    void TakeCtcSetting();
    void ResetCtcState();
    void FoldInputs(float** In, LONG InCount);

    volatile LONG m_lSettings; // pending flag, room and angle code in one word
    LONG m_lHeadParts;         // -1 before a load
    LONG m_lTailParts;
    const float* m_pHead;                    // 10 filters x 2 partitions x 1024
    const float* m_apTail[QSH_TAIL_FILTERS]; // per ear: m_lTailParts x 1024

    volatile LONG m_lCtcRequest; // the angle asked for
    LONG m_lCtcAngle;            // the angle in force
    LONG m_lCtcLength;           // 256 on, 1 off
    PDSP_FFT_PLAN m_pPlan;
    CHeadphoneFilterBank* m_pBank;
    LONG m_lHeadIndex;
    LONG m_lTailIndex;
    BOOLEAN m_bReady;

    float m_afCtcSpectra[2][HEADPHONEFIR_FFT]; // mid (A + B) and side (A - B)
    float m_afCtcHistory[2][HEADPHONEFIR_N];   // the previous block's mid and side
    float m_afCtcWork[2][HEADPHONEFIR_FFT];
    float m_afDelay[2][HEADPHONEFIR_CTC_DELAY + HEADPHONEFIR_N];
    float m_afFade[2][HEADPHONEFIR_N]; // the second pass of a filter change

    float m_afCurrent[HEADPHONEFIR_INPUTS][HEADPHONEFIR_N]; // this block's inputs
    float m_afHistory[HEADPHONEFIR_INPUTS][HEADPHONEFIR_N]; // the previous block's
    float m_afInputSpectra[HEADPHONEFIR_INPUTS][HEADPHONEFIR_HEAD_PARTS][HEADPHONEFIR_FFT];
    float m_afTailRing[HEADPHONEFIR_TAIL_PARTS][HEADPHONEFIR_FFT];
    float m_afAccumulator[2][HEADPHONEFIR_FFT];
    // Caller tables' spectra (PrepareFilters); the bank's are read where they are.
    float m_afHead[QSH_HEAD_FILTERS][HEADPHONEFIR_HEAD_PARTS][HEADPHONEFIR_FFT];
    float m_afTail[QSH_TAIL_FILTERS][HEADPHONEFIR_TAIL_PARTS][HEADPHONEFIR_FFT];
};
