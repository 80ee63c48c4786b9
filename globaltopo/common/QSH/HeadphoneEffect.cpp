// CHeadphoneEffect: parameters, their mapping to the engine, and the audio pass.
#include "HeadphoneEffect.h"
#include "Downmix.h"

namespace {

// Degrees that SetCtcAngle stores for an index of 0 to 4.
const LONG kCtcDegrees[] = {5, 10, 15, 20, 30};
// Row 0 holds the ordinary angle codes and row 1 the alternate ones; column i belongs to angle
// index i.
const LONG kCodes[2][4] = {{24, 29, 34, 39}, {25, 30, 35, 40}};

} // namespace

// Defaults: headphone mode, disabled, room 1 in both modes, angle 40, cross-talk angle 20, eight
// channels, not formatted.
CHeadphoneEffect::CHeadphoneEffect()
    : m_pEngine(NULL), m_lSpeakerMode(0), m_lEnable(0), m_lSpeakerRoomSize(1),
      m_lHeadphoneRoomSize(1), m_lSpeakerAngle(40), m_lHeadphoneAngle(40), m_lCtcAngle(20),
      m_lSpeakerAlternate(0), m_lHeadphoneAlternate(0), m_lChannels(8), m_lFormatted(0) {
    PAGED_CODE();
    KeInitializeSpinLock(&m_Lock);
    m_pEngine = CHeadphoneApp::Create();
    if (m_pEngine != NULL) {
        // The engine starts with its own room and angle; the effect's defaults replace
        // them, so that what the getters say is what plays.
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        ApplyRoomAngle();
        ApplyCtcAngle();
        KeReleaseSpinLock(&m_Lock, irql);
    }
}

CHeadphoneEffect::~CHeadphoneEffect() {
    if (m_pEngine != NULL) {
        delete m_pEngine;
        m_pEngine = NULL;
    }
}

LONG CHeadphoneEffect::MapSpeakerAngle(LONG Alternate, LONG Angle) {
    // Code 31 passes unchanged in either set.
    if (Angle == 31) {
        return 31;
    }
    LONG index = -1;
    if (Angle >= 0 && Angle <= 3) {
        index = Angle;
    } else {
        // Any other value is looked up in row 1: 40 gives index 3, hence 39 in the ordinary set. A
        // value found nowhere gives -1.
        for (LONG i = 0; i < 4; i++) {
            if (kCodes[1][i] == Angle) {
                index = i;
            }
        }
    }
    if (index < 0) {
        return -1;
    }
    // Index 2 gives 34, or 35 with the alternate set.
    return kCodes[Alternate != 0 ? 1 : 0][index];
}

void CHeadphoneEffect::ApplyRoomAngle() {
    if (m_pEngine == NULL) {
        return;
    }
    // Callers hold m_Lock; the mode decides which room, angle and set reach the filter.
    if (m_lSpeakerMode != 0) {
        m_pEngine->GetFir().SetRoomAngle(m_lSpeakerRoomSize,
                                         MapSpeakerAngle(m_lSpeakerAlternate, m_lSpeakerAngle));
    } else {
        m_pEngine->GetFir().SetRoomAngle(m_lHeadphoneRoomSize,
                                         MapSpeakerAngle(m_lHeadphoneAlternate, m_lHeadphoneAngle));
    }
}

void CHeadphoneEffect::ApplyCtcAngle() {
    if (m_pEngine != NULL) {
        // Cross-talk cancellation gets 0 in headphone mode and the stored angle in speaker mode.
        m_pEngine->GetFir().SetCtcAngle(m_lSpeakerMode != 0 ? m_lCtcAngle : 0);
    }
}

void CHeadphoneEffect::SetEnable(LONG Enable) {
    // Interlocked, so Process can read it with ReadAcquire without taking m_Lock.
    InterlockedExchange(&m_lEnable, Enable);
}

