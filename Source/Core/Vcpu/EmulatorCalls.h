// The calls the monitor makes into the instruction emulator: declared here,
// defined by the emulator (Emulation/Cpu-64), so that the monitor's own
// subsystems name none of its headers.
#pragma once

#include "MonTypes.h"
#include "Core/MonStateShare.h"

namespace Mon {

struct SEG_MODEL;
struct ShadowDescr;

// Segments.
// Reads a descriptor from the guest GDT or LDT into descr64 (16 bytes for a
// long-mode system descriptor): 1 when read, 0 when the selector lies
// outside its table (then, unless noFault, the vector is raised with the
// selector as error code).
u32 LoadDescriptor(u16 selector, u64* descr64, u32 vector, u32 noFault);
// Base, limit in bytes and validity from Descr64; and back.
void GatherDescriptorInfo(DESCRIPTOR_INFO* d);
void PackDescriptorInfo(DESCRIPTOR_INFO* d);

// Loads a segment register by the processor's rules for the current mode;
// raises the architectural exception on failure.
void SetSegReg(u32 seg, u16 selector);
// Install a new CS or SS after a far transfer, a delivery, a return or a
// fast system call; the stored selector carries rpl. The old value is
// recorded in the register cache first.
void LoadCsDescriptor(u16 selector, const DESCRIPTOR_INFO* d, u32 rpl);
void LoadSsDescriptor(u16 selector, const DESCRIPTOR_INFO* d, u32 rpl);

// For a segment model that maps native descriptors: loads each native
// segment into the cache and moves those with a null selector to the
// emulated set.
void SregModEmulateNullSels(u32 vcpu, SEG_MODEL* model);
// Copies the cached descriptor of a segment register into the monitor's
// shadow GDT or LDT slot of its selector, DPL set to the compressed ring;
// the remap refreshes it after a segment-model or monitor-GDT change.
// Map gives the record (null when the selector is one the monitor's own
// descriptors occupy); Remap gives 0 in that case.
ShadowDescr* MapSegRegDescriptor(u32 seg);
u32 RemapSegRegDescriptor(u32 seg);

} // namespace Mon
