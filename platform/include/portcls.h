// PortCls: the adapter-driver framework. Adapter and device set-up, IRP
// dispatch, ports and the miniport interfaces they drive, subdevice and
// physical-connection registration, service groups, registry keys, device
// properties and adapter power management (x64 layouts).
#pragma once
#include "wdm.h"
#include "ks.h"
#include "stdunk.h"

// Gives the Pc* entry points C linkage so calls bind to unmangled export names. It adds no calling
// convention, so each declaration below names NTAPI itself.
#define PORTCLASSAPI EXTERN_C

// On x64 this is 64 × 8 = 512 bytes. It is the least an adapter passes as DeviceExtensionSize to
// PcAddAdapterDevice. Any adapter-private area goes after these bytes and is added to the size.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

#ifndef SIZEOF_ARRAY
// Counts elements, so it works only on a true array. On a pointer it divides the pointer size
// instead: for a PCPROPERTY_ITEM pointer that is 8 / 24 = 0. The automation-table macros below
// depend on it, so they too need real arrays. The #ifndef lets an earlier definition stand.
#define SIZEOF_ARRAY(ar) (sizeof(ar) / sizeof((ar)[0]))
#endif

// ---------------------------------------------------------------- interface and class ids
// {B4C90A25-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IPort, 0xB4C90A25, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
// {B4C90A24-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
            0x44);
// {B4C90A30-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IPortTopology, 0xB4C90A30, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
            0x44);
// {B4C90A31-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IMiniportTopology, 0xB4C90A31, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
// {B4C90A26-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IPortWaveCyclic, 0xB4C90A26, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
// {B4C90A27-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IMiniportWaveCyclic, 0xB4C90A27, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
// {B4C90A28-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IMiniportWaveCyclicStream, 0xB4C90A28, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9,
            0x11, 0xB5, 0x44);
// {B4C90A2A-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(CLSID_PortWaveCyclic, 0xB4C90A2A, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
// {B4C90A32-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(CLSID_PortTopology, 0xB4C90A32, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
            0xB5, 0x44);
// {B4C90A43-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(CLSID_PortMidi, 0xB4C90A43, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
            0x44);
// {B4C90A54-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(CLSID_PortWavePci, 0xB4C90A54, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
            0x44);
// {B4C90AE0-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(CLSID_MiniportDriverFmSynth, 0xB4C90AE0, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9,
            0x11, 0xB5, 0x44);
// {B4C90AE1-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(CLSID_MiniportDriverUart, 0xB4C90AE1, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9,
            0x11, 0xB5, 0x44);
// {B4C90AE2-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(CLSID_MiniportDriverFmSynthWithVol, 0xB4C90AE2, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0,
            0xC9, 0x11, 0xB5, 0x44);

// {22C6AC60-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IResourceList, 0x22C6AC60, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC,
            0xFE);
// {22C6AC61-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IDmaChannel, 0x22C6AC61, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC,
            0xFE);
// {22C6AC62-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IDmaChannelSlave, 0x22C6AC62, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38,
            0xAC, 0xFE);
// {22C6AC64-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IServiceSink, 0x22C6AC64, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC,
            0xFE);
// {22C6AC65-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IServiceGroup, 0x22C6AC65, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC,
            0xFE);

// {A80F29C4-5498-11D2-95D9-00C04FB925D3}
DEFINE_GUID(IID_IPortEvents, 0xA80F29C4, 0x5498, 0x11D2, 0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25,
            0xD3);
// {7D89A7BB-869B-4567-8DBE-1E168CC853DE}
DEFINE_GUID(IID_IPortClsVersion, 0x7D89A7BB, 0x869B, 0x4567, 0x8D, 0xBE, 0x1E, 0x16, 0x8C, 0xC8,
            0x53, 0xDE);
// {16738177-E199-41F9-9A87-ABB2A5432F21}
DEFINE_GUID(IID_IUnregisterSubdevice, 0x16738177, 0xE199, 0x41F9, 0x9A, 0x87, 0xAB, 0xB2, 0xA5,
            0x43, 0x2F, 0x21);
// {6C38E231-2A0D-428D-81F8-07CC428BB9D4}
DEFINE_GUID(IID_IUnregisterPhysicalConnection, 0x6C38E231, 0x2A0D, 0x428D, 0x81, 0xF8, 0x07, 0xCC,
            0x42, 0x8B, 0xB9, 0xD4);
// {793417D0-35FE-11D1-AD08-00A0C90AB1B0}
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9,
            0x0A, 0xB1, 0xB0);
// {3DD648B8-969F-11D1-95A9-00C04FB925D3}
DEFINE_GUID(IID_IPowerNotify, 0x3DD648B8, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25,
            0xD3);
// {1915C967-3299-48CB-A3E4-69FD1D1B306E}
DEFINE_GUID(IID_IDrmAudioStream, 0x1915C967, 0x3299, 0x48CB, 0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B,
            0x30, 0x6E);
