// The maker's jack descriptions: a jack-list entry on the wire becomes a JACK_RECORD,
// the jack list is read whole or not at all, and presence follows the jack state's mask
// except for jacks that cannot detect it.
#include "usb/objects/JackDescriptions.h"
#include "support/StubUsbDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace jack_description_tests {

using Bytes = std::vector<uint8_t>;

// The device below the terminal: answers vendor IN requests from a table keyed by
// (bRequest, wValue), cutting replies to wLength; an unknown request fails as a stall
// would. Records the wLength of every request.
class FakeUsbDevice : public StubUsbDevice {
public:
    STDMETHODIMP_(NTSTATUS) SubmitUrbSync(PURB urb) override {
        auto& r = urb->UrbControlVendorClassRequest;
        lengths.push_back(r.TransferBufferLength);
        indexes.push_back(r.Index);
        auto answer = replies.find({r.Request, r.Value});
        if (r.Hdr.Function != URB_FUNCTION_VENDOR_INTERFACE || answer == replies.end()) {
            return STATUS_UNSUCCESSFUL;
        }
        ULONG n =
            std::min<ULONG>(r.TransferBufferLength, static_cast<ULONG>(answer->second.size()));
        std::copy_n(answer->second.begin(), n, static_cast<uint8_t*>(r.TransferBuffer));
        r.TransferBufferLength = n;
        return STATUS_SUCCESS;
    }

    void JackList(Bytes bytes) { replies[{0x81, 0x02FF}] = std::move(bytes); }
    void JackState(uint32_t mask) {
        replies[{0x81, 0x0200}] = {
            1, uint8_t(mask), uint8_t(mask >> 8), uint8_t(mask >> 16), uint8_t(mask >> 24), 0};
    }

    std::map<std::pair<UCHAR, USHORT>, Bytes> replies;
    std::vector<ULONG> lengths;
    std::vector<USHORT> indexes;
};

// One 8-byte entry: channel mapping, then bytes 4 to 7 as the device sends them.
Bytes Entry(uint32_t mapping, uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7) {
    return {uint8_t(mapping),
            uint8_t(mapping >> 8),
            uint8_t(mapping >> 16),
            uint8_t(mapping >> 24),
            b4,
            b5,
            b6,
            b7};
}

JACK_RECORD Parse(const Bytes& entry) {
    JACK_RECORD record;
    std::fill_n(reinterpret_cast<uint8_t*>(&record), sizeof(record), 0xCC);
    Uac1ParseJackEntry(entry.data(), &record);
    return record;
}

TEST(JackEntry, ConfigurationWordGivesColourPresenceConnectionAndLocations) {
    // Bytes 4-7 = 00 1F 02 41: colour index 1, no presence detection, connection type 2,
    // geometric location 1, general location 4.
    JACK_RECORD r = Parse(Entry(0x3, 0x00, 0x1F, 0x02, 0x41));
    EXPECT_EQ(r.ChannelMapping, 0x3u);
    EXPECT_EQ(r.Color, 0x000000u) << "black";
    EXPECT_EQ(r.ConnectionType, 2u);
    EXPECT_EQ(r.GeoLocation, 1u);
    EXPECT_EQ(r.GenLocation, 4u);
    EXPECT_EQ(r.IsConnected, 1u) << "no presence detection reads as connected";
    EXPECT_EQ(r.PresenceDetect, 0u);
    EXPECT_EQ(r.PortConnection, 0u);
    EXPECT_EQ(r.CapabilityFlags, 0u);

    JACK_RECORD detected = Parse(Entry(0x4, 0xAB, 0x90, 0x01, 0x02));
    EXPECT_EQ(detected.Color, 0xFF0080u) << "pink";
    EXPECT_EQ(detected.IsConnected, 0u) << "byte 4 is not interpreted";
    EXPECT_EQ(detected.PresenceDetect, 1u);
}

TEST(JackEntry, ColourTableCoversEveryIndex) {
    const uint32_t expected[16] = {0x000000, 0x000000, 0x808080, 0x0000FF, 0x00FF00, 0xFF0000,
                                   0xFF8000, 0xFFFF00, 0x800080, 0xFF0080, 0x000000, 0x000000,
                                   0x000000, 0x000000, 0xFFFFFF, 0x000000};
    for (ULONG index = 0; index < 16; ++index) {
        EXPECT_EQ(Uac1JackColor(index), expected[index]) << "colour index " << index;
        EXPECT_EQ(Parse(Entry(1, 0, uint8_t(index << 4), 0, 0)).Color, expected[index]);
    }
}

class JackListRead : public ::testing::Test {
protected:
    void TearDown() override {
        if (records != nullptr) {
            ExFreePoolWithTag(records, UAC1_TERMINAL_TAG);
        }
    }
    NTSTATUS Read() { return Uac1ReadJackList(&device, 7, &records, &count); }

    FakeUsbDevice device;
    PJACK_RECORD records = nullptr;
    ULONG count = 99;
};

TEST_F(JackListRead, ReadsTheCountThenTheWholeListForTheTerminal) {
    Bytes list = {2};
    for (const Bytes& e : {Entry(0x3, 0, 0x10, 1, 0x02), Entry(0x4, 0, 0x91, 1, 0x02)}) {
        list.insert(list.end(), e.begin(), e.end());
    }
    device.JackList(list);
    ASSERT_EQ(Read(), STATUS_SUCCESS);
    EXPECT_EQ(device.lengths, (std::vector<ULONG>{9, 17})) << "first read, then 8 x 2 + 1";
    EXPECT_EQ(device.indexes.at(0), 0x0700) << "terminal 7 on interface 0";
    ASSERT_EQ(count, 2u);
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(records[0].ChannelMapping, 0x3u);
    EXPECT_EQ(records[0].PresenceDetect, 1u);
    EXPECT_EQ(records[1].ChannelMapping, 0x4u);
    EXPECT_EQ(records[1].PresenceDetect, 0u);
}

