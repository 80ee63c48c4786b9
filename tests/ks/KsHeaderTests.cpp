// The kernel-streaming headers against the layouts, codes and GUIDs the platform
// fixes: user mode and the audio stack send these bytes, so a wrong size, offset,
// id or GUID breaks every request that uses it.
#include "ks/host/KsNames.h"

#include <ksmedia.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// One checked measurement: its label, the size or offset the compiler gives, and the platform
// value.
struct Layout {
    const char* what;
    size_t actual;
    size_t expected;
};

// The expected numbers are x64 layouts, where pointers are 8 bytes. For example, KSEVENTDATA's
// event pointer lands at 8 after a 4-byte ULONG and padding. WAVEFORMATEX is 18 bytes because it
// is byte-packed. A size or offset that differs would shift every later field in the requests the
// client builds.
TEST(KsHeaders, StructureLayoutsMatchThePlatformOnX64) {
    const Layout kLayouts[] = {
        {"sizeof(KSPROPERTY)", sizeof(KSPROPERTY), 24},
        {"KSPROPERTY.Flags", offsetof(KSPROPERTY, Flags), 20},
        {"sizeof(KSP_NODE)", sizeof(KSP_NODE), 32},
        {"KSP_NODE.NodeId", offsetof(KSP_NODE, NodeId), 24},
        {"sizeof(KSP_PIN)", sizeof(KSP_PIN), 32},
        {"KSP_PIN.PinId", offsetof(KSP_PIN, PinId), 24},
        {"sizeof(KSE_NODE)", sizeof(KSE_NODE), 32},
        {"sizeof(KSE_PIN)", sizeof(KSE_PIN), 32},
        {"sizeof(KSEVENTDATA)", sizeof(KSEVENTDATA), 32},
        {"KSEVENTDATA.EventObject.Event", offsetof(KSEVENTDATA, EventObject.Event), 8},
        {"KSEVENTDATA.EventObject.Increment", offsetof(KSEVENTDATA, EventObject.Increment), 16},
        {"sizeof(KSMULTIPLE_ITEM)", sizeof(KSMULTIPLE_ITEM), 8},
        {"sizeof(KSPROPERTY_DESCRIPTION)", sizeof(KSPROPERTY_DESCRIPTION), 40},
        {"sizeof(KSPROPERTY_MEMBERSHEADER)", sizeof(KSPROPERTY_MEMBERSHEADER), 16},
        {"sizeof(KSPROPERTY_STEPPING_LONG)", sizeof(KSPROPERTY_STEPPING_LONG), 16},
        {"KSPROPERTY_STEPPING_LONG.Bounds", offsetof(KSPROPERTY_STEPPING_LONG, Bounds), 8},
        {"sizeof(KSDATARANGE)", sizeof(KSDATARANGE), 64},
        {"KSDATARANGE.MajorFormat", offsetof(KSDATARANGE, MajorFormat), 16},
        {"KSDATARANGE.Specifier", offsetof(KSDATARANGE, Specifier), 48},
        {"sizeof(KSDATARANGE_AUDIO)", sizeof(KSDATARANGE_AUDIO), 88},
        {"KSDATARANGE_AUDIO.MaximumSampleFrequency",
         offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency), 80},
        {"sizeof(WAVEFORMATEX)", sizeof(WAVEFORMATEX), 18},
        {"WAVEFORMATEX.cbSize", offsetof(WAVEFORMATEX, cbSize), 16},
        {"sizeof(WAVEFORMATEXTENSIBLE)", sizeof(WAVEFORMATEXTENSIBLE), 40},
        {"WAVEFORMATEXTENSIBLE.SubFormat", offsetof(WAVEFORMATEXTENSIBLE, SubFormat), 24},
        {"sizeof(KSDATAFORMAT_WAVEFORMATEX)", sizeof(KSDATAFORMAT_WAVEFORMATEX), 88},
        {"sizeof(KSPIN_DESCRIPTOR)", sizeof(KSPIN_DESCRIPTOR), 88},
        {"KSPIN_DESCRIPTOR.DataFlow", offsetof(KSPIN_DESCRIPTOR, DataFlow), 48},
        {"KSPIN_DESCRIPTOR.Category", offsetof(KSPIN_DESCRIPTOR, Category), 56},
        {"sizeof(KSPIN_CONNECT)", sizeof(KSPIN_CONNECT), 72},
        {"KSPIN_CONNECT.PinId", offsetof(KSPIN_CONNECT, PinId), 64},
        {"sizeof(KSTOPOLOGY_CONNECTION)", sizeof(KSTOPOLOGY_CONNECTION), 16},
        {"sizeof(KSCOMPONENTID)", sizeof(KSCOMPONENTID), 72},
        {"sizeof(KSJACK_DESCRIPTION)", sizeof(KSJACK_DESCRIPTION), 28},
        {"KSJACK_DESCRIPTION.IsConnected", offsetof(KSJACK_DESCRIPTION, IsConnected), 24},
        {"sizeof(KSJACK_DESCRIPTION2)", sizeof(KSJACK_DESCRIPTION2), 8},
        {"sizeof(KSNODEPROPERTY_AUDIO_CHANNEL)", sizeof(KSNODEPROPERTY_AUDIO_CHANNEL), 40},
        {"KSNODEPROPERTY_AUDIO_CHANNEL.Channel", offsetof(KSNODEPROPERTY_AUDIO_CHANNEL, Channel),
         32},
        {"sizeof(KSAUDIO_POSITION)", sizeof(KSAUDIO_POSITION), 16},
    };
    // Every entry is checked, and the label names the entry that differs.
    for (const Layout& layout : kLayouts) {
        EXPECT_EQ(layout.actual, layout.expected) << layout.what;
    }
}

