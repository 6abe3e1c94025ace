// The translation cache allocator and the recovery lookups over its
// granule index: where pieces go, what they record, how the fill pointer
// moves at 64 KB boundaries of 16-bit code and over lent pages, and which
// piece an interrupted cache address belongs to.
#include <functional>
#include <string>
#include <vector>

#include "Re/ReShare.h"
#include "re/ReFixture.h"
#include "support/GuestRegs.h"

using namespace Mon;

namespace {

class ReCacheT : public ReFixture {};

TEST_F(ReCacheT, PiecesRecordTheirTailInTheGranuleTheyEndIn)
{
    struct Case {
        uint32_t start, size;
        uint32_t tailAt;       // offset whose granule holds the tail; 0: none
        uint32_t tail;
        bool spanning;
    };
    const Case cases[] = {
        {0, 64, 0, 0, false},             // ends in its own granule
        {0, 65, 64, 1, false},
        {10, 54, 0, 0, false},
        {10, 55, 64, 1, false},
        {0x40, 0x1000, 0x1000, 0x40, true},   // ends in the next page's first granule
        {0xFF6, 10, 0, 0, false},
        {0xFF6, 11, 0x1000, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start * 100000 + c.size);
        ReCacheReset();
        SetFill(c.start);
        ReRecovEntry* e = Piece(c.size, 0x1234);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->CacheOffset, c.start);
        EXPECT_EQ(e->Length, c.size);
        EXPECT_EQ(Fill(), c.start + c.size);
        EXPECT_EQ(Slot(c.start).Entries.pNext, &e->GranuleLink);
        for (uint32_t o = c.start; o < c.start + c.size; o += RE_CACHE_GRANULE)
            EXPECT_EQ(Slot(o).cbTail, c.tailAt && o / 64 == c.tailAt / 64 ? c.tail : 0u) << o;
        if (c.tailAt) {
            EXPECT_EQ(Slot(c.tailAt).cbTail, c.tail);
        }
        EXPECT_EQ(Page(1).pSpanning, c.spanning ? e : nullptr);
        EXPECT_EQ(Page(1).uFlags, c.spanning ? RE_CACHE_PAGE_USED : 0u);
    }
}

