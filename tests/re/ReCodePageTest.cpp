// Guest code pages: lookups with paging off and on, the records' identity
// by page, physical page and mode, the translated-bytes map, the checksum
// over guest code, and the write watch: a guest write through the
// physical-memory write path reaches it, and VCPU 0 acts on it, also while
// other VCPUs look pages up on their fast system-call paths.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Ca/CaMode.h"
#include "Core/MonStateShare.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Re/ReCodePage.h"
#include "Re/ReStat.h"
#include "Re/ReTranslator.h"
#include "support/GuestMachine.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Hw.h"

using namespace Mon;

namespace {

constexpr u64 kCode = 0x00300000;      // a RAM page of guest code
constexpr u64 kOther = 0x00301000;

class ReCodePageT : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        ReCreateLists();
        ReCodePagesInit();
        g_ReTranslator.m_uPwn = 0x200;
        g_ReTranslator.m_bReInitialized = 1;
        CaState.GlobModesState.CurrentMode = nullptr;
        std::memset(ReStatPage.aEnv, 0, sizeof ReStatPage.aEnv);
    }
    void TearDown() override
    {
        ReFreeAllCodePages();
        ReDestroyLists();
        GuestMachine::TearDown();
    }
    static ReCodePage* Lookup(u64 linear, u32* error = nullptr) { return ReLookupCodePage(0, linear, 1, error); }
    static ListLink* Watchers(u32 page) { return (ListLink*)PhyMemGetPageHandlerData(page, IOMEM_TYPE_RE_CODE, 0, 0); }
    static bool IsLive(const ReCodePage* r)
    {
        for (ListLink* l = g_ReTranslator.m_CodePages.Live.pNext; l != &g_ReTranslator.m_CodePages.Live; l = l->pNext)
            if (l == &r->PoolLink)
                return true;
        return false;
    }
    static u32 Live()
    {
        u32 n = 0;
        for (ListLink* l = g_ReTranslator.m_CodePages.Live.pNext; l != &g_ReTranslator.m_CodePages.Live; l = l->pNext)
            n++;
        return n;
    }

    Saved<RE_TRANSLATOR> translator_{g_ReTranslator};
    Saved<CaStateRecord> modes_{CaState};
    Saved<ReStatPageLayout> stats_{ReStatPage};
};

TEST_F(ReCodePageT, LookupWithPagingOff)
{
    ReCodePage* r = Lookup(kCode + 0x123);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->LinearPage, kCode);
    EXPECT_EQ(r->PhysPage, kCode >> 12);
    EXPECT_EQ(r->Kind, RE_CODE_PAGE_KIND);
    EXPECT_EQ(r->AccessFlags, RE_ACCESS_FETCH);
    EXPECT_EQ(r->InUse, 1u);
    EXPECT_EQ(r->Valid, 1u);
    EXPECT_EQ(Lookup(kCode + 0xFFF), r) << "the same page";
    EXPECT_EQ(ReStatPage.aEnv[RE_ENV_L_PAGES_CREATED], 1u);

    // Watched: one owner-39 handler whose list holds the record.
    ListLink* list = Watchers(kCode >> 12);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->pNext, &r->WatchLink);
    EXPECT_EQ(GetPhyPageInfo(kCode >> 12)->uFlags & PHY_PAGE_RE_CODE, PHY_PAGE_RE_CODE);

    // Another mode makes another record for the same page, on the same watch.
    CaMode other{};
    CaState.GlobModesState.CurrentMode = &other;
    ReCodePage* r2 = Lookup(kCode);
    ASSERT_NE(r2, nullptr);
    EXPECT_NE(r2, r);
    EXPECT_EQ(r2->Mode, &other);
    EXPECT_EQ(Watchers(kCode >> 12)->pNext, &r2->WatchLink);
    CaState.GlobModesState.CurrentMode = nullptr;

    constexpr u64 kNowhere = 0x100000000ull;   // above 4 GB, beyond the guest's RAM
    ASSERT_EQ(PhyMemFindRange(u32(kNowhere >> 12)), &OutPhyMemRange);
    u32 error = 0x5A5A;
    EXPECT_EQ(Lookup(kNowhere, &error), nullptr);
    EXPECT_EQ(error, 0x5A5Au);

    ReFreeCodePage(r);
    ReFreeCodePage(r2);
    EXPECT_EQ(Watchers(kCode >> 12), nullptr) << "the last record took the watch along";
    EXPECT_EQ(GetPhyPageInfo(kCode >> 12)->uFlags & PHY_PAGE_RE_CODE, 0u);
}

