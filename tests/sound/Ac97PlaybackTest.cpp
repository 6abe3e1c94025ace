// The AC'97 bus master driven as a guest's driver drives it: a generated
// tone played through descriptor lists into the host's ring sample for
// sample, the pace of the channel's clock, recording from the host's ring
// and silence without it, frames split across buffers, and the faults of
// the host's side (a zero rate, a ring header that does not fit).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Core/HostLink/ElementRing.h"
#include "PerfCount/PerfLib/PerfCounter.h"
#include "Core/MonStateShare.h"
#include "Core/Time/Tsc.h"
#include "Core/Time/VirtTime.h"
#include "Platform.h"
#include "sound/Ac97Machine.h"

using namespace Mon;

namespace {

constexpr uint32_t PO = 0x10;   // pcm_out's block
constexpr uint32_t PI = 0x00;   // pcm_in's block

class Ac97Play : public Ac97Machine {
protected:
    // A 440 Hz stereo tone at 48 kHz, as 16-bit samples.
    static std::vector<int16_t> Tone(uint32_t frames)
    {
        std::vector<int16_t> s;
        for (uint32_t i = 0; i < frames; i++) {
            const int16_t v = int16_t(std::lround(12000 * std::sin(2 * M_PI * 440 * i / 48000.0)));
            s.push_back(v);
            s.push_back(int16_t(-v));
        }
        return s;
    }
    // Buffers of `perBuffer` samples from kSamples on, LVI at the last.
    void Queue(uint32_t block, const std::vector<int16_t>& samples, uint32_t perBuffer, uint16_t control = 0x8000)
    {
        const uint32_t channel = block >> 4;
        Poke(kSamples, samples.data(), uint32_t(samples.size() * 2));
        uint32_t n = 0;
        for (uint32_t at = 0; at < samples.size(); at += perBuffer, n++)
            Descriptor(channel, n, uint32_t(kSamples + at * 2),
                       uint16_t(std::min<size_t>(perBuffer, samples.size() - at)), control);
        SetNabm(block + 0x0, uint32_t(kList + channel * 0x1000));
        SetNabm(block + 0x5, n - 1, 1);
    }
    std::vector<int16_t> Played()
    {
        ElementRing* r = Ring(1);
        std::vector<int16_t> out;
        while (ElementRingFilled(r)) {
            int16_t frame[2];
            ElementRingGet(r, frame, 1);
            out.insert(out.end(), frame, frame + 2);
        }
        return out;
    }
};

TEST_F(Ac97Play, AToneReachesTheHostSampleForSample)
{
    Start();
    Attach(1);
    const std::vector<int16_t> tone = Tone(3000);   // 62.5 ms
    Queue(PO, tone, 1200);
    SetNabm(PO + 0xB, AC97_CR_RPBM | AC97_CR_IOCE, 1);
    std::vector<int16_t> played;
    Mon::Ac97Channel& ch = g_SndCard.Channels[1];
    for (uint32_t i = 0; i < 16 && TimerIsQueued(&ch.RunTimer); i++) {
        auto part = Played();                    // the host drains as it goes
        played.insert(played.end(), part.begin(), part.end());
        Advance(ch.uBufferTime / 2);
        Nabm(PO + 0x8, 2);                       // a driver polling the position
        Advance(ch.uBufferTime - ch.uBufferTime / 2);
        Expire(1);
    }
    auto rest = Played();
    played.insert(played.end(), rest.begin(), rest.end());
    EXPECT_EQ(played, tone);
    EXPECT_EQ(Regs(1).civ, 4u);
    EXPECT_TRUE(Regs(1).sr & AC97_SR_CELV);
    EXPECT_TRUE(Regs(1).sr & AC97_SR_BCIS) << "the last buffer asked for its completion interrupt";
    EXPECT_TRUE(Shared().glob_sta & 0x40);
    EXPECT_GE(Kicks(1), 3u) << "the host is woken for each buffer";
}

// A guest measures the codec's rate by the PICB countdown against its own
// clock: 96 samples (48 kHz stereo frames) a millisecond.
TEST_F(Ac97Play, TheChannelCountsDownAt48kHz)
{
    Start();
    const std::vector<int16_t> tone = Tone(24000);
    Queue(PO, tone, 48000);
    SetNabm(PO + 0xB, AC97_CR_RPBM, 1);
    const uint32_t first = Nabm(PO + 0x8, 2);
    Advance(100000);
    const uint32_t later = Nabm(PO + 0x8, 2);
    EXPECT_EQ(first, 48000u);
    EXPECT_EQ(first - later, 9600u);
    EXPECT_EQ(g_SndCard.Channels[1].uBufferTime, 500000u);
}

// Linux's clock measurement polls CIV and PICB until two reads in a row
// agree, with interrupts off, and gives up after 1000 tries; however far
// apart a slow processor's reads fall, the position steps by whole
// milliseconds, so the poll ends and reads the position it measures.
TEST_F(Ac97Play, TwoPositionReadsInARowAgreeAndTrailThePlayedTime)
{
    Start();
    for (const uint32_t gap : {5u, 100u, 200u}) {
        SetNabm(PO + 0xB, AC97_CR_RR, 1);
        Queue(PO, Tone(24000), 48000);
        SetNabm(PO + 0xB, AC97_CR_RPBM, 1);
        Advance(50000);
        uint64_t played = 50000;
        auto read = [&](uint32_t offset, uint32_t size) {
            Advance(gap);
            played += gap;
            return Nabm(PO + offset, size);
        };
        uint32_t tries = 0, picb = 0;
        for (; tries < 1000; tries++) {
            const uint32_t civ = read(0x4, 1);
            picb = read(0x8, 2);
            if (civ == read(0x4, 1) && picb == read(0x8, 2))
                break;
        }
        EXPECT_LT(tries, 10u) << gap;
        const uint64_t position = 48000 - picb, truth = played * 96 / 1000;
        EXPECT_LE(position, truth) << gap;
        EXPECT_GT(position + 96 + 4 * gap * 96 / 1000, truth) << gap;
    }
}

// Linux measures the codec's rate against its own clock, the TSC: it starts
// a long buffer, reads the clock, sleeps about 50 ms, polls CIV and PICB
// until two reads agree, reads the clock again, and retunes every later rate
// unless the result lies within 47500-48500. Once the guest reads the host's
// TSC, virtual time (the monitor's timers) lags it by what a loaded host
// holds back; the position must still follow the TSC, and a poll must not
// lose the part of a millisecond it falls in. (The driver reads its clock
// after the poll: reads far slower than these would bias it on any
// controller.)
TEST_F(Ac97Play, TheRateAGuestMeasuresAgainstItsTscIs48kHzWhateverVirtualTimeLags)
{
    Start("devices.audio.clock=0");
    TscState& ts = MonState.Tsc;
    Saved<volatile u32> native{ts.bNativeRdtscEnabled};
    Saved<u32> invariant{ts.bInvariantTsc};
    Saved<u64> offset{MonStateShare[0].TscGuestOffset};
    ts.bNativeRdtscEnabled = 1;
    ts.bInvariantTsc = 1;
    MonStateShare[0].TscGuestOffset = 1ull << 40;
    const auto guestUsec = [] { return TscToUsec(Plat::TscRead() + MonStateShare[0].TscGuestOffset); };
    // The host runs the VCPU for `usec`; virtual time is held back by `lag`
    // percent of it.
    uint32_t lag = 0;
    const auto run = [&](uint64_t usec) {
        Advance(usec);
        MonState.SystemTimers.LastSysTime = MonState.SystemTimers.LastSysTime + usec * lag / 100;
    };
    for (const uint32_t held : {0u, 5u, 30u})
        for (const uint64_t sleep : {50000u, 52700u, 55900u})
            for (const uint64_t gap : {3u, 30u, 100u}) {
                lag = held;
                SetNabm(PO + 0xB, AC97_CR_RR, 1);
                Queue(PO, Tone(24000), 48000);
                MonState.SystemTimers.LastSysTime = GetSystemTime(nullptr);
                SetNabm(PO + 0xB, AC97_CR_RPBM, 1);
                const uint64_t start = guestUsec(), virtStart = GetVirtTime();
                for (uint64_t slept = 0; slept < sleep; slept += 100)
                    run(100);
                uint32_t picb = 0;
                for (uint32_t tries = 0; tries < 1000; tries++) {
                    run(gap);
                    const uint32_t civ = Nabm(PO + 0x4, 1);
                    run(gap);
                    picb = Nabm(PO + 0x8, 2);
                    run(gap);
                    const bool same = civ == Nabm(PO + 0x4, 1);
                    run(gap);
                    if (same && picb == Nabm(PO + 0x8, 2))
                        break;
                }
                run(gap);
                const uint64_t t = guestUsec() - start, frames = (48000 - picb) / 2;
                const uint64_t rate = frames * 1000000 / t;
                EXPECT_GT(rate, 47500u) << held << "% held back, " << sleep << " us slept, reads " << gap << " us apart";
                EXPECT_LT(rate, 48500u) << held << "% held back, " << sleep << " us slept, reads " << gap << " us apart";
                EXPECT_LE(GetVirtTime() - virtStart, t - t * held / 100 + 10) << "virtual time lags as asked";
            }
}

TEST_F(Ac97Play, WithoutAHostStreamTheBufferIsConsumedWhole)
{
    Start();
    Queue(PO, Tone(600), 1200);
    SetNabm(PO + 0xB, AC97_CR_RPBM, 1);
    Advance(12500);
    Expire(1);
    EXPECT_EQ(g_SndCard.Channels[1].uDmaAddr, kSamples + 2400);
    EXPECT_EQ(Ring(1)->uWritePos, 0u);
    EXPECT_TRUE(Regs(1).sr & AC97_SR_DCH) << "an empty ring lets the stop finish";
}

// A 3-sample buffer on a 2-sample frame: the odd sample waits in the
// partial frame and the next buffer's first sample completes it.
TEST_F(Ac97Play, AFrameSplitAcrossBuffersArrivesWhole)
{
    Start();
    Attach(1);
    const int16_t samples[5] = {11, 12, 13, 14, 15};
    Poke(kSamples, samples, sizeof samples);
    Descriptor(1, 0, kSamples, 3);
    Descriptor(1, 1, kSamples + 6, 2);
    SetNabm(PO + 0x0, kList + 0x1000);
    SetNabm(PO + 0x5, 1, 1);
    SetNabm(PO + 0xB, AC97_CR_RPBM, 1);   // both buffers are too short to time: one burst
    EXPECT_EQ(Regs(1).kept, 1u);
    const std::vector<int16_t> played = Played();
    EXPECT_EQ(played, (std::vector<int16_t>{11, 12, 13, 14}));
}

TEST_F(Ac97Play, RecordingReturnsTheHostSamplesThenSilence)
{
    Start();
    Attach(0);
    const std::vector<int16_t> fed = Tone(300);
    ElementRingPut(Ring(0), fed.data(), 300);
    Poke(kSamples, std::vector<uint8_t>(4000, 0xEE).data(), 4000);
    Descriptor(0, 0, kSamples, 1000, 0x8000);
    SetNabm(PI + 0x0, kList);
    SetNabm(PI + 0x5, 0, 1);
    SetNabm(PI + 0xB, AC97_CR_RPBM | AC97_CR_IOCE, 1);
    Advance(g_SndCard.Channels[0].uBufferTime);
    Expire(0);
    std::vector<int16_t> got(1000);
    auto bytes = Peek(kSamples, 2000);
    std::memcpy(got.data(), bytes.data(), 2000);
    EXPECT_TRUE(std::equal(fed.begin(), fed.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 600, got.end(), [](int16_t s) { return s == 0; }));
    EXPECT_EQ(Peek<uint8_t>(kSamples + 2000), 0xEE) << "the transfer stays in its buffer";
    EXPECT_EQ(Nabm(0x30) & 0x20, 0x20u);
}

TEST_F(Ac97Play, RecordingWithoutAStreamIsSilence)
{
    Start();
    Poke(kSamples, std::vector<uint8_t>(2000, 0xEE).data(), 2000);
    Descriptor(0, 0, kSamples, 1000);
    SetNabm(PI + 0x0, kList);
    SetNabm(PI + 0x5, 0, 1);
    SetNabm(PI + 0xB, AC97_CR_RPBM, 1);
    Advance(g_SndCard.Channels[0].uBufferTime);
    Expire(0);
    auto bytes = Peek(kSamples, 2000);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
}

// The host writes the rate pair: a zero stops the channel instead of
// dividing by it.
TEST_F(Ac97Play, AZeroRateStallsTheChannel)
{
    Start();
    for (uint32_t zeroMul : {1u, 0u}) {
        SCOPED_TRACE(zeroMul ? "multiplier" : "divisor");
        SetNabm(PO + 0xB, AC97_CR_RR, 1);
        Regs(1).rate_mul = 96;
        Regs(1).rate_div = 1000;
        Queue(PO, Tone(2400), 4800);
        (zeroMul ? Regs(1).rate_mul : Regs(1).rate_div) = 0;
        SetNabm(PO + 0xB, AC97_CR_RPBM, 1);
        EXPECT_TRUE(Regs(1).sr & AC97_SR_DCH);
        EXPECT_FALSE(Regs(1).cr & AC97_CR_RPBM);
        EXPECT_FALSE(TimerIsQueued(&g_SndCard.Channels[1].RunTimer));
    }
}

// A ring header that does not describe a ring of whole frames inside its
// buffer is not used: the samples are consumed as without a stream.
TEST_F(Ac97Play, ARingHeaderThatDoesNotFitIsRefused)
{
    struct Case {
        const char* what;
        uint32_t capacity, elementSize, indexMask, posMask;
    };
    const Case cases[] = {
        {"capacity not a power of two", 3000, 4, 2999, 5999},
        {"element not one frame", 1024, 8, 1023, 2047},
        {"element beyond a frame's 32 bytes", 1024, 64, 1023, 2047},
        {"ring beyond its buffer", 1u << 20, 4, (1u << 20) - 1, (2u << 20) - 1},
        {"masks not the capacity's", 1024, 4, 0xFFFF, 0x1FFFF},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetNabm(PO + 0xB, AC97_CR_RR, 1);
        ElementRing* r = Ring(1);
        r->uCapacity = c.capacity;
        r->uElementSize = c.elementSize;
        r->uIndexMask = c.indexMask;
        r->uPosMask = c.posMask;
        r->uReadPos = 0;
        r->uWritePos = 0;
        Queue(PO, Tone(600), 1200);
        SetNabm(PO + 0xB, AC97_CR_RPBM, 1);
        Advance(12500);
        Expire(1);
        EXPECT_EQ(r->uWritePos, 0u);
        EXPECT_EQ(g_SndCard.Channels[1].uDmaAddr, kSamples + 2400);
    }
    // A write index the host moved past the capacity is refused too.
    SetNabm(PO + 0xB, AC97_CR_RR, 1);
    Attach(1, 16);
    Ring(1)->uWritePos = 20;
    Queue(PO, Tone(600), 1200);
    SetNabm(PO + 0xB, AC97_CR_RPBM, 1);
    Advance(12500);
    Expire(1);
    EXPECT_EQ(Ring(1)->uWritePos, 20u);
}

TEST_F(Ac97Play, AFullRingDropsAndCountsTheFrames)
{
    Start();
    Attach(1, 16);
    Queue(PO, Tone(600), 1200);
    SetNabm(PO + 0xB, AC97_CR_RPBM, 1);
    Advance(12500);
    Expire(1);
    EXPECT_EQ(ElementRingFilled(Ring(1)), 16u);
    EXPECT_EQ(g_SndCard.Channels[1].Counters[AC97_CNT_LOST]->uValue, 600u - 16);
    EXPECT_EQ(g_SndCard.Channels[1].uDmaAddr, kSamples + 2400) << "dropped frames are skipped";
    EXPECT_FALSE(Regs(1).sr & AC97_SR_DCH) << "the stop waits until the host has played its ring";
    Played();
    ac97_on_idle_timer(1);
    EXPECT_TRUE(Regs(1).sr & AC97_SR_DCH);
}

} // namespace
