// The handlers of the instruction table, one per row of the instruction
// list (a SHARED row repeats an earlier row's declaration).
#pragma once

#include "Dc/InstrTable.h"
#include "Hw.h"

namespace Mon {

#define EM_DECLARE_HANDLER(id, name, handler, ...) void handler(DcInstruction* instr);
DC_INSTR_LIST(EM_DECLARE_HANDLER)
#undef EM_DECLARE_HANDLER

// Nonzero when condition (low 8 bits; the x86 condition numbers 0-15)
// holds for the flags; conditions 16 and above never hold. The single-flag
// conditions 0, 2, 4, 8 and 10 return the flag bit itself, the others 1.
// In line, from a table of the flags each condition tests and how.
namespace ConditionDetail {
constexpr u64 LESS = 1ull << 12;   // SF != OF, beside the flags
enum Kind : u8 { FLAG, ANY, NONE };   // the flag bit; any bit set (1); no bit set (1)
struct Test {
    u16 uMask;
    u8 uKind;
};
constexpr Test kTests[16] = {
    {RFLAGS_OF, FLAG},  {RFLAGS_OF, NONE},           {RFLAGS_CF, FLAG}, {RFLAGS_CF, NONE},
    {RFLAGS_ZF, FLAG},  {RFLAGS_ZF, NONE},           {RFLAGS_CF | RFLAGS_ZF, ANY}, {RFLAGS_CF | RFLAGS_ZF, NONE},
    {RFLAGS_SF, FLAG},  {RFLAGS_SF, NONE},           {RFLAGS_PF, FLAG}, {RFLAGS_PF, NONE},
    {LESS, ANY},        {LESS, NONE},                {RFLAGS_ZF | LESS, ANY}, {RFLAGS_ZF | LESS, NONE},
};
} // namespace ConditionDetail

inline u32 TestCondition(u32 condition, u64 rflags)
{
    using namespace ConditionDetail;
    condition &= 0xFF;
    if (condition >= 16)
        return 0;
    const Test t = kTests[condition];
    const u64 flags = rflags | ((rflags >> 7 ^ rflags >> 11) & 1) << 12;
    const u32 hit = (u32)(flags & t.uMask);
    return t.uKind == FLAG ? hit : t.uKind == ANY ? hit != 0 : hit == 0;
}

} // namespace Mon
