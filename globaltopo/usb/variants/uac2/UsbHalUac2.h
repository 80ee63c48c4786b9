// CUsbHalUac2: the HAL of a USB Audio Class 2.0 function. It is the UAC1 HAL adapted to
// UAC2: the same aggregation, entity list, loaders, capability query by engine and
// connector test, with its own control-entity parser, its own capability records, a
// status thread that reads the 6-byte UAC2 interrupt messages (and keeps a bulk IN pipe
// of the audio-control interface drained), and wave-filter re-creation that keeps every
// engine's name its own and pauses after each filter. It has no device reset.
#pragma once
#include "usb/UsbHalUac1.h"

#include <ksmedia.h>

class CUsbStreamEngine;

// Priority of the status thread.
#define USB_HAL_UAC2_STATUS_PRIORITY 16
// A UAC2 interrupt data message: bInfo, bAttribute, wValue (channel, control selector),
// wIndex (interface or endpoint, entity id).
#define USB_HAL_UAC2_MESSAGE_BYTES 6
// The bulk IN transfer that keeps a bulk pipe of the interface drained.
#define USB_HAL_UAC2_BULK_BYTES 512
// The longest pause "UpdateMiniportDelay" may ask for after each re-created filter.
#define USB_HAL_UAC2_MAX_UPDATE_DELAY_MS 5000

// Creates the HAL aggregated with Outer for the device with those IDs and hands out its
// non-delegating unknown with one reference. PASSIVE_LEVEL.
// STATUS_INSUFFICIENT_RESOURCES without memory, STATUS_INVALID_PARAMETER without Unknown.
NTSTATUS CreateUsbHalUac2(PNONDELEGATINGUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                          USHORT ProductId);

class CUsbHalUac2 : public CUsbHalUac1 {
public:
    CUsbHalUac2(PUNKNOWN UnknownOuter, USHORT VendorId, USHORT ProductId);
    ~CUsbHalUac2() override;

    // IAudioHal
    // Loads the control entities and the streams: no chip record to read.
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() override;
    // The status thread, when alternate setting 0 of the audio-control interface has an
    // interrupt IN pipe of 6-byte packets. PASSIVE_LEVEL. Success without one; the
    // selection's or the thread's failure.
    STDMETHODIMP_(NTSTATUS) Start() override;
    // Ends the status thread and waits for it. PASSIVE_LEVEL. Always success.
    STDMETHODIMP_(NTSTATUS) Stop() override;
    // The record of a pin: fixed ones for vendor E's products A and B; otherwise the
    // base record (zero) masked by direction and kind, capture streams marked for the
    // ASIO interface. Any IRQL. STATUS_UNSUCCESSFUL for a null record.
    STDMETHODIMP_(NTSTATUS)
    GetCapabilities(ULONG Direction, ULONG TerminalKind, PAUDIO_FEATURE_CAPS Capabilities) override;

    // IAdapterPowerManagement: the UAC1 HAL's, without the device reset.
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;

    // IMiniportUpdate
    STDMETHODIMP_(NTSTATUS)
    ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) override;
    // The UAC1 stream parser's walk over the UAC2 audio-streaming interfaces (protocol
    // 0x20): one engine per interface (CUsbStreamEngineUac2Out or CUsbStreamEngineUac2In)
    // bound to its terminal's clock source, its formats from the clock's rates.
    // PASSIVE_LEVEL, inside ConfigureDevice. As Uac1ParseStreams; a terminal without a
    // clock source the entities know fails the parse; an AS_GENERAL or FORMAT_TYPE that
    // cannot describe audio skips its alternate setting with a debugger message.
    STDMETHODIMP_(NTSTATUS)
    ParseStreams(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PUSB_INTERFACE_DESCRIPTOR Interface,
                 ULONG Length) override;
    // Offers Template at each rate of the clock object ClockObjectId, by format type and
    // bmFormats: type I PCM; type I vendor-defined (bits 15 or 31 without PCM) at the
    // rates the clock takes and the engine finds the setting usable with, with the
    // maker's subformat; type III AC-3 and WMA Pro over IEC 61937. A rate outside the
    // format's range (UAC2_MIN_STREAM_RATE to UAC2_MAX_PCM_STREAM_RATE, or
    // UAC2_MAX_VENDOR_STREAM_RATE for the vendor-defined format) gives no format, with a
    // debugger message. PASSIVE_LEVEL. The clock lookup's or query's failure,
    // STATUS_INSUFFICIENT_RESOURCES, or the first AddFormat failure (which ends the walk).
    NTSTATUS AddStreamFormats(CUsbStreamEngine* Engine, ULONG ClockObjectId, UCHAR FormatType,
                              ULONG Formats, ULONG AltSetting,
                              const WAVEFORMATEXTENSIBLE* Template);
    // The UAC1 parser's software mute (UacInsertSoftwareMute); then a capture engine
    // whose path is more than two terminals has every mixer on it answer as a terminal.
    // PASSIVE_LEVEL. The mute's failure.
    NTSTATUS InsertSoftwareMute(CUsbStreamEngine* Engine);

    // Follows an interrupt message about control ControlSelector, channel Channel of
    // entity EntityId: the control object the entity names, and every other object of
    // the entity of its type (which the entity refreshed with it), is announced with a
    // HAL_NOTIFY; a terminal's connector control has every engine re-install its wave
    // filter. PASSIVE_LEVEL. The lookup's or the entity's failure, or the first failed
    // installation.
    NTSTATUS NotifyControlChange(ULONG EntityId, ULONG ControlSelector, ULONG Channel);

    // TRUE while a status thread runs with a bulk pipe to drain (tests look at it).
    BOOLEAN HasBulkPipe() const { return m_ucBulkPipe != USB_HAL_UAC1_NO_STATUS_PIPE; }

protected:
    // UpdateMiniports' step (the UAC1 HAL's walk): the wave filter re-created as one step
    // of the engine, then the "UpdateMiniportDelay" pause (at most
    // USB_HAL_UAC2_MAX_UPDATE_DELAY_MS). PASSIVE_LEVEL. As the UAC1 HAL's.
    NTSTATUS RecreateChangedEngine(IStreamEngine* Engine, ULONG UnitId) override;
    // A number no other engine of the kind carries: the first below the kind's name
    // counter whose name, formed with another engine's direction, is not that engine's
    // name; the counter when there is none. PASSIVE_LEVEL.
    ULONG RecreationNameIndex(IStreamEngine* Engine, PWSTR Candidate, PWSTR Other) override;

private:
    static KSTART_ROUTINE StatusThread;
    void StatusThreadBody();
    // A whole message of the audio-control interface: its control and entity, if it is a
    // change of a current value. PASSIVE_LEVEL.
    void HandleMessage(const UCHAR* Message, ULONG Length);
    // A HAL_NOTIFY for object ObjectId of Entity, then for each other object of Entity
    // of the same type. PASSIVE_LEVEL.
    void AnnounceObjectsLike(PCUNIT Entity, ULONG ObjectId);
    // Waits "UpdateMiniportDelay" milliseconds, bounded. PASSIVE_LEVEL.
    void UpdateDelay();

    UCHAR m_ucBulkPipe; // index into m_pStatusInterface, or USB_HAL_UAC1_NO_STATUS_PIPE
};
typedef CUsbHalUac2* PCUSBHALUAC2;
