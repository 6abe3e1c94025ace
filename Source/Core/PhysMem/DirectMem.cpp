// Direct guest-linear memory access. The conditions are a few per-VCPU
// loads: no nested paging (guest linear memory is not in the monitor's
// space then), not the page whose shadow fault is being handled, the
// decoder allows it, a supervisor access, a span clear of the monitor's
// own area and of the low frames area while this VCPU maps it, and a
// canonical address. A copy that faults on any unit is repeated whole by
// the emulated path, which reports the guest's fault.
#include "Core/PhysMem/DirectMem.h"
#include "Diag.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/LowLevel.h"
#include "Core/MonLinSpace.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/VcpuState.h"
#include "Dc/Dc.h"
#include "Hw.h"

#define MON_SOURCE_FILE "Core\\DirectMem"

namespace Mon {

namespace {

bool Intersects(u64 start, u64 size, u64 areaStart, u64 areaSize)
{
    return start < areaStart + areaSize && areaStart < start + size;
}

bool DirectAllowed(u64 linear, u32 size, u32 access)
{
    // The reach first: where guest memory is mostly out of reach (the
    // hosted build's window) it settles nearly every access at once.
    if (!HwGuestLinearReachable(linear, size))
        return false;
    u32 v = GetCurrentVcpuNumber();
    if (VcpuExecFlags[v].uFlags & VCPU_EXEC_NESTED_PAGING)
        return false;
    if (((linear & ~(u64)(PAGE_SIZE - 1)) | access) == ShadowFaultKey[v])
        return false;
    if (g_DcContext[v].uFlags & DC_FLAG_EMULATED_ACCESS)
        return false;
    if (access & ACCESS_USER)
        return false;
    if (linear + size < linear)
        return false;
    if (Intersects(linear, size, MonLayout.Zone[0].uBase, MonLayout.Zone[0].uSize))
        return false;
    if (MonZonePresent(1, v) &&
        Intersects(linear, size, MonLayout.uFramesBase, MonLayout.uFramesEnd - MonLayout.uFramesBase))
        return false;
    return CanonicalLinear(linear);
}

// A fault in the copy must not cost the guest its CR2: read it through
// the register table and write it back, so that it is kept apart from the
// processor's.
void KeepGuestCr2()
{
    u32 v = GetCurrentVcpuNumber();
    if (g_pRegsVTable)
        g_pRegsVTable->SetCr2(v, g_pRegsVTable->GetCr2(v));
}

u64 CopyUnit(u32 size) { return size & 1 ? 1 : size & 2 ? 2 : 4; }

// The bytes the guarded copy left.
u32 GuardedCopy(void* dst, const void* src, u32 size)
{
    KeepGuestCr2();
    u64 unit = CopyUnit(size);
    return (u32)(GuardedRepMovs(dst, src, (u32)(size / unit), unit) * unit);
}

} // namespace

u32 DirectMemRead(u64 linear, u32 size, u32 access, void* dst, GuestFaultInfo* fault)
{
    if (DirectAllowed(linear, size, access) && GuardedCopy(dst, (const void*)(uptr)linear, size) == 0)
        return 0;
    return EmReadLinear(linear, size, access, dst, fault);
}

u32 DirectMemWrite(u64 linear, u32 size, u32 access, const void* src, GuestFaultInfo* fault)
{
    if (DirectAllowed(linear, size, access) && GuardedCopy((void*)(uptr)linear, src, size) == 0)
        return 0;
    return EmWriteLinear(linear, size, access, src, fault);
}

u32 DirectMemCmpXchg(u64 linear, u32 size, u32 access, const void* expected, const void* newValue)
{
    if (DirectAllowed(linear, size, access)) {
        if (size != 1 && size != 2 && size != 4 && size != 8 && size != 16)
            MON_ABORT("PANIC@71.13");
        KeepGuestCr2();
        i64 result = GuardedCmpXchg((void*)(uptr)linear, expected, newValue, size);
        if (result >= 0)
            return (u32)result;
    }
    return EmCmpXchgLinear(linear, size, access, expected, newValue);
}

u32 DirectMemCopy(void* dst, const void* src, u32 size)
{
    // One side is guest linear memory.
    if (!HwGuestLinearReachable((u64)(uptr)dst, size) && !HwGuestLinearReachable((u64)(uptr)src, size))
        return size;
    return GuardedCopy(dst, src, size);
}

u32 DirectMemIsAvailable() { return 1; }

} // namespace Mon
