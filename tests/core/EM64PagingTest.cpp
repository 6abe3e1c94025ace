// The monitor's address-space contexts and the node trees and runs of the
// shadow tables, over a page pool whose frames are only numbers: the
// tests read the table pages in monitor memory.
#include <gtest/gtest.h>

#include <memory>

#include "Core/Paging/EM64Paging.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Paging/ShadowTree.h"
#include "Core/Diag/TestStat.h"
#include "Core/Pool/Dmm.h"
#include "support/BufferHost.h"
#include "support/Saved.h"

using namespace Mon;

namespace {

constexpr u64 P = 1;
constexpr u64 PML4_0xFF = 0xFFull << 39;

class Contexts : public ::testing::Test {
protected:
    void SetUp() override { MonPagingInit(); }
    void TearDown() override
    {
        for (MonitorContext* c : made_) {
            g_pMonPagingOps->DestroyMonitorContext(c);
            MonLevel(4).pfnFree(c);
        }
        TestHost::ForgetMonPagingLists();
    }
    void Zones(u64 base, u32 size, u64 low, u32 lowSize)
    {
        MonLayout.Zone[0] = {base, size, ~0ull};
        MonLayout.Zone[1] = {low, lowSize, ~0ull};
    }
    MonitorContext* NewContext(MonPagingNode* firstChild = nullptr)
    {
        auto* c = (MonitorContext*)MonLevel(4).pfnCreate(4);
        c->pFirstChild = firstChild;
        g_pMonPagingOps->CreateMonitorContext(c);
        made_.push_back(c);
        return c;
    }
    static u64 Frame(const void* page) { return DmmCheckPage(const_cast<void*>(page)); }
    // The node an entry of a table page points to, by its supervisor page.
    static bool Points(u64 entry, const MonPagingNode* node) { return (entry >> 12) == Frame(node->pSupPage); }

