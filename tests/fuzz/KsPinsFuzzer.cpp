// Pin creation under libFuzzer: on the driver started on the simulated headset (kept
// from one input to the next, see KeptDevice.h), each input asks every filter the
// driver registers (the wave filters and GlobalTopo) for pins: the pin id, interface,
// medium, connection format and the attribute list after it all come from the input,
// and the request may be cut short. A pin that opens is read, run for a moment or
// stopped, then closed. The request is exactly as long as it says, so a read past it is
// a sanitizer report; the host also fails the input on a verifier report or pool left
// behind.
//
// Input: one record per pin request, its fields in this order:
//   filter (byte, modulo the filters found), pin id (byte; 0xFF for a ULONG from the
//   input), connection (byte: bit 0 a standard streaming interface, else its GUID and id
//   from the input; bit 1 the standard medium, else its GUID and id from the input),
//   format (byte: 0 extensible, 1 plain PCM, each from a channels byte, a rate choice
//   byte (48000, 44100 or a ULONG from the input) and a bits byte; otherwise a length
//   byte and that many bytes as the whole format), attributes (byte: bit 0 sets
//   KSDATAFORMAT_ATTRIBUTES; bits 1-2 the list after the format: none, a RAW mode list,
//   a header from the input (Size word, Count byte) with a length byte and that many
//   bytes after it, or a length byte and that many bytes alone), a byte whose non-zero
//   value cuts the request to that many bytes, and what to do with a pin that opens
//   (byte: 0 close it, 1 read its format and state, 2 pause and stop it, 3 run it for a
//   millisecond and stop it).
#include "DriverBench.h"
#include "FuzzTarget.h"
#include "KeptDevice.h"

#include "miniports/KsSignalProcessingMode.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostIo.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"

#include <ksmedia.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr char16_t kPinObjectName[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}\\";

void Append(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
}

// The standard interface or medium, or a set GUID and id from the input.
KSIDENTIFIER ReadIdentifier(fuzz::Reader& reader, bool standard, const GUID& set, ULONG id) {
    KSIDENTIFIER identifier = {};
    if (standard) {
        identifier.Set = set;
        identifier.Id = id;
        return identifier;
    }
    std::vector<uint8_t> bytes = reader.Bytes(sizeof(GUID));
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<uint8_t*>(&identifier.Set));
    identifier.Id = reader.Long();
    return identifier;
}

// The connection format: a wave format the input describes, or the input's own bytes.
std::vector<uint8_t> ReadFormat(fuzz::Reader& reader) {
    uint8_t kind = reader.Byte();
    if (kind > 1) {
        return reader.Bytes(reader.Byte());
    }
    uint16_t channels = reader.Byte();
    uint8_t rateChoice = reader.Byte() % 3;
    uint32_t rate = rateChoice == 0 ? 48000 : rateChoice == 1 ? 44100 : reader.Long();
    uint16_t bits = reader.Byte();
    return kind == 0 ? host::WaveFormatExtensible(channels, rate, bits)
                     : host::WaveFormatPcm(channels, rate, bits);
}

// The attribute list after the format, at its 8-byte boundary.
void AppendAttributes(fuzz::Reader& reader, std::vector<uint8_t>& format) {
    uint8_t choice = reader.Byte();
    if ((choice & 1) != 0 && format.size() >= sizeof(KSDATAFORMAT)) {
        reinterpret_cast<KSDATAFORMAT*>(format.data())->Flags |= KSDATAFORMAT_ATTRIBUTES;
    }
    std::vector<uint8_t> list;
    switch ((choice >> 1) & 3) {
    case 0:
        return;
    case 1: {
        KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE mode = {};
        mode.AttributeHeader.Size = sizeof(mode);
        mode.AttributeHeader.Attribute = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE;
        mode.SignalProcessingMode = AUDIO_SIGNALPROCESSINGMODE_RAW;
        KSMULTIPLE_ITEM header = {ULONG(sizeof(header) + sizeof(mode)), 1};
        list = host::BytesOf(header);
        Append(list, host::BytesOf(mode));
        break;
    }
    case 2: {
        KSMULTIPLE_ITEM header = {reader.Word(), reader.Byte()};
        list = host::BytesOf(header);
        Append(list, reader.Bytes(reader.Byte()));
        break;
    }
    default:
        list = reader.Bytes(reader.Byte());
        break;
    }
    format.resize((format.size() + 7) & ~size_t(7), 0);
    Append(format, list);
}