TEST_F(ReCacheT, SpaceCheckMovesOrRefuses)
{
    constexpr uint32_t kEnd = kPages * PAGE_SIZE;
    constexpr uint32_t kBoundary = 0xF000;   // kGuestBase + 0xF000 is 64 KB aligned
    struct Case {
        const char* name;
        bool code16;
        std::vector<uint32_t> lent;
        uint32_t fill, size;
        uint32_t status, fillAfter;
        uint32_t overflows, moves16;
    };
    const std::vector<Case> cases = {
        {"fits the end exactly", false, {}, kEnd - 16, 16, RE_CACHE_OK, kEnd, 0, 0},
        {"beyond the end", false, {}, kEnd - 16, 17, RE_CACHE_FULL, kEnd - 16, 1, 0},
        {"16-bit across 64 KB", true, {}, kBoundary - 8, 16, RE_CACHE_MOVED_64K, kBoundary, 0, 1},
        {"16-bit up to 64 KB", true, {}, kBoundary - 16, 16, RE_CACHE_OK, kBoundary, 0, 0},
        {"32-bit across 64 KB", false, {}, kBoundary - 8, 16, RE_CACHE_OK, kBoundary + 8, 0, 0},
        {"last byte lent", false, {2, 3}, 0x1FF8, 16, RE_CACHE_MOVED_LENT, 0x4000, 0, 0},
        {"lent up to the end", false, {15, 16}, 0xEFF8, 16, RE_CACHE_FULL, 0xEFF8, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReCacheReset();
        UseMode16(c.code16);
        for (uint32_t p : c.lent)
            ASSERT_EQ(ReCacheLendPage(kGuestBase + p * PAGE_SIZE), RE_CACHE_OK);
        SetFill(c.fill);
        const uint32_t overflows = Env(RE_ENV_CACHE_OVERFLOW), moves = Env(RE_ENV_16BIT_OVERFLOW);
        uint64_t place = 0;
        EXPECT_EQ(ReCacheAlloc(&place, c.size, nullptr, 0, RE_KIND_GUEST_CODE, RE_CACHE_VALUE_CODE), c.status);
        EXPECT_EQ(Fill(), c.fillAfter);
        EXPECT_EQ(Env(RE_ENV_CACHE_OVERFLOW) - overflows, c.overflows);
        EXPECT_EQ(Env(RE_ENV_16BIT_OVERFLOW) - moves, c.moves16);
        if (c.status == RE_CACHE_OK) {
            EXPECT_EQ(place, At(c.fill));
        }
        // The same check without reserving leaves the pointer where the
        // first attempt put it.
        SetFill(c.fill);
        EXPECT_EQ(ReCacheCheckSpace(c.size), c.status);
        EXPECT_EQ(Fill(), c.status == RE_CACHE_OK ? c.fill : c.fillAfter);
    }
}

TEST_F(ReCacheT, LendingStopsAtHalfTheCacheAndFreesWhatThePageHeld)
{
    EXPECT_EQ(ReCacheLendPage(kGuestBase - 1), RE_CACHE_NOT_BLOCK_CODE);
    EXPECT_EQ(ReCacheLendPage(kGuestBase + kPages * PAGE_SIZE), RE_CACHE_NOT_BLOCK_CODE);
    g_ReTranslator.m_uHeadLength = 10;   // the head's page is never lent
    EXPECT_EQ(ReCacheLendPage(kGuestBase), RE_CACHE_NOT_BLOCK_CODE);

    SetFill(PAGE_SIZE + 100);
    ReRecovEntry* e = Piece(50);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ReCacheLendPage(kGuestBase + PAGE_SIZE + 7), RE_CACHE_MOVED_LENT) << "the fill pointer is in it";
    EXPECT_TRUE(ReIsPageLent(kGuestBase + PAGE_SIZE));
    EXPECT_EQ(Page(1).uFlags, RE_CACHE_PAGE_LENT);
    EXPECT_TRUE(ListIsEmpty(&Slot(PAGE_SIZE + 100).Entries));
    EXPECT_EQ(memory_[PAGE_SIZE + 100], 0xCC);
    EXPECT_EQ(ReCacheLendPage(kGuestBase + PAGE_SIZE), RE_CACHE_OK) << "lent before";

    uint32_t lent = 1;
    for (uint32_t p = 2; p < kPages && ReCacheLendPage(kGuestBase + p * PAGE_SIZE) == RE_CACHE_OK; p++)
        lent++;
    // Refused once more than half of the 17 pages' bytes are lent.
    EXPECT_EQ(lent, 9u);
    EXPECT_EQ(g_ReTranslator.Cache.uLentPages, 9u);

    ReCacheReset();
    EXPECT_EQ(g_ReTranslator.Cache.uLentPages, 0u);
    for (uint32_t p = 0; p < kPages; p++)
        EXPECT_EQ(Page(p).uFlags, 0u) << p;
}

// A block that frees all its pieces when the allocator releases one.
struct Block {
    ReRecovOwner owner{};
    int released = 0;
};
std::vector<Block*> g_Blocks;
void ReleaseBlock(ListLink* list)
{
    for (Block* b : g_Blocks)
        if (&b->owner.RecovList == list) {
            b->released++;
            while (!ListIsEmpty(list))
                ReCacheFreeEntry(LIST_ELEMENT(list->pNext, ReRecovEntry, BlockLink));
        }
}

