// Kernel streaming: the identifiers, requests and descriptors that filters, pins
// and their clients exchange (x64 layouts, values as the platform defines them).
#pragma once
#include "wdm.h"

// ---------------------------------------------------------------- GUID helpers
// Each GUID comes as STATIC_<name> (a flat initializer list, usable inside static
// tables) and as a named constant defined once for every translation unit.
#define STATICGUIDOF(guid)              STATIC_##guid
// STATIC_name is expanded here into its eleven values before DEFINE_GUID rescans them, so
// DEFINE_GUID receives the name plus eleven separate arguments.
#define KS_DEFINE_GUID_LIST_(name, ...) DEFINE_GUID(name, __VA_ARGS__)
#define DEFINE_GUIDEX(name)             KS_DEFINE_GUID_LIST_(name, STATIC_##name)

#ifdef __cplusplus
// Compares two GUIDs that are known to be 8-byte aligned.
inline bool IsEqualGUIDAligned(REFGUID a, REFGUID b) {
    // The same bytewise comparison as IsEqualGUID. The alignment in the name is not relied on, so
    // unaligned arguments give the same result.
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}
#endif

// ---------------------------------------------------------------- I/O control codes
#define IOCTL_KS_PROPERTY      CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS)
// The function numbers run from 0 to 6 on FILE_DEVICE_KS, all METHOD_NEITHER. Only the stream
// requests ask for more than any access: writing a stream needs write access, and reading one
// needs read access.
#define IOCTL_KS_ENABLE_EVENT  CTL_CODE(FILE_DEVICE_KS, 0x001, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_DISABLE_EVENT CTL_CODE(FILE_DEVICE_KS, 0x002, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_METHOD        CTL_CODE(FILE_DEVICE_KS, 0x003, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_WRITE_STREAM  CTL_CODE(FILE_DEVICE_KS, 0x004, METHOD_NEITHER, FILE_WRITE_ACCESS)
#define IOCTL_KS_READ_STREAM   CTL_CODE(FILE_DEVICE_KS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS)
#define IOCTL_KS_RESET_STATE   CTL_CODE(FILE_DEVICE_KS, 0x006, METHOD_NEITHER, FILE_ANY_ACCESS)

