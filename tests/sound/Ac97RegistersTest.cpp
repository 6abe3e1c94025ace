// The AC'97 register files as tables: the PCI identity, the mixer's access
// classes and reset, the bus master's status and control rules, the
// global registers with the host's capabilities, descriptor validity and
// the stall after 33 bad entries, the state dump, and a seeded random run
// of register accesses.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "Diag.h"
#include "Core/HostLink/AppCallState.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "sound/Ac97Machine.h"
#include "support/LogCapture.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"

using namespace Mon;

namespace {

// The block offset also fixes the channel number: block >> 4 gives 1, so PO + 0xB is the control
// register of the same channel that Regs(1), Descriptor(1, ...) and Channels[1] reach directly.
constexpr uint32_t PO = 0x10;

class Ac97Regs : public Ac97Machine {
protected:
    // Takes the reset as a callable so that both ways of resetting face identical checks. The
    // helper starts the machine itself, so the callable runs on a controller whose state has
    // already been disturbed.
    void ExpectColdReset(const std::function<void()>& reset);
};

TEST_F(Ac97Regs, TheForcedIdentityChoosesVendorDeviceAndRevision)
{
    struct Case {
        const char* setting;
        uint32_t id, revision;
    };
    // The doubleword holds the device in its upper half and the vendor in its lower: 0x24458086 is
    // device 0x2445 of vendor 0x8086. An unlisted choice such as 7 gets the same identity as no
    // setting.
    const Case cases[] = {
        {"", 0x24458086, 2}, {"devices.audio.force_did=1", 0x24458086, 2}, {"devices.audio.force_did=2", 0x746D1022, 0},
        {"devices.audio.force_did=3", 0x24C58086, 0}, {"devices.audio.force_did=7", 0x24458086, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        Start(c.setting);
        EXPECT_EQ(PciConfigRead(AC97_BDF, PCI_VENDOR_ID), c.id);
        EXPECT_EQ(PciConfigRead(AC97_BDF, PCI_REVISION, 1), c.revision);
        // By the PCI layout this word is subclass 01 below base class 04, a multimedia audio
        // device, whichever identity was chosen.
        EXPECT_EQ(PciConfigRead(AC97_BDF, 0x0A, 2), 0x0401u);
        ac97_switch_to_amd_id();
        // Any setting pins the identity, even 7, which yields the default one. Only the empty
        // setting lets the switch above turn 0x24458086 into 0x746D1022.
        const bool forced = c.setting[0] != 0;
        EXPECT_EQ(PciConfigRead(AC97_BDF, PCI_VENDOR_ID), forced ? c.id : 0x746D1022u);
        // Start runs once per machine, so each round rebuilds the fixture by hand. The last SetUp
        // leaves a machine for the TearDown that gtest itself runs after the test.
        TearDown();
        SetUp();
    }
}

TEST_F(Ac97Regs, DecodingMapsBothRangesAtTheBarsAndOffLowersTheLine)
{
    Start();
    EXPECT_EQ(g_SndCard.MixerBasePort, kNam);
    EXPECT_EQ(Nam(0x7C), 0x414Cu);
    PciConfigWrite(AC97_BDF, PCI_COMMAND, 0, 2);
    EXPECT_EQ(g_SndCard.MixerBasePort, 0u);
    EXPECT_EQ(Nam(0x7C), 0xFFFFu) << "an unmapped range";
    // Bit 0 of a BAR marks I/O space, so the base is 0xE000. It is written while decoding is off,
    // and the mixer range appears there once the command register enables I/O again.
    PciConfigWrite(AC97_BDF, PCI_BAR0, 0xE001);
    PciConfigWrite(AC97_BDF, PCI_COMMAND, PCI_COMMAND_IO, 2);
    EXPECT_EQ(g_SndCard.MixerBasePort, 0xE000u);
    // Nam() still addresses kNam, so the moved range has to be read by its absolute port.
    EXPECT_EQ(PortIn(0xE07C, 2), 0x414Cu);
    EXPECT_EQ(g_SndCard.BusMasterBasePort, kNabm);
}

// Pages are 4 KB, and RAM below 4 GB ends at 0xB0000000 at most. With 0x100000 pages (4 GB) the
// remaining 0x50000000 bytes continue from 4 GB, so the high top is 0x150000000; 0xB0000 pages
// just fit below and leave the high top at 0.
TEST_F(Ac97Regs, RamTopsFollowTheGuestLayout)
{
    Saved<u32> pages{MonState.Param.uGuestMemPages};
    struct Case {
        uint32_t pages;
        uint64_t low, high;
    };
    for (const Case& c : {Case{0x4000, 0x4000000, 0}, Case{0xB0000, 0xB0000000, 0},
                          Case{0x100000, 0xB0000000, 0x150000000}}) {
        // The size has to be in place before Start, after which the tops are checked. Saved puts
        // the original page count back when the test ends, even if an expectation fails.
        MonState.Param.uGuestMemPages = c.pages;
        Start();
        EXPECT_EQ(g_SndCard.uRamTopLow, c.low);
        EXPECT_EQ(g_SndCard.uRamTopHigh, c.high);
        TearDown();
        SetUp();
    }
}

// Read back, requests to the host and reset per class.
TEST_F(Ac97Regs, MixerClasses)
{
    Start("", AC97_PV_PRESENT);
    struct Case {
        uint32_t offset, write, size, readBack;
        bool told;
    };
    // The rows run in order on one machine, so a row can depend on the one before: the second is
    // silent only because the first stored the same value. In the 0x26 rows the low four bits read
    // back as the complement of bits 8-11: 0x0500 gives 0x050A, and 0xFFFF gives 0xFF00.
    const Case cases[] = {
        {0x02, 0x0808, 2, 0x0808, true},      // host-visible
        {0x02, 0x0808, 2, 0x0808, false},     // the same value: nothing to tell
        {0x02, 0x1F, 1, 0x001F, true},        // a byte fills the whole register
        {0x2C, 44100, 2, 44100, true},
        {0x20, 0x1234, 2, 0x1234, false},     // monitor-only
        // Power-down: the ready bits are the codec's, set while their
        // section is powered (a driver waits for 0xF after writing 0).
        {0x26, 0x0000, 2, 0x000F, false},
        {0x26, 0x0500, 2, 0x050A, true},
        {0x26, 0xFFFF, 2, 0xFF00, true},
        {0x28, 0xFFFF, 2, 0x09C3, false},     // ignored
        {0x7E, 0, 2, 0x4710, false},
        {0x18, 0x1111, 2, 0, false},          // unlisted: reads 0
        {0x03, 0xFF, 1, 0, false},            // odd offsets too
        {0x90, 0xFFFF, 2, 0, false},          // beyond the registers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        ClearRequests();
        SetNam(c.offset, c.write, c.size);
        // The read is a word whatever the size of the write, which is how the byte row shows that
        // the old upper half 0x08 is gone.
        EXPECT_EQ(Nam(c.offset), c.readBack);
        EXPECT_EQ(Requests().size(), c.told ? 1u : 0u);
        if (c.told) {
            EXPECT_EQ(Requests()[0].api, API_SOUND_AC97_MIXER_WRITE);
            EXPECT_EQ(Requests()[0].input, c.offset);
        }
    }
    // The array holds one 16-bit word per register, hence the halved offset. The table's write of
    // 0x1111 has left this value unchanged.
    EXPECT_EQ(Shared().mixer[0x18 / 2], 0x8808) << "the reset value the guest cannot see";
    // Were the next register included, its 0x4710 from the table would fill the upper half.
    EXPECT_EQ(Nam(0x7C, 4), 0x0000414Cu) << "a doubleword read is one register";
    ClearRequests();
    // The table left 0x1234 in 0x20, 0x001F in 0x02 and 44100 in 0x2C, so the reads below can only
    // match if the write to register 0 reset them.
    SetNam(0x00, 0x5A5A);
    EXPECT_EQ(Nam(0x20), 0u) << "the reset restores every register";
    EXPECT_EQ(Nam(0x02), 0x8000u);
    EXPECT_EQ(Nam(0x2C), 48000u);
    // One reset request stands for the whole register file; the host gets no separate write
    // request for each restored register.
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Requests()[0].api, API_SOUND_AC97_MIXER_RESET);
}

TEST_F(Ac97Regs, TheHostsCapabilitiesShowInTheCodecIdentity)
{
    Start("", AC97_PV_8CH | AC97_PV_PCM20_24);
    EXPECT_EQ(Nam(0x00), 0x0080u);
    EXPECT_EQ(Nam(0x7E), 0x4790u);
    // 0x100 is the PCR bit that is set without any capability. The other two terms are the
    // sample-size field in bits 22-23 and the channel field in bits 20-21.
    EXPECT_EQ(Nabm(0x30), 0x100u | 0xC00000 | 0x300000);
}

TEST_F(Ac97Regs, TheCodecSemaphoreIsTakenByAReadAndFreedByAMixerAccess)
{
    Start();
    EXPECT_EQ(Nabm(0x34, 1), 0u);
    EXPECT_EQ(Nabm(0x34, 1), 1u);
    Nam(0x26);
    EXPECT_EQ(Nabm(0x34, 1), 0u);
    // The read just above took the semaphore again, so the zero that follows shows that this write
    // released it.
    SetNabm(0x34, 0, 1);
    EXPECT_EQ(Nabm(0x34, 1), 0u);
}

TEST_F(Ac97Regs, TheParavirtualRegistersNeedTheHostsOffer)
{
    for (uint32_t pv : {0u, AC97_PV_PRESENT}) {
        SCOPED_TRACE(pv);
        Start("", pv);
        SetNabm(PO + 0xB, AC97_CR_DMA64 | AC97_CR_IOCE, 1);
        // 0x90 is DMA64 (0x80) with IOCE (0x10). Without the offer the DMA64 bit is dropped while
        // the ordinary enable in the same write is kept.
        EXPECT_EQ(Nabm(PO + 0xB, 1), pv ? 0x90u : 0x10u);
        SetNabm(0xB0, 0x12345678);
        EXPECT_EQ(Nabm(0xB0), pv ? 0x12345678u : 0u);
        EXPECT_EQ(Nabm(0x90), pv ? 0x00544E56u : 0u);
        // The value is stored low byte first, so a byte read at its offset yields 0x56, the letter
        // V.
        EXPECT_EQ(Nabm(0x90, 1), pv ? uint32_t('V') : 0u);
        // This register returns the offered capability flags themselves.
        EXPECT_EQ(Nabm(0x94), pv);
        TearDown();
        SetUp();
    }
}

TEST_F(Ac97Regs, GlobalControlKeepsOnlyWhatTheHostOffers)
{
    struct Case {
        uint32_t pv, write, stored;
        bool format;
    };
    // Each row sets bit 1, COLD, because writing the register as 0 is a cold reset. The last row's
    // 0x01400000 is 5 shifted left by 22, a sample field value that is stored even without a
    // capability.
    const Case cases[] = {
        {0, 0x00300002, 0x00000002, true},
        {AC97_PV_8CH, 0x00300002, 0x00300002, true},
        {0, 0x00C00006, 0x00000002, true},                 // PCM32 not offered; WARM never kept
        {AC97_PV_PCM32, 0x00C00002, 0x00C00002, true},
        {0, 0x01400002, 0x01400002, true},                 // 5: no format of its own, kept as written
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.write);
        Start("", c.pv);
        ClearRequests();
        SetNabm(0x2C, c.write);
        EXPECT_EQ(Nabm(0x2C), c.stored);
        ASSERT_EQ(Requests().size(), c.format ? 1u : 0u);
        EXPECT_EQ(Requests()[0].api, API_SOUND_ICH_PO_FORMAT);
        // The host is given the filtered value, not the guest's: for a write of 0x00C00006 with no
        // capabilities it sees 0x2.
        EXPECT_EQ(Requests()[0].input, c.stored);
        TearDown();
        SetUp();
    }
}

