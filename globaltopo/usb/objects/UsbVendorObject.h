// CUsbVendorObject: the vendor effect object of a feature unit's vendor controls (0x8B,
// 0x8C on the UAC1 unit) and the base of the effect units. Its enable byte is the
// control's channel-0 switch on the entity (IUacFeatureSwitch) and is kept in "Settings"
// as "Unit%02d_"; it answers IDspNode so that a stream engine runs it, as a node that
// leaves the audio untouched until an effect unit replaces its processing.
//
// The USB initialisation is InitializeUsb(entity, control, settings device): a name of
// its own, so that IUacEffect::Initialize (the source-id operation) is not hidden.
#pragma once
#include <ksmedia.h>

#include "UacVendorObject.h"
#include "framework/IDspNode.h"

// The two change flags: raised when the enable byte is set, and when a re-read from the
// device changes it. The effect units take the first as "changed" and the second as
// "pending" (its byte still to be latched by the streaming path).
#define USB_VENDOR_CHANGE_FLAG_COUNT 2
#define USB_VENDOR_FLAG_CHANGED      0
#define USB_VENDOR_FLAG_PENDING      1

class CUsbVendorObject : public CUacVendorObject, public IDspNode {
public:
    DECLARE_STD_UNKNOWN();

    CUsbVendorObject(PUNKNOWN UnknownOuter, ULONG Id);
    ~CUsbVendorObject() override;

    CUsbVendorObject(const CUsbVendorObject&) = delete;
    CUsbVendorObject& operator=(const CUsbVendorObject&) = delete;

    // Binds the object to the entity's control and takes the enable byte: the device's,
    // overridden by the stored one. Called once by the creator. PASSIVE_LEVEL. The
    // failure of the entity's IUacFeatureSwitch query or of the base's Initialize.
    NTSTATUS InitializeUsb(IUacObject* Entity, ULONG Control, PDEVICE_OBJECT SettingsDevice);

    // IUacEffect
    STDMETHODIMP_(NTSTATUS) SetEnable(UCHAR Enable);
    STDMETHODIMP_(NTSTATUS) GetEnable(PUCHAR Enable);

    // IUacObject
    STDMETHODIMP_(NTSTATUS) ApplyToDevice();
    STDMETHODIMP_(NTSTATUS) RefreshFromDevice();

    // IDspNode
    STDMETHODIMP_(NTSTATUS) Reserved1();
    STDMETHODIMP_(NTSTATUS) Reserved2();
    STDMETHODIMP_(NTSTATUS) SetFormat(const WAVEFORMATEXTENSIBLE* Format);
    STDMETHODIMP_(NTSTATUS) Flush();
    STDMETHODIMP_(NTSTATUS) Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames);
    STDMETHODIMP_(NTSTATUS) Reset(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames);
    // FALSE: the plain vendor node passes the audio through; an effect unit says TRUE.
    STDMETHODIMP_(BOOLEAN) ChangesAudio();

    // Lowers change flag Index (below USB_VENDOR_CHANGE_FLAG_COUNT) and says whether it
    // was raised: how an effect unit learns, from the streaming path, that the enable
    // byte changed. Any IRQL.
    BOOLEAN TakeChange(ULONG Index);

    // The enable byte as the streaming path reads it: published after every store, so a
    // reader that saw a raised flag sees the byte stored before it. Any IRQL.
    UCHAR GetStreamEnable() const { return static_cast<UCHAR>(ReadAcquire(&m_lStreamEnable)); }

protected:
    // Raises both change flags, "pending" first (see the source). Any IRQL.
    void RaiseChanges();
    // Raises change flag Index. Virtual so that a test can run the streaming path between
    // one flag and the next, as a DPC can on the real machine. Any IRQL.
    virtual void RaiseChange(ULONG Index);
    // Caches the byte and publishes it for the streaming path. Under the object's lock.
    void StoreEnable(UCHAR Enable);
    // Sends the byte; what the device took is cached and stored. Raises the flags always
    // (a user's set) or only when the cached byte changed (a re-apply). PASSIVE_LEVEL.
    NTSTATUS SendEnable(UCHAR Enable, BOOLEAN RaiseAlways);

    PDEVICE_OBJECT m_pSettingsDevice;
    IUacObject* m_pEntity; // borrowed: the entity outlives its objects
    ULONG m_ulControl;
    volatile LONG m_lChanged[USB_VENDOR_CHANGE_FLAG_COUNT];
    volatile LONG m_lStreamEnable; // GetStreamEnable
    KSPIN_LOCK m_ProcessLock;      // for the effect units
    ULONG m_ulProcessingState;     // 1 after initialisation; for the effect units
    WAVEFORMATEXTENSIBLE m_Format; // the last format given to SetFormat
};
typedef CUsbVendorObject* PCUSBVENDOROBJECT;
