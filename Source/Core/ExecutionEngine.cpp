#include "Core/ExecutionEngine.h"
#include "Core/IrqOff.h"
#include "Core/LowLevel.h"
#include "Core/MonitorState.h"

namespace Mon {


// Offsets WorldSwitch.S writes.
MON_CHECK_OFFSET(WorldSwitchCtx, uRip, 0x00);
MON_CHECK_OFFSET(WorldSwitchCtx, uRax, 0x08);
MON_CHECK_OFFSET(WorldSwitchCtx, uRbx, 0x20);
MON_CHECK_OFFSET(WorldSwitchCtx, uRdi, 0x40);

// Least form: resumes at the run loop's restart context, which calls
// PrepareStartGuest on a fresh stack once the run loop exists.
void JumpToPrepareStartGuest()
{
    IrqDisableTagged("JumpToPrepareStartGuest", 29);
    u64 value;
    MonLongJmp(&MonState.Vcpu[GetCurrentVcpuNumber()].RunLoopJmpCtx, 1, &value);
}

// Least form: the report through the outer hypervisor's backdoor comes with
// the run loop.
void NotifyOuterHvState(u32) {}

} // namespace Mon
