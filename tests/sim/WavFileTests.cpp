// WAV files: what a sink saves reads back as the same samples, and a damaged file is
// refused or cut short, never read past its end.
#include "sim/WavFile.h"

#include <gtest/gtest.h>

namespace {

using sim::Bytes;

TEST(WavFile, SavedStreamReadsBackAsItsSamples) {
    // 16-bit stereo and 24-bit mono, full-scale negative and half-scale positive.
    Bytes s16 = {0x00, 0x80, 0x00, 0x40};
    auto wav = sim::WavFile::Parse(sim::MakeWav(s16, 2, 44100, 2, 16));
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->channels, 2);
    EXPECT_EQ(wav->sampleRate, 44100u);
    EXPECT_EQ(wav->samples, (std::vector<double>{-1.0, 0.5}));

    Bytes s24 = {0x00, 0x00, 0x80, 0x00, 0x00, 0x40, 0x00};
    std::string error;
    auto wav24 = sim::WavFile::Parse(sim::MakeWav(s24, 1, 48000, 3, 24), &error);
    ASSERT_TRUE(wav24) << error;
    ASSERT_EQ(wav24->Frames(), 2u) << "the odd byte is padding, not a sample";
    EXPECT_EQ(wav24->samples, (std::vector<double>{-1.0, 0.5}));
}

TEST(WavFile, DamagedFilesAreRefusedOrCutNeverOverread) {
    Bytes good = sim::MakeWav(Bytes(400, 0x11), 2, 48000, 2, 16);
    std::string error;
    EXPECT_FALSE(sim::WavFile::Parse(Bytes{'R', 'I', 'F', 'F'}, &error));
    EXPECT_EQ(error, "not a RIFF WAVE file");

    Bytes noFormat = good;
    noFormat[12] = 'x'; // "fmt " renamed: data comes before any format
    EXPECT_FALSE(sim::WavFile::Parse(noFormat, &error));
    EXPECT_EQ(error, "data before fmt");

    Bytes float64 = good;
    float64[20] = 3;  // IEEE float
    float64[34] = 64; // of 64 bits
    EXPECT_FALSE(sim::WavFile::Parse(float64, &error));

    // Every prefix either fails or keeps whole frames of what is there.
    for (size_t n = 0; n < good.size(); ++n) {
        auto cut = sim::WavFile::Parse(Bytes(good.begin(), good.begin() + n));
        if (cut) {
            EXPECT_LE(cut->samples.size() * 2, n - 44);
            EXPECT_EQ(cut->samples.size() % 2, 0u);
        }
    }
}

} // namespace
