// CUsbHal4871: creation, the configuration by chip model and product, and the family's
// entity and render-engine classes for the UAC1 parsers.
#include "UsbHal4871.h"

#include "Unit4871Feature.h"
#include "UsbStreamEngine4871Out.h"
#include "usb/Uac1ControlParser.h"
#include "usb/Uac1Descriptors.h"
#include "usb/Uac1StreamParser.h"
#include "usb/UsbDeviceIds.h"
#include "usb/variants/chip2914/UsbHal2914.h"

// The model-6 record of every device without a row of its own.
#define CHIP4871_MODEL6_MASK 0x3E1084
// The model-5 record.
#define CHIP4871_MODEL5_MASK  0x20006
#define CHIP4871_MODEL5_VALUE 8

// A row of the model-6 table. A device matches when its vendor ID equals VendorId and its product
// ID lies in FirstProduct through FirstProduct + ProductCount - 1. The matching row's FeatureMask
// and StreamFlags then replace the default record.
typedef struct _CHIP4871_PRODUCT_CAPS {
    USHORT VendorId;
    USHORT FirstProduct;
    // This is the number of consecutive product IDs the row covers; 1 names a single product.
    USHORT ProductCount;
    ULONG FeatureMask;
    ULONG StreamFlags;
} CHIP4871_PRODUCT_CAPS;

// clang-format off
static const CHIP4871_PRODUCT_CAPS g_Model6Products[] = {
    //  VendorId                 FirstProduct                   Count                          FeatureMask  StreamFlags
    {   USB_VID_OEM_4871_FIRM_1, USB_PID_OEM_4871_FIRM_1,       1,                             0x3E0084,    0x41 },
    {   USB_VID_OEM_4871_FIRM_2, USB_PID_OEM_4871_FIRM_2,       1,                             0x3E0084,    0x00 },
    {   USB_VID_OEM_4871_FIRM_3, USB_PID_OEM_4871_FIRM_3_FIRST, USB_PID_OEM_4871_FIRM_3_COUNT, 0x3E0084,    0x40 },
    {   USB_VID_MAKER,           USB_PID_MAKER_4871_PRODUCT_A,  1,                             0x3E0084,    0x40 },
    {   USB_VID_MAKER,           USB_PID_MAKER_4871_PRODUCT_B,  1,                             0x3E0084,    0x40 },
    {   USB_VID_OEM_4871_FIRM_4, USB_PID_OEM_4871_FIRM_4,       1,                             0x3E0084,    0x40 },
    {   USB_VID_OEM_4871_FIRM_5, USB_PID_OEM_4871_FIRM_5,       1,                             0x3E0084,    0x40 },
    {   USB_VID_OEM_4871_FIRM_3, USB_PID_OEM_4871_FIRM_3_OTHER, 1,                             0x3E1080,    0x00 },
};
// clang-format on

NTSTATUS CreateUsbHal4871(PNONDELEGATINGUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                          USHORT ProductId) {
    PAGED_CODE();
    // The out-pointer is checked before anything is allocated, so a null Unknown returns without
    // creating a HAL.
    if (Unknown == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Unknown = NULL;
    CUsbHal4871* hal =
        new (NonPagedPoolNx, USB_HAL_4871_TAG) CUsbHal4871(Outer, VendorId, ProductId);
    if (hal == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This is the one reference the caller receives and owns.
    hal->NonDelegatingAddRef();
    *Unknown = static_cast<PNONDELEGATINGUNKNOWN>(static_cast<CUnknown*>(hal));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbHal4871::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    // The 2914 family's shared query routine answers for this HAL, with this HAL passed as the
    // object.
    return CUsbHal2914::VariantHalNonDelegatingQueryInterface(this, Interface, Object);
}

// PASSIVE_LEVEL. The request's status; a reply without its byte is
// STATUS_DEVICE_DATA_ERROR; STATUS_INSUFFICIENT_RESOURCES without a request buffer.
NTSTATUS CUsbHal4871::ReadChipModel(IUsbDevice* Device) {
    PAGED_CODE();
    // The request completes synchronously, so the one-byte reply can land in the local model byte
    // while the URB itself comes from non-paged pool.
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(
        NonPagedPoolNx, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USB_HAL_4871_TAG));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UCHAR model = 0;
    // Zeroing first leaves every field not set below at 0, such as the request's value and index.
    RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* request = &urb->UrbControlVendorClassRequest;
    request->Hdr.Length = sizeof(*request);
    request->Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    // Short transfers are allowed, so a reply with no data still succeeds on the bus; the length
    // check below catches that case.
    request->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    request->TransferBufferLength = sizeof(model);
    request->TransferBuffer = &model;
    request->Request = CHIP4871_MODEL_REQUEST;
    NTSTATUS status = Device->SubmitUrbSync(urb);
    // After completion TransferBufferLength holds the bytes received. For example, a success with
    // length 0 becomes STATUS_DEVICE_DATA_ERROR.
    if (NT_SUCCESS(status) && request->TransferBufferLength < sizeof(model)) {
        status = STATUS_DEVICE_DATA_ERROR;
    }
    // On any failure the model is set to 0, so a failed read never leaves an earlier model in
    // place.
    m_ucChipModel = NT_SUCCESS(status) ? model : 0;
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s chip model read failed 0x%x (%u byte(s) of 1)\n", "CUsbHal4871::ReadChipModel",
                 status, static_cast<ULONG>(request->TransferBufferLength));
    }
    // The URB is freed on every path, after its length has been logged.
    ExFreePoolWithTag(urb, USB_HAL_4871_TAG);
    return status;
}

