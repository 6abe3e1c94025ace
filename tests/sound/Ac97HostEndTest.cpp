// The guest's driver against the host program's sound end: the WAV file
// holds what the guest queued, sample for sample, at the rate it chose;
// recording returns the fed file; the options' forms and a file that
// cannot be read are clear errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>

#include "Emulation/Mainboard/DeviceEvents.h"
#include "SoundEnd.h"
#include "WavFile.h"
#include "sound/Ac97Machine.h"

using namespace Mon;

namespace {

// The process id keeps test processes that run at the same time from sharing a file.
std::string TempWav(const char* name) { return ::testing::TempDir() + "ac97-" + std::to_string(getpid()) + name + ".wav"; }

// A 1 kHz tone as interleaved stereo, two values per frame. The right channel is half the left, so
// swapped channels or a shift by one value would show in a comparison.
std::vector<int16_t> Tone(uint32_t frames, uint32_t rate)
{
    std::vector<int16_t> s;
    for (uint32_t i = 0; i < frames; i++) {
        const int16_t v = int16_t(std::lround(9000 * std::sin(2 * M_PI * 1000 * i / rate)));
        s.push_back(v);
        s.push_back(int16_t(v / 2));
    }
    return s;
}

class Ac97HostEnd : public Ac97Machine {
protected:
    // One test also calls this by hand between its rounds. The list is not emptied, so a later
    // call tries the old names again, and unlink just fails on them.
    void TearDown() override
    {
        for (const std::string& p : files_)
            unlink(p.c_str());
        Ac97Machine::TearDown();
    }
    // The name is noted before the file exists, so a test that stops early still has its file
    // removed.
    std::string File(const char* name)
    {
        files_.push_back(TempWav(name));
        return files_.back();
    }
    // The guest's driver: variable rate on, the rate set, a list of
    // buffers from kSamples, and the channel run to its last buffer.
    void Play(const std::vector<int16_t>& samples, uint32_t rate, uint32_t perBuffer)
    {
        // The codec accepts a new rate only while variable rate is on, so this write comes first.
        SetNam(0x2A, 0x0001);
        SetNam(0x2C, rate);
        Poke(kSamples, samples.data(), uint32_t(samples.size() * 2));
        uint32_t n = 0;
        // Lengths count 16-bit values, not bytes or frames. At 48000 Hz the 9600 values make four
        // buffers of 2000 and one of 1600; at 22050 Hz the 4410 values make 2000, 2000 and 410.
        for (uint32_t at = 0; at < samples.size(); at += perBuffer, n++)
            Descriptor(1, n, uint32_t(kSamples + at * 2), uint16_t(std::min<size_t>(perBuffer, samples.size() - at)));
        // Channel 1's list lies 0x1000 above kList, where Descriptor puts it. The list address and
        // the last valid index must be in place before the run bit is set.
        SetNabm(0x10, uint32_t(kList + 0x1000));
        SetNabm(0x15, n - 1, 1);
        SetNabm(0x1B, AC97_CR_RPBM, 1);
        Ac97Channel& ch = g_SndCard.Channels[AC97_PCM_OUT];
        // The channel is done when its timer is no longer queued; the limit of 64 keeps a channel
        // that never stops from hanging the test.
        for (uint32_t i = 0; i < 64 && TimerIsQueued(&ch.RunTimer); i++) {
            Advance(ch.uBufferTime);
            Expire(AC97_PCM_OUT);
        }
        // The driver stops the channel; the host's completion lets the stop finish.
        SetNabm(0x1B, 0, 1);
        // The bit is cleared and tested in one step, so the event is handled once and other
        // pending events stay set.
        if (__atomic_fetch_and(&AsyncEvents(), ~ASYNC_EVENT_AC97, __ATOMIC_SEQ_CST) & ASYNC_EVENT_AC97)
            ac97_on_host_event();
    }

