// The topology filter's automation tables and property handlers: node requests turned
// into calls on the audio object behind the node, the filter's pin properties (jacks and
// pin capabilities) and the driver version. Every handler is pageable, runs at
// PASSIVE_LEVEL, keeps no state, checks each size before it reads or writes, and leaves
// nothing changed on failure beyond what the control operation itself did.
#include "MiniportTopology.h"
#include "MiniportTopologyTables.h"
#include "IUacTypeNodes.h"
#include "PrivatePropertySets.h"

#include "framework/IUacConnector.h"
#include "framework/IUacEffect.h"
#include "framework/IUacLevel.h"
#include "framework/IUacSelector.h"
#include "framework/IUacSwitch.h"
#include "framework/IUacTerminal.h"
#include "framework/IUacType15.h"
#include "framework/IUacType19.h"
#include "framework/UacObjectType.h"

// Declared ahead because the automation tables below name these handlers before their bodies
// appear; each is reached only through a table item, so its signature must stay the PortCls
// property-handler shape.
static NTSTATUS PropertyHandlerLevel(PPCPROPERTY_REQUEST PropertyRequest);
static NTSTATUS PropertyHandlerSwitch(PPCPROPERTY_REQUEST PropertyRequest);
static NTSTATUS PropertyHandlerMuxSource(PPCPROPERTY_REQUEST PropertyRequest);
static NTSTATUS PropertyHandlerDevSpecific(PPCPROPERTY_REQUEST PropertyRequest);
static NTSTATUS PropertyHandlerNodeFunction(PPCPROPERTY_REQUEST PropertyRequest);
static NTSTATUS PropertyHandlerDriverVersion(PPCPROPERTY_REQUEST PropertyRequest);
static NTSTATUS PropertyHandlerJackDescriptions(PPCPROPERTY_REQUEST PropertyRequest);
static NTSTATUS PropertyHandlerJack(PPCPROPERTY_REQUEST PropertyRequest);
static NTSTATUS PropertyHandlerPinFeatureCaps(PPCPROPERTY_REQUEST PropertyRequest);

// ---------------------------------------------------------------- automation tables

#define FLAGS_G   PCPROPERTY_ITEM_FLAG_GET
// Each table row picks one of these flag sets. The handlers still test the verb themselves, so the
// flags given here and the verbs a handler accepts must be kept in agreement when either changes.
#define FLAGS_S   PCPROPERTY_ITEM_FLAG_SET
#define FLAGS_GB  (PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT)
#define FLAGS_GS  (PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET)
#define FLAGS_SB  (PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT)
#define FLAGS_GSB (FLAGS_GS | PCPROPERTY_ITEM_FLAG_BASICSUPPORT)

// The one event item shared by every table built with DEFINE_PCAUTOMATION_TABLE_PROP_EVENT. The
// mux, single-input selector, parameter-block and filter tables are built with
// DEFINE_PCAUTOMATION_TABLE_PROP and so offer no control-change event.
static const PCEVENT_ITEM ControlChangeEvent[] = {
    //  Set                               Id                      Flags, handler
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT,
     CMiniportTopology::AudioControlChangeHandler},
};

// The private level item is SET only and goes to the same handler as the volume level. That
// handler passes RaisesEvent TRUE for it, so a successful private set signals the node's
// control-change event.
static const PCPROPERTY_ITEM VolumeProperties[] = {
    //  Set                          Id                                 Flags      Handler
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, FLAGS_GSB, PropertyHandlerLevel},
    {&KSPROPSETID_PrivateDriver, KSPROPERTY_PRIVATE_LEVEL, FLAGS_S, PropertyHandlerLevel},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationVolume, VolumeProperties, ControlChangeEvent);

// All four items share PropertyHandlerLevel, which matches the property id against the node
// object's type. A bass request on a node whose object is a mid control is therefore refused
// there.
static const PCPROPERTY_ITEM ToneProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, FLAGS_GSB, PropertyHandlerLevel},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID, FLAGS_GSB, PropertyHandlerLevel},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, FLAGS_GSB, PropertyHandlerLevel},
    {&KSPROPSETID_PrivateDriver, KSPROPERTY_PRIVATE_LEVEL, FLAGS_S, PropertyHandlerLevel},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationTone, ToneProperties, ControlChangeEvent);

// PropertyHandlerSwitch converts between the control's one byte per channel and the ULONG that KS
// carries.
static const PCPROPERTY_ITEM MuteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, FLAGS_GSB, PropertyHandlerSwitch},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationMute, MuteProperties, ControlChangeEvent);

static const PCPROPERTY_ITEM AgcProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, FLAGS_GSB, PropertyHandlerSwitch},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationAgc, AgcProperties, ControlChangeEvent);

static const PCPROPERTY_ITEM LoudnessProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, FLAGS_GSB, PropertyHandlerSwitch},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationLoudness, LoudnessProperties, ControlChangeEvent);

// No basic-support flag: PropertyHandlerMuxSource answers only GET and SET and refuses any other
// verb with STATUS_INVALID_PARAMETER.
static const PCPROPERTY_ITEM MuxProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, FLAGS_GS, PropertyHandlerMuxSource},
};
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationMux, MuxProperties);

// PropertyHandlerDevSpecific dispatches on the object type. A node whose type has no case of its
// own, as the single-input selector, falls to DefaultRequest.
static const PCPROPERTY_ITEM SelectorSingleProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, FLAGS_GSB, PropertyHandlerDevSpecific},
};
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationSelectorSingle, SelectorSingleProperties);

// Node-function id 1 goes to PropertyHandlerNodeFunction, which reports the GUID NodeFunctionOf
// gives for the node's object type.
static const PCPROPERTY_ITEM DevSpecificProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, FLAGS_GSB, PropertyHandlerDevSpecific},
    {&KSPROPSETID_NodeFunction, 1, FLAGS_G, PropertyHandlerNodeFunction},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationDevSpecific, DevSpecificProperties,
                                     ControlChangeEvent);

// KSPROPERTY_AUDIO_DEV_SPECIFIC is SET and basic support only: ConnectorRequest refuses a GET
// through it. Output-type ids 1 (list of values) and 2 (current value) reach ConnectorRequest
// through the same dispatcher.
static const PCPROPERTY_ITEM ConnectorProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, FLAGS_SB, PropertyHandlerDevSpecific},
    {&KSPROPSETID_NodeFunction, 1, FLAGS_G, PropertyHandlerNodeFunction},
    {&KSPROPSETID_OutputTypeSelect, 1, FLAGS_G, PropertyHandlerDevSpecific},
    {&KSPROPSETID_OutputTypeSelect, 2, FLAGS_G, PropertyHandlerDevSpecific},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationConnector, ConnectorProperties, ControlChangeEvent);

// These ids match kParameterBlockIds: 1 node GUID, 2 count, 3 set block, 4 get block, 5
// information. A change on either side must be made on both.
static const PCPROPERTY_ITEM ParameterBlockProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, FLAGS_SB, PropertyHandlerDevSpecific},
    {&KSPROPSETID_NodeFunction, 1, FLAGS_G, PropertyHandlerNodeFunction},
    {&KSPROPSETID_ParameterBlock, 1, FLAGS_G, PropertyHandlerDevSpecific},
    {&KSPROPSETID_ParameterBlock, 2, FLAGS_G, PropertyHandlerDevSpecific},
    {&KSPROPSETID_ParameterBlock, 3, FLAGS_S, PropertyHandlerDevSpecific},
    {&KSPROPSETID_ParameterBlock, 4, FLAGS_G, PropertyHandlerDevSpecific},
    {&KSPROPSETID_ParameterBlock, 5, FLAGS_G, PropertyHandlerDevSpecific},
};
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationParameterBlock, ParameterBlockProperties);

// Ids 1 to 4 match kEffectParameterIds, with 4 both get and set. The vendor-control item is sent
// by the dispatcher to the handler of the node's object type, so only a type-24 node answers it.
static const PCPROPERTY_ITEM EffectProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, FLAGS_GSB, PropertyHandlerDevSpecific},
    {&KSPROPSETID_NodeFunction, 1, FLAGS_G, PropertyHandlerNodeFunction},
    {&KSPROPSETID_EffectParameters, 1, FLAGS_G, PropertyHandlerDevSpecific},
    {&KSPROPSETID_EffectParameters, 2, FLAGS_G, PropertyHandlerDevSpecific},
    {&KSPROPSETID_EffectParameters, 3, FLAGS_G, PropertyHandlerDevSpecific},
    {&KSPROPSETID_EffectParameters, 4, FLAGS_GS, PropertyHandlerDevSpecific},
    {&KSPROPSETID_VendorControl, 1, FLAGS_GS, PropertyHandlerDevSpecific},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationEffect, EffectProperties, ControlChangeEvent);

// Filter-level items have no node. The pin properties take their pin id from the first ULONG of
// the instance, and the driver version needs neither instance nor node.
static const PCPROPERTY_ITEM TopologyFilterProperties[] = {
    {&KSPROPSETID_PrivateDriver, KSPROPERTY_PRIVATE_DRIVER_VERSION, FLAGS_G,
     PropertyHandlerDriverVersion},
    {&KSPROPSETID_PrivateDriver, KSPROPERTY_PRIVATE_JACK_DESCRIPTION, FLAGS_GB,
     PropertyHandlerJackDescriptions},
    {&KSPROPSETID_PinFeatureCaps, 1, FLAGS_GB, PropertyHandlerPinFeatureCaps},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, FLAGS_GB, PropertyHandlerJack},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, FLAGS_GB, PropertyHandlerJack},
};
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTopologyFilter, TopologyFilterProperties);

// ---------------------------------------------------------------- shared answers

// Access flags of the basic-support answers.
#define ACCESS_GET_SET_BASIC                                                                       \
    (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT)
// Access flags written into basic-support answers; they are KSPROPERTY_TYPE values, not the
// PCPROPERTY_ITEM flags above.
#define ACCESS_SET_BASIC (KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT)
// Used for the pin properties, which offer nothing to set.
#define ACCESS_GET_BASIC (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT)

