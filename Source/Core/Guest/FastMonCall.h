// Fast monitor calls: translated code leaves a command in the VCPU's
// fast-call words and enters the fast system-call gates, whose handler
// passes it here.
#pragma once

#include "MonTypes.h"

namespace Mon {

enum FastMonCallCommand : u8 {
    FAST_MON_CALL_ROLLBACK = 1,
    FAST_MON_CALL_REQUEST = 2,
    FAST_MON_CALL_SUPER_ROLLBACK = 3,
    FAST_MON_CALL_REROLLBACK = 4,
};

// A fast monitor call of the current VCPU: 1 to go on through the short
// restart path (in translated code), 0 through the full run loop.
u32 FastMonCallProcessing();
// A fast IRETD: 3 after the fast simulation, else 0 (emulated).
u32 FastMonCallProcessingIret();
// The statistics dump's name of a command, or null.
const char* FastMonCallKindName(u32 kind);

} // namespace Mon
