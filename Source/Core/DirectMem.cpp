#include "Core/DirectMem.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"

namespace Mon {

// Guest memory is not reachable yet: the bytes the provisional reader of
// guest linear memory has are read, up to the first it has not, which
// faults as not present.
u32 DirectMemRead(u64 linear, u32 size, u32 access, void* dst, GuestFaultInfo* fault)
{
    u32 done = 0;
    if (g_pfnGuestLinearReader)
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

} // namespace Mon
