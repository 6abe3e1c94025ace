// The segment-register stubs in translated code: a program that loads FS
// in every form, switches GS between two selectors and through the null
// one, returns by IRET and stores into its GDT at a recorded site, run by the guest processor alone, by the emulator alone and from
// the translation cache, also with a host interrupt in front of each
// instruction of each of these stubs.
#include "re/ReRunSeg.h"

#include "Re/ReStubSeg.h"

extern "C" const uint8_t GuestTranslatedSegments[], GuestTranslatedSegmentsEnd[];

using namespace Mon;
using namespace ReRun;

namespace {

const std::vector<Check> kSegmentChecks = {{31, 3 * (0x1111 + 0x2222 + 0x3333 + 0x2222 + 0x1111 + 0x18)},
                                           {32, 20 * (0x1111 + 0x2222 + 0x20 + 0x20)},
                                           {33, 0x3333},
                                           {34, 55 + 4},
                                           {35, 4 * 2}};
const std::vector<u32> kSegKinds = {RE_SPROTO_TYPE_UPDATEFS, RE_SPROTO_TYPE_MOVSREG,  RE_SPROTO_TYPE_POPSREG,
                                    RE_SPROTO_TYPE_PUSHSREG, RE_SPROTO_TYPE_MOVFROMSR, RE_SPROTO_TYPE_IRET,
                                    RE_SPROTO_TYPE_WRITEGDT};

class ReRunSegments : public ReRunSegT {
protected:
    ReRunSegments()
    {
        program_ = GuestTranslatedSegments;
        programEnd_ = GuestTranslatedSegmentsEnd;
    }
    // The program's store into the GDT, recorded as the guest workaround
    // for GDT stores records the sites it emulates.
    void SetUp() override
    {
        ReRunSegT::SetUp();
        const u8 store[] = {0x89, 0x15, 0x30, 0x30, 0x38, 0x00};   // MOV [GDT + 0x30], EDX
        const u8* at = std::search(program_, programEnd_, store, store + sizeof store);
        ASSERT_NE(at, programEnd_);
        DcInstruction site{};
        site.uAddress = kProgram + (at - program_);
        site.uLength = sizeof store;
        ReGdtWriteSiteAdd(&site);
    }
    static u32 Counter(u32 kind, u32 counter) { return ReStatPage.aStub[kind][counter]; }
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
    // Each IRET leaves for the monitor; the GDT stores of the value the
    // slot holds stay in the cache, the four others leave.
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_IRET, RE_STAT_ROLL), 10u);
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_WRITEGDT, RE_STAT_EXEC), 8u);
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_WRITEGDT, RE_STAT_ROLL), 4u);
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
