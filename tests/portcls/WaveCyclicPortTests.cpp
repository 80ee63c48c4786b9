// The wave-cyclic port's pins: creation checked against the pin's data ranges,
// data intersection, instance limits, KS state steps, the software DMA channel,
// the notification framing, and service-group notifications through a DPC.
#include "WaveCyclicFixture.h"

#include <cstring>

namespace wctest {
namespace {

// Takes the format by value and returns the changed copy. The header is copied out and back with
// memcpy because the vector's bytes need not be aligned for KSDATAFORMAT.
std::vector<uint8_t> WithSubFormat(std::vector<uint8_t> format, const GUID& subFormat) {
    KSDATAFORMAT header;
    std::memcpy(&header, format.data(), sizeof(header));
    header.SubFormat = subFormat;
    std::memcpy(format.data(), &header, sizeof(header));
    // Only a buffer large enough for WAVEFORMATEXTENSIBLE gets its inner SubFormat rewritten as
    // well, so both GUIDs agree; a plain PCM format changes only in its header.
    if (format.size() >= sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
        std::memcpy(format.data() + FIELD_OFFSET(KSDATAFORMAT_WAVEFORMATEXTENSIBLE, WaveFormatExt) +
                        offsetof(WAVEFORMATEXTENSIBLE, SubFormat),
                    &subFormat, sizeof(GUID));
    }
    return format;
}

// A PCM format whose wave part declares more extra bytes than the format holds.
std::vector<uint8_t> TruncatedFormat() {
    std::vector<uint8_t> format = host::WaveFormatPcm(2, 48000, 16);
    // cbSize declares 22 extra bytes after the WAVEFORMATEX that the buffer does not hold, so a
    // size check on the wave part must refuse it.
    WORD cbSize = 22;
    std::memcpy(format.data() + sizeof(KSDATAFORMAT) + offsetof(WAVEFORMATEX, cbSize), &cbSize,
                sizeof(cbSize));
    return format;
}

// Render's range allows 2 channels, 16 bits and 44100 to 48000 Hz on PCM. Capture's range takes
// any subformat with 16 to 24 bits and 8000 to 96000 Hz, so 96000 and 32000 fail on render, and
// 192000 fails on capture.
TEST_F(WaveCyclicTest, PinOpensOnlyWithAFormatInsideItsRanges) {
    struct Case {
        const char* what;
        bool onCapture;
        std::vector<uint8_t> format;
        NTSTATUS expected;
    } cases[] = {
        {"48 kHz stereo 16-bit", false, host::WaveFormatExtensible(2, 48000, 16), STATUS_SUCCESS},
        {"44.1 kHz plain PCM", false, host::WaveFormatPcm(2, 44100, 16), STATUS_SUCCESS},
        {"mono within the channel maximum", false, host::WaveFormatExtensible(1, 48000, 16),
         STATUS_SUCCESS},
        {"rate above the range", false, host::WaveFormatExtensible(2, 96000, 16), STATUS_NO_MATCH},
        {"rate below the range", false, host::WaveFormatExtensible(2, 32000, 16), STATUS_NO_MATCH},
        {"more valid bits than the range", false, host::WaveFormatExtensible(2, 48000, 24),
         STATUS_NO_MATCH},
        {"more channels than the range", false, host::WaveFormatExtensible(4, 48000, 16),
         STATUS_NO_MATCH},
        {"another subformat", false,
         WithSubFormat(host::WaveFormatExtensible(2, 48000, 16), KSDATAFORMAT_SUBTYPE_IEEE_FLOAT),
         STATUS_NO_MATCH},
        {"cbSize beyond the format", false, TruncatedFormat(), STATUS_NO_MATCH},
        {"any subformat on a wildcard range", true,
         WithSubFormat(host::WaveFormatExtensible(2, 48000, 24), KSDATAFORMAT_SUBTYPE_IEEE_FLOAT),
         STATUS_SUCCESS},
        {"wildcard range still bounds the rate", true, host::WaveFormatExtensible(2, 192000, 16),
         STATUS_NO_MATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared first, so a refused format can be recognised by NewStream leaving it empty.
        Log().lastFormat.clear();
        // Starts as a failure code, so a path that never sets the status cannot pass a success
        // case.
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        host::KsPin* pin = OpenPin(c.onCapture ? *capture : *render, c.format, &status);
        EXPECT_EQ(c.expected, status);
        if (NT_SUCCESS(c.expected)) {
            EXPECT_EQ(c.format, Log().lastFormat) << "the miniport gets the client's format";
            EXPECT_EQ(c.format, pin->DataFormat().value) << "the pin answers its format";
        } else {
            EXPECT_TRUE(Log().lastFormat.empty()) << "a refused format never reaches NewStream";
        }
        // Each case must close its pin, because the streaming pin allows one instance and the next
        // case would otherwise get a busy status. Close on a null pin finds nothing to erase.
        Close(pin);
    }
    EXPECT_EQ(0, Log().liveStreams);
}

TEST_F(WaveCyclicTest, MalformedConnectRequestsAreRefused) {
    // The raw filter handle lets the test send create requests that the KS client would never
    // build.
    HANDLE filter = static_cast<host::UserProcessTransport&>(render->Transport()).Handle();
    // Builds a KSPIN_CONNECT followed directly by the format bytes and opens it relative to the
    // filter handle; only PinId, the interface set and the format vary between cases.
    auto open = [&](ULONG pinId, const GUID& interfaceSet, std::vector<uint8_t> format) {
        KSPIN_CONNECT connect = {};
        connect.Interface.Set = interfaceSet;
        connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
        connect.Medium.Set = KSMEDIUMSETID_Standard;
        connect.PinId = pinId;
        // Sized at once: growing the vector by the format made GCC 12 see a read past it.
        std::vector<uint8_t> parameters(sizeof(connect) + format.size());
        std::memcpy(parameters.data(), &connect, sizeof(connect));
        if (!format.empty()) {
            std::memcpy(parameters.data() + sizeof(connect), format.data(), format.size());
        }
        host::OpenResult result = client->Process().OpenRelative(
            filter, u"{146F1A80-4791-11D0-A5D6-28DB04C10000}\\", parameters);
        // A successful open is closed at once, so the single streaming instance is free for the
        // next case.
        if (result.handle) {
            client->Process().Close(result.handle);
        }
        return result.status;
    };
    std::vector<uint8_t> good = host::WaveFormatExtensible(2, 48000, 16);
    // The first 70 bytes of a valid format still carry the full FormatSize in their header, so
    // they are shorter than they claim.
    std::vector<uint8_t> cut(good.begin(), good.begin() + 70);
    EXPECT_EQ(STATUS_SUCCESS, open(kWcPinStreaming, KSINTERFACESETID_Standard, good));
    // Pin id 7 is past the filter's pin count.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, open(7, KSINTERFACESETID_Standard, good))
        << "a pin the filter does not have";
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, open(kWcPinBridge, KSINTERFACESETID_Standard, good))
        << "the bridge pin takes no stream";
    EXPECT_EQ(STATUS_INVALID_PARAMETER, open(kWcPinStreaming, KSINTERFACESETID_Standard, cut))
        << "a format shorter than its FormatSize";
    // A medium set GUID is passed as the interface set, so no interface the pin offers matches.
    EXPECT_EQ(STATUS_NO_MATCH, open(kWcPinStreaming, KSMEDIUMSETID_Standard, good))
        << "an interface the pin does not offer";
    // No case may leave a stream behind, not even the one that succeeded.
    EXPECT_EQ(0, Log().liveStreams);
}

TEST_F(WaveCyclicTest, DataIntersectionPicksTheBestFormatBothRangesAllow) {
    // Only FormatSize is set, so this is a bare KSDATARANGE of just its header size.
    KSDATARANGE wildcard = {};
    wildcard.FormatSize = sizeof(KSDATARANGE);
    struct Case {
        const char* what;
        std::vector<uint8_t> range;
        NTSTATUS expected;
        ULONG rate;
    } cases[] = {
        {"wildcard range", host::BytesOf(wildcard), STATUS_SUCCESS, 48000},
        {"the range's upper rate", host::BytesOf(host::AudioRange(2, 16, 16, 8000, 48000)),
         STATUS_SUCCESS, 48000},
        {"one rate inside", host::BytesOf(host::AudioRange(2, 16, 16, 44100, 44100)),
         STATUS_SUCCESS, 44100},
        {"disjoint rates", host::BytesOf(host::AudioRange(2, 16, 16, 8000, 22050)), STATUS_NO_MATCH,
         0},
        {"disjoint bits", host::BytesOf(host::AudioRange(2, 24, 32, 8000, 48000)), STATUS_NO_MATCH,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::KsReply reply = host::KsDataIntersection(*render, kWcPinStreaming, {c.range});
        ASSERT_EQ(c.expected, reply.status);
        if (!reply.ok()) {
            continue;
        }
        // The reply is exactly a KSDATAFORMAT_WAVEFORMATEX, so the chosen format is plain
        // WAVEFORMATEX rather than the extensible form.
        ASSERT_EQ(sizeof(KSDATAFORMAT_WAVEFORMATEX), reply.bytes.size());
        KSDATAFORMAT_WAVEFORMATEX format;
        std::memcpy(&format, reply.bytes.data(), sizeof(format));
        EXPECT_TRUE(IsEqualGUID(format.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
        EXPECT_EQ(2, format.WaveFormatEx.nChannels);
        EXPECT_EQ(16, format.WaveFormatEx.wBitsPerSample);
        EXPECT_EQ(c.rate, format.WaveFormatEx.nSamplesPerSec);
        // Two channels of 16 bits make 4 bytes a frame: 48000 Hz gives 192000 bytes a second.
        EXPECT_EQ(c.rate * 4, format.WaveFormatEx.nAvgBytesPerSec);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        // Opening a pin with the returned bytes proves they lie inside the pin's ranges; closing
        // it frees the instance for the next case.
        Close(OpenPin(*render, reply.bytes, &status));
        EXPECT_EQ(STATUS_SUCCESS, status) << "the intersection's format opens the pin";
    }
}

TEST_F(WaveCyclicTest, SecondPinOfAFactoryWaitsForTheFirstToClose) {
    std::vector<uint8_t> format = host::WaveFormatExtensible(2, 48000, 16);
    host::KsPin* first = OpenPin(*render, format);
    ASSERT_NE(nullptr, first);
    auto instances = render->PinInstances(kWcPinStreaming);
    ASSERT_EQ(STATUS_SUCCESS, instances.status);
    // The limit of one comes from the Pin() descriptor that the driver gives the streaming pin.
    EXPECT_EQ(1u, instances.value.PossibleCount);
    EXPECT_EQ(1u, instances.value.CurrentCount);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(nullptr, OpenPin(*render, format, &status));
    EXPECT_EQ(STATUS_DEVICE_BUSY, status);
    // The refused second open never reached NewStream, so only the first stream exists.
    EXPECT_EQ(1, Log().liveStreams);
    Close(first);
    EXPECT_EQ(0u, render->PinInstances(kWcPinStreaming).value.CurrentCount);
    EXPECT_NE(nullptr, OpenPin(*render, format, &status));
    EXPECT_EQ(STATUS_SUCCESS, status);
}

TEST_F(WaveCyclicTest, MiniportRefusingTheStreamLeavesNoPinBehind) {
    // Makes the driver's NewStream fail with this status before it creates any stream.
    Log().newStreamStatus = STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(nullptr, OpenPin(*render, host::WaveFormatExtensible(2, 48000, 16), &status));
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
    EXPECT_EQ(0u, render->PinInstances(kWcPinStreaming).value.CurrentCount);
    // The count of open objects shows that no half-made pin stayed open alongside the two filters.
    EXPECT_EQ(2u, host::PortCls::OpenObjectCount()) << "only the two filters stay open";
}

TEST_F(WaveCyclicTest, StateChangesStepThroughEveryStateInBetween) {
    host::KsPin* pin = OpenPin(*render, host::WaveFormatExtensible(2, 48000, 16));
    ASSERT_NE(nullptr, pin);
    EXPECT_EQ(KSSTATE_STOP, pin->State().value);
    ASSERT_EQ(STATUS_SUCCESS, pin->SetState(KSSTATE_RUN));
    EXPECT_EQ(KSSTATE_RUN, pin->State().value);
    // Going from STOP to RUN passes through ACQUIRE and PAUSE on the way, one state at a time.
    EXPECT_EQ((std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}), Log().states);
    ASSERT_EQ(STATUS_SUCCESS, pin->SetState(KSSTATE_RUN)) << "the same state again";
    ASSERT_EQ(STATUS_SUCCESS, pin->SetState(KSSTATE_STOP));
    // A repeated RUN adds no entry; stepping from RUN down to STOP walks the same states back in
    // reverse.
    EXPECT_EQ((std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE,
                                    KSSTATE_ACQUIRE, KSSTATE_STOP}),
              Log().states);
    // A value outside the KSSTATE enumeration, sent as a raw property so the client's typed
    // SetState is bypassed.
    ULONG unknownState = 7;
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              pin->Property(KSPROPERTY_TYPE_SET, KSPROPSETID_Connection,
                            KSPROPERTY_CONNECTION_STATE,
                            std::span<uint8_t>(reinterpret_cast<uint8_t*>(&unknownState),
                                               sizeof(unknownState)))
                  .status);
    // Still the six entries from before: the bad value was refused before it reached the stream.
    EXPECT_EQ(6u, Log().states.size()) << "an unknown state reaches no stream";
}

TEST_F(WaveCyclicTest, ClosingARunningPinStepsItDownAndFreesTheStream) {
    host::KsPin* pin = OpenPin(*render, host::WaveFormatExtensible(2, 48000, 16));
    ASSERT_NE(nullptr, pin);
    // The callback fills whatever the client asks for with a constant, so the stream keeps running
    // for the 50 ms below.
    ASSERT_EQ(STATUS_SUCCESS, pin->StartRender([](uint8_t* data, size_t bytes) {
        std::memset(data, 0x11, bytes);
    }));
    host::Clock::AdvanceMs(50);
    EXPECT_EQ(1, Log().liveStreams);
    Close(pin);
    // Closing a running pin takes it down through PAUSE and ACQUIRE to STOP before the stream
    // goes.
    EXPECT_EQ((std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE,
                                    KSSTATE_ACQUIRE, KSSTATE_STOP}),
              Log().states);
    EXPECT_EQ(0, Log().liveStreams) << "the stream, its channel and group are released";
    EXPECT_EQ(2u, host::PortCls::OpenObjectCount());
}

TEST_F(WaveCyclicTest, FramingAnswersTheTenMillisecondNotificationAndTheBuffer) {
    struct Case {
        uint32_t rate;
        ULONG buffer;
        ULONG frame;
    } cases[] = {{48000, 9600, 1920}, {44100, 8820, 1764}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz");
        host::KsPin* pin = OpenPin(*render, host::WaveFormatExtensible(2, c.rate, 16));
        ASSERT_NE(nullptr, pin);
        EXPECT_EQ(c.buffer, Log().allocatedSize);
        auto framing = pin->Framing();
        ASSERT_EQ(STATUS_SUCCESS, framing.status);
        EXPECT_EQ(c.frame, framing.value.FrameSize);
        EXPECT_EQ(c.buffer / c.frame, framing.value.Frames);
        Close(pin);
    }
}

TEST_F(WaveCyclicTest, SoftwareDmaChannelKeepsItsBufferWithinItsLimits) {
    // Gets the render subdevice's port directly, so the test can drive a DMA channel of its own
    // outside any stream.
    std::optional<host::PortClsSubdevice> subdevice =
        host::PortCls::FindSubdevice(host::PortCls::AdapterDeviceOf(node->Pdo()), "WcRender");
    ASSERT_TRUE(subdevice);
    PPORTWAVECYCLIC port = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, subdevice->port->QueryInterface(IID_IPortWaveCyclic, (PVOID*)&port));
    PDMACHANNEL dma = nullptr;
    ASSERT_EQ(STATUS_SUCCESS,
              port->NewMasterDmaChannel(&dma, NULL, NULL, 307200, TRUE, FALSE, Width32Bits,
                                        MaximumDmaSpeed, NonPagedPoolNx));
    // Only the port reference is dropped here; the channel keeps its own and is used below.
    port->Release();
    EXPECT_EQ(307200u, dma->MaximumBufferSize());
    // Before AllocateBuffer the channel has no buffer at all.
    EXPECT_EQ(nullptr, dma->SystemAddress());
    ASSERT_EQ(STATUS_SUCCESS, dma->AllocateBuffer(9600, NULL));
    auto* buffer = static_cast<uint8_t*>(dma->SystemAddress());
    ASSERT_NE(nullptr, buffer);
    // A new buffer is all zeros.
    EXPECT_EQ(std::vector<uint8_t>(9600, 0), std::vector<uint8_t>(buffer, buffer + 9600));
    EXPECT_EQ(9600u, dma->AllocatedBufferSize());
    EXPECT_EQ(9600u, dma->BufferSize());

