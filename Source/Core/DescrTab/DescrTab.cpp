// Shadow records of guest descriptors and the monitor table entries made
// from them: whole-table shadowing, lazy shadowing of single selectors and
// the refresh from the segment cache.
#include "Core/DescrTab/DescrTab.h"

#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Guest/FastSysctl.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Pool/Lookaside.h"
#include "Std/Runtime.h"

// Guest descriptors reach the monitor tables by three routes: a scan of the whole guest table, a
// fault on one selector, or the cached copy behind a segment register. Each route stores the
// descriptor in a per-selector record and then commits it, which adjusts DPL, L bit and limit for
// every pair written. Pairs after the first are filled from the records, not from guest memory, so
// a record must hold the right copy before it is committed. Commits accept only present code or
// data descriptors and abort on others. State is per VCPU, found through the current VCPU number.
#define MON_SOURCE_FILE "Emulation\\Cpu-64\\DescrTab"

namespace Mon {

DESCR_TAB_STATE* g_apDescrTabState[MAX_VCPUS];
ShadowDescr g_NullShadowDescr;
u32 g_uReOpt;

namespace {

constexpr u64 DESCR_L = 1ull << 53;
// Bits of the 4-bit descriptor type. Bit 2 means conforming for code but expand-down for data, so
// it has to be read together with the code bit.
constexpr u32 ACC_CODE = 0x8;
constexpr u32 ACC_CONFORMING = 0x4;
constexpr u32 ACC_READABLE = 0x2;

u32 Vcpu() { return GetCurrentVcpuNumber(); }
DESCR_TAB_STATE* Dts() { return g_apDescrTabState[Vcpu()]; }

bool CodeOrData(u64 d) { return (d & DESCR_S) != 0; }

u32 KindOf(u16 sel) { return (sel & 4) ? DESCR_KIND_LDT : DESCR_KIND_GDT; }

u64* TableOf(DESCR_TAB_STATE* dts, u32 pair, u32 kind)
{
    return kind == DESCR_KIND_LDT ? dts->aMonTables[pair].pLdt : dts->aMonTables[pair].pGdt;
}

// In this mode CommitEntries fills just the pair numbered for CPL 0, by the rules of whichever CPL
// the guest has at that moment.
bool OneTableForAllRings() { return !MonState.Param.uReRingComp && MonState.Param.uSmartAppAccel == 1; }

// The DPL of the monitor entry for a guest descriptor in a table filled for
// ring r.
u32 EntryDpl(u64 d, u32 r)
{
    const u32 dpl = DescrDpl(d);
    // Guest ring 0 becomes ring 1, which keeps real ring 0 out of the guest's reach; with
    // uReRingComp set, every ring becomes 3.
    const u32 compressed = MonState.Param.uReRingComp ? 3 : (dpl == 0 ? 1 : dpl);
    if (g_uReOpt)
        return compressed;
    const u32 type = DescrType(d);
    // A segment more privileged than the table's ring gets DPL 0, out of reach for guest code. A
    // DPL-0 data segment thus has DPL 1 in a ring-0 table and DPL 0 in a ring-3 table. This test
    // precedes the conforming one, so it also covers conforming code.
    if (dpl < r)
        return 0;
    if ((type & ACC_CODE) && ((type & ACC_CONFORMING) || (r == 3 && dpl == 3)))
        return 3;
    // Execute-only code that got past the tests above is given DPL 0, while readable code keeps
    // its compressed DPL.
    if (type & ACC_CODE)
        return (type & ACC_READABLE) ? compressed : 0;
    return compressed;
}

void ShadowSlotWrite(u32 pair, u32 ring, u32 kind, u32 index, u64 d)
{
    DESCR_TAB_STATE* dts = Dts();
    if (!(d & DESCR_PRESENT))
        MON_ABORT("PANIC@46.1(%u, 0x%016I64x)", index, d);
    if (!CodeOrData(d))
        MON_ABORT("PANIC@46.2(%u,0x%016I64x)", index, d);
    u64 e = DescrWithDpl(d, EntryDpl(d, ring));
    // A guest outside long mode attaches no meaning to the L bit, but a processor in long mode
    // would take the segment for 64-bit code.
    if (!(MonState.Emulate.Cpu[Vcpu()].Efer & EFER_LMA))
        e &= ~DESCR_L;
    if (!(ring == 3 && MonState.Param.uSmartAppAccel == 1))
        ClipDescriptorBelowMonitor(&e);
    TableOf(dts, pair, kind)[index] = e;
}

// A DPL-3 segment whose end lies in the monitor area has its limit changed
// on every switch between user and kernel rings.
bool ReachesMonitorArea(u64 d)
{
    if (!(d & DESCR_PRESENT) || !CodeOrData(d) || DescrDpl(d) != 3)
        return false;
    DESCRIPTOR_INFO info = {{d, 0}, 0, 0, 0};
    GatherDescriptorInfo(&info);
    // Code bit clear and bit 2 set: an expand-down data segment. Its valid offsets lie above the
    // limit, so base plus limit does not tell where it ends and it always counts as reaching the
    // area.
    const bool expandDown = (DescrType(d) & 0xC) == 0x4;
    return expandDown || info.uBase > 0xFFBFFFFF || (u32)(info.uBase + info.uLimitInBytes) > 0xFFBFFFFF;
}

void ClipListTest(DESCR_TAB_STATE* dts, ShadowDescr* s, u64 d)
{
    // A link that does not point at itself is already listed; inserting it a second time would
    // corrupt the list.
    if (s->ClipLink.pNext != &s->ClipLink || !g_uProtectLowMad || MonState.Param.uReRingComp)
        return;
    if (ReachesMonitorArea(d))
        ListInsertTail(&dts->ClipList, &s->ClipLink);
}

// Writes a descriptor into the selector's entries of every table pair.
void CommitEntries(DESCR_TAB_STATE* dts, u32 kind, u32 index, u64 d)
{
    if (OneTableForAllRings()) {
        // The pair number is checked because it indexes the table array directly; 0 means no pair
        // has been made for CPL 0.
        const u32 n = MonState.Vcpu[Vcpu()].auMonGdtNumber[0];
        if (n < 1 || n > dts->nMonTables)
            MON_ABORT("PANIC@46.3(%u)", n);
        ShadowSlotWrite(n, GetGuestCpl(Vcpu()), kind, index, d);
        return;
    }
    for (u32 n = 1; n <= dts->nMonTables; n++)
        ShadowSlotWrite(n, dts->aRingOfMonTable[n], kind, index, d);
}

// The caller must have found the slot empty, since the slot is overwritten here. Nothing reaches
// the monitor tables until the record is committed.
ShadowDescr* NewRecord(DESCR_TAB_STATE* dts, u32 kind, u32 index, u64 d, DescrPageInfo* info)
{
    auto* s = (ShadowDescr*)LookasideAlloc(&dts->ShadowDescrPool);
    s->uGuestCopy = d;
    // The RPL bits stay 0 and bit 2 is the table: index 5 in the LDT gives 0x28 | 4 = 0x2C.
    s->uSelector = (u16)(index * 8 | kind << 2);
    s->ppSlot = &dts->aShadow[index][kind];
    s->pPageInfo = info;
    ListInsertHead(&info->Records, &s->PageLink);
    // The self-pointing link marks the record as unlisted, which ClipListTest relies on.
    ListInit(&s->ClipLink);
    dts->aShadow[index][kind] = s;
    return s;
}

// The monitor entry of a guest descriptor that cannot be shadowed, in the
// table made for CPL 3: gates lose their target, anything else its present
// bit, so that guest code using it faults.
void WithdrawEntry(DESCR_TAB_STATE* dts, u32 pair, u32 kind, u32 index, u64 d)
{
    // Bit 2 of the type tells gates from other system descriptors: a call gate (0xC) keeps its
    // present bit with a null target selector, an available TSS (0x9) loses the present bit.
    if ((d & DESCR_PRESENT) && (DescrType(d) & 0x4))
        d &= ~(0xFFFFull << 16);
    else
        d &= ~DESCR_PRESENT;
    TableOf(dts, pair, kind)[index] = d;
}

// A GDT index the monitor's own descriptors occupy.
bool MonitorIndex(u16 sel) { return !(sel & 4) && (sel >> 3) >= MON_DESCR_FIRST_INDEX; }

void ClearPresentEverywhere(DESCR_TAB_STATE* dts, u16 sel)
{
    for (u32 n = 1; n <= dts->nMonTables; n++)
        TableOf(dts, n, KindOf(sel))[sel >> 3] &= ~DESCR_PRESENT;
}

} // namespace

// Set uGuestCopy first: it is the only source of what gets written, and a copy that is not present
// or not code or data aborts in ShadowSlotWrite.
void ShadowRecordCommit(ShadowDescr* s)
{
    DESCR_TAB_STATE* dts = Dts();
    CommitEntries(dts, KindOf(s->uSelector), s->uSelector >> 3, s->uGuestCopy);
    ClipListTest(dts, s, s->uGuestCopy);
}

void ShadowDescriptorRange(u32 kind, const u64* p, u32 first, u32 last, u32 page, DescrPageInfo* info)
{
    DESCR_TAB_STATE* dts = Dts();
    const u32 vcpu = Vcpu();
    if (MonState.Param.isWin9xGuestOs && !info)
        info = AllocateDescrPageInfo((u16)(first * 8 | kind << 2), page);
    const u32 userPair = MonState.Vcpu[vcpu].auMonGdtNumber[3];
    for (u32 i = first; i <= last && i < DESCR_TAB_ENTRIES; i++) {
        const u64 d = p[i - first];
        ShadowDescr* s = dts->aShadow[i][kind];
        if (!(d & DESCR_PRESENT) || !CodeOrData(d)) {
            if (userPair == 0)
                continue;
            // With info given, the page record is kept even when its last record goes, because
            // later entries of this loop may still attach to it.
            if (s && s != &g_NullShadowDescr)
                ReleaseShadowDescr(s, info != nullptr);
            WithdrawEntry(dts, userPair, kind, i, d);
            continue;
        }
        if (s) {
            s->uGuestCopy = d;
        } else {
            DescrPageInfo* at = info ? info : AllocateDescrPageInfo((u16)(i * 8 | kind << 2), page);
            s = NewRecord(dts, kind, i, d, at);
        }
        ShadowRecordCommit(s);
    }
}

void ShadowDescriptorTable(u32 kind)
{
    DESCR_TAB_STATE* dts = Dts();
    const u32 vcpu = Vcpu();
    const RegsVTable* r = g_pRegsVTable;
    if (!dts || dts->nMonTables == 0)
        return;
    u64 base;
    u32 first, count;
    if (kind == DESCR_KIND_GDT) {
        base = r->GetGdtrBase(vcpu);
        count = (u32)((r->GetGdtrLimit(vcpu) + 1) / 8);
        // The largest GDT, limit 0xFFFF, has 8192 entries and is cut to 8172, so the monitor's own
        // descriptors are not overwritten.
        if (count > MON_DESCR_FIRST_INDEX)
            count = MON_DESCR_FIRST_INDEX;
        // GDT entry 0 is the null descriptor and is skipped; LDT entry 0 is usable (selector 4),
        // so that scan starts at 0.
        first = 1;
    } else {
        if (!r->GetLdtrValid(vcpu))
            return;
        base = r->GetLdtrBase(vcpu);
        count = (u32)((r->GetLdtrLimit(vcpu) + 1) / 8);
        if (count > DESCR_TAB_ENTRIES)
            count = DESCR_TAB_ENTRIES;
        first = 0;
    }
    if (base & 7)
        OutputToLog(0, "PANIC@45.12(%u,0x%x)", kind, (u32)base);

    u32 i = first;
    while (i < count) {
        const u64 at = base + (u64)i * 8;
        const u64 pageEnd = (at | (PAGE_SIZE - 1)) + 1;
        // Possible only with a base that is not 8-byte aligned: a descriptor at page offset 0xFFC
        // ends at 0x1004. The two pages need not be adjacent in physical memory, so one mapping
        // cannot serve it.
        if (at + 8 > pageEnd) {
            // A descriptor across the page end is read on its own.
            u64 d;
            const u64 page = LinearToPhysPage(at, 0);
            if (page != LIN_PHYS_NO_PAGE && ReadGuestLinear(at, &d, 8) == 0)
                ShadowDescriptorRange(kind, &d, i, i, (u32)page, nullptr);
            i++;
            continue;
        }
        // Counts whole descriptors up to the page end: with an aligned base and i = 1, 0xFF8 / 8 =
        // 511 remain, so last is 511 and the next round starts on a new page.
        u32 last = i + (u32)((pageEnd - at) / 8) - 1;
        if (last >= count)
            last = count - 1;
        const u64 page = LinearToPhysPage(at, 0);
        const u8* map = page == LIN_PHYS_NO_PAGE ? nullptr : (const u8*)PhyPageCacheMapPage((u32)page, 0);
        // Entries on a page that cannot be mapped are passed over; MapGuestDescriptor can still
        // shadow them when guest code uses them.
        if (map)
            ShadowDescriptorRange(kind, (const u64*)(map + (at & (PAGE_SIZE - 1))), i, last, (u32)page, nullptr);
        i = last + 1;
    }
}

u32 MonGdtCreate(u32 cpl)
{
    const u32 vcpu = Vcpu();
    DESCR_TAB_STATE* dts = Dts();
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    if (vs->auMonGdtNumber[cpl] != 0)
        MON_ABORT("PANIC@45.1(%u,%d)", cpl, vs->auMonGdtNumber[cpl]);
    if (dts->nMonTables > 3)
        MON_ABORT("PANIC@45.2(%u/%u)", dts->nMonTables, MON_DESCR_TABLE_PAIRS - 1);
    const u32 n = dts->nMonTables + 1;
    // The pair's number, ring and count must be set before the fill: ShadowDescriptorTable returns
    // at once while nMonTables is 0, and CommitEntries reads all three to choose its targets.
    vs->auMonGdtNumber[cpl] = n;
    dts->aRingOfMonTable[n] = (OneTableForAllRings() || bReSysctlOpt) ? 0 : cpl;
    dts->nMonTables = n;
    if (n == 1) {
        dts->bShadowLdt = 1;
        ShadowDescriptorTable(DESCR_KIND_GDT);
        ShadowDescriptorTable(DESCR_KIND_LDT);
        return n;
    }
    for (u32 kind = 0; kind < 2; kind++) {
        // The records already hold every shadowed descriptor, so a later pair is filled from them
        // by its own ring's rules, leaving the existing pairs untouched.
        for (ListLink* l = dts->aDescrPageLists[kind].pNext; l != &dts->aDescrPageLists[kind]; l = l->pNext) {
            DescrPageInfo* p = LIST_ELEMENT(l, DescrPageInfo, PageListLink);
            for (ListLink* r = p->Records.pNext; r != &p->Records; r = r->pNext) {
                ShadowDescr* s = LIST_ELEMENT(r, ShadowDescr, PageLink);
                ShadowSlotWrite(n, dts->aRingOfMonTable[n], kind, s->uSelector >> 3, s->uGuestCopy);
            }
        }
    }
    return n;
}

ShadowDescr* MapGuestDescriptor(u16 sel, u32 npVector)
{
    const u32 vcpu = Vcpu();
    DESCR_TAB_STATE* dts = Dts();
    const u32 index = sel >> 3, kind = KindOf(sel);
    if (!(sel & 0xFFFC))
        MON_ABORT("PANIC@45.9");
    if (dts->aShadow[index][kind])
        MON_ABORT("PANIC@45.25(0x%hx)", sel);

    u64 d;
    u32 page;
    GuestFaultInfo fault;
    // The code below relies on the raising calls not returning; d and page are meaningful only
    // after a successful read.
    if (!ReadGuestDescriptor(sel, &d, &page, &fault))
        RaiseFault(&fault);
    // The slot was empty before the read, so a record found now was made during it. Making another
    // would overwrite the slot and orphan the first.
    if (ShadowDescr* s = dts->aShadow[index][kind])
        return s;
    if (!CodeOrData(d)) {
        if (MonState.Vcpu[vcpu].SregMod.uNativeMask & (1u << SEG_CS))
            return nullptr;
        RaiseException(VEC_GP, sel & 0xFFFC);
    }
    const u32 dpl = DescrDpl(d), rpl = sel & 3, cpl = GetGuestCpl(vcpu);
    const bool conforming = (DescrType(d) & (ACC_CODE | ACC_CONFORMING)) == (ACC_CODE | ACC_CONFORMING);
    // Needs DPL >= max(CPL, RPL) unless the code is conforming: selector 0x2B (RPL 3) on a DPL-0
    // segment faults with error code 0x28. Tested before the present bit, so a privilege failure
    // takes precedence over npVector.
    if (!conforming && (rpl > dpl || cpl > dpl)) {
        OutputToLog(0, "[MapGuestDescriptor]\tPriviledge level exception (Sel=0x%x, RPL=%u & CPL=%u must be <= DPL(%u))",
                    sel, rpl, cpl, dpl);
        OutputToLog(0, "PANIC@45.11(0x%x,%u,%u,%u)", sel, rpl, cpl, dpl);
        RaiseException(VEC_GP, sel & 0xFFFC);
    }
    if (!(d & DESCR_PRESENT))
        RaiseException(npVector, sel & 0xFFFC);
    // The monitor's own descriptors sit at these indexes: the instruction
    // is emulated through the guest's table instead.
    if (MonitorIndex(sel))
        return nullptr;
    ShadowDescr* s = NewRecord(dts, kind, index, d, AllocateDescrPageInfo(sel, page));
    ShadowRecordCommit(s);
    return s;
}

ShadowDescr* FindShadowDescriptor(u16 sel)
{
    const DESCR_TAB_STATE* dts = Dts();
    // Selectors 0 to 3 are null whatever their RPL; 4 is already LDT entry 0.
    if (!dts || !(sel & 0xFFFC))
        return nullptr;
    return dts->aShadow[sel >> 3][KindOf(sel)];
}

ShadowDescr* MapSegRegDescriptor(u32 seg)
{
    const u32 vcpu = Vcpu();
    DESCR_TAB_STATE* dts = Dts();
    const u16 sel = MonStateShare[vcpu].aSegRegSels[seg];
    if (!(sel & 0xFFFC))
        return &g_NullShadowDescr;
    if (MonitorIndex(sel))
        return nullptr;
    // The cache, not the guest's table, is the source: a loaded register keeps its descriptor even
    // if the guest has since rewritten the table entry.
    const u64 cached = SegCacheGet(vcpu, seg)->Descr64[0];
    const u32 index = sel >> 3, kind = KindOf(sel);
    ShadowDescr* s = dts->aShadow[index][kind];
    if (s) {
        s->uGuestCopy = cached;
        LookasideTouchPage(s);
    } else {
        s = NewRecord(dts, kind, index, cached, AllocateDescrPageInfo(sel, ~0u));
    }
    ShadowRecordCommit(s);
    return s;
}

u32 RemapSegRegDescriptor(u32 seg)
{
    const u32 vcpu = Vcpu();
    DESCR_TAB_STATE* dts = Dts();
    const MON_STATE_SHARE* share = &MonStateShare[vcpu];
    const u16 sel = share->aSegRegSels[seg];
    if (!(sel & 0xFFFC))
        return 1;
    if (MonitorIndex(sel))
        return 0;
    const u64 cached = SegCacheGet(vcpu, seg)->Descr64[0];
    const u32 index = sel >> 3, kind = KindOf(sel);
    ShadowDescr* s = dts->aShadow[index][kind];
    if (s && s->uGuestCopy != cached) {
        // Selectors are compared without RPL, so 0x18 and 0x1B match. A stale record is kept when
        // CS or SS uses its selector and released otherwise.
        const bool stack = ((sel ^ share->aSegRegSels[SEG_CS]) & 0xFFFC) == 0 ||
                           ((sel ^ share->aSegRegSels[SEG_SS]) & 0xFFFC) == 0;
        if (stack) {
            LookasideTouchPage(s);
        } else {
            ReleaseShadowDescr(s, 0);
            s = nullptr;
        }
    }
    CommitEntries(dts, kind, index, cached);
    if (s) {
        ClipListTest(dts, s, s->uGuestCopy);
        s->uGuestCopy = cached;
    } else {
        // With no record behind them, the entries just written are made not present in every pair,
        // so the next guest load of the selector faults instead of using an untracked copy.
        ClearPresentEverywhere(dts, sel);
    }
    return 1;
}

} // namespace Mon
