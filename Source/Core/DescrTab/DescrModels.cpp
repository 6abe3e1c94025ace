// Segment models and the model descriptors, each VCPU's descriptor-table
// start-up, the clipping of segments below the monitor area and the
// switch of CS, SS and the monitor tables on fast system calls.
#include "Core/DescrTab/DescrTab.h"

#include "Diag.h"
#include "Core/Paging/EM64Paging.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/LowLevel.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/MonLinSpace.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Core/MonitorStructures.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Pool/Dmm.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Pool/Lookaside.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Cpu-64\\DescrTab"

namespace Mon {

DESCRIPTOR_INFO DescriptorModels[5];

namespace {

constexpr u32 MON_DESCR_TABLE_BYTES = DESCR_TAB_ENTRIES * 8;
constexpr u32 NATIVE_DESCR_BYTES = 0x21000;
constexpr u16 MON_GDT_IMAGE_LIMIT = 0xFFFF;
constexpr u32 SEG_ALL = 0x3F;
constexpr u32 SHADOW_RECORDS_KEPT = 64;
constexpr u8 LIST_SHADOW_DESCR = 1, LIST_DESCR_PAGE = 2, LIST_DESCR_CTX = 3;
static_assert(sizeof(DESCR_TAB_STATE) <= NATIVE_DESCR_BYTES, "the state fits its buffer");

// Base 0 and limit field 0xFFFFF in 4 KB units, with the D/B bit set; access byte 0x9B gives
// 0x00CF9B000000FFFF.
constexpr u64 FlatDescr(u32 access) { return 0xFFFFull | (u64)access << 40 | 0xCFull << 48; }

void SetModel(DESCRIPTOR_INFO* d, u64 raw, u64 limit, u32 valid)
{
    *d = {{raw, 0}, 0, limit, valid};
}

u32 LimitField(u64 d) { return (u32)(d & 0xFFFF) | (u32)((d >> 48) & 0xF) << 16; }

void SetLimitField(u64* d, u32 limit)
{
    *d = (*d & ~0x000F00000000FFFFull) | (limit & 0xFFFF) | (u64)((limit >> 16) & 0xF) << 48;
}

// Type bits 3 and 2 equal to 01 mean data, not code, that expands down: its valid offsets lie
// above the limit instead of below it.
bool ExpandDownData(u64 d) { return (d & DESCR_S) && (DescrType(d) & 0xC) == 0x4; }

u32 DescrBase32(u64 d) { return (u32)((d >> 16) & 0xFFFFFF) | (u32)(d >> 56) << 24; }

// The loaded table entry of a record.
u64* LoadedEntry(DESCR_TAB_STATE* dts, const ShadowDescr* s)
{
    u64* table = (s->uSelector & 4) ? dts->pCurMonTables->pLdt : dts->pCurMonTables->pGdt;
    return &table[s->uSelector >> 3];
}

// Rewrites the loaded entries of the records on ClipList for the coming privilege level. CPL 3
// gets the limit from the saved guest copy, while other levels get it cut at the monitor area.
void ReclipList(DESCR_TAB_STATE* dts, u32 cpl)
{
    for (ListLink* l = dts->ClipList.pNext; l != &dts->ClipList; l = l->pNext) {
        const ShadowDescr* s = LIST_ELEMENT(l, ShadowDescr, ClipLink);
        u64* e = LoadedEntry(dts, s);
        if (cpl == 3) {
            const u64 g = s->uGuestCopy;
            u32 bytes = LimitField(g);
            // Convert through bytes, as the G bits of the guest copy and of the loaded entry are
            // tested separately. A guest limit field of 0xFFFFF with G set becomes 0xFFFFFFFF.
            if (g & DESCR_G)
                bytes = ExpandDownData(g) ? bytes << 12 : (bytes << 12) | 0xFFF;
            SetLimitField(e, (*e & DESCR_G) ? bytes >> 12 : bytes);
        } else {
            if (!(*e & DESCR_PRESENT))
                MON_ABORT("PANIC@45.3(0x%llx)", (unsigned long long)*e);
            ClipDescriptorBelowMonitor(e);
        }
    }
}

void CopyModel(VCPU_MONITOR_STATE* vs, u32 model)
{
    const SEG_MODEL& m = SegModelTable[model];
    vs->SregMod.uModelNo = m.uModelNo;
    vs->SregMod.uFlags = m.uFlags;
    vs->SregMod.uNativeMask = m.uNativeMask;
    vs->SregMod.uEmulateMask = m.uEmulateMask;
}

// The cached descriptor of CS or SS from the shadow record of its selector,
// or from the guest table when the record is gone.
void CacheFromShadow(u32 vcpu, u32 seg)
{
    DESCRIPTOR_INFO* d = &MonStateShare[vcpu].aSegRegDescrs[seg];
    const u16 sel = MonStateShare[vcpu].aSegRegSels[seg];
    const DESCR_TAB_STATE* dts = g_apDescrTabState[vcpu];
    const ShadowDescr* s = dts->aShadow[sel >> 3][(sel >> 2) & 1];
    u64 raw[2] = {0, 0};
    // Selectors 0 to 3 are null and must not match the null record kept at GDT index 0.
    if (s && (sel & 0xFFFC)) {
        raw[0] = s->uGuestCopy;
    } else if (!(sel & 0xFFFC) || !LoadDescriptor(sel, raw, VEC_GP, 1)) {
        return;
    }
    d->Descr64[0] = raw[0];
    d->Descr64[1] = 0;
    GatherDescriptorInfo(d);
}

} // namespace

void DescrTabInitVcpu(u32 v, DESCR_TAB_STATE* dts, u8* tables)
{
    memset(dts, 0, sizeof *dts);
    for (u32 i = 0; i < MON_DESCR_TABLE_PAIRS; i++) {
        u8* pair = tables + i * MON_DESCR_TABLE_STRIDE;
        dts->aMonTables[i] = {(u64*)pair, (u64*)(pair + MON_DESCR_TABLE_BYTES)};
    }
    LookasideInit(&dts->DescrPageInfoPool, sizeof(DescrPageInfo), LIST_DESCR_PAGE, nullptr, 0, 0, DMM_POOL_GENERAL, 8);
    // This pool alone has a reclaim callback: records go back through ReleaseShadowDescr, so that
    // tables and lists let go of them first.
    LookasideInit(&dts->ShadowDescrPool, sizeof(ShadowDescr), LIST_SHADOW_DESCR, ReclaimShadowDescr,
                  SHADOW_RECORDS_KEPT, 0, DMM_POOL_GENERAL, 8);
    LookasideInit(&dts->DescrPageCtxPool, sizeof(ListLink), LIST_DESCR_CTX, nullptr, 0, 0, DMM_POOL_GENERAL, 8);
    ListInit(&dts->ClipList);
    ListInit(&dts->aDescrPageLists[0]);
    ListInit(&dts->aDescrPageLists[1]);
    // Pair 0 is not filled here. In the others the GDT is emptied just below
    // MON_DESCR_FIRST_INDEX, its remaining entries keeping what the buffer held, while the LDT is
    // emptied in full.
    for (u32 n = 1; n <= 3; n++) {
        for (u32 i = 0; i < MON_DESCR_FIRST_INDEX; i++)
            dts->aMonTables[n].pGdt[i] = MON_EMPTY_DESCR;
        for (u32 i = 0; i < DESCR_TAB_ENTRIES; i++)
            dts->aMonTables[n].pLdt[i] = MON_EMPTY_DESCR;
    }
    dts->aShadow[0][DESCR_KIND_GDT] = &g_NullShadowDescr;
    dts->pCurMonTables = &dts->aMonTables[0];
    g_apDescrTabState[v] = dts;

    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[v];
    MON_STATE_SHARE* share = &MonStateShare[v];
    share->uGuestGdtBase = share->uGuestLdtBase = 0;
    share->uGuestGdtLimit = share->uGuestLdtLimit = 0;
    for (u32 i = 0; i < 4; i++)
        vs->auMonGdtNumber[i] = 0;
    vs->uMonGdtIndex = 0;
    for (u32 i = 0; i < MON_DESCR_TABLE_PAIRS; i++)
        vs->aMonGdtImage[i] = {MON_GDT_IMAGE_LIMIT, (u64)(uptr)dts->aMonTables[i].pGdt};

    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[v];
    cpu->uSegSelLoadedMask = cpu->uSegDescrLoadedMask = cpu->uSegModifiedMask = SEG_ALL;
    CopyModel(vs, SEG_MODEL_EMULATED);
    if (vs->pGuestFrame) {
        SetFrameSlots(vs, 0);
        vs->SregMod.apSelectorSlot[SEG_CS] = &vs->pGuestFrame->Cs;
        vs->SregMod.apSelectorSlot[SEG_SS] = &vs->pGuestFrame->Ss;
        const u32 rpl = MonState.Param.uReRingComp ? 3 : 1;
        for (u32 seg = 0; seg < SEG_COUNT; seg++)
            *vs->SregMod.apSelectorSlot[seg] = (u16)(SHADOW_SELECTOR_FIRST + 8 * seg) | rpl;
    }
}

u32 DescrModelsInit()
{
    // Model 0 is invalid with limit 0. Models 1 and 2 are flat ring-0 code and data, 3 and 4 the
    // same for ring 3; SetFastSyscallSegs picks them by these indexes.
    SetModel(&DescriptorModels[0], NullSegmentModel.Descr64[0], 0, 0);
    SetModel(&DescriptorModels[1], FlatDescr(0x9B), 0xFFFFFFFF, 1);
    SetModel(&DescriptorModels[2], FlatDescr(0x93), 0xFFFFFFFF, 1);
    SetModel(&DescriptorModels[3], FlatDescr(0xFB), 0xFFFFFFFF, 1);
    SetModel(&DescriptorModels[4], FlatDescr(0xF3), 0xFFFFFFFF, 1);
    g_NullShadowDescr = {MON_EMPTY_DESCR, 0, nullptr, nullptr, {}, {}};
    // Self-linked means on no list, which is the test DropRecord applies to ClipLink.
    ListInit(&g_NullShadowDescr.PageLink);
    ListInit(&g_NullShadowDescr.ClipLink);
    g_uReOpt = SystemFlagGetU32("kernel.re.opt", MonState.Param.bReEnable);

    for (u32 i = 0; i < SEG_MODEL_COUNT; i++) {
        SEG_MODEL* m = &SegModelTable[i];
        if (m->uModelNo != i) {
            OutputToLog(0, "[InitDescriptorsInfo]\tInvalid model number (%u) for index (%u)", m->uModelNo, i);
            return 0;
        }
        m->uNativeMask &= SEG_ALL;
        // Each segment is either native or emulated, never both: a native mask of 0x07 gives an
        // emulated mask of 0x38.
        m->uEmulateMask = ~m->uNativeMask & SEG_ALL;
    }
    return 1;
}

u32 InitDescriptorsInfo()
{
    // The models come first because each VCPU copies one, masks included. A missing buffer ends
    // the loop with 0, the earlier VCPUs being already set up.
    if (!DescrModelsInit())
        return 0;
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        auto* dts = static_cast<DESCR_TAB_STATE*>(MonBufGetAddr(NATIVE_DESCR_MEMORY, v));
        auto* tables = static_cast<u8*>(MonBufGetAddr(DESCR_TAB_MEMORY, v));
        if (!dts || !tables)
            return 0;
        DescrTabInitVcpu(v, dts, tables);
    }
    return 1;
}

