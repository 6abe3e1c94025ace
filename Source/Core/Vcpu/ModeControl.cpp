// Guest CPU mode control: CheckMode and the segment-model switch.
#include "Core/Vcpu/ModeControl.h"

#include "Ca/CaMode.h"
#include "Core/HostLink/CheckAsync.h"
#include "Diag.h"
#include "Core/PhysMem/DirectMem.h"
#include "Core/Paging/EM64Paging.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/Guest/FastSysctl.h"
#include "Core/Guest/GuestHacks.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Diag/IrqOff.h"
#include "Core/LowLevel.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonitorStructures.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Diag/TestStat.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Dbg/GuestDebugger.h"
#include "Core/DescrTab/DescrTab.h"
#include "Re/ReMode.h"
#include "SpinLock.h"

#define MON_SOURCE_FILE "Core\\ModeControl"

namespace Mon {

// SwitchSegModel finds a row by its position and records the row's own model number for the next
// comparison, so the two must agree. Bit n of a mask stands for segment n.
SEG_MODEL SegModelTable[SEG_MODEL_COUNT] = {
    {SEG_MODEL_EMULATED, 0, 0, 0},
    {SEG_MODEL_V86, 0, 0x3F, 0},
    {SEG_MODEL_NATIVE_CPL3, SEG_MODEL_MAP_NATIVE, 0x3F, 0},
    {SEG_MODEL_DATA_NATIVE, SEG_MODEL_MAP_NATIVE, 0x39, 0},
    {SEG_MODEL_PROTECTED, SEG_MODEL_MAP_NATIVE, 0x19, 0},
    {SEG_MODEL_HW_ASSIST, SEG_MODEL_REBUILD_ALL | SEG_MODEL_NO_CLIP, 0, 0},
};

namespace {

constexpr u32 SEG_BITS_ALL = (1u << SEG_COUNT) - 1;
constexpr u32 SEG_BITS_DATA = (1u << SEG_ES) | (1u << SEG_DS) | (1u << SEG_FS) | (1u << SEG_GS);

// Bit 42 means conforming in a code descriptor but expand-down in a data descriptor, so it is
// tested together with bit 43.
constexpr u64 DESCR_ACCESS_CONFORMING = 1ull << 42;
constexpr u64 DESCR_ACCESS_CODE = 1ull << 43;

// Real mode and V86 are not built from a CPL and are answered by name; the other modes carry it in
// their low two bits.
u32 CplOfMode(u32 mode)
{
    if (mode == CPU_MODE_RM)
        return 0;
    if (mode == CPU_MODE_V86)
        return 3;
    return mode & 3;
}

u64* MonGdtTable(u32 vcpu, u32 gdt) { return g_apDescrTabState[vcpu]->aMonTables[gdt].pGdt; }

void MakeSegCachesValid(u32 vcpu, u32 mask)
{
    for (u32 seg = 0; seg < SEG_COUNT; seg++)
        if (mask & (1u << seg))
            SegCacheGet(vcpu, seg);
}

} // namespace

void SetFrameSlots(VCPU_MONITOR_STATE* vs, u32 classValue)
{
    // Moves pointers and copies no selector, so what an old slot held is out of reach afterwards;
    // SetFrameLayout therefore makes the data segment caches current first.
    GuestSwitchStack* f = vs->pGuestFrame;
    u64** slot = vs->SregMod.apSelectorSlot;
    if (classValue == EXEC_MODE_CLASS_V86_FRAME) {
        // The processor pushes ES, DS, FS and GS above SS.
        u64* above = &f->Ss + 1;
        slot[SEG_ES] = &above[0];
        slot[SEG_DS] = &above[1];
        slot[SEG_FS] = &above[2];
        slot[SEG_GS] = &above[3];
    } else {
        slot[SEG_ES] = &f->uEs;
        slot[SEG_DS] = &f->uDs;
        slot[SEG_FS] = &f->uFs;
        slot[SEG_GS] = &f->uGs;
    }
}

namespace {

// The mode-change trace packs the translator flag and the GDT beside the
// model.
u64 TraceWord(u32 model, u32 flag, u32 gdt) { return model | (flag & 1) << 4 | (u64)gdt << 5; }

// Installs a segment model and monitor GDT (for CheckMode and
// ApplySegModel): the emulated segments get shadow slots, the native ones
// their guest selectors, the translator's selectors follow the compressed
// ring, and the switch is traced.
void SwitchSegModel(u32 vcpu, u32 gdt, u32 model, u32 toggled, u32 request)
{
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    MON_STATE_SHARE* share = &MonStateShare[vcpu];
    const u32 oldModel = vs->SregMod.uModelNo;
    const u32 oldGdt = vs->uMonGdtIndex;
    const u32 ring = GetCompressedRing(vcpu);

    if (model != oldModel || gdt != oldGdt) {
        // Works on a copy, so that adjustments for this VCPU's null selectors stay out of the
        // shared table.
        SEG_MODEL cand = SegModelTable[model];
        SregModEmulateNullSels(vcpu, &cand);
        u32 emulated = cand.uEmulateMask, native = cand.uNativeMask;
        // Within one GDT, segments that keep their treatment need no rewrite: a native mask of
        // 0x3F after 0x39 leaves 0x06. ChangeMode runs with MODE_CHECK_RECOMPUTE set, so this
        // shortcut serves ApplySegModel.
        if (!(vs->SregMod.uFlags & SEG_MODEL_REBUILD_ALL) && gdt == oldGdt && !(request & MODE_CHECK_RECOMPUTE)) {
            emulated &= ~vs->SregMod.uEmulateMask;
            native &= ~vs->SregMod.uNativeMask;
        }
        // The old GDT is filled even when gdt differs; the copy further down carries these shadow
        // slots into the new table.
        u64* table = MonGdtTable(vcpu, oldGdt);
        for (u32 bits = emulated; bits; bits &= bits - 1) {
            u32 seg = (u32)__builtin_ctz(bits);
            if (seg >= SEG_COUNT)
                AbortRaw("Emulation\\Cpu-64\\SegmentOps", __LINE__, "PANIC@80.8(%d)", seg);
            const DESCRIPTOR_INFO* d = SegCacheGet(vcpu, seg);
            // Guest ring 0 code runs at a higher ring, so DPL 0 becomes 1 while 1 to 3 stay; under
            // ring compression each shadow gets DPL 3.
            u32 dpl = MonState.Param.uReRingComp ? 3 : DescrDpl(d->Descr64[0]);
            u64* slot = &table[SHADOW_SLOT_FIRST + seg];
            *slot = DescrWithDpl(d->Descr64[0], dpl < 1 ? 1 : dpl);
            if (!(cand.uFlags & SEG_MODEL_NO_CLIP) && (share->aSegRegSels[seg] & 0xFFFC))
                ClipDescriptorBelowMonitor(slot);
            // Outside long mode the bit has no meaning to the guest, but the processor under a
            // 64-bit monitor would take it for 64-bit code.
            if (!(cpu->Efer & EFER_LMA))
                *slot &= ~DESCR_L_BIT;
            *vs->SregMod.apSelectorSlot[seg] = (u16)(SHADOW_SELECTOR_FIRST + 8 * seg) | ring;
        }
        u32 unshadowable = 0;
        for (u32 bits = native; bits; bits &= bits - 1) {
            u32 seg = (u32)__builtin_ctz(bits);
            if (cand.uFlags & SEG_MODEL_MAP_NATIVE) {
                bool shadowed = (seg == SEG_CS || seg == SEG_SS || bReSysctlOpt) ? MapSegRegDescriptor(seg) != nullptr
                                                                                 : RemapSegRegDescriptor(seg) != 0;
                if (!shadowed)
                    unshadowable |= 1u << seg;
            }
            // The selector in aSegRegSels can be relied on once the cache entry is current, hence
            // this call before it is read.
            SegCacheGet(vcpu, seg);
            *vs->SregMod.apSelectorSlot[seg] = share->aSegRegSels[seg];
        }
        // The slots of emulated segments now hold monitor selectors, so the guest's values live in
        // the cache and must count as loaded, not be fetched from the frame again.
        cpu->uSegSelLoadedMask |= cand.uEmulateMask;
        cpu->uSegDescrLoadedMask |= cand.uEmulateMask;
        cpu->uSegModifiedMask &= ~(cand.uEmulateMask | cand.uNativeMask);
        vs->SregMod.uModelNo = cand.uModelNo;
        vs->SregMod.uFlags = cand.uFlags;
        vs->SregMod.uNativeMask = cand.uNativeMask;
        vs->SregMod.uEmulateMask = cand.uEmulateMask;
        // Put off until SregMod describes the new model, so that the move starts from the new
        // masks and not the old ones.
        for (u32 bits = unshadowable; bits; bits &= bits - 1)
            SegRegMoveToEmulation(vcpu, (u32)__builtin_ctz(bits));
    }

    if (toggled || gdt != oldGdt) {
        u64* table = MonGdtTable(vcpu, gdt);
        // While the translator is active its data segment takes the guest's ring, otherwise DPL 0.
        // Dividing the selector by 8 drops RPL and TI and leaves the table index.
        u64* reData = &table[RE_DATA_SELECTOR / 8];
        *reData = DescrWithDpl(*reData, vs->bReActive ? ring : 0);
        if (gdt != oldGdt) {
            const u64* old = MonGdtTable(vcpu, oldGdt);
            for (u32 seg = 0; seg < SEG_COUNT; seg++) {
                u64 d = old[SHADOW_SLOT_FIRST + seg];
                // Slots of segments that are not emulated are carried over as not present, so
                // loading a leftover shadow selector faults instead of reaching an old descriptor.
                table[SHADOW_SLOT_FIRST + seg] =
                    (vs->SregMod.uEmulateMask & (1u << seg)) ? DescrWithDpl(d, ring) : d & ~DESCR_PRESENT;
            }
            table[RE_CODE_SELECTOR / 8] = DescrWithDpl(old[RE_CODE_SELECTOR / 8], ring);
            vs->uMonGdtIndex = gdt;
            g_apDescrTabState[vcpu]->pCurMonTables = &g_apDescrTabState[vcpu]->aMonTables[gdt];
            // Changes the saved image; CheckMode later notices the new base and loads it into the
            // processor.
            if (HyperswitchMonContext* ctx = g_apMonContext[vcpu])
                ctx->Gdtr = vs->aMonGdtImage[gdt];
        }
    }

    EventTraceAdd(vcpu, ModeChangeTraceFormat, TraceWord(oldModel, vs->bReActive, oldGdt),
                  TraceWord(vs->SregMod.uModelNo, toggled, vs->uMonGdtIndex));
}

// The ring-compression switch of the page-table root between guest CPL 3
// and the other CPLs.
void SwitchRingCompRoot(u32 vcpu, u32 cpl)
{
    if (!MonState.Param.bReEnable) {
        RSpinLock* lock = &MonState.PagingCache.PagingCacheLock;
        RSpinLockAcquire(lock, "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\ModeControl:292");
        PagingActivateVcpuRoot();
        RSpinLockRelease(lock, "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\ModeControl:294");
        return;
    }
    // CPL 3 alone is not enough for the user view: with paging off the guest has no user and
    // supervisor pages to tell apart.
    u32 userView = cpl == 3 && (g_pRegsVTable->GetCr0(vcpu) & GUEST_CR0_PG);
    RingCompLoadRoot(vcpu, userView);
}

// Recomputes the guest's CPU mode and installs the segment model, monitor
// GDT and translator state that go with it; false when it leaves the mode
// as it was (64-bit code while a suspend is in progress).
bool ChangeMode(u32 vcpu, u32 request)
{
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    GuestSwitchStack* frame = vs->pGuestFrame;
    const MonParamData& p = MonState.Param;
    const u32 oldWord = vs->uGuestCodeExecMode;
    const u32 oldMode = oldWord & CPU_MODE_MASK;
    const u32 oldClass = oldWord & EXEC_MODE_CLASS_MASK;
    u32 re = ReCanRun();
    vs->uModeSwitchCount++;
    vs->bReloadAllSegs = 0;

    u32 model, gdt = 0;
    const u64 rflags = g_pRegsVTable->GetRflags(vcpu);
    if (rflags & RFLAGS_VM) {
        TestStatModeSwitch(oldMode, CPU_MODE_V86);
        // V86 may be entered from ring 0 protected mode or continued from V86; a change from
        // another mode aborts. Real mode below follows the same pattern.
        if (oldMode == CPU_MODE_PM0)
            frame->Eflags |= RFLAGS_VM;
        else if (oldMode != CPU_MODE_V86)
            MON_ABORT("PANIC@31.2(%u)", oldMode);
        vs->uGuestCodeExecMode = EXEC_MODE_V86;
        model = SEG_MODEL_V86;
    } else if (!(g_pRegsVTable->GetCr0(vcpu) & CR0_PE)) {
        TestStatModeSwitch(oldMode, CPU_MODE_RM);
        if (oldMode != CPU_MODE_PM0 && oldMode != CPU_MODE_RM)
            MON_ABORT("PANIC@31.3(%u)", oldMode);
        // A recompute that finds real mode again gives SmartAppAdmit a fresh counter and budget.
        if (oldMode == CPU_MODE_RM) {
            vs->uSmartAppCounter = 0;
            vs->uSmartAppBudget = SMART_APP_BUDGET;
        }
        vs->uGuestCodeExecMode = CPU_MODE_RM;
        model = SEG_MODEL_EMULATED;
    } else {
        const bool lma = (cpu->Efer & EFER_LMA) != 0;
        if (lma && (SegCacheGet(vcpu, SEG_CS)->Descr64[0] & DESCR_L_BIT)) {
            // With a suspend pending the mode is left alone, and CheckMode returns with its
            // request bits still set, so the next call takes them up again. Without one, 64-bit
            // code ends in the abort below.
            volatile u64* events = AsyncEventWord();
            if (events && (AtomicRead64(events) & ASYNC_EVENT_SUSPEND))
                return false;
            TestStatModeSwitch(oldMode, GetGuestCpl(vcpu) | CPU_MODE_LM0);
            MON_ABORT("PANIC@31.4");
        }
        const u32 cpl = GetGuestCpl(vcpu);
        TestStatModeSwitch(oldMode, cpl);
        if (g_VtxSwitch == VTX_SWITCH_DEFAULT) {
            MakeSegCachesValid(vcpu, SEG_BITS_ALL);
            vs->bReloadAllSegs = VtxCheckSegmentsOnModeChange() == 0;
        }
        // In these two cases one GDT serves every CPL, otherwise the CPL selects its own. A number
        // of 0 means none is recorded yet, so one is created; the real-mode and V86 paths stay on
        // GDT 0.
        u32 index = ((!p.uReRingComp && p.uSmartAppAccel == 1) || bReSysctlOpt) ? 0 : cpl;
        gdt = vs->auMonGdtNumber[index];
        if (gdt == 0) {
            gdt = MonGdtCreate(index);
            if (AtomicReadRelaxed(&p.bFullLdtMap) && cpl == 3 && g_apDescrTabState[vcpu]->bShadowLdt)
                ShadowDescriptorTable(1);
        }
        if (oldMode == CPU_MODE_V86)
            frame->Eflags &= ~RFLAGS_VM;
        else if (oldMode == 6 || oldMode == 7)
            MON_ABORT("PANIC@31.5(%u,%u)", oldMode, cpl);
        // The root depends on CPL 3 against the rest, so going from CPL 0 to 1 keeps it, while 3
        // to 0 switches it.
        if (p.uReRingComp && (CplOfMode(oldMode) == 3) != (cpl == 3))
            SwitchRingCompRoot(vcpu, cpl);
        if (oldMode >= CPU_MODE_LM0)
            MakeSegCachesValid(vcpu, SEG_BITS_ALL);
        vs->uGuestCodeExecMode = lma ? cpl | CPU_MODE_CM0 : cpl;
        // Level 1 admits all CPL 3 code; from level 2 on SmartAppAdmit decides, and it may spend
        // budget, so the CPL is tested first. Code admitted here runs with the translator off.
        if (cpl == 3 && (p.uSmartAppAccel == 1 || (p.uSmartAppAccel >= 2 && SmartAppAdmit()))) {
            model = SEG_MODEL_NATIVE_CPL3;
            re = 0;
        } else if (re || GuestHacksCheckOsFamily()) {
            model = SEG_MODEL_PROTECTED;
        } else {
            model = SEG_MODEL_EMULATED;
            gdt = 0;
        }
    }

    u32 toggled = 0;
    // Has to come before SwitchSegModel, which reads bReActive to choose the DPL of the
    // translator's data segment.
    if (re != vs->bReActive) {
        ReSetActive(re, vcpu);
        toggled = 1;
    }
    const u32 newClass = vs->uGuestCodeExecMode & EXEC_MODE_CLASS_MASK;
    // Also before SwitchSegModel, which writes selectors through the slot pointers that this call
    // moves.
    if (newClass != oldClass)
        SetFrameLayout(vcpu, newClass);
    model = SegModelCheckSelectors(model);
    SwitchSegModel(vcpu, gdt, model, toggled, request);
    if (!p.uReRingComp && (vs->SregMod.uFlags & SEG_MODEL_MAP_NATIVE))
        ReclipShadowDescriptors(GetGuestCpl(vcpu));
    return true;
}

} // namespace

#define CPU_MODE_FITS(name, value) static_assert(CPU_MODE_##name < CPU_MODE_COUNT, "a mode fits 4 bits");
CPU_MODE_LIST(CPU_MODE_FITS)
#undef CPU_MODE_FITS

// One case per mode, so that two modes with one value do not compile.
const char* CpuModeName(u32 mode)
{
    switch (mode) {
#define CPU_MODE_CASE(name, value) \
    case value: return #name;
        CPU_MODE_LIST(CPU_MODE_CASE)
#undef CPU_MODE_CASE
    default: return "?";
    }
}

u32 ComputeCpuMode(u32 vcpu)
{
    // VM is tested first because CR0.PE is set in V86 too. In long mode the CPL is or'ed into a
    // base value: 64-bit code at CPL 3 gives CPU_MODE_LM0 | 3.
    if (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_VM)
        return CPU_MODE_V86;
    if (!(g_pRegsVTable->GetCr0(vcpu) & CR0_PE))
        return CPU_MODE_RM;
    u32 cpl = GetGuestCpl(vcpu);
    if (MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA)
        return cpl | ((SegCacheGet(vcpu, SEG_CS)->Descr64[0] & DESCR_L_BIT) ? CPU_MODE_LM0 : CPU_MODE_CM0);
    return cpl;
}

void CheckMode()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    HyperswitchMonContext* ctx = g_apMonContext[vcpu];
    u32 r = vs->uModeCheckReq;
    const u32 requestAtEntry = r;
    // Remembered so that the processor's GDT and LDT registers are reloaded below just when the
    // steps in between changed the context's values.
    const u64 gdtBase = ctx ? ctx->Gdtr.uBase : 0;
    const u16 ldt = ctx ? ctx->uLdtr : 0;

