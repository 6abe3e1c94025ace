// VCPU reset and the VCPU control services: the reset state and the INIT
// sequence, the interrupt acknowledge, the request bits, RFLAGS, the A20
// line, two capability getters and the pause rendezvous.
#include "Core/MonitorMisc.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/HostLink/Dpc.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/Guest/HyperV.h"
#include "Core/Guest/Kvm.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Re/ReTranslator.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/InterVcpuSignalState.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Time/TscState.h"
#include "Core/PhysMem/Mtrr.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Paging/Paging.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/Tsc.h"
#include "Core/Time/Watchdog.h"
#include "Dc/Dc.h"
#include "Core/PhysMem/Ws.h"
#include "Core/Vcpu/ApicCalls.h"
#include "Core/Vcpu/FpuState.h"
#include "Core/DeviceCalls.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"

#define MON_SOURCE_FILE "Core\\MonitorMisc"

namespace Mon {

namespace {
// Set by a VCPU's reset request; VCPU 0 ends it once the machine is reset.
volatile u32 g_bMachineReset;
} // namespace

void MachineResetMark() { AtomicWrite32(&g_bMachineReset, 1); }
bool MachineResetMarked() { return AtomicRead32(&g_bMachineReset) != 0; }
void MachineResetEnd() { AtomicWrite32(&g_bMachineReset, 0); }

namespace {

constexpr u32 BIOS_ENTRY_DEFAULT = 0xFFFF0;
constexpr u32 EFI_ENTRY = 0xFFFFFFF0;
constexpr u64 RESET_ACCESS_DATA = 0x93;
constexpr u16 RESET_LIMIT = 0xFFFF;
constexpr u64 RESET_RFLAGS = 0x2;
constexpr u64 RESET_CR0 = 0x10;
constexpr u32 RESET_IDTR_LIMIT = 0x3FF;

constexpr u64 A20_OFF_ADDR_MASK = 0xFFFFEFFFFF;
constexpr u32 A20_ADDR_BIT_SHIFT = 20;

constexpr u32 PHYS_ADDR_WIDTH_DEFAULT = 36;
constexpr u32 CPUID_EXT_ADDR_SIZES = 0x80000008;

// A code or data descriptor image of a byte-granular segment.
u64 DescriptorImage(u32 base, u32 limit, u64 access)
{
    return (limit & 0xFFFF) | (u64)(base & 0xFFFFFF) << 16 | access << 40 | (u64)((limit >> 16) & 0xF) << 48 |
           (u64)(base >> 24) << 56;
}

u32 FirmwareEntry()
{
    if (MonState.Param.uFirmwareImage) {
        if (LogLevelOn(2))
            OutputToLog(2, "Force entry-point 0xfffffff0 due to efi");
        return EFI_ENTRY;
    }
    return SystemFlagGetU32("vm.bios.entrypoint", BIOS_ENTRY_DEFAULT);
}

// INIT on VCPU v: its back end stopped, its registers and mode reset, its
// halt request, APIC timer and APIC cleared.
void InitSequence(u32 v)
{
    if (v != GetCurrentVcpuNumber() && VcpuStarted(v))
        MON_ABORT_AT(198, "PANIC@111.2");
    if (VcpuExecFlags[v].uFlags & VCPU_EXEC_HW_ASSIST)
        HvtStop();
    GuestResetRegs(v);
    ModeInitRealMode(v);
    // A processor leaves the halt state on INIT: a reset that abandons the
    // halt loop (a sleep state entered from it) must not leave its request.
    MonState.Emulate.Cpu[v].uDebugFlags &= ~(DEBUG_FLAGS_HALT | DEBUG_FLAGS_HALT_ONE_PASS);
    DevicesVcpuReset(v);
    AtomicAnd32(&MonState.System.Vcpu[v].uReqFlags, ~VCPU_REQ_INIT);
}

// VCPU 0 after the INIT sequence of a wake from a sleep state: CS:IP at the
// firmware's waking vector.
void SetWakingVector()
{
    u32 vector = PowerWakingVector();
    SetSegReg(SEG_CS, (u16)(vector >> 4));
    g_pRegsVTable->SetRip(0, vector & 0xF);
}

// Events a VCPU had pending or armed for its next entry go with a reset.
void DropPendingEvents(u32 n)
{
    ClearPendingEvent(n);
    MonState.Emulate.Cpu[n].Interruptibility = 0;
    VtxVcpuControls[n].uPendingIntInfo = 0;
    if (VMCB* vmcb = g_apVmcb[n])
        vmcb->Ctrl.uEventInj = 0;
    ClearVcpuPendingBits(n);
}

// What a machine reset puts back besides the VCPUs and devices, on VCPU 0
// with every other VCPU parked: the guest MSR blocks, the A20 line, the TSC, the
// paravirtual interfaces' MSRs, and every cache of guest code and paging
// (the host rewrote the firmware's low copy meanwhile).
void MachineResetMonitorState()
{
    DevicesMachineReset();
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount && v < MAX_VCPUS; v++)
        GuestMsrPowerOn(v);
    SetLineA20(1);
    TscMachineReset();
    HvMachineReset();
    KvmMachineReset();
    ReFlushAllDpc(0);
    PagingFlushAll(1);
    DcDropCodePages();
}

bool OtherVcpusUnparked(u32 self)
{
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount && v < MAX_VCPUS; v++)
        if (v != self && VcpuMpStateOf(v) != VCPU_MP_NOT_STARTED)
            return true;
    return false;
}