// Cuts a segment's limit at the monitor area, which starts at 0xFFC00000, or replaces the segment
// with the null model where that cannot work. The entry must be present, even when protection is
// off, or the monitor aborts.
void ClipDescriptorBelowMonitor(u64* d)
{
    if (!(*d & DESCR_PRESENT))
        MON_ABORT("PANIC@45.3(0x%llx)", (unsigned long long)*d);
    if (!g_uProtectLowMad)
        return;
    const u32 base = DescrBase32(*d);
    // Lowering the limit of an expand-down segment would enlarge it, and a base in the monitor
    // area leaves no room at all.
    if (ExpandDownData(*d) || base >= 0xFFC00000) {
        *d = NullSegmentModel.Descr64[0];
        return;
    }
    u32 bytes = LimitField(*d);
    if (*d & DESCR_G)
        bytes = (bytes << 12) | 0xFFF;
    // Highest offset whose address is still below the area. A flat segment with base 0 gets
    // 0xFFBFFFFF, stored as 0xFFBFF in 4 KB units.
    const u32 room = 0xFFBFFFFF - base;
    if (bytes > room)
        bytes = room;
    SetLimitField(d, (*d & DESCR_G) ? bytes >> 12 : bytes);
}

// Tells whether a segment would be lost to clipping rather than shortened. One that starts lower
// and merely runs into the area gives 0, as do system descriptors.
u32 DescriptorHitsMonitorArea(const DESCRIPTOR_INFO* d)
{
    const u64 raw = d->Descr64[0];
    if (!g_uProtectLowMad || !(raw & DESCR_S))
        return 0;
    return ExpandDownData(raw) || DescrBase32(raw) > 0xFFBFFFFF ? 1 : 0;
}