// {B532678C-BE50-472D-9973-8A6F16594989}
DEFINE_GUID(IID_IMiniportAudioSignalProcessing, 0xB532678C, 0xBE50, 0x472D, 0x99, 0x73, 0x8A, 0x6F,
            0x16, 0x59, 0x49, 0x89);

// ---------------------------------------------------------------- versions
// What IPortClsVersion::GetVersion answers. From kVersionWin2K_UAAQFE on,
// ports answer IUnregisterSubdevice and IUnregisterPhysicalConnection.
enum {
    // The values count up from -1, so kVersionWin98 is 0, kVersionWinXP is 8 and
    // kVersionWin2K_UAAQFE is 11. A check such as GetVersion() >= kVersionWin2K_UAAQFE therefore
    // passes for 11, 12 and 13. GetVersion returns a DWORD, so kVersionInvalid compares there as
    // 0xFFFFFFFF, above every other value.
    kVersionInvalid = -1,
    kVersionWin98,
    kVersionWin98SE,
    kVersionWin2K,
    kVersionWin98SE_QFE2,
    kVersionWin2K_SP2,
    kVersionWinME,
    kVersionWin98SE_QFE3,
    kVersionWinME_QFE1,
    kVersionWinXP,
    kVersionWinXPSP1,
    kVersionWinServer2003,
    kVersionWin2K_UAAQFE,
    kVersionWinXP_UAAQFE,
    kVersionWinServer2003_UAAQFE,
};

// ---------------------------------------------------------------- DRM
typedef struct tagDRMRIGHTS {
    // CopyProtect and DigitalOutputDisable are BOOLs read as zero or nonzero. Reserved sits
    // between them and is part of the fixed layout.
    BOOL CopyProtect;
    ULONG Reserved;
    BOOL DigitalOutputDisable;
} DRMRIGHTS, *PDRMRIGHTS;
// The read-only form that IDrmAudioStream::SetContentId receives.
typedef const DRMRIGHTS* PCDRMRIGHTS;
// Three 4-byte fields with no padding give 3 × 4 = 12.
static_assert(sizeof(DRMRIGHTS) == 12, "DRMRIGHTS layout");

// Describes where PcForwardContentToDeviceObject sends a content id: a device object, optionally a
// file object on it, and a caller-chosen Context.
typedef struct tagDRMFORWARD {
    DWORD Flags;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PVOID Context;
} DRMFORWARD, *PDRMFORWARD;
typedef const DRMFORWARD* PCDRMFORWARD;
// The 4-byte Flags is padded to 8 so the first pointer is aligned. Three 8-byte pointers follow: 8
// + 24 = 32.
static_assert(sizeof(DRMFORWARD) == 32, "DRMFORWARD layout");

// ---------------------------------------------------------------- automation tables
// The event entry KS keeps for each enabled event; PortCls hands it to event
// handlers and IPortEvents without looking inside.
typedef struct _KSEVENT_ENTRY KSEVENT_ENTRY, *PKSEVENT_ENTRY;
// Property item flags: the KS request types an item serves.
#define PCPROPERTY_ITEM_FLAG_GET            0x00000001
// These bits use the same values as the KS property request types, so a handler can test
// PCPROPERTY_REQUEST::Verb against them directly.
#define PCPROPERTY_ITEM_FLAG_SET            0x00000002
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT   0x00000200
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES  0x00010000
#define PCPROPERTY_ITEM_FLAG_SERIALIZERAW   0x00002000
#define PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW 0x00004000
#define PCPROPERTY_ITEM_FLAG_SERIALIZESIZE  0x00008000
// The union of the three serialize bits: 0x2000 | 0x4000 | 0x8000 = 0xE000.
#define PCPROPERTY_ITEM_FLAG_SERIALIZE                                                             \
    (PCPROPERTY_ITEM_FLAG_SERIALIZERAW | PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW |                     \
     PCPROPERTY_ITEM_FLAG_SERIALIZESIZE)

// Declared ahead so the handler typedef can name the request pointer before the struct body
// appears.
struct _PCPROPERTY_REQUEST;
typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
// A handler gets one request and returns its status. It can return STATUS_PENDING and finish later
// through PcCompleteIrp with the request's Irp.
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);

// One entry for each (Set, Id) pair a filter, pin or node answers. Flags limits which request
// types reach Handler; Handler may be NULL when the item only advertises support.
typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;
// GUID pointer 8, two ULONGs 8, handler pointer 8: 24 bytes. Automation tables step through item
// arrays by PropertyItemSize, which the macros set from this size.
static_assert(sizeof(PCPROPERTY_ITEM) == 24, "PCPROPERTY_ITEM layout");

// One property request as a handler sees it. Node is ULONG(-1) for filter and
// pin properties; Instance is what follows the KSPROPERTY (or KSP_NODE) header.
struct _PCPROPERTY_REQUEST {
    // MajorTarget is the miniport object the request is aimed at. MinorTarget is the stream object
    // for pin-instance requests.
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    // The request type bits, with the same values as the PCPROPERTY_ITEM_FLAG_* constants. For
    // example, Verb & PCPROPERTY_ITEM_FLAG_GET selects a get.
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    // ValueSize is the byte size of the Value buffer. A handler reports back through it how many
    // bytes it produced or needs.
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};
// Traced: 8 + 8, Node 4 padded to 8, item pointer 8, Verb 4, InstanceSize 4, Instance 8, ValueSize
// 4 padded to 8, Value 8, Irp 8. That is 72 bytes.
static_assert(sizeof(PCPROPERTY_REQUEST) == 72, "PCPROPERTY_REQUEST layout");

