// The high-memory access stubs over a guest that uses the linear addresses
// of the translation cache's window itself: the cache lies inside guest
// RAM here, so that the guest has its own pages there, and the GS area
// lies below it within the lent-page bitmap's reach. The guest's faults at
// its window accesses are recorded as the monitor's #GP handler records
// them; the program then runs translated, by the processor alone and by
// the emulator alone with the same checkpoints and final state.
#include "re/ReRun.h"
#include "Dc/InstrTable.h"
#include "Re/ReStubHiMem.h"

extern "C" const uint8_t GuestTranslatedHiMem[], GuestTranslatedHiMemEnd[];

using namespace Mon;
using namespace ReRun;

namespace {

constexpr u64 kHiCache = 0x01001000;
constexpr u64 kHiGs = 0x00F00000;
// The program's window pages: cache pages 24 and 26.
constexpr u64 kWin = kHiCache + 24 * PAGE_SIZE, kWin2 = kHiCache + 26 * PAGE_SIZE;
constexpr u64 kCode = kData32 + 0x800;    // a scratch instruction of the site tests
constexpr u32 kEnvFlushByGp = 12;

const std::vector<Check> kHiChecks = {{31, 1078}, {32, 542}, {33, 10303}};
const std::vector<u32> kHiKinds = {RE_SPROTO_TYPE_HIMEMREAD,  RE_SPROTO_TYPE_HIMEMWRITE,  RE_SPROTO_TYPE_HIMEMXORRD,
                                   RE_SPROTO_TYPE_HIMEMPUSH,  RE_SPROTO_TYPE_HIMEMACCESS, RE_SPROTO_TYPE_HIMEMBRANCH};

class ReRunHiMem : public ReRunT {
protected:
    ReRunHiMem()
    {
        program_ = GuestTranslatedHiMem;
        programEnd_ = GuestTranslatedHiMemEnd;
        cacheGuest_ = kHiCache;
        gsArea_ = kHiGs;
        // The guest's own pages under the window, for the processor alone too.
        dataPages_.insert(dataPages_.end(), {kData32 + PAGE_SIZE, kWin, kWin2});
    }
    void SetUp() override
    {
        ReRunT::SetUp();
        MonStateShare[0].uMonLinearSelf = (u32)kHiGs;
        MonLayout.uFramesBase = kHiGs;
        ReHiMemSitesInit();
    }
    void TearDown() override
    {
        ReHiMemSitesFree();
        ReRunT::TearDown();
    }
    // The window as the shadow page-fault path keeps it: a lent cache page
    // shows the guest's own page, the others the cache's.
    void BeforeEntry() override
    {
        for (u32 i = 0; i < kCachePages; i++) {
            const u64 linear = cacheGuest_ + i * PAGE_SIZE;
            MapPage(linear, ReIsPageLent(linear) ? HostPage(linear) : cacheHost_ + i);
        }
    }
    void BeforeRollRun() override { Record(); }

    // The program by emulation, each instruction first offered to the
    // fault-site record as the #GP handler would offer an access into the
    // window (the guest's segments stop short of it).
    void Record()
    {
        StartAt(true);
        for (u32 n = 0; n < kLimit && !AtHlt(); n++) {
            ReHiMemRecordAccess();
            const Raised out = Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
            ASSERT_FALSE(out.raised) << "vector " << out.vector << " at " << std::hex << R().rip;
        }
    }
    static u32 Counter(u32 kind, u32 counter) { return ReStatPage.aStub[kind][counter]; }

