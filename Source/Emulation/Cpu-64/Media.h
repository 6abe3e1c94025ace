// MMX, SSE and AVX instructions of the three two- and three-byte maps.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct DcInstruction;

// The mnemonic of the media instruction a record holds.
const char* MediaInstrName(const DcInstruction* instr);

} // namespace Mon
