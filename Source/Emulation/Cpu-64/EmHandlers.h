// The handlers of the instruction table, one per row of the instruction
// list (a SHARED row repeats an earlier row's declaration).
#pragma once

#include "Emulation/Cpu-64/InstrTable.h"

namespace Mon {

#define EM_DECLARE_HANDLER(id, name, handler, ...) void handler(DcInstruction* instr);
DC_INSTR_LIST(EM_DECLARE_HANDLER)
#undef EM_DECLARE_HANDLER

} // namespace Mon