// The sizes of the published KS layouts the answers are made of.
#define DESCRIPTION_SIZE    ((ULONG)sizeof(KSPROPERTY_DESCRIPTION))
// The members header always sits directly after the 40-byte description, at offset 40.
#define MEMBERS_HEADER_SIZE ((ULONG)sizeof(KSPROPERTY_MEMBERSHEADER))
// A GUID member of a KSPROPERTY_MEMBER_VALUES list: its size, the GUID and a ULONG 0.
#define GUID_MEMBER_SIZE      24
// 40 for the description, 16 for the members header, 24 for the member (4 for its size, 16 for the
// GUID, 4 for the zero), giving 80.
#define GUID_DESCRIPTION_SIZE (DESCRIPTION_SIZE + MEMBERS_HEADER_SIZE + GUID_MEMBER_SIZE)
// A device level's member: its size, the GUID, 12, maximum, minimum and step.
#define LEVEL_MEMBER_SIZE      36
// 40 + 16 + 36, where the member is 4 for its size, 16 for the GUID, 4 for the 12 and 12 for three
// LONGs: 92.
#define LEVEL_DESCRIPTION_SIZE (DESCRIPTION_SIZE + MEMBERS_HEADER_SIZE + LEVEL_MEMBER_SIZE)
// The description and header followed by one KSPROPERTY_BOUNDS_LONG of two 32-bit values: 40 + 16
// + 8 = 64.
#define BOUNDS_DESCRIPTION_SIZE                                                                    \
    (DESCRIPTION_SIZE + MEMBERS_HEADER_SIZE + (ULONG)sizeof(KSPROPERTY_BOUNDS_LONG))

// The offsets written below (40, 56, 60, 76, 80) are fixed numbers. These asserts make a build
// with different layouts or packing fail to compile rather than write members out of place.
static_assert(DESCRIPTION_SIZE == 40, "KSPROPERTY_DESCRIPTION is 40 bytes");
static_assert(MEMBERS_HEADER_SIZE == 16, "KSPROPERTY_MEMBERSHEADER is 16 bytes");
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16, "KSPROPERTY_STEPPING_LONG is 16 bytes");
static_assert(GUID_DESCRIPTION_SIZE == 80 && LEVEL_DESCRIPTION_SIZE == 92 &&
                  BOUNDS_DESCRIPTION_SIZE == 64,
              "basic-support answer sizes");
// JackAnswer steps through the value at these record sizes, 28 and 8 bytes per jack.
static_assert(sizeof(KSJACK_DESCRIPTION) == 28 && sizeof(KSJACK_DESCRIPTION2) == 8,
              "jack description layouts");

