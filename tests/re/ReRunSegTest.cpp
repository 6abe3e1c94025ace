// The segment-register stubs in translated code: a program that loads FS
// in every form, switches GS between two selectors and through the null
// one, run by the guest processor alone, by the emulator alone and from
// the translation cache, also with a host interrupt in front of each
// instruction of each of these stubs.
#include "re/ReRunHarness.h"

#include "Core/Time/TscState.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Re/ReStubSeg.h"
#include "SimCpu.h"

extern "C" const uint8_t GuestTranslatedSegments[], GuestTranslatedSegmentsEnd[];

namespace {

const std::vector<Check> kSegmentChecks = {{31, 3 * (0x1111 + 0x2222 + 0x3333 + 0x1111 + 0x18)},
                                           {32, 20 * (0x1111 + 0x2222 + 0x20 + 0x20)},
                                           {33, 0x3333}};

class ReRunSegments : public ReRunT {
protected:
    ReRunSegments()
    {
        program_ = GuestTranslatedSegments;
        programEnd_ = GuestTranslatedSegmentsEnd;
    }
    // The program's segment registers at its start: FS and GS null, as
    // the monitor's segment cache and the GS stubs' records hold them;
    // FS used natively, CS and GS emulated.
    void OnStart() override
    {
        MON_STATE_SHARE& share = MonStateShare[0];
        EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[0];
        for (u32 seg : {SEG_FS, SEG_GS}) {
            share.aSegRegSels[seg] = 0;
            share.aSegRegDescrs[seg] = NullSegmentModel;
            cpu.uSegSelLoadedMask |= 1u << seg;
            cpu.uSegDescrLoadedMask |= 1u << seg;
        }
        share.NullSegDescr = NullSegmentModel.Descr64[0];
        share.AltGsDescr = share.aSegRegDescrs[SEG_GS];
        share.uMonLinearSelf = (u32)kGsArea;
        SREG_MODEL& sregs = MonState.Vcpu[0].SregMod;
        sregs.uEmulateMask = (1u << SEG_CS) | (1u << SEG_GS);
        sregs.apSelectorSlot[SEG_FS] = &env.Frame().uFs;
        env.Frame().uFs = 0;
        mode_.Key.bAltGdt = 1;
        mode_.Key.uSegMask = 1u << SEG_FS;
        MonState.Tsc.bNativeRdtscEnabled = 1;
    }
    // Translated code runs with the guest's GDT, whose data segments are
    // open to the compressed ring, and with the guest's FS as the segment
    // cache holds it.
    void BeforeStay(Plat::GuestCpuState& s, bool translated) override
    {
        if (!translated)
            return;
        s.gdtrBase = R().gdtrBase;
        s.gdtrLimit = R().gdtrLimit;
        const MON_STATE_SHARE& share = MonStateShare[0];
        const u16 fs = share.aSegRegSels[SEG_FS];
        const DESCRIPTOR_INFO* d = SegCacheGet(0, SEG_FS);
        s.seg[Plat::GSEG_FS] = (fs & 0xFFFC) ? Seg(fs, d->uBase, (u32)d->uLimitInBytes,
                                                   (u32)(d->Descr64[0] >> 40) & 0xF0FF)
                                             : Seg(fs, 0, 0, Plat::GUEST_AR_UNUSABLE);
        env.Frame().uFs = fs;
    }
    // What the FS stubs left in the segment cache is what the processor
    // holds; then the cache is taken from the guest's table, as the run
    // loop does for natively held registers.
    void AfterStay(const Plat::GuestCpuState& s, bool) override
    {
        MON_STATE_SHARE& share = MonStateShare[0];
        const Plat::GuestSegment& fs = s.seg[Plat::GSEG_FS];
        EXPECT_EQ(share.aSegRegSels[SEG_FS], fs.selector);
        if (fs.selector & 0xFFFC)
            EXPECT_EQ((u32)share.aSegRegDescrs[SEG_FS].uBase, (u32)fs.base);
        env.Frame().uFs = fs.selector;
        MonState.Emulate.Cpu[0].uSegSelLoadedMask &= ~(1u << SEG_FS);
        MonState.Emulate.Cpu[0].uSegDescrLoadedMask &= ~(1u << SEG_FS);
    }
    static u32 Counter(u32 kind, u32 counter) { return ReStatPage.aStub[kind][counter]; }

