#include "Core/ModeControl.h"

#include "Core/MonitorBuffers.h"

namespace Mon {

u32 EmulationScore;

u64 GetVcpuMonStackTop(u32 vcpu, u32 modeClass)
{
    u64 base = (u64)(uptr)MonBufGetAddr(MONITOR_STACK_MEMORY, vcpu);
    return base + (modeClass == EXEC_MODE_CLASS_V86_FRAME ? 0x4000 : 0x3FE0);
}

} // namespace Mon
