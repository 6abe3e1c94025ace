// Guest programs run from the translation cache: the translator builds and
// links blocks over guest memory, the guest processor runs them byte for
// byte from the cache at the compressed ring (GuestTranslated.h), and each
// exit is recovered, linked or emulated as the monitor's exception and
// fast-call paths do. The checkpoint stream and the final state must be
// those of the same program run by the guest processor alone and by the
// emulator alone, also with a host interrupt injected in front of any one
// instruction of a stub.
#include "re/ReRun.h"

extern "C" const uint8_t GuestTranslatedStubs[], GuestTranslatedStubsEnd[];

using namespace Mon;
using namespace ReRun;

namespace {

struct ProgramCase {
    const char* name;
    bool code32;
    u32 flushEvery;
    std::vector<Check> checks;
};

const std::vector<Check> kChecks32 = {{1, 5050}, {2, 150}, {3, 1110}, {4, 140}, {5, 2080}, {6, 5035}, {7, 6}, {8, 10}, {9, 0xABCDEF + 0x1234}};
const std::vector<Check> kChecks16 = {{11, 5050}, {12, 200}, {13, 408}, {14, 30}, {15, 528}};

class ReRunPrograms : public ReRunT, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(ReRunPrograms, TranslatedCodeEndsAsTheProcessorAndTheEmulatorDo)
{
    const ProgramCase& c = GetParam();
    const Outcome onProcessor = OnProcessor(c.code32);
    EXPECT_EQ(onProcessor.checks, c.checks);
    const Outcome emulated = Emulated(c.code32);
    flushEvery_ = c.flushEvery;
    const Outcome translated = Translated(c.code32);
    ExpectSame(translated, onProcessor, "translated against the processor");
    ExpectSame(emulated, onProcessor, "the emulator against the processor");
    // The loops ran in the cache, linked, not an exit per iteration.
    EXPECT_GT(executed_, 500u);
    EXPECT_LT(entries_, c.flushEvery ? 400u : 120u);
    // 32-bit stubs leave through the fast monitor call, 16-bit ones by INT 0x18.
    EXPECT_EQ(sysenters_ > 0, c.code32);
    // The 32-bit part's writes into its own translated code: a routine
    // it ran, and the next instruction of the writing block.
    EXPECT_EQ(watched_, c.code32 ? 7u : 0u);
    EXPECT_GE(mostLinked_, c.flushEvery ? 1u : 4u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReRunPrograms,
                         ::testing::Values(ProgramCase{"code32", true, 0, kChecks32},
                                           ProgramCase{"code32_flushed", true, 7, kChecks32},
                                           ProgramCase{"code16", false, 0, kChecks16},
                                           ProgramCase{"code16_flushed", false, 5, kChecks16}),
                         [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

struct RollCase {
    const char* name;
    bool code32;
    std::vector<u32> kinds;
    std::vector<Check> checks;
};

class ReRollPoints : public ReRunT, public ::testing::WithParamInterface<RollCase> {};

// A host interrupt in front of each instruction of each stub the program
// runs: recovery gives back a state the guest passes through (the one
// before the replaced instruction when it is to be emulated), and the
// program ends as it does on the processor alone. Every roll point of the
// kinds' templates is met on the way.
TEST_P(ReRollPoints, AHostInterruptAtEachBoundaryLeavesAConsistentState)
{
    const RollCase& c = GetParam();
    const Outcome reference = OnProcessor(c.code32);
    ASSERT_EQ(reference.checks, c.checks);
    RollEveryBoundary(c.code32, c.kinds, reference);
}


INSTANTIATE_TEST_SUITE_P(
    Modes, ReRollPoints,
    ::testing::Values(RollCase{"code32", true,
                               {RE_SPROTO_TYPE_UNSAFE, RE_SPROTO_TYPE_JMPREL, RE_SPROTO_TYPE_JMPCC,
                                RE_SPROTO_TYPE_CALLREL, RE_SPROTO_TYPE_LOOP, RE_SPROTO_TYPE_FMCVEC,
                                RE_SPROTO_TYPE_SWCTX1},
                               kChecks32},
                      RollCase{"code16", false,
                               {RE_SPROTO_TYPE_UNSAFE16, RE_SPROTO_TYPE_JMP16REL, RE_SPROTO_TYPE_JMP16CC,
                                RE_SPROTO_TYPE_CALL16REL, RE_SPROTO_TYPE_LOOP16},
                               kChecks16}),
    [](const ::testing::TestParamInfo<RollCase>& i) { return std::string(i.param.name); });

// --- the entry vector ---------------------------------------------------------------

// The entry vector loads the guest's stack and jumps to its code with host
// interrupts held off: one pending at the entry is taken at the guest's
// first instruction, never between the vector's LSS and far JMP, where
// recovery could not put the guest back.
TEST_F(ReRunT, AnInterruptPendingAtTheEntryVectorIsTakenWhereTheGuestBegins)
{
    StartAt(true);
    BuildTables();
    u64 address = 0;
    ASSERT_NE(ReGetTranslation((u32)kProgram, &address), nullptr);
    const u64 target = address - (u64)(uptr)cache_ + kCacheGuest;
    u8* copy = g_ReTranslator.m_pSysSegStubs;
    ASSERT_NE(copy, nullptr);
    const u64 copyGuest = (u64)(uptr)copy - (u64)(uptr)cache_ + kCacheGuest;

    // The monitor's GDT as far as the entry uses it: the guest's stack, the
    // translated code and the vector's own segment.
    constexpr u64 kGdt = 0x0FE00000;
    const u64 low = NewTable(), blank = NewTable(), high = NewTable();
    for (u32 i = 0; i < 16; i++)
        MapPage(kGdt + i * PAGE_SIZE, i == 0 ? low : i == 15 ? high : blank);
    auto put = [](u64 page, u16 selector, u64 d) {
        std::memcpy(static_cast<u8*>(Plat::PhysMemPtr(page)) + (selector & 0xFF8), &d, sizeof d);
    };
    constexpr u32 kCode1 = 0xBB, kData1 = 0xB3;   // present, DPL 1
    put(low, 0x10, Descriptor(0, 0xFFFFF, kData1, 0xC0));
    put(high, RE_CODE_SELECTOR, Descriptor(0, 0xFFFFF, kCode1, 0xC0));
    put(high, RE_SYSSEG_SELECTOR, Descriptor((u32)copyGuest, 34, kCode1, 0x40));
    struct __attribute__((packed)) {
        u32 esp;
        u16 ss;
        u32 eip;
        u16 cs;
    } frame{(u32)kStackTop, 0x11, (u32)target, RE_CODE_SELECTOR | 1};
    std::memcpy(copy, &frame, sizeof frame);

    Plat::GuestCpuState s;
    s.cr0 = CR0_PAGED;
    s.cr3 = root_ << 12;
    s.cr4 = 0x20;
    s.efer = 0x500;
    s.gdtrBase = kGdt;
    s.gdtrLimit = 0xFFFF;
    Flat(s, AR_RING1, 0, RE_CODE_SELECTOR | 1, 0x11);
    s.seg[Plat::GSEG_CS] = Seg(RE_SYSSEG_SELECTOR | 1, copyGuest, 34, AR_CODE | 0x4000 | AR_RING1);
    s.rip = 0x14;
    // A fresh processor: an earlier test's may hold segments and tables.
    Plat::GuestCpuSetNested(nullptr, nullptr, 0);
    Plat::GuestCpuClose();
    ASSERT_TRUE(Plat::PostInterrupt(Plat::CurrentCpuId(), 0x30));
    const Plat::TranslatedExit e = Plat::GuestTranslatedRun(&s, true);
    EXPECT_EQ(Plat::TakePendingInterrupt(), 0x30);
    EXPECT_EQ(int(e.kind), int(Plat::TranslatedExitKind::HostInterrupt)) << "vector " << e.vector << " error " << e.errorCode;
    EXPECT_EQ(s.seg[Plat::GSEG_CS].selector, RE_CODE_SELECTOR | 1);
    EXPECT_EQ(s.seg[Plat::GSEG_SS].selector, 0x11);
    EXPECT_EQ(s.rip, target);
    EXPECT_EQ((u32)s.gpr[Plat::GPR_RSP], (u32)kStackTop);
    EXPECT_EQ(e.executed, 2u);
}

} // namespace

namespace {

// The stub kinds of kernel code, run three ways; with the monitor waiting
// for the guest to enable interrupts, STI and the IF-setting POPF leave the
// cache and are emulated.
class ReRunStubs : public ReRunT, public ::testing::WithParamInterface<bool> {
protected:
    ReRunStubs()
    {
        program_ = GuestTranslatedStubs;
        programEnd_ = GuestTranslatedStubsEnd;
    }
    static u32 Counter(u32 kind, u32 counter) { return ReStatPage.aStub[kind][counter]; }
};

TEST_P(ReRunStubs, KernelCodeEndsAsTheProcessorAndTheEmulatorDo)
{
    const bool window = GetParam();
    const std::vector<Check> checks = {{21, 120}, {22, 11890}, {23, 105}, {24, 185},
                                       {25, 0x3CC1}, {26, 0x246956FD}, {27, 0x31 + 0x1000 + 8 + 0x31},
                                       {28, 300}};
    const Outcome onProcessor = OnProcessor(true);
    EXPECT_EQ(onProcessor.checks, checks);
    const Outcome emulated = Emulated(true);
    MonStateShare[0].bWaitForIf = window;
    const Outcome translated = Translated(true);
    ExpectSame(translated, onProcessor, "translated against the processor");
    ExpectSame(emulated, onProcessor, "the emulator against the processor");
    for (u32 kind : {RE_SPROTO_TYPE_CALLIND, RE_SPROTO_TYPE_JMPIND, RE_SPROTO_TYPE_RET, RE_SPROTO_TYPE_JMPIDEST,
                     RE_SPROTO_TYPE_CLI, RE_SPROTO_TYPE_STI, RE_SPROTO_TYPE_POPF, RE_SPROTO_TYPE_PUSHF,
                     RE_SPROTO_TYPE_IN8, RE_SPROTO_TYPE_IN16, RE_SPROTO_TYPE_IN32, RE_SPROTO_TYPE_MOVFRCR,
                     RE_SPROTO_TYPE_MOVTOCR, RE_SPROTO_TYPE_CRPGB2M})
        EXPECT_GT(Counter(kind, RE_STAT_PLACED), 0u) << ReStatKindName(kind);
    // Indirect branches stayed in the cache once their targets were
    // entered; the CR3 change sent stamped entries out once more.
    EXPECT_LT(entries_, 80u);
    EXPECT_GE(Counter(RE_SPROTO_TYPE_JMPIB2M, RE_STAT_ROLL), 1u);
    // add3, entered through the cache before the CR3 change and called
    // after it, carries the new address space's stamp.
    const u8 add3[] = {0x83, 0xC3, 0x03, 0xC3};
    const u8* at = std::search(program_, programEnd_, add3, add3 + sizeof add3);
    ASSERT_NE(at, programEnd_);
    ReCodePage* page = ReLookupCodePage(0, kProgram, 0, nullptr);
    ASSERT_NE(page, nullptr);
    const ReBlock* b = ReFindBlock(page, kProgram + (at - program_), 1);
    ASSERT_TRUE(b && b->IbDestStub);
    u32 stamp;
    std::memcpy(&stamp, reinterpret_cast<const void*>((uptr)b->pCr3Stamp), sizeof stamp);
    EXPECT_EQ(stamp, (u32)-0x1000);
    // Each IN left through its stub and was read by the monitor.
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_IN8, RE_STAT_ROLL) + Counter(RE_SPROTO_TYPE_IN16, RE_STAT_ROLL) +
                  Counter(RE_SPROTO_TYPE_IN32, RE_STAT_ROLL),
              3u);
    // STI exits only while the window is requested.
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_STI, RE_STAT_ROLL) > 0, window);
}