// The 64-bit unsigned fields are wide enough to hold every control code, flag and enum value in
// the table below.
struct Value {
    const char* what;
    unsigned long long actual;
    unsigned long long expected;
};

// The IOCTL values are CTL_CODE results, so a different transfer method or access bit changes the
// code. A driver's dispatch would then not recognise the request.
TEST(KsHeaders, ControlCodesFlagsAndIdsMatchThePlatform) {
    const Value kValues[] = {
        {"IOCTL_KS_PROPERTY", IOCTL_KS_PROPERTY, 0x2F0003},
        {"IOCTL_KS_ENABLE_EVENT", IOCTL_KS_ENABLE_EVENT, 0x2F0007},
        {"IOCTL_KS_DISABLE_EVENT", IOCTL_KS_DISABLE_EVENT, 0x2F000B},
        {"IOCTL_KS_METHOD", IOCTL_KS_METHOD, 0x2F000F},
        {"IOCTL_KS_WRITE_STREAM", IOCTL_KS_WRITE_STREAM, 0x2F8013},
        {"IOCTL_KS_READ_STREAM", IOCTL_KS_READ_STREAM, 0x2F4017},
        {"IOCTL_KS_RESET_STATE", IOCTL_KS_RESET_STATE, 0x2F001B},
        {"KSPROPERTY_TYPE_BASICSUPPORT", KSPROPERTY_TYPE_BASICSUPPORT, 0x200},
        {"KSPROPERTY_TYPE_TOPOLOGY", KSPROPERTY_TYPE_TOPOLOGY, 0x10000000},
        {"KSEVENT_TYPE_QUERYBUFFER", KSEVENT_TYPE_QUERYBUFFER, 0x400},
        {"KSEVENTF_EVENT_OBJECT", KSEVENTF_EVENT_OBJECT, 4},
        {"KSEVENTF_KSWORKITEM", KSEVENTF_KSWORKITEM, 0x80},
        {"KSFILTER_NODE", KSFILTER_NODE, 0xFFFFFFFF},
        {"KSPROPERTY_PIN_CTYPES", KSPROPERTY_PIN_CTYPES, 1},
        {"KSPROPERTY_PIN_NAME", KSPROPERTY_PIN_NAME, 12},
        {"KSPROPERTY_PIN_PROPOSEDATAFORMAT", KSPROPERTY_PIN_PROPOSEDATAFORMAT, 14},
        {"KSPROPERTY_TOPOLOGY_NAME", KSPROPERTY_TOPOLOGY_NAME, 3},
        {"KSPROPERTY_CONNECTION_ALLOCATORFRAMING", KSPROPERTY_CONNECTION_ALLOCATORFRAMING, 3},
        {"KSPROPERTY_AUDIO_VOLUMELEVEL", KSPROPERTY_AUDIO_VOLUMELEVEL, 4},
        {"KSPROPERTY_AUDIO_MUTE", KSPROPERTY_AUDIO_MUTE, 13},
        {"KSPROPERTY_AUDIO_EQUALIZER_LEVEL", KSPROPERTY_AUDIO_EQUALIZER_LEVEL, 18},
        {"KSPROPERTY_AUDIO_STEREO_ENHANCE", KSPROPERTY_AUDIO_STEREO_ENHANCE, 30},
        {"KSPROPERTY_AUDIO_PEAKMETER2", KSPROPERTY_AUDIO_PEAKMETER2, 55},
        {"KSPROPERTY_JACK_CONTAINERID", KSPROPERTY_JACK_CONTAINERID, 4},
        {"KSAUDIO_SPEAKER_5POINT1", KSAUDIO_SPEAKER_5POINT1, 0x3F},
        {"KSAUDIO_SPEAKER_7POINT1_SURROUND", KSAUDIO_SPEAKER_7POINT1_SURROUND, 0x63F},
        {"WAVE_FORMAT_EXTENSIBLE", WAVE_FORMAT_EXTENSIBLE, 0xFFFE},
        {"eGeoLocFront", eGeoLocFront, 2},
        {"ePortConnUnknown", ePortConnUnknown, 3},
    };
    for (const Value& value : kValues) {
        EXPECT_EQ(value.actual, value.expected) << value.what;
    }
}

