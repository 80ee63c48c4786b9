// The UAC2 clock source entity.
#include "UnitUac2ClockSource.h"

#include "Uac2Descriptors.h"
#include "Uac2Terminal.h"
#include "framework/AudioHal.h"
#include "usb/objects/UnitSourceChain.h"
#include "Uac2ClockObject.h"

// Clock source controls (wValue = control << 8, channel 0).
#define UAC2_CS_SAM_FREQ_VALUE    0x0100
#define UAC2_CS_CLOCK_VALID_VALUE 0x0200
// A RANGE parameter block: USHORT wNumSubRanges, then minimum, maximum and resolution of
// four bytes each per subrange.
#define UAC2_RANGE_HEADER       2
// Each subrange holds three four-byte fields, so the first read asks for 2 + 12 = 14 bytes: the
// header and one whole subrange.
#define UAC2_RANGE4_SUBRANGE    12
#define UAC2_RANGE4_FIRST_BYTES (UAC2_RANGE_HEADER + UAC2_RANGE4_SUBRANGE)
// The most subranges one request can carry in its 16-bit wLength.
#define UAC2_RANGE4_MAX_SUBRANGES ((0xFFFF - UAC2_RANGE_HEADER) / UAC2_RANGE4_SUBRANGE)

// Little-endian: bytes 0x44 0xAC 0x00 0x00 give 0x0000AC44 = 44100.
static ULONG ReadUlong(const UCHAR* Bytes) {
    return ULONG(Bytes[0]) | ULONG(Bytes[1]) << 8 | ULONG(Bytes[2]) << 16 | ULONG(Bytes[3]) << 24;
}

CUnitUac2ClockSource::CUnitUac2ClockSource(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
    : CUnit(UnknownOuter, ProvisionalId) {}

STDMETHODIMP_(NTSTATUS)
CUnitUac2ClockSource::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUnit::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || Object == NULL) {
        return status;
    }
    if (IsEqualGUID(Interface, IID_IUacClock)) {
        IUacClock* clock = static_cast<IUacClock*>(this);
        clock->AddRef();
        *Object = clock;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

BOOLEAN CUnitUac2ClockSource::EntitySources(const UCHAR* Descriptor, PULONG Count,
                                            const UCHAR** Sources) {
    return Uac2EntitySources(Descriptor, Count, Sources);
}

NTSTATUS CUnitUac2ClockSource::InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent,
                                                IAudioHal* Hal) {
    PAGED_CODE();
    return UnitInitializeChained(this, Descriptor, Parent, Hal, UAC2_CLOCK_SOURCE_MIN_LENGTH,
                                 UAC2_AC_CLOCK_SOURCE, NULL);
}