NTSTATUS SetState(host::UserProcess& process, HANDLE pin, KSSTATE state) {
    KSPROPERTY property = {};
    property.Set = KSPROPSETID_Connection;
    property.Id = KSPROPERTY_CONNECTION_STATE;
    property.Flags = KSPROPERTY_TYPE_SET;
    return process
        .DeviceIoControl(pin, IOCTL_KS_PROPERTY, &property, sizeof(property), &state, sizeof(state))
        .status;
}

// Reads a property of the pin into a buffer of `size` bytes.
void Read(host::UserProcess& process, HANDLE pin, ULONG id, ULONG size) {
    KSPROPERTY property = {};
    property.Set = KSPROPSETID_Connection;
    property.Id = id;
    property.Flags = KSPROPERTY_TYPE_GET;
    std::vector<uint8_t> value(size);
    process.DeviceIoControl(pin, IOCTL_KS_PROPERTY, &property, sizeof(property), value.data(),
                            size);
}

void UsePin(host::UserProcess& process, HANDLE pin, uint8_t action) {
    switch (action % 4) {
    case 1:
        Read(process, pin, KSPROPERTY_CONNECTION_DATAFORMAT, 512);
        Read(process, pin, KSPROPERTY_CONNECTION_STATE, sizeof(KSSTATE));
        break;
    case 2:
        SetState(process, pin, KSSTATE_PAUSE);
        SetState(process, pin, KSSTATE_STOP);
        break;
    case 3:
        if (NT_SUCCESS(SetState(process, pin, KSSTATE_RUN))) {
            host::Clock::AdvanceMs(1);
        }
        SetState(process, pin, KSSTATE_STOP);
        break;
    default:
        break;
    }
}

// Sends the input's pin requests. A pin that opened may have changed what the driver or
// the device holds.
bool CreatePins(fuzz::Reader& reader, fuzz::FilterHandles& session) {
    if (session.FilterCount() == 0) {
        return false;
    }
    host::UserProcess& process = session.Client().Process();
    bool changed = false;
    for (int record = 0; record < 8 && reader.More(); ++record) {
        size_t filter = reader.Byte() % session.FilterCount();
        KSPIN_CONNECT connect = {};
        connect.PinId = reader.Byte();
        if (connect.PinId == 0xFF) {
            connect.PinId = reader.Long();
        }
        uint8_t connection = reader.Byte();
        connect.Interface = ReadIdentifier(reader, (connection & 1) != 0, KSINTERFACESETID_Standard,
                                           KSINTERFACE_STANDARD_STREAMING);
        connect.Medium = ReadIdentifier(reader, (connection & 2) != 0, KSMEDIUMSETID_Standard,
                                        KSMEDIUM_TYPE_ANYINSTANCE);
        connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
        connect.Priority.PrioritySubClass = 1;
        std::vector<uint8_t> format = ReadFormat(reader);
        AppendAttributes(reader, format);
        std::vector<uint8_t> parameters = host::BytesOf(connect);
        Append(parameters, format);
        uint8_t cut = reader.Byte();
        if (cut != 0 && cut < parameters.size()) {
            parameters.resize(cut);
        }
        uint8_t action = reader.Byte();
        HANDLE filterHandle =
            static_cast<host::UserProcessTransport&>(session.Filter(filter).Transport()).Handle();
        host::OpenResult pin = process.OpenRelative(filterHandle, kPinObjectName, parameters);
        if (NT_SUCCESS(pin.status)) {
            changed = true;
            UsePin(process, pin.handle, action);
            process.Close(pin.handle);
        }
    }
    return changed;
}

} // namespace

void FuzzPrepare() {
    fuzz::KeptDevice::Get().Prepare(
        [](fuzz::KeptDevice&) { return std::make_unique<fuzz::FilterHandles>(); });
}

void FuzzOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader reader(data, size);
    fuzz::KeptDevice::Get().Run<fuzz::FilterHandles>(
        [&](fuzz::FilterHandles& session) { return CreatePins(reader, session); });
}