#define PCMETHOD_ITEM_FLAG_NONE         0x00000000
#define PCMETHOD_ITEM_FLAG_READ         0x00000001
#define PCMETHOD_ITEM_FLAG_WRITE        0x00000002
// MODIFY is READ | WRITE = 0x1 | 0x2 = 0x3.
#define PCMETHOD_ITEM_FLAG_MODIFY       0x00000003
#define PCMETHOD_ITEM_FLAG_SOURCE       0x00000004
// Uses a different bit from the property and event BASICSUPPORT flags, which are 0x200.
#define PCMETHOD_ITEM_FLAG_BASICSUPPORT 0x00000100

// Declared ahead so PCPFNMETHOD_HANDLER can name the pointer before the struct body.
struct _PCMETHOD_REQUEST;
typedef struct _PCMETHOD_REQUEST PCMETHOD_REQUEST, *PPCMETHOD_REQUEST;
typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(PPCMETHOD_REQUEST MethodRequest);

// Has the same shape as PCPROPERTY_ITEM, so a method table is stepped through the same way by
// MethodItemSize.
typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

// Unlike property and event requests, it carries no IRP and no buffers. A method handler sees only
// the targets, node, item and Verb.
struct _PCMETHOD_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCMETHOD_ITEM* MethodItem;
    ULONG Verb;
};

// Event item flags: the KS event request types an item serves.
#define PCEVENT_ITEM_FLAG_ENABLE       0x00000001
// ONESHOT marks an item that accepts one-shot enables as well as ordinary ones.
#define PCEVENT_ITEM_FLAG_ONESHOT      0x00000002
// The same bit as PCPROPERTY_ITEM_FLAG_BASICSUPPORT.
#define PCEVENT_ITEM_FLAG_BASICSUPPORT 0x00000200

// What an event handler is asked to do.
#define PCEVENT_VERB_NONE    0
// An ADD handler usually passes EventEntry to IPortEvents::AddEventToEventList so that
// GenerateEventList can later signal it. REMOVE drops the event and SUPPORT answers a
// basic-support query.
#define PCEVENT_VERB_ADD     1
#define PCEVENT_VERB_REMOVE  2
#define PCEVENT_VERB_SUPPORT 4

struct _PCEVENT_REQUEST;
typedef struct _PCEVENT_REQUEST PCEVENT_REQUEST, *PPCEVENT_REQUEST;
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST EventRequest);

// Laid out like the property and method items, so one table-walking scheme serves all three
// arrays.
typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;
// Pointer 8, two ULONGs 8, handler 8: 24 bytes.
static_assert(sizeof(PCEVENT_ITEM) == 24, "PCEVENT_ITEM layout");

struct _PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    // The KS entry for this enable, opaque to the handler except as a value to hand back to the
    // port.
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb;
    PIRP Irp;
};
// Traced: targets 16, Node 4 padded to 8, item pointer 8, EventEntry 8, Verb 4 padded to 8, Irp 8.
// That is 56 bytes.
static_assert(sizeof(PCEVENT_REQUEST) == 56, "PCEVENT_REQUEST layout");

// Each group carries its own element size beside its count. The port strides by that size, so an
// adapter may use larger structs that begin with the item. A group with count 0 and NULL items is
// simply absent.
typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    // Left as 0 by every DEFINE_PCAUTOMATION_TABLE_* macro.
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;
// Three groups of size 4, count 4 and pointer 8 make 48 bytes. Reserved adds 4 and tail padding 4,
// for 56.
static_assert(sizeof(PCAUTOMATION_TABLE) == 56, "PCAUTOMATION_TABLE layout");

// Properties only. A 3-element PCPROPERTY_ITEM array yields {24, 3, table, 0, 0, NULL, 0, 0, NULL,
// 0}. The table argument must be an array, not a pointer, or SIZEOF_ARRAY miscounts.
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                             \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]),                          \
                                                SIZEOF_ARRAY(PropertyTable),                       \
                                                (const PCPROPERTY_ITEM*)PropertyTable,             \
                                                0,                                                 \
                                                0,                                                 \
                                                NULL,                                              \
                                                0,                                                 \
                                                0,                                                 \
                                                NULL,                                              \
                                                0}

// Properties and events, with the method group left at size 0, count 0 and NULL.
#define DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationTable, PropertyTable, EventTable)           \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]),                          \
                                                SIZEOF_ARRAY(PropertyTable),                       \
                                                (const PCPROPERTY_ITEM*)PropertyTable,             \
                                                0,                                                 \
                                                0,                                                 \
                                                NULL,                                              \
                                                sizeof(EventTable[0]),                             \
                                                SIZEOF_ARRAY(EventTable),                          \
                                                (const PCEVENT_ITEM*)EventTable,                   \
                                                0}

