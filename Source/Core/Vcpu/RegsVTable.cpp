// The live register table, guest debug-register isolation, the debug
// registers around a stay at the host and the state-image copies.
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/HostCpu.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/VcpuState.h"
#include "Dbg/Debugger.h"
#include "AtomicOps.h"
#include "SpinLock.h"

namespace Mon {

// Reads and writes guest registers through a vendor-specific table of function pointers, and swaps
// the table's debug-register slots when a VCPU's debug registers are isolated. Isolation copies
// the registers into a per-VCPU shadow, then points the shared table's slots at that shadow; the
// displaced slots wait in RegsVTableDrSaved until the last isolated VCPU is released. Separately,
// a stay at the host parks the processor's debug registers in HostDrSave, which the state image
// also consults for VCPUs other than the caller. RegsVTableSelect has to run before anything here
// that goes through the table.
RegsVTable* g_pRegsVTable;
// Null on Intel, so users have to test it before dereferencing.
const RegsPlainFile* g_pRegsPlainFile;
// Filled by HostRetSaveDebugRegs on the VCPU's own processor; read back on its return and by
// SaveGuestDrs from another VCPU.
HostDrSaveArea HostDrSave[MAX_VCPUS];

GUEST_DR_SHADOW GuestDrShadow[MAX_VCPUS];
// Nesting depth per VCPU: only the steps 0 to 1 and 1 to 0 move registers.
u32 GuestDrIsolationCount[MAX_VCPUS];
// The slots that were live before the hook. They are null until the first HookStep, so nothing may
// call through them earlier.
RegsVTableDrSlots RegsVTableDrSaved;
// Counts isolated VCPUs, not nested enables: two VCPUs enabled three times each give 2.
volatile u32 RegsVTableDrHookCount;
SpinLock g_GuestDrIsolationLock[MAX_VCPUS];

namespace {

// Maps an array index to a register number. Index 4 is DR6 and index 5 is DR7, and the
// debug-register arrays in this code share that order.
constexpr u32 kProcessorDr[REGS_DR_COUNT] = {0, 1, 2, 3, 6, 7};
// DR7 bits 10-15 carry no breakpoint enable.
constexpr u64 DR7_NO_BREAKPOINTS_MASK = 0xFC00;
constexpr u32 TRACE = 0x100;
constexpr u32 TRACE_SLOTS = 0x1000;

template <u32 I> u64 ShadowGetDr(u32 vcpu) { return GuestDrShadow[vcpu].uDr[I]; }
template <u32 I> void ShadowSetDr(u32 vcpu, u64 value) { GuestDrShadow[vcpu].uDr[I] = value; }

constexpr RegsVTableDrSlots kShadowDrSlots = {
    ShadowGetDr<0>, ShadowSetDr<0>, ShadowGetDr<1>, ShadowSetDr<1>, ShadowGetDr<2>, ShadowSetDr<2>,
    ShadowGetDr<3>, ShadowSetDr<3>, ShadowGetDr<4>, ShadowSetDr<4>, ShadowGetDr<5>, ShadowSetDr<5>,
};

// Other VCPUs call through the live table while it is patched: every slot
// changes with one aligned 64-bit store.
template <typename Fn> void StoreSlot(Fn* slot, Fn fn) { __atomic_store_n(slot, fn, __ATOMIC_RELAXED); }

// Each slot is replaced whole, but the set is not replaced as one unit: a VCPU calling meanwhile
// can meet some old and some new slots.
void StoreDrSlots(RegsVTable* t, const RegsVTableDrSlots& s)
{
    StoreSlot(&t->GetDr0, s.GetDr0);
    StoreSlot(&t->SetDr0, s.SetDr0);
    StoreSlot(&t->GetDr1, s.GetDr1);
    StoreSlot(&t->SetDr1, s.SetDr1);
    StoreSlot(&t->GetDr2, s.GetDr2);
    StoreSlot(&t->SetDr2, s.SetDr2);
    StoreSlot(&t->GetDr3, s.GetDr3);
    StoreSlot(&t->SetDr3, s.SetDr3);
    StoreSlot(&t->GetDr6, s.GetDr6);
    StoreSlot(&t->SetDr6, s.SetDr6);
    StoreSlot(&t->GetDr7, s.GetDr7);
    StoreSlot(&t->SetDr7, s.SetDr7);
}

// The initializer is positional, so its get/set pairs must follow the member order of
// RegsVTableDrSlots, as kShadowDrSlots does.
RegsVTableDrSlots LoadDrSlots(const RegsVTable* t)
{
    return {t->GetDr0, t->SetDr0, t->GetDr1, t->SetDr1, t->GetDr2, t->SetDr2,
            t->GetDr3, t->SetDr3, t->GetDr6, t->SetDr6, t->GetDr7, t->SetDr7};
}

// DR0-DR3, DR6 and DR7 through the given slots.
void ReadDrs(const RegsVTableDrSlots& s, u32 vcpu, u64* regs)
{
    const RegsGetFn get[REGS_DR_COUNT] = {s.GetDr0, s.GetDr1, s.GetDr2, s.GetDr3, s.GetDr6, s.GetDr7};
    for (u32 i = 0; i < REGS_DR_COUNT; i++)
        regs[i] = get[i](vcpu);
}

// DR7 comes last, so with slots that act on the processor the breakpoint addresses are in place
// before DR7 enables them.
void WriteDrs(const RegsVTableDrSlots& s, u32 vcpu, const u64* regs)
{
    const RegsSetFn set[REGS_DR_COUNT] = {s.SetDr0, s.SetDr1, s.SetDr2, s.SetDr3, s.SetDr6, s.SetDr7};
    for (u32 i = 0; i < REGS_DR_COUNT; i++)
        set[i](vcpu, regs[i]);
}

bool HardwareAssisted(u32 vcpu) { return (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST) != 0; }

// The live slots must be saved before they are overwritten. Running this twice without UnhookStep
// between would save the shadow slots as the originals and lose the real ones, which is why
// isolation calls it only on the count's step from 0 to 1.
void HookStep()
{
    DebuggerLog(TRACE, "RegsVTableDrHook", __LINE__, "Trace");
    RegsVTableDrSaved = LoadDrSlots(g_pRegsVTable);
    StoreDrSlots(g_pRegsVTable, kShadowDrSlots);
    DebuggerLog(TRACE, "RegsVTableDrHook", __LINE__, "Trace");
}

void UnhookStep()
{
    DebuggerLog(TRACE, "RegsVTableDrUnhook", __LINE__, "Trace");
    StoreDrSlots(g_pRegsVTable, RegsVTableDrSaved);
    DebuggerLog(TRACE, "RegsVTableDrUnhook", __LINE__, "Trace");
}

// A VCPU's guest DR0-DR3, DR6 and DR7 for the state image. A slot that acts
// on the processor shows the caller's registers only; another VCPU is at
// the host while the image is taken, and its registers are the ones its
// return to the host saved.
void SaveGuestDrs(u32 vcpu, u64* regs)
{
    // One snapshot serves both the reads and the comparison below, so a value is judged by the
    // very getter that produced it.
    const RegsVTableDrSlots live = LoadDrSlots(g_pRegsVTable);
    ReadDrs(live, vcpu, regs);
    if (vcpu == GetCurrentVcpuNumber())
        return;
    const RegsGetFn get[REGS_DR_COUNT] = {live.GetDr0, live.GetDr1, live.GetDr2, live.GetDr3, live.GetDr6, live.GetDr7};
    const RegsGetFn processor[REGS_DR_COUNT] = {RegsGetProcessorDr<0>, RegsGetProcessorDr<1>, RegsGetProcessorDr<2>,
                                                RegsGetProcessorDr<3>, RegsGetProcessorDr<6>, RegsGetProcessorDr<7>};
    // The getter's address tells where a value came from. If the DR7 slot is
    // RegsGetProcessorDr<7>, regs[5] holds the caller's DR7 and is replaced by
    // HostDrSave[vcpu].uDr[5]; a shadow getter does not match, so its per-VCPU value stays.
    for (u32 i = 0; i < REGS_DR_COUNT; i++)
        if (get[i] == processor[i])
            regs[i] = HostDrSave[vcpu].uDr[i];
}

} // namespace

// Any vendor other than Intel gets the AMD table.
void RegsVTableSelect()
{
    const bool intel = MonState.CpuFeatures.uVendorCode == CPU_VENDOR_INTEL;
    g_pRegsVTable = intel ? &RegsVTableIntel : &RegsVTableAmd;
    g_pRegsPlainFile = intel ? nullptr : &g_RegsPlainAmd;
}

// --- guest debug-register isolation -------------------------------------------

void GuestDrIsolationInit()
{
    // Covers MAX_VCPUS rather than the running count, so the locks are ready whatever number of
    // VCPUs starts. Must precede the first enable.
    for (u32 v = 0; v < MAX_VCPUS; v++)
        SpinLockInit(&g_GuestDrIsolationLock[v], "&g_GuestDrIsolationLock[vcpu] @ Core\\MonitorState:919");
}

// Nested calls only raise the count; the first one fills the shadow and hooks the table if no
// other VCPU has done so. The registers must be read before HookStep, because afterwards the
// getters would return the shadow itself. Returns 1 on both paths.
u32 VcpuGuestDrIsolationEnable(u32 vcpu)
{
    SpinLock* lock = &g_GuestDrIsolationLock[vcpu];
    SpinLockAcquire(lock, "&g_GuestDrIsolationLock[vcpu] @ Core\\MonitorState:877");
    if (++GuestDrIsolationCount[vcpu] != 1) {
        SpinLockRelease(lock, "&g_GuestDrIsolationLock[vcpu] @ Core\\MonitorState:883");
        return 1;
    }
    DebuggerLog(TRACE, "VcpuGuestDrIsolationEnable", __LINE__, "Trace");
    // Once another VCPU hooked the table these are the shadow getters, so
    // the shadow keeps what the guest wrote meanwhile.
    ReadDrs(LoadDrSlots(g_pRegsVTable), vcpu, GuestDrShadow[vcpu].uDr);
    if (HardwareAssisted(vcpu))
        g_HvtOps->SetDrAccessExiting(vcpu, 1);
    // The comparison is with the count before the addition, so only the first isolated VCPU
    // patches the shared table; a second one sees 1 and leaves it alone.
    if (AtomicAdd32(&RegsVTableDrHookCount, 1) == 0)
        HookStep();
    SpinLockRelease(lock, "&g_GuestDrIsolationLock[vcpu] @ Core\\MonitorState:901");
    DebuggerLog(TRACE, "VcpuGuestDrIsolationEnable", __LINE__, "Trace");
    return 1;
}

// Undoes one enable, and calls must pair with VcpuGuestDrIsolationEnable. After two enables the
// first disable takes the count from 2 to 1 and returns; the second finds 1 and restores the
// registers.
u32 VcpuGuestDrIsolationDisable(u32 vcpu)
{
    SpinLock* lock = &g_GuestDrIsolationLock[vcpu];
    SpinLockAcquire(lock, "&g_GuestDrIsolationLock[vcpu] @ Core\\MonitorState:925");
    if (GuestDrIsolationCount[vcpu]-- != 1) {
        SpinLockRelease(lock, "&g_GuestDrIsolationLock[vcpu] @ Core\\MonitorState:928");
        return 1;
    }
    DebuggerLog(TRACE, "VcpuGuestDrIsolationDisable", __LINE__, "Trace");
    // Goes through the saved slots because the live ones still lead to the shadow, and will keep
    // doing so if another VCPU remains isolated.
    WriteDrs(RegsVTableDrSaved, vcpu, GuestDrShadow[vcpu].uDr);
    if (HardwareAssisted(vcpu))
        g_HvtOps->SetDrAccessExiting(vcpu, 0);
    // Adding (u32)-1 subtracts one by wraparound. A previous value of 1 means this was the last
    // isolated VCPU, so the original slots return to the table.
    if (AtomicAdd32(&RegsVTableDrHookCount, (u32)-1) == 1)
        UnhookStep();
    SpinLockRelease(lock, "&g_GuestDrIsolationLock[vcpu] @ Core\\MonitorState:947");
    DebuggerLog(TRACE, "VcpuGuestDrIsolationDisable", __LINE__, "Trace");
    return 1;
}

// Bypasses the shadow even while the table is hooked. Needs an earlier HookStep, and regs in index
// order with DR6 at 4 and DR7 at 5.
void RegsVTableDrWriteSaved(u32 vcpu, const u64* regs) { WriteDrs(RegsVTableDrSaved, vcpu, regs); }

// Patches the table without touching RegsVTableDrHookCount or any shadow, so the caller must know
// that the table is not hooked already.
void RegsVTableDrHook() { HookStep(); }
void RegsVTableDrUnhook() { UnhookStep(); }

void MonDbgRegsVTableDrPrint()
{
    DebuggerLog(TRACE, "MonDbgRegsVTableDrPrint", __LINE__, "Trace");
    const RegsVTableDrSlots s = LoadDrSlots(g_pRegsVTable);
    const RegsGetFn get[REGS_DR_COUNT] = {s.GetDr0, s.GetDr1, s.GetDr2, s.GetDr3, s.GetDr6, s.GetDr7};
    const RegsSetFn set[REGS_DR_COUNT] = {s.SetDr0, s.SetDr1, s.SetDr2, s.SetDr3, s.SetDr6, s.SetDr7};
    for (u32 i = 0; i < REGS_DR_COUNT; i++) {
        DebuggerLog(TRACE_SLOTS, "MonDbgRegsVTableDrPrint", __LINE__, "GetDR %p", (void*)get[i]);
        DebuggerLog(TRACE_SLOTS, "MonDbgRegsVTableDrPrint", __LINE__, "SetDR %p", (void*)set[i]);
    }
    DebuggerLog(TRACE, "MonDbgRegsVTableDrPrint", __LINE__, "Trace");
}

// --- stays at the host -----------------------------------------------------------

void HostRetSaveDebugRegs()
{
    // Full values are saved first, then the breakpoints are disarmed for the stay: a DR7 of 0x403
    // is kept as 0x403 in the save area while the processor gets 0x400. DR0-DR3 and DR6 stay
    // loaded.
    HostDrSaveArea& s = HostDrSave[GetCurrentVcpuNumber()];
    for (u32 i = 0; i < REGS_DR_COUNT; i++)
        s.uDr[i] = HwReadDr(kProcessorDr[i]);
    HwWriteDr(7, s.uDr[5] & DR7_NO_BREAKPOINTS_MASK);
}

void HostRetRestoreDebugRegs()
{
    // Needs a preceding HostRetSaveDebugRegs on the same VCPU. DR7 is written last, so no
    // breakpoint is armed while an address register still holds a value from the host.
    const HostDrSaveArea& s = HostDrSave[GetCurrentVcpuNumber()];
    for (u32 i = 0; i < REGS_DR_COUNT; i++)
        HwWriteDr(kProcessorDr[i], s.uDr[i]);
}

// --- state image --------------------------------------------------------------

void RegsVTableSaveAll()
{
    const RegsVTable* t = g_pRegsVTable;
    // Covers the running VCPUs only; each needs a valid pGuestFrame, which is dereferenced
    // unchecked.
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[v];
        GUEST_MSR_STORE& msrs = MonState.Vcpu[v].MsrState.Guest;
        GuestSwitchStack* frame = MonState.Vcpu[v].pGuestFrame;

        cpu.ObsoleteGdtReg.uLimit = (u16)t->GetGdtrLimit(v);
        cpu.ObsoleteGdtReg.uBase = t->GetGdtrBase(v);
        cpu.ObsoleteIdtReg.uLimit = (u16)t->GetIdtrLimit(v);
        cpu.ObsoleteIdtReg.uBase = t->GetIdtrBase(v);
        cpu.ObsoleteLdtReg = (u16)t->GetLdtrSel(v);
        // The attributes go into the first descriptor quadword and the second is zeroed;
        // RegsVTableRestoreAll reads back Descr64[0] together with bValid.
        cpu.ObsoleteLdtRegDescriptor = {{t->GetLdtrAttr(v), 0}, t->GetLdtrBase(v), t->GetLdtrLimit(v), t->GetLdtrValid(v)};
        cpu.ObsoleteTaskReg = (u16)t->GetTrSel(v);
        cpu.ObsoleteTaskRegDescriptor = {{t->GetTrAttr(v), 0}, t->GetTrBase(v), t->GetTrLimit(v), t->GetTrValid(v)};
        frame->Rsp = t->GetRsp(v);
        frame->Rip = t->GetRip(v);
        msrs.Obsolete_IA32_SYSENTER_CS = t->GetSysenterCs(v);
        msrs.Obsolete_IA32_SYSENTER_ESP = t->GetSysenterEsp(v);
        msrs.Obsolete_IA32_SYSENTER_EIP = t->GetSysenterEip(v);
        msrs.Obsolete_IA32_KERNELGS_BASE = t->GetKernelGSBase(v);

        u64 dr[REGS_DR_COUNT];
        // Not read straight from the table, since a slot acting on the processor would give the
        // caller's registers for every VCPU.
        SaveGuestDrs(v, dr);
        cpu.uObsoleteDr0 = dr[0];
        cpu.uObsoleteDr1 = dr[1];
        cpu.uObsoleteDr2 = dr[2];
        cpu.uObsoleteDr3 = dr[3];
        cpu.uObsoleteDr6 = dr[4];
        cpu.uObsoleteDr7 = dr[5];
        cpu.uObsoleteCr0 = t->GetCr0(v);
        cpu.uObsoleteCr2 = t->GetCr2(v);
        cpu.uObsoleteCr3 = t->GetCr3(v);
        cpu.uObsoleteCr4 = t->GetCr4(v);
    }
}

