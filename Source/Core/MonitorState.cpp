#include "Core/MonitorState.h"

namespace Mon {

// Constant-initialised: the image runs no constructors.
constinit MonStateRecord MonState{};
u32 VcpuCountHot;

} // namespace Mon
