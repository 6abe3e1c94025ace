// The VT-x back end: its global and per-VCPU records, start-up and VMX
// activation, the VMCS set-up and guest entry, event injection and the
// guest registers it keeps in the VMCS, the exit dispatch and the tagged
// TLB flushes.
#pragma once

#include "MonTypes.h"
#include "Core/HostLink/DpcState.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonStateShare.h"
#include "SpinLock.h"

namespace Mon {

struct DcInstruction;

// Host CPU slots of the host-shared record.
constexpr u32 VTX_HOST_CPUS = 256;
constexpr u32 VTX_NO_HOST_CPU = 0xFFFFFFFF;

// The VT-x back end's copy of the VMCS fields it changes most; each change
// is written through to the VMCS.
struct VTX_VCPU_CONTROLS {
    u32 uHostCpu;               // where the VMCS is current; VTX_NO_HOST_CPU when nowhere
    u64 uVmcsPa;                // 0 while the VCPU has no VMCS
    // The event to inject at the next entry (VM-entry interruption
    // information, its error code and instruction length 1..15).
    u32 uPendingIntInfo;
    u32 uPendingErrorCode;
    u32 uPendingInstrLength;
    u32 uProcControls;
    u32 uProc2Controls;
    u32 uPinControls;
    u32 uExceptionBitmap;
    u32 uInterruptibility;      // last written to or read from the VMCS
    u64 uCr0GuestOwned;         // the complement is the CR0 guest/host mask
    u64 uGuestCr3;              // as the guest set it (without EPT)
    u64 uShadowCr3;             // the shadow root in the hardware guest CR3 (without EPT)
    u64 uCr4GuestOwned;
};
MON_CHECK_SIZE(VTX_VCPU_CONTROLS, 80);

extern VTX_VCPU_CONTROLS VtxVcpuControls[MAX_VCPUS];

// The back end's global record, written by VtxInit.
struct VTX_STATE {
    u32 uRevisionId;                    // of every VMXON region and VMCS
    u64 auVmxonRegion[VTX_HOST_CPUS];   // per host CPU slot; 0 while VMX is off there
    u64 uCr0Fixed0, uCr0Fixed1, uCr4Fixed0, uCr4Fixed1;
    // The control words every VMCS starts from, fitted to the processor.
    u32 uPinControls;
    u32 uProcControls;
    u32 uProc2Controls;
    u32 uExitControls;
    u32 uEntryControls;
    u64 uEptVpidCap;                    // IA32_VMX_EPT_VPID_CAP, 0 when not read
    u32 uCr3Targets;                    // CR3-target values the processor offers
    u32 uVtpr;                          // "kernel.vtpr"
    SpinLock ActivationLock;
    DpcRecord ApicPageDpc;
    // VMX-preemption timer: the longest span it can count, and the factor
    // from microseconds to its ticks (32.32 fixed point).
    u32 uPreemptionTimerLimitUsec;
    u64 uPreemptionTimerScale;
};

extern VTX_STATE g_Vtx;

// Whether VCPUs leave guest code by themselves at their next timer
// deadline (the VMX-preemption timer), so that the host's timer thread is
// not needed for it.
bool VtxPreemptionTimerActive();

// --- start-up and activation ---------------------------------------------------
void VtxInit();
void VtxActivate();
void VtxFree();
void VtxQuit(u32 vcpu);
void VtxFinish();
void VtxSaveGuestState();
u32 VtxGetLastError();
u32 VtxIsVmxOnThisCpu();
void VtxPrintFeatures();

// --- VMCS set-up and guest entry -------------------------------------------------
// Runs the current VCPU under VT-x; never returns.
MON_NORETURN void VtxStart();
void VtxSetupControls();
void VtxSetupHostState();
void VtxSetupGuestState();
void VtxLoadShadowCr3();
void VtxPrintStartEvent(u64 rip, u64);
// The entry itself, after VtxStart's work (also the CPUID fast path's
// re-entry): VMLAUNCH or VMRESUME; a failed entry aborts.
MON_NORETURN void VtxEnterNow(u32 vcpu);

// --- event injection and register access ----------------------------------------
void VtxInjectInterrupt(u32 vector);
void VtxInjectNmi();
__attribute__((noreturn)) void VtxInjectException(u32 vector, u32 hasErrorCode, u32 errorCode);
MON_NORETURN void VtxInjectSoftwareInterrupt(u32 vector);
u32 VtxTakePendingEvent(u32 vcpu);
void VtxRequestNmiWindow(u32 vcpu);
void VtxRequestInterruptWindow(u32 vcpu);
// Clears a primary control bit (a window that has opened).
void VtxClearProcControl(u32 vcpu, u32 bit);
void VtxSetRdtscExiting(u32 vcpu, u32 on);
void VtxSetDrAccessExiting(u32 vcpu, u32 on);
void VtxSetExceptionIntercepts(u32 vcpu, u32 set, u32 mask);
void VtxSetGuestEfer(u32 vcpu, u64 efer);
void VtxSetTscOffset(u32 vcpu, u64 offset);
void VtxLoadGuestSegment(u32 vcpu, u32 seg);
// Delivers the pending event through the emulated guest IDT.
void VtxEmulateIdtDelivery(u32 vcpu);
// The CR3-target count the CR3 cache offers the guest.
void VtxSetCr3TargetCount(u32 count);

// VMX access rights of a cached descriptor: (descriptor bytes 5-6) AND
// 0xF0FF, with the unusable bit 16 when the descriptor is not valid.
u32 VtxGetSegAccessRights(const DESCRIPTOR_INFO* d);
// The reverse: bytes 5-6 and the valid flag; the limit nibble of byte 6
// becomes 0.
void VtxSetSegAccessRights(u32 accessRights, DESCRIPTOR_INFO* d);

// The guest-visible CR0, CR3 and CR4 of the VCPU, whose VMCS is current:
// CR0 and CR4 with the guest-owned bits from the hardware value and the
// others from the read shadows, CR3 from the VMCS under EPT, else the
// value the guest last loaded.
u64 VtxGetGuestCr0(u32 vcpu);
u64 VtxGetGuestCr3(u32 vcpu);
u64 VtxGetGuestCr4(u32 vcpu);
// The hardware value the guest's value needs, and the read shadow.
void VtxSetGuestCr0(u32 vcpu, u64 value);
void VtxSetGuestCr3(u32 vcpu, u64 value);
void VtxSetGuestCr4(u32 vcpu, u64 value);

// "kernel.vtx_switch", read once at init: 2 (the default) makes a switch
// into protected mode validate all six segment caches for VT-x; 1 is taken
// as 2 for guests of OS family 10.
constexpr u32 VTX_SWITCH_DEFAULT = 2;
extern u32 g_VtxSwitch;
void VtxReadSwitchSetting();

// Non-zero when the VCPU may enter the guest under VT-x now.
u32 VtxCheckSegmentsForEntry(u32 vcpu);
// The same question after a mode change of the current VCPU.
u32 VtxCheckSegmentsOnModeChange();

// --- exits ---------------------------------------------------------------------------
// Every VM exit continues here (the host RIP), with the guest's general
// registers still in the processor; it stores them into the VCPU's
// register frame and goes on to VtxSaveGuest. Assembly.
extern "C" void VtxExitEntry();
// The exit dispatcher; never returns.
extern "C" MON_NORETURN void VtxSaveGuest();
const char* VtxExitReasonName(u32 reason);
void VtxPrintExitEvent(u64 reason, u64 rip);
// Every exit but the CPUID fast path: the segment cache goes stale, the
// event whose delivery the exit interrupted is armed again, and the
// interruptibility is read back.
void VtxReadExitEventState(u32 vcpu);
// CPUID exits re-enter at once; returns only for the leaves the normal
// path handles.
void VtxFastCpuidExit();

// The exit handlers (each returns to the dispatcher, which enters the
// guest again) and the exception exit.
using VtxInstrHandler = void (*)(DcInstruction* instr);
void VtxInstructionExit(VtxInstrHandler handler, u32 reason);
// The decoder flags of an exit's emulation: the checks are skipped unless
// the guest intercepts #UD or #GP.
u32 VtxEmulationFlags();
void VtxTaskSwitchExit();
void VtxCrAccessExit();
void VtxDrAccessExit();
void VtxIoExit();
void VtxExceptionHandler();
void VtxCheckBpBreak(u32 vcpu);
// The #AC exits of all VCPUs (never reset).
extern u32 g_VtxAlignmentChecks;
// After a failed entry: logs every VM-entry rule the VMCS breaks.
void VtxCheckVmcsConsistency();
// Settles the APIC-page protection after VCPUs entered or left VT-x.
void VtxApicPageDpc(u64);

// APIC virtualisation: the VCPU enters or leaves the TPR access mode of the
// virtual-APIC page, its threshold callback, the guest's switch between
// xAPIC and x2APIC, and the trap a VCPU starting outside VT-x needs.
void VtxEnableApicVirtualization(u32 vcpu);
void VtxDisableApicVirtualization(u32 vcpu);
void VtxSetTprThreshold(u32 vcpu, u32 threshold);
void VtxSwitchApicMode(u32 vcpu, u32 enteringX2Apic);
void VtxTrapApicPage();

// Loads the guest's general registers from the register frame (all but
// RSP) and enters the guest with VMLAUNCH (resume 0) or VMRESUME. Returns
// only when the instruction failed, with its status word (HW_VMX_FAIL_*).
// Assembly.
extern "C" u32 VtxEnterGuest(const u64* registerFrame, u32 resume);

// --- tagged TLB flushes (GuestTlbFlushOps under VT-x) -----------------------------------
void VtxFlushVpid();
void VtxFlushVpidPage(u64 linear);
// The EPT hooks and the VT-x flushes, one table of seven slots.
struct VTX_NESTED_PAGING_OPS {
    NESTED_PAGING_HOOKS Hooks;
    GUEST_TLB_FLUSH_OPS Flush;
};
extern const VTX_NESTED_PAGING_OPS VtxNestedPagingOps;

} // namespace Mon