    TestHost::MonitorArea area_;
    Saved<MonLayoutRecord> layout_{MonLayout};
    std::vector<MonitorContext*> made_;
};

TEST_F(Contexts, TheMonitorAreaGetsOnePageDirectoryPerGigabyteItTouches)
{
    struct Case {
        u64 base;
        u32 size;
        u32 dirs;
        u16 ranges[2][2];
    } const cases[] = {
        {PML4_0xFF + 0x400000, 0x400000, 1, {{2, 3}, {}}},
        {PML4_0xFF + 0x3FC00000, 0x800000, 2, {{510, 511}, {0, 1}}},
    };
    for (const Case& c : cases) {
        Zones(c.base, c.size, 0xFFC00000, 0x400000);
        MonitorContext* ctx = NewContext();
        ASSERT_NE(ctx->pOwnMonPdpt, nullptr);
        EXPECT_TRUE(Points(ctx->pSupPage[0xFF], ctx->pOwnMonPdpt));
        EXPECT_EQ(ctx->pIndex[0].uIndex, 0xFFu);
        for (u32 k = 0; k < 2; k++) {
            MonPagingDirNode* pd = ctx->pOwnMonPd[k];
            if (k >= c.dirs) {
                EXPECT_EQ(pd, nullptr);
                continue;
            }
            ASSERT_NE(pd, nullptr);
            EXPECT_EQ(pd->uFirst, c.ranges[k][0]);
            EXPECT_EQ(pd->uLast, c.ranges[k][1]);
            u64 slot = ((c.base >> 30) & 511) + k;
            EXPECT_TRUE(Points(ctx->pOwnMonPdpt->pSupPage[slot], pd));
        }
        // The low zone under its own PML4 index.
        ASSERT_NE(ctx->pOwnLowPdpt, nullptr);
        EXPECT_TRUE(Points(ctx->pSupPage[0], ctx->pOwnLowPdpt));
        EXPECT_EQ(ctx->pOwnLowPd->uFirst, 510u);
        EXPECT_EQ(ctx->pOwnLowPd->uLast, 511u);
    }
}

TEST_F(Contexts, NodesOfTheRunAreSharedAndStayWithTheirOwner)
{
    // A PAE root's tree: the PDPT at PML4 index 0 is the monitor's too.
    Zones(0x40000000, 0x400000, 0xFFC00000, 0x400000);
    ShadowTableTree* tree = ShadowTableTreeCreate(3, 0x100000000);
    MonPagingNode* pdpt = tree->pFirst->pFirstChild;
    MonitorContext* ctx = (MonitorContext*)tree->pFirst;
    g_pMonPagingOps->CreateMonitorContext(ctx);
    EXPECT_EQ(ctx->pOwnMonPdpt, nullptr);
    EXPECT_EQ(ctx->pIndex[0].pChild, pdpt);
    EXPECT_EQ(ctx->pIndex[1].pChild, pdpt) << "the low zone is under the same PML4 index";
    ASSERT_NE(ctx->pOwnMonPd[0], nullptr);
    EXPECT_TRUE(Points(pdpt->pSupPage[1], ctx->pOwnMonPd[0]));
    // A low zone in the monitor's last gigabyte shares its page directory.
    Zones(PML4_0xFF, 0x400000, PML4_0xFF + 0xC00000, 0x400000);
    MonitorContext* shared = NewContext();
    EXPECT_EQ(shared->pOwnLowPd, nullptr);
    EXPECT_EQ(shared->pOwnLowPdpt, nullptr);
    EXPECT_EQ(shared->pOwnMonPdpt->pIndex[0].pChild, shared->pOwnMonPd[0]);

    g_pMonPagingOps->DestroyMonitorContext(ctx);
    EXPECT_EQ(ctx->pOwnMonPd[0], nullptr);
    EXPECT_TRUE(Points(ctx->pSupPage[0], pdpt)) << "the shared PDPT is left installed";
    ShadowTableTreeFree(tree);
}

TEST_F(Contexts, EntriesFollowTheRightsAndTheGuestsExecuteDisable)
{
    Zones(PML4_0xFF, 0x400000, 0xFFC00000, 0x400000);
    MonPagingNode* pd = MonLevel(2).pfnCreate(2);
    MonPagingNode* pt = MonLevel(1).pfnCreate(1);
    MonMapRecord* r = nullptr;
    MonLevel(1).pfnSetEntry(&r, pd, pt, 0x600000, MON_RIGHTS_WRITABLE, 0, 0x18);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->uCount, 2u);
    EXPECT_EQ(pd->pSupPage[3], Frame(pt->pSupPage) << 12 | 0x18 | 7) << "supervisor view: always US";
    EXPECT_EQ(pd->pUserPage[3], Frame(pt->pSupPage) << 12 | 0x18 | 3) << "user view: the user bit; no NX without NXE";

    // With CR0.PG, CR4.PAE and EFER.NXE the missing execute right is NX.
    RegsVTable table{};
    table.GetCr0 = [](u32) -> u64 { return GUEST_CR0_PG; };
    table.GetCr4 = [](u32) -> u64 { return GUEST_CR4_PAE; };
    Saved<RegsVTable*> regs{g_pRegsVTable};
    Saved<u64> efer{MonState.Emulate.Cpu[0].Efer};
    g_pRegsVTable = &table;
    MonState.Emulate.Cpu[0].Efer = GUEST_EFER_NXE;
    MonMapRecord* nx = nullptr;
    MonLevel(1).pfnSetEntry(&nx, pd, pt, 0x800000, 0, 1, 0);
    EXPECT_EQ(pd->pUserPage[4] >> 63, 1u);

    MonLevel(1).pfnClearEntry(r);
    MonLevel(1).pfnClearEntry(nx);
    EXPECT_EQ(pd->pSupPage[3] | pd->pUserPage[3] | pd->pSupPage[4], 0u);
    MonLevel(2).pfnFree(pd);
    MonLevel(1).pfnFree(pt);
}

