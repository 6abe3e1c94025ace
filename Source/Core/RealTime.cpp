// Least forms: a timer is set up but never runs until the real-time timer
// list and its service exist.
#include "Core/RealTime.h"
#include "Std/Runtime.h"

namespace Mon {

void RTimersInit() {}

void RTimerInit(RTimer* timer, RTimerCallback callback, u64 argument, u32 flags, const char* name)
{
    timer->uExpiry = 0;
    timer->uPeriod = 0;
    timer->uFlags = flags;
    timer->pfnCallback = callback;
    timer->uArgument = argument;
    strncpy(timer->szName, name, sizeof timer->szName - 1);
    timer->szName[sizeof timer->szName - 1] = 0;
}

void ServiceRTimerStart() {}

} // namespace Mon
