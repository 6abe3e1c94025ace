// The IOAPIC with its 24 pins at guest-physical 0xFEC00000, the delivery of
// message-signalled interrupts, and the IRQ affinity table shared with the
// host, which tells the host which VCPUs the guest routes a device's
// interrupt vectors to.
#pragma once

#include "MonTypes.h"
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

// MonState.Emulate.IOAPIC. Pin words and remote IRR change by atomic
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

// Start-up: every entry masked; the page is registered when the platform
// has its APICs.
void IOAPICInit();
// The page handler of the IOAPIC page: operation 1 read, 2 write.
u32 IOAPICReadWriteFunc(u32 page, u32 offset, void* data, u32 size, u32 operation, void* handlerData);

// Assert and de-assert a pin on behalf of a source's bits; the IRQ number
// is mapped to its pin. The raise gives the VCPUs delivered to.
u32 IOAPICRaisePin(u32 irq, u32 bits);
void IOAPICLowerPin(u32 irq, u32 bits);
// Delivers a pin's redirection entry; the VCPUs delivered to.
u32 IOAPICDeliver(u32 pin);
// The local APICs' EOI of a level-triggered vector.
void IOAPICEoi(u32 vector);
// Delivers one MSI; the VCPUs delivered to, 0 for a malformed address.
u32 IOAPICInjectMsi(u64 address, u32 data);
// The IOAPIC pin an IRQ number drives.
u32 IOAPICPinOfIrq(u32 irq);
void IOAPICDump();

// The VCPUs a pin's redirection entry addresses (every VCPU a logical
// destination matches), and those an MSI message addresses (with the
// lowest-priority choice where the message asks for one).
u32 IOAPICPinTargets(u32 pin);
u32 IOAPICMsiTargets(u64 address, u32 data);

// --- the IRQ affinity table ---

// An entry of the host-shared IRQ affinity table (IRQ_AFFINITY_TABLE_MEMORY).
struct MON_PACKED IrqAffinityEntry {
    u16 uDevType;               // the device's async-device type
    u16 uDevInstance;
    u32 uVcpuMask;              // bit n = VCPU n
    u32 uIrq;                   // the IOAPIC pin; 0xFFFFFFFF when the device has none
    u16 uVectorIndex;
    u16 uIsMsi;
};
MON_CHECK_SIZE(IrqAffinityEntry, 16);

struct MON_PACKED IrqAffinityTable {
    u32 uCount;                 // entries including entry 0, which carries no device
    IrqAffinityEntry Entries[1];
};
MON_CHECK_OFFSET(IrqAffinityTable, Entries, 4);

// Serialises the monitor's routing updates of the table.
extern SpinLock IOApicLock;

IrqAffinityTable* IOAPICGetIrqAffinityTable();
// The entries of the table: its count, bounded by what the host's buffer
// holds. Entry 0 can always be read.
u32 IOAPICIrqAffinityEntries();
// The table's entry of one interrupt vector of a device, its routing filled
// from the source's IOAPIC pin; 0 when the host has none.
u32 IOAPICSetVectorAffinity(const DevIrqInfo* source, u16 devType, u16 devInstance, u16 vectorIndex);
// A device's MSI or MSI-X message or enable state changed: with msiEnabled
// the entry follows the message, else the device's IOAPIC pin.
void IOAPICUpdateMsiRoute(u64 address, u32 data, u32 index, u32 msiEnabled);
// The guest unmasked a pin's redirection entry.
void IOAPICUpdateRedirectionRoute(u32 pin);
void DumpIrqAffinityTable();

} // namespace Mon