    if ((r & MODE_CHECK_COMPARE) && !(r & MODE_CHECK_RECOMPUTE)) {
        // A compare request turns into a full recompute if the mode differs from the recorded one,
        // and otherwise costs nothing more.
        if (ComputeCpuMode(vcpu) != (vs->uGuestCodeExecMode & CPU_MODE_MASK))
            r |= MODE_CHECK_RECOMPUTE;
        r &= ~MODE_CHECK_COMPARE;
        vs->uModeCheckReq = r;
    }

    // At most one of these runs, the first that matches. The request is read again afterwards to
    // pick up bits set by these calls.
    if (r & MODE_CHECK_RESYNC_ROOT)
        PagingCacheResyncCurrentRoot(vcpu);
    else if (r & MODE_CHECK_CR3_LOADED)
        PagingCacheLoadCr3();
    else if (r & MODE_CHECK_FLUSH_ROOT)
        PagingCacheFlushCurrentRoot();
    r = vs->uModeCheckReq;

    if ((r & MODE_CHECK_RECOMPUTE) && !ChangeMode(vcpu, r))
        return;

    if (ctx && ctx->Gdtr.uBase != gdtBase) {
        IrqOffRegion region;
        // Until both steps of the reload are done, the segment registers still belong to the old
        // table, so interrupts stay off meanwhile.
        IrqOffRegionBegin(&region, "CheckMode", 698);
        LoadGdtAndSegments(&ctx->Gdtr, ctx->uLdtr);
        IrqOffRegionEnd(&region);
    } else if (ctx && ctx->uLdtr != ldt) {
        LoadLdt(ctx->uLdtr);
    }

