// CUsbHal2914: the chip-2914 entity and render-engine classes the UAC1 parsers make, the
// processing nodes of the render engines, and the renaming of wave filters after an
// output-type change.
#include "UsbHal2914.h"

#include "Unit2914DspNode.h"
#include "Unit2914FeatureA.h"
#include "Unit2914FeatureB.h"
#include "Unit2914FeatureC.h"
#include "Unit2914FeatureE.h"
#include "Unit2914FeatureF.h"
#include "Unit2914FeatureG.h"
#include "Unit2914InputTerminal.h"
#include "Unit2914OutputTerminal.h"
#include "Unit2914Selector.h"
#include "UsbHal2914DspNode.h"
#include "UsbStreamEngine2914Out.h"
#include "usb/Uac1ControlParser.h"
#include "usb/Uac1Descriptors.h"
#include "usb/Uac1StreamParser.h"
#include "usb/UsbDeviceIds.h"
#include "usb/objects/UnitUac1Mixer.h"

// The class of a feature unit by its id and the device. PASSIVE_LEVEL. NULL without memory.
static PCUNIT NewFeature2914(CUsbHal2914* Hal, ULONG Id, ULONG ProvisionalId) {
    PAGED_CODE();
    switch (Id) {
    case CHIP2914_STEREO_MIX_REC_ID:
    case CHIP2914_MIC_REC_UNIT_ID:
    case CHIP2914_LINE_REC_UNIT_ID:
        if (Hal->IsDevice(USB_VID_MAKER, USB_PID_MAKER_2914_PRODUCT_B)) {
            return new (NonPagedPoolNx, USB_HAL_2914_TAG)
                CUnit2914FeatureE(NULL, ProvisionalId, Hal);
        }
        if (Hal->IsDevice(USB_VID_OEM_2914_HEADSET_3, USB_PID_OEM_2914_HEADSET_3)) {
            return new (NonPagedPoolNx, USB_HAL_2914_TAG)
                CUnit2914FeatureF(NULL, ProvisionalId, Hal);
        }
        return new (NonPagedPoolNx, USB_HAL_2914_TAG) CUnit2914FeatureD(NULL, ProvisionalId);
    case CHIP2914_LINE_MONITOR_ID:
        if (Hal->IsDevice(USB_VID_OEM_2914_HEADSET_1, USB_PID_OEM_2914_HEADSET_1)) {
            return new (NonPagedPoolNx, USB_HAL_2914_TAG) CUnit2914FeatureG(NULL, ProvisionalId);
        }
        return new (NonPagedPoolNx, USB_HAL_2914_TAG) CUnit2914FeatureC(NULL, ProvisionalId);
    case CHIP2914_MIC_MONITOR_ID:
        return new (NonPagedPoolNx, USB_HAL_2914_TAG) CUnit2914FeatureC(NULL, ProvisionalId);
    case CHIP2914_OUTPUT_UNIT_ID:
        return new (NonPagedPoolNx, USB_HAL_2914_TAG) CUnit2914FeatureA(NULL, ProvisionalId, Hal);
    case CHIP2914_SPDIF_REC_UNIT_ID:
        return new (NonPagedPoolNx, USB_HAL_2914_TAG) CUnit2914FeatureB(NULL, ProvisionalId, Hal);
    default:
        return new (NonPagedPoolNx, USB_HAL_2914_TAG) CUnitUac1Feature(NULL, ProvisionalId);
    }
}

// The chip-2914 class of one validated entity descriptor. PASSIVE_LEVEL. NULL without
// memory; NULL with *Supported FALSE for a subtype UAC1 has no entity for.
static PCUNIT NewEntity2914(PVOID Context, const UCHAR* Descriptor, ULONG ProvisionalId,
                            PBOOLEAN Supported) {
    PAGED_CODE();
    CUsbHal2914* hal = static_cast<CUsbHal2914*>(Context);
    ULONG id = Descriptor[UAC1_ENTITY_ID_OFFSET];
    *Supported = TRUE;
    switch (Descriptor[2]) {
    case UAC1_AC_INPUT_TERMINAL:
        return new (NonPagedPoolNx, USB_HAL_2914_TAG) CUnit2914InputTerminal(NULL, ProvisionalId);
    case UAC1_AC_OUTPUT_TERMINAL:
        if (id == CHIP2914_OUTPUT_TERMINAL_ID) {
            return new (NonPagedPoolNx, USB_HAL_2914_TAG) CUnit2914OutputTerminal(
                NULL, ProvisionalId, hal, hal->GetFlag(CHIP2914_SUPPORT_SPDIF_OUT),
                hal->GetFlag(CHIP2914_SUPPORT_HP_OUT), !hal->GetFlag(CHIP2914_DISABLE_8CH_OUT));
        }
        return new (NonPagedPoolNx, USB_HAL_2914_TAG) CUnitUac1OutputTerminal(NULL, ProvisionalId);
    case UAC1_AC_MIXER_UNIT:
        return new (NonPagedPoolNx, USB_HAL_2914_TAG) CUnitUac1Mixer(NULL, ProvisionalId);
    case UAC1_AC_SELECTOR_UNIT:
        return new (NonPagedPoolNx, USB_HAL_2914_TAG) CUnit2914Selector(NULL, ProvisionalId);
    case UAC1_AC_FEATURE_UNIT:
        return NewFeature2914(hal, id, ProvisionalId);
    default:
        *Supported = FALSE;
        return NULL;
    }
}

