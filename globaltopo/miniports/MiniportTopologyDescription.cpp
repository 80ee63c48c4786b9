// The topology filter's description, built once by Init from the HAL's audio objects:
// the terminal and node lists, the pins with their categories and names, the nodes with
// their tables, and the connections found upstream from every output terminal.
#include "MiniportTopology.h"
#include "MiniportTopologyTables.h"
#include "IUacTypeNodes.h"
#include "PrivatePropertySets.h"

#include "framework/DeviceInterfaceClasses.h"
#include "framework/IUacEffect.h"
#include "framework/IUacTerminal.h"
#include "framework/Settings.h"
#include "framework/TerminalKind.h"
#include "framework/UacObjectType.h"

#include <ntstrsafe.h>

// The one data range of every topology pin: analog audio.
static KSDATARANGE g_TopologyPinRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO),
     STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG), STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}};
static const PKSDATARANGE g_TopologyPinRanges[] = {&g_TopologyPinRange};

// Capacity of a pin-name value name ("HeadPhoneOutName_00") with the terminator.
#define TOPOLOGY_PIN_VALUE_NAME_CCH 32

// Allocates a zeroed array from paged pool with the topology's tag; NULL for none.
static PVOID AllocateTopologyArray(SIZE_T Count, SIZE_T ElementSize) {
    if (Count == 0 || Count > (SIZE_T)MAXULONG / ElementSize) {
        return NULL;
    }
    PVOID memory = ExAllocatePoolWithTag(PagedPool, Count * ElementSize, TOPOLOGY_POOL_TAG);
    if (memory != NULL) {
        RtlZeroMemory(memory, Count * ElementSize);
    }
    return memory;
}

