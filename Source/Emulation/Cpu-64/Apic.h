// The local APIC of each VCPU: its register file at the guest-physical APIC
// page and through the x2APIC MSRs, interrupt acceptance, priorities,
// acknowledge and EOI, where the TPR lives, the IPIs and the timer.
#pragma once

#include "MonTypes.h"
#include "ApicDefs.h"
#include "SpinLock.h"
#include "Core/Dpc.h"
#include "Core/VirtTime.h"

namespace Mon {

// The register file as the guest sees it (and as it is saved).
struct APIC_REGISTERS {
    u32 ID;                   // xAPIC: bits 24-31; x2APIC: the whole word
    u32 Version;
    // The local vector table.
    u32 Timer;
    u32 Thermal;
    u32 PerfMon;
    u32 LINT0;
    u32 LINT1;
    u32 Error;
    u32 ESR;                  // the errors latched by the last ESR write
    u32 EsrShadow;            // gathered since; not saved
    u32 DCR;
    u32 InitialCount;
    u64 ICR;
    u32 LDR;
    u32 DFR;
    u32 APR;
    u32 TPR;                  // the saved copy; the live TPR is behind TprAccess
    u32 PPR;
    // Vector v is bit v % 32 of word v / 32. IRR and TMR bits change only by
    // atomic operations: any VCPU delivers into them.
    u32 ISR[8];
    volatile u32 IRR[8];
    volatile u32 TMR[8];
    u32 EOI;
    u32 SVR;
};

// Where the live TPR and the TPR threshold are: a word, or callbacks when
// the word pointer is null.
struct TprAccess {
    volatile u32* pTpr;
    u32 (*pfnGetTpr)(u32 vcpu);
    void (*pfnSetTpr)(u32 vcpu, u32 value);
    volatile u32* pTprThreshold;
    void (*pfnSetTprThreshold)(u32 vcpu, u32 priorityClass);
    u32 uTprThreshold;        // the threshold as a priority (class << 4); 0 none
    u32 uTprAccessMode;       // TprAccessMode
};

enum TprAccessMode : u32 {
    TPR_ACCESS_SHARED_RECORD = 1,   // the VCPU's MON_STATE_SHARE
    TPR_ACCESS_PARAVIRT = 2,        // the paravirtual driver's share area
    TPR_ACCESS_VTX_PAGE = 4,        // the VT-x virtual-APIC page
    TPR_ACCESS_SVM = 8,             // the VMCB's V_TPR
};
// Sets of allowed modes for APICSelectTprAccess.
constexpr u32 TPR_ACCESS_ALLOW_ALL = 0xF;
constexpr u32 TPR_ACCESS_ALLOW_NO_VTX_PAGE = 0xB;
constexpr u32 TPR_ACCESS_ALLOW_NO_SVM = 0x7;

// MonState.Emulate.Lapic[vcpu].
struct LOCALAPIC_STATE {
    APIC_REGISTERS Registers;
    u64 APICMSR;              // IA32_APIC_BASE as last written
    SysTimer Timer;           // "APICTimer%u"
    volatile u32 bZeroRead;   // 0: the next current-count read gives 0
    volatile u32 bIrrPending; // set whenever IRR gains a bit; only the owner clears it
    TprAccess Tpr;
    DpcRecord TprReselectDpc;
    SpinLock TimerLock;
    // The armed IA32_TSC_DEADLINE value in TSC-deadline mode; 0 when disarmed.
    u64 TscDeadline;
};

// Source kinds of an accepted interrupt, for the statistics.
enum ApicSourceKind : u32 {
    APIC_SOURCE_TIMER = 1,
    APIC_SOURCE_IPI = 2,
    APIC_SOURCE_PIC = 3,
    APIC_SOURCE_IOAPIC = 4,
};

// Trigger modes of APICAcceptInterrupt; any other value leaves TMR alone.
constexpr u32 APIC_TRIGGER_EDGE = 0;
constexpr u32 APIC_TRIGGER_LEVEL = 1;

// Error codes of the error step.
constexpr u32 APIC_ERROR_ILLEGAL_VECTOR = 0x20;
constexpr u32 APIC_ERROR_ILLEGAL_REGISTER = 0x80;

// Protection modes of the APIC page: every access trapped, and the mode
// the VT-x back end switches to.
constexpr u32 APIC_MMIO_TRAPPED = 1;
constexpr u32 APIC_MMIO_VIRTUALIZED = 2;

// Guest-physical page of the APIC and its page-handler owner key.
constexpr u32 APIC_PAGE = (u32)(APIC_DEFAULT_BASE >> 12);
constexpr u32 APIC_PAGE_OWNER_KEY = 0x1000C;

constexpr u32 APIC_STATUS_OK = 0;
constexpr u32 APIC_STATUS_FAILED = 0xFFFFFFFF;

// STARTUP IPIs a VCPU sent whose targets the host has still to start.
extern u32 StartupSignalMask[MAX_VCPUS];
extern DpcRecord StartupSignalDpc[MAX_VCPUS];

// --- registers and access paths ---

// The page handler of the APIC page.
u32 APICReadWriteFunc(u32 page, u32 offset, void* data, u32 size, u32 operation, void* handlerData);
// One register of the VCPU's own local APIC; offset dword aligned. Status
// APIC_STATUS_OK or APIC_STATUS_FAILED.
u32 APICRead(u32 vcpu, u32 offset, u32* value, u32 size, void* data);
u32 APICWrite(u32 vcpu, u32 offset, const u32* value, u32 size, void* data);
// The x2APIC register MSRs of the current VCPU, index = MSR - 0x800: 1
// handled, 0 refused.
u32 X2APICReadMsr(u32 index, u64* value);
u32 X2APICWriteMsr(u32 index, u64 value);
// WRMSR of IA32_APIC_BASE: 1 handled, 0 refused.
u32 APICWriteBaseMsr(u32 vcpu, u64 value);
u32 APICIsX2ApicMode(u32 vcpu);
// What the PIC's and the IOAPIC's deliveries read of a VCPU's local APIC:
// the software enable, the LINT0 entry and the arbitration priority byte
// as last computed.
u32 APICIsSoftwareEnabled(u32 vcpu);
u32 APICGetLint0(u32 vcpu);
u32 APICGetArbitrationPriority(u32 vcpu);
void APICSetMmioProtection(u32 vcpu, u32 mode);
// Start-up of every local APIC (platform start-up).
void APICInit();
// INIT reset of one local APIC; the caller has stopped its timer.
void APICReset(u32 vcpu);
// The device row's reset of a VCPU: the timer stops, then the INIT reset.
void APICVcpuReset(u32 vcpu);
// The error step: records the error and raises the Error LVT's vector when
// that entry allows.
void APICSetErrorAndRaise(u32 vcpu, u32 code);
// The vector check of an LVT entry write: a Fixed entry below vector 16 is
// an illegal-vector error.
void APICCheckLvtVector(u32 vcpu, u32 entry);
// The problem-report lines of every local APIC.
void APICDump();

// --- acceptance, priorities, acknowledge, EOI and the TPR ---

void APICAcceptInterrupt(u32 vcpu, u32 vector, u32 trigger, u32 sourceKind);
// Makes the VCPU look at its interrupts again; reason is the vector
// concerned or -1.
void APICSignalVcpu(u32 vcpu, u32 reason);
i32 APICAcknowledgeInterrupt(u32 vcpu);
i32 APICPeekInterrupt(u32 vcpu);
i32 APICGetPendingVector(u32 vcpu);
void APICEoi(u32 vcpu);
// The Hyper-V implicit EOI: when the guest completed an assisted EOI
// through its assist page, the EOI steps run.
void APICCheckAssistEoi(u32 vcpu);
i32 APICFindHighestVector(const volatile u32* bits);
void APICRefreshPriorities(u32 vcpu);
u32 APICGetTpr(u32 vcpu);
void APICSetTpr(u32 vcpu, u32 value);
void APICSetTprThreshold(u32 vcpu, u32 priorityClass);
void APICSelectTprAccess(u32 vcpu, u32 allowedModes);
void APICReselectTprAccess(u64 unused);

// --- inter-processor interrupts ---

// Sends the IPI described by the VCPU's ICR.
void ProcessIPI(u32 vcpu);
u64 APICGetIcr(u32 vcpu);
// The first VCPU with that APIC ID, or -1.
u32 APICFindVcpuById(u32 id);
// 1 when the VCPU is addressed by the xAPIC logical destination.
u32 APICFindVcpusByLogical(u32 vcpu, u32 destination, u32 deliveryMode);
// A VCPU that found its STARTUP event starts at the STARTUP vector; returns
// the event bits before the STARTUP bit was cleared.
u32 APICStartupVcpu(u32 vcpu);
void APICSignalStartedVcpus(u64 vcpu);

// --- the timer ---

u32 APICTimerHandler(u64 now, u64 vcpu);
// The timer registers' writes and the current-count read, for the register
// paths of the owning VCPU.
void APICTimerWriteLvt(u32 vcpu, u32 value);
void APICTimerWriteInitialCount(u32 vcpu, u32 value);
void APICTimerWriteDcr(u32 vcpu, u32 value);
u32 APICTimerReadCurrentCount(u32 vcpu);
// The IA32_TSC_DEADLINE MSR of the VCPU.
u64 APICReadTscDeadline(u32 vcpu);
void APICWriteTscDeadline(u32 vcpu, u64 deadline);


} // namespace Mon
