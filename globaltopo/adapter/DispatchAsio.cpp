// AdapterDispatchCreate, AdapterDispatchCleanup, AdapterDispatchClose,
// AdapterDispatchDeviceControl and AdapterDispatchOther: requests opened on
// "\OVASIOPrivateInterface" go to the adapter's IAsioPrivate (other major functions are
// refused), everything else (the KS filters' own requests) to PortCls. Everything in
// a request comes from user mode: every length is checked against the operation before the
// operation runs.
#include "Adapter.h"

#include "framework/IAsioPrivate.h"
#include "usb/AsioProcessWatch.h"

// What an operation needs of the request's input.
typedef enum _ASIO_INPUT {
    InAny,     // not read by the dispatcher
    InMinimum, // at least MinimumInput bytes
    InHandle,  // exactly one handle: 8 bytes, 4 from a 32-bit process
    InNone,    // no input
    InBuffers, // a CreateBuffers request: 12 bytes and the entries its count announces
} ASIO_INPUT;

// Which part of the output is zeroed before the operation writes it.
typedef enum _ASIO_OUTPUT {
    OutNone,    // the operation writes nothing
    OutWhole,   // output only: all of it
    OutAfterIn, // the record holds input too: the part beyond the input
} ASIO_OUTPUT;

// What the request's Information reports on success.
typedef enum _ASIO_INFORMATION {
    InfoZero,
    InfoLength, // the output length, as the operation updated it
    InfoUlong,  // one ULONG
    InfoFixed,  // the record the operation writes whole: MinimumOutput bytes
} ASIO_INFORMATION;

// Flags of a rule.
enum {
    SizeOnOverflow = 0x1, // STATUS_BUFFER_OVERFLOW also reports the size the caller needs
    EmptyAsksSize = 0x2,  // an empty output is answered with STATUS_BUFFER_OVERFLOW and MinOut
};

typedef struct _ASIO_REQUEST_RULE {
    ULONG IoControlCode;
    ASIO_INPUT Input;
    ULONG MinimumInput;
    ULONG MinimumOutput;
    ASIO_OUTPUT Output;
    ASIO_INFORMATION Information;
    ULONG Flags;
} ASIO_REQUEST_RULE, *PASIO_REQUEST_RULE;

