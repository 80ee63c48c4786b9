// IAsioPrivate: the kernel side of the ASIO private interface. The create, close and
// device-control dispatch routines hand requests opened on "\OVASIOPrivateInterface"
// to the adapter's IAsioPrivate, one operation per I/O control code. Every operation
// finds the caller's client by its file object.
#pragma once
#include <unknown.h>

// {DB4D55AC-CB0E-4611-8CEB-16E32336876D}
DEFINE_GUID(IID_IAsioPrivate, 0xDB4D55AC, 0xCB0E, 0x4611, 0x8C, 0xEB, 0x16, 0xE3, 0x23, 0x36, 0x87,
            0x6D);

// I/O control codes of the ASIO private interface (FILE_DEVICE_SOUND, METHOD_BUFFERED).
#define IOCTL_ASIO_GET_DRIVER_NAME      0x001D6000
#define IOCTL_ASIO_GET_CHANNEL_COUNTS   0x001D6004
#define IOCTL_ASIO_GET_CHANNEL_INFO     0x001DE008
#define IOCTL_ASIO_GET_SAMPLE_TYPES     0x001D600C
#define IOCTL_ASIO_GET_BUFFER_SIZES     0x001D6010
#define IOCTL_ASIO_SET_EVENT_HANDLE     0x001DA014
#define IOCTL_ASIO_QUERY_IN_USE         0x001D6018
#define IOCTL_ASIO_SET_SAMPLE_TYPE      0x001DA01C
#define IOCTL_ASIO_SET_LATENCY          0x001DA020
#define IOCTL_ASIO_GET_LATENCIES        0x001D6024
#define IOCTL_ASIO_GET_SAMPLE_RATE      0x001D6028
#define IOCTL_ASIO_CAN_SAMPLE_RATE      0x001DA02C
#define IOCTL_ASIO_SET_SAMPLE_RATE      0x001DA030
#define IOCTL_ASIO_GET_BUFFER_SIZE      0x001D6034
#define IOCTL_ASIO_CREATE_BUFFERS       0x001DE038
#define IOCTL_ASIO_DISPOSE_BUFFERS      0x001DA03C
#define IOCTL_ASIO_START                0x001DA040
#define IOCTL_ASIO_STOP                 0x001DA044
#define IOCTL_ASIO_RELEASE_EVENT_HANDLE 0x001DA04C
#define IOCTL_ASIO_CAN_DO_IO_FORMAT     0x001DA050
#define IOCTL_ASIO_SET_IO_FORMAT        0x001DA054
#define IOCTL_ASIO_GET_IO_FORMAT        0x001D6058

// The header at the start of every ring the driver maps into the user-mode ASIO driver's
// process. The driver publishes into it and never reads it back: the caller can write
// the page, so the kernel keeps its own copy of every field.
typedef struct _ASIO_RING_HEADER {
    ULONG Selected;      // 1 when the owner's CreateBuffers asked for a channel of this engine
    ULONG IsInput;       // 1 for a capture engine
    ULONG Channels;      // the engine's channel count
    ULONG FirstChannel;  // the engine's first channel among the outputs or the inputs
    ULONG Length;        // data bytes after the header
    ULONG Position;      // where the driver's next copy starts
    ULONG StartPosition; // the position the stream was prepared with
    ULONG PreRoll;       // render: bytes the engine keeps in flight; capture: 0
    ULONG Signal;        // 1 on the ring whose transfers signal the buffer-switch event
    ULONG PacketCount;   // completed transfers of the ring's engine
} ASIO_RING_HEADER, *PASIO_RING_HEADER;
static_assert(sizeof(ASIO_RING_HEADER) == 40, "the ring data start 40 bytes into the ring");

// The CreateBuffers request: a fixed part, then Count channel entries.
typedef struct _ASIO_BUFFER_CHANNEL {
    ULONG IsInput;
    ULONG Channel; // among the inputs or among the outputs
} ASIO_BUFFER_CHANNEL, *PASIO_BUFFER_CHANNEL;
typedef struct _ASIO_CREATE_BUFFERS {
    ULONG Reserved;
    ULONG Count;
    ULONG Period; // frames per buffer period
    ASIO_BUFFER_CHANNEL Channels[1];
} ASIO_CREATE_BUFFERS, *PASIO_CREATE_BUFFERS;
#define ASIO_CREATE_BUFFERS_FIXED_BYTES FIELD_OFFSET(ASIO_CREATE_BUFFERS, Channels)
static_assert(ASIO_CREATE_BUFFERS_FIXED_BYTES == 12 && sizeof(ASIO_BUFFER_CHANNEL) == 8,
              "CreateBuffers request layout");