NTSTATUS CUnitUac2ClockSource::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    if (Hal == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The new object's id is the HAL's current object count. The reference taken next and the
    // status of InitializeUsb both go to AdoptObject, so a failed initialisation is reported
    // through it rather than returned here.
    CUac2ClockObject* object =
        new (NonPagedPoolNx, UAC2_OBJECT_TAG) CUac2ClockObject(NULL, Hal->GetObjectCount());
    if (object == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->AddRef();
    NTSTATUS status = object->InitializeUsb(static_cast<IUacEntity*>(this));
    return AdoptObject(Hal, static_cast<IUacObject*>(object), status);
}

STDMETHODIMP_(NTSTATUS) CUnitUac2ClockSource::GetSampleRateCount(PULONG Count) {
    PAGED_CODE();
    if (Count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR first[UAC2_RANGE4_FIRST_BYTES];
    // Only the header's wNumSubRanges is kept from this reply; the subrange bytes are requested
    // but ignored.
    NTSTATUS status = SendEntityRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_REQUEST_RANGE,
                                        UAC2_CS_SAM_FREQ_VALUE, first, sizeof(first));
    if (NT_SUCCESS(status)) {
        *Count = ULONG(first[0] | first[1] << 8);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnitUac2ClockSource::GetSampleRates(PLONG Count, PULONG Rates) {
    PAGED_CODE();
    // A zero or negative *Count means no room, so Rates may then be NULL.
    if (Count == NULL || (*Count > 0 && Rates == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG room = *Count > 0 ? ULONG(*Count) : 0;
    if (room != 0) {
        RtlZeroMemory(Rates, room * sizeof(ULONG));
    }
    ULONG announced = 0;
    NTSTATUS status = GetSampleRateCount(&announced);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The count is clamped to the caller's room and to what one 16-bit wLength can carry: (0xFFFF
    // - 2) / 12 = 5461 subranges. With 8 announced and room 4, count is 4.
    ULONG count = announced < room ? announced : room;
    if (count > UAC2_RANGE4_MAX_SUBRANGES) {
        count = UAC2_RANGE4_MAX_SUBRANGES;
    }
    // No room, or nothing announced, ends here with success and *Count 0, before any allocation.
    if (count == 0) {
        *Count = 0;
        return STATUS_SUCCESS;
    }
    // A count of 4 gives 2 + 12 * 4 = 50 bytes; the cap above keeps this within the USHORT cast.
    ULONG length = UAC2_RANGE_HEADER + UAC2_RANGE4_SUBRANGE * count;
    PUCHAR block =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, length, UAC2_OBJECT_TAG));
    if (block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG received = 0;
    status = SendEntityRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_REQUEST_RANGE,
                               UAC2_CS_SAM_FREQ_VALUE, block, static_cast<USHORT>(length),
                               UAC2_RANGE_HEADER, &received);
    if (NT_SUCCESS(status)) {
        // Only subranges that arrived whole and that the reply itself announces.
        ULONG whole = (received - UAC2_RANGE_HEADER) / UAC2_RANGE4_SUBRANGE;
        ULONG listed = ULONG(block[0] | block[1] << 8);
        count = whole < count ? whole : count;
        count = listed < count ? listed : count;
        for (ULONG index = 0; index < count; ++index) {
            const UCHAR* subrange = block + UAC2_RANGE_HEADER + UAC2_RANGE4_SUBRANGE * index;
            ULONG minimum = ReadUlong(subrange);
            ULONG maximum = ReadUlong(subrange + 4);
            ULONG resolution = ReadUlong(subrange + 8);
            // A subrange of 48000 to 48000 step 0 stores 48000. A subrange of 44100 to 96000 step
            // 100 leaves its slot 0 and sets STATUS_INVALID_PARAMETER, while later subranges are
            // still read.
            if (minimum == maximum && resolution == 0) {
                Rates[index] = minimum;
            } else {
                DbgPrint("%s subrange %u (%u to %u step %u) is no discrete rate\n",
                         "CUnitUac2ClockSource::GetSampleRates", index, minimum, maximum,
                         resolution);
                status = STATUS_INVALID_PARAMETER;
            }
        }
        *Count = static_cast<LONG>(count);
    }
    // The block is freed on every path past the allocation, success or failure.
    ExFreePoolWithTag(block, UAC2_OBJECT_TAG);
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnitUac2ClockSource::SetSampleRate(ULONG Rate) {
    PAGED_CODE();
    // Little-endian: 48000 = 0xBB80 goes out as 0x80 0xBB 0x00 0x00.
    UCHAR bytes[4] = {UCHAR(Rate), UCHAR(Rate >> 8), UCHAR(Rate >> 16), UCHAR(Rate >> 24)};
    // This passes FALSE where the reads pass TRUE: it is the one request here that writes to the
    // device.
    return SendEntityRequest(URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC2_REQUEST_CUR,
                             UAC2_CS_SAM_FREQ_VALUE, bytes, sizeof(bytes));
}

STDMETHODIMP_(NTSTATUS) CUnitUac2ClockSource::GetSampleRate(PULONG Rate) {
    PAGED_CODE();
    if (Rate == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR bytes[4];
    NTSTATUS status = SendEntityRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_REQUEST_CUR,
                                        UAC2_CS_SAM_FREQ_VALUE, bytes, sizeof(bytes));
    if (NT_SUCCESS(status)) {
        *Rate = ReadUlong(bytes);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnitUac2ClockSource::IsClockValid(PBOOLEAN Valid) {
    PAGED_CODE();
    if (Valid == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR byte = 0;
    // The byte starts at 0, and on success its raw value is copied into *Valid, so any nonzero
    // reply counts as true.
    NTSTATUS status = SendEntityRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, UAC2_REQUEST_CUR,
                                        UAC2_CS_CLOCK_VALID_VALUE, &byte, sizeof(byte));
    if (NT_SUCCESS(status)) {
        *Valid = byte;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnitUac2ClockSource::Initialize(LONG Count, PCULONG Rates) {
    UNREFERENCED_PARAMETER(Count);
    UNREFERENCED_PARAMETER(Rates);
    // Count and Rates are ignored; the rates always come from the device's RANGE reply.
    return STATUS_INVALID_DEVICE_REQUEST;
}