static CUsbStreamEngine* NewRenderEngine2914(PVOID Context, ULONG InterfaceNumber) {
    PAGED_CODE();
    return new (NonPagedPoolNx, USB_HAL_2914_TAG)
        CUsbStreamEngine2914Out(NULL, InterfaceNumber, static_cast<CUsbHal2914*>(Context));
}

STDMETHODIMP_(NTSTATUS)
CUsbHal2914::ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) {
    PAGED_CODE();
    return Uac1ParseControlEntitiesWith(Interface, Length, static_cast<IAudioHal*>(this), this,
                                        NewEntity2914, this);
}

// Adds a node to every render engine and lets each allocate its processing buffers. When
// Keep is given, the last node added is kept there with a reference. PASSIVE_LEVEL. The
// status of the last addition; a node that cannot be created is skipped.
template <class TNode>
static NTSTATUS AddNodeToRenderEngines(IAudioHal* Hal, NTSTATUS Status, TNode** Keep) {
    PAGED_CODE();
    ULONG count = Hal->GetStreamEngineCount();
    for (ULONG index = 0; index < count; ++index) {
        IStreamEngine* engine = NULL;
        if (!NT_SUCCESS(Hal->GetStreamEngine(index, &engine)) || engine->IsCapture()) {
            continue;
        }
        CStreamEngine* base = static_cast<CStreamEngine*>(engine);
        TNode* node = new (NonPagedPoolNx, USB_HAL_2914_TAG) TNode();
        if (node != NULL) {
            node->AddRef();
            Status = base->AddEffectNode(static_cast<IDspNode*>(node));
            if (NT_SUCCESS(Status) && Keep != NULL) {
                if (*Keep != NULL) {
                    (*Keep)->Release();
                }
                node->AddRef();
                *Keep = node;
            }
            node->Release();
        }
        base->AllocateProcessBuffers();
    }
    return Status;
}

STDMETHODIMP_(NTSTATUS)
CUsbHal2914::ParseStreams(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                          PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) {
    PAGED_CODE();
    NTSTATUS status =
        Uac1ParseStreamsWith(Configuration, Interface, Length, static_cast<IAudioHal*>(this), this,
                             NewRenderEngine2914, this);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IAudioHal* hal = static_cast<IAudioHal*>(this);
    if (IsDevice(USB_VID_OEM_2914_HEADSET_1, USB_PID_OEM_2914_HEADSET_1)) {
        status = AddNodeToRenderEngines<CUsbHal2914DspNode>(hal, status, &m_pJackNode);
    }
    // The pair swap serves 8-channel output, which OEM headset 3's chips lack.
    if (m_usVendorId != USB_VID_OEM_2914_HEADSET_3 && m_usProductId != USB_PID_OEM_2914_HEADSET_3 &&
        !GetFlag(CHIP2914_DISABLE_8CH_OUT)) {
        status = AddNodeToRenderEngines<CUnit2914DspNode>(hal, status,
                                                          static_cast<CUnit2914DspNode**>(NULL));
    }
    return status;
}

// The engine's wave filter re-created under the name of its new kind (which reshapes a
// render engine's formats), then the terminal's control change, which has every engine
// install or remove its wave filter. PASSIVE_LEVEL, from the connector's SetValue. The
// first failure.
NTSTATUS CUsbHal2914::RecreateChangedEngine(IStreamEngine* Engine, ULONG UnitId) {
    PAGED_CODE();
    NTSTATUS status = CUsbHalUac1::RecreateChangedEngine(Engine, UnitId);
    return NT_SUCCESS(status) ? NotifyControlChange(UnitId) : status;
}