    Saved<SREG_MODEL> sregs_{MonState.Vcpu[0].SregMod};
    Saved<TscState> tsc_{MonState.Tsc};
    Saved<u32> segSelLoaded_{MonState.Emulate.Cpu[0].uSegSelLoadedMask};
    Saved<u32> segDescrLoaded_{MonState.Emulate.Cpu[0].uSegDescrLoadedMask};
};

TEST_F(ReRunSegments, SegmentLoadsEndAsTheProcessorAndTheEmulatorDo)
{
    const Outcome onProcessor = OnProcessor(true);
    EXPECT_EQ(onProcessor.checks, kSegmentChecks);
    const Outcome emulated = Emulated(true);
    ExpectSame(emulated, onProcessor, "the emulator against the processor");
    const Outcome translated = Translated(true);
    ExpectSame(translated, onProcessor, "translated against the processor");
    for (u32 kind : {RE_SPROTO_TYPE_UPDATEFS, RE_SPROTO_TYPE_MOVSREG, RE_SPROTO_TYPE_POPSREG,
                     RE_SPROTO_TYPE_PUSHSREG, RE_SPROTO_TYPE_MOVFROMSR})
        EXPECT_GT(Counter(kind, RE_STAT_EXEC), 0u) << ReStatKindName(kind);
    // FS loads never leave translated code; GS switches do until both
    // records are known, then the loop's forty switches swap them.
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_UPDATEFS, RE_STAT_ROLL), 0u);
    EXPECT_LE(Counter(RE_SPROTO_TYPE_MOVSREG, RE_STAT_ROLL) + Counter(RE_SPROTO_TYPE_POPSREG, RE_STAT_ROLL), 6u);
    EXPECT_GE(Counter(RE_SPROTO_TYPE_MOVSREG, RE_STAT_EXEC), 20u);
}

// A host interrupt in front of each instruction of each of the kinds'
// stubs gives back a state the guest passes through, and the program ends
// as on the processor; every roll point is met.
TEST_F(ReRunSegments, AHostInterruptAtEachBoundaryLeavesAConsistentState)
{
    const Outcome reference = OnProcessor(true);
    ASSERT_EQ(reference.checks, kSegmentChecks);
    const std::set<StateKey> states = Traced(true);
    for (u32 kind : {RE_SPROTO_TYPE_UPDATEFS, RE_SPROTO_TYPE_MOVSREG, RE_SPROTO_TYPE_POPSREG,
                     RE_SPROTO_TYPE_PUSHSREG, RE_SPROTO_TYPE_MOVFROMSR}) {
        std::set<u32> hitOffsets;
        for (u32 n = 0;; n++) {
            SCOPED_TRACE(testing::Message() << ReStatKindName(kind) << " instruction " << n);
            ReFlushAll(0);
            PhyMemQuiescentPoint();
            BoundaryInjector inj(kind, n, false);
            inject_ = &inj;
            const Outcome translated = Translated(true);
            inject_ = nullptr;
            if (!inj.armedAny)
                break;
            ExpectSame(translated, reference, "translated with the interrupt");
            if (!inj.hit)
                continue;
            hitOffsets.insert(inj.hitOffset);
            EXPECT_TRUE(states.count(inj.state)) << "at offset " << inj.hitOffset << ": no such guest state, eip "
                                                  << std::hex << inj.state[0];
            if (inj.result == RE_RECOVER_EMULATE)
                EXPECT_EQ(inj.state[0], (u32)inj.rolledIp) << "at offset " << inj.hitOffset;
        }
        const ReStubTemplate* t = nullptr;
        for (const ReStubTemplate& x : g_ReStubTemplates)
            if (x.uKind == kind)
                t = &x;
        ASSERT_NE(t, nullptr);
        // The swap's stretches are met only while a switch swaps; the exit
        // only on a first switch.
        for (const u64* roll = t->pRolls; *roll != RE_ROLL_END; roll++)
            EXPECT_TRUE(hitOffsets.count((u32)*roll)) << ReStatKindName(kind) << ": roll point " << std::hex << *roll
                                                      << " never interrupted";
    }
}

} // namespace

extern "C" const uint8_t GuestTranslatedCounters[], GuestTranslatedCountersEnd[];

namespace {

// RDTSC and RDPMC translated against the emulator alone (the guest
// processor has no RDPMC). The fixture sets every piece of state the
// counters depend on, and the Saved members put it back.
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
    static u32 Counter(u32 kind, u32 counter) { return ReStatPage.aStub[kind][counter]; }
    std::vector<Check> Expected()
    {
        return {{41, 10 * 0x894}, {43, 2 + 0x4D4F4E54 + 0x1000}, {44, u32(Plat::CurrentCpu().pmc[1]) + u32(Plat::CurrentCpu().pmc[1] >> 32)}};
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
    // The handshake by the fast call, the other RDPMC by an exit.
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_RDPMC, RE_STAT_EXEC), 2u);
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_RDPMC, RE_STAT_ROLL), 2u);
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

TEST_F(ReRunCounters, WithTheGateOffTheFastCallIsEmulated)
{
    MonState.Param.bRdpmcTgDisable = 1;
    const Outcome emulated = Emulated(true);
    const Outcome translated = Translated(true);
    ExpectSame(translated, emulated, "translated against the emulator");
    // The handshake was no gate command now: a plain counter read.
    ASSERT_EQ(emulated.checks.size(), 3u);
    EXPECT_EQ(emulated.checks[1].ebx, 0x5F9E652u + u32(Plat::CurrentCpu().pmc[0]));
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_RDPMC, RE_STAT_ROLL), 2u);
}

} // namespace
