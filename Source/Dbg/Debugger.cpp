// Provisional: an entry only counts itself until the debugger is built.
#include "Dbg/Debugger.h"
#include "Core/SystemFlags.h"
#include "AtomicOps.h"

namespace Mon {

Debugger GuestDebugger;
Debugger MonitorDebugger;

void GuestDebuggerInit()
{
    GuestDebugger.bBreakOnAbort = SystemFlagGetU32("vm.debug.abort", 0);
    GuestDebugger.bInitialized = 1;
}

void MonitorDebuggerInit() { MonitorDebugger.bInitialized = 1; }

i32 DebuggerEnter(Debugger* dbg, u32, u32, void*)
{
    if (!dbg->bInitialized)
        return 0;
    AtomicAdd32(&dbg->uEnterCount, 1);
    return 0;
}

} // namespace Mon
