/*
 * Checks an allocator that cuts pool pages into equal slots for one object size, with a header at
 * the start of each page and a guard behind each object. The fixture sets up lists over a page
 * pool and takes them down again, since initialised lists stay on a chain that reclaim walks. The
 * tests follow a list from its computed geometry through allocation, free and page return to the
 * eviction of old pages by callback. Damage is provoked on purpose and must end in an abort with
 * an exact message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Core/Pool/Dmm.h"
#include "Core/Pool/Lookaside.h"
#include "Hw.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/MonFormat.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

// Clearing the low address bits leads from an object to its page header. It works because a page
// is aligned to its power-of-two size.
uptr PageOf(const void* p) { return (uptr)p & ~(uptr)(PAGE_SIZE - 1); }

// Every object the eviction callback was handed, in order.
std::vector<void*> g_Evicted;

// The callback has to free the object it is handed: a shrink can give a page back once all its
// objects are gone. Both the direct shrink and the reclaim pass 1 as the reason.
void EvictAndFree(void* object, u32 reason)
{
    EXPECT_EQ(reason, 1u);
    g_Evicted.push_back(object);
    LookasideFree(object);
}

class LookasideT : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestHost::InstallPagePool();
        g_Evicted.clear();
    }
    // Lists of a test that aborted still hold pages: take them off the
    // chain all the same.
    void TearDown() override
    {
        HwIrqEnable();   // an abort leaves with interrupts off
        for (Lookaside* l : lists_) {
            // Destroying a list that still has pages aborts, as the last case of DamageAborts
            // shows, so the page list is emptied by hand first.
            ListInit(&l->LruPages);
            LookasideDestroy(l);
        }
    }
    Lookaside* NewList(u32 size, u8 id, LookasideEvictFn cb = nullptr, u32 minObjects = 0, u32 flags = 0,
                       u32 align = 8)
    {
        // Each list is allocated on its own so that its address stays fixed when the vector grows;
        // lists_ and the chain keep raw pointers to it.
        store_.emplace_back(new Lookaside{});
        Lookaside* l = store_.back().get();
        LookasideInit(l, size, id, cb, minObjects, flags, DMM_POOL_GENERAL, align);
        lists_.push_back(l);
        return l;
    }
    // Objects filling `pages` whole pages.
    std::vector<void*> Fill(Lookaside* l, u32 pages)
    {
        std::vector<void*> objs;
        // On an empty list, object k lands on page k / uObjsPerPage, in slot order. Tests that
        // index the result rely on that, so call this before anything else is allocated.
        for (u32 i = 0; i < pages * l->uObjsPerPage; i++)
            objs.push_back(LookasideAlloc(l));
        return objs;
    }

    std::vector<std::unique_ptr<Lookaside>> store_;
    std::vector<Lookaside*> lists_;
};

TEST_F(LookasideT, GeometryFollowsObjectSizeAndAlignment)
{
    // The rows follow one sum. Size 100 plus an 8-byte guard is 108, rounded up to 128 by the
    // alignment. The header is 48 bytes plus one per possible slot, 48 + 31 = 79, also rounded to
    // 128. That leaves 4080 - 128 = 3952 bytes, room for 30 slots and not 31. Pages kept is
    // minObjects over objects per page, rounded up: 256 / 17 gives 16.
    struct Case {
        u32 size, align, minObjects;
        u32 slot, maxSlots, header, objsPerPage, kept;
    } cases[] = {
        {24, 8, 0, 32, 122, 176, 122, 0},
        {4, 8, 0, 16, 237, 288, 237, 0},
        {0, 1, 0, 15, 252, 300, 252, 0},
        {4016, 8, 0, 4024, 1, 56, 1, 0},
        {4022, 1, 0, 4030, 1, 49, 1, 0},
        {216, 8, 256, 224, 17, 72, 17, 16},
        {100, 64, 1, 128, 31, 128, 30, 1},
    };
    for (const Case& c : cases) {
        Lookaside* l = NewList(c.size, 1, nullptr, c.minObjects, 0, c.align);
        EXPECT_EQ(l->uSlotSize, c.slot) << c.size;
        EXPECT_EQ(l->uMaxSlots, c.maxSlots) << c.size;
        EXPECT_EQ(l->uHeaderSize, c.header) << c.size;
        EXPECT_EQ(l->uUsableBytes, 4080u - c.header) << c.size;
        EXPECT_EQ(l->uObjsPerPage, c.objsPerPage) << c.size;
        EXPECT_EQ(l->uPagesKept, c.kept) << c.size;
    }
}

TEST_F(LookasideT, ASlotOf4031BytesOrMoreAborts)
{
    Lookaside l{};
    // 4017 + 8 = 4025 rounds up to 4032 at alignment 8, and 4023 + 8 = 4031 is the limit itself,
    // which is already refused. The largest slot that passes is 4030, as in the geometry table.
    for (auto [size, align, slot] : {std::tuple{4017u, 8u, 4032u}, {4023u, 1u, 4031u}}) {
        // Structured bindings cannot be captured by a C++17 lambda, so both values are copied into
        // captures of their own.
        auto r = TestHost::RunCatchingAbort([&, size = size, align = align] {
            LookasideInit(&l, size, 1, nullptr, 0, 0, 0, align);
        });
        EXPECT_TRUE(r.aborted);
        EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@108.9(%u,%u)", slot, 4031u));
    }
}

TEST_F(LookasideT, ObjectsArriveFilledOrZeroedWithTheirGuard)
{
    for (u32 flags : {0u, LOOKASIDE_ZERO_OBJECTS}) {
        Lookaside* l = NewList(24, 3, nullptr, 0, flags);
        u8* a = (u8*)LookasideAlloc(l);
        u8* b = (u8*)LookasideAlloc(l);
        EXPECT_EQ(b, a + 32) << "slots follow one another";
        // On a fresh page the first object is slot 0, directly behind the header.
        EXPECT_EQ(PageOf(a) + l->uHeaderSize, (uptr)a);
        EXPECT_TRUE(TestHost::FilledWith(a, flags ? 0 : LOOKASIDE_ALLOC_FILL, 24)) << flags;
        u64 guard;
        std::memcpy(&guard, a + 24, 8);
        EXPECT_EQ(guard, LOOKASIDE_GUARD);
        // What remains after the header and two 32-byte slots must carry the free fill. An
        // allocation checks a slot for this fill, which is how a write after free is noticed.
        EXPECT_TRUE(TestHost::FilledWith(b + 32, LOOKASIDE_FREE_FILL, 4080 - l->uHeaderSize - 64)) << "free slots";
        LookasideFree(a);
        // The free overwrites all 32 bytes, the guard included, so the whole slot is back to the
        // state the next allocation expects.
        EXPECT_TRUE(TestHost::FilledWith(a, LOOKASIDE_FREE_FILL, 32));
        LookasideFree(b);
    }
}

TEST_F(LookasideT, PagesComeFromThePoolAndGoBackWhenEmpty)
{
    Lookaside* l = NewList(216, 4);
    u32 free0 = DMM.uFreeCount[DMM_POOL_GENERAL];
    std::vector<void*> objs = Fill(l, 2);
    // One object past two full pages opens a third page, which freeing that object must give back
    // at once.
    objs.push_back(LookasideAlloc(l));
    EXPECT_EQ(l->uPageCount, 3u);
    EXPECT_EQ(DMM.uFreeCount[DMM_POOL_GENERAL], free0 - 3);
    std::set<uptr> pages;
    for (void* o : objs)
        pages.insert(PageOf(o));
    EXPECT_EQ(pages.size(), 3u);

    LookasideFree(objs.back());   // the third page's only object
    objs.pop_back();
    EXPECT_EQ(l->uPageCount, 2u);
    EXPECT_EQ(DMM.uFreeCount[DMM_POOL_GENERAL], free0 - 2);
    // A freed slot of a full page is the next one handed out.
    void* reused = objs[5];
    LookasideFree(reused);
    EXPECT_EQ(LookasideAlloc(l), reused);
    for (void* o : objs)
        LookasideFree(o);
    EXPECT_EQ(l->uPageCount, 0u);
    EXPECT_EQ(DMM.uFreeCount[DMM_POOL_GENERAL], free0);
    EXPECT_TRUE(ListIsEmpty(&l->LruPages));
}

TEST_F(LookasideT, DamageAborts)
{
    // Each message carries the list id 7, and the other numbers follow from 32-byte slots behind a
    // 176-byte header: 122 slots fill 122 * 32 = 3904 bytes.
    Lookaside* l = NewList(24, 7);
    std::vector<void*> objs = Fill(l, 1);
    u8* page = (u8*)PageOf(objs[0]);
    auto* o5 = (u8*)objs[5];
    // The cases share one list and run in order, each starting from what the one before left. A
    // cleared first guard byte reads as a value ending in 00, because the guard is little-endian.
    // The write after free is found because the slot freed last is handed out first, so the
    // allocation gets slot 1 again and meets 0x77 at offset 30. Byte 0 of the page holds the index
    // of the next free slot, and 200 is beyond the 122 there are.
    struct Case {
        const char* what;
        std::function<void()> fn;
        std::string message;
    } cases[] = {
        {"double free", [&] { LookasideFree(o5); LookasideFree(o5); }, TestHost::MonFormat("PANIC@108.15(%u,%u)", 5u, 7u)},
        {"overrun by one byte", [&] { ((u8*)objs[9])[24] = 0; LookasideFree(objs[9]); },
         TestHost::MonFormat("PANIC@108.179(%I64x, %u", 0x5D5D5D5D5D5D5D00ull, 7u)},
        {"not in the slots", [&] { LookasideFree(page + 8); },
         TestHost::MonFormat("PANIC@108.14(%p,%p,%u,%u", page + 8, page + 176, 32u, 3904u)},
        {"write after free", [&] { LookasideFree(objs[1]); ((u8*)objs[1])[30] = 0x77; LookasideAlloc(l); },
         TestHost::MonFormat("PANIC@108.12(%u, %p, %u, %x, %x )", 7u, (u8*)objs[1] + 30, 0x77u, 30u, 32u)},
        {"free chain broken", [&] { page[0] = 200; LookasideAlloc(l); },
         TestHost::MonFormat("PANIC@108.11(%u, %u, %u, %u)", 7u, 200u, 122u, 121u)},
        {"destroy in use", [&] { LookasideDestroy(l); }, "PANIC@108.2"},
    };
    // The capture has to span all cases, since the dump is logged while one of them aborts. Damage
    // at offset 30 of the object puts the dump between 30 - 40 = -10 and 30 + 40 = 70.
    LogCapture cap;
    for (const Case& c : cases) {
        auto r = TestHost::RunCatchingAbort(c.fn);
        EXPECT_TRUE(r.aborted) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
    }
    // The write after free dumps 40 bytes either side of the damage.
    EXPECT_TRUE(cap.Contains(TestHost::MonFormat("uLinAddrBeg=0x%p, uLinAddrEnd=0x%p byte_count=0x%08x",
                                                 (u8*)objs[1] - 10, (u8*)objs[1] + 70, 80u)));
}

TEST_F(LookasideT, ShrinkEvictsFifteenPercentOfTheLeastRecentlyUsedPagesDownToTheFloor)
{
    struct Case {
        u32 pages, emptied;
    } cases[] = {{20, 3}, {17, 1}, {16, 0}, {6, 0}};
    for (const Case& c : cases) {
        Lookaside* l = NewList(216, 9, &EvictAndFree, 256);
        ASSERT_EQ(l->uPagesKept, 16u);
        std::vector<void*> objs = Fill(l, c.pages);
        // Touching an object of the first page makes it the most recent.
        LookasideTouchPage(objs[3]);
        g_Evicted.clear();
        LookasideShrink(l);
        EXPECT_EQ(l->uPageCount, c.pages - c.emptied) << c.pages;
        ASSERT_EQ(g_Evicted.size(), c.emptied * 17) << c.pages;
        for (u32 i = 0; i < g_Evicted.size(); i++)
            EXPECT_EQ(g_Evicted[i], objs[17 + i]) << "pages in LRU order, slots in slot order";
        // Evicted objects were already freed by the callback, and freeing them again would abort
        // as a double free.
        std::set<void*> gone(g_Evicted.begin(), g_Evicted.end());
        for (void* o : objs)
            if (!gone.count(o))
                LookasideFree(o);
        EXPECT_EQ(DMM.uFreeCount[DMM_POOL_GENERAL], 64u) << "every emptied page went back";
    }
}

TEST_F(LookasideT, ReclaimShrinksOnlyListsWithACallback)
{
    Lookaside* cache = NewList(216, 10, &EvictAndFree);
    Lookaside* plain = NewList(216, 11);
    std::vector<void*> cached = Fill(cache, 10);
    std::vector<void*> kept = Fill(plain, 10);
    LookasideReclaimAll();
    // 15 percent of 10 pages rounds down to one page, which holds 17 objects. No floor applies, as
    // minObjects is 0.
    EXPECT_EQ(cache->uPageCount, 9u);
    EXPECT_EQ(plain->uPageCount, 10u);
    EXPECT_EQ(g_Evicted.size(), 17u);

    // Reclaim passes over a list without a callback, while shrinking such a list directly is an
    // abort.
    auto r = TestHost::RunCatchingAbort([&] { LookasideShrink(plain); });
    EXPECT_EQ(r.message, "PANIC@108.4");
    ListInit(&plain->LruPages);   // as if pinned: the shrink has nothing to take
    plain->pReclaiming = nullptr;
}

// A list set up again without a destroy, as a second start of the monitor
// in one process does, stays on the chain once: reclaim shrinks it once and
// ends (chained twice, the chain loops and reclaim never ends).
TEST_F(LookasideT, AListSetUpAgainIsReclaimedOnce)
{
    Lookaside* cache = NewList(216, 13, &EvictAndFree);
    // A second list on the chain matters: adding the first one again would link 13 to 14 and 14
    // back to 13.
    NewList(216, 14);
    LookasideInit(cache, 216, 13, &EvictAndFree, 0, 0, DMM_POOL_GENERAL, 8);
    std::vector<void*> cached = Fill(cache, 10);
    LookasideReclaimAll();
    EXPECT_EQ(cache->uPageCount, 9u);
    EXPECT_EQ(g_Evicted.size(), 17u);
}

TEST_F(LookasideT, ACallbackThatLeavesObjectsBehindAborts)
{
    Lookaside* l = NewList(216, 12, [](void* object, u32) {
        // Frees its object and the next one: the shrink finds one object fewer.
        LookasideFree(object);
        auto* next = (u8*)object + 224;
        // The neighbour is freed when its slot lies within the page's 4080 usable bytes and its
        // first guard byte is intact, which marks it as in use. Slot 16 is the last: its neighbour
        // would start at 72 + 17 * 224 = 3880 and end at 4104.
        if (((uptr)next & (PAGE_SIZE - 1)) + 224 <= 4080 && next[216] == 0x5D)
            LookasideFree(next);
    });
    Fill(l, 10);
    // Each call also frees the following slot, so the shrink meets objects at slots 0, 2, 4 up to
    // 16, which is 9 of the 17 it expected.
    auto r = TestHost::RunCatchingAbort([&] { LookasideShrink(l); });
    EXPECT_EQ(r.message, "PANIC@108.5 objs: was 17, found 9");
}

} // namespace
