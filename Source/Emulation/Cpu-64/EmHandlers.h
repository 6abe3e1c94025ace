// The handlers of the instruction table, one per row of the instruction
// list (a SHARED row repeats an earlier row's declaration).
#pragma once

#include "Dc/InstrTable.h"

namespace Mon {

#define EM_DECLARE_HANDLER(id, name, handler, ...) void handler(DcInstruction* instr);
DC_INSTR_LIST(EM_DECLARE_HANDLER)
#undef EM_DECLARE_HANDLER

// Nonzero when condition (low 8 bits; the x86 condition numbers 0-15)
// holds for the flags; conditions 16 and above never hold.
u32 TestCondition(u32 condition, u64 rflags);

} // namespace Mon