TEST_F(Contexts, TheContextCr3OfAGuestOutsideLongModeIsItsPaeTable)
{
    Zones(PML4_0xFF, 0x400000, 0xFFC00000, 0x400000);
    ShadowTableTree* tree = ShadowTableTreeCreate(3, 0x100000000);
    auto* ctx = (MonitorContext*)tree->pFirst;
    g_pMonPagingOps->CreateMonitorContext(ctx);
    u64 cr3 = MonitorContextGetCr3(ctx, 0);
    EXPECT_NE(cr3, 0u);
    EXPECT_LT(cr3, 0x100000000u);
    EXPECT_EQ(cr3 % 32, 0u);
    EXPECT_EQ(MonitorContextGetCr3(ctx, 1), Frame(ctx->pSupPage) << 12);
    g_pMonPagingOps->DestroyMonitorContext(ctx);
    ShadowTableTreeFree(tree);
}

// A shadow PDPT linked where the monitor's PDPT sits: the monitor's node
// stays installed and mirrors the shadow node's entries outside its own
// range; below it, its own page directory mirrors the shadow page
// directory of the same gigabyte. Undoing the records undoes the mirrors.
TEST_F(Contexts, TheMonitorsNodesMirrorTheShadowNodesAtTheirPlace)
{
    Zones(PML4_0xFF + 0x40000000, 0x400000, 0xFFC00000, 0x400000);
    MonitorContext* ctx = NewContext();
    MonPagingPdptNode* own = ctx->pOwnMonPdpt;
    MonPagingDirNode* ownPd = ctx->pOwnMonPd[0];
    auto* pdpt = (MonPagingDirNode*)MonLevel(3).pfnCreate(3);
    auto* far = (MonPagingDirNode*)MonLevel(2).pfnCreate(2);
    auto* near = (MonPagingDirNode*)MonLevel(2).pfnCreate(2);
    MonPagingNode* pt = MonLevel(1).pfnCreate(1);
    constexpr u32 R = MON_RIGHTS_WRITABLE | MON_RIGHTS_EXECUTABLE;

    MonMapRecord *r3 = nullptr, *rFar = nullptr, *rNear = nullptr, *rPt = nullptr;
    MonLevel(3).pfnSetEntry(&r3, ctx, pdpt, PML4_0xFF, R, 1, 0);
    ASSERT_NE(r3, nullptr);
    EXPECT_EQ(r3->uCount, 0u) << "the monitor's PDPT stays installed";
    EXPECT_TRUE(Points(ctx->pSupPage[0xFF], own));

    MonLevel(2).pfnSetEntry(&rFar, pdpt, far, PML4_0xFF + (5ull << 30), R, 1, 0);
    EXPECT_TRUE(Points(own->pSupPage[5], far)) << "outside its range: copied";
    MonLevel(2).pfnSetEntry(&rNear, pdpt, near, PML4_0xFF + (1ull << 30), R, 1, 0);
    EXPECT_TRUE(Points(own->pSupPage[1], ownPd)) << "inside: its own page directory stays";
    EXPECT_EQ(rNear->bAliased, 1u);
    MonLevel(1).pfnSetEntry(&rPt, near, pt, PML4_0xFF + (1ull << 30) + (7ull << 21), R, 1, 0);
    EXPECT_TRUE(Points(ownPd->pSupPage[7], pt)) << "the own page directory mirrors outside its range";
    EXPECT_EQ(ownPd->pSupPage[0] & P, 0u);

    MonLevel(1).pfnClearEntry(rPt);
    EXPECT_EQ(ownPd->pSupPage[7], 0u);
    MonLevel(1).pfnSetEntry(&rPt, near, pt, PML4_0xFF + (1ull << 30) + (9ull << 21), R, 1, 0);
    MonLevel(2).pfnClearEntry(rNear);
    EXPECT_EQ(ownPd->pSupPage[9], 0u) << "detached from the page directory it mirrored";
    MonLevel(3).pfnClearEntry(r3);
    EXPECT_EQ(own->pSupPage[5], 0u);
    EXPECT_TRUE(Points(own->pSupPage[1], ownPd));
    EXPECT_TRUE(Points(ctx->pSupPage[0xFF], own));

    MonLevel(2).pfnClearEntry(rFar);
    MonLevel(1).pfnClearEntry(rPt);
    MonLevel(1).pfnFree(pt);
    MonLevel(2).pfnFree(near);
    MonLevel(2).pfnFree(far);
    MonLevel(3).pfnFree(pdpt);
}