TEST_F(ReCodePageT, LookupWithPagingOn)
{
    UsePaging(Paging::Legacy);
    Map(0x00400000, kCode, GPTE_P | GPTE_RW);
    Map(0x00401000, kCode, GPTE_P | GPTE_RW | GPTE_G);
    ReCodePage* r = Lookup(0x00400010);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->LinearPage, 0x00400000u);
    EXPECT_EQ(r->PhysPage, kCode >> 12);
    EXPECT_EQ(r->Global, 0u);
    ReCodePage* g = Lookup(0x00401000);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Global, 1u);
    EXPECT_EQ(ReStatPage.aEnv[RE_ENV_G_PAGES_CREATED], 1u);

    // The same linear page under a new physical page is a new record.
    Map(0x00400000, kOther, GPTE_P | GPTE_RW);
    ReCodePage* moved = Lookup(0x00400000);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, r);
    EXPECT_EQ(moved->PhysPage, kOther >> 12);

    u32 error = 0xFFFF;
    EXPECT_EQ(Lookup(0x00800000, &error), nullptr);
    EXPECT_EQ(error & PF_ERR_P, 0u) << "not present";
    EXPECT_NE(error, 0xFFFFu);
}

TEST_F(ReCodePageT, TranslatedUnitsAndChecksum)
{
    ReCodePage* r = Lookup(kCode);
    ASSERT_NE(r, nullptr);
    ReMarkTranslated(r, kCode + 12, kCode + 15);         // unit 3 alone
    ReMarkTranslated(r, kCode + 0x40, kCode + 0x7F);     // units 16..31: two whole bytes
    struct Case {
        u64 first, last;
        u32 hit;
    };
    const Case cases[] = {
        {0, 11, 0}, {16, 31, 0}, {0, 15, 1}, {13, 13, 1},   // one byte of the map
        {0x20, 0x3F, 0}, {0x3F, 0x40, 1}, {0x80, 0xFFF, 0}, {0x7F, 0x7F, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReTestTranslated(r, kCode + c.first, kCode + c.last), c.hit) << c.first << ".." << c.last;
    EXPECT_EQ(r->TranslatedUnits[0], 0x08);
    EXPECT_EQ(r->TranslatedUnits[2], 0xFF);
    EXPECT_EQ(r->TranslatedUnits[3], 0xFF);
    EXPECT_EQ(r->TranslatedUnits[4], 0x00);

    const u8 bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    Poke(kCode + 0x100, bytes, sizeof bytes);
    // Words 0x0201 and 0x0403: s1 0x10603 folds to 0x604, s2 0x30802 to 0x805.
    EXPECT_EQ(ReChecksumGuest(kCode + 0x100, 4), 0x08050604u);
    // The whole words that hold the first and the last byte.
    EXPECT_EQ(ReChecksumGuest(kCode + 0x101, 2), 0x08050604u);
    EXPECT_EQ(ReChecksumGuest(kCode + 0x101, 3), 0x08050604u);
    EXPECT_NE(ReChecksumGuest(kCode + 0x101, 4), 0x08050604u);
}

TEST_F(ReCodePageT, GuestWritesReachTheWatch)
{
    ReCodePage* r = Lookup(kCode);
    ASSERT_NE(r, nullptr);
    ReMarkTranslated(r, kCode + 0x100, kCode + 0x10F);
    const u8 byte = 0x90;

    // A write beside the translated bytes counts against the page.
    ASSERT_NE(PhyMemWrite(kCode + 0x200, 1, &byte), 0u);
    EXPECT_EQ(g_ReCodePages.uQueued, 1u) << "queued for VCPU 0";
    EXPECT_EQ(r->WriteCount, 0u);
    ASSERT_NE(Lookup(kOther), nullptr);      // VCPU 0 acts at its next lookup
    EXPECT_EQ(g_ReCodePages.uQueued, 0u);
    EXPECT_EQ(r->WriteCount, 1u);
    EXPECT_EQ(ReStatPage.aEnv[RE_ENV_WRITES], 0u);

    // A write into translated bytes deletes the page's translations.
    const u8 word[4] = {0xCC, 0xCC, 0xCC, 0xCC};
    ASSERT_NE(PhyMemWrite(kCode + 0x10E, 4, word), 0u);
    ASSERT_NE(Lookup(kOther), nullptr);
    EXPECT_EQ(ReStatPage.aEnv[RE_ENV_WRITES], 1u);
    EXPECT_EQ(Watchers(kCode >> 12), nullptr);
    EXPECT_EQ(Live(), 1u) << "only the other page's record is left";
    ReCodePage* again = Lookup(kCode);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->WriteCount, 0u);

    // kernel.re.pwn writes beside translated code also drop the page.
    g_ReTranslator.m_uPwn = 3;
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(PhyMemWrite(kCode + 0x800, 1, &byte), 0u);
        ReLookupCodePage(0, kOther, 1, nullptr);
    }
    EXPECT_EQ(Watchers(kCode >> 12), nullptr);

    // More writes than the queue holds drop everything at once.
    ASSERT_NE(Lookup(kCode), nullptr);
    for (int i = 0; i < 100; i++)
        ASSERT_NE(PhyMemWrite(kCode + 0x800, 1, &byte), 0u);
    EXPECT_EQ(g_ReCodePages.bQueueOverflow, 1u);
    SpinLockAcquire(&g_ReCodePages.Lock, "test");
    ReProcessWatchedWrites();
    SpinLockRelease(&g_ReCodePages.Lock, "test");
    EXPECT_EQ(Live(), 0u);
}

