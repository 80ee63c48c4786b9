// CUnit2914SoftMute: what the chip-2914 mutes that also process audio share: a USB mute
// (TBase) that is an effect node too, silencing the engine's buffers while it is on and
// its condition holds. The master channel's value is mirrored where the transfer path
// reads it whole; each class says when it acts (IsActive).
#pragma once
#include "framework/IDspNode.h"
#include "usb/objects/UacDspSwitch.h"

template <class TBase> class CUnit2914SoftMute : public IDspNode, public TBase {
public:
    // The standard unknown, spelled out: its names live in the dependent base.
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) override;
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID* Object) override {
        return this->GetOuterUnknown()->QueryInterface(Interface, Object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return this->GetOuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return this->GetOuterUnknown()->Release(); }

    CUnit2914SoftMute(PUNKNOWN UnknownOuter, ULONG Id)
        : TBase(UnknownOuter, Id), m_lMaster(0), m_lConnector(0) {}

    // The mute's binding to its unit, then the master value for the transfer path.
    // PASSIVE_LEVEL. The binding's failure.
    NTSTATUS InitializeUsb(IUacObject* Entity, ULONG Control, PDEVICE_OBJECT SettingsDevice) {
        PAGED_CODE();
        NTSTATUS status = TBase::InitializeUsb(Entity, Control, SettingsDevice);
        MirrorMaster();
        return status;
    }
    // IConnectorListener: the base's reload, then the output type for the transfer path.
    STDMETHODIMP_(NTSTATUS) SetConnectorValue(ULONG Value, PCALLBACK_OBJECT Callback) override {
        PAGED_CODE();
        NTSTATUS status = TBase::SetConnectorValue(Value, Callback);
        InterlockedExchange(&m_lConnector, static_cast<LONG>(Value));
        MirrorMaster();
        return status;
    }
    STDMETHODIMP_(NTSTATUS) RefreshFromDevice() override {
        PAGED_CODE();
        NTSTATUS status = TBase::RefreshFromDevice();
        MirrorMaster();
        return status;
    }

    // IDspNode
    STDMETHODIMP_(NTSTATUS) Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetFormat(const WAVEFORMATEXTENSIBLE*) override {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Flush() override { return STATUS_SUCCESS; }
    // Silences the buffer while the master channel is on and IsActive holds.
    // DISPATCH_LEVEL, under the engine's list lock. Always success.
    STDMETHODIMP_(NTSTATUS)
    Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) override {
        if (ReadAcquire(&m_lMaster) != 0 && IsActive()) {
            UacDspSilence(Format, Data, Frames);
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Reset(const WAVEFORMATEXTENSIBLE*, PVOID, ULONG) override {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(BOOLEAN) ChangesAudio() override {
        return ReadAcquire(&m_lMaster) != 0 && IsActive();
    }

protected:
    // Whether the mute acts on the stream now. Any IRQL up to DISPATCH_LEVEL.
    virtual BOOLEAN IsActive() = 0;
    ULONG ConnectorValue() { return static_cast<ULONG>(ReadAcquire(&m_lConnector)); }

    // Every value change of a channel passes here, with the object's lock held.
    NTSTATUS SetChannel(ULONG Channel, UCHAR Value, BOOLEAN Strict) override {
        NTSTATUS status = TBase::SetChannel(Channel, Value, Strict);
        MirrorMaster();
        return status;
    }
    void MirrorMaster() {
        LONG master = this->m_pbValues != NULL && this->m_pbValues[0] != 0 ? 1 : 0;
        InterlockedExchange(&m_lMaster, master);
    }

private:
    volatile LONG m_lMaster;
    volatile LONG m_lConnector;
};

// The base's switch faces first, then the processing face. Any IRQL.
template <class TBase>
STDMETHODIMP_(NTSTATUS)
CUnit2914SoftMute<TBase>::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = TBase::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || Object == NULL || !IsEqualGUID(Interface, IID_IDspNode)) {
        return status;
    }
    *Object = static_cast<IDspNode*>(this);
    this->AddRef();
    return STATUS_SUCCESS;
}