// A VCPU's part of a machine reset. Every VCPU takes INIT and loses the
// events it had pending. VCPU 0 waits until the others are parked, stays
// at the host while the host re-places what a power-on placed in guest
// memory, and then resets the machine's state; the others wait for a
// STARTUP IPI as after INIT and leave only through it.
void MachineResetRendezvous(u32 n)
{
    const u32 bit = 1u << n;
    InitSequence(n);
    DropPendingEvents(n);
    if (n != 0) {
        SetVcpuMpState(n, VCPU_MP_NOT_STARTED);
        AtomicAnd32(&MonState.SmpData.uRunningMask, ~bit);
        AtomicWrite32(&MonState.System.Vcpu[n].uReqFlags, VCPU_REQ_INIT);
        AtomicAnd32(&MonState.InterVcpuSignal.uPausedMask, ~bit);
        SendCliHaltRequest();
        MON_ABORT("PANIC@111.3");
    }
    // Every other VCPU that ran parks first: one halted with interrupts off
    // is not in the running mask, but comes back when the host wakes it.
    while (OtherVcpusUnparked(n)) {
        volatile u64* events = AsyncEventWord();
        if (events && (AtomicRead64(events) & ASYNC_EVENT_STOP))
            SendStopGuestExec(STOP_GUEST_EXEC_STOP);
        DelayVcpuExecution(1000);
    }
    SendPauseRequest();
    MachineResetMonitorState();
    // A VCPU 0 that halted with interrupts off before the reset runs again.
    SetVcpuMpState(0, VCPU_MP_STARTED);
    AtomicOr32(&MonState.SmpData.uRunningMask, bit);
}

} // namespace