// clang-format off
static const ASIO_REQUEST_RULE g_AsioRequestRules[] = {
    // IoControlCode                  Input      In Out Output      Information Flags
    {IOCTL_ASIO_GET_DRIVER_NAME,      InAny,     0, 0,  OutWhole,   InfoLength, SizeOnOverflow},
    {IOCTL_ASIO_GET_CHANNEL_COUNTS,   InAny,     0, 0,  OutWhole,   InfoLength, 0},
    {IOCTL_ASIO_GET_CHANNEL_INFO,     InMinimum, 8, 0,  OutAfterIn, InfoLength, 0},
    {IOCTL_ASIO_GET_SAMPLE_TYPES,     InAny,     0, 0,  OutWhole,   InfoLength, SizeOnOverflow},
    {IOCTL_ASIO_GET_BUFFER_SIZES,     InAny,     0, 0,  OutWhole,   InfoLength, SizeOnOverflow},
    {IOCTL_ASIO_SET_EVENT_HANDLE,     InHandle,  0, 0,  OutNone,    InfoZero,   0},
    {IOCTL_ASIO_QUERY_IN_USE,         InAny,     0, 4,  OutWhole,   InfoUlong,  EmptyAsksSize},
    {IOCTL_ASIO_SET_SAMPLE_TYPE,      InMinimum, 4, 0,  OutNone,    InfoZero,   0},
    {IOCTL_ASIO_SET_LATENCY,          InMinimum, 4, 0,  OutNone,    InfoZero,   0},
    {IOCTL_ASIO_GET_LATENCIES,        InAny,     0, 8,  OutWhole,   InfoFixed,  SizeOnOverflow},
    {IOCTL_ASIO_GET_SAMPLE_RATE,      InAny,     0, 4,  OutWhole,   InfoFixed,  SizeOnOverflow},
    {IOCTL_ASIO_CAN_SAMPLE_RATE,      InMinimum, 4, 0,  OutNone,    InfoZero,   0},
    {IOCTL_ASIO_SET_SAMPLE_RATE,      InMinimum, 4, 0,  OutNone,    InfoZero,   0},
    {IOCTL_ASIO_GET_BUFFER_SIZE,      InAny,     0, 16, OutWhole,   InfoFixed,  0},
    {IOCTL_ASIO_CREATE_BUFFERS,       InBuffers, 12, 0, OutAfterIn, InfoLength, 0},
    {IOCTL_ASIO_DISPOSE_BUFFERS,      InAny,     0, 0,  OutNone,    InfoZero,   0},
    {IOCTL_ASIO_START,                InHandle,  0, 0,  OutNone,    InfoZero,   0},
    {IOCTL_ASIO_STOP,                 InNone,    0, 0,  OutNone,    InfoZero,   0},
    {IOCTL_ASIO_RELEASE_EVENT_HANDLE, InNone,    0, 0,  OutNone,    InfoZero,   0},
    {IOCTL_ASIO_CAN_DO_IO_FORMAT,     InMinimum, 4, 0,  OutNone,    InfoZero,   0},
    {IOCTL_ASIO_SET_IO_FORMAT,        InMinimum, 4, 0,  OutNone,    InfoZero,   0},
    {IOCTL_ASIO_GET_IO_FORMAT,        InAny,     0, 4,  OutWhole,   InfoUlong,  SizeOnOverflow},
};
// clang-format on

// One ASIO device-control request as the operations see it.
typedef struct _ASIO_REQUEST {
    PIRP Irp;
    PFILE_OBJECT FileObject;
    PVOID Buffer; // the system buffer: input, then output
    ULONG InputLength;
    ULONG OutputLength;
    BOOLEAN Caller32Bit;
} ASIO_REQUEST, *PASIO_REQUEST;

// The stack location when the request names the ASIO private interface, compared without
// regard to case; NULL for any other request, which is PortCls's.
static PIO_STACK_LOCATION AsioStackLocation(PIRP Irp) {
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack == NULL || stack->FileObject == NULL ||
        !RtlEqualUnicodeString(&stack->FileObject->FileName, &g_AsioFileName, TRUE)) {
        return NULL;
    }
    return stack;
}

// Wakes a started device before a request reaches it. PASSIVE_LEVEL.
static void WaitForAdapter(PADAPTER_EXTENSION Extension) {
    PAGED_CODE();
    if (Extension != NULL && Extension->Adapter != NULL) {
        Extension->Adapter->WaitForDeviceReady();
    }
}

// The adapter's IAsioPrivate with a reference, or NULL before a start has completed.
static IAsioPrivate* QueryAsio(PADAPTER_EXTENSION Extension) {
    PAGED_CODE();
    IAsioPrivate* asio = NULL;
    if (Extension == NULL || Extension->Adapter == NULL ||
        !NT_SUCCESS(Extension->Adapter->QueryInterface(IID_IAsioPrivate,
                                                       reinterpret_cast<PVOID*>(&asio)))) {
        return NULL;
    }
    return asio;
}

