// The host program's speaker on the port bus: counter 2's count and port
// B's gate and data bits make the tones it counts and writes as WAV.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform.h"
#include "Speaker.h"

namespace {

void Out(uint16_t port, uint8_t value) { Plat::PortBusWrite(port, 1, value); }

uint32_t Le(const std::vector<uint8_t>& b, size_t at, unsigned bytes)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < bytes; i++)
        v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}

// A tone sounds while both port B bits are set; a new count while it
// sounds starts the next tone; other counters' control words and the
// other port B bits change nothing.
TEST(HostSpeaker, CountsTheTonesCounter2AndPortBPlay)
{
    Host::HostSpeaker speaker;
    ASSERT_TRUE(speaker.Attached());
    Host::HostSpeaker second;
    EXPECT_FALSE(second.Attached()) << "the ports are taken";

    Out(0x43, 0xB6);
    Out(0x42, 0xA9);
    Out(0x42, 0x04);                 // 1193: 1000 Hz
    Out(0x61, 0x01);
    Out(0x61, 0xF1);
    EXPECT_TRUE(speaker.Tones().empty()) << "gate without data";
    EXPECT_EQ(Plat::PortBusRead(0x61, 1), 0xF1u);
    Out(0x61, 0x03);
    Out(0x43, 0x36);                 // counter 0: not the speaker's
    Out(0x43, 0xB6);
    Out(0x42, 0x54);
    Out(0x42, 0x02);                 // 596: 2001 Hz
    Out(0x61, 0x00);
    Out(0x43, 0xA6);                 // high byte only
    Out(0x42, 0x10);                 // 4096: 291 Hz
    Out(0x61, 0x03);
    Out(0x61, 0x02);
    const std::vector<Host::HostSpeaker::Tone> tones = speaker.Tones();
    ASSERT_EQ(tones.size(), 3u);
    EXPECT_EQ(tones[0].frequencyHz, 1000u);
    EXPECT_EQ(tones[1].frequencyHz, 2001u);
    EXPECT_EQ(tones[2].frequencyHz, 291u);
    EXPECT_LE(tones[0].startUsec + tones[0].durationUsec, tones[1].startUsec);

    const std::string path = ::testing::TempDir() + "speaker.wav";
    ASSERT_TRUE(speaker.WriteWav(path));
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> wav((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(Le(wav, 22, 2), 1u) << "mono";
    EXPECT_EQ(Le(wav, 24, 4), 22050u);
    EXPECT_EQ(Le(wav, 34, 2), 8u);
    EXPECT_EQ(Le(wav, 40, 4), wav.size() - 44);
    EXPECT_EQ(Le(wav, 4, 4), wav.size() - 8);
}

} // namespace
