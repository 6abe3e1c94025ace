#include "Emulation/Cpu-64/EmulateMemAccess.h"

namespace Mon {

GuestLinearReader g_pfnGuestLinearReader;

// Segment checks and guest memory are not reachable yet: nothing moves.
u32 ReadSegMem(u32, u64, void*, u32 size, u32) { return size; }
u32 WriteSegMem(u32, u64, const void*, u32 size, u32) { return size; }

// Least form: the translation caches come with the guest memory access.
void LinPhysCacheResetAll() {}

namespace {

// #PF error-code bits an access can carry.
constexpr u32 PF_ACCESS_BITS = 0x2 | 0x4 | 0x10;

u32 NotPresent(u64 linear, u32 size, u32 access, GuestFaultInfo* fault)
{
    if (size == 0)
        return 0;
    if (!fault)
        RaisePageFault(linear, access & PF_ACCESS_BITS);
    fault->uVector = VEC_PF;
    fault->uErrorCode = access & PF_ACCESS_BITS;
    fault->uFaultAddress = linear;
    return size;
}

} // namespace

// Least forms until the guest page walk exists: no guest page is present.
u32 EmReadLinear(u64 linear, u32 size, u32 access, void*, GuestFaultInfo* fault)
{
    return NotPresent(linear, size, access, fault);
}

u32 EmWriteLinear(u64 linear, u32 size, u32 access, const void*, GuestFaultInfo* fault)
{
    return NotPresent(linear, size, access, fault);
}

u32 EmCmpXchgLinear(u64 linear, u32, u32 access, const void*, const void*)
{
    RaisePageFault(linear, access & PF_ACCESS_BITS);
}

u32 ReadGuestLinear(u64 linear, void* dst, u32 size)
{
    return g_pfnGuestLinearReader ? g_pfnGuestLinearReader(linear, dst, size) : 1;
}

} // namespace Mon