// Create, cleanup and close: the ASIO interface opens, cleans up or closes its client;
// other requests go to PortCls. An opened ASIO file keeps a reference on the adapter's
// IAsioPrivate in FsContext2 until it closes, so that its cleanup and close still reach
// the client (and unmap its rings) after the device has been removed. PASSIVE_LEVEL.
// STATUS_UNSUCCESSFUL, also in the request, when there is no adapter, when the
// process-exit notification is not registered (a create), or the operation fails (a
// cleanup without an adapter succeeds); otherwise the operation's status.
static NTSTATUS DispatchFileRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, UCHAR Major) {
    PAGED_CODE();
    PADAPTER_EXTENSION extension = AdapterGetExtension(DeviceObject);
    WaitForAdapter(extension);
    PIO_STACK_LOCATION stack = AsioStackLocation(Irp);
    if (stack == NULL) {
        return PcDispatchIrp(DeviceObject, Irp);
    }
    PFILE_OBJECT file = stack->FileObject;
    // A cleanup cannot be refused: without an adapter there is nothing left to clean.
    NTSTATUS status = Major == IRP_MJ_CLEANUP ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    IAsioPrivate* asio = static_cast<IAsioPrivate*>(file->FsContext2);
    if (Major == IRP_MJ_CREATE && !CAsioProcessWatch::Registered()) {
        // Opened by the device's name while the interface is off: nothing would end the
        // client when its owner exits with the rings mapped.
        DbgPrint("%s the ASIO interface is off: the process-exit notification, which it needs "
                 "to end a client whose owner exits, could not be registered\n",
                 "AdapterDispatchCreate");
    } else if (asio != NULL) {
        asio->AddRef();
    } else {
        asio = QueryAsio(extension);
    }
    if (asio != NULL) {
        switch (Major) {
        case IRP_MJ_CREATE:
            status = asio->Open(file);
            if (NT_SUCCESS(status) && file->FsContext2 == NULL) {
                asio->AddRef();
                file->FsContext2 = asio;
            }
            break;
        case IRP_MJ_CLEANUP:
            status = asio->Cleanup(file);
            break;
        default:
            status = asio->Close(file);
            if (file->FsContext2 != NULL) {
                file->FsContext2 = NULL;
                asio->Release();
            }
            break;
        }
        if (!NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
        }
        asio->Release();
    }
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI AdapterDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    return DispatchFileRequest(DeviceObject, Irp, IRP_MJ_CREATE);
}

NTSTATUS NTAPI AdapterDispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    return DispatchFileRequest(DeviceObject, Irp, IRP_MJ_CLEANUP);
}

NTSTATUS NTAPI AdapterDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    return DispatchFileRequest(DeviceObject, Irp, IRP_MJ_CLOSE);
}

