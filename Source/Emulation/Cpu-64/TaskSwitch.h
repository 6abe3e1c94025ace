// The processor's task switch in software, for a guest in protected mode.
#pragma once

#include "MonTypes.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/MonStateShare.h"

namespace Mon {

} // namespace Mon
