// Guest pages holding shadowed descriptors: their records, the write watch
// that releases a shadow when the guest rewrites its descriptor, and the
// release of shadows on table reloads, hardware-assisted starts and pool
// reclaim. Segment registers still holding a selector keep the descriptor
// they were loaded with: they are saved into the segment cache first.
#include "Core/DescrTab/DescrTab.h"

#include "Diag.h"
#include "Core/Locks.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonParam.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Std/Runtime.h"
#include "Core/Pool/Lookaside.h"

#define MON_SOURCE_FILE "Emulation\\Cpu-64\\DescrTab"

namespace Mon {

namespace {

constexpr u32 DESCR_HANDLER_FLAGS = PHY_PAGE_WRITE_PROTECT;
constexpr u32 PAGE_LENGTH = 4096;
// Of a descriptor's high half, the accessed bit, AVL and L may change
// without the shadow going.
constexpr u64 DESCR_COMPARE_MASK = 0xFFCFFEFFFFFFFFFFull;

// With a single VCPU the page range locks are skipped altogether.
bool Smp() { return MonState.SmpData.uVcpuCount > 1; }

ShadowDescr* RecordOf(ListLink* l) { return LIST_ELEMENT(l, ShadowDescr, PageLink); }

// Finds the segment registers that still hold the record's selector and loads their cache entries.
// It does nothing for another VCPU, since LoadSegRegCache takes only a segment, nor while table
// pair 0 is in use.
void SaveSegRegsUsingShadow(u32 vcpu, const ShadowDescr* s)
{
    const VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    if (vs->uMonGdtIndex == 0 || vcpu != GetCurrentVcpuNumber())
        return;
    const EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    static const u32 kOrder[SEG_COUNT] = {SEG_ES, SEG_DS, SEG_FS, SEG_GS, SEG_CS, SEG_SS};
    for (u32 i = 0; i < SEG_COUNT; i++) {
        const u32 seg = kOrder[i], bit = 1u << seg;
        // GS, CS and SS count only while native; the first three in the order are checked in
        // either case.
        if (i >= 3 && !(vs->SregMod.uNativeMask & bit))
            continue;
        // A modified segment's cache is newer than the table, so loading would overwrite it.
        if (cpu->uSegModifiedMask & bit)
            continue;
        const u64* source = vs->SregMod.apSelectorSlot[seg];
        // The RPL is masked off, so 0x2B and 0x28 both match a record for 0x28.
        if (!source || ((u16)*source & 0xFFFC) != s->uSelector)
            continue;
        if (!(cpu->uSegSelLoadedMask & cpu->uSegDescrLoadedMask & bit))
            LoadSegRegCache(seg);
    }
}

// Steps of a release common to every path: the saved segments, the entries
// withdrawn, the record off every list and back in its pool.
void DropRecord(DESCR_TAB_STATE* dts, u32 vcpu, ShadowDescr* s)
{
    // Must come first: the segments are loaded into the cache while the table entries are still
    // present.
    SaveSegRegsUsingShadow(vcpu, s);
    for (u32 n = 1; n <= dts->nMonTables; n++) {
        u64* table = (s->uSelector & 4) ? dts->aMonTables[n].pLdt : dts->aMonTables[n].pGdt;
        table[s->uSelector >> 3] &= ~DESCR_PRESENT;
    }
    if (s->ClipLink.pNext != &s->ClipLink)
        ListRemove(&s->ClipLink);
    // The slot is cleared before the record is freed, so that it does not point at freed memory. A
    // record without a slot, as g_NullShadowDescr is, must not get here.
    if (!s->ppSlot)
        MON_ABORT("PANIC@45.5(0x%x, 0x%x, 0x%I64x)", s->uSelector, 0xFF60, s->uGuestCopy);
    *s->ppSlot = nullptr;
    ListRemove(&s->PageLink);
    LookasideFree(s);
}

u32 OwnerVcpu(const DescrPageInfo* p) { return p->uVcpu; }

// Releases a page record with what is left on it. locked: the caller holds
// the page's range lock (a write handler runs under it).
void ReleasePageInfo(DescrPageInfo* p, bool locked)
{
    const u32 vcpu = OwnerVcpu(p);
    DESCR_TAB_STATE* dts = g_apDescrTabState[vcpu];
    PhyMemRange* range = PhyMemFindRange(p->uGuestPage);
    // OutPhyMemRange stands for pages in no guest memory range; those get no page handler and need
    // no lock.
    const bool lock = !locked && Smp() && range != &OutPhyMemRange;
    if (lock)
        RWLockWriteLock(&range->Lock);
    // A newer record may already own the slot, so it is cleared only if it still names this one.
    if (dts->aPageInfoSlots[p->uKind][p->uSlot] == p)
        dts->aPageInfoSlots[p->uKind][p->uSlot] = nullptr;
    while (!ListIsEmpty(&p->Records))
        DropRecord(dts, vcpu, RecordOf(p->Records.pNext));
    ListRemove(&p->CtxLink);
    ListRemove(&p->PageListLink);
    // A context list that is now empty is its own head or the head of a
    // list kept by the handler: find the head through the handler.
    if (range != &OutPhyMemRange) {
        auto* head = (ListLink*)(uptr)PhyMemGetPageHandlerContext(p->uGuestPage, IOMEM_TYPE_DESCR_TABLE, 0, 0);
        if (head && ListIsEmpty(head)) {
            // Unregister before freeing the head: it is the context that DescrPageWriteHandler
            // receives.
            PhyMemUnregisterPageHandler(p->uGuestPage, IOMEM_TYPE_DESCR_TABLE, 0, 0, PAGE_LENGTH);
            LookasideFree(head);
        }
    }
    LookasideFree(p);
    if (lock)
        RWLockWriteUnlock(&range->Lock);
}

void ReleaseKind(DESCR_TAB_STATE* dts, u32 kind)
{
    while (!ListIsEmpty(&dts->aDescrPageLists[kind]))
        ReleasePageInfo(LIST_ELEMENT(dts->aDescrPageLists[kind].pNext, DescrPageInfo, PageListLink), false);
}

} // namespace

// Releases one shadow record and, unless keep is set, its page record too once that is empty. With
// keep, the page stays watched.
void ReleaseShadowDescr(ShadowDescr* s, u32 keep)
{
    // The pool's reclaim may run on another VCPU's thread.
    DescrPageInfo* p = s->pPageInfo;
    const u32 vcpu = p ? p->uVcpu : GetCurrentVcpuNumber();
    DropRecord(g_apDescrTabState[vcpu], vcpu, s);
    if (!keep && p && ListIsEmpty(&p->Records))
        ReleasePageInfo(p, false);
}

void ReclaimShadowDescr(void* object, u32)
{
    ReleaseShadowDescr(static_cast<ShadowDescr*>(object), 0);
}

void ReleaseDescrTableShadows(u32 kind)
{
    if (DESCR_TAB_STATE* dts = g_apDescrTabState[GetCurrentVcpuNumber()])
        ReleaseKind(dts, kind);
}

void DescrPageInfoReleaseAll()
{
    if (DESCR_TAB_STATE* dts = g_apDescrTabState[GetCurrentVcpuNumber()]) {
        ReleaseKind(dts, DESCR_KIND_LDT);
        ReleaseKind(dts, DESCR_KIND_GDT);
    }
}

// Returns the record that ties a guest page to part of the current VCPU's GDT or LDT, making it
// and the page's write watch if needed. A page of ~0 asks for the page to be looked up from the
// descriptor's linear address.
DescrPageInfo* AllocateDescrPageInfo(u16 sel, u32 page)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    DESCR_TAB_STATE* dts = g_apDescrTabState[vcpu];
    const RegsVTable* r = g_pRegsVTable;
    const u32 kind = (sel & 4) ? DESCR_KIND_LDT : DESCR_KIND_GDT;
    const u64 base = kind == DESCR_KIND_LDT ? r->GetLdtrBase(vcpu) : r->GetGdtrBase(vcpu);
    const u64 address = base + (sel & 0xFFF8);
    // Where the page starts relative to the table, negative when the table begins within the page.
    // Base 0x1010 gives -0x10 and slot 0 for the first page, then 0xFF0 and slot 1 for the next.
    const i64 offset = (i64)((address & ~(u64)(PAGE_SIZE - 1)) - base);
    const u32 slot = (u32)((offset + 0xFFF) >> 12);
    if (slot >= DESCR_PAGE_SLOTS)
        MON_ABORT("PANIC@45.3(0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x)", sel, (u32)address, slot, 0, page,
                  MonState.Param.uGuestMemPages);
    if (page == ~0u) {
        const u64 found = LinearToPhysPage(address, 0);
        if (found == LIN_PHYS_NO_PAGE || PhyMemFindRange((u32)found) == &OutPhyMemRange)
            MON_ABORT("PANIC@45.3(0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x)", sel, (u32)address, 0, 0, (u32)found,
                      MonState.Param.uGuestMemPages);
        page = (u32)found;
    }

