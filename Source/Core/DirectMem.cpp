#include "Core/DirectMem.h"

namespace Mon {

// Guest memory is not reachable yet: every page reads as not present.
u32 DirectMemRead(u64 linear, u32 size, u32 access, void* dst, GuestFaultInfo* fault)
{
    if (size == 0)
        return 0;
    if (fault == nullptr)
        RaiseException(VEC_PF, access);
    fault->uVector = VEC_PF;
    fault->uErrorCode = access;
    fault->uFaultAddress = linear;
    return size;
}

} // namespace Mon
