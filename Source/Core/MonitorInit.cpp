// Monitor initialisation and close. Provisional: the structures that init
// builds arrive with their subsystems, so init only checks the state.
#include "Core/MonitorInit.h"
#include "Core/HostCall.h"
#include "Core/Log.h"
#include "Core/MonitorBuffers.h"
#include "Core/MonitorState.h"

namespace Mon {

u32 HpcMonitorInit()
{
    auto* req = reinterpret_cast<HpcInitRequest*>(HpcGetParams());
    req->uBusy = 0;

    u32 state = MonState.SmpData.uMonitorState;
    if (state != MON_STATE_OPEN) {
        OutputToLog(0, "[HpcMonitorInit] Incorrect monitor state = %x", state);
        return (u32)-1;
    }
    OutputToLog(0, "[HpcMonitorInit] monitor initialisation is not available yet");
    return (u32)-1;
}

// The host's PC speaker and the hardware-virtualisation buffers are released
// here too once their subsystems exist.
u32 HpcMonitorClose()
{
    MonBufUnlockAll();
    return 0;
}

} // namespace Mon