// Events only. The property group keeps sizeof(PCPROPERTY_ITEM) as its size but has count 0 and
// NULL, where the other macros give an absent group size 0.
#define DEFINE_PCAUTOMATION_TABLE_EVENT(AutomationTable, EventTable)                               \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PCPROPERTY_ITEM),                           \
                                                0,                                                 \
                                                NULL,                                              \
                                                0,                                                 \
                                                0,                                                 \
                                                NULL,                                              \
                                                sizeof(EventTable[0]),                             \
                                                SIZEOF_ARRAY(EventTable),                          \
                                                (const PCEVENT_ITEM*)EventTable,                   \
                                                0}

// Properties and methods, with the event group empty.
#define DEFINE_PCAUTOMATION_TABLE_PROP_METHOD(AutomationTable, PropertyTable, MethodTable)         \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]),                          \
                                                SIZEOF_ARRAY(PropertyTable),                       \
                                                (const PCPROPERTY_ITEM*)PropertyTable,             \
                                                sizeof(MethodTable[0]),                            \
                                                SIZEOF_ARRAY(MethodTable),                         \
                                                (const PCMETHOD_ITEM*)MethodTable,                 \
                                                0,                                                 \
                                                0,                                                 \
                                                NULL,                                              \
                                                0}

// All three groups filled, each size and count taken from its own array.
#define DEFINE_PCAUTOMATION_TABLE_PROP_METHOD_EVENT(AutomationTable, PropertyTable, MethodTable,   \
                                                    EventTable)                                    \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]),                          \
                                                SIZEOF_ARRAY(PropertyTable),                       \
                                                (const PCPROPERTY_ITEM*)PropertyTable,             \
                                                sizeof(MethodTable[0]),                            \
                                                SIZEOF_ARRAY(MethodTable),                         \
                                                (const PCMETHOD_ITEM*)MethodTable,                 \
                                                sizeof(EventTable[0]),                             \
                                                SIZEOF_ARRAY(EventTable),                          \
                                                (const PCEVENT_ITEM*)EventTable,                   \
                                                0}

// ---------------------------------------------------------------- filter descriptors
typedef struct {
    // Instance limits for the pin: the first across every filter of this kind, the next two per
    // filter instance.
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;
// Three ULONGs make 12, padded to 16 so AutomationTable is aligned. The pointer then ends at 24,
// where the embedded KS pin descriptor begins.
static_assert(FIELD_OFFSET(PCPIN_DESCRIPTOR, KsPinDescriptor) == 24, "PCPIN_DESCRIPTOR layout");

// Flags is padded to 8, then three 8-byte pointers follow, giving the 32 checked below. Type and
// Name point to GUIDs owned by the adapter for as long as the filter exists.
typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32, "PCNODE_DESCRIPTOR layout");

// A connection's end on a filter pin rather than a node.
#define PCFILTER_NODE KSFILTER_NODE

// FromNode and ToNode index the filter's Nodes array, or are PCFILTER_NODE when that end is a
// filter pin. In that case the matching *NodePin field is the filter's pin id rather than a node
// pin.
typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;
// Four ULONGs, 16 bytes, with no size field in the filter descriptor. Connections are always
// stepped in 16-byte units.
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16, "PCCONNECTION_DESCRIPTOR layout");

typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    // PinSize and NodeSize are strides, as in the automation table, so Pins and Nodes may hold
    // larger structs that start with the descriptor.
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;
// Traced: Version 4 padded to 8, table 8, PinSize and PinCount 8, Pins 8, NodeSize and NodeCount
// 8, Nodes 8. Then ConnectionCount padded to 8, Connections 8, CategoryCount padded to 8,
// Categories 8. That is 80 bytes.
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80, "PCFILTER_DESCRIPTOR layout");

// ---------------------------------------------------------------- registry keys
typedef enum {
    // Values 0 to 4 in order. GeneralRegistryKey opens whatever path ObjectAttributes names. The
    // others open keys tied to the device, and DeviceInterfaceRegistryKey also needs the
    // subdevice.
    GeneralRegistryKey,
    DeviceRegistryKey,
    DriverRegistryKey,
    HwProfileRegistryKey,
    DeviceInterfaceRegistryKey,
} PORTCLASSREGISTRYKEYTYPE;

// {E8DA4302-F304-11D0-95A4-00C04FB925D3}
DEFINE_GUID(IID_IRegistryKey, 0xE8DA4302, 0xF304, 0x11D0, 0x95, 0xA4, 0x00, 0xC0, 0x4F, 0xB9, 0x25,
            0xD3);

// Only the pointer is needed, because QueryRegistryValues passes the table through.
typedef struct _RTL_QUERY_REGISTRY_TABLE* PRTL_QUERY_REGISTRY_TABLE;

