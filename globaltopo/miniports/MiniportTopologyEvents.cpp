// KSEVENT_CONTROL_CHANGE of the topology nodes: enabling it through the port's event
// list, and raising it when the HAL reports that an object's value changed.
#include "MiniportTopology.h"

#include "framework/HalNotify.h"

// Adds an enabled control-change event to the port's list. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for a node index without a node or an unknown verb;
// STATUS_UNSUCCESSFUL for an ADD without an entry or before Init obtained the port events.
NTSTATUS CMiniportTopology::AudioControlChangeHandler(PPCEVENT_REQUEST EventRequest) {
    PAGED_CODE();
    CMiniportTopology* miniport = FromMajorTarget(EventRequest->MajorTarget);
    if (EventRequest->Node >= miniport->GetNodeCount()) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (EventRequest->Verb) {
    case PCEVENT_VERB_ADD:
        if (EventRequest->EventEntry == NULL || miniport->m_pPortEvents == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        miniport->m_pPortEvents->AddEventToEventList(EventRequest->EventEntry);
        return STATUS_SUCCESS;
    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT:
        // PortCls takes the entry off its list itself.
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Signals every control-change event enabled on node NodeIndex. PASSIVE_LEVEL.
void CMiniportTopology::GenerateNodeEvent(ULONG NodeIndex) {
    if (m_pPortEvents != NULL) {
        m_pPortEvents->GenerateEventList(const_cast<GUID*>(&KSEVENTSETID_AudioControlChange),
                                         KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, NodeIndex);
    }
}

// A HAL_NOTIFY of a changed object raises the event of the node that stands for it;
// records of other kinds and objects that are not nodes (terminals) raise nothing.
// PASSIVE_LEVEL.
void CMiniportTopology::GenerateControlChangeEvent(PVOID Notification) {
    PAGED_CODE();
    if (Notification == NULL) {
        return;
    }
    HAL_NOTIFY notify;
    RtlCopyMemory(&notify, Notification, sizeof(notify));
    if (notify.Kind != HAL_NOTIFY_CONTROL_CHANGE || notify.Reason != HAL_NOTIFY_CONTROL_CHANGE) {
        return;
    }
    PTOPOLOGY_OBJECT_ENTRY node = FindNodeByObject(notify.ObjectId);
    if (node != NULL) {
        GenerateNodeEvent(node->Index);
    }
}

void NTAPI TopologyHalCallback(PVOID CallbackContext, PVOID Argument1, PVOID Argument2) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Argument2);
    if (CallbackContext != NULL) {
        static_cast<CMiniportTopology*>(CallbackContext)->GenerateControlChangeEvent(Argument1);
    }
}
