/*
 * Builds, links and frees the monitor page-table nodes behind shadow tables, and switches monitor
 * contexts through g_pMonPagingOps. A tree is linked from its top level down as it is built, while
 * a run starts unlinked and gets its address when it is installed into a tree or another run. Both
 * take their records from one lookaside list, so ShadowTreeInit must come before any creation. A
 * context is its tree's top node, so the tree must exist first and the context must be destroyed
 * before the tree is freed.
 */
#include "Core/Paging/ShadowTree.h"
#include "Core/Paging/EM64Paging.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Diag/TestStat.h"
#include "Core/MonStateShare.h"
#include "Core/Pool/Lookaside.h"
#include "AtomicOps.h"

namespace Mon {

namespace {

constexpr u8 LIST_TREE = 21;
Lookaside& g_TreeList = g_EM64Paging.Trees;

u64 Span(u32 level) { return MonLevel(level).uSpan; }

// Builds level L under P at base B, highest address first, so that the
// siblings end up in ascending order.
void BuildLevel(MonPagingNode* parent, u32 level, u64 base, u32 lowest, u64 span)
{
    if (level < lowest)
        return;
    // A span smaller than the parent's is rounded up, so a partial tail still gets a node;
    // otherwise the parent is filled. With 1 GB nodes under a 512 GB parent, a 4 GB span gives 4
    // nodes and a 1 TB span 512.
    u64 n = span < Span(level + 1) ? (span + Span(level) - 1) / Span(level) : Span(level + 1) / Span(level);
    MonPagingNode* next = nullptr;
    for (u64 i = n; i-- > 0;) {
        u64 at = base + Span(level) * i;
        MonPagingNode* node = MonLevel(level).pfnCreate(level);
        node->pNext = next;
        BuildLevel(node, level - 1, at, lowest, span);
        MonLevel(level).pfnSetEntry(nullptr, parent, node, at, MON_RIGHTS_WRITABLE | MON_RIGHTS_EXECUTABLE, 1, 0);
        next = node;
    }
    parent->pFirstChild = next;
}

// The sibling link is read before the recursion, because the node that holds it is gone
// afterwards.
void FreeSubtree(MonPagingNode* node)
{
    for (MonPagingNode *c = node->pFirstChild, *next; c; c = next) {
        next = c->pNext;
        FreeSubtree(c);
    }
    MonLevel(node->uLevel).pfnFree(node);
}

// The sibling of a chain that covers the address, counting from base.
MonPagingNode* Covering(MonPagingNode* first, u64 base, u64 linear)
{
    u64 span = Span(first->uLevel);
    MonPagingNode* n = first;
    // The subtraction is unsigned: an address below base becomes a huge distance and runs off the
    // chain to null. With 2 MB siblings from 0xC00000, 0xE12345 is 0x212345 away, so the second
    // node is returned.
    while (n && linear - base >= span) {
        n = n->pNext;
        base += span;
    }
    return n;
}

} // namespace

void ShadowTreeInit()
{
    LookasideInit(&g_TreeList, sizeof(ShadowTableTree), LIST_TREE, nullptr, 0, LOOKASIDE_ZERO_OBJECTS,
                  DMM_POOL_GENERAL, 8);
}

ShadowTableTree* ShadowTableTreeCreate(u32 lowestLevel, u64 span)
{
    u32 top = g_pMonPagingOps->uLevelCount;
    auto* t = (ShadowTableTree*)LookasideAlloc(&g_TreeList);
    // A count of 1 at the top level is how ShadowNodeRunInstall tells a tree from a run.
    t->uCount = 1;
    t->uLevel = top;
    t->uSpan = span;
    t->pFirst = MonLevel(top).pfnCreate(top);
    TestStatPagingTreeAlloc();
    if (top - 1 >= lowestLevel) {
        TestStatPagingTreeNodeAlloc();
        BuildLevel(t->pFirst, top - 1, 0, lowestLevel, span);
    }
    return t;
}

void ShadowTableTreeFree(ShadowTableTree* tree)
{
    if (tree->pFirst->pFirstChild)
        TestStatPagingTreeNodeFree();
    FreeSubtree(tree->pFirst);
    TestStatPagingTreeFree();
    LookasideFree(tree);
}

ShadowNodeRun* ShadowNodeRunCreate(u32 level, u64 span)
{
    auto* run = (ShadowNodeRun*)LookasideAlloc(&g_TreeList);
    // Rounds down, but a span smaller than one node still gets one.
    u64 n = span / Span(level);
    if (n == 0)
        n = 1;
    run->uCount = (u32)n;
    run->uLevel = level;
    run->uSpan = span;
    MonPagingNode* next = nullptr;
    for (u64 i = 0; i < n; i++) {
        MonPagingNode* node = MonLevel(level).pfnCreate(level);
        node->pNext = next;
        next = node;
    }
    run->pFirst = next;
    return run;
}

void ShadowNodeRunFree(ShadowNodeRun* run)
{
    for (MonPagingNode *n = run->pFirst, *next; n; n = next) {
        next = n->pNext;
        MonLevel(n->uLevel).pfnFree(n);
    }
    LookasideFree(run);
}

MonMapRecord* ShadowNodeRunInstall(u32 level, ShadowTableTree* parent, ShadowNodeRun* child, u64 linear, u32 rights,
                                   u32 user, u64 cacheBits)
{
    MonPagingNode* node;
    // A tree is descended to the level just above the run's; a parent run has a single level, so
    // choosing the covering sibling is enough.
    if (parent->uLevel == g_pMonPagingOps->uLevelCount && parent->uCount == 1) {
        node = parent->pFirst;
        while (node && node->uLevel > level + 1)
            node = Covering(node->pFirstChild, 0, linear);
    } else {
        node = ShadowNodeRunCovering(parent, linear);
    }
    if (!node)
        return nullptr;
    // The mask needs a power-of-two span. For a 4 MB run of 2 MB nodes, 0xC12345 gives 0xC00000,
    // and the nodes go in at 0xC00000 and 0xE00000.
    u64 at = linear & ~(child->uSpan - 1);
    MonMapRecord* first = nullptr;
    MonMapRecord* last = nullptr;
    for (MonPagingNode* n = child->pFirst; n; n = n->pNext, at += Span(level)) {
        MonMapRecord* r = nullptr;
        MonLevel(level).pfnSetEntry(&r, node, n, at, rights, user, cacheBits);
        if (!r)
            continue;
        // Appending at the tail keeps the records in address order. Nodes without a record are
        // passed over, so a null result can also mean that nothing was recorded.
        r->pNext = nullptr;
        if (last)
            last->pNext = r;
        else
            first = r;
        last = r;
    }
    return first;
}

MonPagingNode* ShadowNodeRunCovering(const ShadowNodeRun* run, u64 linear)
{
    // The same rounding as at installation, so the first sibling lies at the base.
    return Covering(run->pFirst, linear & ~(run->uSpan - 1), linear);
}

void ShadowTreeCreateContext(ShadowTableTree* tree, u32 hardwareAssisted)
{
    MonitorContext* c = ShadowTreeContext(tree);
    g_pMonPagingOps->CreateMonitorContext(c);
    MonLinSpaceMapAllMads(c, hardwareAssisted ? MON_VIEW_SUPERVISOR : MON_VIEW_BOTH);
    TestStatPagingTreeEntryAlloc();
}

void ShadowTreeDestroyContext(ShadowTableTree* tree)
{
    g_pMonPagingOps->DestroyMonitorContext(ShadowTreeContext(tree));
    TestStatPagingTreeEntryFree();
}

void ShadowTreeActivate(ShadowTableTree* tree) { g_pMonPagingOps->ChangeMonitorContext(ShadowTreeContext(tree)); }

void ShadowTreeRemoveMonitorAreas(MonitorContext* top)
{
    // One bit per VCPU, so the number must stay below 64; VCPU 3 uses 0x8. The masks are shared,
    // hence the atomic updates.
    u64 bit = 1ull << GetCurrentVcpuNumber();
    MonLinSpaceSwitchLowMad(MON_VIEW_BOTH, 0);
    g_pMonPagingOps->MapLowArea(top, 0);
    AtomicAnd64(&MonLayout.Zone[1].uVcpuMask, ~bit);
    g_pMonPagingOps->MapMonitorArea(top, 0);
    AtomicAnd64(&MonLayout.Zone[0].uVcpuMask, ~bit);
}

void ShadowTreeAddMonitorAreas(MonitorContext* top)
{
    u64 bit = 1ull << GetCurrentVcpuNumber();
    // Set before the low area is mapped and, on removal, cleared after it is unmapped, so the bit
    // spans the whole time between.
    AtomicOr64(&MonLayout.Zone[1].uVcpuMask, bit);
    g_pMonPagingOps->MapLowArea(top, 1);
    g_pMonPagingOps->MapMonitorArea(top, 1);
    AtomicOr64(&MonLayout.Zone[0].uVcpuMask, bit);
    MonLinSpaceSwitchLowMad(MON_VIEW_BOTH, 1);
}

void MonitorContextSetupVcpu(MonitorContext* context, u32 vcpu)
{
    // The two lookups below return null for a VCPU without a root, which makes this call do
    // nothing.
    if (context)
        g_pMonPagingOps->SetupVcpuCr3(context, vcpu);
}

u64 MonitorContextGetCr3(MonitorContext* context, u32 which)
{
    return g_pMonPagingOps->GetContextCr3(context, which);
}

MonitorContext* MonitorContextOfVcpu(u32 vcpu)
{
    ShadowTable* home = MonState.PagingCache.Vcpu[vcpu].pHomeRoot;
    return home ? ShadowTreeContext(home->pNodes) : nullptr;
}

MonitorContext* MonitorContextCurrent(u32 vcpu)
{
    ShadowTable* root = MonState.PagingCache.Vcpu[vcpu].pCurrentRoot;
    return root ? ShadowTreeContext(root->pNodes) : nullptr;
}

} // namespace Mon