    // 19200 is more than the 9600 allocated, so BufferSize keeps its old value.
    dma->SetBufferSize(19200);
    EXPECT_EQ(9600u, dma->BufferSize()) << "a size beyond the allocation is ignored";
    dma->SetBufferSize(4800);
    EXPECT_EQ(4800u, dma->BufferSize());
    // 400000 is above the 307200 maximum the channel was created with.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, dma->AllocateBuffer(400000, NULL));
    EXPECT_EQ(buffer, dma->SystemAddress()) << "a refused allocation keeps the old buffer";

    uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // 9596 plus 8 ends at 9604, past the 9600-byte buffer, so nothing is written and byte 9596
    // stays 0.
    dma->CopyTo(buffer + 9596, source, 8);
    EXPECT_EQ(0, buffer[9596]) << "a copy running past the end copies nothing";
    // 9592 plus 8 ends exactly at 9600, so this copy fits and must round-trip.
    dma->CopyTo(buffer + 9592, source, 8);
    uint8_t back[8] = {};
    dma->CopyFrom(back, buffer + 9592, 8);
    EXPECT_EQ(0, std::memcmp(source, back, 8));

    // FreeBuffer clears the address, the allocated size and the buffer size.
    dma->FreeBuffer();
    EXPECT_EQ(nullptr, dma->SystemAddress());
    EXPECT_EQ(0u, dma->AllocatedBufferSize());
    EXPECT_EQ(0u, dma->BufferSize());
    dma->Release();
}