// The guest's cold reset and the machine's reset line do the same.
void Ac97Regs::ExpectColdReset(const std::function<void()>& reset)
{
    Start();
    // COLD is set first so that the guest's later write of 0 really changes it from 1 to 0. The
    // next writes move a list base, an enable and a mixer register off their reset values, so the
    // checks cannot pass by default.
    SetNabm(0x2C, 0x2);
    SetNabm(PO + 0x0, 0x1000);
    SetNabm(PO + 0xB, AC97_CR_IOCE, 1);
    SetNam(0x02, 0x0101);
    ClearRequests();
    reset();
    EXPECT_EQ(Nabm(0x30), 0x100u);
    for (uint32_t block : {0x00u, 0x10u, 0x20u}) {
        EXPECT_EQ(Nabm(block + 0x6, 2), AC97_SR_DCH);
        EXPECT_EQ(Nabm(block + 0xB, 1), 0u);
        EXPECT_EQ(Nabm(block + 0x0), 0u);
    }
    EXPECT_EQ(Nabm(0x2C), 0u);
    EXPECT_EQ(Nam(0x02), 0x8000u);
    // The count is asserted before the entries are indexed. The order matters too: the mixer reset
    // is sent before the output format, which by then is 0.
    ASSERT_EQ(Requests().size(), 2u);
    EXPECT_EQ(Requests()[0].api, API_SOUND_AC97_MIXER_RESET);
    EXPECT_EQ(Requests()[1].api, API_SOUND_ICH_PO_FORMAT);
    EXPECT_EQ(Requests()[1].input, 0u);
}

