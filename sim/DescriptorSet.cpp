/*
 * Answers the descriptor set's queries, picks the speed to run a dumped device at, writes and
 * reads little-endian fields, converts between UTF-8 and UTF-16, and walks configuration bytes
 * without reading past them. ParseConfiguration drives WalkDescriptors with a callback that adds
 * each interface descriptor as an alternate setting and attaches the endpoints and class-specific
 * descriptors after it to that setting. HighSpeedEndpoint reparses every configuration this way on
 * each call. ChooseSpeed consults it only after the dump's printed speed and bcdUSB.
 */
#include "DescriptorSet.h"

#include <algorithm>
#include <cstdio>

namespace sim {

uint16_t DescriptorSet::DeviceField16(size_t offset) const {
    // A field needs both of its bytes: with a 10-byte device descriptor, ProductId (offset 10)
    // needs bytes 10 and 11, so 12 > 10 and it reads 0.
    if (offset + 2 > device.size()) {
        return 0;
    }
    return ReadU16(device.data() + offset);
}

std::optional<Bytes> DescriptorSet::StringDescriptor(uint8_t index) const {
    // A raw reply wins even for index 0, replacing the built language list.
    if (auto raw = rawStrings.find(index); raw != rawStrings.end()) {
        return raw->second;
    }
    if (index == 0) {
        if (languages.empty()) {
            return std::nullopt;
        }
        ByteWriter w;
        // 126 entries give bLength 2 + 252 = 254; 127 would need 256, which does not fit the
        // one-byte field.
        size_t count = std::min<size_t>(languages.size(), 126);
        w.U8(static_cast<uint32_t>(2 + 2 * count)).U8(desc::kString);
        for (size_t i = 0; i < count; ++i) {
            w.U16(languages[i]);
        }
        return w.Take();
    }
    auto it = strings.find(index);
    if (it == strings.end()) {
        return std::nullopt;
    }
    return MakeStringDescriptor(it->second);
}

UsbSpeed DescriptorSet::GuessSpeed() const {
    // Looks only at endpoints; unlike ChooseSpeed it ignores bcdUSB, bMaxPacketSize0 and the
    // dump's hints.
    return HighSpeedEndpoint().has_value() ? UsbSpeed::High : UsbSpeed::Full;
}

std::optional<std::string> DescriptorSet::HighSpeedEndpoint() const {
    for (const Bytes& config : configurations) {
        ConfigurationInfo info = ParseConfiguration(config);
        for (const AltSettingInfo& alt : info.altSettings) {
            for (const EndpointInfo& ep : alt.endpoints) {
                char address[8];
                std::snprintf(address, sizeof(address), "0x%02X", ep.address);
                std::string name = std::string("endpoint ") + address;
                // The first matching endpoint, across configurations in order, decides the reason
                // returned.
                if (ep.TransferType() == desc::kTransferIsochronous && ep.interval > 1) {
                    return name + " is isochronous with bInterval " + std::to_string(ep.interval);
                }
                // Bits 11 and 12 of wMaxPacketSize count extra transactions per microframe, e.g.
                // 0x1400 sets bit 12.
                if ((ep.maxPacketSize & 0x1800) != 0) {
                    return name + " has more than one transaction a microframe";
                }
                // The size is the low 11 bits: 0x0400 gives 1024, which is above 1023.
                if ((ep.maxPacketSize & 0x7FF) > 1023) {
                    return name + " takes " + std::to_string(ep.maxPacketSize & 0x7FF) +
                           "-byte packets";
                }
            }
        }
    }
    return std::nullopt;
}

SpeedChoice ChooseSpeed(const DescriptorSet& set, const SpeedHints& hints) {
    // The checks run in order and the first that applies decides, so the dump's own statement
    // overrides anything the descriptors suggest.
    if (hints.printed.has_value()) {
        return {*hints.printed, "lsusb printed \"" + hints.printedLine + "\""};
    }
    uint16_t bcdUsb = set.DeviceField16(2);
    // The empty check is needed because DeviceField16 returns 0 without a device, which would
    // otherwise pass as bcdUSB below 0x0200; 0x0110 prints as "1.10".
    if (!set.device.empty() && bcdUsb < 0x0200) {
        char version[16];
        std::snprintf(version, sizeof(version), "%x.%02x", bcdUsb >> 8, bcdUsb & 0xFF);
        return {UsbSpeed::Full, std::string("bcdUSB ") + version + ": a USB 1 device"};
    }
    if (std::optional<std::string> endpoint = set.HighSpeedEndpoint()) {
        return {UsbSpeed::High, *endpoint + ", which only high speed allows"};
    }
    // Offset 7 is bMaxPacketSize0; a value of 8, say, picks full speed.
    if (set.device.size() > 7 && set.device[7] != 64) {
        return {UsbSpeed::Full, "bMaxPacketSize0 " + std::to_string(set.device[7]) +
                                    ", which high speed does not allow"};
    }
    // A qualifier counts only when nothing before it has decided.
    if (hints.qualifier) {
        return {UsbSpeed::High, "a Device Qualifier: the device runs at high speed"};
    }
    return {UsbSpeed::Full, "nothing in the descriptors needs high speed"};
}

ByteWriter& ByteWriter::U8(uint32_t v) {
    m_bytes.push_back(static_cast<uint8_t>(v));
    return *this;
}

ByteWriter& ByteWriter::U16(uint32_t v) {
    // Low byte first: U16(0x1234) appends 34 then 12; U8 keeps only the low 8 bits of what it is
    // given.
    return U8(v).U8(v >> 8);
}

ByteWriter& ByteWriter::U24(uint32_t v) {
    return U8(v).U8(v >> 8).U8(v >> 16);
}

ByteWriter& ByteWriter::U32(uint32_t v) {
    return U16(v).U16(v >> 16);
}

ByteWriter& ByteWriter::Append(const Bytes& b) {
    m_bytes.insert(m_bytes.end(), b.begin(), b.end());
    return *this;
}

uint16_t ReadU16(const uint8_t* p) {
    // The caller must make sure two bytes can be read at `p`.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t ReadU24(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16);
}

uint32_t ReadU32(const uint8_t* p) {
    return ReadU24(p) | (static_cast<uint32_t>(p[3]) << 24);
}

Bytes MakeStringDescriptor(const std::u16string& text) {
    size_t units = std::min<size_t>(text.size(), 126);
    ByteWriter w;
    w.U8(static_cast<uint32_t>(2 + 2 * units)).U8(desc::kString);
    for (size_t i = 0; i < units; ++i) {
        w.U16(text[i]);
    }
    return w.Take();
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // An unknown lead byte or a broken sequence yields U+FFFD for that character.
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0xFFFD;
        size_t extra = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        }
        ++i;
        // On a bad continuation byte the break skips the loop's increment, so `i` stays on that
        // byte and it is read again as a new lead.
        for (size_t k = 0; k < extra; ++k, ++i) {
            if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                cp = 0xFFFD;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        // U+1F600 gives 0xF600 after the subtraction, then 0xD800 + 0x3D = 0xD83D and 0xDC00 +
        // 0x200 = 0xDE00.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            // A four-byte form above 0x10FFFF becomes U+FFFD.
            out.push_back(static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        // A high surrogate joins only a following low one; a lone surrogate is written out as a
        // three-byte sequence of its own value.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

bool WalkDescriptors(const Bytes& bytes, const std::function<bool(const DescriptorRef&)>& visit) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        size_t remaining = bytes.size() - offset;
        // A single byte left over cannot hold bLength and bDescriptorType, so the walk fails
        // there.
        if (remaining < 2) {
            return false;
        }
        uint8_t length = bytes[offset];
        // bLength 0 would never advance the offset, and one above what remains would read past the
        // end; both end the walk as malformed.
        if (length < 2 || length > remaining) {
            return false;
        }
        DescriptorRef ref{offset, bytes.data() + offset, length, bytes[offset + 1]};
        if (!visit(ref)) {
            // An early stop by `visit` still counts as well formed.
            return true;
        }
        offset += length;
    }
    return true;
}

const AltSettingInfo* ConfigurationInfo::Find(uint8_t interfaceNumber,
                                              uint8_t alternateSetting) const {
    for (const AltSettingInfo& alt : altSettings) {
        // With duplicate pairs, the first in descriptor order is returned.
        if (alt.interfaceNumber == interfaceNumber && alt.alternateSetting == alternateSetting) {
            return &alt;
        }
    }
    return nullptr;
}

std::vector<uint8_t> ConfigurationInfo::InterfaceNumbers() const {
    std::vector<uint8_t> numbers;
    for (const AltSettingInfo& alt : altSettings) {
        // Keeps each number once, in order of first appearance: settings 0/0, 0/1, 1/0 give {0,
        // 1}.
        if (std::find(numbers.begin(), numbers.end(), alt.interfaceNumber) == numbers.end()) {
            numbers.push_back(alt.interfaceNumber);
        }
    }
    return numbers;
}

ConfigurationInfo ParseConfiguration(const Bytes& bytes) {
    ConfigurationInfo info;
    AltSettingInfo* current = nullptr;
    // On a bad bLength the walk stops and wellFormed is false, but what was gathered before it is
    // kept.
    info.wellFormed = WalkDescriptors(bytes, [&](const DescriptorRef& d) {
        switch (d.type) {
        case desc::kConfiguration:
            // Descriptors too short for the fields read here are skipped rather than read partly.
            if (d.length >= 6) {
                info.totalLength = ReadU16(d.data + 2);
                info.configurationValue = d.data[5];
            }
            break;
        case desc::kInterface:
            if (d.length >= 9) {
                AltSettingInfo alt;
                alt.interfaceNumber = d.data[2];
                alt.alternateSetting = d.data[3];
                alt.interfaceClass = d.data[5];
                alt.interfaceSubClass = d.data[6];
                alt.interfaceProtocol = d.data[7];
                info.altSettings.push_back(std::move(alt));
                // Points into the vector; the pointer is reset right after each push_back, so a
                // reallocation never leaves it stale for later endpoints.
                current = &info.altSettings.back();
            }
            break;
        case desc::kEndpoint:
            // Endpoints before any interface descriptor are dropped.
            if (current != nullptr && d.length >= 7) {
                EndpointInfo ep;
                ep.address = d.data[2];
                ep.attributes = d.data[3];
                ep.maxPacketSize = ReadU16(d.data + 4);
                ep.interval = d.data[6];
                current->endpoints.push_back(ep);
            }
            break;
        case desc::kCsInterface:
            if (current != nullptr) {
                // Each ref points into `bytes`, which is why those bytes must outlive the result.
                current->classSpecific.push_back(d);
            }
            break;
        default:
            break;
        }
        return true;
    });
    return info;
}

} // namespace sim
