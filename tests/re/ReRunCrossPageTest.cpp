// Loops whose code runs across page ends: a block that ends at its page's
// end goes on at the next page through cr.pg.b2m and, once linked, through
// cr.pg.jmp, until the continuation's block goes away; an instruction whose
// bytes cross the page end starts a block of its own and is emulated.
#include "re/ReRun.h"

extern "C" const uint8_t GuestTranslatedCrossPage[], GuestTranslatedCrossPageEnd[];

using namespace Mon;
using namespace ReRun;

namespace {

const std::vector<Check> kCrossChecks = {{61, 2348}, {62, 0x28507BFC}, {63, 678}};
constexpr u32 kIterations = 40;

class ReRunCrossPage : public ReRunT {
protected:
    ReRunCrossPage()
    {
        program_ = GuestTranslatedCrossPage;
        programEnd_ = GuestTranslatedCrossPageEnd;
    }
    static u32 Counter(u32 kind, u32 counter) { return ReStatPage.aStub[kind][counter]; }
};

TEST_F(ReRunCrossPage, LoopsAcrossPageEndsEndAsTheProcessorAndTheEmulatorDo)
{
    const Outcome onProcessor = OnProcessor(true);
    EXPECT_EQ(onProcessor.checks, kCrossChecks);
    const Outcome emulated = Emulated(true);
    const Outcome translated = Translated(true);
    ExpectSame(translated, onProcessor, "translated against the processor");
    ExpectSame(emulated, onProcessor, "the emulator against the processor");
    // The first page's exit left for the monitor once, then jumped straight
    // on; the rewrite of its continuation's code took that block away, so
    // the exit left for the monitor once more and was linked again. The
    // second page's exit leads to the crossing instruction, which its
    // block's generic exit hands to the emulator on each pass.
    EXPECT_EQ(watched_, 1u);
    EXPECT_GE(Counter(RE_SPROTO_TYPE_CRPGB2M, RE_STAT_ROLL), 3u);
    EXPECT_LE(Counter(RE_SPROTO_TYPE_CRPGB2M, RE_STAT_ROLL), 4u);
    EXPECT_GE(Counter(RE_SPROTO_TYPE_CRPGJMP, RE_STAT_EXEC), kIterations - 2);
    EXPECT_GE(Counter(RE_SPROTO_TYPE_UNSAFE, RE_STAT_ROLL), kIterations);
    EXPECT_LT(entries_, 5 * kIterations);
}

TEST_F(ReRunCrossPage, AHostInterruptAtEachBoundaryOfTheCrossPageStubs)
{
    const Outcome reference = OnProcessor(true);
    ASSERT_EQ(reference.checks, kCrossChecks);
    RollEveryBoundary(true, {RE_SPROTO_TYPE_CRPGJMP, RE_SPROTO_TYPE_CRPGB2M}, reference);
}

} // namespace
