/*
 * Reads the audio-streaming alternate settings out of a configuration descriptor and works out
 * isochronous packet timing. ParseStreamAltSettings walks the descriptors once: each
 * audio-streaming interface opens a candidate, its class-specific interface descriptors fill the
 * format, and the endpoint descriptors after them fill the data and feedback endpoints. A
 * candidate is kept only if, when the next interface or the end of the set arrives, it has a
 * usable format and a data endpoint. The timing helpers turn bInterval and the bus speed into
 * packets per second, bus slots and slots per packet.
 */
#include "StreamFormat.h"

#include <algorithm>

namespace sim {

// A non-empty discrete list decides on its own; otherwise the inclusive range applies, and 0 is
// refused even when lowerRate is 0.
bool StreamFormat::Supports(uint32_t rate) const {
    if (!rates.empty()) {
        return std::find(rates.begin(), rates.end(), rate) != rates.end();
    }
    return rate != 0 && rate >= lowerRate && rate <= upperRate;
}

std::vector<StreamAltSetting> ParseStreamAltSettings(const Bytes& configuration) {
    std::vector<StreamAltSetting> out;
    std::optional<StreamAltSetting> current; // the streaming alternate setting being read
    bool haveFormat = false;
    bool haveEndpoint = false;
    // Closes the open candidate, keeping it only with both a format and a data endpoint, and
    // clears the flags so that nothing carries over to the next interface.
    auto finish = [&] {
        if (current && haveFormat && haveEndpoint) {
            out.push_back(*current);
        }
        current.reset();
        haveFormat = haveEndpoint = false;
    };
    WalkDescriptors(configuration, [&](const DescriptorRef& d) {
        const uint8_t* p = d.data;
        switch (d.type) {
        case desc::kInterface:
            // Every interface descriptor ends the previous candidate, including one of another
            // class, so descriptors that follow a non-streaming interface attach to nothing.
            finish();
            if (d.length >= 9 && p[5] == desc::kClassAudio &&
                p[6] == desc::kSubclassAudioStreaming) {
                current.emplace();
                current->interfaceNumber = p[2];
                current->alternateSetting = p[3];
                current->uac2 = p[7] == 0x20;
            }
            break;
        case desc::kCsInterface:
            // Class-specific interface descriptors after the data endpoint belong to no format and
            // are skipped.
            if (!current || haveEndpoint) {
                break;
            }
            if (current->uac2) {
                // AS_GENERAL: bmFormats at 6, bNrChannels at 10; FORMAT_TYPE I: bSubslotSize
                // at 4, bBitResolution at 5.
                if (d.Subtype() == desc::kAsGeneral && d.length >= 16) {
                    current->terminalLink = p[3];
                    current->formats = ReadU32(p + 6);
                    current->format.channels = p[10];
                } else if (d.Subtype() == desc::kAsFormatType && d.length >= 6 && p[3] == 1 &&
                           !haveFormat) {
                    // The UAC2 format is usable only if AS_GENERAL came first and set the channel
                    // count. The range 1 to 0xFFFFFFFF lets Supports accept any nonzero rate,
                    // since the clock decides the rate.
                    StreamFormat& f = current->format;
                    f.subframeSize = p[4];
                    f.bitResolution = p[5];
                    f.lowerRate = 1;
                    f.upperRate = 0xFFFFFFFF;
                    haveFormat = f.channels != 0 && f.subframeSize != 0;
                }
            } else if (d.Subtype() == desc::kAsGeneral && d.length >= 7) {
                current->terminalLink = p[3];
                current->formatTag = ReadU16(p + 5);
            } else if (d.Subtype() == desc::kAsFormatType && d.length >= 8 && p[3] == 1 &&
                       !haveFormat) {
                // UAC1 FORMAT_TYPE I: bNrChannels, bSubframeSize and bBitResolution at 4 to 6,
                // then bSamFreqType at 7 and the rates as 3-byte values from 8.
                StreamFormat& f = current->format;
                f.channels = p[4];
                f.subframeSize = p[5];
                f.bitResolution = p[6];
                uint8_t count = p[7];
                // A count of 0 means a continuous range: lower and upper rates at 8 and 11, so 14
                // bytes are needed; a shorter descriptor leaves haveFormat false.
                if (count == 0) {
                    if (d.length < 14) {
                        break;
                    }
                    f.lowerRate = ReadU24(p + 8);
                    f.upperRate = ReadU24(p + 11);
                } else {
                    // The loop reads only as many rates as the length holds. For example, count 2
                    // in a 14-byte descriptor reads at 8 (11 <= 14) and at 11 (14 <= 14).
                    for (uint8_t i = 0; i < count && 8u + 3u * (i + 1u) <= d.length; ++i) {
                        f.rates.push_back(ReadU24(p + 8 + 3 * i));
                    }
                }
                haveFormat = f.channels != 0 && f.subframeSize != 0 &&
                             (!f.rates.empty() || f.upperRate != 0);
            }
            break;
        case desc::kEndpoint:
            // The feedback test runs before the data-endpoint test so that the endpoint just taken
            // as data is not taken as feedback in the same call. It requires usage bits 5:4 equal
            // to 01 (feedback) and keeps only the first such endpoint.
            if (current && haveEndpoint && current->uac2 && d.length >= 7 &&
                (p[3] & desc::kTransferTypeMask) == desc::kTransferIsochronous &&
                (p[3] & 0x30) == 0x10 && current->feedback.address == 0) {
                EndpointInfo& ep = current->feedback;
                ep.address = p[2];
                ep.attributes = p[3];
                ep.maxPacketSize = ReadU16(p + 4);
                ep.interval = p[6];
            }
            // The first isochronous endpoint after the interface is the data endpoint, whatever
            // its direction.
            if (current && !haveEndpoint && d.length >= 7 &&
                (p[3] & desc::kTransferTypeMask) == desc::kTransferIsochronous) {
                EndpointInfo& ep = current->endpoint;
                ep.address = p[2];
                ep.attributes = p[3];
                ep.maxPacketSize = ReadU16(p + 4);
                ep.interval = p[6];
                haveEndpoint = true;
            }
            break;
        case desc::kCsEndpoint:
            // Only bmAttributes bit 0 is read, and only after the data endpoint is known.
            if (current && haveEndpoint && d.Subtype() == desc::kEpGeneral && d.length >= 4) {
                current->samplingFrequencyControl = (p[3] & 0x01) != 0;
            }
            break;
        default:
            break;
        }
        return true;
    });
    // Closes the last candidate, which no following interface ended.
    finish();
    return out;
}

uint32_t PacketsPerSecond(const EndpointInfo& endpoint, UsbSpeed speed) {
    // A bInterval of 0 is treated as 1. For example, high speed with bInterval 4 gives 8000 >> 3 =
    // 1000 packets per second.
    uint8_t interval = std::max<uint8_t>(endpoint.interval, 1);
    uint32_t perSecond = speed == UsbSpeed::High ? 8000u : 1000u;
    // The shift is capped at 15 and the result kept at least 1, so full speed with bInterval 16
    // gives 1000 >> 15 = 0, raised to 1.
    return std::max<uint32_t>(perSecond >> std::min<uint8_t>(interval - 1, 15), 1);
}

uint64_t PacketSlot(host::UsbFrameTime when, UsbSpeed speed) {
    // At high speed each frame holds 8 microframes; for example, frame 10, microframe 3 is slot
    // 83.
    return speed == UsbSpeed::High ? uint64_t(when.frame) * 8 + when.microframe : when.frame;
}

uint32_t SlotsPerPacket(const EndpointInfo& endpoint) {
    // For example, bInterval 4 gives 1 << 3 = 8 slots between packets; bInterval 0 counts as 1 and
    // gives 1.
    uint8_t interval = std::max<uint8_t>(endpoint.interval, 1);
    return 1u << std::min<uint8_t>(interval - 1, 15);
}

} // namespace sim