// The named constant, the static initializer form and the registry form of a
// GUID must be one value: a filter table built with STATICGUIDOF and a request
// built with the named constant have to match.
TEST(KsHeaders, GuidConstantsAndStaticFormsAgreeWithTheirRegistryForm) {
    // `named` refers to the header's constant. `fromStatic` is built from the STATICGUIDOF
    // initializer form. Both must format to the same registry text, checked in the loop at 809.
    struct Case {
        const GUID& named;
        GUID fromStatic;
        const char* text;
    };
    const Case kCases[] = {
        {KSPROPSETID_Pin,
         {STATICGUIDOF(KSPROPSETID_Pin)},
         "{8C134960-51AD-11CF-878A-94F801C10000}"},
        {KSPROPSETID_Topology,
         {STATICGUIDOF(KSPROPSETID_Topology)},
         "{720D4AC0-7533-11D0-A5D6-28DB04C10000}"},
        {KSPROPSETID_Audio,
         {STATICGUIDOF(KSPROPSETID_Audio)},
         "{45FFAAA0-6E1B-11D0-BCF2-444553540000}"},
        {KSPROPSETID_Jack,
         {STATICGUIDOF(KSPROPSETID_Jack)},
         "{4509F757-2D46-4637-8E62-CE7DB944F57B}"},
        {KSCATEGORY_AUDIO,
         {STATICGUIDOF(KSCATEGORY_AUDIO)},
         "{6994AD04-93EF-11D0-A3CC-00A0C9223196}"},
        {KSCATEGORY_TOPOLOGY,
         {STATICGUIDOF(KSCATEGORY_TOPOLOGY)},
         "{DDA54A40-1E4C-11D1-A050-405705C10000}"},
        {KSDATAFORMAT_SUBTYPE_PCM,
         {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM)},
         "{00000001-0000-0010-8000-00AA00389B71}"},
        {KSDATAFORMAT_TYPE_AUDIO,
         {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
         "{73647561-0000-0010-8000-00AA00389B71}"},
        {KSNODETYPE_VOLUME,
         {STATICGUIDOF(KSNODETYPE_VOLUME)},
         "{3A5ACC00-C557-11D0-8A2B-00A0C9255AC1}"},
        {KSNODETYPE_HEADPHONES,
         {STATICGUIDOF(KSNODETYPE_HEADPHONES)},
         "{DFF21CE2-F70F-11D0-B917-00A0C9223196}"},
        {KSAUDFNAME_MASTER_VOLUME,
         {STATICGUIDOF(KSAUDFNAME_MASTER_VOLUME)},
         "{185FEDE3-9905-11D1-95A9-00C04FB925D3}"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(host::GuidToString(c.named), c.text);
        EXPECT_EQ(host::GuidToString(c.fromStatic), c.text);
    }
}

TEST(KsHeaders, EveryNamedGuidIsDistinctUnlessThePlatformSharesIt) {
    // Values the platform deliberately gives two names.
    const std::pair<const char*, const char*> kShared[] = {
        {"KSNODETYPE_SYNTHESIZER", "KSCATEGORY_SYNTHESIZER"},
        {"KSNODETYPE_ACOUSTIC_ECHO_CANCEL", "KSCATEGORY_ACOUSTIC_ECHO_CANCEL"},
        {"KSNODETYPE_MICROPHONE_ARRAY_PROCESSOR", "KSCATEGORY_MICROPHONE_ARRAY_PROCESSOR"},
        {"KSNODETYPE_DRM_DESCRAMBLE", "KSCATEGORY_DRM_DESCRAMBLE"},
        {"KSCATEGORY_CLOCK", "KSNAME_Clock"},
        {"KSDATAFORMAT_TYPE_WILDCARD", "KSDATAFORMAT_SUBTYPE_WILDCARD"},
        {"KSDATAFORMAT_TYPE_WILDCARD", "KSDATAFORMAT_SPECIFIER_WILDCARD"},
        {"KSDATAFORMAT_SUBTYPE_WILDCARD", "KSDATAFORMAT_SPECIFIER_WILDCARD"},
    };
    // Matches a pair of names in either order against the list of platform-shared values.
    auto shared = [&](const std::string& a, const std::string& b) {
        for (const auto& [x, y] : kShared) {
            if ((a == x && b == y) || (a == y && b == x)) {
                return true;
            }
        }
        return false;
    };
    const auto& guids = host::KsKnownGuids();
    // Compares every pair of entries in the known-GUID table once. Any two entries with equal
    // GUIDs must be one of the shared pairs, so a mistyped GUID colliding with another shows up
    // with both names.
    for (size_t i = 0; i < guids.size(); ++i) {
        for (size_t j = i + 1; j < guids.size(); ++j) {
            if (IsEqualGUID(*guids[i].guid, *guids[j].guid)) {
                EXPECT_TRUE(shared(guids[i].name, guids[j].name))
                    << guids[i].name << " and " << guids[j].name << " share "
                    << host::GuidToString(*guids[i].guid);
            }
        }
    }
}

TEST(KsNames, KnownGuidsReadByTheirPlatformNamesAndUnknownOnesInRegistryForm) {
    // KSCATEGORY_SYNTHESIZER shares its value with KSNODETYPE_SYNTHESIZER. Without a prefix, the
    // node-type name is returned. With the "KSCATEGORY_" prefix, the category name is chosen, and
    // KsShortGuidName also strips the prefix. A GUID not in the table falls back to its uppercase
    // registry form.
    EXPECT_EQ(host::KsGuidName(KSNODETYPE_VOLUME), "KSNODETYPE_VOLUME");
    EXPECT_EQ(host::KsGuidName(KSCATEGORY_SYNTHESIZER, "KSCATEGORY_"), "KSCATEGORY_SYNTHESIZER");
    EXPECT_EQ(host::KsGuidName(KSCATEGORY_SYNTHESIZER), "KSNODETYPE_SYNTHESIZER");
    EXPECT_EQ(host::KsShortGuidName(KSCATEGORY_RENDER, "KSCATEGORY_"), "RENDER");
    const GUID unknown = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(host::KsGuidName(unknown), "{12345678-9ABC-DEF0-0102-030405060708}");
}

TEST(KsNames, Utf16StringsBecomeUtf8AndStopAtTheTerminator) {
    // The explicit length of 18 keeps the NUL and "junk" inside the view, so the conversion must
    // stop at the first terminator. The other cases cover two- and three-byte UTF-8 and a
    // surrogate pair becoming four bytes. A lone high surrogate is replaced by U+FFFD (EF BF BD),
    // and the text after it is kept.
    EXPECT_EQ(host::Utf16ToUtf8(std::u16string_view(u"Master Volume\0junk", 18)), "Master Volume");
    EXPECT_EQ(host::Utf16ToUtf8(u"H\u00e9adset \u266b"), "H\xc3\xa9"
                                                         "adset \xe2\x99\xab");
    EXPECT_EQ(host::Utf16ToUtf8(u"\U0001F3A7"), "\xf0\x9f\x8e\xa7");
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(host::Utf16ToUtf8(lone), "a\xef\xbf\xbd"
                                       "b");
}

} // namespace
