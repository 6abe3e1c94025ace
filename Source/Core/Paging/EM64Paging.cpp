// The 4-level monitor paging operations: nodes with a supervisor and a user
// view, the set and clear of directory entries with their mapping records,
// the aliasing of the monitor's own directory nodes with the shadow
// tables' nodes at the same index, and the context operations.
#include "Core/Paging/EM64Paging.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Diag/IrqOff.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonitorStructures.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Paging/ShadowTree.h"
#include "Core/Pool/Dmm.h"
#include "Core/Pool/Lookaside.h"
#include "Std/Runtime.h"
#include "Core/Vcpu/VcpuState.h"

// Builds and changes the four-level tables that join the monitor's own address ranges with the
// shadow tables, giving directory nodes a supervisor page and a user page. Creating a context
// finds or makes the nodes for the monitor's zones and notes them in small index arrays. When a
// set-entry call then meets an occupied slot, the monitor's node stays and becomes a mirror of the
// shadow node, and later changes to the shadow node are copied into its mirrors outside their own
// range. A mapping record remembers what was written, so that the matching clear can undo it. The
// lookaside lists must be initialised before the first node, record or index array is made.
#define MON_SOURCE_FILE "Core\\EM64Paging"

namespace Mon {

// A const object at namespace scope has internal linkage by default; extern keeps this one visible
// outside, and lets the pointer below take its address before the table is defined at the end.
extern const MonPagingOps EM64PagingOps;
// The only operations there are; MonPagingInit makes them current again.
const MonPagingOps* g_pMonPagingOps = &EM64PagingOps;
EM64PagingLists g_EM64Paging;

namespace {

// Bits a PAE page-directory-pointer entry may not carry.
constexpr u64 PAE_PDPTE_CLEARED = 0xFE6 | MON_PTE_NX;
// Four entries of 8 bytes. The same number serves as the alignment in EM64PagingInit, because CR3
// in PAE mode needs a table aligned to 32 bytes.
constexpr u32 PAE_PDPT_BYTES = 32;

enum ListId : u8 {
    LIST_L4 = 11, LIST_L3 = 12, LIST_PAE = 13, LIST_L2 = 14, LIST_L1 = 15,
    LIST_REC1 = 16, LIST_REC2 = 17, LIST_REC3 = 18, LIST_L4_INDEX = 19, LIST_L3_INDEX = 20,
};

// Both arrays are indexed by paging level, not from zero: nodes use slots 1 to 4 and records use
// slots 1 to 3.
Lookaside* const g_NodeList = g_EM64Paging.Nodes;
Lookaside* const g_RecordList = g_EM64Paging.Records;
Lookaside& g_PaeList = g_EM64Paging.PaePdpts;
Lookaside& g_L4IndexList = g_EM64Paging.L4Index;
Lookaside& g_L3IndexList = g_EM64Paging.L3Index;

using Dir = MonPagingDirNode;
using Pdpt = MonPagingPdptNode;

u32 Vcpu() { return GetCurrentVcpuNumber(); }
bool HwAssisted() { return (VcpuExecFlags[Vcpu()].uFlags & VCPU_EXEC_HW_ASSIST) != 0; }
bool GuestLongMode() { return (GuestEfer(Vcpu()) & GUEST_EFER_LMA) != 0; }
// Bit 63 of an entry means no-execute only with EFER.NXE on, and is reserved otherwise, so NxBit
// must ask here before it sets the bit.
bool GuestNx()
{
    u32 v = Vcpu();
    return (GuestCr0(v) & GUEST_CR0_PG) && (GuestCr4(v) & GUEST_CR4_PAE) && (GuestEfer(v) & GUEST_EFER_NXE);
}

// Rounds the pointer down to its page first, so a pointer into the middle of a page gives the same
// frame number. PhysAddr adds the offset back, which the PAE tables need since they are smaller
// than a page.
u64 Frame(const void* page) { return DmmCheckPage((void*)((uptr)page & ~(uptr)(PAGE_SIZE - 1))); }
u64 PhysAddr(const void* p) { return Frame(p) << PAGE_SHIFT | ((uptr)p & (PAGE_SIZE - 1)); }

u64* NewTablePage()
{
    auto* p = (u64*)DmmAllocPage(DMM_POOL_GENERAL);
    // A zero entry is not present, and EntriesEmpty takes zero to mean a free slot, so a table
    // must start cleared.
    memset(p, 0, PAGE_SIZE);
    return p;
}

// The level is that of the table holding the entry. With level 3 the shift is 30, so linear
// 0x140000000 gives index 5.
u32 IndexAt(u32 parentLevel, u64 linear) { return (u32)((linear >> MonLevel(parentLevel).uShift) & 0x1FF); }

// The range marks the slots a monitor node keeps for itself. A node fresh from CreateNode has
// none, so this is false for it at whatever index.
bool InRange(const Dir* d, u32 index) { return d->uFirst != MON_NODE_NO_RANGE && d->uFirst <= index && index <= d->uLast; }

// A link that points to itself is in no list. This holds only while removed links are initialised
// again, which is why Unlink does both steps.
bool Linked(const ListLink* link) { return link->pNext != link; }

void Unlink(ListLink* link)
{
    ListRemove(link);
    ListInit(link);
}

// offsetof is not defined on a derived node type: measure the link's place
// in a node instead.
Dir* DirOfAliasLink(ListLink* link)
{
    static Dir probe;
    return (Dir*)((u8*)link - ((u8*)&probe.AliasLink - (u8*)&probe));
}
MonMapRecord* RecordOfLink(ListLink* link) { return LIST_ELEMENT(link, MonMapRecord, Link); }

// The next link is read before the body runs, so the body may unlink the current element. It must
// not remove the one after it.
#define FOR_EACH_LINK(l, head) for (ListLink* l = (head)->pNext, *l##Next = l->pNext; l != (head); l = l##Next, l##Next = l->pNext)

MonChildPair* NewIndex(Lookaside* list, u32 pairs)
{
    auto* p = (MonChildPair*)LookasideAlloc(list);
    // All ones makes the unused pairs carry index ~0, which no 9-bit table index can equal.
    // EM64MapMonitorArea and EM64MapLowArea also test for that value.
    memset(p, 0xFF, pairs * sizeof(MonChildPair));
    return p;
}

MonPagingNode* PairChild(const MonChildPair* pairs, u32 count, u64 index)
{
    // A PDPT gets its array in EM64CreateMonitorContext, so one that no context has used has none;
    // that counts as no child.
    if (!pairs)
        return nullptr;
    for (u32 i = 0; i < count; i++)
        if (pairs[i].uIndex == index)
            return pairs[i].pChild;
    return nullptr;
}

// The child a node's own index array names for an index.
MonPagingNode* IndexChild(MonPagingNode* node, u64 index)
{
    if (node->uLevel == 4)
        return PairChild(static_cast<MonitorContext*>(node)->pIndex, MON_L4_PAIRS, index);
    if (node->uLevel == 3)
        return PairChild(static_cast<Pdpt*>(node)->pIndex, MON_L3_PAIRS, index);
    return nullptr;
}

u64 NxBit(u32 rights) { return !(rights & MON_RIGHTS_EXECUTABLE) && GuestNx() ? MON_PTE_NX : 0; }

// The supervisor view carries the user bit whatever the caller asked for; the user argument of a
// set-entry call affects the other view alone.
u64 SupEntry(const MonPagingNode* child, u32 rights, u64 extra)
{
    return MON_PTE_P | MON_PTE_US | ((rights & MON_RIGHTS_WRITABLE) ? MON_PTE_RW : 0) | extra |
           Frame(child->pSupPage) << PAGE_SHIFT | NxBit(rights);
}

// In a PAE page-directory-pointer entry the writable, user and no-execute bits are reserved, and
// loading CR3 with them set would fault. The early return therefore drops the rights, leaving them
// to the lower levels.
u64 UserEntry(const MonPagingNode* child, u32 rights, u32 user, u64 extra)
{
    u64 frame = Frame(child->pUserPage) << PAGE_SHIFT;
    // A PAE page-directory-pointer entry for a guest that runs outside long
    // mode on the processor's own paging.
    if (child->uLevel == 2 && HwAssisted() && !GuestLongMode())
        return MON_PTE_P | extra | frame;
    return MON_PTE_P | (user ? MON_PTE_US : 0) | ((rights & MON_RIGHTS_WRITABLE) ? MON_PTE_RW : 0) | extra | frame |
           NxBit(rights);
}

// Points the entries of both views at a child.
void WriteEntries(MonPagingNode* node, u32 index, const MonPagingNode* child, u32 rights, u32 user, u64 extra)
{
    // A single 8-byte store keeps a page walk on another processor from seeing half an entry. The
    // two views are still written one after the other, not together.
    AtomicWrite64(&node->pSupPage[index], SupEntry(child, rights, extra));
    AtomicWrite64(&node->pUserPage[index], UserEntry(child, rights, user, extra));
}

// Both views must be zero. A monitor node whose zone is absent has its user entry cleared but
// keeps the supervisor entry, and its slot must still count as taken.
bool EntriesEmpty(const MonPagingNode* node, u32 index) { return !node->pSupPage[index] && !node->pUserPage[index]; }

void CopyEntry(MonPagingNode* to, const MonPagingNode* from, u32 index)
{
    AtomicWrite64(&to->pSupPage[index], from->pSupPage[index]);
    AtomicWrite64(&to->pUserPage[index], from->pUserPage[index]);
}

void ClearEntry(MonPagingNode* node, u32 index)
{
    AtomicWrite64(&node->pSupPage[index], 0);
    AtomicWrite64(&node->pUserPage[index], 0);
}

void PaeRefresh(MonPagingNode* node)
{
    // Callers need not check the node: other levels, and PDPTs made while the guest was in long
    // mode, have no PAE table and are left alone.
    if (node->uLevel != 3)
        return;
    auto* p = static_cast<Pdpt*>(node);
    if (!p->pPaePdpt)
        return;
    // The first four user entries cover the 4 GB that PAE can address. The mask keeps the present
    // and cache bits and the frame: 0x12345067 becomes 0x12345001. Whoever changes a user entry of
    // such a PDPT has to refresh this copy.
    for (u32 i = 0; i < 4; i++)
        p->pPaePdpt[i] = p->pUserPage[i] & ~PAE_PDPTE_CLEARED;
}

MonMapRecord* NewRecord(u32 level, MonPagingNode* parent, MonPagingNode* child, u32 index)
{
    auto* r = (MonMapRecord*)LookasideAlloc(&g_RecordList[level]);
    r->uLevel = level;
    r->pParent = parent;
    r->pChild = child;
    r->uIndex = index;
    // Level 3 records are put in no list, so the link must start self-linked for the test in
    // FreeRecord to skip the removal.
    ListInit(&r->Link);
    return r;
}

void SetRecordEntries(MonMapRecord* r, MonPagingNode* parent, u32 index, u32 count)
{
    // The count says what the record owns: 2 for the entries of both views, 1 for the user entry
    // alone, 0 when the slot already held a monitor node and nothing was written. The clear
    // functions choose their path by it.
    r->uCount = count;
    if (count == 2) {
        r->pEntry[0] = &parent->pSupPage[index];
        r->pEntry[1] = &parent->pUserPage[index];
    } else if (count == 1) {
        r->pEntry[0] = &parent->pUserPage[index];
    }
}

void FreeRecord(MonMapRecord* r)
{
    if (Linked(&r->Link))
        ListRemove(&r->Link);
    LookasideFree(r);
}

void DetachAlias(Dir* alias, Dir* target);

// Makes a node of the monitor's own a mirror of a shadow node at the same
// place: it shows the target's entries outside its own range, and below a
// PDPT its own children inside the range mirror the target's children.
void AttachAlias(Dir* alias, Dir* target)
{
    // The target's records, not its 512 slots, tell which entries exist, so an entry installed
    // without a record is not picked up here.
    FOR_EACH_LINK(l, &target->Records) {
        MonMapRecord* r = RecordOfLink(l);
        if (!InRange(alias, r->uIndex)) {
            CopyEntry(alias, target, r->uIndex);
        } else if (target->uLevel == 3 && r->uCount == 2) {
            // Inside the range the monitor's own child stays in the slot and mirrors the target's
            // child instead. The recursion ends there, since a level 2 target takes the copy path
            // or does nothing.
            auto* own = (Dir*)IndexChild(alias, r->uIndex);
            if (!own)
                MON_ABORT("PANIC@24.4b(%I64x)", (unsigned long long)r->uIndex);
            AttachAlias(own, (Dir*)r->pChild);
            // Tells DetachAlias that a pair of children was linked under this record and has to be
            // undone too.
            r->bAliased = 1;
        }
    }
    ListInsertTail(&target->Aliases, &alias->AliasLink);
}

// The reverse: the mirror stops showing the target's entries.
void DetachAlias(Dir* alias, Dir* target)
{
    FOR_EACH_LINK(l, &target->Records) {
        MonMapRecord* r = RecordOfLink(l);
        if (!InRange(alias, r->uIndex)) {
            ClearEntry(alias, r->uIndex);
        } else if (target->uLevel == 3 && r->bAliased) {
            auto* own = (Dir*)IndexChild(alias, r->uIndex);
            // The child may have been detached already, for instance by ClearEntryL2, so its link
            // is checked before the recursion.
            if (own && Linked(&own->AliasLink))
                DetachAlias(own, (Dir*)r->pChild);
            r->bAliased = 0;
        }
    }
    if (Linked(&alias->AliasLink))
        Unlink(&alias->AliasLink);
    // Entries were cleared above, and a PAE copy of them would otherwise go on pointing at the
    // target's directories.
    PaeRefresh(alias);
}

// --- level slots 0 and 1 ----------------------------------------------------

MonPagingNode* CreateNode(u32 level)
{
    MonPagingNode* n = (MonPagingNode*)LookasideAlloc(&g_NodeList[level]);
    n->uLevel = level;
    n->pSupPage = NewTablePage();
    // A level 1 table has one page for both views; they differ in the directory entries that lead
    // to it. FreeNode compares the two pointers so as not to free that page twice.
    n->pUserPage = level == 1 ? n->pSupPage : NewTablePage();
    if (level == 2 || level == 3) {
        auto* d = static_cast<Dir*>(n);
        ListInit(&d->AliasLink);
        ListInit(&d->Aliases);
        ListInit(&d->Records);
        // Shadow nodes keep this state. Nodes made for a monitor zone get their range from
        // SetRange afterwards.
        d->uFirst = d->uLast = MON_NODE_NO_RANGE;
    }
    // The choice is made once, from the mode the current guest is in at creation; PaeRefresh and
    // EM64GetContextCr3 later go by whether the table exists.
    if (level == 3 && !GuestLongMode()) {
        auto* p = static_cast<Pdpt*>(n);
        p->pPaePdpt = (u64*)LookasideAlloc(&g_PaeList);
        memset(p->pPaePdpt, 0, PAE_PDPT_BYTES);
    }
    return n;
}

void FreeNode(MonPagingNode* n)
{
    switch (n->uLevel) {
    case 4:
        if (auto* idx = static_cast<MonitorContext*>(n)->pIndex)
            LookasideFree(idx);
        break;
    case 3: {
        auto* p = static_cast<Pdpt*>(n);
        if (Linked(&p->AliasLink))
            Unlink(&p->AliasLink);
        FOR_EACH_LINK(l, &p->Aliases) {
            // A link in the list that points to itself would keep the loop here forever, so a
            // damaged list stops the monitor instead.
            if (l->pNext == l)
                MON_ABORT("PANIC@24.13");
            // Resets the mirror's link so that it does not lead into the freed node. The entries
            // copied into the mirror are not touched; clearing them is the work of DetachAlias.
            Unlink(l);
        }
        if (p->pIndex)
            LookasideFree(p->pIndex);
        if (p->pPaePdpt)
            LookasideFree(p->pPaePdpt);
        break;
    }
    case 2: {
        auto* d = static_cast<Dir*>(n);
        if (Linked(&d->AliasLink))
            Unlink(&d->AliasLink);
        FOR_EACH_LINK(l, &d->Aliases) {
            if (l->pNext == l)
                MON_ABORT("PANIC@24.14");
            Unlink(l);
        }
        break;
    }
    }
    DmmFreePage(n->pSupPage);
    if (n->pUserPage != n->pSupPage)
        DmmFreePage(n->pUserPage);
    LookasideFree(n);
}

// --- slot 2: set entry ---------------------------------------------------------

MonMapRecord* SetEntryL1(MonMapRecord** out, MonPagingNode* parentNode, MonPagingNode* child, u64 linear, u32 rights,
                         u32 user, u64 extra)
{
    auto* pd = static_cast<Dir*>(parentNode);
    u32 index = IndexAt(2, linear);
    WriteEntries(pd, index, child, rights, user, extra);
    // The parent is written first, then the new entry is copied to its mirrors. A slot inside a
    // mirror's own range maps the monitor and must not be overwritten.
    FOR_EACH_LINK(l, &pd->Aliases) {
        Dir* alias = DirOfAliasLink(l);
        if (!InRange(alias, index))
            CopyEntry(alias, pd, index);
    }
    // Without a place for the record, as Install calls it, the entry is written but cannot be
    // undone through the clear-entry operation.
    if (!out)
        return nullptr;
    MonMapRecord* r = NewRecord(1, pd, child, index);
    SetRecordEntries(r, pd, index, 2);
    ListInsertTail(&pd->Records, &r->Link);
    return *out = r;
}

MonMapRecord* SetEntryL2(MonMapRecord** out, MonPagingNode* parentNode, MonPagingNode* childNode, u64 linear,
                         u32 rights, u32 user, u64 extra)
{
    auto* parent = static_cast<Pdpt*>(parentNode);
    auto* child = static_cast<Dir*>(childNode);
    u32 index = IndexAt(3, linear);
    // Made before the branches, because the loop below has to mark it when a mirror's own
    // directory gets linked.
    MonMapRecord* r = out ? NewRecord(2, parent, child, index) : nullptr;
    if (EntriesEmpty(parent, index)) {
        WriteEntries(parent, index, child, rights, user, extra);
        FOR_EACH_LINK(l, &parent->Aliases) {
            auto* alias = static_cast<Pdpt*>(DirOfAliasLink(l));
            if (!InRange(alias, index)) {
                CopyEntry(alias, parent, index);
                PaeRefresh(alias);
                continue;
            }
            auto* own = (Dir*)IndexChild(alias, index);
            if (!own)
                MON_ABORT("PANIC@24.5(%p)", alias);
            AttachAlias(own, child);
            if (r)
                r->bAliased = 1;
        }
        if (r)
            SetRecordEntries(r, parent, index, 2);
    } else {
        // The slot is taken, so it must hold a node the parent's index array knows. That node
        // stays in place and mirrors the new child, and the parent's entries remain unchanged.
        auto* existing = (Dir*)IndexChild(parent, index);
        if (!existing)
            MON_ABORT("PANIC@24.8(%p)", parent);
        // Installing the same node again changes nothing. The unused record is in no list yet and
        // goes straight back; the caller gets null and its out pointer is not written.
        if (existing == child) {
            if (r)
                LookasideFree(r);
            return nullptr;
        }
        // A target may not itself be a mirror: changes are passed on to one layer of mirrors, so a
        // chain would leave the far end out of date.
        if (Linked(&child->AliasLink))
            MON_ABORT("PANIC@24.16");
        AttachAlias(existing, child);
        if (r)
            SetRecordEntries(r, parent, index, 0);
    }
    PaeRefresh(parent);
    if (!r)
        return nullptr;
    ListInsertTail(&parent->Records, &r->Link);
    return *out = r;
}

MonMapRecord* SetEntryL3(MonMapRecord** out, MonPagingNode* parentNode, MonPagingNode* childNode, u64 linear,
                         u32 rights, u32 user, u64 extra)
{
    auto* context = static_cast<MonitorContext*>(parentNode);
    auto* child = static_cast<Pdpt*>(childNode);
    u32 index = IndexAt(4, linear);
    u32 count = 2;
    if (EntriesEmpty(context, index)) {
        WriteEntries(context, index, child, rights, user, extra);
    } else {
        auto* existing = (Pdpt*)IndexChild(context, index);
        if (!existing)
            MON_ABORT("PANIC@24.4(%p %p,%p)", context, child, (void*)linear);
        if (existing == child)
            return nullptr;
        if (Linked(&child->AliasLink))
            MON_ABORT("PANIC@24.15");
        AttachAlias(existing, child);
        count = 0;
        // Hardware-assisted guests run on the user view, where the
        // monitor's node is not: they see the shadow node itself.
        if (!context->pUserPage[index]) {
            if (!HwAssisted())
                MON_ABORT("PANIC@24.17");
            AtomicWrite64(&context->pUserPage[index], UserEntry(child, rights, user, extra));
            // The record now owns just the user entry, so ClearEntryL3 both detaches the mirror
            // and clears this one entry.
            count = 1;
        }
    }
    if (!out)
        return nullptr;
    MonMapRecord* r = NewRecord(3, context, child, index);
    SetRecordEntries(r, context, index, count);
    // Unlike at the lower levels the record joins no list of the parent, so the caller must keep
    // it for the later clear.
    return *out = r;
}

// --- slot 4: clear entry ---------------------------------------------------------

void ClearRecordEntries(const MonMapRecord* r)
{
    for (u32 i = 0; i < r->uCount; i++)
        AtomicWrite64(r->pEntry[i], 0);
}

void ClearEntryL1(MonMapRecord* r)
{
    auto* pd = static_cast<Dir*>(r->pParent);
    // The parent's entry goes first, then the mirrors' copies. The record is freed last, as the
    // loop still reads its index.
    ClearRecordEntries(r);
    FOR_EACH_LINK(l, &pd->Aliases) {
        Dir* alias = DirOfAliasLink(l);
        if (!InRange(alias, r->uIndex))
            ClearEntry(alias, r->uIndex);
    }
    FreeRecord(r);
}

void ClearEntryL2(MonMapRecord* r)
{
    auto* parent = static_cast<Pdpt*>(r->pParent);
    auto* child = static_cast<Dir*>(r->pChild);
    // A count of 2 means the child sits in the parent itself, so mirrors of the parent hold either
    // a copy of the entry or an own directory that mirrors the child; both are undone.
    if (r->uCount == 2) {
        ClearRecordEntries(r);
        FOR_EACH_LINK(l, &parent->Aliases) {
            auto* alias = static_cast<Pdpt*>(DirOfAliasLink(l));
            if (!InRange(alias, r->uIndex)) {
                ClearEntry(alias, r->uIndex);
                PaeRefresh(alias);
                continue;
            }
            auto* own = (Dir*)IndexChild(alias, r->uIndex);
            if (own && Linked(&own->AliasLink))
                DetachAlias(own, child);
            else if (LogLevelOn(2))
                OutputToLog(2, "PD is missing in list(%x %x)", r->uIndex, (u32)(uptr)own);
        }
    } else if (auto* existing = (Dir*)IndexChild(parent, r->uIndex)) {
        // Made on the monitor's own node: it stops mirroring the child.
        DetachAlias(existing, child);
    }
    FreeRecord(r);
    // Uses the parent fetched at the start, since the record is gone by now.
    PaeRefresh(parent);
}

void ClearEntryL3(MonMapRecord* r)
{
    // Counts 0 and 1 both mean that a monitor node mirrors the child. Only with count 1 is there
    // also an entry for ClearRecordEntries to clear.
    if (r->uCount != 2)
        if (auto* existing = (Dir*)IndexChild(r->pParent, r->uIndex))
            DetachAlias(existing, static_cast<Dir*>(r->pChild));
    ClearRecordEntries(r);
    FreeRecord(r);
}

// --- slots 5, 6, 7 -----------------------------------------------------------------

void SetBit(volatile u64* e, u64 bit, u32 on)
{
    // Just bit 0 of the argument counts. The change is atomic because the processor may set the
    // accessed or dirty bit at the same moment, and a plain read and write back could lose it.
    if (on & 1)
        AtomicOr64(e, bit);
    else
        AtomicAnd64(e, ~bit);
}

// Reading and clearing are one step, so a bit the processor sets in between is not lost.
u32 TestAndClearBit(volatile u64* e, u64 bit) { return (AtomicAnd64(e, ~bit) & bit) ? 1 : 0; }

void PteSetWritable(void* pte, u32 on) { SetBit((volatile u64*)pte, MON_PTE_RW, on); }
u32 PteTestAndClearDirty(void* pte) { return TestAndClearBit((volatile u64*)pte, MON_PTE_D); }
u32 PteTestAndClearAccessed(void* pte) { return TestAndClearBit((volatile u64*)pte, MON_PTE_A); }

void RecordSetWritable(void* record, u32 on)
{
    auto* r = (MonMapRecord*)record;
    for (u32 i = 0; i < r->uCount; i++)
        SetBit(r->pEntry[i], MON_PTE_RW, on);
}

u32 RecordTestAndClear(void* record, u64 bit)
{
    auto* r = (MonMapRecord*)record;
    u32 any = 0;
    // The result is gathered without stopping at the first hit, so that the bit is cleared in both
    // views. A record that owns no entries gives 0.
    for (u32 i = 0; i < r->uCount; i++)
        any |= TestAndClearBit(r->pEntry[i], bit);
    return any;
}

u32 RecordTestAndClearDirty(void* record) { return RecordTestAndClear(record, MON_PTE_D); }
u32 RecordTestAndClearAccessed(void* record) { return RecordTestAndClear(record, MON_PTE_A); }

// Indexed by level. The shift selects an entry within a table and the size is what a whole table
// spans: level 1 has shift 12 and 512 pages, 0x200000 bytes. The bit operations of level 0 take a
// pointer to the entry, those of levels 1 to 3 a mapping record. The root has no parent, hence no
// set or clear.
const MonPagingLevel g_Levels[5] = {
    {0, 0, 0xFFF, 0x1000, nullptr, nullptr, nullptr, nullptr, nullptr, PteSetWritable, PteTestAndClearDirty,
     PteTestAndClearAccessed},
    {1, 12, 0x1FF, 0x200000, CreateNode, FreeNode, SetEntryL1, nullptr, ClearEntryL1, RecordSetWritable,
     RecordTestAndClearDirty, RecordTestAndClearAccessed},
    {2, 21, 0x1FF, 0x40000000, CreateNode, FreeNode, SetEntryL2, nullptr, ClearEntryL2, RecordSetWritable,
     RecordTestAndClearDirty, RecordTestAndClearAccessed},
    {3, 30, 0x1FF, 0x8000000000, CreateNode, FreeNode, SetEntryL3, nullptr, ClearEntryL3, RecordSetWritable,
     RecordTestAndClearDirty, RecordTestAndClearAccessed},
    {4, 39, 0x1FF, 0x1000000000000, CreateNode, FreeNode, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- the context operations --------------------------------------------------------

// The node at a position of a run, or null when the run is shorter.
MonPagingNode* RunAt(MonPagingNode* first, u64 position)
{
    // Callers pass a table index as the position, so a run has to hold the nodes for slots 0, 1, 2
    // and so on, in order and without gaps.
    MonPagingNode* n = first;
    for (u64 i = 0; n && i < position; i++)
        n = n->pNext;
    return n;
}

void Install(MonPagingNode* parent, MonPagingNode* child, u64 linear)
{
    MonLevel(child->uLevel).pfnSetEntry(nullptr, parent, child, linear, MON_RIGHTS_WRITABLE | MON_RIGHTS_EXECUTABLE,
                                         1, 0);
}

// Table indexes of the two zones. For the monitor zone h is the level 4 slot, g0 and g1 the first
// and last PDPT slots, and pdFirst and pdLast the directory slots at its two ends. The members
// starting with l are the same for the low zone.
struct Geometry {
    u64 base, size, low, lowSize;
    u32 h, g0, g1, pdFirst, pdLast;
    u32 lh, lg, lowPdFirst, lowPdLast;
};

Geometry LayoutGeometry()
{
    Geometry g;
    g.base = MonLayout.Zone[0].uBase;
    g.size = MonLayout.Zone[0].uSize;
    g.low = MonLayout.Zone[1].uBase;
    g.lowSize = MonLayout.Zone[1].uSize;
    // An empty zone is treated as one byte, so its last address does not fall below its base. Base
    // 0x7FC00000 with size 0x800000 ends at 0x803FFFFF, giving g0 = 1, g1 = 2, pdFirst = 510 and
    // pdLast = 1.
    u64 last = g.base + (g.size ? g.size : 1) - 1;
    u64 lowLast = g.low + (g.lowSize ? g.lowSize : 1) - 1;
    g.h = (u32)((g.base >> 39) & 0x1FF);
    g.g0 = (u32)((g.base >> 30) & 0x1FF);
    g.g1 = (u32)((last >> 30) & 0x1FF);
    g.pdFirst = (u32)((g.base >> 21) & 0x1FF);
    g.pdLast = (u32)((last >> 21) & 0x1FF);
    g.lh = (u32)((g.low >> 39) & 0x1FF);
    g.lg = (u32)((g.low >> 30) & 0x1FF);
    g.lowPdFirst = (u32)((g.low >> 21) & 0x1FF);
    g.lowPdLast = (u32)((lowLast >> 21) & 0x1FF);
    return g;
}

bool HoldsZone(u32 z) { return MonZonePresent(z, Vcpu()); }

void SetRange(Dir* d, u32 first, u32 last)
{
    d->uFirst = (u16)first;
    d->uLast = (u16)last;
}

// The low zone's page directory under a PDPT: a node of the PDPT's run, the
// monitor's own for a shared gigabyte, or a new one.
void CreateLowPd(MonitorContext* c, Pdpt* pdpt, const Geometry& g)
{
    // Looked up first because the low zone may lie in a gigabyte the monitor zone already uses;
    // then both share one directory. The pairs of the monitor zone must be filled in before this
    // call.
    Dir* pd = (Dir*)PairChild(pdpt->pIndex, MON_L3_PAIRS, g.lg);
    if (!pd)
        pd = (Dir*)RunAt(pdpt->pFirstChild, g.lg);
    if (!pd) {
        pd = (Dir*)CreateNode(2);
        // The node is made and indexed even when the zone is absent, so that EM64MapLowArea can
        // install it later.
        if (HoldsZone(1))
            Install(pdpt, pd, g.low);
        SetRange(pd, g.lowPdFirst, g.lowPdLast);
        c->pOwnLowPd = pd;
    }
    pdpt->pIndex[0] = {pd, g.lg};
}

void EM64CreateMonitorContext(MonitorContext* c)
{
    Geometry g = LayoutGeometry();
    c->pOwnMonPdpt = nullptr;
    c->pOwnMonPd[0] = c->pOwnMonPd[1] = nullptr;
    c->pOwnLowPdpt = nullptr;
    c->pOwnLowPd = nullptr;
    c->pIndex = NewIndex(&g_L4IndexList, MON_L4_PAIRS);

    auto* pdpt = (Pdpt*)RunAt(c->pFirstChild, g.h);
    if (!pdpt) {
        pdpt = (Pdpt*)CreateNode(3);
        Install(c, pdpt, g.base);
        // Install wrote both views. Clearing the user entry alone hides the monitor there, while
        // the supervisor entry keeps the slot taken.
        if (!HoldsZone(0))
            AtomicWrite64(&c->pUserPage[g.h], 0);
        SetRange(pdpt, g.g0, g.g1);
        c->pOwnMonPdpt = pdpt;
    }
    c->pIndex[0] = {pdpt, g.h};
    if (!pdpt->pIndex)
        pdpt->pIndex = NewIndex(&g_L3IndexList, MON_L3_PAIRS);

    MonPagingNode* run = RunAt(pdpt->pFirstChild, g.g0);
    u32 slots = g.g1 - g.g0 + 1;
    bool whole = pdpt->pFirstChild != nullptr;
    for (u32 k = 0; whole && k < slots; k++, run = run ? run->pNext : nullptr) {
        // A run that ends too early is given up as a whole: the loop below makes own directories
        // for the zone's slots from the first on and overwrites the pairs set so far.
        if (!run) {
            OutputToLog(0, "[EM64CreateMonitorContext] break pdir cycle %x(%x,%x,%llx)", g.g0 + k, g.g0, g.g1,
                        (unsigned long long)g.base);
            whole = false;
            break;
        }
        pdpt->pIndex[k + 1] = {run, g.g0 + k};
    }
    if (!whole) {
        for (u32 k = 0; k < slots; k++) {
            auto* pd = (Dir*)CreateNode(2);
            Install(pdpt, pd, g.base + ((u64)k << 30));
            if (!HoldsZone(0))
                AtomicWrite64(&pdpt->pUserPage[g.g0 + k], 0);
            // The first directory starts at the zone's first slot and the last ends at its last
            // one. With pdFirst = 510, pdLast = 1 and two slots the ranges are 510 to 511 and 0 to
            // 1.
            SetRange(pd, k == 0 ? g.pdFirst : 0, k == slots - 1 ? g.pdLast : 511);
            pdpt->pIndex[k + 1] = {pd, g.g0 + k};
            // The rest of the code handles slots 0 and 1 of this array, so the zone may touch at
            // most two gigabytes.
            c->pOwnMonPd[k] = pd;
        }
    }

    // Both zones fall under one level 4 slot, so the second pair names the same PDPT and no other
    // is made.
    if (g.lh == g.h) {
        c->pIndex[1] = {pdpt, g.lh};
        CreateLowPd(c, pdpt, g);
        return;
    }
    auto* low = (Pdpt*)RunAt(c->pFirstChild, g.lh);
    if (!low) {
        low = (Pdpt*)CreateNode(3);
        if (HoldsZone(1))
            Install(c, low, g.low);
        // One PDPT slot is reserved, so the low zone must not cross a gigabyte boundary.
        SetRange(low, g.lg, g.lg);
        c->pOwnLowPdpt = low;
    }
    if (!low->pIndex)
        low->pIndex = NewIndex(&g_L3IndexList, MON_L3_PAIRS);
    c->pIndex[1] = {low, g.lh};
    CreateLowPd(c, low, g);
}

void EM64DestroyMonitorContext(MonitorContext* c)
{
    // Frees just the nodes this context made; those found in runs are left to their owner. Entries
    // leading to the freed nodes are not cleared, so the context must no longer be in use on a
    // processor.
    for (MonPagingDirNode*& pd : c->pOwnMonPd)
        if (pd) {
            FreeNode(pd);
            pd = nullptr;
        }
    if (c->pOwnLowPd) {
        FreeNode(c->pOwnLowPd);
        c->pOwnLowPd = nullptr;
    }
    if (c->pOwnMonPdpt) {
        FreeNode(c->pOwnMonPdpt);
        c->pOwnMonPdpt = nullptr;
    }
    if (c->pOwnLowPdpt) {
        FreeNode(c->pOwnLowPdpt);
        c->pOwnLowPdpt = nullptr;
    }
}

// Writes (or clears) one MAD's directory entries in a context.
void MadEntries(MAD* mad, MonitorContext* c, u64 linear, u32 views, bool clear)
{
    auto* pdpt = (Pdpt*)PairChild(c->pIndex, MON_L4_PAIRS, (linear >> 39) & 0x1FF);
    if (!pdpt)
        return;
    u32 pdIndex = (u32)((linear >> 21) & 0x1FF);
    // Rounds up to the number of directories touched: starting at slot 510 with 4 page tables
    // gives (510 + 4 + 511) >> 9 = 2, with slots 510 and 511 in the first and 0 and 1 in the
    // second.
    u32 slots = (pdIndex + mad->uPageTableCount + 511) >> 9;
    u32 j = 0;
    for (u32 s = 0; s < slots && j < mad->uPageTableCount; s++) {
        u64 gb = ((linear >> 30) + s) & 0x1FF;
        auto* pd = (Dir*)PairChild(pdpt->pIndex, MON_L3_PAIRS, gb);
        for (; pdIndex <= 511 && j < mad->uPageTableCount; pdIndex++, j++) {
            // The counters still advance over a missing directory, so the page tables after it
            // keep their proper places.
            if (!pd)
                continue;
            u64 value = clear ? 0 : MadPdeValue(mad, j);
            if (views & MON_VIEW_SUPERVISOR)
                AtomicWrite64(&pd->pSupPage[pdIndex], value);
            if (views & MON_VIEW_USER)
                AtomicWrite64(&pd->pUserPage[pdIndex], value);
        }
        pdIndex = 0;
    }
}

void EM64MapMad(MAD* mad, MonitorContext* c, u64 linear, u32 views) { MadEntries(mad, c, linear, views, false); }

u32 EM64UnmapMad(MAD* mad, MonitorContext* c, u64 linear, u32 views)
{
    MadEntries(mad, c, linear, views, true);
    return mad->uPageTableCount;
}

// Both roots of a context, while the translator switches between them.
void StoreRootPair(MonitorContext* c, u32 vcpu)
{
    if (!MonState.Param.bReEnable)
        return;
    VcpuPagingState& p = MonState.PagingCache.Vcpu[vcpu];
    p.auRootPair[0] = Frame(c->pSupPage) << PAGE_SHIFT;
    p.auRootPair[1] = Frame(c->pUserPage) << PAGE_SHIFT;
}

void StoreSwitcherCr3(u32 vcpu, u64 root)
{
    if (HyperswitchMonContext* mon = g_apMonContext[vcpu]) {
        mon->uCr3 = root;
        mon->uFlags |= SWITCHER_FLAG_CR3_SET;
    }
}

// The world switch and this processor run on the same root.
void LoadRoot(u32 vcpu, u64 root)
{
    // The world switch's copy is set before the register. The callers hold interrupts off around
    // both steps, so the two roots do not drift apart in between.
    StoreSwitcherCr3(vcpu, root);
    HwWriteCr(3, root);
}

void EM64SetupVcpuCr3(MonitorContext* c, u32 vcpu)
{
    // Only stores the root for the next world switch; the processor's own CR3 is left as it is.
    bool user = (GuestCr0(vcpu) & GUEST_CR0_PG) && GetGuestCpl(Vcpu()) == 3;
    StoreSwitcherCr3(vcpu, Frame(user ? c->pUserPage : c->pSupPage) << PAGE_SHIFT);
    StoreRootPair(c, vcpu);
}

u64 EM64GetContextCr3(MonitorContext* c, u32 which)
{
    if (which)
        return Frame(c->pSupPage) << PAGE_SHIFT;
    if (GuestLongMode())
        return Frame(c->pUserPage) << PAGE_SHIFT;
    // A guest outside long mode needs the PAE table. Its 4 GB lie under the first level 4 slot,
    // hence the first child; without such a table the result is 0.
    auto* pdpt = (Pdpt*)c->pFirstChild;
    return pdpt && pdpt->pPaePdpt ? PhysAddr(pdpt->pPaePdpt) : 0;
}

void EM64ChangeMonitorContext(MonitorContext* c)
{
    u32 vcpu = Vcpu();
    bool user = false;
    // The user view is chosen while the translator runs a paging guest, at CPL 3 or, with
    // uReRingComp zero, at whatever CPL. Without guest paging or with hardware assistance the
    // supervisor view is loaded.
    if ((GuestCr0(vcpu) & GUEST_CR0_PG) && !HwAssisted())
        user = GetGuestCpl(vcpu) == 3 || MonState.Param.uReRingComp == 0;
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "EM64ChangeMonitorContext", __LINE__);
    StoreRootPair(c, vcpu);
    LoadRoot(vcpu, Frame(user ? c->pUserPage : c->pSupPage) << PAGE_SHIFT);
    IrqOffRegionEnd(&region);
}

// Taking the monitor area out clears user-view entries only; putting it
// back writes them as the installation did (the supervisor entries stayed,
// so the set-entry operation would see the node installed already).
void EM64MapMonitorArea(MonitorContext* c, u32 on)
{
    constexpr u32 RIGHTS = MON_RIGHTS_WRITABLE | MON_RIGHTS_EXECUTABLE;
    if (MonPagingPdptNode* own = c->pOwnMonPdpt) {
        u64 index = c->pIndex[0].uIndex;
        if (index != ~0ull)
            AtomicWrite64(&c->pUserPage[index & 0x1FF], on ? UserEntry(own, RIGHTS, 1, 0) : 0);
    }
    auto* pdpt = (Pdpt*)c->pIndex[0].pChild;
    for (u32 k = 0; k < 2; k++) {
        Dir* pd = c->pOwnMonPd[k];
        if (pd && pdpt && pdpt->pIndex)
            AtomicWrite64(&pdpt->pUserPage[pdpt->pIndex[k + 1].uIndex & 0x1FF], on ? UserEntry(pd, RIGHTS, 1, 0) : 0);
    }
}

void EM64MapLowArea(MonitorContext* c, u32 on)
{
    Geometry g = LayoutGeometry();
    // With a level 4 slot to itself the low zone is switched there as a whole. ClearEntry empties
    // both views, so a later Install finds the slot free; a repeated Install finds the same node
    // and changes nothing.
    if (c->pOwnLowPdpt && g.lh != c->pIndex[0].uIndex) {
        if (on)
            Install(c, c->pIndex[1].pChild, g.low);
        else
            ClearEntry(c, g.lh);
        return;
    }
    auto* pdpt = (Pdpt*)c->pIndex[1].pChild;
    if (!c->pOwnLowPd || !pdpt || !pdpt->pIndex)
        return;
    u64 slot = pdpt->pIndex[0].uIndex;
    // A monitor zone within one gigabyte leaves the third pair unused, so the second pair stands
    // in for it.
    u64 second = pdpt->pIndex[2].uIndex != ~0ull ? pdpt->pIndex[2].uIndex : pdpt->pIndex[1].uIndex;
    bool monitorSlot = slot == pdpt->pIndex[1].uIndex || slot == second;
    // The low zone's gigabyte also holds the monitor, and clearing that slot would unmap the
    // monitor itself.
    if (monitorSlot)
        return;
    if (on)
        Install(pdpt, c->pOwnLowPd, g.low);
    else
        ClearEntry(pdpt, (u32)(slot & 0x1FF));
}

void InitList(Lookaside* list, u32 size, u8 id, u8 pool = DMM_POOL_GENERAL, u32 alignment = 8)
{
    // Zeroed objects are relied on: CreateNode and NewRecord do not set the child, index and PAE
    // pointers or the entry count themselves.
    LookasideInit(list, size, id, nullptr, 0, LOOKASIDE_ZERO_OBJECTS, pool, alignment);
}

} // namespace

const MonPagingOps EM64PagingOps = {
    EM64ChangeMonitorContext, EM64MapMad,         EM64UnmapMad,     EM64CreateMonitorContext,
    EM64DestroyMonitorContext, EM64SetupVcpuCr3,  EM64GetContextCr3, EM64MapMonitorArea,
    EM64MapLowArea,            g_Levels,           4,
};

void EM64PagingInit()
{
    InitList(&g_NodeList[4], sizeof(MonitorContext), LIST_L4);
    InitList(&g_NodeList[3], sizeof(MonPagingPdptNode), LIST_L3);
    // Outside long mode CR3 holds a 32-bit address, so this table has to lie below 4 GB.
    InitList(&g_PaeList, PAE_PDPT_BYTES, LIST_PAE, DMM_POOL_LOW4GB, PAE_PDPT_BYTES);
    InitList(&g_NodeList[2], sizeof(MonPagingDirNode), LIST_L2);
    InitList(&g_NodeList[1], sizeof(MonPagingNode), LIST_L1);
    InitList(&g_RecordList[1], sizeof(MonMapRecord), LIST_REC1);
    InitList(&g_RecordList[2], sizeof(MonMapRecord), LIST_REC2);
    InitList(&g_RecordList[3], sizeof(MonMapRecord), LIST_REC3);
    InitList(&g_L4IndexList, MON_L4_PAIRS * sizeof(MonChildPair), LIST_L4_INDEX);
    InitList(&g_L3IndexList, MON_L3_PAIRS * sizeof(MonChildPair), LIST_L3_INDEX);
}

void MonPagingInit()
{
    EM64PagingInit();
    ShadowTreeInit();
    g_pMonPagingOps = &EM64PagingOps;
}

// Gives back the object alone. The table pages of a node are released by FreeNode, not here.
void EM64FreeObject(void* object) { LookasideFree(object); }

void RingCompLoadRoot(u32 vcpu, u32 userView)
{
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "RingCompLoadRoot", __LINE__);
    // The pair must have been stored for this VCPU by StoreRootPair, which does so only while
    // bReEnable is set. Slot 0 is the supervisor root and slot 1 the user root.
    LoadRoot(vcpu, MonState.PagingCache.Vcpu[vcpu].auRootPair[userView ? 1 : 0]);
    IrqOffRegionEnd(&region);
}

} // namespace Mon