TEST_F(ReCacheT, FreeingPoisonsCodeAndClearsTheIndex)
{
    Block block;
    ListInit(&block.owner.RecovList);
    block.owner.pfnRelease = ReleaseBlock;
    g_Blocks = {&block};

    SetFill(PAGE_SIZE - 30);
    ReRecovEntry* spanning = Piece(100, 0x10, &block.owner.RecovList);   // into page 1
    ReRecovEntry* inPage1 = Piece(200, 0x20, &block.owner.RecovList);
    ReRecovEntry* loose = Piece(40, 0x30);                                  // no owner
    std::memset(memory_ + PAGE_SIZE, 0x90, 400);
    ASSERT_EQ(Page(1).pSpanning, spanning);

    // Freeing page 1 releases the block through its callback, once for the
    // spanning piece (which frees the rest), and the loose piece alone.
    ReCacheFreePage(1);
    EXPECT_EQ(block.released, 1);
    EXPECT_TRUE(ListIsEmpty(&block.owner.RecovList));
    EXPECT_EQ(Page(1).pSpanning, nullptr);
    EXPECT_EQ(Page(1).uFlags, 0u);
    for (uint32_t o = PAGE_SIZE - 30; o < PAGE_SIZE + 310; o++)
        ASSERT_EQ(memory_[o], 0xCC) << o;
    for (uint32_t g = 0; g < RE_CACHE_GRANULES; g++) {
        EXPECT_TRUE(ListIsEmpty(&Page(1).aSlots[g].Entries));
        EXPECT_EQ(Page(1).aSlots[g].cbTail, 0u);
    }
    (void)inPage1;
    (void)loose;

    ReCacheReset();
    EXPECT_EQ(Fill(), 0u);
    for (uint32_t p = 0; p < kPages; p++)
        for (uint32_t g = 0; g < RE_CACHE_GRANULES; g++)
            ASSERT_TRUE(ListIsEmpty(&Page(p).aSlots[g].Entries));
}

