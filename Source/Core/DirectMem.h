// Direct guest-linear memory access: guest memory reached through the host
// mappings of its pages, with the emulated linear access as the fallback.
#pragma once

#include "MonTypes.h"
#include "Core/ExceptionEngine.h"

namespace Mon {

// Access rights in the layout of the #PF error code.
constexpr u32 ACCESS_WRITE = 0x2;
constexpr u32 ACCESS_USER = 0x4;
constexpr u32 ACCESS_FETCH = 0x10;

// Reads size bytes at a guest linear address; returns the bytes not read
// (0 = all). On a fault it stops: with a record it fills it, else it
// raises the fault.
u32 DirectMemRead(u64 linear, u32 size, u32 access, void* dst, GuestFaultInfo* fault);
u32 DirectMemWrite(u64 linear, u32 size, u32 access, const void* src, GuestFaultInfo* fault);
// Nonzero when the value at the address equalled *expected and was
// replaced by *newValue.
u32 DirectMemCmpXchg(u64 linear, u32 size, u32 access, const void* expected, const void* newValue);

} // namespace Mon