// Wraps one open key. Query, enumerate and set take the kernel's key information classes and
// report the needed or written size through ResultLength.
DECLARE_INTERFACE_(IRegistryKey, IUnknown) {
    STDMETHOD_(NTSTATUS, QueryKey)
    (THIS_ KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
     PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, EnumerateKey)
    (THIS_ ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
     ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, QueryValueKey)
    (THIS_ PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
     PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, EnumerateValueKey)
    (THIS_ ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
     PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, SetValueKey)
    (THIS_ PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) PURE;
    STDMETHOD_(NTSTATUS, QueryRegistryValues)
    (THIS_ PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context) PURE;
    // Opens or creates a child of this key. Disposition, when given, tells whether it was created
    // or already existed.
    STDMETHOD_(NTSTATUS, NewSubKey)
    (THIS_ IRegistryKey * *RegistrySubKey, PUNKNOWN OuterUnknown, ACCESS_MASK DesiredAccess,
     PUNICODE_STRING SubKeyName, ULONG CreateOptions, PULONG Disposition) PURE;
    // Deletes the key this object wraps, not a subkey.
    STDMETHOD_(NTSTATUS, DeleteKey)(THIS) PURE;
};
typedef IRegistryKey* PREGISTRYKEY;

// ---------------------------------------------------------------- resource lists
DECLARE_INTERFACE_(IResourceList, IUnknown) {
    // Holds translated and untranslated descriptors as matching pairs, so the same Type and Index
    // find both forms of one resource.
    STDMETHOD_(ULONG, NumberOfEntries)(THIS) PURE;
    STDMETHOD_(ULONG, NumberOfEntriesOfType)(THIS_ CM_RESOURCE_TYPE Type) PURE;
    // Index counts only entries of the given Type, from 0. Index 1 with CmResourceTypePort is the
    // second port entry.
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindTranslatedEntry)
    (THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindUntranslatedEntry)
    (THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    // Adds one matched pair, keeping the translated and untranslated lists the same length.
    STDMETHOD_(NTSTATUS, AddEntry)
    (THIS_ PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated, PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated)
        PURE;
    // Copies the Index-th entry of Type from Parent, both forms, into this list. This builds a
    // smaller list for one miniport out of the adapter's full list.
    STDMETHOD_(NTSTATUS, AddEntryFromParent)
    (THIS_ IResourceList * Parent, CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, TranslatedList)(THIS) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, UntranslatedList)(THIS) PURE;
};
typedef IResourceList* PRESOURCELIST;

// ---------------------------------------------------------------- service sinks and groups
DECLARE_INTERFACE_(IServiceSink, IUnknown) {
    // The single callback a sink implements. It runs when its group is serviced.
    STDMETHOD_(void, RequestService)(THIS) PURE;
};
typedef IServiceSink* PSERVICESINK;

// A group is itself a sink: RequestService on the group calls RequestService on each member added
// with AddMember.
DECLARE_INTERFACE_(IServiceGroup, IServiceSink) {
    STDMETHOD_(NTSTATUS, AddMember)(THIS_ PSERVICESINK pServiceSink) PURE;
    STDMETHOD_(void, RemoveMember)(THIS_ PSERVICESINK pServiceSink) PURE;
    STDMETHOD_(void, SupportDelayedService)(THIS) PURE;
    // Needs a prior SupportDelayedService. CancelDelayedService withdraws a delayed request not
    // yet serviced.
    STDMETHOD_(void, RequestDelayedService)(THIS_ ULONGLONG ullDelay) PURE;
    STDMETHOD_(void, CancelDelayedService)(THIS) PURE;
};
typedef IServiceGroup* PSERVICEGROUP;

// ---------------------------------------------------------------- DMA channels
// The platform's HAL DMA types that the port interfaces name; a USB adapter
// never programs a DMA controller, so only the names are here.
typedef struct _DMA_ADAPTER* PADAPTER_OBJECT;

// Describes one DMA buffer. AllocatedBufferSize is what AllocateBuffer obtained, BufferSize the
// part in use, and SetBufferSize may move BufferSize only within the allocation.
DECLARE_INTERFACE_(IDmaChannel, IUnknown) {
    STDMETHOD_(NTSTATUS, AllocateBuffer)
    (THIS_ ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) PURE;
    STDMETHOD_(void, FreeBuffer)(THIS) PURE;
    STDMETHOD_(ULONG, TransferCount)(THIS) PURE;
    STDMETHOD_(ULONG, MaximumBufferSize)(THIS) PURE;
    STDMETHOD_(ULONG, AllocatedBufferSize)(THIS) PURE;
    STDMETHOD_(ULONG, BufferSize)(THIS) PURE;
    STDMETHOD_(void, SetBufferSize)(THIS_ ULONG BufferSize) PURE;
    STDMETHOD_(PVOID, SystemAddress)(THIS) PURE;
    STDMETHOD_(PHYSICAL_ADDRESS, PhysicalAddress)(THIS_ PPHYSICAL_ADDRESS pPhysicalAddress) PURE;
    STDMETHOD_(PADAPTER_OBJECT, GetAdapterObject)(THIS) PURE;
    // Move data between a caller buffer and the channel buffer, so the caller never touches the
    // buffer's mapping itself.
    STDMETHOD_(void, CopyTo)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
    STDMETHOD_(void, CopyFrom)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
};
typedef IDmaChannel* PDMACHANNEL;

