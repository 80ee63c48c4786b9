// The maker's terminal requests and the jack descriptions they carry.
#include "JackDescriptions.h"

ULONG Uac1JackColor(ULONG Index) {
    // clang-format off
    static const ULONG colors[16] = {
        0x000000, 0x000000 /* black */, 0x808080 /* grey */,   0x0000FF /* blue */,
        0x00FF00 /* green */,           0xFF0000 /* red */,    0xFF8000 /* orange */,
        0xFFFF00 /* yellow */,          0x800080 /* purple */, 0xFF0080 /* pink */,
        0x000000, 0x000000, 0x000000, 0x000000, 0xFFFFFF /* white */, 0x000000,
    };
    // clang-format on
    return colors[Index & 0x0F];
}

const UAC_TERMINAL_PROTOCOL g_Uac1TerminalProtocol = {
    URB_FUNCTION_VENDOR_INTERFACE, // Function
    UAC1_TERMINAL_GET,             // GetRequest
    UAC1_TERMINAL_SELECT,          // SelectRequest
    UAC1_TERMINAL_LIST,            // ListRequest
    UAC1_TERMINAL_TAG,             // Tag
    FALSE,                         // JackListRequired
    FALSE,                         // CountsFromReply
    FALSE,                         // LivePresenceOnly
};

// Bytes 4-7 read as one little-endian word: presence nibble at bits 8-11, colour index
// 12-15, connection type 16-23, geometric location 24-27, general location 28-31.
void UacParseJackEntry(PCUAC_TERMINAL_PROTOCOL Protocol, const UCHAR* Entry, PJACK_RECORD Record) {
    RtlZeroMemory(Record, sizeof(*Record));
    Record->ChannelMapping =
        ULONG(Entry[0]) | ULONG(Entry[1]) << 8 | ULONG(Entry[2]) << 16 | ULONG(Entry[3]) << 24;
    Record->Color = Uac1JackColor(Entry[5] >> 4);
    Record->ConnectionType = Entry[6];
    Record->GeoLocation = Entry[7] & 0x0F;
    Record->GenLocation = Entry[7] >> 4;
    Record->PortConnection = 0;
    BOOLEAN nibble = (Entry[5] & 0x0F) != 0;
    if (Protocol->LivePresenceOnly) {
        Record->IsConnected = nibble ? 1 : 0;
        Record->PresenceDetect = 0;
    } else if (nibble) {
        // No presence detection: always connected.
        Record->IsConnected = 1;
        Record->PresenceDetect = 0;
    } else {
        Record->IsConnected = 0;
        Record->PresenceDetect = 1;
    }
}

NTSTATUS UacReadJackList(IUsbDevice* Device, PCUAC_TERMINAL_PROTOCOL Protocol, UCHAR TerminalId,
                         PJACK_RECORD* Records, PULONG Count) {
    PAGED_CODE();
    if (Records == NULL || Count == NULL || Protocol == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Records = NULL;
    *Count = 0;
    UCHAR first[UAC1_JACK_LIST_FIRST];
    // Only the count byte is parsed, so a reply of one byte is enough.
    NTSTATUS status = UacTerminalRequest(Device, Protocol, TerminalId, TRUE, Protocol->GetRequest,
                                         UAC1_JACK_LIST_VALUE, first, sizeof(first), 1);
    if (!NT_SUCCESS(status)) {
        return Protocol->JackListRequired ? status : STATUS_SUCCESS;
    }
    if (first[0] == 0) {
        return STATUS_SUCCESS; // a terminal without jacks
    }
    ULONG jacks = first[0];
    ULONG length = UAC1_JACK_ENTRY_SIZE * jacks + 1; // at most 2041: fits wLength
    PUCHAR reply =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, length, Protocol->Tag));
    PJACK_RECORD records = static_cast<PJACK_RECORD>(
        ExAllocatePoolWithTag(NonPagedPoolNx, jacks * sizeof(JACK_RECORD), Protocol->Tag));
    ULONG received = 0;
    if (reply == NULL || records == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        RtlZeroMemory(records, jacks * sizeof(JACK_RECORD));
        // Bounded by the reply, the count byte alone is enough; otherwise the list must
        // arrive whole.
        status = UacTerminalRequest(Device, Protocol, TerminalId, TRUE, Protocol->GetRequest,
                                    UAC1_JACK_LIST_VALUE, reply, static_cast<USHORT>(length),
                                    Protocol->CountsFromReply ? 1 : 0, &received);
    }
    if (NT_SUCCESS(status)) {
        if (Protocol->CountsFromReply) {
            // Never more entries than arrived, nor than either count byte announces.
            ULONG whole = (received - 1) / UAC1_JACK_ENTRY_SIZE;
            if (reply[0] < jacks) {
                jacks = reply[0];
            }
            if (whole < jacks) {
                jacks = whole;
            }
        } else if (reply[0] != jacks) {
            // The full reply must repeat the count it was sized for.
            status = STATUS_DEVICE_DATA_ERROR;
        }
    }
    if (NT_SUCCESS(status) && jacks != 0) {
        for (ULONG jack = 0; jack < jacks; ++jack) {
            UacParseJackEntry(Protocol, reply + 1 + UAC1_JACK_ENTRY_SIZE * jack, &records[jack]);
        }
        *Records = records;
        *Count = jacks;
        records = NULL;
    }
    if (reply != NULL) {
        ExFreePoolWithTag(reply, Protocol->Tag);
    }
    if (records != NULL) {
        ExFreePoolWithTag(records, Protocol->Tag);
    }
    return status;
}

NTSTATUS UacReportJackPresence(IUsbDevice* Device, PCUAC_TERMINAL_PROTOCOL Protocol,
                               UCHAR TerminalId, PJACK_RECORD Stored, ULONG Count,
                               PJACK_RECORD Copy) {
    PAGED_CODE();
    UCHAR state[UAC1_JACK_STATE_SIZE];
    NTSTATUS status = UacTerminalRequest(Device, Protocol, TerminalId, TRUE, Protocol->GetRequest,
                                         UAC1_JACK_STATE_VALUE, state, sizeof(state));
    ULONG mask = 0;
    if (NT_SUCCESS(status)) {
        mask =
            ULONG(state[1]) | ULONG(state[2]) << 8 | ULONG(state[3]) << 16 | ULONG(state[4]) << 24;
    }
    for (ULONG jack = 0; jack < Count; ++jack) {
        ULONG connected = 0;
        if ((Stored[jack].ChannelMapping & mask) != 0) {
            connected = 1;
        } else if (!Protocol->LivePresenceOnly && Stored[jack].PresenceDetect == 0) {
            connected = 1;
            status = STATUS_SUCCESS;
        }
        Stored[jack].IsConnected = connected;
        Copy[jack] = Stored[jack];
    }
    return status;
}
