// The types of IoApic.h, by value in monitor state: the prototypes stay
// in IoApic.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Core/DeviceCalls.h"
#include "SpinLock.h"

namespace Mon {

struct DevIrqInfo;

constexpr u32 IOAPIC_PINS = 24;
constexpr u32 IOAPIC_PAGE = 0xFEC00;
constexpr u32 IOAPIC_VERSION = 0x00170002;      // version 0x02, highest entry 0x17

// Bits of a redirection entry as the IOAPIC uses them.
constexpr u64 IOAPIC_RTE_LOGICAL = 1ull << 11;
constexpr u64 IOAPIC_RTE_DELIVERY_STATUS = 1ull << 12;
constexpr u64 IOAPIC_RTE_POLARITY_LOW = 1ull << 13;
constexpr u64 IOAPIC_RTE_REMOTE_IRR = 1ull << 14;
constexpr u64 IOAPIC_RTE_LEVEL = 1ull << 15;
constexpr u64 IOAPIC_RTE_MASKED = 1ull << 16;
constexpr u32 IOAPIC_RTE_DEST_SHIFT = 56;

// The register file addressed by IOREGSEL in 32-bit words: entry n has its
// low word at index 16 + 2n and its high word at 17 + 2n.
struct IOAPIC_REGISTERS {
    u32 ID;                     // bits 24-27
    u32 Version;
    u32 Arbitration;
    u32 Bootc;                  // bit 0 only
    u32 Reserved[12];
    u64 Redirection[IOAPIC_PINS];
};
MON_CHECK_OFFSET(IOAPIC_REGISTERS, Redirection, 0x40);

// The IOAPIC's record. Pin words and remote IRR change by atomic
// operations; any VCPU raises, lowers and ends interrupts.
struct IOAPIC_STATE {
    u8 uiIndex;                 // IOREGSEL
    u32 uiData;                 // uiData, IRQAssert, EOI and uiCurrentAddress
    u8 IRQAssert;               // are kept for the state image only
    u8 EOI;
    IOAPIC_REGISTERS Registers;
    u32 uiCurrentAddress;
    u32 uiActiveIRQ[IOAPIC_PINS];   // per pin, the bits of the sources asserting it
};
extern IOAPIC_STATE g_IoApicState;

// --- the IRQ affinity table ---

// The host-shared table's types are with the calls the monitor makes
// (Core/DeviceCalls.h).

} // namespace Mon
