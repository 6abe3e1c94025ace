#include "Core/MonitorState.h"

namespace Mon {

MonStateRecord MonState;
u32 VcpuCountHot;

} // namespace Mon
