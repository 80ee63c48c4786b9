// The maker's terminal requests and the jack descriptions they carry: the vendor jack
// list, the live jack state and the output-type requests of a UAC1 terminal, and the
// rule by which a jack reads as connected. Both terminal entities use them.
#pragma once
#include "framework/JackRecord.h"
#include "EntityRequest.h"

// Pool tag of the terminals' jack records and output-type arrays: "UA10" in memory.
#define UAC1_TERMINAL_TAG '01AU'

// The maker's terminal requests (vendor, interface recipient; wIndex = terminal id << 8
// | audio-control interface).
#define UAC1_TERMINAL_GET      0x81 // IN: jack list, jack state, current output type
#define UAC1_TERMINAL_SELECT   0x81 // OUT: select output type
#define UAC1_TERMINAL_LIST     0x86 // IN: output type count and list
#define UAC1_JACK_LIST_VALUE   0x02FF
#define UAC1_JACK_STATE_VALUE  0x0200
#define UAC1_OUTPUT_TYPE_VALUE 0x0800
#define UAC1_JACK_LIST_FIRST   9 // the first read: byte 0 is the jack count
#define UAC1_JACK_ENTRY_SIZE   8
#define UAC1_JACK_STATE_SIZE   6
#define UAC1_OUTPUT_TYPE_SIZE  6 // per entry of the output type list, after a USHORT count

// USB terminal type of a USB streaming terminal: it has no jacks and no output types.
#define UAC1_TERMINAL_USB_STREAMING 0x0101

// One of the maker's vendor requests to a terminal (Uac1EntityRequest).
inline NTSTATUS Uac1TerminalRequest(IUsbDevice* Device, UCHAR TerminalId, BOOLEAN In, UCHAR Request,
                                    USHORT Value, PVOID Buffer, USHORT Length,
                                    USHORT Required = 0) {
    return Uac1EntityRequest(Device, TerminalId, URB_FUNCTION_VENDOR_INTERFACE, In, Request, Value,
                             Buffer, Length, Required);
}

// The colour of a jack-list colour index as 0x00RRGGBB. Any IRQL.
ULONG Uac1JackColor(ULONG Index);

// Parses one 8-byte jack-list entry into a zeroed record. Any IRQL.
void Uac1ParseJackEntry(const UCHAR* Entry, PJACK_RECORD Record);

// Reads a terminal's jack list (the count, then the whole list) into a zeroed array of
// records from non-paged pool, tag "UA10". PASSIVE_LEVEL. A device that does not answer
// the first read, or reports no jack, gives success with no records. Otherwise
// STATUS_INSUFFICIENT_RESOURCES or the full read's failure, with nothing kept.
NTSTATUS Uac1ReadJackList(IUsbDevice* Device, UCHAR TerminalId, PJACK_RECORD* Records,
                          PULONG Count);

// Copies Count stored records into Copy with live presence: a jack is connected when
// its channel mapping shares a bit with the device's mask, or when it has no presence
// detection; IsConnected is written into both the stored record and the copy.
// PASSIVE_LEVEL. The jack state request's status (a failure reads as mask 0), turned
// into success by any jack without presence detection.
NTSTATUS Uac1ReportJackPresence(IUsbDevice* Device, UCHAR TerminalId, PJACK_RECORD Stored,
                                ULONG Count, PJACK_RECORD Copy);