void BuildResetRecord(VcpuRegisterRecord* r)
{
    memset(r, 0, sizeof *r);
    const u32 entry = FirmwareEntry();
    for (u32 seg = 0; seg < SEG_COUNT; seg++) {
        u32 base = seg == SEG_CS ? entry & 0xFFFF0000 : 0;
        r->Seg[seg].bValid = 1;
        r->Seg[seg].uSelector = seg == SEG_CS ? (u16)((entry >> 16) << 12) : 0;
        r->Seg[seg].uDescriptor = DescriptorImage(base, RESET_LIMIT, RESET_ACCESS_DATA);
    }
    r->uRip = entry & 0xFFFF;
    r->uRflags = RESET_RFLAGS;
    const CPU_FEATURES_INFO& cpu = MonState.CpuFeatures;
    const u32 family = cpu.uFamily & 0xF;
    r->uRdx = (u64)family << 8 | (cpu.uModel & 0xF);
    if (family > 4) {
        r->uDr6 = 0xFFFF0FF0;
        r->uDr7 = 0x400;
    } else {
        r->uDr6 = 0xFFFF1FF0;
    }
    r->uCr0 = RESET_CR0;
    r->uIdtrLimit = RESET_IDTR_LIMIT;
}

void GuestResetRegs(u32 vcpu)
{
    VcpuRegisterRecord record;
    BuildResetRecord(&record);
    ApplyRegisterRecord(&record, vcpu);
    FpuInitRaw(vcpu);
    XcrStateInit(vcpu);
    DataBpResetAll();
}

void ApplyRegisterRecord(const VcpuRegisterRecord* r, u32 vcpu)
{
    const RegsVTable* t = g_pRegsVTable;
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    MON_STATE_SHARE* share = &MonStateShare[vcpu];
    GuestSwitchStack* f = vs->pGuestFrame;

    f->Eflags = 0x202;
    SetGuestRflagsMasked(r->uRflags, ~0ull, vcpu);
    f->uEax = r->uRax;
    f->uEbx = r->uRbx;
    f->uEcx = r->uRcx;
    f->uEdx = r->uRdx;
    f->uEsi = r->uRsi;
    f->uEdi = r->uRdi;
    f->uEbp = r->uRbp;
    f->uR8 = f->uR9 = f->uR10 = f->uR11 = f->uR12 = f->uR13 = f->uR14 = f->uR15 = 0;
    t->SetRsp(vcpu, r->uRsp);
    t->SetRip(vcpu, r->uRip);

    for (u32 seg = 0; seg < SEG_COUNT; seg++) {
        const VcpuSegRecord& s = r->Seg[seg];
        DESCRIPTOR_INFO* d = &share->aSegRegDescrs[seg];
        const u64 image = s.uDescriptor;
        u32 limit = (u32)((image & 0xFFFF) | ((image >> 32) & 0xF0000));
        if (image & (1ull << 55))
            limit = limit << 12 | 0xFFF;
        share->aSegRegSels[seg] = s.uSelector;
        d->Descr64[0] = image;
        d->Descr64[1] = 0;
        d->uBase = ((image >> 16) & 0xFFFFFF) | (image >> 56) << 24;
        d->uLimitInBytes = limit;
        d->bValid = s.bValid;
    }
    const u32 all = (1u << SEG_COUNT) - 1;
    cpu->uSegSelLoadedMask |= all;
    cpu->uSegDescrLoadedMask |= all;
    cpu->uSegModifiedMask |= all;

    t->SetLdtrSel(vcpu, 0);
    t->SetTrSel(vcpu, 0);
    t->SetGdtrBase(vcpu, r->uGdtrBase);
    t->SetGdtrLimit(vcpu, r->uGdtrLimit);
    t->SetIdtrBase(vcpu, r->uIdtrBase);
    t->SetIdtrLimit(vcpu, r->uIdtrLimit);
    t->SetDr0(vcpu, r->uDr0);
    t->SetDr1(vcpu, r->uDr1);
    t->SetDr2(vcpu, r->uDr2);
    t->SetDr3(vcpu, r->uDr3);
    t->SetDr6(vcpu, r->uDr6);
    t->SetDr7(vcpu, r->uDr7);
    t->SetCr0(vcpu, r->uCr0 | CR0_ET);
    t->SetCr2(vcpu, r->uCr2);
    t->SetCr3(vcpu, r->uCr3);
    t->SetCr4(vcpu, r->uCr4);
    t->SetKernelGSBase(vcpu, 0);
    cpu->Efer = r->uEfer;
    vs->uModeCheckReq |= MODE_CHECK_COMPARE;
    SetGuestPagingMode(vcpu);
}