NTSTATUS CUsbHal4871::SetCapabilities() {
    PAGED_CODE();
    // Zeroing first means model 5 gets StreamFlags 0. A model-6 device with no matching row keeps
    // the default mask and StreamFlags 0.
    RtlZeroMemory(&m_Capabilities, sizeof(m_Capabilities));
    if (m_ucChipModel == CHIP4871_MODEL_5) {
        m_Capabilities.FeatureMask = CHIP4871_MODEL5_MASK;
        m_Capabilities.Value = CHIP4871_MODEL5_VALUE;
        return STATUS_SUCCESS;
    }
    if (m_ucChipModel != CHIP4871_MODEL_6) {
        DbgPrint("%s chip model %u is not supported\n", "CUsbHal4871::ConfigureDevice",
                 m_ucChipModel);
        return STATUS_UNSUCCESSFUL;
    }
    m_Capabilities.FeatureMask = CHIP4871_MODEL6_MASK;
    // Rows are checked in order and the first match wins, so a later row for the same product is
    // never reached.
    for (ULONG index = 0; index < ARRAYSIZE(g_Model6Products); ++index) {
        const CHIP4871_PRODUCT_CAPS& row = g_Model6Products[index];
        // The >= test runs before the subtraction, so the difference is never negative. With
        // FirstProduct 0x10 and ProductCount 3, products 0x10, 0x11 and 0x12 match, but 0x13 does
        // not.
        if (m_usVendorId == row.VendorId && m_usProductId >= row.FirstProduct &&
            m_usProductId - row.FirstProduct < row.ProductCount) {
            m_Capabilities.FeatureMask = row.FeatureMask;
            m_Capabilities.StreamFlags = row.StreamFlags;
            break;
        }
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbHal4871::ConfigureDevice() {
    PAGED_CODE();
    IUsbDevice* device = NULL;
    // The device interface comes back with a reference, which is released below whatever the later
    // steps return.
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReadChipModel(device);
    // Each step runs only if the one before it succeeded. The capability record is therefore set
    // only from a model that was read, and the device is loaded only after both are settled.
    if (NT_SUCCESS(status)) {
        status = SetCapabilities();
    }
    if (NT_SUCCESS(status)) {
        status = LoadAndResetDevice("CUsbHal4871::ConfigureDevice");
    }
    device->Release();
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s failed 0x%x\n", "CUsbHal4871::ConfigureDevice", status);
    }
    return status;
}

// The UAC1 entity classes, with the family's feature unit. PASSIVE_LEVEL. As
// Uac1NewEntity.
static PCUNIT NewEntity4871(PVOID Context, const UCHAR* Descriptor, ULONG ProvisionalId,
                            PBOOLEAN Supported) {
    PAGED_CODE();
    // Descriptor[2] is the class-specific descriptor subtype. Only feature units get the family's
    // class; every other entity goes to the UAC1 factory unchanged.
    if (Descriptor[2] != UAC1_AC_FEATURE_UNIT) {
        return Uac1NewEntity(Context, Descriptor, ProvisionalId, Supported);
    }
    *Supported = TRUE;
    // The unit is created with no outer unknown.
    return new (NonPagedPoolNx, USB_HAL_UAC1_TAG) CUnit4871Feature(NULL, ProvisionalId);
}

static CUsbStreamEngine* NewRenderEngine4871(PVOID Context, ULONG InterfaceNumber) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Context);
    return new (NonPagedPoolNx, UAC1_STREAM_PARSER_TAG)
        CUsbStreamEngine4871Out(NULL, InterfaceNumber);
}

STDMETHODIMP_(NTSTATUS)
CUsbHal4871::ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) {
    PAGED_CODE();
    // This HAL is passed as the audio HAL, as the parser's object and as the factory's context.
    return Uac1ParseControlEntitiesWith(Interface, Length, static_cast<IAudioHal*>(this), this,
                                        NewEntity4871, this);
}

STDMETHODIMP_(NTSTATUS)
CUsbHal4871::ParseStreams(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                          PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) {
    PAGED_CODE();
    // As with the control entities, this HAL is passed as the audio HAL, the parser's object and
    // the factory's context.
    return Uac1ParseStreamsWith(Configuration, Interface, Length, static_cast<IAudioHal*>(this),
                                this, NewRenderEngine4871, this);
}
