// The types of Apic.h, by value in monitor state: the prototypes stay
// in Apic.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "ApicDefs.h"
#include "SpinLock.h"
#include "Core/Vcpu/ApicCalls.h"
#include "Core/HostLink/DpcState.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/Time/VirtTimeState.h"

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

// One VCPU's local APIC.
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

// Every VCPU's local APIC, beside the device rather than in the monitor's
// state: only the APIC's own code and its few callers see it.
extern LOCALAPIC_STATE g_Lapic[MAX_VCPUS];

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

// Guest-physical page of the APIC.
constexpr u32 APIC_PAGE = (u32)(APIC_DEFAULT_BASE >> 12);

constexpr u32 APIC_STATUS_OK = 0;
constexpr u32 APIC_STATUS_FAILED = 0xFFFFFFFF;

} // namespace Mon
