// The counter stubs in translated code: RDTSC and the tools gate's RDPMC
// commands, run from the translation cache, by the emulator alone and, the
// gate's interface off, by the processor alone.
#include "re/ReRun.h"

#include "Core/Time/TscState.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"

extern "C" const uint8_t GuestTranslatedCounters[], GuestTranslatedCountersEnd[];

using namespace Mon;
using namespace ReRun;

namespace {

// RDTSC and RDPMC translated against the emulator, and with the gate's
// RDPMC interface off against the processor alone too. The fixture sets
// every piece of state the counters depend on, and the Saved members put
// it back.
class ReRunCounters : public ReRunT {
protected:
    ReRunCounters()
    {
        program_ = GuestTranslatedCounters;
        programEnd_ = GuestTranslatedCountersEnd;
    }
    void OnStart() override
    {
        MonState.Tsc.bNativeRdtscEnabled = 1;
        MonStateShare[0].TscGuestOffset = kOffset;
        VcpuExecFlags[0].uFlags &= ~VCPU_EXEC_TOOLS_GATE_CHECK;
        // A counter that stands still: the stub's read, the TSC its roll
        // handlers give (the one recorded at the last exit) and the trace's
        // are one value.
        Plat::TscSetVirtual(kTsc, stillTsc_ ? 0 : 0x100);
        MonState.Tsc.Vcpu[0].u64AsyncGuestTSC = kTsc + kOffset;
        Plat::CurrentCpu().pmc[0] = 0x1122334455ull;
        Plat::CurrentCpu().pmc[1] = 0xABCDEF;
    }
    bool ProcessorInstruction(Plat::GuestCpuState& s, const Plat::GuestStop& st) override { return ReadCounter(s, st); }
    // With the counter standing still the trace reads RDTSC as the stub
    // does, where the emulator's reads always increase.
    bool TracedInstruction() override
    {
        if (!stillTsc_ || Peek<u16>(LinearIp()) != 0x310F)
            return false;
        const u64 v = Plat::TscRead() + MonStateShare[0].TscGuestOffset;
        env.Gpr(0) = (u32)v;
        env.Gpr(2) = (u32)(v >> 32);
        R().rip += 2;
        return true;
    }
    static u32 Counter(u32 kind, u32 counter) { return ReStatPage.aStub[kind][counter]; }
    static u32 Halves(u64 v) { return u32(v) + u32(v >> 32); }
    std::vector<Check> Expected()
    {
        const u64* pmc = Plat::CurrentCpu().pmc;
        return {{41, 10 * 0x894}, {43, 2 + 0x4D4F4E54 + 0x1000}, {44, Halves(pmc[1]) + Halves(pmc[0])}};
    }
    void SetUp() override
    {
        ReRunT::SetUp();
        std::memcpy(pmcs_, Plat::CurrentCpu().pmc, sizeof pmcs_);
    }
    void TearDown() override
    {
        Plat::TscUseReal();
        std::memcpy(Plat::CurrentCpu().pmc, pmcs_, sizeof pmcs_);
        ReRunT::TearDown();
    }

    static constexpr u64 kTsc = 0x1234500000ull, kOffset = 0x10000000ull;
    Saved<TscState> tsc_{MonState.Tsc};
    Saved<VCPU_EXEC_FLAGS> execFlags_{VcpuExecFlags[0]};
    u64 pmcs_[4] = {};
    bool stillTsc_ = false;
};

TEST_F(ReRunCounters, GateCommandsTakeTheFastCallAndTheTscItsOffset)
{
    const Outcome emulated = Emulated(true);
    EXPECT_EQ(emulated.checks, Expected());
    const Outcome translated = Translated(true);
    ExpectSame(translated, emulated, "translated against the emulator");
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_RDTSC, RE_STAT_EXEC), 20u);
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_RDTSC, RE_STAT_ROLL), 0u);
    // The handshake by the fast call, the other RDPMCs by an exit.
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_RDPMC, RE_STAT_EXEC), 3u);
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_RDPMC, RE_STAT_ROLL), 3u);
    EXPECT_GE(sysenters_, 2u);

    // One RDTSC alone: the processor's counter plus the VCPU's offset.
    Plat::TscSetVirtual(kTsc, 0);
    const u8 code[] = {0x0F, 0x31, 0xF4};
    ReFlushAll(0);
    PhyMemQuiescentPoint();
    StartAt(true);
    Poke(kProgram, code, sizeof code);
    BuildTables();
    u64 address = 0, at = 0;
    ASSERT_NE(ReGetTranslation((u32)kProgram, &address), nullptr);
    Enter(address, &at);
    EXPECT_EQ((u32)env.Gpr(0), u32(kTsc + kOffset));
    EXPECT_EQ((u32)env.Gpr(2), u32((kTsc + kOffset) >> 32));
}

TEST_F(ReRunCounters, WithTheGateOffTheFastCallIsEmulatedAsTheProcessorReadsTheCounter)
{
    MonState.Param.bRdpmcTgDisable = 1;
    const Outcome onProcessor = OnProcessor(true);
    const Outcome emulated = Emulated(true);
    const Outcome translated = Translated(true);
    ExpectSame(emulated, onProcessor, "the emulator against the processor");
    ExpectSame(translated, onProcessor, "translated against the processor");
    // The handshake was no gate command now: a plain counter read.
    ASSERT_EQ(emulated.checks.size(), 3u);
    EXPECT_EQ(emulated.checks[1].ebx, 0x5F9E652u + u32(Plat::CurrentCpu().pmc[0]));
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_RDPMC, RE_STAT_ROLL), 3u);
}

// A host interrupt in front of each instruction of the counter stubs, the
// gate's interface off: every stop is rolled back to the instruction or
// finished behind it, and the program ends as on the processor. The TSC
// stands still for these runs, so that a stop before the rdtsc stub's own
// read (the TSC recorded at the last exit) and one after it give the
// values the trace passes through.
TEST_F(ReRunCounters, AHostInterruptAtEachBoundaryOfTheCounterStubs)
{
    MonState.Param.bRdpmcTgDisable = 1;
    stillTsc_ = true;
    const Outcome reference = OnProcessor(true);
    ASSERT_EQ(reference.checks.size(), 3u);
    EXPECT_EQ(reference.checks[0].ebx, 10u * 0x894);
    RollEveryBoundary(true, {RE_SPROTO_TYPE_RDTSC, RE_SPROTO_TYPE_RDPMC}, reference);
    EXPECT_GT(Counter(RE_SPROTO_TYPE_RDTSC, RE_STAT_ROLL), 0u);
}

} // namespace
