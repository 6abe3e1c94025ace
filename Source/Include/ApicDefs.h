// The local APIC as the processor defines it: the base MSR, the register
// offsets of the xAPIC page, the x2APIC MSRs, and the bits of the interrupt
// command register and the local vector table entries. Shared by the guest's
// local APIC model and the monitor's own IPIs through the host's APIC.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 MSR_IA32_APIC_BASE = 0x1B;
constexpr u64 APIC_BASE_BSP = 1ull << 8;
constexpr u64 APIC_BASE_X2APIC = 1ull << 10;
constexpr u64 APIC_BASE_ENABLE = 1ull << 11;
constexpr u64 APIC_BASE_PAGE_MASK = 0xFFFFF000ull;
constexpr u64 APIC_DEFAULT_BASE = 0xFEE00000ull;
constexpr u32 MSR_IA32_TSC_DEADLINE = 0x6E0;

// Register offsets in the xAPIC page; x2APIC MSR = 0x800 + offset / 16.
enum XApicRegister : u32 {
    XAPIC_ID = 0x020,
    XAPIC_VERSION = 0x030,
    XAPIC_TPR = 0x080,
    XAPIC_APR = 0x090,
    XAPIC_PPR = 0x0A0,
    XAPIC_EOI = 0x0B0,
    XAPIC_RRD = 0x0C0,
    XAPIC_LDR = 0x0D0,
    XAPIC_DFR = 0x0E0,
    XAPIC_SVR = 0x0F0,
    XAPIC_ISR = 0x100,            // eight words, 0x10 apart
    XAPIC_TMR = 0x180,
    XAPIC_IRR = 0x200,
    XAPIC_ESR = 0x280,
    XAPIC_ICR_LOW = 0x300,
    XAPIC_ICR_HIGH = 0x310,
    XAPIC_LVT_TIMER = 0x320,
    XAPIC_LVT_THERMAL = 0x330,
    XAPIC_LVT_PERFMON = 0x340,
    XAPIC_LVT_LINT0 = 0x350,
    XAPIC_LVT_LINT1 = 0x360,
    XAPIC_LVT_ERROR = 0x370,
    XAPIC_TIMER_INITIAL = 0x380,
    XAPIC_TIMER_CURRENT = 0x390,
    XAPIC_TIMER_DCR = 0x3E0,
};

constexpr u32 MSR_X2APIC_FIRST = 0x800;
constexpr u32 MSR_X2APIC_EOI = 0x80B;
constexpr u32 MSR_X2APIC_ICR = 0x830;
constexpr u32 MSR_X2APIC_SELF_IPI = 0x83F;

// Interrupt command register (xAPIC layout; the destination is bits 56-63
// in xAPIC mode, bits 32-63 in x2APIC mode).
constexpr u64 APIC_ICR_VECTOR_MASK = 0xFF;
constexpr u32 APIC_ICR_MODE_SHIFT = 8;
constexpr u64 APIC_ICR_LOGICAL = 1ull << 11;
constexpr u32 XAPIC_ICR_DELIVERY_PENDING = 1u << 12;
constexpr u64 APIC_ICR_ASSERT = 1ull << 14;
constexpr u64 APIC_ICR_TRIGGER_LEVEL = 1ull << 15;
constexpr u32 APIC_ICR_SHORTHAND_SHIFT = 18;
constexpr u32 APIC_ICR_X2APIC_DEST_SHIFT = 32;
constexpr u32 APIC_ICR_DEST_SHIFT = 56;

enum ApicShorthand : u32 {
    APIC_SHORTHAND_NONE = 0,
    APIC_SHORTHAND_SELF = 1,
    APIC_SHORTHAND_ALL = 2,
    APIC_SHORTHAND_ALL_BUT_SELF = 3,
};

// Delivery modes of the ICR, the LVT entries, IOAPIC entries and MSIs.
enum ApicDeliveryMode : u32 {
    APIC_DELIVERY_FIXED = 0,
    APIC_DELIVERY_LOWEST = 1,
    APIC_DELIVERY_SMI = 2,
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
constexpr u32 APIC_LVT_TIMER_MODE_MASK = 3u << 17;
constexpr u32 APIC_LVT_TIMER_PERIODIC = 1u << 17;
constexpr u32 APIC_LVT_TIMER_TSC_DEADLINE = 2u << 17;

constexpr u32 APIC_SVR_ENABLE = 1u << 8;
constexpr u32 APIC_SVR_FOCUS = 1u << 9;
// Vectors 0-15 are not deliverable.
constexpr u32 APIC_FIRST_VALID_VECTOR = 16;
// The class of a vector or priority.
constexpr u32 APIC_PRIORITY_CLASS_MASK = 0xF0;

inline u32 ApicVectorOf(u64 entry) { return (u32)entry & APIC_LVT_VECTOR_MASK; }
inline u32 ApicDeliveryModeOf(u64 entry) { return (u32)(entry >> APIC_LVT_MODE_SHIFT) & 7; }

} // namespace Mon
