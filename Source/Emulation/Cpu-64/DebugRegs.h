// The guest's debug registers as MOV DR and the hardware back ends' DR
// exits write and read them.
#pragma once

#include "MonTypes.h"
#include "Core/Vcpu/EmulatorCalls.h"

namespace Mon {

} // namespace Mon
