// Part of the platform stand-in; see Platform.h. The host's local APICs:
// each VCPU thread runs on a host CPU with an APIC id that the host assigns,
// and an IPI written to the interrupt command register reaches the thread
// with the destination id as a posted interrupt (Cpu.h), delivered at its
// interrupt points.
//
// The register interface is the one of the mode the host configures:
// x2APIC through MSRs (ICR 0x830, EOI 0x80B), or xAPIC through the APIC
// page that the host maps into the monitor (ICR low 0x300 with its
// delivery-pending bit 12, ICR high 0x310, EOI 0xB0), reached through
// HwMmioRead32/HwMmioWrite32. The ICR is per thread, as it is per CPU. Only
// fixed delivery to a physical destination is modelled; other forms are
// dropped.
#pragma once

#include "Cpu.h"

namespace Plat {

enum class HostApicMode { Disabled, XApic, X2Apic };
constexpr u64 HOST_APIC_DEFAULT_BASE = 0xFEE00000;

// IA32_APIC_BASE (MSR 0x1B) of every CPU answers with this: enabled, the
// base, and the x2APIC bit in that mode. The default is x2APIC.
void HostApicConfigure(HostApicMode mode, u64 base = HOST_APIC_DEFAULT_BASE);

// The calling thread runs on host CPU cpuIndex, whose APIC id is apicId.
void HostApicAssign(u32 cpuIndex, u32 apicId);
u32 HostApicId();

// An interrupt the host raises on the CPU with APIC id apicId from outside
// the VCPU threads (its timer, for one): delivered and counted as an IPI;
// false when it was dropped.
bool HostApicRaise(u32 apicId, u8 vector);
u32 HostCpuIndex();

// Where the host maps the APIC page for the monitor (xAPIC); null unmaps.
void HostApicMapPage(void* page);

// The calling thread's ICR shows delivery pending for the next `reads`
// reads of ICR low.
void HostApicSetIcrBusyReads(u32 reads);
u32 HostApicIcrBusyReads();

struct HostApicCounters {
    u64 received;   // IPIs delivered to this APIC
    u64 eois;       // EOIs written by its CPU
};
HostApicCounters HostApicCountersOf(u32 apicId);
// IPIs whose destination no thread has, or whose form is not modelled.
u64 HostApicDropped();
void HostApicResetCounters();

// The MSR file's and the MMIO accessors' hooks: true when the access is
// the APIC's.
bool HostApicReadMsr(u32 msr, u64* value);
bool HostApicWriteMsr(u32 msr, u64 value);
bool HostApicMmioRead(volatile u32* reg, u32* value);
bool HostApicMmioWrite(volatile u32* reg, u32 value);

} // namespace Plat
