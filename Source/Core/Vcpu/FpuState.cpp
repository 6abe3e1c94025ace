/*
 * Swaps the processor's FPU contents between guest and monitor on each VCPU. g_FpuGuestStateLoaded
 * records whose contents are live: loading the guest's parks the monitor's in g_FxMonitorSave, and
 * saving them reverses this through g_FxGuestSave. Host CR0 follows the flag, so guest FPU use
 * traps until the swap is made. Copied guest instructions run from a per-VCPU buffer, and a fault
 * inside it is turned into the copy's result.
 */
#include "Core/Vcpu/FpuState.h"
#include "Diag.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/HostCpu.h"
#include "Core/HostMsr.h"
#include "Core/Diag/IrqOff.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonitorStructures.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/VcpuState.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Fpu\\FpuState"

namespace Mon {

FpuSaveArea g_FxGuestSave[MAX_VCPUS];
FpuSaveArea g_FxMonitorSave[MAX_VCPUS];
volatile u32 g_FpuGuestStateLoaded[MAX_VCPUS];
u64 g_HostCr0Cache[MAX_VCPUS];
static FpuCopyRecovery g_FpuCopyRecovery[MAX_VCPUS];

// MP, EM, TS, ET and NE.
constexpr u64 CR0_FPU_MASK = 0x3E;
// With the guest's state off the processor every FPU instruction traps.
constexpr u64 CR0_FPU_TRAP = 0x3A;
// The CR0 a 64-bit monitor runs with, for a VCPU without a monitor context.
constexpr u64 MONITOR_CR0_DEFAULT = 0x80050033;

static u64 MonitorCr0(u32 vcpu)
{
    const HyperswitchMonContext* ctx = g_apMonContext[vcpu];
    return ctx ? ctx->uCr0 : MONITOR_CR0_DEFAULT;
}

static u64 GuestModeCr0(u32 vcpu)
{
    const u64 base = MonitorCr0(vcpu) & ~CR0_FPU_MASK;
    if (!g_FpuGuestStateLoaded[vcpu])
        return base | CR0_FPU_TRAP;
    // The guest's own TS and EM stay in force, so it still gets the #NM it asked for; NE is
    // forced, so x87 errors arrive as #MF. Guest bits of 0x10 give 0x30.
    return base | (g_pRegsVTable->GetCr0(vcpu) & CR0_FPU_MASK) | CR0_NE;
}

static void SetHostCr0(u32 vcpu, u64 value)
{
    if (g_HostCr0Cache[vcpu] == value)
        return;
    HwWriteCr(0, value);
    g_HostCr0Cache[vcpu] = value;
}

// The mask of every save and restore; 0 without XSAVE (FXSAVE then).
static u64 SaveMask(u32 vcpu)
{
    return HostHasXsave() ? MonState.Vcpu[vcpu].MonitorXcr0 : 0;
}

void FxSaveRaw(FpuSaveArea* area) { HwFxSave(area->abBytes); }
void FxRstorRaw(FpuSaveArea* area) { HwFxRstor(area->abBytes); }
void XSaveRaw(FpuSaveArea* area, u64 mask) { HwXSave(area->abBytes, mask); }

void XRstorRaw(FpuSaveArea* area, u64 mask)
{
    // XRSTOR initialises a component whose XSTATE_BV bit is clear instead of reading it, so an
    // area zeroed by FpuResetArea would not have its bytes loaded.
    memcpy(area->abBytes + FPU_AREA_XSTATE_BV, &mask, sizeof mask);
    HwXRstor(area->abBytes, mask);
}

void FpuStateSave(FpuSaveArea* area)
{
    const u64 mask = SaveMask(GetCurrentVcpuNumber());
    if (mask)
        XSaveRaw(area, mask);
    else
        FxSaveRaw(area);
}

void FpuStateRestore(FpuSaveArea* area)
{
    const u64 mask = SaveMask(GetCurrentVcpuNumber());
    if (mask)
        XRstorRaw(area, mask);
    else
        FxRstorRaw(area);
}

u32 FpuLoadGuestState()
{
    if (HwIrqEnabled())
        MON_ABORT("PANIC@125.1");
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 was = g_FpuGuestStateLoaded[vcpu];
    if (!was) {
        FpuStateSave(&g_FxMonitorSave[vcpu]);
        FpuStateRestore(&g_FxGuestSave[vcpu]);
        g_FpuGuestStateLoaded[vcpu] = 1;
        const u64 guestXcr0 = MonState.Vcpu[vcpu].XcrState.Guest.XFEATURE_ENABLED_MASK;
        // Comes after the restore, because XRSTOR faults when its mask holds components that a
        // narrower guest XCR0 lacks. XSETBV itself faults with the x87 bit clear.
        if (SaveMask(vcpu) && (guestXcr0 & XCR0_X87))
            WriteXcr(0, guestXcr0);
    }
    // Needed even without a swap, since the guest's CR0 bits may have changed; GuestModeCr0 uses
    // them once the flag is set.
    SetHostCr0(vcpu, GuestModeCr0(vcpu));
    return was;
}

u32 FpuSaveGuestState()
{
    if (HwIrqEnabled())
        MON_ABORT("PANIC@125.2");
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 was = g_FpuGuestStateLoaded[vcpu];
    if (was) {
        // The guest's TS or EM would make the save fault, and its XCR0 could leave out the AVX
        // halves, so the monitor's values go in first.
        SetHostCr0(vcpu, MonitorCr0(vcpu));
        if (const u64 mask = SaveMask(vcpu))
            WriteXcr(0, mask);
        FpuStateSave(&g_FxGuestSave[vcpu]);
        FpuStateRestore(&g_FxMonitorSave[vcpu]);
        g_FpuGuestStateLoaded[vcpu] = 0;
    }
    return was;
}

void FpuUpdateHostCr0(u32 guestMode)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    SetHostCr0(vcpu, guestMode ? GuestModeCr0(vcpu) : MonitorCr0(vcpu));
}