    // One instruction at kCode with ESI at the window, decoded there.
    DcInstruction* At(std::vector<u8> bytes, u64 esi = kWin2)
    {
        StartAt(true);
        Poke(kCode, bytes.data(), (u32)bytes.size());
        R().rip = kCode;
        env.Gpr(6) = esi;
        return ReHiMemDecodeAtRip();
    }
};

TEST_F(ReRunHiMem, WindowAccessesEndAsTheProcessorAndTheEmulatorDo)
{
    const Outcome onProcessor = OnProcessor(true);
    EXPECT_EQ(onProcessor.checks, kHiChecks);
    const Outcome emulated = Emulated(true);
    Record();
    const Outcome translated = Translated(true);
    ExpectSame(translated, onProcessor, "translated against the processor");
    ExpectSame(emulated, onProcessor, "the emulator against the processor");
    for (u32 kind : kHiKinds) {
        SCOPED_TRACE(ReStatKindName(kind));
        EXPECT_GT(Counter(kind, RE_STAT_PLACED), 0u);
        // The first executions exit; once the page is lent (or, for the GS
        // override, from the start) they run directly.
        EXPECT_GT(Counter(kind, RE_STAT_EXEC), Counter(kind, RE_STAT_ROLL));
    }
    EXPECT_TRUE(ReIsPageLent(kWin));
    EXPECT_TRUE(ReIsPageLent(kWin2));
    // The loops ran in the cache, not an exit per access.
    EXPECT_LT(entries_, 120u);
}

TEST_F(ReRunHiMem, AHostInterruptAtEachBoundaryOfTheHighMemoryStubs)
{
    const Outcome reference = OnProcessor(true);
    ASSERT_EQ(reference.checks, kHiChecks);
    RollEveryBoundary(true, kHiKinds, reference);
}

// Which recorded instructions the general kinds take.
struct SiteCase {
    const char* name;
    std::vector<u8> recorded;       // the instruction at its fault
    std::vector<u8> matched;        // the bytes when the block is translated
    bool site, access, branch;
};

TEST_F(ReRunHiMem, RecordedSitesTakeOnlyTheFormsTheStubsCanRewrite)
{
    const SiteCase cases[] = {
        {"load", {0x8B, 0x06}, {0x8B, 0x06}, true, true, false},
        {"load_rewritten_to_register_form", {0x8B, 0x06}, {0x8B, 0xC6}, true, false, false},
        {"call_rewritten_to_register_form", {0xFF, 0x16}, {0xFF, 0xD6}, true, false, false},
        {"call_through_memory", {0xFF, 0x56, 0x14}, {0xFF, 0x56, 0x14}, true, false, true},
        {"sib_and_disp8", {0x0F, 0xB6, 0x54, 0x06, 0x0C}, {0x0F, 0xB6, 0x54, 0x06, 0x0C}, true, true, false},
        {"rep_prefix", {0xF3, 0x8B, 0x06}, {0xF3, 0x8B, 0x06}, false, false, false},
        {"lock_prefix", {0xF0, 0xFF, 0x06}, {0xF0, 0xFF, 0x06}, false, false, false},
        {"address_size_prefix", {0x67, 0x8B, 0x04}, {0x67, 0x8B, 0x04}, false, false, false},
        {"pop_esp_based", {0x8F, 0x44, 0x24, 0x00}, {0x8F, 0x44, 0x24, 0x00}, true, false, false},
        {"pop_esi_based", {0x8F, 0x06}, {0x8F, 0x06}, true, true, false},
        {"form_not_in_the_table", {0x8D, 0x06}, {0x8D, 0x06}, false, false, false},
    };
    for (const SiteCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReHiMemSitesFree();
        ReHiMemSitesInit();
        At(c.recorded);
        // ESP at the window too, for the ESP-based POP.
        R().rsp = kWin2 + 0x100;
        ReHiMemRecordAccess();
        DcInstruction* i = At(c.matched);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(ReHiMemFindSite(i) != nullptr, c.site);
        EXPECT_EQ(ReHiMemAccessMatch(i) != 0, c.access);
        if (i->uInstrId == DC_ID_CALLN)
            EXPECT_EQ(ReHiMemBranchMatch(i) != 0, c.branch);
    }
    // Outside the window, or at CPL 3, nothing is recorded.
    ReHiMemSitesFree();
    ReHiMemSitesInit();
    At({0x8B, 0x06}, kData32);
    ReHiMemRecordAccess();
    EXPECT_EQ(ReHiMemFindSite(At({0x8B, 0x06})), nullptr);
}

// A repeated prefix changes nothing for the processor: an absolute access
// of the window with 66 66 or 64 64 takes the kind the single prefix takes,
// its opcode found past both bytes.
TEST_F(ReRunHiMem, ARepeatedPrefixTakesTheKindOfTheSinglePrefix)
{
    const u8 w[4] = {u8(kWin2), u8(kWin2 >> 8), u8(kWin2 >> 16), u8(kWin2 >> 24)};
    const std::vector<u8> singles[] = {{0x66, 0xA1}, {0x66, 0xA3}, {0x64, 0xA1}};
    for (const std::vector<u8>& single : singles) {
        std::vector<u8> one = single, two = {single[0]};
        two.insert(two.end(), single.begin(), single.end());
        one.insert(one.end(), w, w + 4);
        two.insert(two.end(), w, w + 4);
        SCOPED_TRACE(testing::Message() << std::hex << int(single[0]) << " " << int(single[1]));
        const ReStubMatcher* expected = ReStubTableLookup(At(one), 0x5a);
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(ReStubTableLookup(At(two), 0x5a), expected);
    }
}

TEST_F(ReRunHiMem, SitesSurviveAFlushOnlyWhenKept)
{
    At({0x8B, 0x06});
    ReHiMemRecordAccess();
    ASSERT_NE(ReHiMemFindSite(At({0x8B, 0x06})), nullptr);
    // Created since the last flush: kept through one, then dropped.
    ReFlushAll(0);
    ReHiMemSite* s = ReHiMemFindSite(At({0x8B, 0x06}));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->bKept, 0);
    ReFlushAll(0);
    EXPECT_EQ(ReHiMemFindSite(At({0x8B, 0x06})), nullptr);