// ---------------------------------------------------------------- identifiers
typedef struct {
    // The LONGLONG member gives the identifier 8-byte alignment. The size is 16 for Set, plus 4
    // for Id and 4 for Flags, which makes 24.
    union {
        struct {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;

// Properties, methods, events, interfaces, mediums and degrades all share the same 24-byte
// Set/Id/Flags record.
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY;
typedef KSIDENTIFIER KSMETHOD, *PKSMETHOD;
typedef KSIDENTIFIER KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE;
typedef KSIDENTIFIER KSPIN_MEDIUM, *PKSPIN_MEDIUM;
typedef KSIDENTIFIER KSDEGRADE, *PKSDEGRADE;

// GET and SET are single bits in KSIDENTIFIER.Flags. The support and serialization flags are
// further bits that can be combined with them.
#define KSPROPERTY_TYPE_GET            0x00000001
#define KSPROPERTY_TYPE_SET            0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT     0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT   0x00000200
#define KSPROPERTY_TYPE_RELATIONS      0x00000400
#define KSPROPERTY_TYPE_SERIALIZESET   0x00000800
#define KSPROPERTY_TYPE_UNSERIALIZESET 0x00001000
#define KSPROPERTY_TYPE_SERIALIZERAW   0x00002000
#define KSPROPERTY_TYPE_UNSERIALIZERAW 0x00004000
#define KSPROPERTY_TYPE_SERIALIZESIZE  0x00008000
#define KSPROPERTY_TYPE_DEFAULTVALUES  0x00010000
#define KSPROPERTY_TYPE_TOPOLOGY       0x10000000
#define KSPROPERTY_TYPE_HIGHPRIORITY   0x08000000
#define KSPROPERTY_TYPE_FSFILTERSCOPE  0x40000000
#define KSPROPERTY_TYPE_COPYPAYLOAD    0x80000000

// MODIFY is READ | WRITE (3), and SEND equals READ (1), so a method's Flags cannot tell SEND from
// READ.
#define KSMETHOD_TYPE_NONE         0x00000000
#define KSMETHOD_TYPE_READ         0x00000001
#define KSMETHOD_TYPE_WRITE        0x00000002
#define KSMETHOD_TYPE_MODIFY       0x00000003
#define KSMETHOD_TYPE_SOURCE       0x00000004
#define KSMETHOD_TYPE_SEND         0x00000001
#define KSMETHOD_TYPE_SETSUPPORT   0x00000100
#define KSMETHOD_TYPE_BASICSUPPORT 0x00000200
#define KSMETHOD_TYPE_TOPOLOGY     0x10000000

// Flags for an event request's KSIDENTIFIER, each a separate bit.
#define KSEVENT_TYPE_ENABLE         0x00000001
#define KSEVENT_TYPE_ONESHOT        0x00000002
#define KSEVENT_TYPE_ENABLEBUFFERED 0x00000004
#define KSEVENT_TYPE_SETSUPPORT     0x00000100
#define KSEVENT_TYPE_BASICSUPPORT   0x00000200
#define KSEVENT_TYPE_QUERYBUFFER    0x00000400
#define KSEVENT_TYPE_TOPOLOGY       0x10000000

// A property, method or event addressed to one node of a filter's topology.
typedef struct {
    // The node index follows the 24-byte request at offset 24, and Reserved pads the record to 32
    // bytes.
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSP_NODE, *PKSP_NODE;

typedef struct {
    KSMETHOD Method;
    ULONG NodeId;
    ULONG Reserved;
} KSM_NODE, *PKSM_NODE;

typedef struct {
    KSEVENT Event;
    ULONG NodeId;
    ULONG Reserved;
} KSE_NODE, *PKSE_NODE;

// A property or event addressed to one pin factory of a filter.
typedef struct {
    // The same 32-byte shape as KSP_NODE. The second word is named Flags or Reserved depending on
    // the caller.
    KSPROPERTY Property;
    ULONG PinId;
    union {
        ULONG Reserved;
        ULONG Flags;
    };
} KSP_PIN, *PKSP_PIN;

typedef struct {
    KSEVENT Event;
    ULONG PinId;
    ULONG Reserved;
} KSE_PIN, *PKSE_PIN;

#define KSPROPERTY_PIN_FLAGS_ATTRIBUTE_RANGE_AWARE 0x1

// ---------------------------------------------------------------- events
typedef PVOID PKSWORKER;

// How an enabled event notifies its client.
typedef struct {
    // NotificationType holds one of the KSEVENTF_ values and says which union member is valid. On
    // x64 the union starts at offset 8 and its largest member is 24 bytes.
    ULONG NotificationType;
    union {
        struct {
            HANDLE Event;
            ULONG_PTR Reserved[2];
        } EventHandle;
        struct {
            HANDLE Semaphore;
            ULONG Reserved;
            LONG Adjustment;
        } SemaphoreHandle;
        struct {
            PVOID Event;
            KPRIORITY Increment;
            ULONG_PTR Reserved;
        } EventObject;
        struct {
            PVOID Semaphore;
            KPRIORITY Increment;
            LONG Adjustment;
        } SemaphoreObject;
        struct {
            PKDPC Dpc;
            ULONG ReferenceCount;
            ULONG_PTR Reserved;
        } Dpc;
        struct {
            struct _WORK_QUEUE_ITEM* WorkQueueItem;
            WORK_QUEUE_TYPE WorkQueueType;
            ULONG_PTR Reserved;
        } WorkItem;
        struct {
            struct _WORK_QUEUE_ITEM* WorkQueueItem;
            PKSWORKER KsWorkerObject;
            ULONG_PTR Reserved;
        } KsWorkItem;
        struct {
            PVOID Unused;
            LONG_PTR Alignment[2];
        } Alignment;
    };
} KSEVENTDATA, *PKSEVENTDATA;

// Each notification kind is its own bit.
#define KSEVENTF_EVENT_HANDLE     0x00000001
#define KSEVENTF_SEMAPHORE_HANDLE 0x00000002
#define KSEVENTF_EVENT_OBJECT     0x00000004
#define KSEVENTF_SEMAPHORE_OBJECT 0x00000008
#define KSEVENTF_DPC              0x00000010
#define KSEVENTF_WORKITEM         0x00000020
#define KSEVENTF_KSWORKITEM       0x00000080

// Another name for the event-handle notification, the same value 1.
#define KSEVENT_DATA_HANDLE_EVENT KSEVENTF_EVENT_HANDLE

// Flags says which union member is valid: FLAG_HANDLE for ObjectHandle, FLAG_POINTER for
// ObjectPointer.
typedef struct {
    ULONG Size;
    ULONG Flags;
    union {
        HANDLE ObjectHandle;
        PVOID ObjectPointer;
    };
    PVOID Reserved;
    KSEVENT Event;
    KSEVENTDATA EventData;
} KSRELATIVEEVENT, *PKSRELATIVEEVENT;

#define KSRELATIVEEVENT_FLAG_HANDLE  0x00000001
#define KSRELATIVEEVENT_FLAG_POINTER 0x00000002

// ---------------------------------------------------------------- kernel-side automation
// What a kernel-streaming object keeps for its property and event sets, and the
// record of one enabled event.
typedef NTSTATUS (*PFNKSHANDLER)(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);

// Declared ahead of the handler types, which refer to the entry before the structure itself is
// defined.
typedef struct _KSEVENT_ENTRY KSEVENT_ENTRY, *PKSEVENT_ENTRY;
// The add handler receives the request's IRP, the client's KSEVENTDATA and the entry kept for that
// event.
typedef NTSTATUS (*PFNKSADDEVENT)(PIRP Irp, PKSEVENTDATA EventData,
                                  struct _KSEVENT_ENTRY* EventEntry);
typedef void (*PFNKSREMOVEEVENT)(PFILE_OBJECT FileObject, struct _KSEVENT_ENTRY* EventEntry);

// On x64, three ULONGs take 12 bytes and 4 bytes of padding bring the handler pointers to offset
// 16. Three pointers of 8 bytes then make 40.
typedef struct {
    ULONG EventId;
    ULONG DataInput;
    ULONG ExtraEntryData;
    PFNKSADDEVENT AddHandler;
    PFNKSREMOVEEVENT RemoveHandler;
    PFNKSHANDLER SupportHandler;
} KSEVENT_ITEM, *PKSEVENT_ITEM;

// EventsCount gives the number of elements in the EventItem array.
typedef struct {
    const GUID* Set;
    ULONG EventsCount;
    const KSEVENT_ITEM* EventItem;
} KSEVENT_SET, *PKSEVENT_SET;

typedef struct _KSDPC_ITEM* PKSDPC_ITEM;
typedef struct _KSBUFFER_ITEM* PKSBUFFER_ITEM;

// On x64 the offsets run LIST_ENTRY 0, Object 16, union 24, EventData 32, NotificationType 40
// (padded to 48), EventSet 48, EventItem 56 and FileObject 64. The three trailing ULONGs start at
// 72, and the total is 84, rounded up to 88.
struct _KSEVENT_ENTRY {
    LIST_ENTRY ListEntry;
    PVOID Object;
    union {
        PKSDPC_ITEM DpcItem;
        PKSBUFFER_ITEM BufferItem;
    };
    PKSEVENTDATA EventData;
    ULONG NotificationType;
    const KSEVENT_SET* EventSet;
    const KSEVENT_ITEM* EventItem;
    PFILE_OBJECT FileObject;
    ULONG SemaphoreAdjustment;
    ULONG Reserved;
    ULONG Flags;
};

// Bits for an entry's Flags, 1, 2 and 4, so they can be combined.
#define KSEVENT_ENTRY_DELETED  1
#define KSEVENT_ENTRY_ONESHOT  2
#define KSEVENT_ENTRY_BUFFERED 4

// ---------------------------------------------------------------- property descriptions
typedef struct {
    // At 8 bytes the PropTypeSet identifier is already 8-aligned, so 8 + 24 + 4 + 4 = 40.
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;

// Whole values 1 to 3 for MembersFlags, not bits: exactly one kind of member list.
#define KSPROPERTY_MEMBER_RANGES        0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES        0x00000003

// Unlike the kinds above, these are bits for a members header's Flags: 1, 2 and 4.
#define KSPROPERTY_MEMBER_FLAG_DEFAULT                   0x00000001
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL 0x00000002
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM      0x00000004

// MembersSize is the size of one member, MembersCount the number of members.
typedef struct {
    ULONG MembersFlags;
    ULONG MembersSize;
    ULONG MembersCount;
    ULONG Flags;
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;

// The same 8 bytes read signed or unsigned. Example: a SignedMinimum of -1 reads as an
// UnsignedMinimum of 0xFFFFFFFF.
typedef union {
    struct {
        LONG SignedMinimum;
        LONG SignedMaximum;
    };
    struct {
        ULONG UnsignedMinimum;
        ULONG UnsignedMaximum;
    };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;

typedef union {
    struct {
        LONGLONG SignedMinimum;
        LONGLONG SignedMaximum;
    };
    struct {
        ULONGLONG UnsignedMinimum;
        ULONGLONG UnsignedMaximum;
    };
} KSPROPERTY_BOUNDS_LONGLONG, *PKSPROPERTY_BOUNDS_LONGLONG;

// Delta and Reserved take 8 bytes, and the 8-byte bounds make 16.
typedef struct {
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;

// An 8-byte delta plus 16 bytes of bounds makes 24, with no reserved word.
typedef struct {
    ULONGLONG SteppingDelta;
    KSPROPERTY_BOUNDS_LONGLONG Bounds;
} KSPROPERTY_STEPPING_LONGLONG, *PKSPROPERTY_STEPPING_LONGLONG;

// Variant types a property description names in PropTypeSet.Id.
#ifndef VT_EMPTY
enum VARENUM {
    // Only the kinds listed here are defined. The numbers are not contiguous; for example, 5 is
    // followed by 11.
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BOOL = 11,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_CLSID = 72,
    VT_ILLEGAL = 0xffff,
};
#endif

// {97E99BA0-BDEA-11CF-A5D6-28DB04C10000}
#define STATIC_KSPROPTYPESETID_General                                                             \
    0x97E99BA0L, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
// The definition comes once, through DEFINE_GUID's selectany constant, even though every file that
// includes this header names it.
DEFINE_GUIDEX(KSPROPTYPESETID_General);

// MembersHeader.MembersCount and MembersSize describe the block at Members.
typedef struct {
    KSPROPERTY_MEMBERSHEADER MembersHeader;
    const VOID* Members;
} KSPROPERTY_MEMBERSLIST, *PKSPROPERTY_MEMBERSLIST;

// MembersListCount gives the number of elements in the MembersList array.
typedef struct {
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    const KSPROPERTY_MEMBERSLIST* MembersList;
} KSPROPERTY_VALUES, *PKSPROPERTY_VALUES;

// Each handler shares a union with a BOOLEAN, so an item holds either a handler or a supported
// flag. MinProperty and MinData give the smallest request and data buffers the item accepts.
typedef struct {
    ULONG PropertyId;
    union {
        PFNKSHANDLER GetPropertyHandler;
        BOOLEAN GetSupported;
    };
    // On x64 these two ULONGs sit at offset 16, between the two pointer-sized unions.
    ULONG MinProperty;
    ULONG MinData;
    union {
        PFNKSHANDLER SetPropertyHandler;
        BOOLEAN SetSupported;
    };
    const KSPROPERTY_VALUES* Values;
    ULONG RelationsCount;
    const KSPROPERTY* Relations;
    PFNKSHANDLER SupportHandler;
    ULONG SerializedSize;
} KSPROPERTY_ITEM, *PKSPROPERTY_ITEM;

// A set pairs a GUID with its array of items. The fast-I/O table follows its own count.
typedef struct {
    const GUID* Set;
    ULONG PropertiesCount;
    const KSPROPERTY_ITEM* PropertyItem;
    ULONG FastIoCount;
    const VOID* FastIoTable;
} KSPROPERTY_SET, *PKSPROPERTY_SET;

// ---------------------------------------------------------------- multiple items and formats
typedef struct {
    // A header that heads a list of items: Size is the total in bytes and Count is how many items
    // follow.
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

// FormatSize, Flags, SampleSize and Reserved fill 16 bytes, so MajorFormat starts at 16. The three
// GUIDs end at 64.
typedef union {
    struct {
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;

// Each flag is given as a bit number and a mask. Temporal compression is 1, attributes 2 and
// required attributes 4. The format and range attribute masks share the value 2.
#define KSDATAFORMAT_BIT_TEMPORAL_COMPRESSION 0
#define KSDATAFORMAT_TEMPORAL_COMPRESSION     (1 << KSDATAFORMAT_BIT_TEMPORAL_COMPRESSION)
#define KSDATAFORMAT_BIT_ATTRIBUTES           1
#define KSDATAFORMAT_ATTRIBUTES               (1 << KSDATAFORMAT_BIT_ATTRIBUTES)
#define KSDATARANGE_BIT_ATTRIBUTES            1
#define KSDATARANGE_ATTRIBUTES                (1 << KSDATARANGE_BIT_ATTRIBUTES)
#define KSDATARANGE_BIT_REQUIRED_ATTRIBUTES   2
#define KSDATARANGE_REQUIRED_ATTRIBUTES       (1 << KSDATARANGE_BIT_REQUIRED_ATTRIBUTES)

// Size is the whole attribute record; Flags may hold KSATTRIBUTE_REQUIRED.
typedef struct {
    ULONG Size;
    ULONG Flags;
    GUID Attribute;
} KSATTRIBUTE, *PKSATTRIBUTE;

#define KSATTRIBUTE_REQUIRED 0x00000001

// {00000000-0000-0000-0000-000000000000}
#define STATIC_KSDATAFORMAT_TYPE_WILDCARD 0x00000000L, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0
DEFINE_GUIDEX(KSDATAFORMAT_TYPE_WILDCARD);
#define STATIC_KSDATAFORMAT_SUBTYPE_WILDCARD 0x00000000L, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0
DEFINE_GUIDEX(KSDATAFORMAT_SUBTYPE_WILDCARD);
#define STATIC_KSDATAFORMAT_SPECIFIER_WILDCARD 0x00000000L, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0
DEFINE_GUIDEX(KSDATAFORMAT_SPECIFIER_WILDCARD);

// {E436EB83-524F-11CE-9F53-0020AF0BA770}
#define STATIC_KSDATAFORMAT_TYPE_STREAM                                                            \
    0xE436EB83L, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70
DEFINE_GUIDEX(KSDATAFORMAT_TYPE_STREAM);
// {E436EB8E-524F-11CE-9F53-0020AF0BA770}
#define STATIC_KSDATAFORMAT_SUBTYPE_NONE                                                           \
    0xE436EB8EL, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70
DEFINE_GUIDEX(KSDATAFORMAT_SUBTYPE_NONE);
// {0F6417D6-C318-11D0-A43F-00A0C9223196}
#define STATIC_KSDATAFORMAT_SPECIFIER_NONE                                                         \
    0x0F6417D6L, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDEX(KSDATAFORMAT_SPECIFIER_NONE);
// {AA797B40-E974-11CF-A5D6-28DB04C10000}
#define STATIC_KSDATAFORMAT_SPECIFIER_FILENAME                                                     \
    0xAA797B40L, 0xE974, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDEX(KSDATAFORMAT_SPECIFIER_FILENAME);
// {65E8773C-8F56-11D0-A3B9-00A0C9223196}
#define STATIC_KSDATAFORMAT_SPECIFIER_FILEHANDLE                                                   \
    0x65E8773CL, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDEX(KSDATAFORMAT_SPECIFIER_FILEHANDLE);

// ---------------------------------------------------------------- pins
typedef enum {
    // IN starts at 1, so OUT is 2 and 0 is not a direction.
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT,
} KSPIN_DATAFLOW,
    *PKSPIN_DATAFLOW;

// Numbered from 0 for NONE to 4 for BRIDGE.
typedef enum {
    KSPIN_COMMUNICATION_NONE,
    KSPIN_COMMUNICATION_SINK,
    KSPIN_COMMUNICATION_SOURCE,
    KSPIN_COMMUNICATION_BOTH,
    KSPIN_COMMUNICATION_BRIDGE,
} KSPIN_COMMUNICATION,
    *PKSPIN_COMMUNICATION;

// Every list appears as a count paired with its array. On x64, padding before each pointer gives
// 16 bytes per pair, so the three lists end at 48, the enums at 56 and the two GUID pointers at
// 72.
typedef struct {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    // The union is 16 bytes on x64: a ULONG padded to 8, then a pointer. That brings the
    // descriptor to 88.
    union {
        LONGLONG Reserved;
        struct {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE* ConstrainedDataRanges;
        };
    };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;
typedef const KSPIN_DESCRIPTOR* PCKSPIN_DESCRIPTOR;

// Two counts of instances of a pin factory: how many there may be and how many exist.
typedef struct {
    ULONG PossibleCount;
    ULONG CurrentCount;
} KSPIN_CINSTANCES, *PKSPIN_CINSTANCES;

// SymbolicLinkName is declared with one character but runs on. Size gives the record's real
// length.
typedef struct {
    ULONG Size;
    ULONG Pin;
    WCHAR SymbolicLinkName[1];
} KSPIN_PHYSICALCONNECTION, *PKSPIN_PHYSICALCONNECTION;

typedef struct {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;

// Increasing values, with EXCLUSIVE the largest ULONG.
#define KSPRIORITY_LOW       0x00000001
#define KSPRIORITY_NORMAL    0x40000000
#define KSPRIORITY_HIGH      0x80000000
#define KSPRIORITY_EXCLUSIVE 0xFFFFFFFF

// What a client sends to create a pin; the pin's KSDATAFORMAT follows it.
typedef struct {
    // Medium and Interface take 24 bytes each and the handle 8, ending at 56. Priority ends at 64
    // and PinId at 68, padded to 72. A create request is therefore at least 72 + 64 = 136 bytes on
    // x64.
    KSPIN_MEDIUM Medium;
    KSPIN_INTERFACE Interface;
    HANDLE PinToHandle;
    KSPRIORITY Priority;
    ULONG PinId;
} KSPIN_CONNECT, *PKSPIN_CONNECT;

// Numbered 0 to 3 in order from STOP to RUN.
typedef enum {
    KSSTATE_STOP,
    KSSTATE_ACQUIRE,
    KSSTATE_PAUSE,
    KSSTATE_RUN,
} KSSTATE,
    *PKSSTATE;

typedef enum {
    KSRESET_BEGIN,
    KSRESET_END,
} KSRESET;

// The 8-byte time plus two ULONGs make 16 bytes.
typedef struct {
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
} KSTIME, *PKSTIME;

// FrameExtent is the size of the buffer at Data, and DataUsed is how many of its bytes hold data.
typedef struct {
    ULONG Size;
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;
    ULONG DataUsed;
    PVOID Data;
    ULONG OptionsFlags;
    ULONG Reserved;
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;

// Bits for KSSTREAM_HEADER.OptionsFlags, each distinct, so several can be set at once.
#define KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT       0x00000001
#define KSSTREAM_HEADER_OPTIONSF_PREROLL           0x00000002
#define KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY 0x00000004
#define KSSTREAM_HEADER_OPTIONSF_TYPECHANGED       0x00000008
#define KSSTREAM_HEADER_OPTIONSF_TIMEVALID         0x00000010
#define KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY 0x00000040
#define KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE      0x00000080
#define KSSTREAM_HEADER_OPTIONSF_DURATIONVALID     0x00000100
#define KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM       0x00000200
#define KSSTREAM_HEADER_OPTIONSF_LOOPEDDATA        0x80000000

// All six fields are 4 bytes, which makes the 24 the assertion below checks. The unions only
// rename one word for requests and for answers.
typedef struct {
    union {
        ULONG OptionsFlags;
        ULONG RequirementsFlags;
    };
    POOL_TYPE PoolType;
    ULONG Frames;
    ULONG FrameSize;
    union {
        ULONG FileAlignment;
        LONG FramePitch;
    };
    ULONG Reserved;
} KSALLOCATOR_FRAMING, *PKSALLOCATOR_FRAMING;

// ---------------------------------------------------------------- topology
typedef struct {
    // A connection joins one node's pin to another's. KSFILTER_NODE stands for the filter itself.
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;

// Both are the all-ones ULONG, 0xFFFFFFFF, so one field value cannot tell them apart.
#define KSFILTER_NODE ((ULONG)-1)
#define KSALL_NODES   ((ULONG)-1)

// Each count is paired with the array it sizes.
typedef struct {
    ULONG CategoriesCount;
    const GUID* Categories;
    ULONG TopologyNodesCount;
    const GUID* TopologyNodes;
    ULONG TopologyConnectionsCount;
    const KSTOPOLOGY_CONNECTION* TopologyConnections;
    const GUID* TopologyNodesNames;
    ULONG Reserved;
} KSTOPOLOGY, *PKSTOPOLOGY;

// Four GUIDs take 64 bytes and two ULONGs 8, for 72.
typedef struct {
    GUID Manufacturer;
    GUID Product;
    GUID Component;
    GUID Name;
    ULONG Version;
    ULONG Revision;
} KSCOMPONENTID, *PKSCOMPONENTID;

// ---------------------------------------------------------------- interfaces and mediums
// {1A8766A0-62CE-11CF-A5D6-28DB04C10000}
#define STATIC_KSINTERFACESETID_Standard                                                           \
    0x1A8766A0L, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDEX(KSINTERFACESETID_Standard);

// Numbered 0 to 2, used as an Id in the KSINTERFACESETID_Standard set.
typedef enum {
    KSINTERFACE_STANDARD_STREAMING,
    KSINTERFACE_STANDARD_LOOPED_STREAMING,
    KSINTERFACE_STANDARD_CONTROL,
} KSINTERFACE_STANDARD;

// {8C6F932C-E771-11D0-B8FF-00A0C9223196}
#define STATIC_KSINTERFACESETID_FileIo                                                             \
    0x8C6F932CL, 0xE771, 0x11D0, 0xB8, 0xFF, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDEX(KSINTERFACESETID_FileIo);

// {4747B320-62CE-11CF-A5D6-28DB04C10000}
#define STATIC_KSMEDIUMSETID_Standard                                                              \
    0x4747B320L, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDEX(KSMEDIUMSETID_Standard);

// DEVIO has the same value, 0, so a standard medium's Id equals ANYINSTANCE.
#define KSMEDIUM_TYPE_ANYINSTANCE 0
#define KSMEDIUM_STANDARD_DEVIO   KSMEDIUM_TYPE_ANYINSTANCE

// ---------------------------------------------------------------- object names
// {9B365890-165F-11D0-A195-0020AFD156E4}
#define STATIC_KSNAME_Filter                                                                       \
    0x9B365890L, 0x165F, 0x11D0, 0xA1, 0x95, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4
DEFINE_GUIDEX(KSNAME_Filter);
// The same GUID as KSNAME_Filter above, written as braced wide text.
#define KSSTRING_Filter L"{9B365890-165F-11D0-A195-0020AFD156E4}"

// {146F1A80-4791-11D0-A5D6-28DB04C10000}
#define STATIC_KSNAME_Pin                                                                          \
    0x146F1A80L, 0x4791, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDEX(KSNAME_Pin);
#define KSSTRING_Pin L"{146F1A80-4791-11D0-A5D6-28DB04C10000}"

// {53172480-4791-11D0-A5D6-28DB04C10000}
#define STATIC_KSNAME_Clock                                                                        \
    0x53172480L, 0x4791, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDEX(KSNAME_Clock);
#define KSSTRING_Clock L"{53172480-4791-11D0-A5D6-28DB04C10000}"

// {642F5D00-4791-11D0-A5D6-28DB04C10000}
#define STATIC_KSNAME_Allocator                                                                    \
    0x642F5D00L, 0x4791, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDEX(KSNAME_Allocator);
#define KSSTRING_Allocator L"{642F5D00-4791-11D0-A5D6-28DB04C10000}"

// {0621061A-EE75-11D0-B915-00A0C9223196}
#define STATIC_KSNAME_TopologyNode                                                                 \
    0x0621061AL, 0xEE75, 0x11D0, 0xB9, 0x15, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDEX(KSNAME_TopologyNode);
#define KSSTRING_TopologyNode L"{0621061A-EE75-11D0-B915-00A0C9223196}"

// ---------------------------------------------------------------- filter categories
// {085AFF00-62CE-11CF-A5D6-28DB04C10000}
#define STATIC_KSCATEGORY_BRIDGE                                                                   \
    0x085AFF00L, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDEX(KSCATEGORY_BRIDGE);
// {65E8773D-8F56-11D0-A3B9-00A0C9223196}
#define STATIC_KSCATEGORY_CAPTURE                                                                  \
    0x65E8773DL, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDEX(KSCATEGORY_CAPTURE);
// {65E8773E-8F56-11D0-A3B9-00A0C9223196}
#define STATIC_KSCATEGORY_RENDER                                                                   \
    0x65E8773EL, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDEX(KSCATEGORY_RENDER);
// {AD809C00-7B88-11D0-A5D6-28DB04C10000}
#define STATIC_KSCATEGORY_MIXER                                                                    \
    0xAD809C00L, 0x7B88, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDEX(KSCATEGORY_MIXER);
// {0A4252A0-7E70-11D0-A5D6-28DB04C10000}
#define STATIC_KSCATEGORY_SPLITTER                                                                 \
    0x0A4252A0L, 0x7E70, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDEX(KSCATEGORY_SPLITTER);
// {1E84C900-7E70-11D0-A5D6-28DB04C10000}
#define STATIC_KSCATEGORY_DATACOMPRESSOR                                                           \
    0x1E84C900L, 0x7E70, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDEX(KSCATEGORY_DATACOMPRESSOR);
// {2721AE20-7E70-11D0-A5D6-28DB04C10000}
#define STATIC_KSCATEGORY_DATADECOMPRESSOR                                                         \
    0x2721AE20L, 0x7E70, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDEX(KSCATEGORY_DATADECOMPRESSOR);
// {2EB07EA0-7E70-11D0-A5D6-28DB04C10000}
#define STATIC_KSCATEGORY_DATATRANSFORM                                                            \
    0x2EB07EA0L, 0x7E70, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDEX(KSCATEGORY_DATATRANSFORM);
// {53172480-4791-11D0-A5D6-28DB04C10000}
#define STATIC_KSCATEGORY_CLOCK                                                                    \
    0x53172480L, 0x4791, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
// The same initializer as KSNAME_Clock, so the two constants compare equal under IsEqualGUID.
DEFINE_GUIDEX(KSCATEGORY_CLOCK);
// {97EBAACA-95BD-11D0-A3EA-00A0C9223196}
#define STATIC_KSCATEGORY_PROXY                                                                    \
    0x97EBAACAL, 0x95BD, 0x11D0, 0xA3, 0xEA, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDEX(KSCATEGORY_PROXY);
// {97EBAACB-95BD-11D0-A3EA-00A0C9223196}
#define STATIC_KSCATEGORY_QUALITY                                                                  \
    0x97EBAACBL, 0x95BD, 0x11D0, 0xA3, 0xEA, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDEX(KSCATEGORY_QUALITY);

// ---------------------------------------------------------------- KSPROPSETID_General
// {1464EDA5-6A8F-11D1-9AA7-00A0C9223196}
#define STATIC_KSPROPSETID_General                                                                 \
    0x1464EDA5L, 0x6A8F, 0x11D1, 0x9A, 0xA7, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDEX(KSPROPSETID_General);

// Property Ids of a set, counted from 0, go in KSIDENTIFIER.Id with the set's GUID in Set.
typedef enum {
    KSPROPERTY_GENERAL_COMPONENTID,
} KSPROPERTY_GENERAL;

// ---------------------------------------------------------------- KSPROPSETID_Pin
// {8C134960-51AD-11CF-878A-94F801C10000}
#define STATIC_KSPROPSETID_Pin                                                                     \
    0x8C134960L, 0x51AD, 0x11CF, 0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00
DEFINE_GUIDEX(KSPROPSETID_Pin);

// Each Id is its position from 0. For example, CATEGORY is 11, NAME is 12 and MODEDATAFORMATS is
// 16.
typedef enum {
    KSPROPERTY_PIN_CINSTANCES,
    KSPROPERTY_PIN_CTYPES,
    KSPROPERTY_PIN_DATAFLOW,
    KSPROPERTY_PIN_DATARANGES,
    KSPROPERTY_PIN_DATAINTERSECTION,
    KSPROPERTY_PIN_INTERFACES,
    KSPROPERTY_PIN_MEDIUMS,
    KSPROPERTY_PIN_COMMUNICATION,
    KSPROPERTY_PIN_GLOBALCINSTANCES,
    KSPROPERTY_PIN_NECESSARYINSTANCES,
    KSPROPERTY_PIN_PHYSICALCONNECTION,
    KSPROPERTY_PIN_CATEGORY,
    KSPROPERTY_PIN_NAME,
    KSPROPERTY_PIN_CONSTRAINEDDATARANGES,
    KSPROPERTY_PIN_PROPOSEDATAFORMAT,
    KSPROPERTY_PIN_PROPOSEDATAFORMAT2,
    KSPROPERTY_PIN_MODEDATAFORMATS,
} KSPROPERTY_PIN;

// ---------------------------------------------------------------- KSPROPSETID_Topology
// {720D4AC0-7533-11D0-A5D6-28DB04C10000}
#define STATIC_KSPROPSETID_Topology                                                                \
    0x720D4AC0L, 0x7533, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDEX(KSPROPSETID_Topology);

// Ids 0 to 3, from CATEGORIES to NAME.
typedef enum {
    KSPROPERTY_TOPOLOGY_CATEGORIES,
    KSPROPERTY_TOPOLOGY_NODES,
    KSPROPERTY_TOPOLOGY_CONNECTIONS,
    KSPROPERTY_TOPOLOGY_NAME,
} KSPROPERTY_TOPOLOGY;

// ---------------------------------------------------------------- KSPROPSETID_Connection
// {1D58C920-AC9B-11CF-A5D6-28DB04C10000}
#define STATIC_KSPROPSETID_Connection                                                              \
    0x1D58C920L, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDEX(KSPROPSETID_Connection);

// Ids 0 to 7, from STATE to STARTAT.
typedef enum {
    KSPROPERTY_CONNECTION_STATE,
    KSPROPERTY_CONNECTION_PRIORITY,
    KSPROPERTY_CONNECTION_DATAFORMAT,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
    KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT,
    KSPROPERTY_CONNECTION_ACQUIREORDERING,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX,
    KSPROPERTY_CONNECTION_STARTAT,
} KSPROPERTY_CONNECTION;

// {7F4BCBE0-9EA5-11CF-A5D6-28DB04C10000}
#define STATIC_KSEVENTSETID_Connection                                                             \
    0x7F4BCBE0L, 0x9EA5, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDEX(KSEVENTSETID_Connection);

// Event Ids 0 to 4 within KSEVENTSETID_Connection.
typedef enum {
    KSEVENT_CONNECTION_POSITIONUPDATE,
    KSEVENT_CONNECTION_DATADISCONTINUITY,
    KSEVENT_CONNECTION_TIMEDISCONTINUITY,
    KSEVENT_CONNECTION_PRIORITY,
    KSEVENT_CONNECTION_ENDOFSTREAM,
} KSEVENT_CONNECTION;

// ---------------------------------------------------------------- KSPROPSETID_Stream
// {65AABA60-98AE-11CF-A10D-0020AFD156E4}
#define STATIC_KSPROPSETID_Stream                                                                  \
    0x65AABA60L, 0x98AE, 0x11CF, 0xA1, 0x0D, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4
DEFINE_GUIDEX(KSPROPSETID_Stream);

// Ids 0 to 10, from ALLOCATOR to PIPE_ID.
typedef enum {
    KSPROPERTY_STREAM_ALLOCATOR,
    KSPROPERTY_STREAM_QUALITY,
    KSPROPERTY_STREAM_DEGRADATION,
    KSPROPERTY_STREAM_MASTERCLOCK,
    KSPROPERTY_STREAM_TIMEFORMAT,
    KSPROPERTY_STREAM_PRESENTATIONTIME,
    KSPROPERTY_STREAM_PRESENTATIONEXTENT,
    KSPROPERTY_STREAM_FRAMETIME,
    KSPROPERTY_STREAM_RATECAPABILITY,
    KSPROPERTY_STREAM_RATE,
    KSPROPERTY_STREAM_PIPE_ID,
} KSPROPERTY_STREAM;

// ---------------------------------------------------------------- layouts fixed by the platform
static_assert(sizeof(KSIDENTIFIER) == 24, "KSIDENTIFIER layout");
// Id follows the 16-byte GUID directly, and Flags follows at 20.
static_assert(FIELD_OFFSET(KSIDENTIFIER, Id) == 16 && FIELD_OFFSET(KSIDENTIFIER, Flags) == 20,
              "KSIDENTIFIER layout");
// Each node or pin request is the 24-byte identifier plus two ULONGs, which makes 32.
static_assert(sizeof(KSP_NODE) == 32 && FIELD_OFFSET(KSP_NODE, NodeId) == 24, "KSP_NODE layout");
static_assert(sizeof(KSP_PIN) == 32 && FIELD_OFFSET(KSP_PIN, PinId) == 24, "KSP_PIN layout");
static_assert(sizeof(KSE_NODE) == 32 && FIELD_OFFSET(KSE_NODE, NodeId) == 24, "KSE_NODE layout");
static_assert(sizeof(KSE_PIN) == 32, "KSE_PIN layout");
static_assert(sizeof(KSM_NODE) == 32, "KSM_NODE layout");
// 4 bytes of NotificationType and 4 of padding come before a 24-byte union, for 32. The handle
// therefore sits at offset 8.
static_assert(sizeof(KSEVENTDATA) == 32, "KSEVENTDATA layout (x64)");
static_assert(FIELD_OFFSET(KSEVENTDATA, EventHandle.Event) == 8, "KSEVENTDATA layout (x64)");
// These descriptions hold the sizes the layouts above were traced to, so a change to a field
// breaks the build rather than the wire format.
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40, "KSPROPERTY_DESCRIPTION layout");
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16, "KSPROPERTY_MEMBERSHEADER layout");
static_assert(sizeof(KSPROPERTY_BOUNDS_LONG) == 8, "KSPROPERTY_BOUNDS_LONG layout");
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16, "KSPROPERTY_STEPPING_LONG layout");
static_assert(sizeof(KSMULTIPLE_ITEM) == 8, "KSMULTIPLE_ITEM layout");
// 16 bytes of ULONGs and three GUIDs make 64, with MajorFormat at 16.
static_assert(sizeof(KSDATAFORMAT) == 64 && FIELD_OFFSET(KSDATAFORMAT, MajorFormat) == 16,
              "KSDATAFORMAT layout");
// Traced in the descriptor above: 72 bytes before the union and 16 inside it.
static_assert(sizeof(KSPIN_DESCRIPTOR) == 88, "KSPIN_DESCRIPTOR layout (x64)");
// PinId lands at 64, after Medium, Interface, the handle and the priority.
static_assert(sizeof(KSPIN_CONNECT) == 72 && FIELD_OFFSET(KSPIN_CONNECT, PinId) == 64,
              "KSPIN_CONNECT layout (x64)");
static_assert(sizeof(KSTOPOLOGY_CONNECTION) == 16, "KSTOPOLOGY_CONNECTION layout");
// 4 × 16 + 2 × 4 = 72.
static_assert(sizeof(KSCOMPONENTID) == 72, "KSCOMPONENTID layout");
static_assert(sizeof(KSPRIORITY) == 8, "KSPRIORITY layout");
// Six 4-byte fields with no padding.
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24, "KSALLOCATOR_FRAMING layout");
// 84 bytes of fields rounded up to a multiple of 8.
static_assert(sizeof(KSEVENT_ENTRY) == 88, "KSEVENT_ENTRY layout (x64)");
// 12 bytes of ULONGs plus 4 of padding, then three 8-byte pointers.
static_assert(sizeof(KSEVENT_ITEM) == 40, "KSEVENT_ITEM layout (x64)");
// On x64 every ULONG except the adjacent MinProperty and MinData pair is padded to 8, and the six
// pointer-sized members take 8 each, for 72.
static_assert(sizeof(KSPROPERTY_ITEM) == 72, "KSPROPERTY_ITEM layout (x64)");
