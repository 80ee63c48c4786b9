// CUsbStreamEngineUac2Out: the UAC2 render engine. It is the UAC1 render engine with the
// rate set on the terminal's clock source instead of the endpoint, and, on an
// asynchronous endpoint, the device's clock in charge: beside every data transfer it
// reads the device's explicit feedback, averages the rates reported, snaps the 44.1 kHz
// family's imprecise values to exact ones and sizes its packets from the result. An
// interface without a feedback pipe (adaptive or synchronous) streams at the nominal
// rate. It recovers by resetting its pipes and submitting three transfers.
#pragma once
#include "Uac2StreamEngine.h"
#include "usb/streaming/UsbStreamEngineUac1Out.h"

// A feedback transfer covers the data transfer's frames with one value per service
// interval of the feedback pipe: one a frame at full speed, up to one a microframe at
// high speed.
#define UAC2_FEEDBACK_FULL_SPEED_BYTES  3 // 10.14 samples per frame
#define UAC2_FEEDBACK_HIGH_SPEED_BYTES  4 // 16.16 samples per microframe
#define UAC2_MICROFRAMES_PER_FRAME      8
#define UAC2_FEEDBACK_MAX_VALUES_PER_MS UAC2_MICROFRAMES_PER_FRAME // bInterval 1, high speed
// A reported rate this far (Hz) from the nominal one is ignored, and the averaged rate
// never leaves nominal +/- this.
#define UAC2_FEEDBACK_MAX_DEVIATION 1000
// Transfers a render recovery submits.
#define UAC2_RECOVERY_TRANSFERS 3
// The maker's vendor request that a vendor-format stream's pipe is aborted with.
#define UAC2_VENDOR_ABORT_REQUEST 0x10
// Pool tag of that request: "temp" in memory.
#define UAC2_VENDOR_REQUEST_TAG 'pmet'

// The rate a transfer's feedback values give: each value of ValueSize bytes (3: 10.14,
// shifted to 16.16; 4: 16.16) at Data + i x ValueSize whose packet succeeded with the
// whole value, snapped when it is a known imprecise value of the 44.1 kHz family, turned
// into Hz at PacketsPerMs x 1000 of the periods a value counts samples over a second (the
// engine gives 1 for frames, UAC2_MICROFRAMES_PER_FRAME for microframes) and kept within
// UAC2_FEEDBACK_MAX_DEVIATION of Nominal; the integer average of the kept ones, moved
// once more by its difference when that is 500 / FramesPerUrb, within Nominal +/-
// UAC2_FEEDBACK_MAX_DEVIATION. Current when none is kept. Any IRQL.
ULONG Uac2FeedbackRate(const UCHAR* Data, const USBD_ISO_PACKET_DESCRIPTOR* Packets, ULONG Count,
                       ULONG ValueSize, ULONG PacketsPerMs, ULONG Nominal, ULONG FramesPerUrb,
                       ULONG Current);

// Feedback values a feedback pipe delivers per frame: at high speed one per service
// interval of 2^(Interval - 1) microframes (8, 4 or 2 for Interval 1, 2 or 3), one per
// frame for a longer interval (taken a frame apart, as it always was), at full speed, or
// for an Interval of 0. Any IRQL.
ULONG Uac2FeedbackValuesPerMs(BOOLEAN HighSpeed, UCHAR Interval);

class CUsbStreamEngineUac2Out : public CUac2StreamEngineOf<CUsbStreamEngineUac1Out> {
public:
    // ClockObjectId: the audio object of the clock source the stream's terminal runs from.
    CUsbStreamEngineUac2Out(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG ClockObjectId);
    ~CUsbStreamEngineUac2Out() override;