// A host interrupt in front of each instruction of each stub the kernel
// program runs, with the monitor waiting for the guest's IF and without:
// each stop gives back a state the guest passes through and the program
// ends as on the processor. The CR3 change sends entries through the
// indirect-branch cache's address-space miss.
TEST_P(ReRunStubs, AHostInterruptAtEachBoundaryOfTheKernelStubs)
{
    const Outcome reference = OnProcessor(true);
    ASSERT_EQ(reference.checks.size(), 8u);
    MonStateShare[0].bWaitForIf = GetParam();
    RollEveryBoundary(true,
                      {RE_SPROTO_TYPE_CALLIND, RE_SPROTO_TYPE_JMPIND, RE_SPROTO_TYPE_RET, RE_SPROTO_TYPE_JMPIDEST,
                       RE_SPROTO_TYPE_JMPIB2M, RE_SPROTO_TYPE_CLI, RE_SPROTO_TYPE_STI, RE_SPROTO_TYPE_POPF,
                       RE_SPROTO_TYPE_PUSHF, RE_SPROTO_TYPE_IN8, RE_SPROTO_TYPE_IN16, RE_SPROTO_TYPE_IN32,
                       RE_SPROTO_TYPE_MOVFRCR, RE_SPROTO_TYPE_MOVTOCR},
                      reference);
}

INSTANTIATE_TEST_SUITE_P(Window, ReRunStubs, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "requested" : "none"; });

} // namespace
