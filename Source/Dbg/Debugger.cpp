// Provisional: an entry only counts itself until the debugger is built.
#include "Dbg/Debugger.h"
#include "Core/MonitorState.h"
#include "Core/Paging/SystemFlags.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"

namespace Mon {

Debugger GuestDebugger;
Debugger MonitorDebugger;

namespace {
AppMessage g_DbgAppMessageCopy[MAX_VCPUS];
} // namespace

void GuestDebuggerInit()
{
    GuestDebugger.bBreakOnAbort = SystemFlagGetU32("vm.debug.abort", 0);
    GuestDebugger.bInitialized = 1;
}

void MonitorDebuggerInit() { MonitorDebugger.bInitialized = 1; }
void MonitorDebuggerVcpuInit(u32) {}

i32 DebuggerEnter(Debugger* dbg, u32, u32, void*)
{
    if (!dbg->bInitialized)
        return 0;
    AtomicAdd32(&dbg->uEnterCount, 1);
    return 0;
}

void DebuggerEnterOnce(Debugger* dbg, u32 vcpu, u32 reason)
{
    volatile u32* flag = &dbg->auEnterFlag[vcpu];
    if (AtomicCmpXchg32(flag, 0, 1) != 0)
        return;
    DebuggerEnter(dbg, vcpu, reason, nullptr);
    AtomicCmpXchg32(flag, 1, 0);
}

// The debugger keeps no VCPUs yet.
void DebuggerVcpuRemove(Debugger*, u32) {}

// The debugger has no breakpoints of its own yet and takes no exception.
u32 MonitorDebuggerHandleDBException(GuestSwitchStack*) { return 0; }
u32 MonitorDebuggerHandleBPException(GuestSwitchStack*) { return 0; }
u32 MonitorDebuggerHandleBreak(GuestSwitchStack*) { return 0; }
// The debugger sets no breakpoints of its own yet.
void MonitorDebuggerDr7Load(u32) {}

void DbgAppMessageSave(u32 vcpu)
{
    memcpy(&g_DbgAppMessageCopy[vcpu], MonState.AppCall.pMessage[vcpu], sizeof(AppMessage));
}

void DbgAppMessageRestore(u32 vcpu)
{
    memcpy(MonState.AppCall.pMessage[vcpu], &g_DbgAppMessageCopy[vcpu], sizeof(AppMessage));
}

// No trace mask is set until the debugger keeps its trace.
void (DebuggerLog)(u32, const char*, u32, const char*, ...) {}

} // namespace Mon
