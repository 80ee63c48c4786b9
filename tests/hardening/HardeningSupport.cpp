// The hardening bench.
#include "HardeningSupport.h"

#include "adapter/AdapterCreators.h"
#include "framework/IMiniportUpdate.h"
#include "miniports/MiniportWaveCyclic.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostThread.h"
#include "portcls/host/HostPortCls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace hardening_test {

namespace {

// Uses at(0), so a set without configurations throws std::out_of_range here rather than reading
// past the vector.
Bytes& Config(DescriptorSet& set) {
    return set.configurations.at(0);
}

// Calls visit(offset, bytes) for each descriptor whose header fits; false when a
// header does not.
template <class Visit> bool EachDescriptor(const Bytes& config, Visit visit) {
    // Walks the configuration by each header's bLength. A header fits when both of its first bytes
    // exist, bLength is at least 2 and the descriptor ends inside the configuration. For example,
    // in a 10-byte configuration a descriptor at 8 with bLength 4 would end at 12, so the walk
    // returns false. An empty configuration returns true without visiting anything.
    size_t offset = 0;
    while (offset < config.size()) {
        if (offset + 2 > config.size() || config[offset] < 2 ||
            offset + config[offset] > config.size()) {
            return false;
        }
        // A visitor returning false ends the walk early; that still counts as success because
        // every header visited so far fit.
        if (!visit(offset)) {
            return true;
        }
        offset += config[offset];
    }
    return true;
}

// Reports the failure but still returns kNotFound, so each caller must check the result before
// using it as an offset.
size_t Expect(size_t offset, const std::string& what) {
    if (offset == kNotFound) {
        ADD_FAILURE() << "the headset's configuration has no " << what;
    }
    return offset;
}

} // namespace

// Unlike the other lookups, this one does not report a miss. A negative subtype or id means "any".
// The walk also stops quietly at a malformed header, which leaves kNotFound.
size_t FindDescriptor(const Bytes& config, uint8_t type, int subtype, int id, int nth) {
    size_t found = kNotFound;
    EachDescriptor(config, [&](size_t at) {
        const uint8_t* d = config.data() + at;
        // The subtype check needs bLength above 2 so that byte 2 belongs to this descriptor.
        bool match = d[1] == type && (subtype < 0 || (d[0] > 2 && d[2] == subtype));
        if (match && id >= 0) {
            // An endpoint's address is byte 2; a class-specific entity's id byte 3.
            size_t idOffset = type == sim::desc::kEndpoint ? 2 : 3;
            match = d[0] > idOffset && d[idOffset] == id;
        }
        // nth counts down on matches only. With nth 1, the first match brings it to 0 and the
        // second match is returned.
        if (match && nth-- == 0) {
            found = at;
            return false;
        }
        return true;
    });
    return found;
}

size_t FindInterface(const Bytes& config, uint8_t number, uint8_t alt) {
    size_t found = kNotFound;
    EachDescriptor(config, [&](size_t at) {
        const uint8_t* d = config.data() + at;
        // Requiring bLength of at least 9 keeps the reads of bytes 2 and 3 inside a full interface
        // descriptor.
        if (d[1] == sim::desc::kInterface && d[0] >= 9 && d[2] == number && d[3] == alt) {
            found = at;
            return false;
        }
        return true;
    });
    return Expect(found, "interface " + std::to_string(number) + " alt " + std::to_string(alt));
}

// inControl follows the most recent interface descriptor. Its bytes 5 and 6 are bInterfaceClass
// and bInterfaceSubClass, so ids are matched only among the audio-control interface's
// class-specific descriptors. The header is skipped because its byte 3 is not an entity id.
size_t FindEntity(const Bytes& config, uint8_t id) {
    size_t found = kNotFound;
    bool inControl = false;
    EachDescriptor(config, [&](size_t at) {
        const uint8_t* d = config.data() + at;
        if (d[1] == sim::desc::kInterface) {
            inControl = d[0] >= 9 && d[5] == sim::desc::kClassAudio &&
                        d[6] == sim::desc::kSubclassAudioControl;
        } else if (inControl && d[1] == sim::desc::kCsInterface && d[0] > 3 &&
                   d[2] != sim::desc::kAcHeader && d[3] == id) {
            found = at;
            return false;
        }
        return true;
    });
    return Expect(found, "entity " + std::to_string(id));
}