// Adds control of a transfer in progress: Start with a map size and direction, ReadCounter,
// WaitForTC and Stop.
DECLARE_INTERFACE_(IDmaChannelSlave, IDmaChannel) {
    STDMETHOD_(NTSTATUS, Start)(THIS_ ULONG MapSize, BOOLEAN WriteToDevice) PURE;
    STDMETHOD_(NTSTATUS, Stop)(THIS) PURE;
    STDMETHOD_(ULONG, ReadCounter)(THIS) PURE;
    STDMETHOD_(NTSTATUS, WaitForTC)(THIS_ ULONG Timeout) PURE;
};
typedef IDmaChannelSlave* PDMACHANNELSLAVE;

// ---------------------------------------------------------------- ports and miniports
DECLARE_INTERFACE_(IMiniport, IUnknown) {
    // Hands back a pointer to the miniport's filter descriptor. The port reads pins, nodes and
    // tables from it and does not copy them.
    STDMETHOD_(NTSTATUS, GetDescription)(THIS_ PPCFILTER_DESCRIPTOR * Description) PURE;
    // Picks a format in both DataRange and MatchingDataRange and writes it to ResultantFormat.
    // Returning STATUS_NOT_IMPLEMENTED lets the port fall back to its own intersection.
    STDMETHOD_(NTSTATUS, DataRangeIntersection)
    (THIS_ ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
     ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength) PURE;
};
typedef IMiniport* PMINIPORT;

DECLARE_INTERFACE_(IPort, IUnknown) {
    // The port calls the miniport's Init with itself and ResourceList. So the order is PcNewPort,
    // then Init with the miniport, then PcRegisterSubdevice with the port.
    STDMETHOD_(NTSTATUS, Init)
    (THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
     PRESOURCELIST ResourceList) PURE;
    STDMETHOD_(NTSTATUS, GetDeviceProperty)
    (THIS_ DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer,
     PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, NewRegistryKey)
    (THIS_ PREGISTRYKEY * OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
     ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
     PULONG Disposition) PURE;
};
typedef IPort* PPORT;

// Adds no methods; the distinct type lets topology miniports receive a typed port in Init.
DECLARE_INTERFACE_(IPortTopology, IPort){};
typedef IPortTopology* PPORTTOPOLOGY;

// Called by the port during IPort::Init. The miniport gets the adapter object, its resources and
// the port it serves.
DECLARE_INTERFACE_(IMiniportTopology, IMiniport) {
    STDMETHOD_(NTSTATUS, Init)
    (THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) PURE;
};
typedef IMiniportTopology* PMINIPORTTOPOLOGY;

// Values 0 to 5 in order. The Maximum* entries count the others.
typedef enum _DMA_WIDTH {
    Width8Bits,
    Width16Bits,
    Width32Bits,
    Width64Bits,
    WidthNoWrap,
    MaximumDmaWidth
} DMA_WIDTH,
    *PDMA_WIDTH;
typedef enum _DMA_SPEED {
    Compatible,
    TypeA,
    TypeB,
    TypeC,
    TypeF,
    MaximumDmaSpeed
} DMA_SPEED,
    *PDMA_SPEED;

// A miniport calls Notify with a stream's service group, usually at each notification interval, so
// the port services that stream's position and events.
DECLARE_INTERFACE_(IPortWaveCyclic, IPort) {
    STDMETHOD_(void, Notify)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
    // Slave channels take DmaIndex to pick a DMA resource from ResourceList. Master channels state
    // their addressing and width instead.
    STDMETHOD_(NTSTATUS, NewSlaveDmaChannel)
    (THIS_ PDMACHANNELSLAVE * DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList,
     ULONG DmaIndex, ULONG MaximumLength, BOOLEAN DemandMode, POOL_TYPE PoolType) PURE;
    STDMETHOD_(NTSTATUS, NewMasterDmaChannel)
    (THIS_ PDMACHANNEL * DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList,
     ULONG MaximumLength, BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses, DMA_WIDTH DmaWidth,
     DMA_SPEED DmaSpeed, POOL_TYPE PoolType) PURE;
};
typedef IPortWaveCyclic* PPORTWAVECYCLIC;

DECLARE_INTERFACE_(IMiniportWaveCyclicStream, IUnknown) {
    STDMETHOD_(NTSTATUS, SetFormat)(THIS_ PKSDATAFORMAT DataFormat) PURE;
    // Returns the interval actually chosen, in milliseconds. FrameSize receives the bytes that
    // pass in one such interval.
    STDMETHOD_(ULONG, SetNotificationFreq)(THIS_ ULONG Interval, PULONG FrameSize) PURE;
    STDMETHOD_(NTSTATUS, SetState)(THIS_ KSSTATE State) PURE;
    // Position is a byte offset into the cyclic buffer, so it wraps to 0 each time it reaches
    // BufferSize.
    STDMETHOD_(NTSTATUS, GetPosition)(THIS_ PULONG Position) PURE;
    // Converts a byte position into time, in 100-nanosecond units, in place.
    STDMETHOD_(NTSTATUS, NormalizePhysicalPosition)(THIS_ PLONGLONG PhysicalPosition) PURE;
    // Fills ByteCount bytes with the silence value of the stream's current format.
    STDMETHOD_(void, Silence)(THIS_ PVOID Buffer, ULONG ByteCount) PURE;
};
typedef IMiniportWaveCyclicStream* PMINIPORTWAVECYCLICSTREAM;