// A service sink that notes how and when the group reached it.
class ProbeSink : public IServiceSink {
public:
    // Returns itself for any interface and takes no reference, in step with the constant AddRef
    // and Release below.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* object) override {
        *object = this;
        return STATUS_SUCCESS;
    }
    // AddRef and Release keep no count, so the group can take and drop references on a sink that
    // lives on the stack.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(void) RequestService() override {
        ++calls;
        if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
            ++notAtDispatch;
        }
        // inNotify is set by the driver's tick DPC only around its call to Notify, so a call seen
        // here ran inside Notify instead of later.
        if (Log().inNotify) {
            ++inline_;
        }
    }
    int calls = 0;
    int notAtDispatch = 0;
    int inline_ = 0;
};

TEST_F(WaveCyclicTest, NotificationsReachTheGroupFromADpcNeverInsideNotify) {
    host::KsPin* pin = OpenPin(*render, host::WaveFormatExtensible(2, 48000, 16));
    ASSERT_NE(nullptr, pin);
    ProbeSink probe;
    // Each stream publishes its service group in the log from Init.
    ASSERT_NE(nullptr, Log().group);
    ASSERT_EQ(STATUS_SUCCESS, Log().group->AddMember(&probe));
    ASSERT_EQ(STATUS_SUCCESS, pin->SetState(KSSTATE_RUN));
    // 100 ms of RUN with a notification every 10 ms gives the 10 notifications expected below.
    host::Clock::AdvanceMs(100);
    ASSERT_EQ(STATUS_SUCCESS, pin->SetState(KSSTATE_PAUSE));
    // The probe lives on the stack, but the group lasts until the pin closes in TearDown, so the
    // probe leaves the group first.
    Log().group->RemoveMember(&probe);
    EXPECT_EQ(10u, Log().notifications);
    EXPECT_EQ(10, probe.calls) << "each notification is serviced once, after it";
    EXPECT_EQ(0, probe.notAtDispatch);
    EXPECT_EQ(0, probe.inline_) << "a sink ran inside the stream's Notify";
}

} // namespace
} // namespace wctest