TEST_F(Ac97Regs, ColdResetRestoresEveryChannelAndTellsTheHost)
{
    ExpectColdReset([this] { SetNabm(0x2C, 0); });
}

TEST_F(Ac97Regs, AMachineResetIsAColdReset)
{
    ExpectColdReset([] { ac97_machine_reset(); });
}

TEST_F(Ac97Regs, StatusAndControlRules)
{
    Start();
    Ac97ChannelRegs& r = Regs(1);
    // Status: bits 2-4 are write-one-to-clear, DCH and CELV are not.
    r.sr = AC97_SR_DCH | AC97_SR_CELV | AC97_SR_LVBCI | AC97_SR_BCIS | AC97_SR_FIFOE;
    // BCIS is the only write-one-to-clear bit in this value, so DCH and CELV survive although they
    // are written as 1. The test has set no interrupt enable yet, so the global bit checked below
    // follows the status alone.
    SetNabm(PO + 0x6, AC97_SR_BCIS | AC97_SR_DCH | AC97_SR_CELV, 2);
    EXPECT_EQ(Nabm(PO + 0x6, 2), AC97_SR_DCH | AC97_SR_CELV | AC97_SR_LVBCI | AC97_SR_FIFOE);
    EXPECT_EQ(Nabm(0x30) & 0x40, 0x40u) << "LVBCI still asks for the interrupt";
    SetNabm(PO + 0x6, 0xFF, 1);
    EXPECT_EQ(Nabm(0x30) & 0x40, 0u);
    // Control: bits 5 and 6 never stick; LVI masks to five bits and clears CELV.
    SetNabm(PO + 0xB, 0x7C, 1);
    EXPECT_EQ(Nabm(PO + 0xB, 1), 0x1Cu);
    // 0x25 is 37, and its low five bits are 5, an index within the 32-entry list.
    SetNabm(PO + 0x5, 0x25, 1);
    EXPECT_EQ(Nabm(PO + 0x5, 1), 5u);
    EXPECT_FALSE(r.sr & AC97_SR_CELV);
    SetNabm(PO + 0x0, 0x12345677);
    EXPECT_EQ(Nabm(PO + 0x0), 0x12345670u);
    // A doubleword at CIV is CIV, LVI and SR.
    EXPECT_EQ(Nabm(PO + 0x4), 0u | 5u << 8 | r.sr << 16);
    // Writing RR while the channel runs halts it and keeps the enables.
    Descriptor(1, 0, kSamples, 4800);
    SetNabm(PO + 0x0, kList + 0x1000);
    SetNabm(PO + 0xB, AC97_CR_RPBM | AC97_CR_LVBIE | AC97_CR_IOCE, 1);
    EXPECT_FALSE(Nabm(PO + 0x6, 2) & AC97_SR_DCH);
    // The 4800-sample buffer lasts 50 ms at 96 samples a millisecond, so the channel is still
    // running here. FEIE was not in the write that started it, so reading it back shows that the
    // enables come from this write; RR itself does not read back.
    SetNabm(PO + 0xB, AC97_CR_RR | AC97_CR_LVBIE | AC97_CR_FEIE | AC97_CR_IOCE, 1);
    EXPECT_EQ(Nabm(PO + 0x6, 2), AC97_SR_DCH);
    EXPECT_EQ(Nabm(PO + 0xB, 1), uint32_t(AC97_CR_LVBIE | AC97_CR_FEIE | AC97_CR_IOCE));
    EXPECT_EQ(Nabm(PO + 0x0), 0u);
    // Global status: bits 16-17 take the value, 0, 10, 11 and 15 clear where it has 1s.
    Shared().glob_sta = 0x38D01;
    // Worked through: bits 16-17 take the written 0, turning 0x38D01 into 0x08D01, and the 1 in
    // bit 10 clears 0x400, leaving 0x8901. Bits 0, 11 and 15 were written as 0 and stay set.
    SetNabm(0x30, 0x400);
    EXPECT_EQ(Nabm(0x30), 0x8901u);
    // A mic_in control write is ignored.
    SetNabm(0x2B, AC97_CR_RPBM, 1);
    EXPECT_EQ(Nabm(0x2B, 1), 0u);
}