void FpuSyncGuestSave(u32 vcpu)
{
    if (!g_FpuGuestStateLoaded[vcpu])
        return;
    // vcpu must be the current one: the CR0 write and the save act on this processor.
    SetHostCr0(vcpu, MonitorCr0(vcpu));
    FpuStateSave(&g_FxGuestSave[vcpu]);
    SetHostCr0(vcpu, GuestModeCr0(vcpu));
}

static void FpuResetArea(FpuSaveArea* area)
{
    memset(area->abBytes, 0, sizeof area->abBytes);
    const u16 fcw = 0x37F;
    const u32 mxcsr = 0x1F80;
    memcpy(area->abBytes + FPU_AREA_FCW, &fcw, sizeof fcw);
    memcpy(area->abBytes + FPU_AREA_MXCSR, &mxcsr, sizeof mxcsr);
}

void FpuInitRaw(u32 vcpu)
{
    FpuLoadPointers(vcpu, nullptr);
    // Another VCPU's state is reset in memory; its thread loads it.
    if (vcpu != GetCurrentVcpuNumber()) {
        FpuResetArea(&g_FxGuestSave[vcpu]);
        return;
    }
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "FpuInitRaw", __LINE__);
    // Clears the loaded flag; otherwise the load below would skip the swap and the reset area
    // would not reach the registers.
    FpuSaveGuestState();
    FpuResetArea(&g_FxGuestSave[vcpu]);
    FpuLoadGuestState();
    IrqOffRegionEnd(&region);
}

u32 FpuRunCopy(const u8* code, u32 length, CallRegFrame* frame)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    u8* buffer = HwFpuCodeBuffer(vcpu);
    if (length >= HW_FPU_CODE_BUFFER_SIZE)
        MON_ABORT("PANIC@85.8(%u)", length);
    // Breakpoints replace stale bytes of a longer earlier copy. The length check leaves room for
    // the return byte.
    memset(buffer, 0xCC, HW_FPU_CODE_BUFFER_SIZE);
    memcpy(buffer, code, length);
    buffer[length] = 0xC3;
    return HwFpuCall(reinterpret_cast<FpuCodeFn>(buffer), frame, &g_FpuCopyRecovery[vcpu]);
}

bool FpuCopyFaultRecover(u32 vcpu, u32 vector, GuestSwitchStack* frame)
{
    FpuCopyRecovery* rec = &g_FpuCopyRecovery[vcpu];
    const uptr buffer = (uptr)HwFpuCodeBuffer(vcpu);
    if (!rec->uArmed || frame->Rip < buffer || frame->Rip >= buffer + HW_FPU_CODE_BUFFER_SIZE)
        return false;
    rec->uVector = vector;
    // Disarmed, so that a second fault is not taken for the copy's.
    rec->uArmed = 0;
    frame->Rip = rec->uResumeRip;
    frame->Rsp = rec->uRsp;
    return true;
}

} // namespace Mon