DECLARE_INTERFACE_(IMiniportWaveCyclic, IMiniport) {
    STDMETHOD_(NTSTATUS, Init)
    (THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) PURE;
    // Creates the stream for one pin with the requested format. It also hands back the DMA channel
    // and service group the port will use to move and service that stream's data.
    STDMETHOD_(NTSTATUS, NewStream)
    (THIS_ PMINIPORTWAVECYCLICSTREAM * Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
     BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL * DmaChannel,
     PSERVICEGROUP * ServiceGroup) PURE;
};
typedef IMiniportWaveCyclic* PMINIPORTWAVECYCLIC;

// ---------------------------------------------------------------- port services
DECLARE_INTERFACE_(IPortEvents, IUnknown) {
    // Keeps an entry received with PCEVENT_VERB_ADD so later GenerateEventList calls can signal
    // it.
    STDMETHOD_(void, AddEventToEventList)(THIS_ PKSEVENT_ENTRY EventEntry) PURE;
    // Signals kept entries that match Set and EventId. PinId and NodeId narrow the match only when
    // PinEvent or NodeEvent is TRUE.
    STDMETHOD_(void, GenerateEventList)
    (THIS_ GUID * Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent, ULONG NodeId)
        PURE;
};
typedef IPortEvents* PPORTEVENTS;

DECLARE_INTERFACE_(IPortClsVersion, IUnknown) {
    // Returns one of the kVersion* values above.
    STDMETHOD_(DWORD, GetVersion)(THIS) PURE;
};
typedef IPortClsVersion* PPORTCLSVERSION;

DECLARE_INTERFACE_(IUnregisterSubdevice, IUnknown) {
    // Reverses PcRegisterSubdevice for the same Unknown on the same device object.
    STDMETHOD_(NTSTATUS, UnregisterSubdevice)
    (THIS_ PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) PURE;
};
typedef IUnregisterSubdevice* PUNREGISTERSUBDEVICE;

DECLARE_INTERFACE_(IUnregisterPhysicalConnection, IUnknown) {
    // Each method reverses the matching PcRegisterPhysicalConnection* call and must be given the
    // same pins and names.
    STDMETHOD_(NTSTATUS, UnregisterPhysicalConnection)
    (THIS_ PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin, PUNKNOWN ToUnknown,
     ULONG ToPin) PURE;
    STDMETHOD_(NTSTATUS, UnregisterPhysicalConnectionToExternal)
    (THIS_ PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
     PUNICODE_STRING ToString, ULONG ToPin) PURE;
    STDMETHOD_(NTSTATUS, UnregisterPhysicalConnectionFromExternal)
    (THIS_ PDEVICE_OBJECT DeviceObject, PUNICODE_STRING FromString, ULONG FromPin,
     PUNKNOWN ToUnknown, ULONG ToPin) PURE;
};
typedef IUnregisterPhysicalConnection* PUNREGISTERPHYSICALCONNECTION;

// ---------------------------------------------------------------- power
DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown) {
    // Called with the state already chosen. QueryPowerChangeState comes first and may refuse the
    // change by returning failure.
    STDMETHOD_(void, PowerChangeState)(THIS_ POWER_STATE NewState) PURE;
    STDMETHOD_(NTSTATUS, QueryPowerChangeState)(THIS_ POWER_STATE NewStateQuery) PURE;
    // Lets the adapter adjust the device's power capabilities before they are reported.
    STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(THIS_ PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

DECLARE_INTERFACE_(IPowerNotify, IUnknown) {
    // Implemented by ports and streams that want to hear of power changes the adapter goes
    // through.
    STDMETHOD_(void, PowerChangeNotify)(THIS_ POWER_STATE PowerState) PURE;
};
typedef IPowerNotify* PPOWERNOTIFY;

// ---------------------------------------------------------------- content protection and modes
DECLARE_INTERFACE_(IDrmAudioStream, IUnknown) {
    // Applies the rights in drmRights to the stream carrying content contentId.
    STDMETHOD_(NTSTATUS, SetContentId)(THIS_ ULONG contentId, PCDRMRIGHTS drmRights) PURE;
};
typedef IDrmAudioStream* PDRMAUDIOSTREAM;

DECLARE_INTERFACE_(IMiniportAudioSignalProcessing, IUnknown) {
    // Reports the signal processing modes one pin supports through the GUID array and the count
    // pointer.
    STDMETHOD_(NTSTATUS, GetModes)
    (THIS_ ULONG Pin, GUID * SignalProcessingModes, ULONG * NumSignalProcessingModes) PURE;
};
typedef IMiniportAudioSignalProcessing* PMINIPORTAUDIOSIGNALPROCESSING;

// ---------------------------------------------------------------- adapter driver services
// Called by PortCls on IRP_MN_START_DEVICE with the device's resources.
typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                     PRESOURCELIST ResourceList);

// Called from DriverEntry. It points the driver's dispatch routines at PortCls and records
// AddDevice for new devices.
PORTCLASSAPI NTSTATUS NTAPI PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject,
                                                      PUNICODE_STRING RegistryPathName,
                                                      PDRIVER_ADD_DEVICE AddDevice);
