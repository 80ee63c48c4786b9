// CUsbConnectorObject: the output-type choice of a USB output terminal entity with more
// than one output type. Choosing a type switches the device (the entity's SetKind), has
// the HAL re-create the wave filters under the new type's name (IMiniportUpdate), lets
// the controls on the path reload the values kept for that type, and keeps the choice
// in "Settings" as "Unit%02d_". A change the HAL cannot complete is undone, on the
// device and in the wave filters.
//
// The USB initialisation is InitializeUsb(entity, settings device, HAL), named apart
// from IUacConnector::Initialize.
#pragma once
#include "UacConnectorObject.h"
#include "framework/IAudioHal.h"
#include "framework/IUacTerminal.h"
#include "framework/RegMutex.h"

class CUsbConnectorObject : public CUacConnectorObject {
public:
    CUsbConnectorObject(PUNKNOWN UnknownOuter, ULONG Id);

    // Takes the entity's kinds as the allowed values and its kind as the current one; a
    // stored value replaces it only when it is one of the allowed values. Nothing is
    // sent. Called once by the creator. PASSIVE_LEVEL. The entity query's failure;
    // STATUS_INSUFFICIENT_RESOURCES for a kind count outside 1..5 or no memory; the
    // entity's GetKinds or GetKind failure; Initialize's failure.
    NTSTATUS InitializeUsb(IUacObject* Entity, PDEVICE_OBJECT SettingsDevice, IAudioHal* Hal);

    // IUacConnector
    STDMETHODIMP_(NTSTATUS) GetValue(PULONG Value);
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG Value);

    // IUacObject
    STDMETHODIMP_(NTSTATUS) ApplyToDevice();
    STDMETHODIMP_(NTSTATUS) RefreshFromDevice();

protected:
    PDEVICE_OBJECT m_pSettingsDevice;
    IAudioHal* m_pHal;     // borrowed: the HAL outlives its objects
    IUacObject* m_pEntity; // borrowed: the entity outlives its objects

private:
    // Puts Previous back as current value and on the device. PASSIVE_LEVEL.
    void RestoreKind(IUacTerminal* Terminal, ULONG Previous);
    // SetValue's work, under the change lock. PASSIVE_LEVEL.
    NTSTATUS ChangeValue(ULONG Value);
    // The current value, read and written interlocked: GetValue takes it without the
    // change lock. Any IRQL.
    ULONG CurrentValue();
    void TakeValue(ULONG Value);

    // A KS request and the status thread may both change the type: each change, with its
    // re-creation of the wave filters, runs whole under it. Taken after the device's
    // power lock (and, in a stream recovery, the engine mutex and the port lock) and
    // before the entity's kind lock and the engines' wave-filter locks (LockLevel.h;
    // which is why GetValue, asked while a wave filter is installed, does without it).
    CRegMutex m_ChangeLock{LOCK_LEVEL_CONNECTOR_CHANGE};
};
typedef CUsbConnectorObject* PCUSBCONNECTOROBJECT;