// The verb that decides: GET, SET and BASICSUPPORT tested in that order; 0 for none.
static ULONG RequestVerb(PPCPROPERTY_REQUEST Request) {
    if ((Request->Verb & KSPROPERTY_TYPE_GET) != 0) {
        return KSPROPERTY_TYPE_GET;
    }
    if ((Request->Verb & KSPROPERTY_TYPE_SET) != 0) {
        return KSPROPERTY_TYPE_SET;
    }
    if ((Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        return KSPROPERTY_TYPE_BASICSUPPORT;
    }
    // Callers treat 0 as an unknown verb and refuse it. Because of the order above, a request
    // carrying both GET and SET bits is answered as a GET only.
    return 0;
}

// Compares the set GUID and id of the table item that routed the request to the handler, not
// anything read from the caller's buffers.
static BOOLEAN IsProperty(PPCPROPERTY_REQUEST Request, const GUID& Set, ULONG Id) {
    return IsEqualGUID(*Request->PropertyItem->Set, Set) && Request->PropertyItem->Id == Id ? TRUE
                                                                                            : FALSE;
}

// Size is ULONGLONG so callers can pass sizes computed wide, as from UlongListSize, with no
// truncation before the compare.
static BOOLEAN ValueHolds(PPCPROPERTY_REQUEST Request, ULONGLONG Size) {
    return Request->Value != NULL && Request->ValueSize >= Size ? TRUE : FALSE;
}

// Checks presence and length only; what the bytes hold is up to each caller.
static BOOLEAN InstanceHolds(PPCPROPERTY_REQUEST Request, ULONGLONG Size) {
    return Request->Instance != NULL && Request->InstanceSize >= Size ? TRUE : FALSE;
}

// No bounds check here: each caller first confirms with InstanceHolds that (Index + 1) * 4 bytes
// are present. The copy lets the instance be read at any alignment.
static ULONG InstanceUlong(PPCPROPERTY_REQUEST Request, ULONG Index) {
    ULONG value;
    RtlCopyMemory(&value, static_cast<PUCHAR>(Request->Instance) + Index * sizeof(ULONG),
                  sizeof(value));
    return value;
}

// Reads the first four bytes of the value; each caller has first confirmed with ValueHolds that
// they are there.
static ULONG ValueUlong(PPCPROPERTY_REQUEST Request) {
    ULONG value;
    RtlCopyMemory(&value, Request->Value, sizeof(value));
    return value;
}

// Writes without checking; each caller has made sure that Offset + Size lies within ValueSize
// before calling.
static void WriteValue(PPCPROPERTY_REQUEST Request, ULONG Offset, const void* Data, ULONG Size) {
    RtlCopyMemory(static_cast<PUCHAR>(Request->Value) + Offset, Data, Size);
}

// The audio object behind the request's node, borrowed. STATUS_INVALID_PARAMETER when
// the node index names no node.
static NTSTATUS LookupNode(PPCPROPERTY_REQUEST Request, IUacObject** Object) {
    // PortCls hands the miniport to the handler as the request's major target; every handler in
    // this file finds its miniport this way.
    CMiniportTopology* miniport = CMiniportTopology::FromMajorTarget(Request->MajorTarget);
    PTOPOLOGY_OBJECT_ENTRY entry = miniport->FindNodeByIndex(Request->Node);
    *Object = entry != NULL ? entry->Object : NULL;
    return entry != NULL ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Writes the steps of a basic-support answer that stop short of its members: below 4
// bytes the full size is reported with STATUS_BUFFER_TOO_SMALL, up to 39 the access
// flags alone, up to FullSize - 1 the description alone. Returns TRUE, with the
// description written, when the value holds FullSize and the caller goes on with the
// members.
static BOOLEAN WriteDescriptionSteps(PPCPROPERTY_REQUEST Request, ULONG AccessFlags, ULONG VarType,
                                     ULONG FullSize, ULONG ShortListCount, ULONG FullListCount,
                                     NTSTATUS* Status) {
    *Status = STATUS_SUCCESS;
    // Step one, for a value under four bytes or with no buffer: the full size is reported so the
    // caller can ask again. For GuidDescription that is 80.
    if (!ValueHolds(Request, sizeof(ULONG))) {
        Request->ValueSize = FullSize;
        *Status = STATUS_BUFFER_TOO_SMALL;
        return FALSE;
    }
    // Step two, a value of 4 to 39 bytes: the access flags alone, and *Status stays
    // STATUS_SUCCESS.
    if (Request->ValueSize < DESCRIPTION_SIZE) {
        WriteValue(Request, 0, &AccessFlags, sizeof(AccessFlags));
        Request->ValueSize = sizeof(ULONG);
        return FALSE;
    }
    // Step three. For FullSize 80, a value of 40 to 79 bytes gets the description with
    // ShortListCount and ValueSize 40; a value of 80 or more gets FullListCount and ValueSize 80,
    // and the caller then writes the header at 40 and the member at 56.
    BOOLEAN full = Request->ValueSize >= FullSize ? TRUE : FALSE;
    KSPROPERTY_DESCRIPTION description;
    RtlZeroMemory(&description, sizeof(description));
    description.AccessFlags = AccessFlags;
    // DescriptionSize is always FullSize, even when only the description fits, so a caller seeing
    // a short answer learns how large a buffer to send next.
    description.DescriptionSize = FullSize;
    description.PropTypeSet.Set = KSPROPTYPESETID_General;
    description.PropTypeSet.Id = VarType;
    description.PropTypeSet.Flags = 0;
    description.MembersListCount = full ? FullListCount : ShortListCount;
    WriteValue(Request, 0, &description, sizeof(description));
    // ValueSize is set before the caller writes the members, so a caller that fails after this
    // point must set ValueSize itself (the level handlers reset it to 0).
    Request->ValueSize = full ? FullSize : DESCRIPTION_SIZE;
    return full;
}

// The header goes at offset 40, right after the description; callers call this only when
// WriteDescriptionSteps returned TRUE, so 56 bytes are known to fit.
static void WriteMembersHeader(PPCPROPERTY_REQUEST Request, ULONG MembersFlags, ULONG MembersSize,
                               ULONG MembersCount, ULONG Flags) {
    KSPROPERTY_MEMBERSHEADER header = {MembersFlags, MembersSize, MembersCount, Flags};
    WriteValue(Request, DESCRIPTION_SIZE, &header, sizeof(header));
}

// Basic support of a device-specific property that carries a GUID: one VALUES member
// holding the node's GUID. STATUS_UNSUCCESSFUL for any other verb.
static NTSTATUS GuidDescription(PPCPROPERTY_REQUEST Request, ULONG VarType, const GUID& Guid) {
    // Answers basic support only. Each caller routes GET and SET elsewhere before reaching this.
    if (RequestVerb(Request) != KSPROPERTY_TYPE_BASICSUPPORT) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status;
    // MembersListCount is 0 when only the description fits and 1 with the full answer.
    if (!WriteDescriptionSteps(Request, ACCESS_SET_BASIC, VarType, GUID_DESCRIPTION_SIZE, 0, 1,
                               &status)) {
        return status;
    }
    WriteMembersHeader(Request, KSPROPERTY_MEMBER_VALUES, GUID_MEMBER_SIZE, 1, 0);
    // Member layout: its size 24 at offset 56, the GUID at 60 to 75, a zero ULONG at 76 to 79,
    // ending at 80, which is GUID_DESCRIPTION_SIZE.
    ULONG offset = DESCRIPTION_SIZE + MEMBERS_HEADER_SIZE;
    ULONG size = GUID_MEMBER_SIZE;
    ULONG zero = 0;
    WriteValue(Request, offset, &size, sizeof(size));
    WriteValue(Request, offset + 4, &Guid, sizeof(GUID));
    WriteValue(Request, offset + 20, &zero, sizeof(zero));
    return STATUS_SUCCESS;
}

// A ULONG a node reports (GET only): a zero-length value asks for the size.
static NTSTATUS UlongAnswer(PPCPROPERTY_REQUEST Request, ULONG Value) {
    // Used by ConnectorRequest for output-type id 2, after the connector has given its current
    // value.
    if (RequestVerb(Request) != KSPROPERTY_TYPE_GET) {
        return STATUS_INVALID_PARAMETER;
    }
    // A zero-length value asks for the size: ValueSize becomes 4 and the answer is
    // STATUS_BUFFER_OVERFLOW, which NT_SUCCESS counts as failure.
    if (Request->ValueSize == 0) {
        Request->ValueSize = sizeof(ULONG);
        return STATUS_BUFFER_OVERFLOW;
    }
    // One to three bytes get STATUS_BUFFER_TOO_SMALL and no size report.
    if (Request->ValueSize < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Tested only after the sizes, so a size query with no buffer still gets its answer.
    if (Request->Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    WriteValue(Request, 0, &Value, sizeof(Value));
    Request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// The size of a KSMULTIPLE_ITEM of Count ULONGs, computed wide so no count wraps it.
static ULONGLONG UlongListSize(ULONG Count) {
    // KSMULTIPLE_ITEM is two ULONGs, 8 bytes. Count 3 gives 8 + 12 = 20; count 0xFFFFFFFF gives
    // more than MAXULONG, which CheckUlongList refuses.
    return sizeof(KSMULTIPLE_ITEM) + static_cast<ULONGLONG>(Count) * sizeof(ULONG);
}

// Checks a GET of a KSMULTIPLE_ITEM of Count ULONGs: STATUS_SUCCESS when the value holds
// it, else the answer to give (a zero-length value asks for the size).
static NTSTATUS CheckUlongList(PPCPROPERTY_REQUEST Request, ULONG Count) {
    if (RequestVerb(Request) != KSPROPERTY_TYPE_GET) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONGLONG size = UlongListSize(Count);
    // A list size that does not fit a ULONG can't be reported in ValueSize, so it is refused
    // outright.
    if (size > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    // Size query: ValueSize gets the list size (20 for three values) and STATUS_BUFFER_OVERFLOW is
    // returned.
    if (Request->ValueSize == 0) {
        Request->ValueSize = static_cast<ULONG>(size);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (Request->ValueSize < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // STATUS_SUCCESS here only means the buffer holds the whole list; the caller still fills it.
    return Request->Value != NULL ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// The header's Size is the whole list, header included, and ValueSize is set to the same. Callers
// call this only after CheckUlongList or the MAXULONG test in GetParameterBlock, so the cast can't
// truncate.
static void WriteListHeader(PPCPROPERTY_REQUEST Request, ULONG Count) {
    KSMULTIPLE_ITEM header = {static_cast<ULONG>(UlongListSize(Count)), Count};
    WriteValue(Request, 0, &header, sizeof(header));
    Request->ValueSize = header.Size;
}

// ---------------------------------------------------------------- levels and switches

// GET, SET and BASICSUPPORT of a level control; the channel goes to the control as KS
// sent it, and the control refuses the channels it does not have.
static NTSTATUS LevelRequest(PPCPROPERTY_REQUEST Request, IUacLevel* Level, BOOLEAN RaisesEvent) {
    // Shared by PropertyHandlerLevel and DeviceLevelRequest for GET and SET; basic support here is
    // the stepped-range form, and DeviceLevelRequest answers its own basic support.
    ULONG verb = RequestVerb(Request);
    if (verb == KSPROPERTY_TYPE_GET || verb == KSPROPERTY_TYPE_SET) {
        // Both verbs need the channel ULONG in the instance and a four-byte value; a SET value is
        // read as a ULONG and cast to LONG.
        if (!InstanceHolds(Request, sizeof(LONG)) || !ValueHolds(Request, sizeof(LONG))) {
            return STATUS_INVALID_PARAMETER;
        }
        // Passed unchanged; refusing channels it does not have is left to the level control.
        ULONG channel = InstanceUlong(Request, 0);
        NTSTATUS status;
        if (verb == KSPROPERTY_TYPE_GET) {
            LONG level = 0;
            status = Level->GetLevel(channel, &level);
            if (NT_SUCCESS(status)) {
                WriteValue(Request, 0, &level, sizeof(level));
            }
        } else {
            // The ULONG's bits are taken as a LONG: 0xFFFF8000 becomes -32768.
            status = Level->SetLevel(channel, static_cast<LONG>(ValueUlong(Request)));
            // Signalled only after the control accepted the value, so clients enabled on this node
            // are told of changes that took effect.
            if (NT_SUCCESS(status) && RaisesEvent) {
                CMiniportTopology::FromMajorTarget(Request->MajorTarget)
                    ->GenerateNodeEvent(Request->Node);
            }
        }
        // ValueSize is changed only on success, so a refused request leaves the caller's size as
        // it was.
        if (NT_SUCCESS(status)) {
            Request->ValueSize = sizeof(LONG);
        }
        return status;
    }
    if (verb != KSPROPERTY_TYPE_BASICSUPPORT) {
        return STATUS_INVALID_PARAMETER;
    }
    // Basic support is sized by the channel count: two channels give 40 + 16 + 2 * 16 = 88 bytes.
    ULONG channels = 0;
    NTSTATUS status = Level->GetChannelCount(&channels);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONGLONG full = DESCRIPTION_SIZE + MEMBERS_HEADER_SIZE +
                     static_cast<ULONGLONG>(channels) * sizeof(KSPROPERTY_STEPPING_LONG);
    // Computed wide so a large channel count can't wrap the size; a size past MAXULONG is refused
    // before anything is written.
    if (full > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    // MembersListCount is 1 in both the short and full answers, since the stepped-range list is
    // one list whatever its member count.
    if (!WriteDescriptionSteps(Request, ACCESS_GET_SET_BASIC, VT_I4, static_cast<ULONG>(full), 1, 1,
                               &status)) {
        return status;
    }
    LONG maximum = 0;
    LONG minimum = 0;
    LONG step = 0;
    // The range is read after the description has been written; on failure ValueSize is reset to 0
    // so the partial answer is not reported as data.
    status = Level->GetRange(&maximum, &minimum, &step);
    if (!NT_SUCCESS(status)) {
        Request->ValueSize = 0;
        return status;
    }
    // The MULTICHANNEL flag marks one member per channel. With zero channels the header says count
    // 0 and no member follows.
    WriteMembersHeader(Request, KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG),
                       channels, KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL);
    KSPROPERTY_STEPPING_LONG range;
    RtlZeroMemory(&range, sizeof(range));
    // The step is taken as unsigned: a negative step from the control turns into a large stepping
    // delta.
    range.SteppingDelta = static_cast<ULONG>(step);
    range.Bounds.SignedMinimum = minimum;
    range.Bounds.SignedMaximum = maximum;
    // Every channel gets the same range; channel c is written at 56 + 16 * c.
    for (ULONG channel = 0; channel < channels; ++channel) {
        WriteValue(Request, DESCRIPTION_SIZE + MEMBERS_HEADER_SIZE + channel * sizeof(range),
                   &range, sizeof(range));
    }
    return STATUS_SUCCESS;
}

// Volume, bass, mid and treble, and the private level set that also raises the node's
// control-change event. STATUS_INVALID_PARAMETER for a property that does not match the
// node's type.
static NTSTATUS PropertyHandlerLevel(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    // The private level skips the type test below: any node whose object gives IUacLevel accepts
    // it.
    BOOLEAN privateLevel = IsProperty(Request, KSPROPSETID_PrivateDriver, KSPROPERTY_PRIVATE_LEVEL);
    ULONG id = Request->PropertyItem->Id;
    // Refuses items outside the expected set and ids before the node is looked up.
    if (!privateLevel && (!IsEqualGUID(*Request->PropertyItem->Set, KSPROPSETID_Audio) ||
                          (id != KSPROPERTY_AUDIO_VOLUMELEVEL && id != KSPROPERTY_AUDIO_BASS &&
                           id != KSPROPERTY_AUDIO_MID && id != KSPROPERTY_AUDIO_TREBLE))) {
        return STATUS_INVALID_PARAMETER;
    }
    IUacObject* object = NULL;
    NTSTATUS status = LookupNode(Request, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG type = object->GetType();
    // Volume is accepted on a VOLUME or a TYPE16 object; bass, mid and treble each need an object
    // of their own type.
    BOOLEAN matches = privateLevel ||
                      (id == KSPROPERTY_AUDIO_VOLUMELEVEL &&
                       (type == UAC_OBJECT_TYPE_VOLUME || type == UAC_OBJECT_TYPE_TYPE16)) ||
                      (id == KSPROPERTY_AUDIO_BASS && type == UAC_OBJECT_TYPE_BASS) ||
                      (id == KSPROPERTY_AUDIO_MID && type == UAC_OBJECT_TYPE_MID) ||
                      (id == KSPROPERTY_AUDIO_TREBLE && type == UAC_OBJECT_TYPE_TREBLE);
    if (!matches) {
        return STATUS_INVALID_PARAMETER;
    }
    IUacLevel* level = NULL;
    // QueryInterface adds a reference, which is released after LevelRequest on every path.
    status = object->QueryInterface(IID_IUacLevel, reinterpret_cast<PVOID*>(&level));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // privateLevel decides whether a successful SET signals the node's event.
    status = LevelRequest(Request, level, privateLevel);
    level->Release();
    return status;
}

// Mute, AGC and loudness: one byte per channel in the control, a ULONG on the wire.
static NTSTATUS PropertyHandlerSwitch(PPCPROPERTY_REQUEST Request) {
    // The ids are tested without the set GUID: every item routed here is in KSPROPSETID_Audio.
    PAGED_CODE();
    ULONG id = Request->PropertyItem->Id;
    if (id != KSPROPERTY_AUDIO_MUTE && id != KSPROPERTY_AUDIO_AGC &&
        id != KSPROPERTY_AUDIO_LOUDNESS) {
        return STATUS_INVALID_PARAMETER;
    }
    IUacObject* object = NULL;
    NTSTATUS status = LookupNode(Request, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IUacSwitch* control = NULL;
    status = object->QueryInterface(IID_IUacSwitch, reinterpret_cast<PVOID*>(&control));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG verb = RequestVerb(Request);
    if (verb == KSPROPERTY_TYPE_GET || verb == KSPROPERTY_TYPE_SET) {
        // The value must hold a ULONG even for a GET, since the answer is a four-byte value.
        if (!InstanceHolds(Request, sizeof(LONG)) || !ValueHolds(Request, sizeof(ULONG))) {
            status = STATUS_INVALID_PARAMETER;
        } else if (verb == KSPROPERTY_TYPE_GET) {
            ULONG value = 0;
            UCHAR state = 0;
            // The control's byte is widened to a ULONG, so a GET answer is 0 to 255.
            status = control->GetValue(InstanceUlong(Request, 0), &state);
            if (NT_SUCCESS(status)) {
                value = state;
                WriteValue(Request, 0, &value, sizeof(value));
            }
        } else {
            // Any non-zero value is stored as 1: 0xFFFFFFFF and 2 both switch the channel on.
            status = control->SetValue(InstanceUlong(Request, 0), ValueUlong(Request) != 0 ? 1 : 0);
        }
        if (NT_SUCCESS(status)) {
            Request->ValueSize = sizeof(ULONG);
        }
    } else if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        // The same stepped-range form as LevelRequest, with VT_BOOL and the fixed range 0 to 1,
        // step 1.
        ULONG channels = 0;
        status = control->GetChannelCount(&channels);
        // If GetChannelCount fails, channels stays 0 and the size is never used, since the tests
        // below stop on the failed status.
        ULONGLONG full = DESCRIPTION_SIZE + MEMBERS_HEADER_SIZE +
                         static_cast<ULONGLONG>(channels) * sizeof(KSPROPERTY_STEPPING_LONG);
        if (NT_SUCCESS(status) && full > MAXULONG) {
            status = STATUS_INVALID_PARAMETER;
        }
        // WriteDescriptionSteps overwrites status with the answer of the step it stopped at.
        if (NT_SUCCESS(status) && WriteDescriptionSteps(Request, ACCESS_GET_SET_BASIC, VT_BOOL,
                                                        static_cast<ULONG>(full), 1, 1, &status)) {
            WriteMembersHeader(Request, KSPROPERTY_MEMBER_STEPPEDRANGES,
                               sizeof(KSPROPERTY_STEPPING_LONG), channels,
                               KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL);
            KSPROPERTY_STEPPING_LONG range;
            RtlZeroMemory(&range, sizeof(range));
            range.SteppingDelta = 1;
            range.Bounds.SignedMinimum = 0;
            range.Bounds.SignedMaximum = 1;
            // Channel c's range is written at 56 + 16 * c, as in LevelRequest.
            for (ULONG channel = 0; channel < channels; ++channel) {
                WriteValue(Request,
                           DESCRIPTION_SIZE + MEMBERS_HEADER_SIZE + channel * sizeof(range), &range,
                           sizeof(range));
            }
        }
    } else {
        status = STATUS_INVALID_PARAMETER;
    }
    // Every path after a successful QueryInterface ends here, so the reference is released once
    // and no return must be added above this line.
    control->Release();
    return status;
}

// The input of a multi-source selector, passed unchanged: the selector counts its inputs
// from 1 in source order, as the node's input pins are numbered.
static NTSTATUS PropertyHandlerMuxSource(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    // The value is checked before the verb, so a request with a short value is refused whatever
    // its verb.
    if (Request->PropertyItem->Id != KSPROPERTY_AUDIO_MUX_SOURCE ||
        !ValueHolds(Request, sizeof(ULONG))) {
        return STATUS_INVALID_PARAMETER;
    }
    IUacObject* object = NULL;
    NTSTATUS status = LookupNode(Request, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IUacSelector* selector = NULL;
    status = object->QueryInterface(IID_IUacSelector, reinterpret_cast<PVOID*>(&selector));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Only GET and SET are answered; the table offers no basic support for the mux source.
    ULONG verb = RequestVerb(Request);
    if (verb == KSPROPERTY_TYPE_GET) {
        ULONG selection = 0;
        status = selector->GetSelection(&selection);
        if (NT_SUCCESS(status)) {
            WriteValue(Request, 0, &selection, sizeof(selection));
        }
    } else if (verb == KSPROPERTY_TYPE_SET) {
        // The input number is passed unchanged; the selector refuses numbers outside its inputs.
        status = selector->SetSelection(ValueUlong(Request));
    } else {
        status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) {
        Request->ValueSize = sizeof(ULONG);
    }
    selector->Release();
    return status;
}

// The function GUID of a device-specific node's object type; NULL for the others.
static const GUID* NodeFunctionOf(ULONG Type) {
    // Two object types share the device-switch GUID. The type-20, effect and type-24 objects
    // report the property set through which they are reached as their function. Any type not
    // listed gets NULL, which makes PropertyHandlerNodeFunction refuse the request.
    switch (Type) {
    case UAC_OBJECT_TYPE_DEVICE_LEVEL:
        return &TOPOLOGY_NODE_DEVICE_LEVEL;
    case UAC_OBJECT_TYPE_CONNECTOR:
        return &TOPOLOGY_NODE_CONNECTOR;
    case UAC_OBJECT_TYPE_TYPE15:
        return &TOPOLOGY_NODE_TYPE15;
    case UAC_OBJECT_TYPE_TYPE17:
        return &TOPOLOGY_NODE_TYPE17;
    case UAC_OBJECT_TYPE_DEVICE_SWITCH:
    case UAC_OBJECT_TYPE_TYPE19:
        return &TOPOLOGY_NODE_DEVICE_SWITCH;
    case UAC_OBJECT_TYPE_TYPE20:
        return &KSPROPSETID_ParameterBlock;
    case UAC_OBJECT_TYPE_SOFT_SWITCH:
        return &TOPOLOGY_NODE_SOFT_SWITCH;
    case UAC_OBJECT_TYPE_EFFECT:
        return &KSPROPSETID_EffectParameters;
    case UAC_OBJECT_TYPE_TYPE24:
        return &KSPROPSETID_VendorControl;
    default:
        return NULL;
    }
}

// Answers the node-function id 1 GET with the 16-byte GUID NodeFunctionOf gives for the node's
// object type.
static NTSTATUS PropertyHandlerNodeFunction(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    if (Request->PropertyItem->Id != 1) {
        return STATUS_INVALID_PARAMETER;
    }
    IUacObject* object = NULL;
    NTSTATUS status = LookupNode(Request, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The node is looked up first, so a bad node index gives STATUS_INVALID_PARAMETER before the
    // verb or size is tested. Both give the same status.
    if (RequestVerb(Request) != KSPROPERTY_TYPE_GET || !ValueHolds(Request, sizeof(GUID))) {
        return STATUS_INVALID_PARAMETER;
    }
    const GUID* function = NodeFunctionOf(object->GetType());
    if (function == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    WriteValue(Request, 0, function, sizeof(GUID));
    Request->ValueSize = sizeof(GUID);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- device-specific nodes

// Device level (type 8): as a level without the event; its basic support names the node
// and gives the range as one VALUES member.
static NTSTATUS DeviceLevelRequest(PPCPROPERTY_REQUEST Request, IUacObject* Object) {
    // GET and SET go to LevelRequest with no event. Only basic support is answered here, in the
    // VALUES form.
    IUacLevel* level = NULL;
    NTSTATUS status = Object->QueryInterface(IID_IUacLevel, reinterpret_cast<PVOID*>(&level));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (RequestVerb(Request) != KSPROPERTY_TYPE_BASICSUPPORT) {
        status = LevelRequest(Request, level, FALSE);
        level->Release();
        return status;
    }
    ULONG channels = 0;
    status = level->GetChannelCount(&channels);
    // A GetChannelCount failure ends the request before anything is written. The full size is the
    // fixed 92 bytes whatever the channel count, with 0 member lists in the short answer and 1 in
    // the full.
    if (NT_SUCCESS(status) && WriteDescriptionSteps(Request, ACCESS_GET_SET_BASIC, VT_I4,
                                                    LEVEL_DESCRIPTION_SIZE, 0, 1, &status)) {
        // The order maximum, minimum, step matches GetRange's parameters and is the order in which
        // the three LONGs are written.
        LONG range[3] = {0, 0, 0}; // maximum, minimum, step
        status = level->GetRange(&range[0], &range[1], &range[2]);
        if (NT_SUCCESS(status)) {
            WriteMembersHeader(Request, KSPROPERTY_MEMBER_VALUES, LEVEL_MEMBER_SIZE, 1, 0);
            // Offsets: size 36 at 56, the GUID at 60 to 75, the range size 12 at 76, the three
            // LONGs at 80 to 91, ending at 92.
            ULONG offset = DESCRIPTION_SIZE + MEMBERS_HEADER_SIZE;
            ULONG size = LEVEL_MEMBER_SIZE;
            ULONG rangeSize = sizeof(range);
            WriteValue(Request, offset, &size, sizeof(size));
            WriteValue(Request, offset + 4, &TOPOLOGY_NODE_DEVICE_LEVEL, sizeof(GUID));
            WriteValue(Request, offset + 20, &rangeSize, sizeof(rangeSize));
            WriteValue(Request, offset + 24, range, sizeof(range));
        } else {
            // The description has already been written; ValueSize 0 keeps it from being reported
            // with the failure.
            Request->ValueSize = 0;
        }
    }
    level->Release();
    return status;
}

// Device and soft switches (types 18, 22): one value, always channel 0.
static NTSTATUS DeviceSwitchRequest(PPCPROPERTY_REQUEST Request, IUacObject* Object) {
    // No instance is read: the channel is always 0, so a request needs only its four-byte value.
    IUacSwitch* control = NULL;
    NTSTATUS status = Object->QueryInterface(IID_IUacSwitch, reinterpret_cast<PVOID*>(&control));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG verb = RequestVerb(Request);
    if (verb == KSPROPERTY_TYPE_GET || verb == KSPROPERTY_TYPE_SET) {
        if (!ValueHolds(Request, sizeof(ULONG))) {
            status = STATUS_INVALID_PARAMETER;
        } else if (verb == KSPROPERTY_TYPE_GET) {
            UCHAR state = 0;
            status = control->GetValue(0, &state);
            if (NT_SUCCESS(status)) {
                ULONG value = state;
                WriteValue(Request, 0, &value, sizeof(value));
            }
        } else {
            // Any non-zero ULONG is stored as 1.
            status = control->SetValue(0, ValueUlong(Request) != 0 ? 1 : 0);
        }
        if (NT_SUCCESS(status)) {
            Request->ValueSize = sizeof(ULONG);
        }
    } else if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        // FullSize equals DESCRIPTION_SIZE, so the answer is a description with no member lists.
        // When it fits, the helper returns TRUE and there is nothing more to write, so its result
        // is not tested and status holds the answer.
        WriteDescriptionSteps(Request, ACCESS_GET_SET_BASIC, VT_BOOL, DESCRIPTION_SIZE, 0, 0,
                              &status);
    } else {
        status = STATUS_INVALID_PARAMETER;
    }
    control->Release();
    return status;
}

// The connector (type 13): setting KSPROPERTY_AUDIO_DEV_SPECIFIC switches the device's
// output type; the output-type set lists the values it takes and the current one.
static NTSTATUS ConnectorRequest(PPCPROPERTY_REQUEST Request, IUacObject* Object) {
    // The connector accepts the audio set and the output-type set; STATUS_INVALID_PARAMETER is
    // returned before any interface is taken for any other.
    const GUID& set = *Request->PropertyItem->Set;
    ULONG id = Request->PropertyItem->Id;
    BOOLEAN audio = IsEqualGUID(set, KSPROPSETID_Audio) ? TRUE : FALSE;
    if (!audio && !IsEqualGUID(set, KSPROPSETID_OutputTypeSelect)) {
        return STATUS_INVALID_PARAMETER;
    }
    IUacConnector* connector = NULL;
    NTSTATUS status =
        Object->QueryInterface(IID_IUacConnector, reinterpret_cast<PVOID*>(&connector));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG verb = RequestVerb(Request);
    if (audio) {
        // A GET through KSPROPERTY_AUDIO_DEV_SPECIFIC is refused; the current output type is read
        // through output-type id 2.
        if (id != KSPROPERTY_AUDIO_DEV_SPECIFIC || verb == KSPROPERTY_TYPE_GET) {
            status = STATUS_INVALID_PARAMETER;
        } else if (verb == KSPROPERTY_TYPE_SET) {
            // The four-byte value goes unchanged to the connector, which sets the device's output
            // type.
            status = ValueHolds(Request, sizeof(ULONG)) ? connector->SetValue(ValueUlong(Request))
                                                        : STATUS_INVALID_PARAMETER;
            if (NT_SUCCESS(status)) {
                Request->ValueSize = sizeof(ULONG);
            }
        } else {
            // Basic support names the node with the connector GUID as one VALUES member of type
            // VT_I4.
            status = GuidDescription(Request, VT_I4, TOPOLOGY_NODE_CONNECTOR);
        }
    } else if (id == 1) {
        // Output-type id 1: the values the connector takes, as a KSMULTIPLE_ITEM of ULONGs.
        ULONG count = 0;
        status = connector->GetValueCount(&count);
        if (NT_SUCCESS(status)) {
            // Gives the size query, a too-small answer or STATUS_SUCCESS. Only that last one lets
            // the copy below run.
            status = CheckUlongList(Request, count);
        }
        // Tested for STATUS_SUCCESS exactly, because STATUS_BUFFER_OVERFLOW from a size query must
        // not be followed by a copy. With count 0 there is nothing to copy, and the answer is the
        // 8-byte header with Count 0.
        if (status == STATUS_SUCCESS && count != 0) {
            // GetValues receives no size, so its buffer is sized from the count just read, and the
            // values reach the request only after it succeeds.
            PULONG values = static_cast<PULONG>(ExAllocatePoolWithTag(
                PagedPool, static_cast<SIZE_T>(count) * sizeof(ULONG), TOPOLOGY_POOL_TAG));
            if (values == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                status = connector->GetValues(values);
                if (NT_SUCCESS(status)) {
                    // The values go at offset 8, after the header written below.
                    WriteValue(Request, sizeof(KSMULTIPLE_ITEM), values, count * sizeof(ULONG));
                }
                ExFreePoolWithTag(values, TOPOLOGY_POOL_TAG);
            }
        }
        // The header is written last, so it appears only when the whole list has been copied in.
        if (status == STATUS_SUCCESS) {
            WriteListHeader(Request, count);
        }
    } else if (id == 2) {
        // Output-type id 2: the current value. UlongAnswer answers the size query and the size
        // checks.
        ULONG value = 0;
        status = connector->GetValue(&value);
        if (NT_SUCCESS(status)) {
            status = UlongAnswer(Request, value);
        }
    } else {
        status = STATUS_INVALID_PARAMETER;
    }
    connector->Release();
    return status;
}

// The parameter operations that effect objects and type-20 objects share.
struct PARAMETER_OPERATIONS {
    // Holds the interface that the function pointers cast back to their own type. It is built per
    // request in EffectRequest or Type20Request, lives only for that call, and the reference on
    // Object belongs to that request handler.
    IUnknown* Object;
    // Get, Set and Info forward to the object's own methods; ParameterSetRequest and the block
    // helpers reach the object only through these.
    NTSTATUS (*Get)(IUnknown* Object, ULONG First, ULONG Count, PULONG Values);
    NTSTATUS (*Set)(IUnknown* Object, ULONG First, ULONG Count, PCULONG Values);
    NTSTATUS (*Info)(IUnknown* Object, ULONG Index, PULONG Info0, PULONG Info1, PULONG Info2);
    // The node's GUID: the effect's node type, the type-20 node's name.
    NTSTATUS (*NodeGuid)(IUnknown* Object, GUID* Guid);
};

// Where the effect-parameter and parameter-block sets put each operation.
struct PARAMETER_SET_IDS {
    // Ids of one set; ParameterSetRequest compares the request's id against each in turn.
    ULONG NodeGuid; // get
    ULONG Count;    // get
    ULONG Info;     // get
    ULONG GetBlock; // get
    // The only id a SET is accepted at.
    ULONG SetBlock; // set
};

// TRUE when [First, First + Count) lies within Total, computed wide.
static BOOLEAN RangeWithin(ULONG First, ULONG Count, ULONG Total) {
    // Wide so that First 0xFFFFFFF0 with Count 0x20 gives 0x100000010, more than any Total, where
    // a 32-bit sum would wrap to 0x10.
    return static_cast<ULONGLONG>(First) + Count <= Total ? TRUE : FALSE;
}

// Writes parameters: the instance holds the first index, the count and exactly count
// ULONGs, and the range lies within the parameter count. STATUS_INVALID_PARAMETER for a
// malformed block, which leaves the parameters as they were.
static NTSTATUS SetParameterBlock(PPCPROPERTY_REQUEST Request, const PARAMETER_OPERATIONS& Ops,
                                  ULONG Total) {
    // At least 12 bytes: first, count and one value. With the test below this means a SET of count
    // 0 is always refused, since its payload would have to be 0.
    if (!InstanceHolds(Request, 3 * sizeof(ULONG))) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG first = InstanceUlong(Request, 0);
    ULONG count = InstanceUlong(Request, 1);
    // First 2 and count 3 need an instance of 8 + 12 = 20 bytes: payload 12 equals 3 * 4, and the
    // range 2 to 4 must lie within Total.
    ULONGLONG payload = Request->InstanceSize - 2 * sizeof(ULONG);
    if (payload != static_cast<ULONGLONG>(count) * sizeof(ULONG) ||
        !RangeWithin(first, count, Total)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The instance is a copy that PortCls keeps for the request, ULONG-aligned after the
    // property header.
    PCULONG values =
        reinterpret_cast<PCULONG>(static_cast<PUCHAR>(Request->Instance) + 2 * sizeof(ULONG));
    // The values are handed over in place, starting 8 bytes into the instance.
    return Ops.Set(Ops.Object, first, count, values);
}

// Reads parameters: the instance holds the first index and the count, the value Size,
// Count and count ULONGs, and the range lies within the parameter count.
static NTSTATUS GetParameterBlock(PPCPROPERTY_REQUEST Request, const PARAMETER_OPERATIONS& Ops,
                                  ULONG Total) {
    // The instance gives first and count. The value must hold the 8-byte header and count ULONGs:
    // count 4 needs 24 bytes.
    if (!InstanceHolds(Request, 2 * sizeof(ULONG))) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG first = InstanceUlong(Request, 0);
    ULONG count = InstanceUlong(Request, 1);
    ULONGLONG size = UlongListSize(count);
    // The MAXULONG test comes first so the header's Size can't be truncated when written.
    if (size > MAXULONG || !ValueHolds(Request, size) || !RangeWithin(first, count, Total)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Count 0 is a valid request: Get is not called, and the answer is the header alone, Size 8
    // and Count 0.
    if (count != 0) {
        // The object writes the parameters straight into the caller's value at offset 8.
        status = Ops.Get(Ops.Object, first, count,
                         reinterpret_cast<PULONG>(static_cast<PUCHAR>(Request->Value) +
                                                  sizeof(KSMULTIPLE_ITEM)));
    }
    if (NT_SUCCESS(status)) {
        WriteListHeader(Request, count);
    }
    return status;
}

// Three ULONGs of information on one parameter; the instance holds its index.
static NTSTATUS GetParameterInfo(PPCPROPERTY_REQUEST Request, const PARAMETER_OPERATIONS& Ops) {
    // The instance gives the parameter's index and the value must hold 12 bytes. The object checks
    // the index against its own count.
    if (!InstanceHolds(Request, sizeof(ULONG)) || !ValueHolds(Request, 3 * sizeof(ULONG))) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG info[3] = {0, 0, 0};
    NTSTATUS status = Ops.Info(Ops.Object, InstanceUlong(Request, 0), &info[0], &info[1], &info[2]);
    if (NT_SUCCESS(status)) {
        // All three ULONGs are written together, and only when Info succeeded.
        WriteValue(Request, 0, info, sizeof(info));
        Request->ValueSize = sizeof(info);
    }
    return status;
}

// Writes a 16-byte GUID answer; ValueSize becomes 16.
static NTSTATUS GetGuidValue(PPCPROPERTY_REQUEST Request, const GUID& Guid) {
    if (!ValueHolds(Request, sizeof(GUID))) {
        return STATUS_INVALID_PARAMETER;
    }
    WriteValue(Request, 0, &Guid, sizeof(GUID));
    Request->ValueSize = sizeof(GUID);
    return STATUS_SUCCESS;
}

// Writes the count ParameterSetRequest already read, not a fresh one from the object.
static NTSTATUS GetCountValue(PPCPROPERTY_REQUEST Request, ULONG Count) {
    if (!ValueHolds(Request, sizeof(ULONG))) {
        return STATUS_INVALID_PARAMETER;
    }
    WriteValue(Request, 0, &Count, sizeof(Count));
    Request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// A get or set of a parameter set, after the count was read: the node's GUID, the
// parameter count, one parameter's information and the parameter block, at the set's own
// ids. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for any other id or verb.
static NTSTATUS ParameterSetRequest(PPCPROPERTY_REQUEST Request, const PARAMETER_OPERATIONS& Ops,
                                    const PARAMETER_SET_IDS& Ids, ULONG Total) {
    // Basic support reaches neither set here: EffectRequest and Type20Request answer it only
    // through KSPROPERTY_AUDIO_DEV_SPECIFIC.
    ULONG verb = RequestVerb(Request);
    ULONG id = Request->PropertyItem->Id;
    if (verb == KSPROPERTY_TYPE_SET) {
        return id == Ids.SetBlock ? SetParameterBlock(Request, Ops, Total)
                                  : STATUS_INVALID_PARAMETER;
    }
    if (verb != KSPROPERTY_TYPE_GET) {
        return STATUS_INVALID_PARAMETER;
    }
    // The value size is checked before the object is asked, so a short buffer never reaches
    // NodeGuid; GetGuidValue then checks again before writing.
    if (id == Ids.NodeGuid) {
        GUID guid;
        RtlZeroMemory(&guid, sizeof(guid));
        NTSTATUS status = ValueHolds(Request, sizeof(GUID)) ? Ops.NodeGuid(Ops.Object, &guid)
                                                            : STATUS_INVALID_PARAMETER;
        if (NT_SUCCESS(status)) {
            status = GetGuidValue(Request, guid);
        }
        return status;
    }
    if (id == Ids.Count) {
        // Total was read by the caller before the request was routed here.
        return GetCountValue(Request, Total);
    }
    if (id == Ids.Info) {
        return GetParameterInfo(Request, Ops);
    }
    if (id == Ids.GetBlock) {
        return GetParameterBlock(Request, Ops, Total);
    }
    return STATUS_INVALID_PARAMETER;
}

// Each adapter casts Object back to the interface it was built with. The effect adapters must be
// paired only with an IUacEffect pointer, and the type-20 adapters only with an IUacType20
// pointer, as the two ops tables below build them.
static NTSTATUS EffectGet(IUnknown* Object, ULONG First, ULONG Count, PULONG Values) {
    return static_cast<IUacEffect*>(Object)->GetParameters(First, Count, Values);
}
static NTSTATUS EffectSet(IUnknown* Object, ULONG First, ULONG Count, PCULONG Values) {
    return static_cast<IUacEffect*>(Object)->SetParameters(First, Count, Values);
}
static NTSTATUS EffectInfo(IUnknown* Object, ULONG Index, PULONG Info0, PULONG Info1,
                           PULONG Info2) {
    return static_cast<IUacEffect*>(Object)->GetParameterInfo(Index, Info0, Info1, Info2);
}
static NTSTATUS EffectNodeType(IUnknown* Object, GUID* Guid) {
    return static_cast<IUacEffect*>(Object)->GetNodeType(Guid);
}
// The type-20 forms of the same four operations; Type20NodeName fills the node's GUID from the
// object's name.
static NTSTATUS Type20Get(IUnknown* Object, ULONG First, ULONG Count, PULONG Values) {
    return static_cast<IUacType20*>(Object)->GetParameters(First, Count, Values);
}
static NTSTATUS Type20Set(IUnknown* Object, ULONG First, ULONG Count, PCULONG Values) {
    return static_cast<IUacType20*>(Object)->SetParameters(First, Count, Values);
}
static NTSTATUS Type20Info(IUnknown* Object, ULONG Index, PULONG Info0, PULONG Info1,
                           PULONG Info2) {
    return static_cast<IUacType20*>(Object)->GetParameterInfo(Index, Info0, Info1, Info2);
}
static NTSTATUS Type20NodeName(IUnknown* Object, GUID* Guid) {
    return static_cast<IUacType20*>(Object)->GetNodeName(Guid);
}

// Effect parameters: GUID 1, count 2, information 3, block 4 both ways.
static const PARAMETER_SET_IDS kEffectParameterIds = {1, 2, 3, 4, 4};
// Parameter block: GUID 1, count 2, information 5, block 4 to get and 3 to set.
static const PARAMETER_SET_IDS kParameterBlockIds = {1, 2, 5, 4, 3};

// A vendor effect (type 23): its enable byte through KSPROPERTY_AUDIO_DEV_SPECIFIC and
// its parameters through the effect-parameter set.
static NTSTATUS EffectRequest(PPCPROPERTY_REQUEST Request, IUacObject* Object) {
    // Any other set gets STATUS_UNSUCCESSFUL. This holds for a vendor-control request sent to an
    // effect node: the effect table routes that item here when the node's object is an effect.
    const GUID& set = *Request->PropertyItem->Set;
    BOOLEAN audio = IsEqualGUID(set, KSPROPSETID_Audio) ? TRUE : FALSE;
    if (!audio && !IsEqualGUID(set, KSPROPSETID_EffectParameters)) {
        return STATUS_UNSUCCESSFUL;
    }
    IUacEffect* effect = NULL;
    NTSTATUS status = Object->QueryInterface(IID_IUacEffect, reinterpret_cast<PVOID*>(&effect));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG total = 0;
    // The count is read for every request, the enable byte included; its failure answers the whole
    // request.
    status = effect->GetParameterCount(&total);
    ULONG verb = RequestVerb(Request);
    ULONG id = Request->PropertyItem->Id;
    // Built before the branches; it borrows effect, which stays valid until the Release below.
    PARAMETER_OPERATIONS ops = {effect, EffectGet, EffectSet, EffectInfo, EffectNodeType};
    if (!NT_SUCCESS(status)) {
        // The count's failure is the answer.
    } else if (audio) {
        if (id != KSPROPERTY_AUDIO_DEV_SPECIFIC) {
            status = STATUS_INVALID_PARAMETER;
        } else if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
            // Basic support names the node with the effect-parameter set GUID, as VT_BOOL.
            status = GuidDescription(Request, VT_BOOL, KSPROPSETID_EffectParameters);
        } else if (!ValueHolds(Request, sizeof(ULONG))) {
            status = STATUS_INVALID_PARAMETER;
        } else if (verb == KSPROPERTY_TYPE_SET) {
            // Only the first byte of the four-byte value reaches SetEnable: on a little-endian
            // machine 0x00000100 gives 0 and 0x00000001 gives 1.
            status = effect->SetEnable(*static_cast<PUCHAR>(Request->Value));
            if (NT_SUCCESS(status)) {
                Request->ValueSize = sizeof(ULONG);
            }
        } else if (verb == KSPROPERTY_TYPE_GET) {
            // The enable byte is widened to a ULONG on the wire, as with the switches.
            UCHAR enable = 0;
            status = effect->GetEnable(&enable);
            if (NT_SUCCESS(status)) {
                ULONG value = enable;
                WriteValue(Request, 0, &value, sizeof(value));
                Request->ValueSize = sizeof(ULONG);
            }
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
    } else {
        // Effect ids: 1 node type, 2 count, 3 information, 4 block both ways.
        status = ParameterSetRequest(Request, ops, kEffectParameterIds, total);
    }
    effect->Release();
    return status;
}

// A type-20 object: the parameter-block set, laid out as the effect parameters.
static NTSTATUS Type20Request(PPCPROPERTY_REQUEST Request, IUacObject* Object) {
    const GUID& set = *Request->PropertyItem->Set;
    BOOLEAN audio = IsEqualGUID(set, KSPROPSETID_Audio) ? TRUE : FALSE;
    if (!audio && !IsEqualGUID(set, KSPROPSETID_ParameterBlock)) {
        return STATUS_INVALID_PARAMETER;
    }
    IUacType20* block = NULL;
    NTSTATUS status = Object->QueryInterface(IID_IUacType20, reinterpret_cast<PVOID*>(&block));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG total = 0;
    status = block->GetParameterCount(&total);
    ULONG verb = RequestVerb(Request);
    ULONG id = Request->PropertyItem->Id;
    PARAMETER_OPERATIONS ops = {block, Type20Get, Type20Set, Type20Info, Type20NodeName};
    if (!NT_SUCCESS(status)) {
        // The count's failure is the answer.
    } else if (audio) {
        // A GET through KSPROPERTY_AUDIO_DEV_SPECIFIC is refused; the table offers only SET and
        // basic support for it.
        if (id != KSPROPERTY_AUDIO_DEV_SPECIFIC || verb == KSPROPERTY_TYPE_GET) {
            status = STATUS_INVALID_PARAMETER;
        } else if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
            status = GuidDescription(Request, VT_I4, KSPROPSETID_ParameterBlock);
        } else {
            // A SET through KSPROPERTY_AUDIO_DEV_SPECIFIC only has its size checked and is
            // answered with success; nothing reaches the object.
            status = ValueHolds(Request, sizeof(ULONG)) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
            if (NT_SUCCESS(status)) {
                Request->ValueSize = sizeof(ULONG);
            }
        }
    } else {
        // Parameter-block ids: 1 node name, 2 count, 5 information, 4 get block, 3 set block.
        status = ParameterSetRequest(Request, ops, kParameterBlockIds, total);
    }
    block->Release();
    return status;
}

// Types 15 and 19: one ULONG through KSPROPERTY_AUDIO_DEV_SPECIFIC.
template <class TInterface>
static NTSTATUS UlongNodeRequest(PPCPROPERTY_REQUEST Request, IUacObject* Object, REFIID Interface,
                                 const GUID& NodeSet) {
    // Either set is let through, but only id KSPROPERTY_AUDIO_DEV_SPECIFIC gets further. NodeSet
    // is also the GUID the basic-support answer names: for type 19 it is the device-switch GUID.
    const GUID& set = *Request->PropertyItem->Set;
    if (!IsEqualGUID(set, KSPROPSETID_Audio) && !IsEqualGUID(set, NodeSet)) {
        return STATUS_UNSUCCESSFUL;
    }
    // TInterface must match Interface, since QueryInterface fills this pointer for that IID. It
    // must also have GetValue(PULONG) and SetValue(ULONG).
    TInterface* node = NULL;
    NTSTATUS status = Object->QueryInterface(Interface, reinterpret_cast<PVOID*>(&node));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG verb = RequestVerb(Request);
    if (Request->PropertyItem->Id != KSPROPERTY_AUDIO_DEV_SPECIFIC) {
        status = STATUS_INVALID_PARAMETER;
    } else if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        status = GuidDescription(Request, VT_BOOL, NodeSet);
    } else if (!ValueHolds(Request, sizeof(ULONG))) {
        status = STATUS_INVALID_PARAMETER;
    } else if (verb == KSPROPERTY_TYPE_GET) {
        ULONG value = 0;
        status = node->GetValue(&value);
        if (NT_SUCCESS(status)) {
            WriteValue(Request, 0, &value, sizeof(value));
        }
    } else {
        // The ULONG goes unchanged to the object, which decides what it accepts.
        status = node->SetValue(ValueUlong(Request));
    }
    // After basic support, ValueSize is left as GuidDescription set it.
    if (NT_SUCCESS(status) && verb != KSPROPERTY_TYPE_BASICSUPPORT) {
        Request->ValueSize = sizeof(ULONG);
    }
    node->Release();
    return status;
}

// Type 17: one ULONG within a range the object gives.
static NTSTATUS Type17Request(PPCPROPERTY_REQUEST Request, IUacObject* Object) {
    // The set is not tested: every item the tables route here with a type-17 node is answered as
    // its single ULONG.
    IUacType17* node = NULL;
    NTSTATUS status = Object->QueryInterface(IID_IUacType17, reinterpret_cast<PVOID*>(&node));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG verb = RequestVerb(Request);
    if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        // FullSize 64: description at 0, header at 40, bounds at 56 to 63. MembersListCount is 0
        // short and 1 full.
        if (WriteDescriptionSteps(Request, ACCESS_GET_SET_BASIC, VT_UI4, BOUNDS_DESCRIPTION_SIZE, 0,
                                  1, &status)) {
            ULONG maximum = 0;
            ULONG minimum = 0;
            // GetRange's order is maximum then minimum; the unsigned bounds below take them the
            // other way round.
            status = node->GetRange(&maximum, &minimum);
            if (NT_SUCCESS(status)) {
                KSPROPERTY_BOUNDS_LONG bounds;
                bounds.UnsignedMinimum = minimum;
                bounds.UnsignedMaximum = maximum;
                WriteMembersHeader(Request, KSPROPERTY_MEMBER_RANGES, sizeof(bounds), 1, 0);
                WriteValue(Request, DESCRIPTION_SIZE + MEMBERS_HEADER_SIZE, &bounds,
                           sizeof(bounds));
            } else {
                // The description is already written; ValueSize 0 keeps it from being reported
                // with the failure.
                Request->ValueSize = 0;
            }
        }
    } else if (!ValueHolds(Request, sizeof(ULONG))) {
        status = STATUS_INVALID_PARAMETER;
    } else if (verb == KSPROPERTY_TYPE_GET) {
        ULONG value = 0;
        status = node->GetValue(&value);
        if (NT_SUCCESS(status)) {
            WriteValue(Request, 0, &value, sizeof(value));
            Request->ValueSize = sizeof(ULONG);
        }
    } else {
        status = node->SetValue(ValueUlong(Request));
        if (NT_SUCCESS(status)) {
            Request->ValueSize = sizeof(ULONG);
        }
    }
    node->Release();
    return status;
}

// Type 24: one ULONG through the vendor-control set.
static NTSTATUS Type24Request(PPCPROPERTY_REQUEST Request, IUacObject* Object) {
    // Only the vendor-control set; any other gets STATUS_UNSUCCESSFUL before an interface is
    // taken.
    if (!IsEqualGUID(*Request->PropertyItem->Set, KSPROPSETID_VendorControl)) {
        return STATUS_UNSUCCESSFUL;
    }
    IUacType24* node = NULL;
    NTSTATUS status = Object->QueryInterface(IID_IUacType24, reinterpret_cast<PVOID*>(&node));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG verb = RequestVerb(Request);
    if (Request->PropertyItem->Id != 1) {
        status = STATUS_INVALID_PARAMETER;
    } else if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        // Basic support names the node with the vendor-control set GUID, as VT_BOOL.
        status = GuidDescription(Request, VT_BOOL, KSPROPSETID_VendorControl);
    } else if (!ValueHolds(Request, sizeof(ULONG))) {
        status = STATUS_INVALID_PARAMETER;
    } else if (verb == KSPROPERTY_TYPE_GET) {
        ULONG value = 0;
        status = node->GetValue(&value);
        if (NT_SUCCESS(status)) {
            WriteValue(Request, 0, &value, sizeof(value));
        }
    } else {
        // SetValue takes a pointer, so the value is copied into a local and the object is given
        // that local rather than the request's buffer.
        ULONG value = ValueUlong(Request);
        status = node->SetValue(&value);
    }
    if (NT_SUCCESS(status) && verb != KSPROPERTY_TYPE_BASICSUPPORT) {
        Request->ValueSize = sizeof(ULONG);
    }
    node->Release();
    return status;
}

// Every other type (the single-input selector among them): a SET is accepted and does
// nothing, a GET has nothing to give.
static NTSTATUS DefaultRequest(PPCPROPERTY_REQUEST Request) {
    // Covers every object type without a case in PropertyHandlerDevSpecific, the single-input
    // selector among them.
    ULONG verb = RequestVerb(Request);
    if (verb == KSPROPERTY_TYPE_SET) {
        if (!ValueHolds(Request, sizeof(ULONG))) {
            return STATUS_INVALID_PARAMETER;
        }
        // Only the size is checked; the value is not stored anywhere.
        Request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // A GET gets STATUS_UNSUCCESSFUL, distinct from the STATUS_INVALID_PARAMETER given to a short
    // SET value.
    if (verb != KSPROPERTY_TYPE_BASICSUPPORT) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status;
    // Basic support offers SET only, as VT_UI4 over the full unsigned range 0 to 0xFFFFFFFF, in
    // the 64-byte bounds form.
    if (WriteDescriptionSteps(Request, ACCESS_SET_BASIC, VT_UI4, BOUNDS_DESCRIPTION_SIZE, 0, 1,
                              &status)) {
        KSPROPERTY_BOUNDS_LONG bounds;
        bounds.UnsignedMinimum = 0;
        bounds.UnsignedMaximum = 0xFFFFFFFF;
        WriteMembersHeader(Request, KSPROPERTY_MEMBER_RANGES, sizeof(bounds), 1, 0);
        WriteValue(Request, DESCRIPTION_SIZE + MEMBERS_HEADER_SIZE, &bounds, sizeof(bounds));
    }
    return status;
}

// Finds the node's object and hands it, borrowed, to the helper for its type. Each helper takes
// and releases its own interface reference, so this dispatcher releases nothing.
static NTSTATUS PropertyHandlerDevSpecific(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    IUacObject* object = NULL;
    NTSTATUS status = LookupNode(Request, &object);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A type with no case here goes to DefaultRequest.
    switch (object->GetType()) {
    case UAC_OBJECT_TYPE_DEVICE_LEVEL:
        return DeviceLevelRequest(Request, object);
    case UAC_OBJECT_TYPE_CONNECTOR:
        return ConnectorRequest(Request, object);
    case UAC_OBJECT_TYPE_DEVICE_SWITCH:
    case UAC_OBJECT_TYPE_SOFT_SWITCH:
        return DeviceSwitchRequest(Request, object);
    case UAC_OBJECT_TYPE_EFFECT:
        return EffectRequest(Request, object);
    case UAC_OBJECT_TYPE_TYPE15:
        return UlongNodeRequest<IUacType15>(Request, object, IID_IUacType15, TOPOLOGY_NODE_TYPE15);
    case UAC_OBJECT_TYPE_TYPE19:
        return UlongNodeRequest<IUacType19>(Request, object, IID_IUacType19,
                                            TOPOLOGY_NODE_DEVICE_SWITCH);
    case UAC_OBJECT_TYPE_TYPE17:
        return Type17Request(Request, object);
    case UAC_OBJECT_TYPE_TYPE20:
        return Type20Request(Request, object);
    case UAC_OBJECT_TYPE_TYPE24:
        return Type24Request(Request, object);
    default:
        return DefaultRequest(Request);
    }
}

// ---------------------------------------------------------------- filter properties

static NTSTATUS PropertyHandlerDriverVersion(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    // A request routed here under any other item gets STATUS_INVALID_DEVICE_REQUEST, unlike the
    // node handlers' STATUS_INVALID_PARAMETER.
    if (!IsProperty(Request, KSPROPSETID_PrivateDriver, KSPROPERTY_PRIVATE_DRIVER_VERSION)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!ValueHolds(Request, sizeof(ULONG))) {
        return STATUS_INVALID_PARAMETER;
    }
    // The verb is not tested; the table item is GET only.
    ULONG version = TOPOLOGY_DRIVER_VERSION;
    WriteValue(Request, 0, &version, sizeof(version));
    Request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// Steps 1 to 3 of every pin property: the pin id, basic support, and the terminal behind
// the pin. Returns TRUE with *Terminal (a reference the caller releases) when the caller
// goes on; otherwise *Status is the answer.
static BOOLEAN LookupPinTerminal(PPCPROPERTY_REQUEST Request, IUacTerminal** Terminal,
                                 NTSTATUS* Status) {
    *Terminal = NULL;
    // The pin id is the first ULONG of the instance and is checked against the filter's pin count
    // before anything else is done.
    CMiniportTopology* miniport = CMiniportTopology::FromMajorTarget(Request->MajorTarget);
    if (!InstanceHolds(Request, sizeof(ULONG)) ||
        InstanceUlong(Request, 0) >= miniport->GetPinCount()) {
        *Status = STATUS_INVALID_DEVICE_REQUEST;
        return FALSE;
    }
    ULONG verb = RequestVerb(Request);
    // Basic support is answered here, with no terminal looked up: GET and basic-support access,
    // and a description with no member lists.
    if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        // Unlike WriteDescriptionSteps, a value under four bytes gets ValueSize 0, not the size a
        // full answer needs.
        if (!ValueHolds(Request, sizeof(ULONG))) {
            Request->ValueSize = 0;
            *Status = STATUS_BUFFER_TOO_SMALL;
            return FALSE;
        }
        ULONG access = ACCESS_GET_BASIC;
        // A value of 4 to 39 bytes gets the access flags alone; 40 or more gets the 40-byte
        // description.
        if (Request->ValueSize < DESCRIPTION_SIZE) {
            WriteValue(Request, 0, &access, sizeof(access));
            Request->ValueSize = sizeof(ULONG);
        } else {
            KSPROPERTY_DESCRIPTION description;
            RtlZeroMemory(&description, sizeof(description));
            description.AccessFlags = access;
            description.DescriptionSize = DESCRIPTION_SIZE;
            WriteValue(Request, 0, &description, sizeof(description));
            Request->ValueSize = DESCRIPTION_SIZE;
        }
        *Status = STATUS_SUCCESS;
        return FALSE;
    }
    // A pin that has no terminal behind it, or any verb but GET, ends here with
    // STATUS_INVALID_DEVICE_REQUEST.
    PTOPOLOGY_OBJECT_ENTRY entry = miniport->FindTerminalByPin(InstanceUlong(Request, 0));
    if (verb != KSPROPERTY_TYPE_GET || entry == NULL) {
        *Status = STATUS_INVALID_DEVICE_REQUEST;
        return FALSE;
    }
    *Status = entry->Object->QueryInterface(IID_IUacTerminal, reinterpret_cast<PVOID*>(Terminal));
    // *Terminal is cleared again, so the caller sees NULL whenever this returns FALSE and never
    // releases a pointer it does not hold.
    if (!NT_SUCCESS(*Status)) {
        *Terminal = NULL;
        Request->ValueSize = 0;
        return FALSE;
    }
    return TRUE;
}

// The terminal's jacks as KSJACK_DESCRIPTION (Second FALSE) or KSJACK_DESCRIPTION2.
// STATUS_INVALID_DEVICE_REQUEST for a terminal without jacks.
static NTSTATUS JackAnswer(PPCPROPERTY_REQUEST Request, IUacTerminal* Terminal, BOOLEAN Second) {
    ULONG count = 0;
    // A failure of the count is the answer as it stands.
    NTSTATUS status = Terminal->GetJackCount(&count, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A terminal without jacks answers with STATUS_INVALID_DEVICE_REQUEST rather than an empty
    // list.
    if (count == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ULONG recordSize = Second ? sizeof(KSJACK_DESCRIPTION2) : sizeof(KSJACK_DESCRIPTION);
    // Two jacks give 8 + 2 * 28 = 64 bytes as KSJACK_DESCRIPTION and 8 + 2 * 8 = 24 as
    // KSJACK_DESCRIPTION2. jackBytes is sized by JACK_RECORD, the terminal's own record, whatever
    // layout is sent.
    ULONGLONG full = sizeof(KSMULTIPLE_ITEM) + static_cast<ULONGLONG>(count) * recordSize;
    ULONGLONG jackBytes = static_cast<ULONGLONG>(count) * sizeof(JACK_RECORD);
    if (full > MAXULONG || jackBytes > MAXULONG) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Size query: ValueSize gets the full size and the answer is STATUS_BUFFER_OVERFLOW.
    if (Request->ValueSize == 0) {
        Request->ValueSize = static_cast<ULONG>(full);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (!ValueHolds(Request, full)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // A temporary array of the terminal's records; the KS layouts are built from it one jack at a
    // time.
    PJACK_RECORD jacks = static_cast<PJACK_RECORD>(
        ExAllocatePoolWithTag(PagedPool, static_cast<SIZE_T>(jackBytes), TOPOLOGY_TEMP_TAG));
    if (jacks == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroed first, so a field the call leaves unwritten reads as 0.
    RtlZeroMemory(jacks, static_cast<SIZE_T>(jackBytes));
    status = Terminal->GetJackDescriptions(static_cast<ULONG>(jackBytes), jacks, 0);
    if (NT_SUCCESS(status)) {
        KSMULTIPLE_ITEM header = {static_cast<ULONG>(full), count};
        WriteValue(Request, 0, &header, sizeof(header));
        // Jack i is written at 8 + i * recordSize, after the header.
        for (ULONG i = 0; i < count; ++i) {
            ULONG offset = sizeof(KSMULTIPLE_ITEM) + i * recordSize;
            if (Second) {
                KSJACK_DESCRIPTION2 jack;
                RtlZeroMemory(&jack, sizeof(jack));
                jack.DeviceStateInfo = 0;
                // DeviceStateInfo is 0. Presence detection is reported unless the record's flags
                // say the jack has none.
                jack.JackCapabilities =
                    (jacks[i].CapabilityFlags & JACK_CAPABILITY_NO_PRESENCE_DETECTION) == 0
                        ? JACKDESC2_PRESENCE_DETECT_CAPABILITY
                        : 0;
                WriteValue(Request, offset, &jack, sizeof(jack));
            } else {
                KSJACK_DESCRIPTION jack;
                RtlZeroMemory(&jack, sizeof(jack));
                // Each field is copied from the record, the enumerations by cast with no
                // translation of their values.
                jack.ChannelMapping = jacks[i].ChannelMapping;
                jack.Color = jacks[i].Color;
                jack.ConnectionType = static_cast<EPcxConnectionType>(jacks[i].ConnectionType);
                jack.GeoLocation = static_cast<EPcxGeoLocation>(jacks[i].GeoLocation);
                jack.GenLocation = static_cast<EPcxGenLocation>(jacks[i].GenLocation);
                jack.PortConnection = static_cast<EPxcPortConnection>(jacks[i].PortConnection);
                jack.IsConnected = jacks[i].IsConnected;
                WriteValue(Request, offset, &jack, sizeof(jack));
            }
        }
        // ValueSize is set only after every jack has been written; on failure it is left
        // unchanged.
        Request->ValueSize = static_cast<ULONG>(full);
    }
    // Freed on success and failure alike.
    ExFreePoolWithTag(jacks, TOPOLOGY_TEMP_TAG);
    return status;
}

// The private jack property always answers in the KSJACK_DESCRIPTION layout.
static NTSTATUS PropertyHandlerJackDescriptions(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    if (!IsProperty(Request, KSPROPSETID_PrivateDriver, KSPROPERTY_PRIVATE_JACK_DESCRIPTION)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    IUacTerminal* terminal = NULL;
    NTSTATUS status;
    if (!LookupPinTerminal(Request, &terminal, &status)) {
        return status;
    }
    // The reference LookupPinTerminal took is released after JackAnswer, on success and failure
    // alike.
    status = JackAnswer(Request, terminal, FALSE);
    terminal->Release();
    return status;
}

static NTSTATUS PropertyHandlerJack(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    // Selects the KSJACK_DESCRIPTION2 layout; the first id gets KSJACK_DESCRIPTION.
    BOOLEAN second = IsProperty(Request, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2);
    if (!second && !IsProperty(Request, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    IUacTerminal* terminal = NULL;
    NTSTATUS status;
    if (!LookupPinTerminal(Request, &terminal, &status)) {
        return status;
    }
    status = JackAnswer(Request, terminal, second);
    terminal->Release();
    return status;
}

static NTSTATUS PropertyHandlerPinFeatureCaps(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    if (!IsProperty(Request, KSPROPSETID_PinFeatureCaps, 1)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    IUacTerminal* terminal = NULL;
    NTSTATUS status;
    if (!LookupPinTerminal(Request, &terminal, &status)) {
        return status;
    }
    // Size query: ValueSize gets sizeof(AUDIO_FEATURE_CAPS) and the answer is
    // STATUS_BUFFER_OVERFLOW.
    if (Request->ValueSize == 0) {
        Request->ValueSize = sizeof(AUDIO_FEATURE_CAPS);
        status = STATUS_BUFFER_OVERFLOW;
    } else if (!ValueHolds(Request, sizeof(AUDIO_FEATURE_CAPS))) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        AUDIO_FEATURE_CAPS caps;
        RtlZeroMemory(&caps, sizeof(caps));
        // The caps are zeroed before the call, so a field the terminal leaves unset is sent as 0;
        // they are written to the value only on success.
        status = terminal->GetPinCapabilities(&caps);
        if (NT_SUCCESS(status)) {
            WriteValue(Request, 0, &caps, sizeof(caps));
            Request->ValueSize = sizeof(caps);
        }
    }
    terminal->Release();
    return status;
}