// Called from the adapter's AddDevice. StartDevice runs when the device starts, and MaxObjects
// bounds how many subdevices may be registered.
PORTCLASSAPI NTSTATUS NTAPI PcAddAdapterDevice(PDRIVER_OBJECT DriverObject,
                                               PDEVICE_OBJECT PhysicalDeviceObject,
                                               PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                                               ULONG DeviceExtensionSize);
// An adapter that hooks a dispatch entry passes every IRP it does not handle itself on to this.
PORTCLASSAPI NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Completes an IRP whose handler returned STATUS_PENDING, with the given status.
PORTCLASSAPI NTSTATUS NTAPI PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
// Sends the IRP to the next lower driver and waits until it completes before returning.
PORTCLASSAPI NTSTATUS NTAPI PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp);

PORTCLASSAPI NTSTATUS NTAPI PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown,
                                              POOL_TYPE PoolType,
                                              PCM_RESOURCE_LIST TranslatedResources,
                                              PCM_RESOURCE_LIST UntranslatedResources);
// ClassId is one of the CLSID_Port* values. The new port is not usable until its Init is called.
PORTCLASSAPI NTSTATUS NTAPI PcNewPort(PPORT* OutPort, REFCLSID ClassId);
// Builds one of the miniports named by CLSID_MiniportDriver*.
PORTCLASSAPI NTSTATUS NTAPI PcNewMiniport(PMINIPORT* OutMiniPort, REFCLSID ClassId);
PORTCLASSAPI NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup,
                                              PUNKNOWN OuterUnknown);
// DeviceObject is needed for the device-tied key types, and SubDevice as well for
// DeviceInterfaceRegistryKey. ObjectAttributes names the key for GeneralRegistryKey.
PORTCLASSAPI NTSTATUS NTAPI PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                                             ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                             PVOID DeviceObject, PVOID SubDevice,
                                             POBJECT_ATTRIBUTES ObjectAttributes,
                                             ULONG CreateOptions, PULONG Disposition);

// Publishes an initialized port under Name, which is unique per device object. Together with other
// registrations it counts against the MaxObjects given to PcAddAdapterDevice.
PORTCLASSAPI NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name,
                                                PUNKNOWN Unknown);
// Links a pin of one registered subdevice to a pin of another on the same device, as a data path
// between filters.
PORTCLASSAPI NTSTATUS NTAPI PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject,
                                                         PUNKNOWN FromUnknown, ULONG FromPin,
                                                         PUNKNOWN ToUnknown, ULONG ToPin);
// As above, but the far end is another device's filter, named by its interface string.
PORTCLASSAPI NTSTATUS NTAPI PcRegisterPhysicalConnectionToExternal(PDEVICE_OBJECT DeviceObject,
                                                                   PUNKNOWN FromUnknown,
                                                                   ULONG FromPin,
                                                                   PUNICODE_STRING ToString,
                                                                   ULONG ToPin);
PORTCLASSAPI NTSTATUS NTAPI PcRegisterPhysicalConnectionFromExternal(PDEVICE_OBJECT DeviceObject,
                                                                     PUNICODE_STRING FromString,
                                                                     ULONG FromPin,
                                                                     PUNKNOWN ToUnknown,
                                                                     ULONG ToPin);

// Unknown must answer IAdapterPowerManagement. pvContext1 takes the adapter's device object.
PORTCLASSAPI NTSTATUS NTAPI PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);
PORTCLASSAPI NTSTATUS NTAPI PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject);
// Asks for a device power state change. The adapter then hears of it through PowerChangeState.
PORTCLASSAPI NTSTATUS NTAPI PcRequestNewPowerState(PDEVICE_OBJECT DeviceObject,
                                                   DEVICE_POWER_STATE RequestedNewState);

// Reads a property of the device's physical device object into PropertyBuffer. ResultLength
// reports the size written or needed.
PORTCLASSAPI NTSTATUS NTAPI PcGetDeviceProperty(PVOID DeviceObject,
                                                DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                                ULONG BufferLength, PVOID PropertyBuffer,
                                                PULONG ResultLength);
// Returns the time elapsed since Since, which is a value read from the same system clock.
PORTCLASSAPI ULONGLONG NTAPI PcGetTimeInterval(ULONGLONG Since);

// Sends ContentId to the device and file object that DrmForward names, so a lower driver can apply
// the same rights.
PORTCLASSAPI NTSTATUS NTAPI PcForwardContentToDeviceObject(ULONG ContentId, PVOID Reserved,
                                                           PCDRMFORWARD DrmForward);