TEST_F(ReCacheT, LookupsFindThePieceThatCoversAnAddress)
{
    // A: 0-99, B: 100-299, C: 300-4199 (into page 1), D: 4200-4209.
    ReRecovEntry* a = Piece(100, 0xA);
    ReRecovEntry* b = Piece(200, 0xB);
    ReRecovEntry* c = Piece(3900, 0xC);
    ReRecovEntry* d = Piece(10, 0xD);
    struct Probe {
        uint32_t offset;
        ReRecovEntry* piece;
    };
    const Probe probes[] = {
        {0, a},    {99, a},   {100, b},  {130, b},  // 130: an empty granule, back to B's
        {299, b},  {300, c},  {2000, c}, {4096, c}, // 4096: page 1 granule 0, the spanning piece
        {4150, c}, {4199, c}, {4200, d}, {4209, d},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(ReRecovFindBlock(At(p.offset)), p.piece) << p.offset;

    struct Bad {
        uint64_t address;
        const char* message;
    };
    const Bad bad[] = {
        {At(4210), "PANIC@15.4"},                       // past the last piece of its granule
        {At(kPages * PAGE_SIZE), "PANIC@15.4"},         // outside the cache
        {At(0) - 1, "PANIC@15.4"},
    };
    for (const Bad& x : bad) {
        auto r = TestHost::RunCatchingAbort([&] { ReRecovFindBlock(x.address); });
        EXPECT_TRUE(r.aborted);
        EXPECT_NE(r.message.find(x.message), std::string::npos) << r.message;
    }
    // A piece of a stub kind the mask left out has no descriptor.
    SetFill(0x3000);
    uint64_t place = 0;
    ASSERT_EQ(ReCacheAlloc(&place, 8, nullptr, 0, 7, RE_CACHE_VALUE_STUB), 0u);
    auto r = TestHost::RunCatchingAbort([&] { ReRecovFindBlock(place); });
    EXPECT_NE(r.message.find("PANIC@15.3"), std::string::npos) << r.message;
    ReStubType stub{"jmp.rel"};
    table_.apStubs[7] = &stub;
    EXPECT_EQ(ReRecovFindBlock(place + 7)->Kind, 7);
}

// Two stretches of a 30-byte stub, told apart by their results.
u32 RollHead() { return RE_RECOVER_REBUILT; }
u32 RollTail() { return RE_RECOVER_EMULATE; }
const ReStubRollPoint kRolls[] = {{"", 0, RollHead}, {"", 20, RollTail}, {"", RE_ROLL_END, nullptr}};
const ReStubPrototype kProto{nullptr, 30, kRolls, nullptr};

TEST_F(ReCacheT, RecoveryPutsTheGuestRipBack)
{
    ReStubType cli{"cli", 38, 1, &kProto};
    table_.apStubs[7] = &cli;
    table_.apStubs[RE_KIND_FMCVEC] = &cli;
    Piece(100, 0x401000);                     // copied guest code at 0..99
    uint64_t place = 0;
    ASSERT_EQ(ReCacheAlloc(&place, 30, nullptr, 0x401064, 7, RE_CACHE_VALUE_STUB), 0u);   // 100..129
    ASSERT_EQ(ReCacheAlloc(&place, 8, nullptr, 0, RE_KIND_FMCVEC, RE_CACHE_VALUE_STUB), 0u);
    constexpr uint64_t kHigh = 0xABCD000000000000ull;
    struct Case {
        uint64_t exitRef;
        uint32_t at;
        uint32_t result;
        uint32_t rip;
    };
    const Case cases[] = {
        {RE_EXIT_REF_NONE, 10, RE_RECOVER_DONE, 0x40100A},      // exact to the byte in copied code
        {RE_EXIT_REF_SPECIAL, 20, RE_RECOVER_DONE, 0x401014},
        {kGuestBase + 30, 20, RE_RECOVER_DONE, 0x40101E},       // a pending exit reference wins
        {RE_EXIT_REF_NONE, 115, RE_RECOVER_REBUILT, 0x401064},  // a stub: the replaced instruction
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        TestRegs::Of(0).rip = kHigh | 0x1234;
        ReShareSetExitRef(0, c.exitRef);
        EXPECT_EQ(ReRecoverGuestState(kGuestBase + c.at), c.result);
        EXPECT_EQ(TestRegs::Of(0).rip, kHigh | c.rip);
        EXPECT_EQ(ReShareExitRef(0), RE_EXIT_REF_NONE);
        ASSERT_NE(g_ReTranslator.m_pLastRecovEntry, nullptr);
    }
    // The stretch is found from the stub's start and the stopped address.
    EXPECT_EQ(ReRecoverFastMonCall(u32(kGuestBase + 119)), RE_RECOVER_REBUILT);
    EXPECT_EQ(ReRecoverFastMonCall(u32(kGuestBase + 129)), RE_RECOVER_EMULATE);
    auto r = TestHost::RunCatchingAbort([] { ReRecoverGuestState(kGuestBase + 131); });
    EXPECT_NE(r.message.find("Wrong stub index RE_SPROTO_TYPE_FMCVEC"), std::string::npos) << r.message;
}

TEST_F(ReCacheT, MisuseAborts)
{
    uint64_t place;
    const std::function<void()> calls[] = {
        [] { ReCacheAlloc(nullptr, 8, nullptr, 0, 0, 0); },
        [&] { ReCacheAlloc(&place, PAGE_SIZE + 1, nullptr, 0, 0, 0); },
        [&] { ReCacheAlloc(&place, 0, nullptr, 0, 0, 0); },
        [] { ReCacheFreeEntry(nullptr); },
    };
    const char* messages[] = {"RE_PANIC@14.10", "RE_PANIC@14.10", "RE_PANIC@14.10", "PANIC@14.7"};
    for (uint32_t i = 0; i < 4; i++) {
        auto r = TestHost::RunCatchingAbort(calls[i]);
        EXPECT_NE(r.message.find(messages[i]), std::string::npos) << i << ": " << r.message;
    }
    EXPECT_EQ(Fill(), 0u);
}

} // namespace
