#include "Dbg/Debugger.h"
#include "Core/MonitorState.h"
#include "Std/Runtime.h"

namespace Mon {

Debugger GuestDebugger;
Debugger MonitorDebugger;

namespace {
AppMessage g_DbgAppMessageCopy[MAX_VCPUS];
} // namespace

// Least form: the debugger keeps no VCPUs yet.
void DebuggerVcpuRemove(Debugger*, u32) {}

void DbgAppMessageSave(u32 vcpu)
{
    memcpy(&g_DbgAppMessageCopy[vcpu], MonState.AppCall.pMessage[vcpu], sizeof(AppMessage));
}

void DbgAppMessageRestore(u32 vcpu)
{
    memcpy(MonState.AppCall.pMessage[vcpu], &g_DbgAppMessageCopy[vcpu], sizeof(AppMessage));
}

} // namespace Mon