    // The fault after the 30000th flushes all translations once and
    // starts the count again; the site stays.
    At({0x8B, 0x06});
    ReHiMemRecordAccess();
    s = ReHiMemFindSite(At({0x8B, 0x06}));
    ASSERT_NE(s, nullptr);
    s->cFaults = RE_HIMEM_FLUSH_FAULTS - 1;
    const u32 flushes = ReStatPage.aEnv[RE_ENV_INV_TOTAL];
    ReHiMemRecordAccess();
    EXPECT_EQ(ReStatPage.aEnv[kEnvFlushByGp], 0u);
    EXPECT_EQ(s->cFaults, RE_HIMEM_FLUSH_FAULTS);
    ReHiMemRecordAccess();
    EXPECT_EQ(ReStatPage.aEnv[kEnvFlushByGp], 1u);
    EXPECT_EQ(ReStatPage.aEnv[RE_ENV_INV_TOTAL], flushes + 1);
    s = ReHiMemFindSite(At({0x8B, 0x06}));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->cFaults, 0u);
}

// The exit of an absolute stub lends the page it reads, unless the page
// holds a piece of the stub's own block: freeing it would free the code
// that runs.
TEST_F(ReRunHiMem, AnAbsoluteStubNeverLendsThePageItRunsFrom)
{
    StartAt(true);
    BuildTables();
    // A read of the cache page the block will sit in: the first past the
    // head stubs' pages.
    g_ReTranslator.Cache.uFill = (u64)(uptr)cache_ + 2 * PAGE_SIZE;
    const u64 ownPage = kHiCache + 2 * PAGE_SIZE;
    ASSERT_TRUE(ReIsBlockCodeAddress(ownPage));
    const u8 read[] = {0xA1, u8(ownPage), u8(ownPage >> 8), u8(ownPage >> 16), u8(ownPage >> 24), 0xF4};
    Poke(kProgram, read, sizeof read);
    u64 address = 0;
    ReBlock* b = ReGetTranslation((u32)kProgram, &address);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->CacheStart - (u64)(uptr)cache_ + kHiCache - ownPage < PAGE_SIZE, true);
    u64 at = 0;
    BeforeEntry();
    // A fresh processor: an earlier test's may hold segments and tables.
    Plat::GuestCpuSetNested(nullptr, nullptr, 0);
    Plat::GuestCpuClose();
    const Plat::TranslatedExit e = Enter(address, &at);
    ASSERT_EQ(int(e.kind), int(Plat::TranslatedExitKind::Sysenter)) << "vector " << e.vector << " cr2 " << std::hex << e.cr2;
    env.Frame().uIntNo = 13;
    EXPECT_EQ(ReRecoverGuestState(at), (u32)RE_RECOVER_EMULATE);
    EXPECT_FALSE(ReIsPageLent(ownPage));
    EXPECT_EQ(Counter(RE_SPROTO_TYPE_HIMEMREAD, RE_STAT_ROLL), 1u);
}

} // namespace
