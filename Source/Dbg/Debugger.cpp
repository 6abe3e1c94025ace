// The exchange area of a VCPU kept aside while HostRet breaks into the
// monitor debugger: the debugger's own host requests reuse it.
#include "Dbg/Debugger.h"
#include "Core/MonStateRecord.h"
#include "Core/HostLink/AppCallState.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {
AppMessage g_DbgAppMessageCopy[MAX_VCPUS];
} // namespace

void DbgAppMessageSave(u32 vcpu)
{
    memcpy(&g_DbgAppMessageCopy[vcpu], MonState.AppCall.pMessage[vcpu], sizeof(AppMessage));
}

void DbgAppMessageRestore(u32 vcpu)
{
    memcpy(MonState.AppCall.pMessage[vcpu], &g_DbgAppMessageCopy[vcpu], sizeof(AppMessage));
}

} // namespace Mon
