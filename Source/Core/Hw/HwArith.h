// The processor layer's integer arithmetic with flags: one add-to-negate
// instruction run in line on the processor, with the arithmetic flags
// given loaded before it and the flags it leaves taken after it. Plain
// user-mode instructions, the same in monitor.img and the hosted build.
#pragma once

#include "MonTypes.h"

namespace Mon {

enum HwArithOp : u32 {
    HW_ARITH_ADD,
    HW_ARITH_ADC,
    HW_ARITH_SUB,
    HW_ARITH_SBB,
    HW_ARITH_AND,
    HW_ARITH_OR,
    HW_ARITH_XOR,
    HW_ARITH_INC,   // no source
    HW_ARITH_DEC,   // no source
    HW_ARITH_NEG,   // no source
};

namespace HwArithDetail {

// SAHF loads SF, ZF, AF, PF and CF from AH; every one of these instructions
// writes OF, so it needs no load. LAHF and SETO take the flags after.
#define HW_ARITH_BINARY(insn, w)                                                                              \
    asm("sahf\n\t" insn " %" w "[s], %" w "[d]\n\tseto %[o]\n\tlahf"                                          \
        : [d] "+q"(dst), "+a"(ah), [o] "=q"(of)                                                               \
        : [s] "q"(src)                                                                                        \
        : "cc")
#define HW_ARITH_UNARY(insn, w)                                                                               \
    asm("sahf\n\t" insn " %" w "[d]\n\tseto %[o]\n\tlahf" : [d] "+q"(dst), "+a"(ah), [o] "=q"(of) : : "cc")

#define HW_ARITH_WIDTHS(KIND, insn)                                                                           \
    switch (size) {                                                                                           \
    case 1: KIND(insn "b", "b"); break;                                                                       \
    case 2: KIND(insn "w", "w"); break;                                                                       \
    case 4: KIND(insn "l", "k"); break;                                                                       \
    default: KIND(insn "q", "q"); break;                                                                      \
    }

template <u32 Op>
inline __attribute__((always_inline)) u64 Run(u32 size, u64 dst, u64 src, u64* flags)
{
    u64 ah = (*flags & 0xFF) << 8;
    u8 of;
    if constexpr (Op == HW_ARITH_ADD) HW_ARITH_WIDTHS(HW_ARITH_BINARY, "add")
    else if constexpr (Op == HW_ARITH_ADC) HW_ARITH_WIDTHS(HW_ARITH_BINARY, "adc")
    else if constexpr (Op == HW_ARITH_SUB) HW_ARITH_WIDTHS(HW_ARITH_BINARY, "sub")
    else if constexpr (Op == HW_ARITH_SBB) HW_ARITH_WIDTHS(HW_ARITH_BINARY, "sbb")
    else if constexpr (Op == HW_ARITH_AND) HW_ARITH_WIDTHS(HW_ARITH_BINARY, "and")
    else if constexpr (Op == HW_ARITH_OR) HW_ARITH_WIDTHS(HW_ARITH_BINARY, "or")
    else if constexpr (Op == HW_ARITH_XOR) HW_ARITH_WIDTHS(HW_ARITH_BINARY, "xor")
    else if constexpr (Op == HW_ARITH_INC) HW_ARITH_WIDTHS(HW_ARITH_UNARY, "inc")
    else if constexpr (Op == HW_ARITH_DEC) HW_ARITH_WIDTHS(HW_ARITH_UNARY, "dec")
    else HW_ARITH_WIDTHS(HW_ARITH_UNARY, "neg")
    (void)src;
    *flags = ((ah >> 8) & 0xFF) | (u64)of << 11;
    return dst;
}

#undef HW_ARITH_BINARY
#undef HW_ARITH_UNARY
#undef HW_ARITH_WIDTHS

} // namespace HwArithDetail

// dst op src at a width of 1, 2, 4 or 8 bytes with SF, ZF, AF, PF and CF
// of *flags loaded; *flags receives those and OF as the instruction left
// them (bit 1 set as LAHF gives it, every other bit 0). The register is
// returned whole: the caller masks it to the width.
inline __attribute__((always_inline)) u64 HwArith(u32 op, u32 size, u64 dst, u64 src, u64* flags)
{
    switch (op) {
    case HW_ARITH_ADD: return HwArithDetail::Run<HW_ARITH_ADD>(size, dst, src, flags);
    case HW_ARITH_ADC: return HwArithDetail::Run<HW_ARITH_ADC>(size, dst, src, flags);
    case HW_ARITH_SUB: return HwArithDetail::Run<HW_ARITH_SUB>(size, dst, src, flags);
    case HW_ARITH_SBB: return HwArithDetail::Run<HW_ARITH_SBB>(size, dst, src, flags);
    case HW_ARITH_AND: return HwArithDetail::Run<HW_ARITH_AND>(size, dst, src, flags);
    case HW_ARITH_OR: return HwArithDetail::Run<HW_ARITH_OR>(size, dst, src, flags);
    case HW_ARITH_XOR: return HwArithDetail::Run<HW_ARITH_XOR>(size, dst, src, flags);
    case HW_ARITH_INC: return HwArithDetail::Run<HW_ARITH_INC>(size, dst, src, flags);
    case HW_ARITH_DEC: return HwArithDetail::Run<HW_ARITH_DEC>(size, dst, src, flags);
    default: return HwArithDetail::Run<HW_ARITH_NEG>(size, dst, src, flags);
    }
}

} // namespace Mon