DECLARE_INTERFACE_(IAsioPrivate, IUnknown) {
    STDMETHOD_(NTSTATUS, Open)(THIS_ PFILE_OBJECT FileObject) PURE;
    // Answers STATUS_UNSUCCESSFUL; keeps Close in its slot.
    STDMETHOD_(NTSTATUS, Reserved)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Close)(THIS_ PFILE_OBJECT FileObject) PURE;
    // *Length: in, the buffer's size; out, the name's size with its NUL.
    STDMETHOD_(NTSTATUS, GetDriverName)
    (THIS_ PFILE_OBJECT FileObject, PCHAR Name, PULONG Length) PURE;
    STDMETHOD_(NTSTATUS, GetChannelCounts)
    (THIS_ PFILE_OBJECT FileObject, PVOID Counts, ULONG Length) PURE;
    STDMETHOD_(NTSTATUS, GetChannelInfo)
    (THIS_ PFILE_OBJECT FileObject, PVOID Info, ULONG Length) PURE;
    STDMETHOD_(NTSTATUS, SetEventHandle)(THIS_ PFILE_OBJECT FileObject, PHANDLE Event) PURE;
    STDMETHOD_(NTSTATUS, ReleaseEventHandle)(THIS_ PFILE_OBJECT FileObject) PURE;
    STDMETHOD_(NTSTATUS, QueryInUse)(THIS_ PFILE_OBJECT FileObject, PULONG InUse) PURE;
    STDMETHOD_(NTSTATUS, GetSampleTypes)
    (THIS_ PFILE_OBJECT FileObject, PVOID Types, PULONG Length) PURE;
    STDMETHOD_(NTSTATUS, GetBufferSizes)
    (THIS_ PFILE_OBJECT FileObject, PVOID Sizes, PULONG Length) PURE;
    STDMETHOD_(NTSTATUS, SetSampleType)(THIS_ PFILE_OBJECT FileObject, ULONG SampleType) PURE;
    STDMETHOD_(NTSTATUS, SetLatency)(THIS_ PFILE_OBJECT FileObject, ULONG LatencyIndex) PURE;
    // Latencies[0] input, Latencies[1] output, in samples.
    STDMETHOD_(NTSTATUS, GetLatencies)(THIS_ PFILE_OBJECT FileObject, PLONG Latencies) PURE;
    STDMETHOD_(NTSTATUS, GetSampleRate)(THIS_ PFILE_OBJECT FileObject, PULONG Rate) PURE;
    STDMETHOD_(NTSTATUS, CanSampleRate)(THIS_ PFILE_OBJECT FileObject, PULONG Rate) PURE;
    STDMETHOD_(NTSTATUS, SetSampleRate)(THIS_ PFILE_OBJECT FileObject, PULONG Rate) PURE;
    // Sizes: minimum, maximum, preferred and granularity, in samples.
    STDMETHOD_(NTSTATUS, GetBufferSize)(THIS_ PFILE_OBJECT FileObject, PLONG Sizes) PURE;
    // Addresses: one 64-bit user address per ASIO-capable engine; *Length in and out.
    // Request: an ASIO_CREATE_BUFFERS whose entries the dispatcher has checked to lie
    // within the input; read whole before Addresses (possibly the same buffer) is written.
    STDMETHOD_(NTSTATUS, CreateBuffers)
    (THIS_ PFILE_OBJECT FileObject, PVOID Request, PVOID Addresses, PULONG Length) PURE;
    STDMETHOD_(NTSTATUS, DisposeBuffers)(THIS_ PFILE_OBJECT FileObject) PURE;
    STDMETHOD_(NTSTATUS, Start)(THIS_ PFILE_OBJECT FileObject, PHANDLE Event) PURE;
    // May keep Irp to complete it later: it then marks it pending (IoMarkIrpPending)
    // before anything can complete it and answers STATUS_PENDING, and the dispatcher
    // leaves the request alone.
    STDMETHOD_(NTSTATUS, Stop)(THIS_ PFILE_OBJECT FileObject, PIRP Irp) PURE;
    STDMETHOD_(NTSTATUS, CanDoIoFormat)(THIS_ PFILE_OBJECT FileObject, PULONG IoFormat) PURE;
    STDMETHOD_(NTSTATUS, SetIoFormat)(THIS_ PFILE_OBJECT FileObject, PULONG IoFormat) PURE;
    STDMETHOD_(NTSTATUS, GetIoFormat)(THIS_ PFILE_OBJECT FileObject, PULONG IoFormat) PURE;
    // IRP_MJ_CLEANUP of the file object, in the context of the process that closed its
    // last handle: a pended stop is completed, the stream stops and the buffers go, their
    // mappings removed from the process they were made in. An implementation without
    // buffers has nothing to clean up.
    STDMETHOD_(NTSTATUS, Cleanup)(THIS_ PFILE_OBJECT FileObject) {
        UNREFERENCED_PARAMETER(FileObject);
        return STATUS_SUCCESS;
    }
    // TRUE when the file object's client has ended before its close: the file was cleaned
    // up, or the process its buffers were mapped into exited while another process held
    // the file. The dispatcher refuses its requests as those of a closed file. The client
    // may end between that answer and the request: an implementation whose clients end
    // so answers STATUS_FILE_CLOSED from every operation too, under the lock the
    // operation runs under.
    STDMETHOD_(BOOLEAN, IsClosed)(THIS_ PFILE_OBJECT FileObject) {
        UNREFERENCED_PARAMETER(FileObject);
        return FALSE;
    }
};
typedef IAsioPrivate* PASIOPRIVATE;