    vs->uModeCheckReq = 0;
    if (vs->bReActive) {
        u32 code = ReGetModeCode(CaCurrentMode());
        if (CaSelectMode())
            ReOnModeChange(code, ReGetModeCode(CaCurrentMode()));
    }
    // uModeCheckReq is already cleared, so the value kept from entry tells the debugger what was
    // asked for.
    if (requestAtEntry && GuestDebuggerModeChangeFlags())
        GuestDebuggerCheckModeInternal(vcpu, requestAtEntry);
}

void ApplySegModel(u32 gdtIndex, u32 model, u32 force)
{
    u32 vcpu = GetCurrentVcpuNumber();
    // force stands in for the translator toggle: non-zero refreshes the translator's data segment
    // even if the GDT stays the same.
    SwitchSegModel(vcpu, gdtIndex, model, force, MonState.Vcpu[vcpu].uModeCheckReq);
}

void ModeInitRealMode(u32 vcpu)
{
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    vs->uGuestCodeExecMode = CPU_MODE_RM;
    SetFrameSlots(vs, 0);
    vs->bReActive = 0;
    vs->bReloadAllSegs = 0;
    // Leaves the segment model and paging root to the next CheckMode; or'ing keeps requests that
    // are already pending.
    vs->uModeCheckReq |= MODE_CHECK_RECOMPUTE | MODE_CHECK_RESYNC_ROOT;
}

