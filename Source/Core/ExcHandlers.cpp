// Monitor-exception dispatch. So far it serves the one recoverable monitor
// exception: a page fault of a fault-guarded guest access.
#include "Core/ExcHandlers.h"
#include "Core/MonitorState.h"
#include "Core/VcpuState.h"

namespace Mon {

// Sends a page fault inside an armed guarded access to the routine's
// recovery exit, with the vector and the error code in its record.
static u32 GuardedAccessRecover(MonTrapFrame* f, GuardedAccessRecovery* rec)
{
    if (rec->uResumeRip == 0 || rec->uMarker != GUARDED_ACCESS_MARKER)
        return 0;
    rec->uVector = EXC_PF;
    rec->uErrorCode = (u32)f->uErrorNo;
    f->Rip = rec->uResumeRip;
    rec->uMarker = 0;
    rec->uResumeRip = 0;
    return 1;
}

// Least form: the handler tables come with the exception handling.
u32 HandleException_Init()
{
    return 1;
}

u32 DispatchMonitorException(MonTrapFrame* frame)
{
    if (frame->uIntNo != EXC_PF)
        return 0;
    return GuardedAccessRecover(frame, &MonState.Vcpu[GetCurrentVcpuNumber()].GuardedRecovery);
}

} // namespace Mon
