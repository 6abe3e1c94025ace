/*
 * Checks a tree that maps 64-bit ids to 64-bit values through page-sized nodes of 512 slots, so
 * that each layer resolves nine id bits. The fixture gives each of its tests a page pool and an
 * empty tree; the tests store values, then read both the tree's counters and the raw node pages to
 * see how it grew. An id without a value must read as the empty value, all ones here. Running out
 * of layers or of pages must end in an abort, which the test host catches and hands back as a
 * message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/Pool/Dmm.h"
#include "Core/Pool/HashTree.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/MonFormat.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

constexpr u64 ONES = ~0ull;

class HashTreeT : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The first stored value already needs a node page, so the pool has to be in place before
        // a test body runs.
        TestHost::InstallPagePool();
        // The fill byte is repeated over all eight bytes of a slot, so 0xFF makes ONES the empty
        // value.
        ASSERT_EQ(HashTreeInit(&t_, 512, 0xFF), 0u);
    }

    // With one layer the root is itself the leaf and holds values. With more layers its slots hold
    // child addresses, and 0 means no child.
    u64* Root() { return (u64*)t_.uRoot; }
    HashTree t_{};
};

TEST(HashTreeInitT, AcceptsOnlyOnePageOfTwoToTheNSlots)
{
    HashTree t;
    // Garbage in the struct shows that init sets the fields checked below itself and does not
    // count on zeroed memory.
    std::memset(&t, 0xEE, sizeof t);
    EXPECT_EQ(HashTreeInit(&t, 512, 0xFF), 0u);
    EXPECT_EQ(t.uBits, 9u);
    EXPECT_EQ(t.uMask, 511u);
    EXPECT_EQ(t.uEmptyValue, ONES);
    EXPECT_EQ(t.uPagesPerNode, 1u);
    EXPECT_EQ(t.uRoot, 0u);
    EXPECT_EQ(t.uLayers, 0u);
    EXPECT_EQ(t.uValues, 0u);
    EXPECT_EQ(t.uNodeBytes, 0u);
    EXPECT_EQ(t.uReserved, 0u);

    EXPECT_EQ(HashTreeInit(&t, 512, 0x5A), 0u);
    EXPECT_EQ(t.uEmptyValue, 0x5A5A5A5A5A5A5A5Aull);

    // Two rules are tested: a power of two, and slots times 8 bytes making exactly one page. 256
    // slots give 0x800 bytes and 1024 give 0x2000, so both fail on size. 500 breaks both rules and
    // gets the power-of-two message, with 0x100 as the next lower power. For 0 slots the refusal
    // counts but its text is not compared.
    struct Refusal {
        u64 slots;
        const char* line;
    } refusals[] = {
        {256, "[HashTreeInit]\tHash ree supports nodes with page granularity only now (0x100*0x8 bytes != 0x0 pages)\n"},
        {1024, "[HashTreeInit]\tHash ree supports nodes with page granularity only now (0x400*0x8 bytes != 0x2000 pages)\n"},
        {500, "[HashTreeInit]\tHash tree node has to have 2^N element count (0x1f4, 0x100)\n"},
        {0, nullptr},
        {513, "[HashTreeInit]\tHash tree node has to have 2^N element count (0x201, 0x200)\n"},
    };
    for (const Refusal& r : refusals) {
        LogCapture log;
        EXPECT_EQ(HashTreeInit(&t, r.slots, 0), 1u) << r.slots;
        if (r.line) {
            EXPECT_EQ(log.Text(), r.line);
        }
    }
}

TEST_F(HashTreeT, GrowsARootAboveTheFirstLeaf)
{
    HashTreeSet(&t_, 0, 100);
    EXPECT_EQ(t_.uLayers, 1u);
    EXPECT_EQ(t_.uMaxId, 511u);
    EXPECT_EQ(t_.uNodeBytes, 4096u);
    u64* leaf0 = Root();
    EXPECT_EQ(leaf0[0], 100u);
    EXPECT_EQ(leaf0[1], ONES);
    EXPECT_EQ(leaf0[511], ONES);

    // Id 512 is one past the leaf's 511, so a root goes on top: the old leaf moves under slot 0
    // and a new leaf under slot 512 / 512 = 1. Two layers reach 512 * 512 - 1 = 262143, and the
    // three pages are two leaves and the root.
    HashTreeSet(&t_, 512, 200);
    EXPECT_EQ(t_.uLayers, 2u);
    EXPECT_EQ(t_.uMaxId, 262143u);
    EXPECT_EQ(t_.uNodeBytes, 3 * 4096u);
    EXPECT_EQ(Root()[0], (u64)leaf0);
    u64* leaf1 = (u64*)Root()[1];
    ASSERT_NE(leaf1, nullptr);
    EXPECT_EQ(leaf1[0], 200u);
    EXPECT_EQ(leaf1[1], ONES);
    EXPECT_EQ(Root()[2], 0u);

    EXPECT_EQ(HashTreeGet(&t_, 0), 100u);
    EXPECT_EQ(HashTreeGet(&t_, 512), 200u);
    EXPECT_EQ(HashTreeGet(&t_, 513), ONES);
    // A slot that exists but is empty still has an address: 513 is slot 1 of the second leaf,
    // although reading it gives the empty value.
    EXPECT_EQ(HashTreeLookupSlot(&t_, 513), &leaf1[1]);
    EXPECT_EQ(HashTreeLookupSlot(&t_, 1024), nullptr);     // no leaf there
    EXPECT_EQ(HashTreeLookupSlot(&t_, 262144), nullptr);   // above the height
    EXPECT_EQ(HashTreeGet(&t_, 262144), ONES);
    EXPECT_EQ(t_.uValues, 2u);
}

TEST_F(HashTreeT, EmptyTreeHasNoSlots)
{
    EXPECT_EQ(HashTreeLookupSlot(&t_, 0), nullptr);
    EXPECT_EQ(HashTreeGet(&t_, 0), ONES);
}

TEST_F(HashTreeT, CountsOnlyValuesThatDifferFromTheEmptyValue)
{
    HashTreeSet(&t_, 5, 1);
    HashTreeSet(&t_, 5, 2);
    EXPECT_EQ(t_.uValues, 1u);
    // Storing the empty value is how an entry is removed, so it adds nothing on an unused id and
    // takes one off the count on a used one.
    HashTreeSet(&t_, 6, ONES);
    EXPECT_EQ(t_.uValues, 1u);
    HashTreeSet(&t_, 5, ONES);
    EXPECT_EQ(t_.uValues, 0u);
    EXPECT_EQ(HashTreeGet(&t_, 5), ONES);
}

TEST_F(HashTreeT, EightLayersCoverEverything)
{
    // Seven layers of nine bits give 63 bits, so this is the last id they reach.
    HashTreeSet(&t_, (1ull << 63) - 1, 7);
    EXPECT_EQ(t_.uLayers, 7u);
    EXPECT_EQ(t_.uMaxId, (1ull << 63) - 1);

    // The eighth layer would span 72 bits, more than an id has, so the highest id is capped at all
    // ones.
    HashTreeSet(&t_, 1ull << 63, 8);
    EXPECT_EQ(t_.uLayers, 8u);
    EXPECT_EQ(t_.uMaxId, ONES);

    HashTreeSet(&t_, ONES, 9);
    EXPECT_EQ(t_.uLayers, 8u);
    EXPECT_EQ(HashTreeGet(&t_, (1ull << 63) - 1), 7u);
    EXPECT_EQ(HashTreeGet(&t_, 1ull << 63), 8u);
    EXPECT_EQ(HashTreeGet(&t_, ONES), 9u);
    EXPECT_EQ(HashTreeGet(&t_, 0), ONES);
    EXPECT_EQ(t_.uValues, 3u);
}

TEST_F(HashTreeT, GrowingPastSixtyFourBitsAborts)
{
    HashTreeSet(&t_, ONES, 1);
    t_.uMaxId = 0;   // a tree that claims to be full yet too low
    // With the limit forced to 0, id 1 seems out of reach and the tree tries to grow, but its
    // eight layers of nine bits already span 72 bits.
    auto r = TestHost::RunCatchingAbort([&] { HashTreeSet(&t_, 1, 1); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@107.2(%u, %u, %u)", 9u, 8u, 72u));
}

TEST_F(HashTreeT, AnEmptyPagePoolIsThePoolsAbort)
{
    // The loop has no exit of its own: it ends through the abort of the first allocation that
    // finds the pool empty.
    auto r = TestHost::RunCatchingAbort([&] {
        for (;;)
            DmmAllocPage(0);
    });
    ASSERT_TRUE(r.aborted);
    r = TestHost::RunCatchingAbort([&] { HashTreeSet(&t_, 0, 1); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@106.7(%u)", 0u));
}

struct Visit {
    u64* slot;
    u64 id;
    std::string indent;
};
// The walk takes a plain function without a context argument, so the visits have to be gathered in
// a global that each walk clears first.
std::vector<Visit> g_Visits;

void Visitor(u64* slot, u64 id, const char* indent) { g_Visits.push_back({slot, id, indent}); }

TEST_F(HashTreeT, WalkVisitsEveryValueInOrder)
{
    // The largest id needs 41 bits, hence five layers (45 bits), which makes the expected indent 2
    // * 5 + 2 = 12 spaces.
    const u64 ids[] = {3, 700, (1ull << 40) + 1};
    for (u64 id : ids)
        HashTreeSet(&t_, id, id * 10);
    // Id 4 shares a leaf with id 3 but holds the empty value, so the walk must pass over it.
    HashTreeSet(&t_, 4, ONES);

    g_Visits.clear();
    HashTreeWalk(&t_, Root(), t_.uLayers - 1, 0, Visitor);
    ASSERT_EQ(g_Visits.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(g_Visits[i].id, ids[i]);
        EXPECT_EQ(g_Visits[i].slot, HashTreeLookupSlot(&t_, ids[i]));
        EXPECT_EQ(g_Visits[i].indent, std::string(2 * t_.uLayers + 2, ' '));
    }

    g_Visits.clear();
    HashTree empty{};
    HashTreeInit(&empty, 512, 0);
    HashTreeWalk(&empty, nullptr, 0, 0, Visitor);
    EXPECT_TRUE(g_Visits.empty());
}

} // namespace