static NTSTATUS NewObjectEntry(IUacObject* Object, PTOPOLOGY_OBJECT_ENTRY* Entry) {
    *Entry = static_cast<PTOPOLOGY_OBJECT_ENTRY>(
        AllocateTopologyArray(1, sizeof(TOPOLOGY_OBJECT_ENTRY)));
    if (*Entry == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Object->AddRef();
    (*Entry)->Object = Object;
    return STATUS_SUCCESS;
}

// Lists every input and output terminal object that answers IUacTerminal: streaming
// terminals at the head (so in reverse HAL order), the others at the tail. PASSIVE_LEVEL.
// STATUS_INSUFFICIENT_RESOURCES when an entry cannot be allocated.
NTSTATUS CMiniportTopology::CollectTerminals() {
    PAGED_CODE();
    ULONG count = m_pAdapter->GetObjectCount();
    for (ULONG index = 0; index < count; ++index) {
        IUacObject* object = NULL;
        if (!NT_SUCCESS(m_pAdapter->GetObject(index, &object)) || object == NULL) {
            continue;
        }
        ULONG type = object->GetType();
        if (type != UAC_OBJECT_TYPE_INPUT_TERMINAL && type != UAC_OBJECT_TYPE_OUTPUT_TERMINAL) {
            continue;
        }
        IUacTerminal* terminal = NULL;
        if (!NT_SUCCESS(
                object->QueryInterface(IID_IUacTerminal, reinterpret_cast<PVOID*>(&terminal)))) {
            continue;
        }
        ULONG kind = TERMINAL_KIND_STREAM;
        NTSTATUS status = terminal->GetKind(&kind);
        terminal->Release();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        PTOPOLOGY_OBJECT_ENTRY entry = NULL;
        status = NewObjectEntry(object, &entry);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (kind == TERMINAL_KIND_STREAM) {
            InsertHeadList(&m_TerminalList, &entry->ListEntry);
        } else {
            InsertTailList(&m_TerminalList, &entry->ListEntry);
        }
        ++m_ulPinCount;
    }
    return STATUS_SUCCESS;
}

// Lists every object that is neither a terminal nor a clock, each at the head, so node
// indexes run in reverse HAL order. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES when an
// entry cannot be allocated.
NTSTATUS CMiniportTopology::CollectNodes() {
    PAGED_CODE();
    ULONG count = m_pAdapter->GetObjectCount();
    for (ULONG index = 0; index < count; ++index) {
        IUacObject* object = NULL;
        if (!NT_SUCCESS(m_pAdapter->GetObject(index, &object)) || object == NULL) {
            continue;
        }
        ULONG type = object->GetType();
        if (type == UAC_OBJECT_TYPE_INPUT_TERMINAL || type == UAC_OBJECT_TYPE_OUTPUT_TERMINAL ||
            type == UAC_OBJECT_TYPE_CLOCK) {
            continue;
        }
        PTOPOLOGY_OBJECT_ENTRY entry = NULL;
        NTSTATUS status = NewObjectEntry(object, &entry);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        InsertHeadList(&m_NodeList, &entry->ListEntry);
        ++m_ulNodeCount;
    }
    return STATUS_SUCCESS;
}

// Builds the descriptor with its pins, nodes, connections and three categories.
// PASSIVE_LEVEL. The first failing step's status; whatever of the description exists is
// then freed.
NTSTATUS CMiniportTopology::BuildFilterDescriptor() {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    m_pFilterDescriptor =
        static_cast<PPCFILTER_DESCRIPTOR>(AllocateTopologyArray(1, sizeof(PCFILTER_DESCRIPTOR)));
    if (m_pFilterDescriptor == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    m_pFilterDescriptor->Version = 0;
    m_pFilterDescriptor->AutomationTable = &AutomationTopologyFilter;
    status = BuildPinDescriptors();
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = BuildNodeDescriptors();
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = BuildConnections();
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = CopyConnections();
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    m_Categories[0] = KSCATEGORY_AUDIO;
    m_Categories[1] = KSCATEGORY_TOPOLOGY;
    m_Categories[2] = GUID_DEVINTERFACE_ENUM_PRIVATE;
    m_pFilterDescriptor->PinSize = sizeof(PCPIN_DESCRIPTOR);
    m_pFilterDescriptor->PinCount = m_ulPinCount;
    m_pFilterDescriptor->Pins = m_pPins;
    m_pFilterDescriptor->NodeSize = sizeof(PCNODE_DESCRIPTOR);
    m_pFilterDescriptor->NodeCount = m_ulNodeCount;
    m_pFilterDescriptor->Nodes = m_pNodes;
    m_pFilterDescriptor->ConnectionCount = m_ulConnectionCount;
    m_pFilterDescriptor->Connections = m_pConnections;
    m_pFilterDescriptor->CategoryCount = ARRAYSIZE(m_Categories);
    m_pFilterDescriptor->Categories = m_Categories;

Exit:
    if (!NT_SUCCESS(status)) {
        FreeDescription();
    }
    return status;
}

// One pin per terminal entry, in list order. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER
// for a kind without a pin category; STATUS_INSUFFICIENT_RESOURCES without the arrays.
NTSTATUS CMiniportTopology::BuildPinDescriptors() {
    PAGED_CODE();
    if (m_ulPinCount == 0) {
        return STATUS_SUCCESS;
    }
    m_pPins = static_cast<PPCPIN_DESCRIPTOR>(AllocateTopologyArray(m_ulPinCount, sizeof(*m_pPins)));
    m_pPinNames = static_cast<GUID*>(AllocateTopologyArray(m_ulPinCount, sizeof(GUID)));
    if (m_pPins == NULL || m_pPinNames == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG index = 0;
    for (PLIST_ENTRY link = m_TerminalList.Flink; link != &m_TerminalList;
         link = link->Flink, ++index) {
        PTOPOLOGY_OBJECT_ENTRY entry = CONTAINING_RECORD(link, TOPOLOGY_OBJECT_ENTRY, ListEntry);
        ULONG type = entry->Object->GetType();
        ULONG kind = TERMINAL_KIND_STEREO_MIX;
        IUacTerminal* terminal = NULL;
        if (NT_SUCCESS(entry->Object->QueryInterface(IID_IUacTerminal,
                                                     reinterpret_cast<PVOID*>(&terminal)))) {
            NTSTATUS status = terminal->GetKind(&kind);
            terminal->Release();
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        PPCPIN_DESCRIPTOR pin = &m_pPins[index];
        pin->KsPinDescriptor.DataRangesCount = ARRAYSIZE(g_TopologyPinRanges);
        pin->KsPinDescriptor.DataRanges = g_TopologyPinRanges;
        pin->KsPinDescriptor.DataFlow =
            type == UAC_OBJECT_TYPE_OUTPUT_TERMINAL ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
        pin->KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
        NTSTATUS status = SetPinCategoryAndName(index, type, kind, pin);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        entry->Index = index;
    }
    return STATUS_SUCCESS;
}

// Reads the 16-byte name of pin PinIndex from the setting Prefix_NN into the pin's own
// name slot. PASSIVE_LEVEL. FALSE when there is no such setting.
BOOLEAN CMiniportTopology::ReadPinName(ULONG PinIndex, PCWSTR Prefix) {
    PAGED_CODE();
    WCHAR valueName[TOPOLOGY_PIN_VALUE_NAME_CCH];
    if (!NT_SUCCESS(
            RtlStringCchPrintfW(valueName, ARRAYSIZE(valueName), L"%s_%02d", Prefix, PinIndex))) {
        return FALSE;
    }
    GUID name;
    RtlZeroMemory(&name, sizeof(name));
    if (!NT_SUCCESS(AccessSetting(m_pAdapter->GetDeviceObject(), SETTINGS_MODE_READ, &name,
                                  sizeof(name), valueName))) {
        return FALSE;
    }
    m_pPinNames[PinIndex] = name;
    return TRUE;
}

// Category and name of one pin by its terminal kind; names read from "Settings" apply
// only to the terminal type the kind names them for. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for a kind outside the table.
NTSTATUS CMiniportTopology::SetPinCategoryAndName(ULONG PinIndex, ULONG ObjectType, ULONG Kind,
                                                  PPCPIN_DESCRIPTOR Pin) {
    PAGED_CODE();
    const BOOLEAN output = ObjectType == UAC_OBJECT_TYPE_OUTPUT_TERMINAL ? TRUE : FALSE;
    const BOOLEAN vista = RtlIsNtDdiVersionAvailable(NTDDI_VISTA);
    const GUID* category = NULL;
    const GUID* name = NULL;
    const GUID* slot = &m_pPinNames[PinIndex];
    switch (Kind) {
    case TERMINAL_KIND_STREAM:
        category = &KSCATEGORY_AUDIO;
        break;
    case TERMINAL_KIND_SPEAKERS:
        category = &KSNODETYPE_SPEAKER;
        break;
    case TERMINAL_KIND_HEADPHONES:
        category = &KSNODETYPE_HEADPHONES;
        if (output && ReadPinName(PinIndex, L"HeadPhoneOutName")) {
            name = slot;
        }
        break;
    case TERMINAL_KIND_SPDIF:
        category = &KSNODETYPE_SPDIF_INTERFACE;
        if (output) {
            name = ReadPinName(PinIndex, L"SpdifOutName") ? slot : &TOPOLOGY_PIN_SPDIF_OUT;
        } else {
            name = ReadPinName(PinIndex, L"SpdifInName") ? slot : &TOPOLOGY_PIN_SPDIF_IN;
        }
        break;
    case TERMINAL_KIND_HDMI:
        category = &KSNODETYPE_HDMI_INTERFACE;
        name = &TOPOLOGY_PIN_HDMI;
        break;
    case TERMINAL_KIND_DISPLAYPORT:
        category = &KSNODETYPE_DISPLAYPORT_INTERFACE;
        name = &TOPOLOGY_PIN_DISPLAYPORT;
        break;
    case TERMINAL_KIND_LINE:
        category = &KSNODETYPE_LINE_CONNECTOR;
        if (!output && ReadPinName(PinIndex, L"LineInName")) {
            name = slot;
        }
        break;
    case TERMINAL_KIND_MICROPHONE:
        category = &KSNODETYPE_MICROPHONE;
        if (!output && ReadPinName(PinIndex, L"MicroPhoneInName")) {
            name = slot;
        }
        break;
    case TERMINAL_KIND_AUX:
        category = &KSNODETYPE_ANALOG_CONNECTOR;
        name = vista ? &TOPOLOGY_PIN_AUX : NULL;
        break;
    case TERMINAL_KIND_CD:
        category = &KSNODETYPE_CD_PLAYER;
        break;
    case TERMINAL_KIND_VIDEO:
        category = &KSNODETYPE_VIDEO_DISC_AUDIO;
        break;
    case TERMINAL_KIND_FRONT_MICROPHONE:
        category = &KSNODETYPE_DESKTOP_MICROPHONE;
        break;
    case TERMINAL_KIND_TELEPHONE:
        category = &KSNODETYPE_TELEPHONE;
        break;
    case TERMINAL_KIND_HANDSET:
        category = &KSNODETYPE_HANDSET;
        break;
    case TERMINAL_KIND_HEADSET:
        category = &KSNODETYPE_HEADSET;
        if (ReadPinName(PinIndex, output ? L"HeadSetOutName" : L"HeadSetInName")) {
            name = slot;
        }
        break;
    case TERMINAL_KIND_SPEAKERPHONE:
        category = &KSNODETYPE_SPEAKERPHONE_NO_ECHO_REDUCTION;
        break;
    case TERMINAL_KIND_STEREO_MIX:
        category = vista ? &KSNODETYPE_ANALOG_CONNECTOR : &TOPOLOGY_PIN_STEREO_MIX_CATEGORY;
        name = vista ? &TOPOLOGY_PIN_STEREO_MIX : NULL;
        break;
    case TERMINAL_KIND_FRONT_HEADPHONES:
        category = &KSNODETYPE_HEADPHONES;
        break;
    default:
        DbgPrint("%s refuses terminal kind %u\n", "CMiniportTopology::SetPinCategoryAndName", Kind);
        return STATUS_INVALID_PARAMETER;
    }
    Pin->KsPinDescriptor.Category = category;
    Pin->KsPinDescriptor.Name = name;
    return STATUS_SUCCESS;
}

// One node per node entry, in list order. PASSIVE_LEVEL. The status of the first node
// that cannot be described; STATUS_INSUFFICIENT_RESOURCES without the arrays.
NTSTATUS CMiniportTopology::BuildNodeDescriptors() {
    PAGED_CODE();
    if (m_ulNodeCount == 0) {
        return STATUS_SUCCESS;
    }
    m_pNodes =
        static_cast<PPCNODE_DESCRIPTOR>(AllocateTopologyArray(m_ulNodeCount, sizeof(*m_pNodes)));
    m_pNodeNames = static_cast<GUID*>(AllocateTopologyArray(m_ulNodeCount, sizeof(GUID)));
    if (m_pNodes == NULL || m_pNodeNames == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG index = 0;
    for (PLIST_ENTRY link = m_NodeList.Flink; link != &m_NodeList; link = link->Flink, ++index) {
        PTOPOLOGY_OBJECT_ENTRY entry = CONTAINING_RECORD(link, TOPOLOGY_OBJECT_ENTRY, ListEntry);
        NTSTATUS status = SetNodeDescriptor(index, entry->Object, &m_pNodes[index]);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        entry->Index = index;
    }
    return STATUS_SUCCESS;
}

// Type, table and name of one node by its object's type. Effect and type-24 objects
// report their own node name into the node's slot. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for a type without a node; the object's status when it cannot
// report its name.
NTSTATUS CMiniportTopology::SetNodeDescriptor(ULONG NodeIndex, IUacObject* Object,
                                              PPCNODE_DESCRIPTOR Node) {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    GUID* slot = &m_pNodeNames[NodeIndex];
    Node->Flags = 0;
    Node->AutomationTable = NULL;
    Node->Type = NULL;
    Node->Name = NULL;
    ULONG type = Object->GetType();
    switch (type) {
    case UAC_OBJECT_TYPE_MUTE:
        Node->Type = &KSNODETYPE_MUTE;
        Node->AutomationTable = &AutomationMute;
        break;
    case UAC_OBJECT_TYPE_VOLUME:
        Node->Type = &KSNODETYPE_VOLUME;
        Node->AutomationTable = &AutomationVolume;
        break;
    case UAC_OBJECT_TYPE_SELECTOR:
        if (Object->GetSourceCount() > 1) {
            Node->Type = &KSNODETYPE_MUX;
            Node->AutomationTable = &AutomationMux;
        } else {
            Node->Type = &KSNODETYPE_DEV_SPECIFIC;
            Node->AutomationTable = &AutomationSelectorSingle;
            Node->Name = &KSNODETYPE_DEV_SPECIFIC;
        }
        break;
    case UAC_OBJECT_TYPE_MIXER:
        Node->Type = &KSNODETYPE_SUM;
        break;
    case UAC_OBJECT_TYPE_AGC:
        Node->Type = &KSNODETYPE_AGC;
        Node->AutomationTable = &AutomationAgc;
        break;
    case UAC_OBJECT_TYPE_LOUDNESS:
        Node->Type = &KSNODETYPE_LOUDNESS;
        Node->AutomationTable = &AutomationLoudness;
        break;
    case UAC_OBJECT_TYPE_DEVICE_LEVEL:
        Node->Type = &KSNODETYPE_DEV_SPECIFIC;
        Node->AutomationTable = &AutomationDevSpecific;
        Node->Name = &TOPOLOGY_NODE_DEVICE_LEVEL;
        break;
    case UAC_OBJECT_TYPE_BASS:
        Node->Type = &KSNODETYPE_TONE;
        Node->AutomationTable = &AutomationTone;
        Node->Name = &KSAUDFNAME_BASS;
        break;
    case UAC_OBJECT_TYPE_MID:
        Node->Type = &KSNODETYPE_TONE;
        Node->AutomationTable = &AutomationTone;
        Node->Name = &TOPOLOGY_NODE_MIDRANGE;
        break;
    case UAC_OBJECT_TYPE_TREBLE:
        Node->Type = &KSNODETYPE_TONE;
        Node->AutomationTable = &AutomationTone;
        Node->Name = &KSAUDFNAME_TREBLE;
        break;
    case UAC_OBJECT_TYPE_CONNECTOR:
        Node->Type = &KSNODETYPE_DEV_SPECIFIC;
        Node->AutomationTable = &AutomationConnector;
        Node->Name = &TOPOLOGY_NODE_CONNECTOR;
        break;
    case UAC_OBJECT_TYPE_TYPE15:
        Node->Type = &KSNODETYPE_DEV_SPECIFIC;
        Node->AutomationTable = &AutomationDevSpecific;
        Node->Name = &TOPOLOGY_NODE_TYPE15;
        break;
    case UAC_OBJECT_TYPE_TYPE16:
        Node->Type = &KSNODETYPE_VOLUME;
        Node->AutomationTable = &AutomationVolume;
        Node->Name = &TOPOLOGY_NODE_TYPE16;
        break;
    case UAC_OBJECT_TYPE_TYPE17:
        Node->Type = &KSNODETYPE_DEV_SPECIFIC;
        Node->AutomationTable = &AutomationDevSpecific;
        Node->Name = &TOPOLOGY_NODE_TYPE17;
        break;
    case UAC_OBJECT_TYPE_DEVICE_SWITCH:
    case UAC_OBJECT_TYPE_TYPE19:
        Node->Type = &KSNODETYPE_DEV_SPECIFIC;
        Node->AutomationTable = &AutomationDevSpecific;
        Node->Name = &TOPOLOGY_NODE_DEVICE_SWITCH;
        break;
    case UAC_OBJECT_TYPE_TYPE20:
        Node->Type = &KSNODETYPE_DEV_SPECIFIC;
        Node->AutomationTable = &AutomationParameterBlock;
        Node->Name = &KSPROPSETID_ParameterBlock;
        break;
    case UAC_OBJECT_TYPE_SOFT_SWITCH:
        Node->Type = &KSNODETYPE_DEV_SPECIFIC;
        Node->AutomationTable = &AutomationDevSpecific;
        Node->Name = &TOPOLOGY_NODE_SOFT_SWITCH;
        break;
    case UAC_OBJECT_TYPE_EFFECT: {
        IUacEffect* effect = NULL;
        status = Object->QueryInterface(IID_IUacEffect, reinterpret_cast<PVOID*>(&effect));
        if (!NT_SUCCESS(status)) {
            break;
        }
        status = effect->GetNodeType(slot);
        effect->Release();
        Node->Type = &KSNODETYPE_DEV_SPECIFIC;
        Node->AutomationTable = &AutomationEffect;
        Node->Name = slot;
        break;
    }
    case UAC_OBJECT_TYPE_TYPE24: {
        IUacType24* vendor = NULL;
        status = Object->QueryInterface(IID_IUacType24, reinterpret_cast<PVOID*>(&vendor));
        if (!NT_SUCCESS(status)) {
            break;
        }
        status = vendor->GetNodeName(slot);
        vendor->Release();
        Node->Type = &KSNODETYPE_DEV_SPECIFIC;
        Node->AutomationTable = &AutomationEffect;
        Node->Name = slot;
        break;
    }
    default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s cannot describe object type %u: 0x%x\n",
                 "CMiniportTopology::SetNodeDescriptor", type, status);
    }
    return status;
}

// Adds a connection unless the same four values are already listed, so a node that
// several paths share is connected once. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES
// without an entry.
NTSTATUS CMiniportTopology::AddConnection(ULONG FromNode, ULONG FromNodePin, ULONG ToNode,
                                          ULONG ToNodePin) {
    PAGED_CODE();
    for (PLIST_ENTRY link = m_ConnectionList.Flink; link != &m_ConnectionList; link = link->Flink) {
        PPCCONNECTION_DESCRIPTOR known =
            &CONTAINING_RECORD(link, TOPOLOGY_CONNECTION_ENTRY, ListEntry)->Connection;
        if (known->FromNode == FromNode && known->FromNodePin == FromNodePin &&
            known->ToNode == ToNode && known->ToNodePin == ToNodePin) {
            return STATUS_SUCCESS;
        }
    }
    PTOPOLOGY_CONNECTION_ENTRY entry = static_cast<PTOPOLOGY_CONNECTION_ENTRY>(
        AllocateTopologyArray(1, sizeof(TOPOLOGY_CONNECTION_ENTRY)));
    if (entry == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->Connection.FromNode = FromNode;
    entry->Connection.FromNodePin = FromNodePin;
    entry->Connection.ToNode = ToNode;
    entry->Connection.ToNodePin = ToNodePin;
    InsertHeadList(&m_ConnectionList, &entry->ListEntry);
    ++m_ulConnectionCount;
    return STATUS_SUCCESS;
}

// Connects each output terminal to the node or terminal that feeds it, and every node
// upstream of it. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL without an output terminal, for an
// output terminal whose source is neither a node nor a terminal, and for a cycle among
// the nodes; otherwise the first failure of a node's connections.
NTSTATUS CMiniportTopology::BuildConnections() {
    PAGED_CODE();
    if (m_ulNodeCount != 0) {
        m_pucNodeWalk = static_cast<PUCHAR>(AllocateTopologyArray(m_ulNodeCount, sizeof(UCHAR)));
        if (m_pucNodeWalk == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    NTSTATUS status = WalkOutputTerminals();
    if (m_pucNodeWalk != NULL) {
        ExFreePoolWithTag(m_pucNodeWalk, TOPOLOGY_POOL_TAG);
        m_pucNodeWalk = NULL;
    }
    return status;
}

// BuildConnections' walk, with the node walk states allocated. PASSIVE_LEVEL.
NTSTATUS CMiniportTopology::WalkOutputTerminals() {
    PAGED_CODE();
    BOOLEAN first = TRUE;
    for (PLIST_ENTRY link = m_TerminalList.Flink; link != &m_TerminalList; link = link->Flink) {
        PTOPOLOGY_OBJECT_ENTRY output = CONTAINING_RECORD(link, TOPOLOGY_OBJECT_ENTRY, ListEntry);
        if (output->Object->GetType() != UAC_OBJECT_TYPE_OUTPUT_TERMINAL) {
            continue;
        }
        IUacTerminal* terminal = NULL;
        if (!NT_SUCCESS(output->Object->QueryInterface(IID_IUacTerminal,
                                                       reinterpret_cast<PVOID*>(&terminal)))) {
            return first ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
        }
        terminal->Release();
        first = FALSE;
        // A terminal without a source leaves no id to follow.
        ULONG sourceId = 0;
        ULONG sourceCount = 1;
        NTSTATUS status = output->Object->GetSources(&sourceCount, &sourceId);
        if (!NT_SUCCESS(status) || sourceCount == 0) {
            return STATUS_UNSUCCESSFUL;
        }
        PTOPOLOGY_OBJECT_ENTRY node = FindNodeByObject(sourceId);
        if (node != NULL) {
            status = AddNodeConnections(node);
            if (NT_SUCCESS(status)) {
                status = AddConnection(node->Index, 0, PCFILTER_NODE, output->Index);
            }
        } else {
            PTOPOLOGY_OBJECT_ENTRY source = FindTerminalByObject(sourceId);
            if (source == NULL) {
                return STATUS_UNSUCCESSFUL;
            }
            status = AddConnection(PCFILTER_NODE, source->Index, PCFILTER_NODE, output->Index);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return first ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// Connects a node's inputs to their sources, recursing into source nodes once each: a
// node met again while its own sources are being walked closes a cycle, and the build
// fails. A source found neither among the nodes nor among the terminals ends this node's
// inputs; below the first level that leaves what was found and the walk goes on.
// PASSIVE_LEVEL. STATUS_UNSUCCESSFUL for an unknown source or a cycle,
// STATUS_INSUFFICIENT_RESOURCES without memory.
NTSTATUS CMiniportTopology::AddNodeConnections(PTOPOLOGY_OBJECT_ENTRY Node) {
    PAGED_CODE();
    if (m_pucNodeWalk[Node->Index] == TOPOLOGY_WALK_OPEN) {
        m_bCycle = TRUE;
        return STATUS_UNSUCCESSFUL;
    }
    if (m_pucNodeWalk[Node->Index] == TOPOLOGY_WALK_DONE) {
        return STATUS_SUCCESS;
    }
    m_pucNodeWalk[Node->Index] = TOPOLOGY_WALK_OPEN;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG sourceCount = Node->Object->GetSourceCount();
    PULONG sources = NULL;
    if (sourceCount == 0) {
        // A source-less node stands for the terminal that carries its own id.
        PTOPOLOGY_OBJECT_ENTRY terminal = FindTerminalByObject(Node->Object->GetId());
        status = terminal != NULL ? AddConnection(PCFILTER_NODE, terminal->Index, Node->Index, 1)
                                  : STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    sources = static_cast<PULONG>(AllocateTopologyArray(sourceCount, sizeof(ULONG)));
    if (sources == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    status = Node->Object->GetSources(&sourceCount, sources);
    for (ULONG i = 0; NT_SUCCESS(status) && i < sourceCount; ++i) {
        PTOPOLOGY_OBJECT_ENTRY source = FindNodeByObject(sources[i]);
        if (source != NULL) {
            NTSTATUS upstream = AddNodeConnections(source);
            if (m_bCycle || upstream == STATUS_INSUFFICIENT_RESOURCES) {
                status = upstream;
                break;
            }
            status = AddConnection(source->Index, 0, Node->Index, i + 1);
            continue;
        }
        source = FindTerminalByObject(sources[i]);
        if (source == NULL) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        status = AddConnection(PCFILTER_NODE, source->Index, Node->Index, i + 1);
    }

Exit:
    if (sources != NULL) {
        ExFreePoolWithTag(sources, TOPOLOGY_POOL_TAG);
    }
    m_pucNodeWalk[Node->Index] = TOPOLOGY_WALK_DONE;
    return status;
}

// Copies the connection list, newest first, into the array the descriptor points to.
// PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES without the array.
NTSTATUS CMiniportTopology::CopyConnections() {
    PAGED_CODE();
    if (m_ulConnectionCount == 0) {
        return STATUS_SUCCESS;
    }
    m_pConnections = static_cast<PPCCONNECTION_DESCRIPTOR>(
        AllocateTopologyArray(m_ulConnectionCount, sizeof(PCCONNECTION_DESCRIPTOR)));
    if (m_pConnections == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG index = 0;
    for (PLIST_ENTRY link = m_ConnectionList.Flink; link != &m_ConnectionList; link = link->Flink) {
        m_pConnections[index++] =
            CONTAINING_RECORD(link, TOPOLOGY_CONNECTION_ENTRY, ListEntry)->Connection;
    }
    return STATUS_SUCCESS;
}
