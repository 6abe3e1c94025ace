// Translation modes: the record of the translator's view of a VCPU's CPU
// mode and segment state.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct CaMode;

// The VCPU's current translation mode record; null while it has none.
const CaMode* CaCurrentMode(u32 vcpu);
// Selects or creates the record that matches the current VCPU's CPU mode
// and segments; the new record when it changed, else null.
const CaMode* CaSelectMode(u32 modeCode);

} // namespace Mon