// The first descriptor of `type` (and subtype) after the alternate setting, before the
// next interface descriptor.
static size_t FindInAlt(const Bytes& config, uint8_t number, uint8_t alt, uint8_t type, int subtype,
                        const std::string& what) {
    // FindInterface has already reported a miss, so returning here avoids a second failure for the
    // same lookup.
    size_t start = FindInterface(config, number, alt);
    if (start == kNotFound) {
        return kNotFound;
    }
    size_t found = kNotFound;
    bool inside = false;
    EachDescriptor(config, [&](size_t at) {
        const uint8_t* d = config.data() + at;
        // The walk restarts at the configuration's beginning and only starts matching once it
        // passes the alternate setting's own descriptor.
        if (at == start) {
            inside = true;
            return true;
        }
        if (!inside) {
            return true;
        }
        // Stopping at the next interface descriptor keeps a descriptor from a later alternate
        // setting from being taken for this one.
        if (d[1] == sim::desc::kInterface) {
            return false;
        }
        if (d[1] == type && (subtype < 0 || (d[0] > 2 && d[2] == subtype))) {
            found = at;
            return false;
        }
        return true;
    });
    return Expect(found,
                  what + " of interface " + std::to_string(number) + " alt " + std::to_string(alt));
}

size_t FindGeneral(const Bytes& config, uint8_t number, uint8_t alt) {
    return FindInAlt(config, number, alt, sim::desc::kCsInterface, sim::desc::kAsGeneral,
                     "AS_GENERAL");
}

size_t FindFormat(const Bytes& config, uint8_t number, uint8_t alt) {
    return FindInAlt(config, number, alt, sim::desc::kCsInterface, sim::desc::kAsFormatType,
                     "FORMAT_TYPE");
}

size_t FindEndpoint(const Bytes& config, uint8_t number, uint8_t alt) {
    return FindInAlt(config, number, alt, sim::desc::kEndpoint, -1, "endpoint");
}

void FixLengths(DescriptorSet& set) {
    Bytes& config = Config(set);
    // Bytes 2 and 3 are wTotalLength, stored little-endian. They are rewritten before the header
    // walk, so this happens even when that walk fails, and sizes above 65535 are truncated.
    if (config.size() >= 4) {
        config[2] = static_cast<uint8_t>(config.size());
        config[3] = static_cast<uint8_t>(config.size() >> 8);
    }
    // The audio-control header counts itself and the class-specific block after it; its
    // total is at byte 5 (at 6 in a USB Audio Class 2.0 header, after bCategory).
    size_t header = kNotFound;
    size_t totalOffset = 5;
    size_t total = 0;
    bool counting = false;
    uint8_t protocol = 0;
    EachDescriptor(config, [&](size_t at) {
        const uint8_t* d = config.data() + at;
        // Only the interface descriptor before the header is used. Its byte 7 is
        // bInterfaceProtocol, which tells a USB Audio Class 2.0 header apart from a USB Audio
        // Class 1 header.
        if (!counting && d[1] == sim::desc::kInterface && d[0] >= 9) {
            protocol = d[7];
        }
        if (!counting && d[1] == sim::desc::kCsInterface && d[0] >= 7 &&
            d[2] == sim::desc::kAcHeader) {
            header = at;
            counting = true;
            // Offset 6 is used only for the 2.0 protocol with a header of at least 8 bytes; any
            // other header gets offset 5.
            totalOffset = protocol == sim::uac2::kProtocol && d[0] >= 8 ? 6 : 5;
        }
        // counting is switched on before this block in the same visit, so the header's own bLength
        // is included. For example, a 9-byte header followed by 12-, 10- and 9-byte entities gives
        // a total of 40.
        if (counting) {
            // The first descriptor that is not class-specific ends the block. If a malformed
            // header stops the walk earlier, the partial sum is still written.
            if (d[1] != sim::desc::kCsInterface) {
                return false;
            }
            total += d[0];
        }
        return true;
    });
    if (header != kNotFound) {
        config[header + totalOffset] = static_cast<uint8_t>(total);
        config[header + totalOffset + 1] = static_cast<uint8_t>(total >> 8);
    }
}

void Splice(DescriptorSet& set, size_t offset, size_t remove, const Bytes& insert) {
    Bytes& config = Config(set);
    // An out-of-range splice reports a failure and leaves the configuration unchanged.
    if (offset == kNotFound || offset + remove > config.size()) {
        ADD_FAILURE() << "splice outside the configuration";
        return;
    }
    // Erasing, saving the tail and appending the insert and then the tail amounts to inserting at
    // the offset. For example, offset 20, remove 8 and a 10-byte insert make the configuration 2
    // bytes longer.
    config.erase(config.begin() + static_cast<std::ptrdiff_t>(offset),
                 config.begin() + static_cast<std::ptrdiff_t>(offset + remove));
    Bytes tail(config.begin() + static_cast<std::ptrdiff_t>(offset), config.end());
    config.resize(offset);
    config.reserve(offset + insert.size() + tail.size());
    for (uint8_t b : insert) {
        config.push_back(b);
    }
    for (uint8_t b : tail) {
        config.push_back(b);
    }
    // Every splice re-derives both totals. Poke does not, so a test that wants wrong totals pokes
    // them after its last splice.
    FixLengths(set);
}