void VcpuInitReset(u32 vcpu) { InitSequence(vcpu); }

void HandleInitRequest(u32 vcpu)
{
    if (vcpu == 0) {
        InitSequence(0);
        JumpToPrepareStartGuest();
    }
    SendCliHaltRequest();
}

void VcpuResetToWakingVector()
{
    const u32 n = GetCurrentVcpuNumber();
    InitSequence(n);
    if (n == 0)
        SetWakingVector();
}

i32 AckPendingInterrupt(u32 vcpu)
{
    ClearVcpuPendingBits(vcpu);
    i32 vector = -1;
    if (APICIsSoftwareEnabled(vcpu))
        vector = APICAcknowledgeInterrupt(vcpu);
    if (vector < 0 && PicAcknowledgedBy(vcpu))
        vector = PicAcknowledge();
    if (vector >= 0)
        SetVcpuPendingBits(1, vcpu);
    DmaProcessRequests();
    return vector;
}

i32 PeekPendingInterrupt(u32 vcpu)
{
    if (APICHasRequest(vcpu)) {
        i32 vector = APICPeekInterrupt(vcpu);
        if (vector >= 0)
            return vector;
    }
    return PicAcknowledgedBy(vcpu) ? PicPeekVector() : -1;
}

u32 PeekPendingVectorSource(u32 vcpu)
{
    if (PicAcknowledgedBy(vcpu)) {
        i32 vector = PicPeekVector();
        if (vector >= 0)
            return (u32)vector | PENDING_SOURCE_PIC << 16;
    }
    i32 vector = APICGetPendingVector(vcpu);
    return vector < 0 ? PENDING_VECTOR_NONE : (u32)vector | PENDING_SOURCE_APIC << 16;
}

void SetVcpuPendingBits(u32 bits, u32 vcpu)
{
    StoreFence();
    // Locked: two producers ORing at once must not lose each other's bits.
    AtomicOr32(&MonState.System.Vcpu[vcpu].bInterruptRequest, bits);
}

void ClearVcpuPendingBits(u32 vcpu)
{
    AtomicWrite32(&MonState.System.Vcpu[vcpu].bInterruptRequest, 0);
    FullFence();
}

u64 GetGuestRflags(u32 vcpu) { return g_pRegsVTable->GetRflags(vcpu); }

void SetGuestRflagsMasked(u64 value, u64 mask, u32 vcpu)
{
    SetGuestRflagsMaskedFrom(g_pRegsVTable->GetRflags(vcpu), value, mask, vcpu);
}

void SetLineA20(u32 on)
{
    MonSystemState& s = MonState.System;
    if (!on && (g_pRegsVTable->GetCr0(GetCurrentVcpuNumber()) & GUEST_CR0_PG))
        OutputToLog(0, "Try to turn off line A20 while use paging translation!");
    const u32 state = on ? 1 : 0;
    const u32 was = s.bLineA20;
    // The other VCPUs read the masks without a lock, each word whole.
    const u64 mask = A20_OFF_ADDR_MASK | (u64)state << A20_ADDR_BIT_SHIFT;
    AtomicWriteRelaxed(&s.bLineA20, state);
    AtomicWriteRelaxed(&s.uLineA20PhyPageAddrMask, mask);
    AtomicWriteRelaxed(&s.uLineA20PhyPageIndexMask, (u32)(mask >> PAGE_SHIFT));
    if (state != was) {
        PagingFlushAll(state);
        DcDropCodePages();
    }
}

u8 GetMtrrVarCount() { return MTRR_VAR_COUNT; }