void ReclipShadowDescriptors(u32 cpl)
{
    DESCR_TAB_STATE* dts = g_apDescrTabState[GetCurrentVcpuNumber()];
    if (dts && g_uProtectLowMad)
        ReclipList(dts, cpl);
}

// Sets the segment model and the cached CS and SS for the target level of a fast system call, and
// returns the previous model number. With fromMsr the segments are flat; without it, mode 3 takes
// them from the selectors already stored and other modes leave them alone.
u32 SetFastSyscallSegs(u32 mode, u32 fromMsr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    MON_STATE_SHARE* share = &MonStateShare[vcpu];
    const u32 previous = vs->SregMod.uModelNo;
    u32 model;
    if (!fromMsr) {
        if (mode == 3) {
            CacheFromShadow(vcpu, SEG_CS);
            CacheFromShadow(vcpu, SEG_SS);
            model = SEG_MODEL_NATIVE_CPL3;
        } else {
            model = SEG_MODEL_PROTECTED;
        }
    } else {
        const u16 sysCs = (u16)g_pRegsVTable->GetSysenterCs(vcpu);
        if (mode == 3) {
            share->aSegRegDescrs[SEG_CS] = DescriptorModels[3];
            share->aSegRegDescrs[SEG_SS] = DescriptorModels[4];
            model = SEG_MODEL_NATIVE_CPL3;
        } else {
            share->aSegRegSels[SEG_CS] = sysCs;
            share->aSegRegSels[SEG_SS] = (u16)(sysCs + 8);
            share->aSegRegDescrs[SEG_CS] = DescriptorModels[1];
            share->aSegRegDescrs[SEG_SS] = DescriptorModels[2];
            model = SEG_MODEL_PROTECTED;
        }
    }
    CopyModel(vs, model);
    // Just the emulated segments count as cached; a native one has to be loaded again before its
    // cached copy is used.
    cpu->uSegDescrLoadedMask = cpu->uSegSelLoadedMask = vs->SregMod.uEmulateMask;
    cpu->uSegModifiedMask = 0;

    // GS comes after CopyModel because SegRegMoveToEmulation changes the masks that CopyModel
    // would overwrite.
    if (!(share->aSegRegSels[SEG_GS] & 0xFFFC)) {
        share->aSegRegDescrs[SEG_GS] = NullSegmentModel;
    } else if (!RemapSegRegDescriptor(SEG_GS)) {
        // A GS the monitor's tables cannot hold natively is emulated.
        SegRegMoveToEmulation(vcpu, SEG_GS);
    }
    return previous;
}