TEST_F(Ac97Regs, ConfigurationReadsGiveTheLastDescriptors)
{
    Start();
    Descriptor(0, 0, kSamples, 4800);
    SetNabm(0x00, kList);
    SetNabm(0x0B, AC97_CR_RPBM, 1);
    // Only pcm_in was started, and it is on entry 0, so 0x44 gives the start of its list while
    // 0x40 is still zero.
    EXPECT_EQ(PciConfigRead(AC97_BDF, 0x44), uint32_t(kList));
    EXPECT_EQ(PciConfigRead(AC97_BDF, 0x40), 0u);
}

// Entries outside RAM, empty buffers and buffers beyond RAM are skipped;
// more than 32 in one fetch stall the channel.
TEST_F(Ac97Regs, DescriptorValidity)
{
    Start();
    LogCapture log;
    // The skip messages need a raised log level, both in the global and in the capture's own
    // state. Saved restores the global afterwards.
    Saved<i32> level{g_LogLevel};
    g_LogLevel = 1;
    log.State()->iLevel = 1;
    const uint64_t ram = g_SndCard.uRamTopLow;
    struct Case {
        const char* what;
        uint32_t address;
        uint16_t samples;
        const char* line;
    };
    // The second buffer begins inside RAM, but its 4 samples take 8 bytes and run 4 bytes past the
    // top, so it is the end of the buffer that decides.
    const Case cases[] = {
        {"an empty buffer", uint32_t(kSamples), 0, "Skip zero-sized DMA, CIV: 0 LVI: 1"},
        {"a buffer beyond RAM", uint32_t(ram - 4), 4, "Skip OOM DMA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetNabm(PO + 0xB, AC97_CR_RR, 1);
        Descriptor(1, 0, c.address, c.samples);
        Descriptor(1, 1, kSamples, 4800);
        SetNabm(PO + 0x0, kList + 0x1000);
        SetNabm(PO + 0x5, 1, 1);
        SetNabm(PO + 0xB, AC97_CR_RPBM, 1);
        // No time has passed and no timer has expired: the bad entry is skipped within the fetch
        // that the start of the channel triggers.
        EXPECT_EQ(Nabm(PO + 0x4, 1), 1u) << "the next entry plays";
        EXPECT_TRUE(log.Contains(c.line));
    }
    // A list that ends beyond RAM.
    SetNabm(PO + 0xB, AC97_CR_RR, 1);
    // Descriptors are 8 bytes, so entry 0 is the last one inside RAM and entries 1 to 3 lie beyond
    // it.
    SetNabm(PO + 0x0, uint32_t(ram - 8));
    SetNabm(PO + 0x5, 3, 1);
    SetNabm(PO + 0xB, AC97_CR_RPBM, 1);
    EXPECT_TRUE(log.Contains("Skip invalid DMA list @ "));
    EXPECT_TRUE(log.Contains("Broken DMA list, channel stalled"));
    EXPECT_EQ(Nabm(PO + 0x6, 2) & AC97_SR_DCH, AC97_SR_DCH);
    EXPECT_EQ(Nabm(PO + 0xB, 1) & AC97_CR_RPBM, 0u);
}

TEST_F(Ac97Regs, ThirtyThreeBadEntriesStallTheChannel)
{
    Start();
    LogCapture log;
    for (uint32_t i = 0; i < 32; i++)
        Descriptor(1, i, kSamples, 0);
    SetNabm(PO + 0x0, kList + 0x1000);
    // LVI is the last entry, yet skipping does not end there: the index wraps from 31 to 0 and the
    // fetch goes on until its limit.
    SetNabm(PO + 0x5, 31, 1);
    SetNabm(PO + 0xB, AC97_CR_RPBM | AC97_CR_IOCE, 1);
    EXPECT_TRUE(Nabm(PO + 0x6, 2) & AC97_SR_DCH);
    EXPECT_FALSE(Nabm(PO + 0xB, 1) & AC97_CR_RPBM);
    EXPECT_EQ(Nabm(PO + 0x4, 1), 0u) << "33 entries were tried: the list once and its first entry again";
    // The prefetched index stays one ahead of CIV, so it is 1 when CIV has wrapped to 0.
    EXPECT_EQ(Nabm(PO + 0xA, 1), 1u);
    EXPECT_TRUE(log.Contains("[sound.pcm_out] Broken DMA list, channel stalled"));
    EXPECT_FALSE(TimerIsQueued(&g_SndCard.Channels[1].RunTimer));
}

TEST_F(Ac97Regs, TheDumpSaysWhatItCan)
{
    {
        // The inner scope ends this capture before the second one begins, so lines from the
        // uninitialized dump cannot satisfy the later checks.
        LogCapture log;
        ac97_dump_state();
        EXPECT_TRUE(log.Contains("sound is not initialized"));
        EXPECT_FALSE(log.Contains("sound.locked"));
    }
    Start();
    Shared().glob_cnt = 0x01400002;
    LogCapture log;
    ac97_dump_state();
    EXPECT_TRUE(log.Contains("sound.locked = no"));
    EXPECT_TRUE(log.Contains("sound.glob_cnt = 0x01400002 (COLD MCH_2 ??? )"));
    EXPECT_TRUE(log.Contains("sound.pcm_out.sr = 0001 (DCH )"));
    EXPECT_TRUE(log.Contains("sound.mixer.master_vol = 0x8000 (left: 0 right: 0 mute: yes)"));
    EXPECT_TRUE(log.Contains("sound.mixer.front_samplerate = 48000/48000/48000 << 0"));
    EXPECT_TRUE(log.Contains("sound.pcm_out.fifo = (W: [0], R: [0], U/F/S/E: 0/0/0/4)"));
    EXPECT_TRUE(log.Contains("sound.clock = host"));
    EXPECT_TRUE(log.Contains("sound.glob_sta = 0x00000100 (PCR )"));
}

// Random accesses of every size over both ranges, with a running channel
// and a ring the host changes: nothing may reach beyond guest RAM or the
// rings, and the channel's registers stay in their ranges.
TEST_F(Ac97Regs, SeededRandomAccesses)
{
    Start("", AC97_PV_PRESENT);
    Attach(1, 64);
    Attach(0, 64);
    // A fixed seed repeats the same run, so a failing step can be reached again.
    std::mt19937 rng(97);
    for (uint32_t i = 0; i < 32; i++)
        Descriptor(1, i, uint32_t(kSamples + (rng() % 64) * 0x100), uint16_t(rng() % 3000), uint16_t(rng()));
    static constexpr uint32_t sizes[3] = {1, 2, 4};
    for (uint32_t step = 0; step < 4000; step++) {
        const uint32_t size = sizes[rng() % 3];
        // Sixteen outcomes weight the mix: 5 bus master writes, 4 reads, 2 mixer writes, and one
        // each for passing time, changed shared fields and a host event. The last 2 restart
        // pcm_out, which random control writes keep stopping.
        const uint32_t what = rng() % 16;
        if (what < 5) {
            // The remainder is taken before the mask, so the offset is aligned to the access: 0x2F
            // becomes 0x2C for size 4. The limit of 0xD0 takes in the paravirtual registers, and
            // the zero writes make a cold reset through 0x2C more likely.
            SetNabm(rng() % 0xD0 & ~(size - 1), what == 0 ? 0 : uint32_t(rng()), size);
        } else if (what < 9) {
            Nabm(rng() % 0xD0 & ~(size - 1), size);
        } else if (what < 11) {
            SetNam(rng() % 0x80 & ~(size - 1), rng(), size);
        } else if (what < 12) {
            // Up to 20 ms pass, and then only a timer that is really queued is expired, as a timer
            // list would do.
            Advance(rng() % 20000);
            for (uint32_t c = 0; c < 2; c++)
                if (TimerIsQueued(&g_SndCard.Channels[c].RunTimer))
                    Expire(c);
        } else if (what < 13) {
            // These stand for values the host could leave in shared memory, including a frame of 0
            // samples and a count of kept samples larger than a frame.
            Regs(rng() % 2).kept = rng() % 40;
            Regs(rng() % 2).samples_in_frame = rng() % 5;
        } else if (what < 14) {
            ac97_on_host_event();
        } else {
            SetNabm(PO + 0x0, uint32_t(kList + 0x1000));
            SetNabm(PO + 0xB, AC97_CR_RPBM | AC97_CR_IOCE | AC97_CR_LVBIE, 1);
        }
        // Checked after every step and for every channel, so the first access that pushes an index
        // past the 32-entry list is the one that stops the run.
        for (const Ac97ChannelRegs& r : Shared().ch) {
            ASSERT_LT(r.civ, 32u);
            ASSERT_LT(r.piv, 32u);
            ASSERT_LT(r.lvi, 32u);
        }
    }
}

} // namespace
