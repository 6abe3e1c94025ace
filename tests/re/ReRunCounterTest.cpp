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
        Plat::TscSetVirtual(kTsc, 0x100);
        Plat::CurrentCpu().pmc[0] = 0x1122334455ull;
        Plat::CurrentCpu().pmc[1] = 0xABCDEF;
    }
    bool ProcessorInstruction(Plat::GuestCpuState& s, const Plat::GuestStop& st) override { return ReadCounter(s, st); }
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

// A host interrupt in front of each instruction of the rdpmc stub, the
// gate's interface off: every stop is rolled back to the RDPMC or finished
// behind it, and the program ends as on the processor. (The rdtsc stub's
// stops leave TSC values no emulated run passes through; its roll handlers
// have their unit tests.)
TEST_F(ReRunCounters, AHostInterruptAtEachBoundaryOfTheRdpmcStub)
{
    MonState.Param.bRdpmcTgDisable = 1;
    const Outcome reference = OnProcessor(true);
    ASSERT_EQ(reference.checks.size(), 3u);
    RollEveryBoundary(true, {RE_SPROTO_TYPE_RDPMC}, reference);
}

} // namespace