// Pushes the image back through the setters and refreshes the GDT and LDT copies in MonStateShare.
// The image's debug registers are not written here.
void RegsVTableRestoreAll()
{
    const RegsVTable* t = g_pRegsVTable;
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        const EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[v];
        const GUEST_MSR_STORE& msrs = MonState.Vcpu[v].MsrState.Guest;
        const GuestSwitchStack* frame = MonState.Vcpu[v].pGuestFrame;
        MON_STATE_SHARE& share = MonStateShare[v];

        t->SetGdtrLimit(v, cpu.ObsoleteGdtReg.uLimit);
        t->SetGdtrBase(v, cpu.ObsoleteGdtReg.uBase);
        // The shared copy is read back through the getter after the set, so it matches what the
        // table reports rather than the raw image value.
        share.uGuestGdtLimit = (u32)t->GetGdtrLimit(v);
        share.uGuestGdtBase = t->GetGdtrBase(v);
        t->SetIdtrLimit(v, cpu.ObsoleteIdtReg.uLimit);
        t->SetIdtrBase(v, cpu.ObsoleteIdtReg.uBase);

        const DESCRIPTOR_INFO& ldt = cpu.ObsoleteLdtRegDescriptor;
        t->SetLdtrSel(v, cpu.ObsoleteLdtReg);
        t->SetLdtrLimit(v, ldt.uLimitInBytes);
        t->SetLdtrBase(v, ldt.uBase);
        // Unlike the getters, which report attributes and validity separately, this setter takes
        // both at once.
        t->SetLdtrAttr(v, ldt.Descr64[0], ldt.bValid);
        share.uGuestLdtLimit = (u32)t->GetLdtrLimit(v);
        share.uGuestLdtBase = t->GetLdtrBase(v);

        const DESCRIPTOR_INFO& tss = cpu.ObsoleteTaskRegDescriptor;
        t->SetTrSel(v, cpu.ObsoleteTaskReg);
        t->SetTrLimit(v, tss.uLimitInBytes);
        t->SetTrBase(v, tss.uBase);
        t->SetTrAttr(v, tss.Descr64[0], tss.bValid);

        t->SetRsp(v, frame->Rsp);
        t->SetRip(v, frame->Rip);
        t->SetSysenterCs(v, msrs.Obsolete_IA32_SYSENTER_CS);
        t->SetSysenterEsp(v, msrs.Obsolete_IA32_SYSENTER_ESP);
        t->SetSysenterEip(v, msrs.Obsolete_IA32_SYSENTER_EIP);
        t->SetKernelGSBase(v, msrs.Obsolete_IA32_KERNELGS_BASE);
        t->SetCr0(v, cpu.uObsoleteCr0);
        t->SetCr2(v, cpu.uObsoleteCr2);
        t->SetCr3(v, cpu.uObsoleteCr3);
        t->SetCr4(v, cpu.uObsoleteCr4);
    }
}

} // namespace Mon
