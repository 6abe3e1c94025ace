// The calls the monitor makes into the instruction emulator: declared here,
// defined by the emulator (Emulation/Cpu-64), so that the monitor's own
// subsystems name none of its headers.
#pragma once

#include "MonTypes.h"
#include "Core/MonStateShare.h"

namespace Mon {

struct GuestFaultInfo;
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

// Guest memory.
// Linear access with the current privilege (never raises).
u32 ReadGuestLinear(u64 linear, void* dst, u32 size);
u32 WriteGuestLinear(u64 linear, const void* src, u32 size);

// Emulated linear access: the direct layer's fallbacks.
// Access rights in the layout of the #PF error code. With a null record a
// fault is raised.
u32 EmReadLinear(u64 linear, u32 size, u32 access, void* dst, GuestFaultInfo* fault);
u32 EmWriteLinear(u64 linear, u32 size, u32 access, const void* src, GuestFaultInfo* fault);
u32 EmCmpXchgLinear(u64 linear, u32 size, u32 access, const void* expected, const void* newValue);

constexpr u64 LIN_PHYS_NO_PAGE = 0xFFFFFFFFFull;
// The guest page, or LIN_PHYS_NO_PAGE when the walk fails (nothing raised).
u64 LinearToPhysPage(u64 linear, u32 access);

// The emulator's cache of the last two translations per VCPU, filled and
// emptied as the monitor's paging changes.
void LinPhysCacheInsert(u64 linear, u32 page, u32 access);
// Empties one VCPU's cache (before each guest entry).
void LinPhysCacheFlush(u32 vcpu);
void LinPhysCacheResetAll();

} // namespace Mon
