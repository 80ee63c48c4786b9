// CUsbSelectorObject: the selector object of a USB selector unit. A selection goes to
// the device first and is then told to the listeners and kept in "Settings" as
// "Unit%02d_"; the kept selection is sent again when the HAL starts.
//
// The USB initialisation is InitializeUsb(entity, settings device), named apart from
// the base's Initialize.
#pragma once
#include "UacSelectorObject.h"

class CUsbSelectorObject : public CUacSelectorObject {
public:
    CUsbSelectorObject(PUNKNOWN UnknownOuter, ULONG Id);

    // Takes the entity's input count (with zero source ids, which the entity replaces)
    // and its selection, overridden by the stored one and brought into 1..inputs.
    // Nothing is sent. Called once by the creator. PASSIVE_LEVEL. The entity's failure,
    // STATUS_INVALID_PARAMETER for no inputs or more than UAC_SELECTOR_MAX_INPUTS,
    // STATUS_INSUFFICIENT_RESOURCES without memory, Initialize's failure.
    NTSTATUS InitializeUsb(IUacObject* Entity, PDEVICE_OBJECT SettingsDevice);

    // IUacSelector: 1..inputs; the device first, then listeners and store.
    STDMETHODIMP_(NTSTATUS) SetSelection(ULONG Selection);

    // IUacObject
    STDMETHODIMP_(NTSTATUS) ApplyToDevice();
    STDMETHODIMP_(NTSTATUS) RefreshFromDevice();

protected:
    PDEVICE_OBJECT m_pSettingsDevice;
    IUacObject* m_pEntity; // borrowed: the entity outlives its objects
};
typedef CUsbSelectorObject* PCUSBSELECTOROBJECT;
