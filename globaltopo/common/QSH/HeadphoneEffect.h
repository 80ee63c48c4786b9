// CHeadphoneEffect: the parameters of the QSH virtualiser as the headphone effect unit
// sees them, and the audio pass: the engine (CHeadphoneApp) when enabled and formatted,
// otherwise a plain stereo fold-down of every channel.
//
// Two parameter sets, one per mode: headphone mode renders for headphones; speaker mode
// renders for a loudspeaker pair and turns on crosstalk cancellation. The setters may be
// called from the parameter handler while Process runs on another processor: they take
// the effect's spin lock among themselves, and hand the engine each change as one
// published word, so that Process sees every change whole.
#pragma once
#include "HeadphoneApp.h"

#include <mmreg.h>

class CHeadphoneEffect : public CDspPoolObject {
public:
    // Creates the engine and sets the defaults (headphone mode, disabled, room size 1,
    // angle 40, crosstalk angle 20, first filter sets, 8 channels), which it hands to the
    // engine. PASSIVE_LEVEL. Without an engine (a failed allocation) every operation that
    // needs one does nothing and Process folds down.
    CHeadphoneEffect();
    virtual ~CHeadphoneEffect();

    CHeadphoneEffect(const CHeadphoneEffect&) = delete;
    CHeadphoneEffect& operator=(const CHeadphoneEffect&) = delete;

    void SetEnable(LONG Enable);

    // Keeps the channel count and formats the engine for the rate with 8 inputs and the
    // two ears as outputs (one for a mono format): its result (1, or 0 when refused), or
    // -1 without an engine, 0 for a null format. While refused, Process folds down. PASSIVE_LEVEL
    // or DISPATCH_LEVEL; allocates. The owner serialises it with Process.
    LONG SetFormat(const WAVEFORMATEXTENSIBLE* Format);

    // Frames of the stored channel count in place: enabled, formatted and with 2 to 8
    // channels, the engine renders all of them into the first two (one block late);
    // otherwise DownmixToStereo at half scale (more than two channels), or nothing (two).
    // DISPATCH_LEVEL or below; no allocation.
    void Process(float** Channels, LONG Frames);

    // Headphone mode's parameters (room size 0, 1, 2; angle index 0..3 or code; the
    // alternate filter set), applied to the engine while headphone mode is on.
    void SetRoomSize(LONG RoomSize);
    void SetAngle(LONG Angle);
    void SetAlternateSet(LONG Alternate);
    // Speaker mode's, applied while speaker mode is on.
    void SetSpeakerRoomSize(LONG RoomSize);
    void SetSpeakerAngle(LONG Angle);
    void SetSpeakerAlternateSet(LONG Alternate);

    // Index 0..4 stores 5, 10, 15, 20 or 30 degrees, anything else is stored as given;
    // the engine cancels crosstalk at that angle in speaker mode only.
    void SetCtcAngle(LONG Angle);

    // Switches mode: the engine takes the new mode's room and angle and its crosstalk
    // angle (0, off, in headphone mode).
    void SetSpeakerMode(LONG SpeakerMode);

    LONG GetRoomSize() const { return m_lHeadphoneRoomSize; }
    LONG GetAlternateSet() const { return m_lHeadphoneAlternate; }
    LONG GetSpeakerRoomSize() const { return m_lSpeakerRoomSize; }
    LONG GetSpeakerAlternateSet() const { return m_lSpeakerAlternate; }
    LONG GetAngle() const { return m_lHeadphoneAngle; }
    LONG GetSpeakerAngle() const { return m_lSpeakerAngle; }
    LONG GetCtcAngle() const { return m_lCtcAngle; }
    LONG GetSpeakerMode() const { return m_lSpeakerMode; }
    LONG GetEnable() const { return ReadAcquire(&m_lEnable); }
    LONG GetChannels() const { return ReadAcquire(&m_lChannels); }
    CHeadphoneApp* GetEngine() const { return m_pEngine; }

    // The angle code for an index 0..3 (24, 29, 34, 39; alternate 25, 30, 35, 40) or for
    // a code 25, 30, 35, 40 (mapped as its index); 31 stays 31; anything else is -1.
    static LONG MapSpeakerAngle(LONG Alternate, LONG Angle);

private:
    // Hands the active mode's room and angle and the crosstalk angle to the engine.
    // Under m_Lock.
    void ApplyRoomAngle();
    void ApplyCtcAngle();
    void Store(LONG* Field, LONG Value, BOOLEAN SpeakerSetting);

    CHeadphoneApp* m_pEngine;
    LONG m_lSpeakerMode;
    volatile LONG m_lEnable;
    LONG m_lSpeakerRoomSize;
    LONG m_lHeadphoneRoomSize;
    LONG m_lSpeakerAngle;
    LONG m_lHeadphoneAngle;
    LONG m_lCtcAngle;
    LONG m_lSpeakerAlternate;
    LONG m_lHeadphoneAlternate;
    volatile LONG m_lChannels;
    volatile LONG m_lFormatted;
    KSPIN_LOCK m_Lock;
};
