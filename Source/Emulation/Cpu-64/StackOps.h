// The guest stack of the instruction emulator.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Pushes the low size bytes of value at SS:(SP - size) and moves RSP in the
// stack width; a fault on the write leaves RSP as it was.
void StackPushRaw(u64 value, u8 size);

} // namespace Mon