    PhyMemRange* range = PhyMemFindRange(page);
    const bool inRange = range != &OutPhyMemRange;
    const bool lock = Smp() && inRange;
    if (lock)
        RWLockWriteLock(&range->Lock);
    // The handler's context is the head of a list that records of different VCPUs and tables on
    // this page share.
    ListLink* head = inRange ? (ListLink*)(uptr)PhyMemGetPageHandlerContext(page, IOMEM_TYPE_DESCR_TABLE, 0, 0) : nullptr;
    const bool newHandler = inRange && !head;
    if (head) {
        for (ListLink* l = head->pNext; l != head; l = l->pNext) {
            DescrPageInfo* p = LIST_ELEMENT(l, DescrPageInfo, CtxLink);
            if (p->uKind == kind && p->iTableOffset == offset && p->uVcpu == vcpu) {
                if (lock)
                    RWLockWriteUnlock(&range->Lock);
                return p;
            }
        }
    } else if (newHandler) {
        head = (ListLink*)LookasideAlloc(&dts->DescrPageCtxPool);
        ListInit(head);
    }
    if (DescrPageInfo* old = dts->aPageInfoSlots[kind][slot]) {
        // The lock taken here is the lock of this page's range; the old
        // record's page may lie in another one.
        ReleasePageInfo(old, lock && PhyMemFindRange(old->uGuestPage) == range);
    }
    auto* p = (DescrPageInfo*)LookasideAlloc(&dts->DescrPageInfoPool);
    ListInit(&p->Records);
    p->uGuestPage = page;
    p->iTableOffset = offset;
    p->uSlot = slot;
    p->uKind = kind;
    p->uVcpu = vcpu;
    ListInsertTail(&dts->aDescrPageLists[kind], &p->PageListLink);
    dts->aPageInfoSlots[kind][slot] = p;
    if (head) {
        ListInsertTail(head, &p->CtxLink);
    } else {
        // Self-linked so that ListRemove in ReleasePageInfo works on a record without a handler.
        ListInit(&p->CtxLink);
        OutputToLog(0, "[AllocateDescrPageInfo]\tInvalid descriptor page index 0x%x/0x%x", page,
                    MonState.Param.uGuestMemPages);
    }
    // Registered last, when the list the handler walks already holds the new record.
    if (newHandler)
        PhyMemRegisterPageHandler(page, IOMEM_TYPE_DESCR_TABLE, 0, DESCR_HANDLER_FLAGS, DescrPageWriteHandler,
                                  (u64)(uptr)head, PHY_HANDLER_ARMED, 0, PAGE_LENGTH);
    if (lock)
        RWLockWriteUnlock(&range->Lock);
    return p;
}

