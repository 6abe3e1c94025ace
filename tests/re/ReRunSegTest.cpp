// The segment-register stubs in translated code: a program that loads FS
// in every form, switches GS between two selectors and through the null
// one, run by the guest processor alone, by the emulator alone and from
// the translation cache, also with a host interrupt in front of each
// instruction of each of these stubs.
#include "re/ReRun.h"

#include "Core/Time/TscState.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"

extern "C" const uint8_t GuestTranslatedSegments[], GuestTranslatedSegmentsEnd[];

using namespace Mon;
using namespace ReRun;

namespace {

const std::vector<Check> kSegmentChecks = {{31, 3 * (0x1111 + 0x2222 + 0x3333 + 0x2222 + 0x1111 + 0x18)},
                                           {32, 20 * (0x1111 + 0x2222 + 0x20 + 0x20)},
                                           {33, 0x3333}};
const std::vector<u32> kSegKinds = {RE_SPROTO_TYPE_UPDATEFS, RE_SPROTO_TYPE_MOVSREG, RE_SPROTO_TYPE_POPSREG,
                                    RE_SPROTO_TYPE_PUSHSREG, RE_SPROTO_TYPE_MOVFROMSR};

class ReRunSegments : public ReRunT {
protected:
    ReRunSegments()
    {
        program_ = GuestTranslatedSegments;
        programEnd_ = GuestTranslatedSegmentsEnd;
        // The data segments' pages past the first.
        dataPages_.insert(dataPages_.end(), {kData32 + PAGE_SIZE, kData32 + 2 * PAGE_SIZE});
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
        share.uMonLinearSelf = (u32)gsArea_;
        SREG_MODEL& sregs = MonState.Vcpu[0].SregMod;
        sregs.uEmulateMask = (1u << SEG_CS) | (1u << SEG_GS);
        sregs.apSelectorSlot[SEG_FS] = &env.Frame().uFs;
        env.Frame().uFs = 0;
        mode_.Key.bAltGdt = 1;
        mode_.Key.uSegMask = 1u << SEG_FS;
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
    // loop does for natively held registers. A host interrupt inside an
    // update.fs body may come between the load and the image's update:
    // the roll handler refreshes the image from there.
    void AfterStay(const Plat::GuestCpuState& s, const Plat::TranslatedExit& e) override
    {
        MON_STATE_SHARE& share = MonStateShare[0];
        const Plat::GuestSegment& fs = s.seg[Plat::GSEG_FS];
        const bool interrupted = e.kind == Plat::TranslatedExitKind::Exception && e.vector == 1;
        if (!interrupted) {
            EXPECT_EQ(share.aSegRegSels[SEG_FS], fs.selector);
            if (fs.selector & 0xFFFC)
                EXPECT_EQ((u32)share.aSegRegDescrs[SEG_FS].uBase, (u32)fs.base);
        }
        env.Frame().uFs = fs.selector;
        MonState.Emulate.Cpu[0].uSegSelLoadedMask &= ~(1u << SEG_FS);
        MonState.Emulate.Cpu[0].uSegDescrLoadedMask &= ~(1u << SEG_FS);
    }
    static u32 Counter(u32 kind, u32 counter) { return ReStatPage.aStub[kind][counter]; }

    Saved<SREG_MODEL> sregs_{MonState.Vcpu[0].SregMod};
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
    for (u32 kind : kSegKinds)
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
TEST_F(ReRunSegments, AHostInterruptAtEachBoundaryOfTheSegmentStubs)
{
    const Outcome reference = OnProcessor(true);
    ASSERT_EQ(reference.checks, kSegmentChecks);
    RollEveryBoundary(true, kSegKinds, reference);
}

} // namespace
