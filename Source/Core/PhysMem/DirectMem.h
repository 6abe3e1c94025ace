// Direct guest-linear memory access: under shadow paging the guest's linear
// space is mapped beside the monitor, so guest memory can often be copied
// directly under a fault guard; whatever rules that out, or faults, goes
// through the emulated linear access instead.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct GuestFaultInfo;

// Access rights in the layout of the #PF error code.
constexpr u32 ACCESS_WRITE = 0x2;
constexpr u32 ACCESS_USER = 0x4;
constexpr u32 ACCESS_FETCH = 0x10;

// Read and write size bytes at a guest linear address: 0 when done
// directly, else the emulated access's result (the bytes not transferred;
// a fault fills the record, or is raised when there is none).
u32 DirectMemRead(u64 linear, u32 size, u32 access, void* dst, GuestFaultInfo* fault);
u32 DirectMemWrite(u64 linear, u32 size, u32 access, const void* src, GuestFaultInfo* fault);
// Compare-exchange of 1, 2, 4, 8 or 16 bytes: whether it exchanged.
u32 DirectMemCmpXchg(u64 linear, u32 size, u32 access, const void* expected, const void* newValue);
// Guarded copy between monitor memory and guest linear memory, without the
// direct path's conditions: the bytes not copied.
u32 DirectMemCopy(void* dst, const void* src, u32 size);
u32 DirectMemIsAvailable();

} // namespace Mon