void FastSwitchSegModel(u32 cpl, u32 oldModel)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    DESCR_TAB_STATE* dts = g_apDescrTabState[vcpu];
    const bool ringComp = MonState.Param.uReRingComp != 0;
    const u32 n = vs->auMonGdtNumber[ringComp ? cpl : 0];
    vs->uGuestCodeExecMode = cpl == 3 ? 3 : 0;
    vs->bReActive = cpl != 3;
    vs->uModeCheckReq = 0;
    // Logged before uMonGdtIndex changes, since the record holds both the old and the new table
    // number. Model numbers must fit in the low four bits.
    EventTraceAdd(vcpu, FastSwitchTraceFormat, oldModel | (u64)(cpl != 3) << 4 | (u64)vs->uMonGdtIndex << 6,
                  vs->SregMod.uModelNo | 0x10 | (u64)n << 6);
    if (ringComp) {
        vs->uMonGdtIndex = n;
        dts->pCurMonTables = &dts->aMonTables[n];
        if (HyperswitchMonContext* ctx = g_apMonContext[vcpu])
            ctx->Gdtr = vs->aMonGdtImage[n];
        RingCompLoadRoot(vcpu, cpl == 3);
        return;
    }
    // DPL 1 lets ring-1 guest kernel code load this selector; DPL 0 keeps it from ring 3 while
    // user code runs.
    u64* reData = &dts->aMonTables[n].pGdt[RE_DATA_SELECTOR / 8];
    *reData = DescrWithDpl(*reData, cpl == 0 ? 1 : 0);
    ReclipShadowDescriptors(cpl);
}

