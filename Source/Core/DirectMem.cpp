// Least form: guest linear memory is not mapped beside the monitor yet, so
// every access takes the emulated path, which gives the same results.
#include "Core/DirectMem.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"

namespace Mon {

u32 DirectMemRead(u64 linear, u32 size, u32 access, void* dst, GuestFaultInfo* fault)
{
    return EmReadLinear(linear, size, access, dst, fault);
}

u32 DirectMemWrite(u64 linear, u32 size, u32 access, const void* src, GuestFaultInfo* fault)
{
    return EmWriteLinear(linear, size, access, src, fault);
}

u32 DirectMemCmpXchg(u64 linear, u32 size, u32 access, const void* expected, const void* newValue)
{
    return EmCmpXchgLinear(linear, size, access, expected, newValue);
}

} // namespace Mon