void Poke(DescriptorSet& set, size_t offset, uint8_t value) {
    Bytes& config = Config(set);
    if (offset == kNotFound || offset >= config.size()) {
        ADD_FAILURE() << "poke outside the configuration";
        return;
    }
    config[offset] = value;
}

void Poke16(DescriptorSet& set, size_t offset, uint16_t value) {
    Poke(set, offset, static_cast<uint8_t>(value));
    // Passing kNotFound through unchanged makes the second write report its own failure. kNotFound
    // + 1 would wrap to 0 and poke byte 0 instead.
    Poke(set, offset == kNotFound ? offset : offset + 1, static_cast<uint8_t>(value >> 8));
}

Edit EntityByte(uint8_t id, size_t at, uint8_t value) {
    return [=](DescriptorSet& set) {
        // The entity is looked up when the edit runs, so the offset reflects any edits applied to
        // the set before it. The value of at is not limited to the entity's bLength.
        size_t entity = FindEntity(Config(set), id);
        if (entity != kNotFound) {
            Poke(set, entity + at, value);
        }
    };
}

void ResizeDescriptor(DescriptorSet& set, size_t at, uint8_t length) {
    if (at == kNotFound) {
        return;
    }
    // Copies the descriptor's current bLength bytes. resize then truncates the copy or pads it
    // with zeros, and the splice rewrites the totals. For example, a 10-byte entity resized to 8
    // loses its last two bytes and shrinks the configuration by 2.
    size_t old = Config(set)[at];
    Bytes descriptor(Config(set).begin() + static_cast<std::ptrdiff_t>(at),
                     Config(set).begin() + static_cast<std::ptrdiff_t>(at + old));
    descriptor.resize(length, 0);
    descriptor[0] = length;
    Splice(set, at, old, descriptor);
}

Edit ResizeEntity(uint8_t id, uint8_t length) {
    return [=](DescriptorSet& set) { ResizeDescriptor(set, FindEntity(Config(set), id), length); };
}

Bytes FeatureUnit(uint8_t id, uint8_t source, uint8_t masterControls) {
    // UAC1 feature unit layout: bControlSize 1, a single master bmaControls byte, then iFeature 0,
    // giving 7 + 1 bytes.
    return {8, sim::desc::kCsInterface, sim::desc::kAcFeatureUnit, id, source, 1, masterControls,
            0};
}

Bytes FeatureUnitChain(uint8_t firstId, uint8_t count, uint8_t source) {
    Bytes chain;
    for (uint8_t index = 0; index < count; ++index) {
        uint8_t id = static_cast<uint8_t>(firstId + index);
        for (uint8_t b :
             FeatureUnit(id, index == 0 ? source : static_cast<uint8_t>(id - 1), 0x01)) {
            chain.push_back(b);
        }
    }
    return chain;
}

// ---------------------------------------------------------------- the bench

void HardeningTest::SetUp() {
    HalTest::SetUp();
    // Clearing the log here means Contains and DebugText see only this test's output.
    host::DebugLog::Clear();
}

void HardeningTest::TearDown() {
    HalTest::TearDown();
}

NTSTATUS HardeningTest::StreamBriefly(const char* filterName, std::vector<uint8_t> format,
                                      bool capture, int ms) {
    host::KsClient client;
    auto filter = client.Open(filterName);
    if (!filter.ok()) {
        return filter.status;
    }
    NTSTATUS status = STATUS_SUCCESS;
    {
        auto pin = host::KsPin::Open(client, *filter.value, WAVE_PIN_STREAMING, format);
        if (!pin.ok()) {
            return pin.status;
        }
        if (capture) {
            status = pin.value->StartCapture([](const uint8_t*, size_t) {});
        } else {
            status = pin.value->StartRender([](uint8_t* data, size_t bytes) {
                for (size_t i = 0; i < bytes; ++i) {
                    // A byte pattern that wraps modulo 256: 0, 7, 14 … 252, 3.
                    data[i] = static_cast<uint8_t>(i * 7);
                }
            });
        }
        if (NT_SUCCESS(status)) {
            // The time is virtual: the clock is advanced rather than waited on.
            host::Clock::AdvanceMs(ms);
            status = pin.value->PumpStatus();
            // Stop runs even when the pump failed. Its status is reported only when the pump
            // succeeded, so the first failure wins.
            NTSTATUS stopped = pin.value->Stop();
            if (NT_SUCCESS(status)) {
                status = stopped;
            }
        }
    }
    return status;
}

