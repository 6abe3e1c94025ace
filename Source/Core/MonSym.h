// Names of monitor code addresses for abort messages.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The symbol and offset of a monitor code address (or the plain address),
// written into buf; returns buf.
const char* GetMonSymByAddr(u64 address, char* buf, u32 size);
// The symbol name alone (empty when unknown); returns buf.
const char* GetOnlyMonSymByAddr(u64 address, char* buf, u32 size);

} // namespace Mon