// Every other major function: the driver serves none of them on an ASIO file and
// refuses them itself, so that PortCls never sees the file; other requests go to PortCls.
// PASSIVE_LEVEL. STATUS_INVALID_DEVICE_REQUEST, also in the request, for an ASIO file;
// otherwise PcDispatchIrp's status.
NTSTATUS NTAPI AdapterDispatchOther(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    PIO_STACK_LOCATION stack = AsioStackLocation(Irp);
    if (stack == NULL) {
        return PcDispatchIrp(DeviceObject, Irp);
    }
    DbgPrint("%s major function 0x%x refused on the ASIO interface\n", "AdapterDispatchOther",
             stack->MajorFunction);
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

static const ASIO_REQUEST_RULE* FindAsioRule(ULONG IoControlCode) {
    for (ULONG i = 0; i < ARRAYSIZE(g_AsioRequestRules); ++i) {
        if (g_AsioRequestRules[i].IoControlCode == IoControlCode) {
            return &g_AsioRequestRules[i];
        }
    }
    return NULL;
}

// Checks the request's lengths against the operation's rule and zeroes the output the
// operation will write, so that no stale bytes reach the caller. PASSIVE_LEVEL.
// STATUS_BUFFER_TOO_SMALL for a buffer shorter than the operation reads or writes,
// STATUS_INVALID_PARAMETER for a missing buffer or a length that must be exact; for an
// empty output that asks the size, STATUS_BUFFER_OVERFLOW with *Information set.
static NTSTATUS CheckAsioRequest(const ASIO_REQUEST_RULE* Rule, PASIO_REQUEST Request,
                                 PULONG_PTR Information) {
    PAGED_CODE();
    if (Request->Buffer == NULL && (Request->InputLength != 0 || Request->OutputLength != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (Rule->Input) {
    case InMinimum:
        if (Request->InputLength < Rule->MinimumInput) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        break;
    case InHandle: {
        ULONG handleLength = Request->Caller32Bit ? sizeof(ULONG) : sizeof(ULONG64);
        if (Request->InputLength < handleLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (Request->InputLength != handleLength) {
            return STATUS_INVALID_PARAMETER;
        }
        break;
    }
    case InNone:
        if (Request->InputLength != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        break;
    case InBuffers: {
        // Every entry the count announces must lie within the input.
        if (Request->InputLength < ASIO_CREATE_BUFFERS_FIXED_BYTES) {
            return STATUS_INVALID_PARAMETER;
        }
        ULONG count = static_cast<PASIO_CREATE_BUFFERS>(Request->Buffer)->Count;
        if (ASIO_CREATE_BUFFERS_FIXED_BYTES +
                static_cast<ULONGLONG>(count) * sizeof(ASIO_BUFFER_CHANNEL) >
            Request->InputLength) {
            return STATUS_INVALID_PARAMETER;
        }
        break;
    }
    case InAny:
        break;
    }
    if (Request->OutputLength == 0 && (Rule->Flags & EmptyAsksSize)) {
        *Information = Rule->MinimumOutput;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (Request->OutputLength < Rule->MinimumOutput) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Rule->Output == OutWhole && Request->OutputLength != 0) {
        RtlZeroMemory(Request->Buffer, Request->OutputLength);
    } else if (Rule->Output == OutAfterIn && Request->OutputLength > Request->InputLength) {
        RtlZeroMemory(static_cast<PUCHAR>(Request->Buffer) + Request->InputLength,
                      Request->OutputLength - Request->InputLength);
    }
    return STATUS_SUCCESS;
}

// The handle of a SetEventHandle or Start request, checked by CheckAsioRequest: a 32-bit
// caller's 4 bytes zero-extended, a native caller's 8 bytes as they are.
static HANDLE ReadAsioHandle(PASIO_REQUEST Request) {
    PAGED_CODE();
    if (Request->Caller32Bit) {
        ULONG handle32 = 0;
        RtlCopyMemory(&handle32, Request->Buffer, sizeof(handle32));
        return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle32));
    }
    HANDLE handle = NULL;
    RtlCopyMemory(&handle, Request->Buffer, sizeof(handle));
    return handle;
}

// CreateBuffers for a 32-bit caller, who expects 4-byte addresses where the operation
// writes 8-byte ones: the operation writes into a temporary buffer of twice the output,
// and the low 32 bits of each address are copied back. PASSIVE_LEVEL. On success
// *Length is the bytes copied back. STATUS_INVALID_PARAMETER when the doubled length
// does not fit a ULONG, STATUS_INSUFFICIENT_RESOURCES without the temporary buffer.
static NTSTATUS CreateBuffers32(IAsioPrivate* Asio, PASIO_REQUEST Request, PULONG Length) {
    PAGED_CODE();
    if (Request->OutputLength > MAXULONG / 2) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG wideCapacity = Request->OutputLength * 2;
    // At least one address, so that an empty output still gets a buffer to point at.
    SIZE_T allocation = wideCapacity != 0 ? wideCapacity : sizeof(ULONG64);
    PULONG64 wide =
        static_cast<PULONG64>(ExAllocatePoolZero(PagedPool, allocation, ADAPTER_SHIM_TAG));
    if (wide == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG wideLength = wideCapacity;
    NTSTATUS status = Asio->CreateBuffers(Request->FileObject, Request->Buffer, wide, &wideLength);
    if (NT_SUCCESS(status)) {
        // An operation that claims more than it was given is held to what it was given.
        ULONG entries = (wideLength < wideCapacity ? wideLength : wideCapacity) / sizeof(ULONG64);
        PULONG narrow = static_cast<PULONG>(Request->Buffer);
        for (ULONG i = 0; i < entries; ++i) {
            narrow[i] = static_cast<ULONG>(wide[i]);
        }
        *Length = entries * sizeof(ULONG);
    }
    ExFreePoolWithTag(wide, ADAPTER_SHIM_TAG);
    return status;
}

// Runs the operation of one checked request. PASSIVE_LEVEL. *Length starts as the output
// length and the operations that report a size update it. The operation's status;
// STATUS_PENDING only from Stop, which then owns the request.
static NTSTATUS CallAsioOperation(IAsioPrivate* Asio, ULONG IoControlCode, PASIO_REQUEST Request,
                                  PULONG Length) {
    PAGED_CODE();
    PFILE_OBJECT fileObject = Request->FileObject;
    PVOID buffer = Request->Buffer;
    ULONG value = 0;
    HANDLE handle = NULL;
    switch (IoControlCode) {
    case IOCTL_ASIO_GET_DRIVER_NAME:
        return Asio->GetDriverName(fileObject, static_cast<PCHAR>(buffer), Length);
    case IOCTL_ASIO_GET_CHANNEL_COUNTS:
        return Asio->GetChannelCounts(fileObject, buffer, Request->OutputLength);
    case IOCTL_ASIO_GET_CHANNEL_INFO:
        return Asio->GetChannelInfo(fileObject, buffer, Request->OutputLength);
    case IOCTL_ASIO_GET_SAMPLE_TYPES:
        return Asio->GetSampleTypes(fileObject, buffer, Length);
    case IOCTL_ASIO_GET_BUFFER_SIZES:
        return Asio->GetBufferSizes(fileObject, buffer, Length);
    case IOCTL_ASIO_SET_EVENT_HANDLE:
        handle = ReadAsioHandle(Request);
        return Asio->SetEventHandle(fileObject, &handle);
    case IOCTL_ASIO_QUERY_IN_USE:
        return Asio->QueryInUse(fileObject, static_cast<PULONG>(buffer));
    case IOCTL_ASIO_SET_SAMPLE_TYPE:
        RtlCopyMemory(&value, buffer, sizeof(value));
        return Asio->SetSampleType(fileObject, value);
    case IOCTL_ASIO_SET_LATENCY:
        RtlCopyMemory(&value, buffer, sizeof(value));
        return Asio->SetLatency(fileObject, value);
    case IOCTL_ASIO_GET_LATENCIES:
        return Asio->GetLatencies(fileObject, static_cast<PLONG>(buffer));
    case IOCTL_ASIO_GET_SAMPLE_RATE:
        return Asio->GetSampleRate(fileObject, static_cast<PULONG>(buffer));
    case IOCTL_ASIO_CAN_SAMPLE_RATE:
        return Asio->CanSampleRate(fileObject, static_cast<PULONG>(buffer));
    case IOCTL_ASIO_SET_SAMPLE_RATE:
        return Asio->SetSampleRate(fileObject, static_cast<PULONG>(buffer));
    case IOCTL_ASIO_GET_BUFFER_SIZE:
        return Asio->GetBufferSize(fileObject, static_cast<PLONG>(buffer));
    case IOCTL_ASIO_CREATE_BUFFERS:
        if (Request->Caller32Bit) {
            return CreateBuffers32(Asio, Request, Length);
        }
        return Asio->CreateBuffers(fileObject, buffer, buffer, Length);
    case IOCTL_ASIO_DISPOSE_BUFFERS:
        return Asio->DisposeBuffers(fileObject);
    case IOCTL_ASIO_START:
        handle = ReadAsioHandle(Request);
        return Asio->Start(fileObject, &handle);
    case IOCTL_ASIO_STOP:
        return Asio->Stop(fileObject, Request->Irp);
    case IOCTL_ASIO_RELEASE_EVENT_HANDLE:
        return Asio->ReleaseEventHandle(fileObject);
    case IOCTL_ASIO_CAN_DO_IO_FORMAT:
        return Asio->CanDoIoFormat(fileObject, static_cast<PULONG>(buffer));
    case IOCTL_ASIO_SET_IO_FORMAT:
        return Asio->SetIoFormat(fileObject, static_cast<PULONG>(buffer));
    case IOCTL_ASIO_GET_IO_FORMAT:
        return Asio->GetIoFormat(fileObject, static_cast<PULONG>(buffer));
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

// The Information of a finished request: what the rule reports, never more than the
// output holds, except that an empty output may learn the size it needs through
// STATUS_BUFFER_OVERFLOW.
static ULONG_PTR AsioInformation(const ASIO_REQUEST_RULE* Rule, NTSTATUS Status,
                                 PASIO_REQUEST Request, ULONG Length) {
    PAGED_CODE();
    if (!NT_SUCCESS(Status) &&
        !(Status == STATUS_BUFFER_OVERFLOW && (Rule->Flags & SizeOnOverflow))) {
        return 0;
    }
    ULONG information = 0;
    switch (Rule->Information) {
    case InfoZero:
        return 0;
    case InfoLength:
        information = Length;
        break;
    case InfoUlong:
        information = sizeof(ULONG);
        break;
    case InfoFixed:
        information = Rule->MinimumOutput;
        break;
    }
    if (information > Request->OutputLength &&
        !(Status == STATUS_BUFFER_OVERFLOW && Request->OutputLength == 0)) {
        information = Request->OutputLength;
    }
    return information;
}

// Device control: requests on the ASIO interface are checked and handed to the
// adapter's IAsioPrivate by I/O control code; other requests go to PortCls.
// PASSIVE_LEVEL. The status stored in the request: STATUS_INVALID_PARAMETER without an
// adapter, STATUS_NOT_SUPPORTED for an unknown code, the check's failure,
// STATUS_FILE_CLOSED for a client that ended before its close, or the operation's status. A pending
// Stop is completed by the ASIO code, which owns it.
NTSTATUS NTAPI AdapterDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    PADAPTER_EXTENSION extension = AdapterGetExtension(DeviceObject);
    WaitForAdapter(extension);
    PIO_STACK_LOCATION stack = AsioStackLocation(Irp);
    if (stack == NULL) {
        return PcDispatchIrp(DeviceObject, Irp);
    }

    ULONG ioControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
    ASIO_REQUEST request;
    request.Irp = Irp;
    request.FileObject = stack->FileObject;
    request.Buffer = Irp->AssociatedIrp.SystemBuffer;
    request.InputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    request.OutputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    request.Caller32Bit = IoIs32bitProcess(Irp);
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;

    const ASIO_REQUEST_RULE* rule = FindAsioRule(ioControlCode);
    IAsioPrivate* asio = QueryAsio(extension);
    if (asio == NULL) {
        status = STATUS_INVALID_PARAMETER;
    } else if (rule == NULL) {
        status = STATUS_NOT_SUPPORTED;
    } else {
        status = CheckAsioRequest(rule, &request, &information);
        if (status == STATUS_SUCCESS && asio->IsClosed(request.FileObject)) {
            status = STATUS_FILE_CLOSED;
        } else if (status == STATUS_SUCCESS) {
            ULONG length = request.OutputLength;
            status = CallAsioOperation(asio, ioControlCode, &request, &length);
            if (status == STATUS_PENDING) {
                // The request belongs to the ASIO code now; it may be complete already.
                asio->Release();
                return status;
            }
            information = AsioInformation(rule, status, &request, length);
        } else if (status != STATUS_BUFFER_OVERFLOW) {
            DbgPrint("%s code 0x%08x refused: input %u, output %u, status 0x%x\n",
                     "AdapterDispatchDeviceControl", ioControlCode, request.InputLength,
                     request.OutputLength, status);
        }
    }
    if (asio != NULL) {
        asio->Release();
    }
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}
