// The monitor instance's entry points. Its back end (breakpoints in monitor
// code) is not built: the instance stays uninitialised, so DebuggerEnter
// lets no VCPU in and the exception path keeps every #DB and #BP.
#include "Dbg/Debugger.h"
#include "Core/MonStateRecord.h"
#include "Core/HostLink/AppCallState.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {
AppMessage g_DbgAppMessageCopy[MAX_VCPUS];
} // namespace

void MonitorDebuggerInit() {}
void MonitorDebuggerVcpuInit(u32) {}

u32 MonitorDebuggerHandleDBException(GuestSwitchStack*) { return 0; }
u32 MonitorDebuggerHandleBPException(GuestSwitchStack*) { return 0; }
u32 MonitorDebuggerHandleBreak(GuestSwitchStack*) { return 0; }
void MonitorDebuggerDr7Load(u32) {}

void DbgAppMessageSave(u32 vcpu)
{
    memcpy(&g_DbgAppMessageCopy[vcpu], MonState.AppCall.pMessage[vcpu], sizeof(AppMessage));
}

void DbgAppMessageRestore(u32 vcpu)
{
    memcpy(MonState.AppCall.pMessage[vcpu], &g_DbgAppMessageCopy[vcpu], sizeof(AppMessage));
}

} // namespace Mon
