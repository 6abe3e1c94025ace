// The types of VcpuState.h, by value in monitor state: the prototypes stay
// in VcpuState.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Hw.h"
#include "Core/MonStateShare.h"
#include "Core/DescrTab/DescrTabState.h"
#include "Core/PhysMem/MtrrState.h"

namespace Mon {

// Fault-recovery record of the guarded guest-memory routines.
struct GuardedAccessRecovery {
    volatile u32 uVector;       // 0xFFFFFFFF while armed, 14 after a page fault
    u32 _pad;
    volatile u64 uResumeRip;
    volatile u32 uMarker;       // GUARDED_ACCESS_MARKER while armed
    volatile u32 uErrorCode;
};
constexpr u32 GUARDED_ACCESS_MARKER = 0x31415926;

// Fault-recovery record of a copy run in the VCPU's FPU code buffer
// (FpuCallCopy): where its recovery exit resumes, on which stack, and the
// vector of the fault.
struct FpuCopyRecovery {
    volatile u64 uResumeRip;
    volatile u64 uRsp;
    volatile u32 uArmed;
    volatile u32 uVector;
};

// Non-local jump context of MonSetJmp/MonLongJmp.
struct MonJmpCtx {
    u64 uRip;
    u64 uRsp;
    u64 uRbp, uRbx, uRcx, uRdi, uRsi, uR8, uR9, uR10, uR11, uR12, uR13, uR14, uR15;
    u64 uValue;
};

// The guest's MSR store. The SYSENTER and KernelGSBase words are state-image
// copies only: the live values are reached through the register tables
// (the monitor's own SYSENTER values are the fast system-call MSR images).
struct GUEST_MSR_STORE {
    u64 Obsolete_IA32_SYSENTER_CS;
    u64 Obsolete_IA32_SYSENTER_ESP;
    u64 Obsolete_IA32_SYSENTER_EIP;
    u64 Obsolete_IA32_KERNELGS_BASE;
    u64 CESR;
    u64 IA32_MISC_ENABLE;
    u64 IA32_PERF_CTL;
    u64 IA32_PERF_STATUS;
    u64 IA32_MTRRCAP;
    u64 IA32_MTRR_DEF_TYPE;
    u64 IA32_MTRR_PHYS[MTRR_VAR_COUNT * 2];   // PHYS_BASE0, PHYS_MASK0, ... PHYS_MASK7
    u64 IA32_MTRR_FIX[MTRR_FIXED_COUNT];      // FIX64K_00000, FIX16K_80000, FIX16K_A0000, FIX4K_C0000 ... F8000
    u64 IA32_CR_PAT;
    u64 SYSCALL_SYSRET_STAR;
    u64 SYSCALL_SYSRET_LSTAR;
    u64 SYSCALL_SYSRET_CSTAR;
    u64 SYSCALL_SYSRET_FMASK;
    u64 AMD64_SYSCFG;
    u64 AMD64_NB_CFG;
    u64 IA32_FEATURE_CONTROL_MSR;
    u64 IA32_TSC_AUX;
};

// What the monitor replaces of the host's MSRs while a VCPU is away from
// the host, and the values it puts in their place.
struct HOST_MSR_SWITCH {
    u32 bSysenterReplaced;
    u32 bSyscallReplaced;
    u32 bEferReplaced;
    u32 bSyscallInUse;              // the monitor takes the guest's SYSCALL
    u64 uHostSysenterCs, uHostSysenterEip, uHostSysenterEsp;
    u64 uHostStar, uHostLstar, uHostCstar, uHostFmask;
    u64 uHostKernelGsBase;
    u64 uHostEfer;
    u64 uHostPat;
    u64 uHostTscAux;
    u64 uHostXcr0;                  // 0: XCR0 not replaced
    u64 uMonStar, uMonLstar, uMonCstar, uMonFmask;
    u64 uEferSetMask;
    u64 uEferKeepMask;
};

// The guest's XCR0 as XSETBV wrote it, and the bits it may hold.
struct VCPU_XCR_STATE {
    struct {
        u64 XFEATURE_ENABLED_MASK;
        u64 uAllowedMask;
    } Guest;
};

struct VCPU_MSR_STATE {
    GUEST_MSR_STORE Guest;
    HOST_MSR_SWITCH Switch;
};

// Bits of a segment model's flag word.
enum SegModelFlag : u32 {
    SEG_MODEL_MAP_NATIVE = 0x1,     // native descriptors go through the shadow descriptor tables
    SEG_MODEL_REBUILD_ALL = 0x2,    // a switch rebuilds every segment
    SEG_MODEL_NO_CLIP = 0x4,        // shadow slots are not clipped below the monitor
};

// An entry of the segment-model table; SREG_MODEL holds one after its slot
// pointers.
struct SEG_MODEL {
    u32 uModelNo;
    u32 uFlags;                 // SegModelFlag
    u32 uNativeMask;            // one bit per SegRegIndex
    u32 uEmulateMask;
};
MON_CHECK_SIZE(SEG_MODEL, 16);

// The VCPU's segment model: where each segment register's selector lives in
// the trap frame and which registers guest code uses natively.
struct SREG_MODEL {
    u64* apSelectorSlot[SEG_COUNT];
    u32 uModelNo;
    u32 uFlags;
    u32 uNativeMask;            // one bit per SegRegIndex
    u32 uEmulateMask;           // represented by a monitor shadow slot
};

struct GuestPagingModeInfo;
struct GuestSwitchStack;

// Nested monitor exceptions a VCPU handles at most.
constexpr u32 MON_EXCEPTION_DEPTH_MAX = 3;

struct VCPU_MONITOR_STATE {
    SREG_MODEL SregMod;
    u32 uModeCheckReq;          // CheckMode requests; the run loop applies them
    u8 bReloadAllSegs;          // every pass first makes all six segment caches valid
    // Its saved value is the monitor frame chain head as the run loop
    // found it; a restart of the run loop puts it back.
    MonJmpCtx RunLoopJmpCtx;
    GuardedAccessRecovery GuardedRecovery;
    // Data segment registers that LoadGuestSegments loaded with a null
    // selector of non-zero RPL: bit 0 ES, 1 DS, 2 FS, 3 GS.
    u32 uNullRplSegMask;
    // Bits 0-3 the guest's CpuMode, bits 4-5 the segment-model class.
    u32 uGuestCodeExecMode;
    u32 bReActive;              // the translator runs this VCPU's code
    u32 uMonGdtIndex;           // the monitor GDT in use (0 to 3)
    // The VCPU's monitor GDTs: per guest-CPL index the GDT created for it
    // (0 = none yet), and the GDTR image of each GDT.
    u32 auMonGdtNumber[4];
    DescTableReg aMonGdtImage[MON_DESCR_TABLE_PAIRS];
    u32 uModeSwitchCount;
    u32 uSmartAppCounter;       // raised by the SGDT emulation and the segment read check
    u32 uSmartAppBudget;
    // The VCPU's guest trap frame: its general registers are the guest's
    // while the monitor runs on the VCPU's behalf.
    GuestSwitchStack* pGuestFrame;
    // Monitor exceptions and interrupts being handled: the innermost one's
    // trap frame (each frame's link slot names the next outer one, 0 ends
    // the chain) and how many monitor exceptions are nested.
    u64 uMonFrameChain;
    u32 uMonExceptionDepth;
    VCPU_MSR_STATE MsrState;
    VCPU_XCR_STATE XcrState;
    u64 MonitorXcr0;            // the XCR0 the monitor runs with (0: the host's stays)
    // The guest paging mode the VCPU is in (SetGuestPagingMode).
    const GuestPagingModeInfo* pGuestPagingModeInfo;
    u64 uMonitorAddress;        // the guest-physical address MONITOR armed (0: none)
};

// Execution-technology and debugger bits of VCPU_EXEC_FLAGS::uFlags.
enum VcpuExecFlag : u32 {
    VCPU_EXEC_VTX = 0x1,
    VCPU_EXEC_EPT = 0x2,
    VCPU_EXEC_VMCS_LAUNCHED = 0x4,  // the next entry uses VMRESUME; cleared by every VMCLEAR
    VCPU_EXEC_SVM = 0x8,
    VCPU_EXEC_RVI = 0x10,
    VCPU_EXEC_VTX_STARTED = 0x40,
    VCPU_EXEC_MON_DEBUGGER = 0x80,
    VCPU_EXEC_GUEST_DEBUGGER = 0x100,
    VCPU_EXEC_GUEST_DEBUGGER_DRS = 0x200,
    VCPU_EXEC_TOOLS_GATE_CHECK = 0x800,
    VCPU_EXEC_HW_ASSIST = VCPU_EXEC_VTX | VCPU_EXEC_SVM,
    VCPU_EXEC_NESTED_PAGING = VCPU_EXEC_EPT | VCPU_EXEC_RVI,
};

// Bits of VCPU_EXEC_FLAGS::uAsyncWork.
constexpr u32 VCPU_ASYNC_DPC = 0x1;

struct VCPU_EXEC_FLAGS {
    volatile u32 uFlags;
    volatile u32 uAsyncWork;    // work other VCPUs queued for this one
    u32 _rsv08[6];
};
MON_CHECK_SIZE(VCPU_EXEC_FLAGS, 32);

} // namespace Mon
