// The local APIC of each VCPU.
#pragma once

#include "MonTypes.h"
#include "Core/VirtTime.h"

namespace Mon {

// Provisional: only what interrupt delivery and the start of application
// processors read, the software enable, the request and in-service vectors,
// the task priority and the interrupt command register; the register
// interface, the timer and the local vector table come with the device.
struct LOCALAPIC_STATE {
    u32 bSoftwareEnabled;
    volatile u32 uRequestPending;   // non-zero while a vector is requested
    u32 uTpr;
    u32 uTprThreshold;              // a TPR drop below this class exits
    u32 auIrr[8];                   // bit n of word n / 32: vector n requested
    u32 auIsr[8];                   // and in service
    u64 uIcr;                       // xAPIC layout; the APIC id is the VCPU number
    SysTimer Timer;                 // the local APIC timer
    u32 uLint0;                     // the LVT LINT0 entry
    u32 uApr;                       // the arbitration priority
};

extern LOCALAPIC_STATE g_LocalApic[MAX_VCPUS];

// Bits of the interrupt command register.
constexpr u64 APIC_ICR_VECTOR_MASK = 0xFF;
constexpr u32 APIC_ICR_MODE_SHIFT = 8;
constexpr u64 APIC_ICR_LOGICAL = 1ull << 11;
constexpr u64 APIC_ICR_ASSERT = 1ull << 14;
constexpr u64 APIC_ICR_TRIGGER_LEVEL = 1ull << 15;
constexpr u32 APIC_ICR_SHORTHAND_SHIFT = 18;
constexpr u32 APIC_ICR_DEST_SHIFT = 56;

// Delivery modes of the ICR, the LVT entries, IOAPIC entries and MSIs.
enum ApicDeliveryMode : u32 {
    APIC_DELIVERY_FIXED = 0,
    APIC_DELIVERY_LOWEST = 1,
    APIC_DELIVERY_NMI = 4,
    APIC_DELIVERY_INIT = 5,
    APIC_DELIVERY_STARTUP = 6,
    APIC_DELIVERY_EXTINT = 7,
};

// Local vector table entries.
constexpr u32 APIC_LVT_VECTOR_MASK = 0xFF;
constexpr u32 APIC_LVT_MODE_SHIFT = 8;
constexpr u32 APIC_LVT_TRIGGER_LEVEL = 1u << 15;
constexpr u32 APIC_LVT_MASKED = 1u << 16;

inline u32 ApicVectorOf(u64 entry) { return (u32)entry & APIC_LVT_VECTOR_MASK; }
inline u32 ApicDeliveryModeOf(u64 entry) { return (u32)(entry >> APIC_LVT_MODE_SHIFT) & 7; }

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

// The local APICs' start-up (first start): VCPU 0 runs, the others wait
// for INIT and STARTUP.
void APICInitAll();
// Sends the IPI described by the sender's ICR.
void ProcessIPI(u32 sender);
// Routine of a sender's STARTUP signalling DPC: asks the host to start the
// VCPU threads its STARTUP IPIs started.
void APICSignalStartedVcpus(u64 sender);
// Starts an application processor that received a STARTUP IPI, on itself;
// returns the previous IPI state word.
u32 APICStartupVcpu(u32 vcpu);
// Resets a VCPU's local APIC registers for INIT or reset.
void APICReset(u32 vcpu);
// The INIT or reset of a VCPU: its local APIC timer stops and its
// registers reset.
void APICVcpuReset(u32 vcpu);
// End of interrupt on a VCPU's local APIC.
void APICEoi(u32 vcpu);
// The highest deliverable vector (above the task and in-service priority)
// moved into service, or -1.
i32 APICAcknowledgeInterrupt(u32 vcpu);
// The highest deliverable vector without acknowledging it, or -1.
i32 APICPeekInterrupt(u32 vcpu);
// The highest requested vector above the in-service class, the TPR not
// considered, while the APIC is software-enabled; else -1.
i32 APICGetPendingVector(u32 vcpu);
u32 APICGetTpr(u32 vcpu);
// Puts a vector into the VCPU's IRR and makes it look at its interrupts.
void APICAcceptInterrupt(u32 vcpu, u32 vector, u32 trigger, u32 sourceKind);
// The first VCPU with that APIC ID, or -1.
u32 APICFindVcpuById(u32 id);
// 1 when the VCPU is addressed by the xAPIC logical destination.
u32 APICFindVcpusByLogical(u32 vcpu, u32 destination, u32 deliveryMode);
void APICSetTprThreshold(u32 vcpu, u32 priorityClass);

// Where the TPR lives: the access mode chosen among the allowed ones (a
// bit set). The VT-x back end allows every mode when a VCPU starts under
// it, and all but its virtual-APIC page when it leaves.
constexpr u32 TPR_ACCESS_ALLOW_ALL = 0xF;
constexpr u32 TPR_ACCESS_ALLOW_NO_VTX_PAGE = 0xB;
void APICSelectTprAccess(u32 vcpu, u32 allowedModes);
// The guest-physical protection of the VCPU's APIC page; mode 1 traps
// every access.
constexpr u32 APIC_MMIO_TRAPPED = 1;
void APICSetMmioProtection(u32 vcpu, u32 mode);

} // namespace Mon