    // The UAC2 selection (CUac2StreamEngineOf), with the last IN pipe, if any, as the
    // feedback pipe, read at its interval. PASSIVE_LEVEL. The clock's failure, else the
    // selection's.
    STDMETHODIMP_(NTSTATUS) SelectAltSetting(ULONG AltSetting, PCYCLIC_CLIENT Client) override;
    // A feedback transfer (with a feedback pipe), then the data transfer. Up to
    // DISPATCH_LEVEL. The feedback's STATUS_NO_SUCH_DEVICE or STATUS_DEVICE_NOT_CONNECTED;
    // otherwise as SubmitIsoTransfer.
    STDMETHODIMP_(NTSTATUS) SubmitTransfer() override;
    // The UAC1 render completion without the per-packet status check.
    STDMETHODIMP_(NTSTATUS)
    TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PISO_TRANSFER Transfer) override;
    // Waits for every transfer, checks the port, resets the data and feedback pipes and
    // submits UAC2_RECOVERY_TRANSFERS transfers; no alternate setting changes.
    // PASSIVE_LEVEL, on the streaming thread under the engine mutex.
    // STATUS_DEVICE_NOT_CONNECTED when the device is gone; a reset's failure (nothing
    // submitted); the first real submission failure.
    STDMETHODIMP_(NTSTATUS) Recover() override;
    // The contexts in the free data and feedback slots. PASSIVE_LEVEL, nothing in flight.
    STDMETHODIMP_(NTSTATUS) FreeTransfers() override;
    // For a stream of the maker's vendor-defined format, the maker's vendor request to
    // the interface; success for any other. PASSIVE_LEVEL.
    STDMETHODIMP_(NTSTATUS) AbortPipe() override;

    // The rate packets are sized from now (tests look at it).
    ULONG GetLiveRate() { return static_cast<ULONG>(ReadAcquire(&m_lLiveRate)); }
    BOOLEAN HasFeedbackPipe() { return GetFeedbackPipeHandle() != NULL; }

protected:
    NTSTATUS PrepareRenderTransfers(ULONG Rate, ULONG PacketsPerMs, ULONG BlockAlign,
                                    ULONG FramesPerUrb) override;
    // The live rate, within nominal +/- UAC2_FEEDBACK_MAX_DEVIATION.
    ULONG GetPacketRate() override;

private:
    static NTSTATUS NTAPI FeedbackCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                    PVOID Context);
    // Builds and passes down one feedback transfer: a packet of one value per service
    // interval of the feedback pipe over the frames of a data transfer. Up to
    // DISPATCH_LEVEL; takes the submit lock. Success without a transfer when the device is
    // gone, the engine does not run, the transfer does not fit a context or every
    // feedback slot is in flight; the device query's or the lower driver's status
    // otherwise.
    NTSTATUS SubmitFeedback();
    // A feedback transfer came back: its values move the live rate, a failure leaves
    // recovery to the thread. DISPATCH_LEVEL or below. STATUS_MORE_PROCESSING_REQUIRED.
    NTSTATUS FeedbackComplete(PIRP Irp, PISO_TRANSFER Transfer);
    void ParseFeedback3(PISO_TRANSFER Transfer);
    void ParseFeedback4(PISO_TRANSFER Transfer);
    void ParseFeedback(PISO_TRANSFER Transfer, ULONG ValueSize);
    // The packets of a feedback transfer: frames per URB x values per frame.
    ULONG FeedbackValues() { return m_ulFramesPerUrb * m_ulFeedbackValuesPerMs; }
    PISO_TRANSFER ClaimFeedbackSlot();
    void ReleaseFeedbackSlot(PISO_TRANSFER Transfer);
    USBD_PIPE_HANDLE GetFeedbackPipeHandle();
    // A SYNC_RESET_PIPE_AND_CLEAR_STALL of Pipe. PASSIVE_LEVEL. The request's status.
    NTSTATUS ResetPipe(IUsbDevice* Device, USBD_PIPE_HANDLE Pipe);

    volatile LONG m_lLiveRate;     // nominal at Open, then the feedback's average
    UCHAR m_ucFeedbackPipeIndex;   // USB_STREAM_NO_FEEDBACK_PIPE without one
    ULONG m_ulFeedbackValuesPerMs; // of the feedback pipe, set with it
    KSPIN_LOCK m_FeedbackSlotLock; // the feedback slots, inside the submit lock
    PISO_TRANSFER m_FeedbackFree[USB_STREAM_TRANSFER_COUNT];
    PISO_TRANSFER volatile m_FeedbackInUse[USB_STREAM_TRANSFER_COUNT];
};
typedef CUsbStreamEngineUac2Out* PCUSBSTREAMENGINEUAC2OUT;
