// Part of the platform stand-in; see Platform.h.
#pragma once

#include "Cpu.h"

namespace Plat {

} // namespace Plat
