// The maker's terminal requests and the jack descriptions they carry: the jack list, the
// live jack state and the output-type requests of a terminal, and the rule by which a
// jack reads as connected. A UAC1 terminal sends them as vendor requests, a UAC2
// terminal as class requests (CUR and RANGE); the protocol record of each class version
// says which, and how it reads the replies. The terminal entities of both use them.
#pragma once
#include "framework/JackRecord.h"
#include "EntityRequest.h"

// Pool tag of the UAC1 terminals' jack records and output-type arrays: "UA10" in memory.
#define UAC1_TERMINAL_TAG '01AU'

// The maker's terminal requests (wIndex = terminal id << 8 | audio-control interface).
#define UAC1_TERMINAL_GET      0x81 // UAC1 IN: jack list, jack state, current output type
#define UAC1_TERMINAL_SELECT   0x81 // UAC1 OUT: select output type
#define UAC1_TERMINAL_LIST     0x86 // UAC1 IN: output type count and list
#define UAC1_JACK_LIST_VALUE   0x02FF
#define UAC1_JACK_STATE_VALUE  0x0200
#define UAC1_OUTPUT_TYPE_VALUE 0x0800
#define UAC1_JACK_LIST_FIRST   9 // the first read: byte 0 is the jack count
#define UAC1_JACK_ENTRY_SIZE   8
#define UAC1_JACK_STATE_SIZE   6
#define UAC1_OUTPUT_TYPE_SIZE  6 // per entry of the output type list, after a USHORT count

// USB terminal type of a USB streaming terminal: it has no jacks and no output types.
#define UAC1_TERMINAL_USB_STREAMING 0x0101

// How a class version asks a terminal for its jacks and output types, and how it reads
// the answers.
typedef struct _UAC_TERMINAL_PROTOCOL {
    USHORT Function;     // URB_FUNCTION_VENDOR_INTERFACE or URB_FUNCTION_CLASS_INTERFACE
    UCHAR GetRequest;    // IN: jack list, jack state, current output type
    UCHAR SelectRequest; // OUT: select output type
    UCHAR ListRequest;   // IN: output type count and list
    ULONG Tag;           // pool tag of the jack records and the per-type arrays
    // A terminal that does not answer the first jack-list read fails (else it has no
    // jacks).
    BOOLEAN JackListRequired;
    // The jack count and the output-type count are bounded by the bytes the device sent
    // (else a reply shorter than its count is refused).
    BOOLEAN CountsFromReply;
    // A jack's presence nibble says whether it is connected and the live state alone
    // decides when jacks are asked for (else a non-zero nibble marks a jack without
    // presence detection, which always reads as connected).
    BOOLEAN LivePresenceOnly;
} UAC_TERMINAL_PROTOCOL, *PUAC_TERMINAL_PROTOCOL;
typedef const UAC_TERMINAL_PROTOCOL* PCUAC_TERMINAL_PROTOCOL;

// The UAC1 terminals': the maker's vendor requests.
extern const UAC_TERMINAL_PROTOCOL g_Uac1TerminalProtocol;

// One of the terminal requests of that protocol (Uac1EntityRequest). PASSIVE_LEVEL.
inline NTSTATUS UacTerminalRequest(IUsbDevice* Device, PCUAC_TERMINAL_PROTOCOL Protocol,
                                   UCHAR TerminalId, BOOLEAN In, UCHAR Request, USHORT Value,
                                   PVOID Buffer, USHORT Length, USHORT Required = 0,
                                   PULONG Received = NULL) {
    return Uac1EntityRequest(Device, TerminalId, Protocol->Function, In, Request, Value, Buffer,
                             Length, Required, Received);
}
inline NTSTATUS Uac1TerminalRequest(IUsbDevice* Device, UCHAR TerminalId, BOOLEAN In, UCHAR Request,
                                    USHORT Value, PVOID Buffer, USHORT Length,
                                    USHORT Required = 0) {
    return UacTerminalRequest(Device, &g_Uac1TerminalProtocol, TerminalId, In, Request, Value,
                              Buffer, Length, Required);
}

// The colour of a jack-list colour index as 0x00RRGGBB. Any IRQL.
ULONG Uac1JackColor(ULONG Index);

// Parses one 8-byte jack-list entry into a zeroed record, its presence nibble read as
// the protocol says. Any IRQL.
void UacParseJackEntry(PCUAC_TERMINAL_PROTOCOL Protocol, const UCHAR* Entry, PJACK_RECORD Record);
inline void Uac1ParseJackEntry(const UCHAR* Entry, PJACK_RECORD Record) {
    UacParseJackEntry(&g_Uac1TerminalProtocol, Entry, Record);
}

// Reads a terminal's jack list (the count, then the whole list) into a zeroed array of
// records from non-paged pool with the protocol's tag. PASSIVE_LEVEL. A device that
// reports no jack, or (unless the protocol requires the list) does not answer the first
// read, gives success with no records. Otherwise STATUS_INSUFFICIENT_RESOURCES or a
// read's failure, with nothing kept.
NTSTATUS UacReadJackList(IUsbDevice* Device, PCUAC_TERMINAL_PROTOCOL Protocol, UCHAR TerminalId,
                         PJACK_RECORD* Records, PULONG Count);
inline NTSTATUS Uac1ReadJackList(IUsbDevice* Device, UCHAR TerminalId, PJACK_RECORD* Records,
                                 PULONG Count) {
    return UacReadJackList(Device, &g_Uac1TerminalProtocol, TerminalId, Records, Count);
}

// Copies Count stored records into Copy with live presence: a jack is connected when
// its channel mapping shares a bit with the device's mask, or (UAC1) when it has no
// presence detection; IsConnected is written into both the stored record and the copy.
// PASSIVE_LEVEL. The jack state request's status (a failure reads as mask 0), which for
// UAC1 any jack without presence detection turns into success.
NTSTATUS UacReportJackPresence(IUsbDevice* Device, PCUAC_TERMINAL_PROTOCOL Protocol,
                               UCHAR TerminalId, PJACK_RECORD Stored, ULONG Count,
                               PJACK_RECORD Copy);
inline NTSTATUS Uac1ReportJackPresence(IUsbDevice* Device, UCHAR TerminalId, PJACK_RECORD Stored,
                                       ULONG Count, PJACK_RECORD Copy) {
    return UacReportJackPresence(Device, &g_Uac1TerminalProtocol, TerminalId, Stored, Count, Copy);
}