u8 GetPhysAddrWidth()
{
    const CPU_FEATURES_INFO& cpu = MonState.CpuFeatures;
    return cpu.uMaxExtCount < CPUID_EXT_ADDR_SIZES ? PHYS_ADDR_WIDTH_DEFAULT : cpu.uPhysAddrWidth;
}

void VcpuPauseRendezvous(u32 flags)
{
    const u32 n = GetCurrentVcpuNumber();
    const u32 bit = 1u << n;
    MonInterVcpuSignal& sig = MonState.InterVcpuSignal;
    const u32 sleep = PowerSleepingState();
    const bool reset = MachineResetMarked();
    if (n == 0 && reset)
        OutputToLog(0, "Pause: machine reset");
    else if (n == 0)
        OutputToLog(0, "Pause: S%u", sleep);
    HostSpeakerOff();

    SpinLockAcquire(&sig.PauseLock, "&MonState.InterVcpuSignal.PauseLock @ Core\\MonitorMisc:277");
    AtomicOr32(&sig.uPausedMask, bit);
    const u32 running = AtomicRead32(&MonState.SmpData.uRunningMask);
    const bool last = (AtomicRead32(&sig.uPausedMask) & running) == running;
    SpinLockRelease(&sig.PauseLock, "&MonState.InterVcpuSignal.PauseLock @ Core\\MonitorMisc:281");

    if (!MonState.Param.uLockWholeMem && !(flags & PAUSE_NO_PAGE_CACHE_FLUSH)) {
        PhyPageCacheFlushVcpu(n);
        // No VCPU is left inside the shadow page cache.
        RSpinLock* lock = &MonState.PagingCache.PagingCacheLock;
        RSpinLockAcquire(lock, "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\MonitorMisc:290");
        RSpinLockRelease(lock, "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\MonitorMisc:291");
        if (last) {
            WsSaveBitmap();
            WsResetSwap();
        }
    } else if (last) {
        WsSaveBitmap();
    }
    if (MonState.SystemTimers.bWatchdogEnabled)
        WatchdogVcpuStop(n);

    if (reset) {
        MachineResetRendezvous(n);
    } else if (sleep <= 2) {
        SendPauseRequest();
    } else if (sleep == 3) {
        InitSequence(n);
        if (n == 0) {
            SetWakingVector();
            SendPauseRequest();
            while (AtomicRead32(&MonState.SmpData.uRunningMask) & ~bit)
                DelayVcpuExecution(1000);
        } else {
            AtomicAnd32(&sig.uPausedMask, ~bit);
            SendCliHaltRequest();
        }
    } else {
        MON_ABORT("PANIC@111.1 0x%x", sleep);
    }

    SpinLockAcquire(&sig.PauseLock, "&MonState.InterVcpuSignal.PauseLock @ Core\\MonitorMisc:356");
    const u32 before = AtomicAnd32(&sig.uPausedMask, ~bit);
    if (before == running)
        DpcEnqueueBlocking(&MonState.Tsc.TscRebaseDpc);
    SpinLockRelease(&sig.PauseLock, "&MonState.InterVcpuSignal.PauseLock @ Core\\MonitorMisc:361");

    if (sleep > 2 && n != 0)
        JumpToPrepareStartGuest();

    while (AtomicRead32(&MonState.System.uResumeWord) < 1) {
        if (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_BLOCKING_DPC)
            DpcProcessBlocking();
        if (AtomicRead32(&VcpuExecFlags[n].uAsyncWork) & VCPU_ASYNC_DPC)
            DpcProcessQueue();
        HwPause();
    }

    if (n == 0) {
        if (reset) {
            MachineResetEnd();
            OutputToLog(0, "Machine reset: VCPU 0 at the reset vector");
            JumpToPrepareStartGuest();
        }
        if (sleep == 0) {
            PowerClearPrevSleepingState();
        } else {
            PowerWakeFromSleep(sleep);
            if (sleep > 2)
                JumpToPrepareStartGuest();
        }
    }
}

} // namespace Mon
