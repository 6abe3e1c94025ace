// Least form: guest linear memory is not mapped beside the monitor yet, so
// every access takes the emulated path, which gives the same results.
#include "Core/DirectMem.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"

namespace Mon {

namespace {

// The VCPUs of the exception-delivery tests have no guest memory; while
// their provisional reader is set, reads see the bytes it has, up to the
// first it has not, which faults as not present.
u32 ProvisionalRead(u64 linear, u32 size, u32 access, void* dst, GuestFaultInfo* fault)
{
    u32 done = 0;
    while (done < size && g_pfnGuestLinearReader(linear + done, (u8*)dst + done, 1) == 0)
        done++;
    if (done == size)
        return 0;
    if (fault == nullptr)
        RaiseException(VEC_PF, access);
    fault->uVector = VEC_PF;
    fault->uErrorCode = access;
    fault->uFaultAddress = linear + done;
    return size - done;
}

} // namespace

u32 DirectMemRead(u64 linear, u32 size, u32 access, void* dst, GuestFaultInfo* fault)
{
    if (g_pfnGuestLinearReader)
        return ProvisionalRead(linear, size, access, dst, fault);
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
