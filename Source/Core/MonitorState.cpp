#include "Core/MonitorState.h"

namespace Mon {

// Constant-initialised: the image runs no constructors.
constinit MonStateRecord MonState{};
#define MON_STATE_DEFINE(type, name, bound) constinit type MonStateRecord::name bound{};
MON_STATE_MEMBER_LIST(MON_STATE_DEFINE)
#undef MON_STATE_DEFINE
u32 VcpuCountHot;

} // namespace Mon