// For PHY_ACCESS_CHANGED it releases each record on the page. For a write it drops the shadows
// whose descriptors really changed and, with the full LDT map on, shadows the written LDT entries
// anew. It expects the page's range lock to be held, and so passes locked as true.
u32 DescrPageWriteHandler(u32 page, u32 off, void* data, u32 len, u32 access, void* ownerData)
{
    auto* head = (ListLink*)(uptr)static_cast<u64*>(ownerData)[0];
    if (access == PHY_ACCESS_CHANGED) {
        while (!ListIsEmpty(head))
            ReleasePageInfo(LIST_ELEMENT(head->pNext, DescrPageInfo, CtxLink), true);
        return 0;
    }
    if (access != PHY_ACCESS_WRITE || !data)
        return 0;
    // Indexed from the start of the page, not from off; off and len merely mark which entries the
    // write touched.
    const u8* bytes = static_cast<const u8*>(data);
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    for (ListLink* l = head->pNext; l != head;) {
        DescrPageInfo* p = LIST_ELEMENT(l, DescrPageInfo, CtxLink);
        l = l->pNext;
        DESCR_TAB_STATE* dts = g_apDescrTabState[p->uVcpu];
        // Table indexes of the first and last byte written. With iTableOffset 0x1000, off 0x14 and
        // len 4 both are 0x202; with iTableOffset -0x10 and off 0 they are -2, before the table.
        i64 first = (p->iTableOffset + (i64)off) >> 3;
        i64 last = (p->iTableOffset + (i64)off + (i64)len - 1) >> 3;
        if (last < 0)
            continue;
        for (ListLink* rl = p->Records.pNext; rl != &p->Records;) {
            ShadowDescr* s = RecordOf(rl);
            rl = rl->pNext;
            const i64 index = s->uSelector >> 3;
            if (index < first || index > last)
                continue;
            const i64 at = index * 8 - p->iTableOffset;
            // An entry that straddles the page edge cannot be compared from this page alone.
            if (at < 0 || at + 8 > PAGE_LENGTH)
                continue;
            u64 now;
            memcpy(&now, bytes + at, 8);
            // Setting just the accessed bit, say access byte 0x92 to 0x93, keeps the shadow.
            if (((now ^ s->uGuestCopy) & DESCR_COMPARE_MASK) != 0)
                DropRecord(dts, p->uVcpu, s);
        }
        if (AtomicReadRelaxed(&MonState.Param.bFullLdtMap) && p->uKind == DESCR_KIND_LDT && p->uVcpu == vcpu &&
            r->GetLdtrValid(vcpu)) {
            if (first < 0)
                first = 0;
            // The limit is inclusive: 0xFF gives last index 31.
            const i64 limitLast = (i64)(r->GetLdtrLimit(vcpu) >> 3);
            if (last > limitLast)
                last = limitLast;
            // Only the entries on this page.
            const i64 pageFirst = p->iTableOffset < 0 ? 0 : (p->iTableOffset + 7) >> 3;
            // Rounding drops entries cut by either page edge: offset 0xFFC gives 0x200 to 0x3FE.
            const i64 pageLast = (p->iTableOffset + PAGE_LENGTH) / 8 - 1;
            if (first < pageFirst)
                first = pageFirst;
            if (last > pageLast)
                last = pageLast;
            if (first <= last && MonState.Vcpu[vcpu].auMonGdtNumber[3] != 0)
                ShadowDescriptorRange(DESCR_KIND_LDT, (const u64*)(bytes + (first * 8 - p->iTableOffset)), (u32)first,
                                      (u32)last, page, p);
        }
        // Releasing the page's handler from inside its own call is safe only
        // while no other VCPU can register on the page.
        if (ListIsEmpty(&p->Records) && !Smp())
            ReleasePageInfo(p, true);
    }
    return 0;
}

