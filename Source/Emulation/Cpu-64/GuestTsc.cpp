#include "Emulation/Cpu-64/GuestTsc.h"
#include "Core/MonitorState.h"
#include "AtomicOps.h"

namespace Mon {

// Least form: the emulated TSC does not run yet, so the monotonic guest TSC
// is the last one handed out, kept above the floor of all VCPUs.
u64 GetGuestTscSince(u32 vcpu, u64 tsc)
{
    u64 guest = MonState.Tsc.Vcpu[vcpu].u64AsyncGuestTSC;
    u64 floor = AtomicRead64(&MonState.Tsc.u64MaxGuestTSC);
    return (guest > floor ? guest : floor) - tsc;
}

} // namespace Mon