TEST_F(JackListRead, TerminalWithoutAnswerOrJacksHasNoJacks) {
    EXPECT_EQ(Read(), STATUS_SUCCESS) << "the device stalls the jack list";
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(records, nullptr);
    device.JackList({0, 0xFF, 0xFF});
    EXPECT_EQ(Read(), STATUS_SUCCESS) << "a count of 0";
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(records, nullptr);
}

TEST_F(JackListRead, ListThatDoesNotArriveWholeFailsAndKeepsNothing) {
    struct Case {
        const char* name;
        Bytes reply;
    };
    const Case cases[] = {
        {"ShortOfTheSecondEntry", Bytes{2, 3, 0, 0, 0, 0, 0x10, 1, 2, 4, 0}},
        {"CountAloneWithThreeJacks", Bytes{3}},
    };
    for (const Case& c : cases) {
        device.JackList(c.reply);
        EXPECT_EQ(Read(), STATUS_DEVICE_DATA_ERROR) << c.name;
        EXPECT_EQ(count, 0u) << c.name;
        EXPECT_EQ(records, nullptr) << c.name;
    }
}

// Two reads of one device that changes its count between them: the list is parsed
// only against the count it was sized for.
class ChangingCountDevice : public FakeUsbDevice {
public:
    STDMETHODIMP_(NTSTATUS) SubmitUrbSync(PURB urb) override {
        NTSTATUS status = FakeUsbDevice::SubmitUrbSync(urb);
        Bytes grown = {5};
        grown.resize(1 + 8 * 5, 0);
        JackList(grown);
        return status;
    }
};

TEST(JackListCount, ListWhoseCountDiffersFromTheFirstReadFails) {
    ChangingCountDevice device;
    Bytes one = {1};
    Bytes entry = Entry(0x3, 0, 0x10, 1, 2);
    one.insert(one.end(), entry.begin(), entry.end());
    device.JackList(one);
    PJACK_RECORD records = nullptr;
    ULONG count = 0;
    EXPECT_EQ(Uac1ReadJackList(&device, 3, &records, &count), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(records, nullptr);
}

// The presence rule on a mask of 0x3: mapping 0x1 shares a bit, 0x4 does not unless its
// jack cannot detect presence.
struct PresenceCase {
    const char* name;
    uint32_t mapping;
    ULONG presenceDetect;
    ULONG connected;
};

TEST(JackPresence, MaskConnectsJacksSharingABitAndJacksWithoutDetection) {
    const PresenceCase cases[] = {
        {"SharesBit0", 0x1, 1, 1},
        {"SharesNoBit", 0x4, 1, 0},
        {"NoDetectionOutsideTheMask", 0x4, 0, 1},
        {"Stereo", 0x3, 1, 1},
    };
    FakeUsbDevice device;
    device.JackState(0x00000003);
    std::vector<JACK_RECORD> stored(std::size(cases));
    for (size_t i = 0; i < stored.size(); ++i) {
        stored[i] = {};
        stored[i].ChannelMapping = cases[i].mapping;
        stored[i].PresenceDetect = cases[i].presenceDetect;
        stored[i].IsConnected = 1 - cases[i].connected; // the opposite, to be overwritten
    }
    std::vector<JACK_RECORD> copy(stored.size());
    EXPECT_EQ(Uac1ReportJackPresence(&device, 3, stored.data(), ULONG(stored.size()), copy.data()),
              STATUS_SUCCESS);
    for (size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(copy[i].IsConnected, cases[i].connected) << cases[i].name;
        EXPECT_EQ(stored[i].IsConnected, cases[i].connected) << cases[i].name << " (stored)";
        EXPECT_EQ(copy[i].ChannelMapping, cases[i].mapping) << cases[i].name;
    }
}

TEST(JackPresence, FailedStateReadsAsNothingConnectedUnlessAJackCannotDetect) {
    FakeUsbDevice device; // the jack state stalls
    JACK_RECORD detecting = {};
    detecting.ChannelMapping = 0x3;
    detecting.PresenceDetect = 1;
    detecting.IsConnected = 1;
    JACK_RECORD copy = {};
    EXPECT_EQ(Uac1ReportJackPresence(&device, 3, &detecting, 1, &copy), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(copy.IsConnected, 0u);

    JACK_RECORD jacks[2] = {detecting, {}};
    jacks[1].ChannelMapping = 0x4; // PresenceDetect 0: always connected
    JACK_RECORD copies[2] = {};
    EXPECT_EQ(Uac1ReportJackPresence(&device, 3, jacks, 2, copies), STATUS_SUCCESS);
    EXPECT_EQ(copies[0].IsConnected, 0u);
    EXPECT_EQ(copies[1].IsConnected, 1u);

    device.replies[{0x81, 0x0200}] = {1, 3, 0}; // a state cut short
    EXPECT_EQ(Uac1ReportJackPresence(&device, 3, &detecting, 1, &copy), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(copy.IsConnected, 0u) << "a short state is no mask";
}

} // namespace jack_description_tests
