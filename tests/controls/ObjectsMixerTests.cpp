// The mixer object: terminal mode turns it into a source-less input terminal (type 0,
// IUacTerminal answered) and back to a mixer with its sources; the USB-bound mixer
// starts with one zero id per entity input, which its entity replaces.
#include "ObjectsTestSupport.h"

#include "framework/IUacMixer.h"
#include "framework/TerminalKind.h"
#include "usb/objects/UacMixerObject.h"
#include "usb/objects/UsbMixerObject.h"

namespace {

using namespace objects_test;

std::vector<ULONG> Sources(IUacObject* object) {
    ULONG ids[8] = {};
    ULONG count = 8;
    EXPECT_EQ(object->GetSources(&count, ids), STATUS_SUCCESS);
    return std::vector<ULONG>(ids, ids + count);
}

bool AnswersTerminal(CUacMixerObject* mixer) {
    PVOID face = nullptr;
    if (!NT_SUCCESS(mixer->NonDelegatingQueryInterface(IID_IUacTerminal, &face))) {
        return false;
    }
    static_cast<IUacTerminal*>(face)->Release();
    return true;
}

TEST(MixerObject, TerminalModeHidesTheSourcesAndLeavingItRestoresThem) {
    Held<CUacMixerObject> mixer(6);
    const ULONG ids[] = {3, 4};
    ASSERT_EQ(mixer->Initialize(2, ids), STATUS_SUCCESS);
    EXPECT_EQ(mixer->GetType(), ULONG(UAC_OBJECT_TYPE_MIXER));
    EXPECT_FALSE(AnswersTerminal(mixer.get())) << "a mixer outside terminal mode is no terminal";

    ASSERT_EQ(mixer->SetTerminalMode(TRUE), STATUS_SUCCESS);
    EXPECT_EQ(mixer->GetType(), ULONG(UAC_OBJECT_TYPE_INPUT_TERMINAL));
    EXPECT_EQ(mixer->GetSourceCount(), 0u);
    EXPECT_TRUE(Sources(mixer.get()).empty());
    ASSERT_TRUE(AnswersTerminal(mixer.get()));
    ULONG kind = 0;
    EXPECT_EQ(mixer->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ULONG(TERMINAL_KIND_STEREO_MIX));
    JACK_RECORD jack = {};
    ASSERT_EQ(mixer->GetJackDescriptions(sizeof(jack), &jack, 0), STATUS_SUCCESS);
    EXPECT_EQ(jack.ChannelMapping, 3u);
    EXPECT_EQ(jack.ConnectionType, 7u);
    EXPECT_EQ(jack.GeoLocation, 14u);
    EXPECT_EQ(jack.GenLocation, 1u);
    EXPECT_EQ(jack.PortConnection, 1u);
    EXPECT_EQ(jack.IsConnected, 1u);

    ASSERT_EQ(mixer->SetTerminalMode(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(mixer->GetType(), ULONG(UAC_OBJECT_TYPE_MIXER));
    EXPECT_EQ(mixer->GetSourceCount(), 2u);
    EXPECT_EQ(Sources(mixer.get()), (std::vector<ULONG>{3, 4}));
    EXPECT_FALSE(AnswersTerminal(mixer.get()));
}

// The entity's ids arrive after the mixer exists: they replace the zero ids, also
// while the mixer is in terminal mode, and only with as many ids as it has inputs.
TEST(MixerObject, TheUsbMixerStartsWithZeroIdsThatItsEntityReplaces) {
    FakeEntity entity;
    entity.sourceCount = 3;
    {
        Held<CUsbMixerObject> mixer(6);
        ASSERT_EQ(mixer->InitializeUsb(&entity), STATUS_SUCCESS);
        EXPECT_EQ(Sources(mixer.get()), (std::vector<ULONG>{0, 0, 0}));
        const ULONG ids[] = {5, 6, 7};
        EXPECT_EQ(mixer->SetSourceIds(2, ids), STATUS_INVALID_PARAMETER);
        ASSERT_EQ(mixer->SetTerminalMode(TRUE), STATUS_SUCCESS);
        ASSERT_EQ(mixer->SetSourceIds(3, ids), STATUS_SUCCESS);
        ASSERT_EQ(mixer->SetTerminalMode(FALSE), STATUS_SUCCESS);
        EXPECT_EQ(Sources(mixer.get()), (std::vector<ULONG>{5, 6, 7}));
    }
    EXPECT_EQ(entity.refs, 1u) << "entity interface not released";
}

TEST(MixerObject, AMixerEntityThatCannotBeReachedIsRefused) {
    FakeEntity entity;
    entity.refused = {&IID_IUacObject};
    Held<CUsbMixerObject> mixer(6);
    EXPECT_EQ(mixer->InitializeUsb(&entity), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(mixer->InitializeUsb(nullptr), STATUS_INVALID_DEVICE_STATE);
}

} // namespace