// VCPUs 1 to 3 look code pages up through their fast-path caches and write
// into them while VCPU 0 looks pages up and acts on the writes, which
// deletes the records the others find.
class ReCodePageSmpT : public ReCodePageT {
protected:
    ReCodePageSmpT() { vcpus_ = 4; }
    ~ReCodePageSmpT() override
    {
        for (u32 v = 1; v < 4; v++)
            std::memcpy(MonStateShare[v].aSegRegDescrs, segDescrs_[v], sizeof segDescrs_[v]);
    }

    // The test gives VCPUs 1-3 VCPU 0's processor state; later tests of the
    // process find theirs as it was.
    Saved<decltype(MonState.Emulate.Cpu)> cpus_{MonState.Emulate.Cpu};
    decltype(MonStateShare[0].aSegRegDescrs) segDescrs_[4] = {};

    void SetUp() override
    {
        ReCodePageT::SetUp();
        for (u32 v = 1; v < 4; v++)
            std::memcpy(segDescrs_[v], MonStateShare[v].aSegRegDescrs, sizeof segDescrs_[v]);
    }
};

TEST_F(ReCodePageSmpT, LookupsAndWatchedWritesFromSeveralVcpus)
{
    for (u32 v = 1; v < 4; v++) {
        MonState.Emulate.Cpu[v] = MonState.Emulate.Cpu[0];
        std::memcpy(MonStateShare[v].aSegRegDescrs, MonStateShare[0].aSegRegDescrs,
                    sizeof MonStateShare[0].aSegRegDescrs);
        TestRegs::Of(v) = TestRegs::Of(0);
    }
    constexpr u32 kPagesUsed = 8;
    constexpr u32 kRounds = 400;
    std::atomic<u32> running{3};
    // The VCPUs start together: one that began before the others were
    // listening would send its shootdown IPIs to nobody.
    std::atomic<bool> go{false};
    auto other = [&](u32 v) {
        while (!go.load())
            HwPause();
        const u8 byte = u8(v);
        for (u32 i = 0; i < kRounds; i++) {
            const u64 linear = kCode + ((i + v) % kPagesUsed) * PAGE_SIZE;
            ReCodePage* r = ReGetCodePageCached(i & 1, v, linear);
            if (!r) {
                ADD_FAILURE() << "VCPU " << v << " found no record";
                break;
            }
            if (i % 3 == 0)
                PhyMemWrite(linear + 0x10, 1, &byte);
        }
        running--;
    };
    for (u32 v = 1; v < 4; v++)
        SpawnVcpu(v, [&, v] {
            other(v);
            AtomicWrite32(&hyp.Vcpu[v].uRunState, VCPU_RUN_AT_HOST);
        });
    go = true;
    u32 rounds = 0;
    while (running.load() || rounds < kRounds) {
        const u64 linear = kCode + (rounds % kPagesUsed) * PAGE_SIZE;
        ReCodePage* r = Lookup(linear);
        ASSERT_NE(r, nullptr);
        ReMarkTranslated(r, linear, linear + 0xFFF);
        rounds++;
    }
    JoinVcpus();
    // Every record is in the hash once, watched, and the caches hold only
    // live records.
    SpinLockAcquire(&g_ReCodePages.Lock, "test");
    ReProcessWatchedWrites();
    SpinLockRelease(&g_ReCodePages.Lock, "test");
    u32 hashed = 0;
    for (ReCodePage* h : g_ReCodePages.apHash)
        for (ReCodePage* r = h; r; r = r->HashNext) {
            hashed++;
            EXPECT_NE(Watchers(r->PhysPage), nullptr);
        }
    EXPECT_EQ(hashed, Live());
    EXPECT_LE(Live(), kPagesUsed);
    for (u32 c = 0; c < RE_FAST_CACHES; c++)
        for (u32 v = 0; v < 4; v++)
            if (ReCodePage* r = g_ReCodePages.apCached[c][v]) {
                EXPECT_TRUE(IsLive(r)) << "a freed record";
            }
}

} // namespace
