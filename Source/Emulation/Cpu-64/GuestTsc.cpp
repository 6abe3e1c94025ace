#include "Emulation/Cpu-64/GuestTsc.h"
#include "Core/MonitorState.h"
#include "AtomicOps.h"

namespace Mon {

u64 GetGuestTscRaw(u32 vcpu)
{
    return AtomicRead64(&MonState.Tsc.EmGuestTsc) + AtomicRead64(&MonState.Tsc.Vcpu[vcpu].EmTscOffset);
}

u64 GetGuestTsc(u32 vcpu)
{
    const TscState& ts = MonState.Tsc;
    u64 emulated = GetGuestTscRaw(vcpu);
    if (!AtomicRead32(&ts.bNativeRdtscEnabled))
        return emulated;
    u64 async = AtomicRead64(&ts.Vcpu[vcpu].u64AsyncGuestTSC);
    if (ts.bInvariantTsc)
        return async;
    return async > emulated ? async : emulated;
}

u64 GetGuestTscSince(u32 vcpu, u64 tsc)
{
    u64 guest = GetGuestTsc(vcpu);
    u64 floor = AtomicRead64(&MonState.Tsc.u64MaxGuestTSC);
    return (guest > floor ? guest : floor) - tsc;
}

void SetGuestTsc(u32 vcpu, u64 value)
{
    AtomicWrite64(&MonState.Tsc.Vcpu[vcpu].EmTscOffset, value - AtomicRead64(&MonState.Tsc.EmGuestTsc));
}

void SetGuestTscAll(u64 value)
{
    for (u32 v = 0; v < MAX_VCPUS; v++)
        SetGuestTsc(v, value);
}

} // namespace Mon
