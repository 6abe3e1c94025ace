// MUL, IMUL, DIV and IDIV: products, quotients and flags from the host
// processor, after the checks that keep the host's division from faulting.
#include "Diag.h"
#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmHostOps.h"

namespace Mon {

namespace {

// Two guest OS types whose timing loops divide by a count that has run
// down to almost nothing; their dividends are recognised and divided by 100.
constexpr i32 OS_TYPE_TINY_DIVISOR_A = 0x802;
constexpr i32 OS_TYPE_TINY_DIVISOR_B = 0x803;

inline bool TinyDivisorGuest()
{
    const i32 os = MonState.Param.iOsType;
    return os == OS_TYPE_TINY_DIVISOR_A || os == OS_TYPE_TINY_DIVISOR_B;
}

// The implied register pair: AX for bytes, else rDX:rAX in the width.
inline void LoadPair(u32 vcpu, u32 size, CallRegFrame* frame)
{
    if (size == 1) {
        frame->uRax = GetGuestGprOf(vcpu, GPR_RAX, 2);
    } else {
        frame->uRax = GetGuestGprOf(vcpu, GPR_RAX, size);
        frame->uRdx = GetGuestGprOf(vcpu, GPR_RDX, size);
    }
}

// Bytes: AX (AH:AL for a quotient and remainder). Words: AX and DX, the
// rest of both registers unchanged. Dwords: EAX and EDX zero-extended into
// RAX and RDX in every mode. Qwords: RAX and RDX.
inline void StorePair(u32 vcpu, u32 size, const CallRegFrame* frame)
{
    switch (size) {
    case 1:
        SetGuestGprOf(vcpu, GPR_RAX, 2, frame->uRax);
        return;
    case 2:
        SetGuestGprOf(vcpu, GPR_RAX, 2, frame->uRax);
        SetGuestGprOf(vcpu, GPR_RDX, 2, frame->uRdx);
        return;
    default:
        GuestGprWrite(vcpu, GPR_RAX, frame->uRax & WidthMask(size));
        GuestGprWrite(vcpu, GPR_RDX, frame->uRdx & WidthMask(size));
        return;
    }
}

// The operations on the implied register pair: rDX:rAX (AX) with the
// source, multiplier or divisor, in the width.
void PairOp(u32 vcpu, u32 op, u32 size, u64 source)
{
    CallRegFrame frame = {};
    frame.uRcx = source;
    LoadPair(vcpu, size, &frame);
    const u64 before = InstrRflags(vcpu);
    EmHostRun(op, size, before, &frame);
    StorePair(vcpu, size, &frame);
    SetGuestRflagsMaskedFrom(before, frame.uRflags, EM_FLAGS_ARITH, vcpu);
}

// The widening forms: one source operand, rAX (AL) times it.
void Widening(DcInstruction* instr, u32 op)
{
    const DcOperand* src = &instr->aOperands[0];
    PairOp(GetCurrentVcpuNumber(), op, src->uSize, DcArgRead(src));
}

} // namespace

void Em_MUL_func(DcInstruction* instr) { Widening(instr, EMH_MUL); }

// The multiplier is the last operand; with two or three operands the
// product of the last two, truncated, goes to operand 0.
void Em_IMUL_func(DcInstruction* instr)
{
    if (instr->uOperandCount == 1) {
        Widening(instr, EMH_IMUL);
        return;
    }
    const u32 vcpu = GetCurrentVcpuNumber();
    const DcOperand* dst = &instr->aOperands[0];
    const u32 last = instr->uOperandCount - 1;
    u64 flags;
    const u64 before = InstrRflags(vcpu);
    const u64 product = EmHostExec(EMH_IMUL2, dst->uSize, DcArgRead(&instr->aOperands[last - 1]),
                                   DcArgRead(&instr->aOperands[last]), before, &flags);
    DcArgWrite(dst, product);
    SetGuestRflagsMaskedFrom(before, flags, EM_FLAGS_ARITH, vcpu);
}

void Em_DIV_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const DcOperand* src = &instr->aOperands[0];
    const u32 size = src->uSize;
    u64 divisor = DcArgRead(src);
    const bool tiny = TinyDivisorGuest();
    if (divisor == 0 && !tiny)
        RaiseException(VEC_DE, 0);
    if (divisor <= 2 && tiny) {
        const u64 lo = size == 1 ? GetGuestGprOf(vcpu, GPR_RAX, 2) : GetGuestGprOf(vcpu, GPR_RAX, size);
        const u64 hi = GetGuestGprOf(vcpu, GPR_RDX, size);
        if ((hi == 2 && lo == 0x540BE400) || (hi == 0 && lo == 0x100000) || (hi == 0 && lo == 0x7D000000)) {
            OutputToLog(0, "[Div32]\t#DE in win 95 (cs =%x eip = %x)", MonStateShare[vcpu].aSegRegSels[SEG_CS],
                        (u32)g_pRegsVTable->GetRip(vcpu));
            divisor = 100;
        } else if (divisor == 0) {
            RaiseException(VEC_DE, 0);
        }
    }
    const u64 high = size == 1 ? GetGuestAh(vcpu) : GetGuestGprOf(vcpu, GPR_RDX, size);
    if (high >= divisor) {
        if (LogLevelOn(1))
            OutputToLog(1, "[DIV] Divide overflow, divisor %p, opsize %u -> #DE", (void*)divisor, size);
        RaiseException(VEC_DE, 0);
    }
    PairOp(vcpu, EMH_DIV, size, divisor);
}

// The quotient must fit the width, signed: compared on the magnitudes of
// the double-width dividend and the divisor.
void Em_IDIV_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const DcOperand* src = &instr->aOperands[0];
    const u32 size = src->uSize;
    const u32 bits = size * 8;
    // Sign-extended from its size whatever its kind: the accessor gives a
    // memory operand zero-extended, and a wrong sign here would let the
    // overflow check pass a quotient the host's IDIV faults on.
    const i64 divisor = (i64)SignExtend(DcArgRead(src), size);
    if (divisor == 0) {
        if (LogLevelOn(1))
            OutputToLog(1, "[IDIV] Division by zero -> #DE");
        RaiseException(VEC_DE, 0);
    }
    using u128 = unsigned __int128;
    // The dividend as a signed value of 2 x bits.
    u128 dividend;
    if (size == 1) {
        dividend = (u128)(__int128)(i16)GetGuestGprOf(vcpu, GPR_RAX, 2);
    } else {
        const u128 raw = (u128)GetGuestGprOf(vcpu, GPR_RDX, size) << bits | GetGuestGprOf(vcpu, GPR_RAX, size);
        dividend = bits == 64 ? raw : (u128)((__int128)(raw << (128 - 2 * bits)) >> (128 - 2 * bits));
    }
    const bool dividendNegative = (__int128)dividend < 0;
    const u128 magnitude = dividendNegative ? -dividend : dividend;
    const u128 divisorMagnitude = divisor < 0 ? (u128)(-(__int128)divisor) : (u128)divisor;
    const u128 limit = (u128)1 << (bits - 1);
    const bool sameSign = dividendNegative == (divisor < 0);
    if (magnitude >= divisorMagnitude * (sameSign ? limit : limit + 1)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[IDIV] Divide overflow, divisor %p, opsize %u -> #DE", (void*)divisor, size);
        RaiseException(VEC_DE, 0);
    }
    PairOp(vcpu, EMH_IDIV, size, (u64)divisor);
}

} // namespace Mon