TEST_F(Contexts, InstallingTheInstalledNodeAgainChangesNothing)
{
    Zones(PML4_0xFF, 0x400000, 0xFFC00000, 0x400000);
    MonitorContext* ctx = NewContext();
    u64 before = ctx->pSupPage[0xFF];
    MonMapRecord* r = nullptr;
    EXPECT_EQ(MonLevel(3).pfnSetEntry(&r, ctx, ctx->pOwnMonPdpt, PML4_0xFF, 3, 1, 0), nullptr);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(ctx->pSupPage[0xFF], before);
}

// --- the shadow tables' nodes ----------------------------------------------------

TEST_F(Contexts, ALegacyTreeHasOnePdptAndFourDirectoriesInOrder)
{
    u32 free0 = DMM.uFreeCount[DMM_POOL_GENERAL];
    auto stats = std::make_unique<TestStatVcpu>();
    TestStatVcpu*& slot = g_pTestStatVcpu[GetCurrentVcpuNumber()];
    TestStatVcpu* saved = slot;
    slot = stats.get();
    ShadowTableTree* tree = ShadowTableTreeCreate(2, 0x100000000);
    slot = saved;
    EXPECT_EQ(stats->iPagingTrees, 1);
    MonPagingNode* pdpt = tree->pFirst->pFirstChild;
    ASSERT_NE(pdpt, nullptr);
    EXPECT_EQ(pdpt->pNext, nullptr);
    EXPECT_TRUE(Points(tree->pFirst->pSupPage[0], pdpt));
    MonPagingNode* pd = pdpt->pFirstChild;
    for (u32 i = 0; i < 4; i++, pd = pd->pNext) {
        ASSERT_NE(pd, nullptr);
        EXPECT_EQ(pd->uLevel, 2u);
        EXPECT_TRUE(Points(pdpt->pSupPage[i], pd)) << i;
    }
    EXPECT_EQ(pd, nullptr);

    // A legacy page table's run: two nodes, two consecutive entries, two
    // records.
    ShadowNodeRun* run = ShadowNodeRunCreate(1, 0x400000);
    EXPECT_EQ(run->uCount, 2u);
    MonMapRecord* r = ShadowNodeRunInstall(1, tree, run, 0x40C00000 + 0x5000, 3, 1, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->pNext, nullptr);
    EXPECT_EQ(r->pNext->pNext, nullptr);
    MonPagingNode* pd1 = pdpt->pFirstChild->pNext;
    EXPECT_TRUE(Points(pd1->pSupPage[6], run->pFirst));
    EXPECT_TRUE(Points(pd1->pSupPage[7], run->pFirst->pNext));
    MonMapRecordsUndo(r);
    EXPECT_EQ(pd1->pSupPage[6] | pd1->pSupPage[7], 0u);

    // A PAE page table under its page directory's run.
    ShadowNodeRun* dir = ShadowNodeRunCreate(2, 0x40000000);
    ShadowNodeRun* table = ShadowNodeRunCreate(1, 0x200000);
    r = ShadowNodeRunInstall(1, dir, table, 0x40000000 + 0x600000, 3, 1, 0);
    EXPECT_TRUE(Points(dir->pFirst->pSupPage[3], table->pFirst));
    MonMapRecordsUndo(r);

    ShadowNodeRunFree(table);
    ShadowNodeRunFree(dir);
    ShadowNodeRunFree(run);
    ShadowTableTreeFree(tree);
    EXPECT_EQ(DMM.uFreeCount[DMM_POOL_GENERAL], free0) << "every node's pages came back";
}

} // namespace