    std::vector<std::string> files_;
};

TEST_F(Ac97HostEnd, TheWavFileHoldsTheQueuedSamplesAtTheChosenRate)
{
    for (uint32_t rate : {48000u, 22050u}) {
        SCOPED_TRACE(rate);
        Start();
        const std::string path = File("out");
        std::string error;
        auto end = Host::SoundEnd::Open("wav=" + path, "", &error);
        ASSERT_TRUE(end) << error;
        ServeWith(end.get());
        const std::vector<int16_t> tone = Tone(rate / 10, rate);   // 100 ms
        Play(tone, rate, 2000);
        EXPECT_TRUE(Regs(AC97_PCM_OUT).sr & AC97_SR_DCH) << "the stop finished once the host drained the ring";
        // The pace counts values of both channels per second, so 48000 Hz gives 96000. Multiplying
        // first in 64 bits keeps the division exact.
        EXPECT_EQ(Regs(AC97_PCM_OUT).rate_mul * 1000000ull / Regs(AC97_PCM_OUT).rate_div, 2ull * rate)
            << "the host tells the monitor the stream's pace";
        ASSERT_TRUE(end->Finish(&error)) << error;
        Host::WavFormat format;
        std::vector<uint8_t> data;
        ASSERT_TRUE(Host::ReadWavFile(path, &format, &data, &error)) << error;
        EXPECT_EQ(format.rate, rate);
        EXPECT_EQ(format.channels, 2);
        EXPECT_EQ(format.bitsPerSample, 16);
        ASSERT_EQ(data.size(), tone.size() * 2);
        EXPECT_EQ(std::memcmp(data.data(), tone.data(), data.size()), 0);
        // The framework sets the fixture up once per test, so the second rate needs this to begin
        // on a fresh machine.
        TearDown();
        SetUp();
    }
}

TEST_F(Ac97HostEnd, RecordingReturnsTheFedFile)
{
    Start();
    const std::string path = File("in");
    const std::vector<int16_t> fed = Tone(4800, 48000);
    ASSERT_TRUE(Host::WriteWavFile(path, {48000, 2, 16}, reinterpret_cast<const uint8_t*>(fed.data()), fed.size() * 2));
    std::string error;
    auto end = Host::SoundEnd::Open("", "wav=" + path, &error);
    ASSERT_TRUE(end) << error;
    ServeWith(end.get());
    // Four buffers of 2400 values, each 4800 bytes after the last, hold exactly the 9600 values
    // that were fed.
    for (uint32_t i = 0; i < 4; i++)
        Descriptor(0, i, uint32_t(kSamples + i * 4800), 2400);
    SetNabm(0x00, uint32_t(kList));
    SetNabm(0x05, 3, 1);
    SetNabm(0x0B, AC97_CR_RPBM, 1);
    Ac97Channel& ch = g_SndCard.Channels[AC97_PCM_IN];
    for (uint32_t i = 0; i < 8 && TimerIsQueued(&ch.RunTimer); i++) {
        Advance(ch.uBufferTime);
        Expire(AC97_PCM_IN);
    }
    std::vector<int16_t> got(fed.size());
    const std::vector<uint8_t> bytes = Peek(kSamples, uint32_t(got.size() * 2));
    std::memcpy(got.data(), bytes.data(), bytes.size());
    EXPECT_EQ(got, fed);
}

TEST_F(Ac97HostEnd, BadFormsAndFilesAreClearErrors)
{
    const std::string text = File("text");
    FILE* f = std::fopen(text.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a wav file", f);
    std::fclose(f);
    const std::string eight = File("eight");
    const uint8_t silence[4] = {0x80, 0x80, 0x80, 0x80};
    // This is a well-formed WAV file, so it gets past the file check and is refused for its sample
    // format.
    ASSERT_TRUE(Host::WriteWavFile(eight, {8000, 1, 8}, silence, sizeof silence));
    struct Case {
        std::string out, in, error;
    };
    // An empty string leaves that direction unused, so each case exercises one option. The
    // expected text needs to be only a part of the message.
    const Case cases[] = {
        {"out.wav", "", "--audio takes wav=FILE"},
        {"wav=", "", "--audio takes wav=FILE"},
        {"", "file=x.wav", "--audio-in takes wav=FILE"},
        {"", "wav=/nonexistent/in.wav", "--audio-in cannot read /nonexistent/in.wav"},
        {"", "wav=" + text, "is not a WAV file"},
        {"", "wav=" + eight, "is not 16-bit mono or stereo PCM"},
        {"wav=/nonexistent/out.wav", "", "--audio cannot write /nonexistent/out.wav"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(Host::SoundEnd::Open(c.out, c.in, &error)) << c.out << c.in;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

} // namespace
