// The IOAPIC with its 24 pins at guest-physical 0xFEC00000, the delivery of
// message-signalled interrupts, and the IRQ affinity table shared with the
// host, which tells the host which VCPUs the guest routes a device's
// interrupt vectors to.
#pragma once

#include "Emulation/Mainboard/IoApicState.h"

namespace Mon {

// Start-up: every entry masked; the page is claimed when the platform has
// its APICs.
void IOAPICInit();
// The registers as the reset line leaves them: every entry masked.
void IOAPICPowerOn();
// The page handler of the IOAPIC page: operation 1 read, 2 write.
u32 IOAPICReadWriteFunc(u32 page, u32 offset, void* data, u32 size, u32 operation, void* handlerData);
// The page's claim: bytes, words and dwords, each within one dword.
void IoApicMmioRead(u64 address, u32 size, void* data, void* context);
void IoApicMmioWrite(u64 address, u32 size, void* data, void* context);

// Input 0 carries the master 8259's output (the chipset's wiring); the pin
// map reaches it as IRQ 2.
constexpr u32 IOAPIC_PIC_OUTPUT_PIN = 0;
constexpr u32 IOAPIC_PIC_OUTPUT_IRQ = 2;

// Assert and de-assert a pin on behalf of a source's bits; the IRQ number
// is mapped to its pin. The raise gives the VCPUs delivered to; *joined
// (when given) is set when an edge merged into the vector every one of
// them still had requested.
u32 IOAPICRaisePin(u32 irq, u32 bits, bool* joined = nullptr);
void IOAPICLowerPin(u32 irq, u32 bits);
// Delivers a pin's redirection entry; the VCPUs delivered to.
u32 IOAPICDeliver(u32 pin, bool* joined = nullptr);
// The PIT's IRQ 0 edge on input 0 while the master 8259A masks IRQ 0 (its
// output then carries no IRQ 0 there) and the input delivers a fixed
// vector; the VCPUs delivered to, *joined as for IOAPICRaisePin.
u32 IOAPICRaiseIrq0OnInput0(bool* joined);
// A local APIC put vector in service: when it is the vector of the PIT's
// IRQ 0 (an edge-triggered entry of its own pin or of input 0), a tick
// that merged into its request is raised again, as the 8259A's acknowledge
// does.
void IOAPICVectorInService(u32 vector);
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
// The started VCPUs input 0 sends the 8259's output to as ExtINT (its
// entry unmasked, edge-triggered, in ExtINT mode): they acknowledge the PIC.
u32 IOAPICExtIntTargets();
u32 IOAPICMsiTargets(u64 address, u32 data);

// Serialises the monitor's routing updates of the table.
extern SpinLock IOApicLock;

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