u64 GetVcpuMonStackTop(u32 vcpu, u32 classValue)
{
    u64 base = (u64)(uptr)MonBufGetAddr(MONITOR_STACK_MEMORY, vcpu);
    // The V86 frame has four more 8-byte slots above SS, 0x20 bytes in all. Starting that much
    // higher puts SS and what lies below it at the same addresses in both layouts.
    return base + (classValue == EXEC_MODE_CLASS_V86_FRAME ? 0x4000 : 0x3FE0);
}

void SetFrameLayout(u32 vcpu, u32 classValue)
{
    MonTssSetRsp0(vcpu, GetVcpuMonStackTop(vcpu, classValue));
    MakeSegCachesValid(vcpu, SEG_BITS_DATA);
    SetFrameSlots(&MonState.Vcpu[vcpu], classValue);
}

u32 SegModelCheckSelectors(u32 model)
{
    const SEG_MODEL& m = SegModelTable[model];
    if (!(m.uFlags & SEG_MODEL_MAP_NATIVE))
        return model;
    const u32 vcpu = GetCurrentVcpuNumber();
    for (u32 bits = m.uNativeMask; bits; bits &= bits - 1) {
        u32 seg = (u32)__builtin_ctz(bits);
        SegCacheGet(vcpu, seg);
        u16 sel = MonStateShare[vcpu].aSegRegSels[seg];
        // Loaded natively, a GDT selector in the monitor's index range would name a monitor
        // descriptor, so one such segment sends the whole model back to emulation. LDT selectors
        // cannot collide with that range.
        if (!(sel & SEL_TI) && (sel & 0xFFF8) >= MON_DESCR_FIRST_INDEX * 8)
            return SEG_MODEL_EMULATED;
    }
    return model;
}

