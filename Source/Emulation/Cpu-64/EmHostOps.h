// The integer handlers take their results and flags from the host
// processor: each operation runs as the same instruction at the same width
// on the host, with the guest's arithmetic flags loaded before it, and the
// flags it leaves are copied into the guest under the handler's mask. So
// the flags an operation leaves undefined are the processor's own.
#pragma once

#include "MonTypes.h"
#include "Core/Hw/HwArith.h"
#include "Core/LowLevel.h"

namespace Mon {

enum EmHostOp : u32 {
    EMH_ADD,
    EMH_ADC,
    EMH_SUB,
    EMH_SBB,
    EMH_AND,
    EMH_OR,
    EMH_XOR,
    EMH_INC,
    EMH_DEC,
    EMH_NEG,
    EMH_ROL,
    EMH_ROR,
    EMH_RCL,
    EMH_RCR,
    EMH_SHL,
    EMH_SHR,
    EMH_SAR,
    EMH_SHLD,       // no byte form
    EMH_SHRD,       // no byte form
    EMH_MUL,        // RDX:RAX (AX) = RAX x RCX
    EMH_IMUL,
    EMH_DIV,        // RAX, RDX = RDX:RAX (AX) / RCX
    EMH_IDIV,
    EMH_IMUL2,      // RAX = RAX x RCX truncated; no byte form
    EMH_BSF,        // 64-bit only
    EMH_BSR,        // 64-bit only
    EMH_OP_COUNT,
};

// RFLAGS bits the host operations take from the guest and give back.
constexpr u64 EM_FLAGS_ARITH = 0x8D5;   // OF, SF, ZF, AF, PF, CF
constexpr u64 EM_FLAGS_NO_CF = 0x8D4;

// The routine of an operation at a width of 1, 2, 4 or 8 bytes. The widths
// an operation lacks (bytes for SHLD, SHRD and the truncating IMUL; all but
// 8 for BSF and BSR) have none: the opcode tables never produce them.
extern const RegFrameFn g_EmHostRoutines[EMH_OP_COUNT][4];
inline RegFrameFn EmHostRoutine(u32 op, u32 size) { return g_EmHostRoutines[op][__builtin_ctz(size)]; }

// Runs the operation with frame's RAX, RBX, RCX, RDX and the arithmetic
// flags of guestFlags; the frame receives the registers and RFLAGS after it.
inline void EmHostRun(u32 op, u32 size, u64 guestFlags, CallRegFrame* frame)
{
    frame->uRflags = guestFlags & EM_FLAGS_ARITH;
    CallWithRegFrame(EmHostRoutine(op, size), frame);
}

static_assert((u32)EMH_ADD == HW_ARITH_ADD && (u32)EMH_ADC == HW_ARITH_ADC && (u32)EMH_SUB == HW_ARITH_SUB &&
                  (u32)EMH_SBB == HW_ARITH_SBB && (u32)EMH_AND == HW_ARITH_AND && (u32)EMH_OR == HW_ARITH_OR &&
                  (u32)EMH_XOR == HW_ARITH_XOR && (u32)EMH_INC == HW_ARITH_INC && (u32)EMH_DEC == HW_ARITH_DEC &&
                  (u32)EMH_NEG == HW_ARITH_NEG,
              "the add-to-negate operations run as the processor layer's");

// dst op src at a width; returns the result (masked to the width) and the
// host flags in *flags. The shifts take their count in src.
inline u64 EmHostExec(u32 op, u32 size, u64 dst, u64 src, u64 guestFlags, u64* flags)
{
    if (op <= EMH_NEG) {
        *flags = guestFlags;
        const u64 result = HwArith(op, size, dst, src, flags);
        return size == 8 ? result : result & ((1ull << (size * 8)) - 1);
    }
    CallRegFrame frame = {};
    frame.uRax = dst;
    frame.uRcx = src;
    EmHostRun(op, size, guestFlags, &frame);
    *flags = frame.uRflags;
    return size == 8 ? frame.uRax : frame.uRax & ((1ull << (size * 8)) - 1);
}

} // namespace Mon