LONG CHeadphoneEffect::SetFormat(const WAVEFORMATEXTENSIBLE* Format) {
    if (m_pEngine == NULL) {
        return -1;
    }
    if (Format == NULL) {
        return 0;
    }
    const LONG channels = Format->Format.nChannels;
    // Stored before the engine is formatted, so a refused format still sets the count that Process
    // folds down.
    InterlockedExchange(&m_lChannels, channels);
    // The engine renders two ears whatever the channel count; the frame converts back
    // only those, not channels that would carry silence.
    LONG result = m_pEngine->SetFormat((LONG)Format->Format.nSamplesPerSec, QSH_MAX_CHANNELS,
                                       channels < 2 ? channels : 2, 256);
    // Reflects the last call only: a refused rate, or an nChannels of 0 (no outputs), clears it,
    // and Process falls back to the fold-down.
    InterlockedExchange(&m_lFormatted, result == 1 ? 1 : 0);
    return result;
}

void CHeadphoneEffect::Process(float** Channels, LONG Frames) {
    if (Channels == NULL || Frames < 1) {
        return;
    }
    const LONG channels = ReadAcquire(&m_lChannels);
    if (ReadAcquire(&m_lEnable) != 0 && m_pEngine != NULL && ReadAcquire(&m_lFormatted) != 0 &&
        channels >= 2 && channels <= QSH_MAX_CHANNELS) {
        // The engine reads the stream's channels as its first inputs, with silence for the rest of
        // its eight, and writes the two ears over channels 0 and 1 of the same buffers, one block
        // late.
        m_pEngine->ProcessStream(Channels, 2, Channels, channels, Frames);
        return;
    }
    // Above two channels the rest fold into the first two at k = 0.5; with one or two channels,
    // source and destination are the same buffers and nothing moves.
    DownmixToStereo(Channels, 2, Channels, channels, Frames, 2.0f);
}

// Stores one parameter under the lock and, when it belongs to the mode in force, hands
// the engine the mode's room and angle. Any IRQL up to DISPATCH_LEVEL.
void CHeadphoneEffect::Store(LONG* Field, LONG Value, BOOLEAN SpeakerSetting) {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    *Field = Value;
    // A headphone angle set while speaker mode is on is only stored; it reaches the engine when
    // SetSpeakerMode switches back.
    if ((m_lSpeakerMode != 0) == (SpeakerSetting != FALSE)) {
        ApplyRoomAngle();
    }
    KeReleaseSpinLock(&m_Lock, irql);
}

void CHeadphoneEffect::SetRoomSize(LONG RoomSize) {
    Store(&m_lHeadphoneRoomSize, RoomSize, FALSE);
}

void CHeadphoneEffect::SetAngle(LONG Angle) {
    Store(&m_lHeadphoneAngle, Angle, FALSE);
}

void CHeadphoneEffect::SetAlternateSet(LONG Alternate) {
    Store(&m_lHeadphoneAlternate, Alternate, FALSE);
}

void CHeadphoneEffect::SetSpeakerRoomSize(LONG RoomSize) {
    Store(&m_lSpeakerRoomSize, RoomSize, TRUE);
}

void CHeadphoneEffect::SetSpeakerAngle(LONG Angle) {
    Store(&m_lSpeakerAngle, Angle, TRUE);
}

void CHeadphoneEffect::SetSpeakerAlternateSet(LONG Alternate) {
    Store(&m_lSpeakerAlternate, Alternate, TRUE);
}

void CHeadphoneEffect::SetCtcAngle(LONG Angle) {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    // Index 1 becomes 10 degrees; 25 is outside the index range and stays 25.
    m_lCtcAngle = (Angle >= 0 && Angle < (LONG)ARRAYSIZE(kCtcDegrees)) ? kCtcDegrees[Angle] : Angle;
    ApplyCtcAngle();
    KeReleaseSpinLock(&m_Lock, irql);
}

void CHeadphoneEffect::SetSpeakerMode(LONG SpeakerMode) {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    // Any nonzero mode counts as speaker mode, so going from 1 to 2 is no change and the room is
    // not sent again; the cross-talk angle is sent on every call.
    const BOOLEAN changed = (SpeakerMode != 0) != (m_lSpeakerMode != 0);
    m_lSpeakerMode = SpeakerMode;
    if (changed) {
        ApplyRoomAngle();
    }
    ApplyCtcAngle();
    KeReleaseSpinLock(&m_Lock, irql);
}