// Turns a native segment into an emulated one: the cached descriptor goes into the segment's own
// GDT slot of the current pair, and the saved selector is pointed at that slot with the compressed
// ring as RPL.
void SegRegMoveToEmulation(u32 vcpu, u32 seg)
{
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    const u32 bit = 1u << seg;
    const u32 ring = GetCompressedRing(vcpu);
    const DESCRIPTOR_INFO* d = SegCacheGet(vcpu, seg);
    vs->SregMod.uNativeMask &= ~bit;
    vs->SregMod.uEmulateMask |= bit;
    u64* slot = &g_apDescrTabState[vcpu]->aMonTables[vs->uMonGdtIndex].pGdt[SHADOW_SLOT_FIRST + seg];
    *slot = DescrWithDpl(d->Descr64[0], ring);
    // Clipping aborts on an entry that is not present, hence the test.
    if (!(vs->SregMod.uFlags & SEG_MODEL_NO_CLIP) && (*slot & DESCR_PRESENT))
        ClipDescriptorBelowMonitor(slot);
    // A guest outside long mode may have this bit set without meaning, but a processor in long
    // mode would take it for 64-bit code.
    if (!(cpu->Efer & EFER_LMA))
        *slot &= ~DESCR_L_BIT;
    if (u64* frame = vs->SregMod.apSelectorSlot[seg])
        *frame = (u16)(SHADOW_SELECTOR_FIRST + 8 * seg) | ring;
    cpu->uSegSelLoadedMask |= bit;
    cpu->uSegDescrLoadedMask |= bit;
}

void FastSwitchTraceFormat(u64 a, u64 b)
{
    // Bit 4 of a is the new state, and bit 4 of b says that the old one was its opposite: a=0x51
    // with b=0x10 prints 0->1.
    const u32 y = (u32)(a >> 4) & 1;
    const u32 x = (b & 0x10) ? !y : y;
    OutputToLog(LOG_NO_VCPU_PREFIX,
                "RE: (RO) Mode changed. SegModel %u->%u, bRetranslate=%u->%u, bSwToR0=%u->%u, DT=%u->%u ",
                (u32)(a & 0xF), (u32)(b & 0xF), x, y, (u32)(a >> 5) & 1, (u32)(b >> 5) & 1, (u32)(a >> 6),
                (u32)(b >> 6));
}

} // namespace Mon