// Answers 1 when the guest's current code may run directly. A 32-bit code and stack pair passes at
// once; if either is 16-bit, the acceleration level picks the test.
u32 SmartAppAdmit()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    const MON_STATE_SHARE* share = &MonStateShare[vcpu];
    const u32 cpl = GetGuestCpl(vcpu);
    // At CPL 3 with IOPL 3 the guest may use CLI, STI and port I/O, which direct execution at a
    // compressed IOPL would not give it.
    if (cpl == ((g_pRegsVTable->GetRflags(vcpu) & RFLAGS_IOPL_MASK) >> RFLAGS_IOPL_SHIFT))
        return 0;
    const u64 cs = SegCacheGet(vcpu, SEG_CS)->Descr64[0];
    if ((cs & DESCR_DB_BIT) && (SegCacheGet(vcpu, SEG_SS)->Descr64[0] & DESCR_DB_BIT))
        return 1;
    const u16 csSel = share->aSegRegSels[SEG_CS];
    switch (MonState.Param.uSmartAppAccel) {
    case 3: {
        if (!g_pRegsVTable->GetLdtrValid(vcpu) || !(csSel & SEL_TI))
            return 1;
        u64 limit = g_pRegsVTable->GetLdtrLimit(vcpu);
        if (limit <= 0x1000)
            return 1;
        const u64 base = g_pRegsVTable->GetLdtrBase(vcpu);
        u8 chunk[0x80];
        // The limit is the offset of the last byte, hence limit + 1 below. A limit of 0x10FF gives
        // two chunks, at 0x1000 and 0x1080; entries below 0x1000 are not looked at.
        for (u64 at = 0x1000; at <= limit; at += sizeof chunk) {
            u64 left = limit + 1 - at;
            u32 size = left < sizeof chunk ? (u32)left : (u32)sizeof chunk;
            GuestFaultInfo fault;
            if (DirectMemRead(base + at, size, 0, chunk, &fault) != 0)
                return 1;
            for (u32 i = 0; i + 8 <= size; i += 8) {
                u64 d;
                __builtin_memcpy(&d, chunk + i, sizeof d);
                // A present system descriptor open to ring 3, such as a call gate, is enough to
                // refuse.
                if ((d & DESCR_PRESENT) && !(d & DESCR_S) && ((d >> 40) & 0xF) && DescrDpl(d) == 3)
                    return 0;
            }
        }
        return 1;
    }
    case 4: {
        if (vs->uSmartAppBudget == 0)
            return 1;
        // Tested before the threshold of 3, which would otherwise catch this count too. A budget
        // of 0 then admits at once until it is refilled, as ChangeMode does in real mode.
        if (vs->uSmartAppCounter >= 1000) {
            vs->uSmartAppBudget = 0;
            return 1;
        }
        if (vs->uSmartAppCounter >= 3) {
            vs->uSmartAppCounter = 0;
            vs->uSmartAppBudget = 1000;
        }
        if ((share->aSegRegSels[SEG_SS] & 0xFFF8) > 0x18)
            return 1;
        if ((cs & DESCR_ACCESS_CODE) && (cs & DESCR_ACCESS_CONFORMING)) {
            vs->uSmartAppBudget--;
            return 0;
        }
        const u16 ds = share->aSegRegSels[SEG_DS];
        // A null DS or one with a non-zero RPL is admitted: 0x23 passes, while 0x10 is refused and
        // costs one unit of budget.
        if ((ds & 0xFFFC) == 0 || (ds & 3) != 0)
            return 1;
        vs->uSmartAppBudget--;
        return 0;
    }
    case 2: {
        // CS must come from the LDT with DPL 3 and not be entry 1: selector 0x17 can pass, 0x0F
        // cannot.
        if (!(csSel & SEL_TI) || (csSel & 0xFFF8) == 8 || DescrDpl(cs) != 3)
            return 0;
        // DS, and ES after it, must be null or an LDT selector with RPL 3, that is, low bits of 7:
        // 0x17 passes, 0x2B does not.
        const u16 ds = share->aSegRegSels[SEG_DS];
        if ((ds & 0xFFFC) != 0 && (ds & 7) != 7)
            return 0;
        const u16 es = share->aSegRegSels[SEG_ES];
        return (es & 0xFFFC) == 0 || (es & 7) == 7 ? 1 : 0;
    }
    default:
        return 0;
    }
}

void ModeChangeTraceFormat(u64 before, u64 after)
{
    const bool re = MonState.Param.bReEnable != 0;
    // The first word holds the flag as it stands after the switch and the second whether it
    // toggled, so their XOR is the old flag: 1 and 1 print as 0->1. A word of 0x32 reads as model
    // 2, flag 1, table 1.
    u32 flagBefore = (u32)((before >> 4) ^ (after >> 4)) & 1;
    OutputToLog(LOG_NO_VCPU_PREFIX, "%s: Mode changed. SegModel %u->%u, %s=%u->%u, DT=%u->%u ", re ? "RE" : "SD",
                (u32)before & 0xF, (u32)after & 0xF, re ? "bRetranslate" : "bAnalyze", flagBefore,
                (u32)(before >> 4) & 1, (u32)(before >> 5), (u32)(after >> 5));
}

} // namespace Mon