// Shadows the LDT entries on a page that has no matching record yet and so is not covered by
// DescrPageWriteHandler. addr must be the page's first byte, since offsets into the mapped page
// are counted from it.
void LdtPageWritten(u64 addr, u32 page)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    DESCR_TAB_STATE* dts = g_apDescrTabState[vcpu];
    const RegsVTable* r = g_pRegsVTable;
    if (!dts || !AtomicReadRelaxed(&MonState.Param.bFullLdtMap) || !r->GetLdtrValid(vcpu))
        return;
    const u64 base = r->GetLdtrBase(vcpu), limit = r->GetLdtrLimit(vcpu);
    if (!(base <= (addr | 0xFFF) && addr < base + limit))
        return;
    // Same numbering as in AllocateDescrPageInfo: base 0x1010 and address 0x2000 give slot 1.
    const u64 slot = (addr >> 12) - (base >> 12);
    if (slot >= DESCR_PAGE_SLOTS)
        return;
    const DescrPageInfo* p = dts->aPageInfoSlots[DESCR_KIND_LDT][slot];
    if (p && p->uGuestPage == page)
        return;
    const i64 rel = (i64)(addr - base);
    // Rounded up to the first entry that starts on the page; with base 0x1010 and address 0x2000
    // it is 0x1FE, at page offset 0.
    i64 first = (rel + 7) >> 3;
    if (first < 0)
        first = 0;
    i64 last = (i64)((addr | 0xFFF) - base) >> 3;
    if (limit <= (u64)last * 8)
        last = (i64)(limit >> 3);
    if (first > last || MonState.Vcpu[vcpu].auMonGdtNumber[3] == 0)
        return;
    // Read through the mapped page, entry by entry within it.
    const u8* map = (const u8*)PhyPageCacheMapPage(page, 0);
    const i64 at = first * 8 - rel;
    // Drops a last entry that would run past the end of the mapped page.
    while (last >= first && at + (last - first + 1) * 8 > PAGE_LENGTH)
        last--;
    if (!map || at < 0 || last < first)
        return;
    ShadowDescriptorRange(DESCR_KIND_LDT, (const u64*)(map + at), (u32)first, (u32)last, page, nullptr);
}

} // namespace Mon