NTSTATUS HardeningTest::RenderBriefly(int ms) {
    return StreamBriefly("HeadSetOut00Wave", host::WaveFormatExtensible(2, 48000, 16), false, ms);
}

NTSTATUS HardeningTest::CaptureBriefly(int ms) {
    return StreamBriefly("HeadSetIn00Wave", host::WaveFormatExtensible(1, 48000, 16), true, ms);
}

void HardeningTest::RemoveAndExpectNothingLeft(uint64_t mark, size_t threads,
                                               const std::string& what) {
    // Unplugs only a device still on its port; one the test already unplugged is not unplugged
    // again.
    if (port != nullptr && port->Plugged()) {
        bus->Unplug(port);
    }
    // Deferred removal work must finish before the pool and thread counts mean anything.
    host::Clock::RunUntilQuiet();
    std::string leaks = host::Pool::LeakReport(mark);
    EXPECT_TRUE(leaks.empty()) << what << ": pool left after removal:\n" << leaks;
    EXPECT_EQ(host::LiveSystemThreadCount(), threads) << what << ": a thread outlived the device";
}

void HardeningTest::RemoveClosedAndExpectNothingLeft(uint64_t mark, size_t threads,
                                                     const std::string& what) {
    host::Clock::RunUntilQuiet();
    // The clock runs first so that the node's state has settled. The platform removal is sent only
    // to a surprise-removed node that has no removal pending yet.
    if (node != nullptr && node->State() == host::PnpState::SurpriseRemoved &&
        !node->RemovalPending()) {
        EXPECT_EQ(pnp->Remove(node), STATUS_SUCCESS);
    }
    RemoveAndExpectNothingLeft(mark, threads, what);
    // HasFailure covers any failure earlier in the test, not only the checks above.
    if (testing::Test::HasFailure()) {
        ADD_FAILURE() << what << " debugger output:\n" << DebugText();
    }
}

std::string HardeningTest::DebugText() {
    std::ostringstream text;
    for (const std::string& line : host::DebugLog::Lines()) {
        text << "  " << line;
        // Each line is indented by two spaces and ends with exactly one newline it supplies when
        // missing; an empty line becomes "  \n".
        if (line.empty() || line.back() != '\n') {
            text << '\n';
        }
    }
    return text.str();
}

// ---------------------------------------------------------------- the generic start

void GenericHardeningTest::SetUp() {
    HardeningTest::SetUp();
    // Replacing the creator table makes every later start in this fixture go through the generic
    // adapter.
    g_AdapterCreators = g_GenericAdapterCreators;
}

DescriptorSet GenericHardeningTest::Uac2Descriptors() {
    return sim::Uac2Device::MakeDescriptors(sim::UsbSpeed::High, false);
}

std::shared_ptr<ScriptedUac2> GenericHardeningTest::Uac2(std::optional<DescriptorSet> descriptors) {
    auto device = std::make_shared<ScriptedUac2>(
        descriptors.has_value() ? std::move(*descriptors) : Uac2Descriptors(), sim::UsbSpeed::High);
    // AddSimulatedState is applied whether or not descriptors are given.
    device->AddSimulatedState();
    return device;
}

std::shared_ptr<ScriptedChip2914>
GenericHardeningTest::Chip2914(std::optional<DescriptorSet> descriptors) {
    return std::make_shared<ScriptedChip2914>(
        descriptors.has_value() ? std::move(*descriptors) : sim::Chip2914Device::MakeDescriptors());
}

NTSTATUS GenericHardeningTest::StartGeneric(std::shared_ptr<host::UsbDeviceModel> device,
                                            const std::function<void()>& prepare) {
    return StartModel(std::move(device), prepare);
}

CUsbHalUac2* GenericHardeningTest::Uac2Hal() const {
    CUsbDevice* adapter = GenericAdapter();
    IMiniportUpdate* update = nullptr;
    // QueryInterface adds a reference. The immediate Release returns it, so the pointer is
    // borrowed and lives only as long as the adapter.
    if (adapter == nullptr || !NT_SUCCESS(adapter->QueryInterface(
                                  IID_IMiniportUpdate, reinterpret_cast<PVOID*>(&update)))) {
        return nullptr;
    }
    update->Release();
    // The cast takes the object answering IMiniportUpdate to be the CUsbHalUac2.
    return static_cast<CUsbHalUac2*>(update);
}

std::vector<std::string> GenericHardeningTest::SubdeviceNames() const {
    std::vector<std::string> names;
    // Without a node or a top device object the list is empty.
    if (node != nullptr && node->Top() != nullptr) {
        for (const host::PortClsSubdevice& s : host::PortCls::Subdevices(node->Top())) {
            names.push_back(s.name);
        }
    }
    // Sorting makes comparisons independent of the order PortCls lists the subdevices in.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace hardening_test
