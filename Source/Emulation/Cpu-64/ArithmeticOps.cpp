// Integer arithmetic, logic and flag instructions: the two- and
// one-operand arithmetic family with its locked forms, the exchanging
// adds and compares, the bit instructions, sign extension, SETcc, the flag
// instructions, RDRAND and the trivial and trapping instructions.
#include "Diag.h"
#include "Core/MonitorMisc.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/EmHostOps.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/LockedOps.h"
#include "Hw.h"

namespace Mon {

namespace {

constexpr u64 FLAGS_SAHF = 0xD5;   // SF, ZF, AF, PF, CF

// Each handler here reads RFLAGS before it writes them, and writes them
// once.
inline u64 GuestFlags(u32 vcpu) { return InstrRflags(vcpu); }

// The direct write of single flags, which (unlike SetGuestRflagsMasked)
// does not look at TF.
inline void WriteFlags(u32 vcpu, u64 set, u64 clear)
{
    g_pRegsVTable->SetRflags(vcpu, (GuestFlags(vcpu) & ~clear) | set);
}

inline bool Locked(const DcInstruction* instr, const DcOperand* op)
{
    return (instr->uLock & DC_LOCK_PREFIX) && op->uKind == DC_OPERAND_MEMORY;
}

// The destination of a read-modify-write: locked forms remember its linear
// address and check it for writing.
inline u64 ReadDestination(u32 vcpu, const DcOperand* op, bool locked)
{
    if (!locked)
        return DcArgReadOf(vcpu, op);
    u64 value = 0;
    ReadSegMemForWrite(op->uSegment, op->uOffset, &value, op->uSize);
    return value;
}

// Writes a read-modify-write's result back: plainly, or for a locked form
// by a compare-exchange against the value read. False when the caller
// starts again from the read.
inline bool WriteBack(u32 vcpu, const DcOperand* dst, bool locked, LockedRmw* rmw, const u64* value,
                      const u64* result)
{
    if (!locked) {
        DcArgWriteOf(vcpu, dst, *result);
        return true;
    }
    return LockedCommit(rmw, value, dst->uSize, result);
}

enum ArithForm : u32 {
    ARITH_WRITES = 0x1,      // the result goes to operand 0
    ARITH_SOURCE = 0x2,      // operand 1 is the second input
};

// The locked form of a member that writes memory: the write back is a
// compare-exchange on the value read, again from the read while another
// agent changed it. Out of line, so that the common form keeps its values
// in registers.
__attribute__((noinline)) void ArithLocked(DcInstruction* instr, u32 op, u64 mask, u32 form, u32 vcpu)
{
    const DcOperand* dst = &instr->aOperands[0];
    const u32 size = dst->uSize;
    LockedRmw rmw;
    const u64 before = GuestFlags(vcpu);
    u64 flags;
    for (;;) {
        const u64 value = ReadDestination(vcpu, dst, true);
        const u64 source = form & ARITH_SOURCE ? DcArgReadOf(vcpu, &instr->aOperands[1]) : 0;
        const u64 result = EmHostExec(op, size, value, source, before, &flags);
        if (WriteBack(vcpu, dst, true, &rmw, &value, &result))
            break;
    }
    SetGuestRflagsMaskedFrom(before, flags, mask, vcpu);
}

// One member of the arithmetic family: the host instruction on operand 0
// (and operand 1), the result written back (with LOCK as ArithLocked does),
// then the flags under the member's mask. A fault abandons the instruction
// before the flags change. In line in each member's handler, which
// leaves it the member's own host routine.
inline __attribute__((always_inline)) void Arith(DcInstruction* instr, u32 op, u64 mask, u32 form)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const DcOperand* dst = &instr->aOperands[0];
    if ((form & ARITH_WRITES) && Locked(instr, dst)) {
        ArithLocked(instr, op, mask, form, vcpu);
        return;
    }
    const u64 before = GuestFlags(vcpu);
    u64 flags;
    const u64 value = DcArgReadOf(vcpu, dst);
    const u64 source = form & ARITH_SOURCE ? DcArgReadOf(vcpu, &instr->aOperands[1]) : 0;
    const u64 result = EmHostExec(op, dst->uSize, value, source, before, &flags);
    if (form & ARITH_WRITES)
        DcArgWriteOf(vcpu, dst, result);
    SetGuestRflagsMaskedFrom(before, flags, mask, vcpu);
}

constexpr u32 BINARY = ARITH_WRITES | ARITH_SOURCE;

// The bit-test family: the operation on the selected bit; CF receives the
// bit's old value.
enum BitOp : u32 { BIT_TEST, BIT_SET, BIT_RESET, BIT_COMPLEMENT };

inline u64 ApplyBit(u64 value, u64 bit, u32 op)
{
    switch (op) {
    case BIT_SET: return value | bit;
    case BIT_RESET: return value & ~bit;
    case BIT_COMPLEMENT: return value ^ bit;
    default: return value;
    }
}

void BitInstr(DcInstruction* instr, u32 op)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const DcOperand* base = &instr->aOperands[0];
    const DcOperand* offset = &instr->aOperands[1];
    const u32 size = base->uSize;
    const u32 bits = size * 8;
    u64 number = DcArgRead(offset);
    u64 old;

    if (base->uKind != DC_OPERAND_MEMORY) {
        // BT writes nothing: a 32-bit base in 64-bit code keeps its upper half.
        const u64 bit = 1ull << (number % bits);
        const u64 value = DcArgRead(base);
        old = value & bit;
        if (op != BIT_TEST)
            DcArgWrite(base, ApplyBit(value, bit, op));
    } else {
        // A register offset with a memory base addresses the whole bit
        // string, below the operand for a negative offset.
        u64 address = base->uOffset;
        if (offset->uKind == DC_OPERAND_REGISTER) {
            const i64 signedNumber = (i64)DcArgReadSigned(offset);
            const i64 unit = signedNumber >= 0 ? signedNumber / bits : -((-(signedNumber + 1)) / bits) - 1;
            address += (u64)(unit * (i64)size);
            number = (u64)(signedNumber - unit * (i64)bits);
        }
        const u64 bit = 1ull << (number % bits);
        if (instr->uAddrSize == DC_SIZE_16)
            address &= 0xFFFF;
        else if (instr->uAddrSize == DC_SIZE_32)
            address &= 0xFFFFFFFF;
        if (op == BIT_TEST) {
            u64 value = 0;
            ReadSegMem(base->uSegment, address, &value, size, 0x20);
            old = value & bit;
        } else {
            const bool locked = (instr->uLock & DC_LOCK_PREFIX) != 0;
            LockedRmw rmw;
            for (;;) {
                u64 value = 0;
                ReadSegMemForWrite(base->uSegment, address, &value, size);
                old = value & bit;
                const u64 result = ApplyBit(value, bit, op);
                if (!locked) {
                    WriteSegMemRmw(&result, size);
                    break;
                }
                if (LockedCommit(&rmw, &value, size, &result))
                    break;
            }
        }
    }
    WriteFlags(vcpu, old ? RFLAGS_CF : 0, RFLAGS_CF);
}

void SoftwareInterrupt(u32 vector) { InjectEvent(EVENT_SOFTWARE_INTERRUPT, vector, 0); }

} // namespace

void Em_ADD_func(DcInstruction* instr) { Arith(instr, EMH_ADD, EM_FLAGS_ARITH, BINARY); }
void Em_ADC_func(DcInstruction* instr) { Arith(instr, EMH_ADC, EM_FLAGS_ARITH, BINARY); }
void Em_SUB_func(DcInstruction* instr) { Arith(instr, EMH_SUB, EM_FLAGS_ARITH, BINARY); }
void Em_SBB_func(DcInstruction* instr) { Arith(instr, EMH_SBB, EM_FLAGS_ARITH, BINARY); }
void Em_CMP_func(DcInstruction* instr) { Arith(instr, EMH_SUB, EM_FLAGS_ARITH, ARITH_SOURCE); }
void Em_INC_func(DcInstruction* instr) { Arith(instr, EMH_INC, EM_FLAGS_NO_CF, ARITH_WRITES); }
void Em_DEC_func(DcInstruction* instr) { Arith(instr, EMH_DEC, EM_FLAGS_NO_CF, ARITH_WRITES); }
void Em_NEG_func(DcInstruction* instr) { Arith(instr, EMH_NEG, EM_FLAGS_ARITH, ARITH_WRITES); }
void Em_AND_func(DcInstruction* instr) { Arith(instr, EMH_AND, EM_FLAGS_ARITH, BINARY); }
void Em_OR_func(DcInstruction* instr) { Arith(instr, EMH_OR, EM_FLAGS_ARITH, BINARY); }
void Em_XOR_func(DcInstruction* instr) { Arith(instr, EMH_XOR, EM_FLAGS_ARITH, BINARY); }
void Em_TEST_func(DcInstruction* instr) { Arith(instr, EMH_AND, EM_FLAGS_ARITH, ARITH_SOURCE); }

// NOT changes no flag: computed here, written back as the family does.
void Em_NOT_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const DcOperand* dst = &instr->aOperands[0];
    const bool locked = Locked(instr, dst);
    LockedRmw rmw;
    for (;;) {
        const u64 value = ReadDestination(vcpu, dst, locked);
        const u64 result = ~value;
        if (WriteBack(vcpu, dst, locked, &rmw, &value, &result))
            return;
    }
}

// The source register receives the old destination. With a register
// destination it is written first, so that XADD of a register with itself
// leaves the sum, as the processor does; with a memory destination the
// memory is written first, so that a fault there leaves the register alone.
void Em_XADD_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const DcOperand* dst = &instr->aOperands[0];
    const DcOperand* src = &instr->aOperands[1];
    const u32 size = dst->uSize;
    const bool locked = Locked(instr, dst);
    LockedRmw rmw;
    u64 flags, old;
    for (;;) {
        old = ReadDestination(vcpu, dst, locked);
        const u64 sum = EmHostExec(EMH_ADD, size, old, DcArgRead(src), GuestFlags(vcpu), &flags);
        if (locked) {
            if (!LockedCommit(&rmw, &old, size, &sum))
                continue;
        } else if (dst->uKind == DC_OPERAND_REGISTER) {
            DcArgWrite(src, old);
            DcArgWrite(dst, sum);
            break;
        } else {
            DcArgWrite(dst, sum);
        }
        DcArgWrite(src, old);
        break;
    }
    SetGuestRflagsMasked(flags, EM_FLAGS_ARITH, vcpu);
}

void Em_CMPXCHG_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const DcOperand* dst = &instr->aOperands[0];
    const u32 size = dst->uSize;
    const bool locked = Locked(instr, dst);
    LockedRmw rmw;
    u64 flags;
    for (;;) {
        const u64 value = ReadDestination(vcpu, dst, locked);
        const u64 accumulator = GetGuestGprOf(vcpu, GPR_RAX, size);
        EmHostExec(EMH_SUB, size, accumulator, value, GuestFlags(vcpu), &flags);
        if (accumulator != value) {
            SetGuestGprOf(vcpu, GPR_RAX, size, value);
            break;
        }
        const u64 source = DcArgRead(&instr->aOperands[1]);
        if (WriteBack(vcpu, dst, locked, &rmw, &value, &source))
            break;
    }
    SetGuestRflagsMasked(flags, EM_FLAGS_ARITH, vcpu);
}

// CMPXCHG16B with REX.W, else CMPXCHG8B, whatever the operand-size prefix
// says. A mismatch loads the accumulator pair with the register-write rule
// of its width.
void Em_CMPXCHG8B_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const DcOperand* dst = &instr->aOperands[0];
    const u32 half = instr->uOpSize == DC_SIZE_64 ? 8 : 4;
    const bool locked = (instr->uLock & DC_LOCK_PREFIX) != 0;
    LockedRmw rmw;
    for (;;) {
        u64 value[2] = {0, 0};
        ReadSegMemForWrite(dst->uSegment, dst->uOffset, value, 2 * half);
        u64 low = value[0], high = value[1];
        if (half == 4) {
            high = low >> 32;
            low &= 0xFFFFFFFF;
        }
        if (low != GetGuestGprOf(vcpu, GPR_RAX, half) || high != GetGuestGprOf(vcpu, GPR_RDX, half)) {
            SetGuestGprOf(vcpu, GPR_RAX, half, low);
            SetGuestGprOf(vcpu, GPR_RDX, half, high);
            WriteFlags(vcpu, 0, RFLAGS_ZF);
            return;
        }
        u64 next[2];
        if (half == 4) {
            next[0] = GetGuestGprOf(vcpu, GPR_RBX, 4) | GetGuestGprOf(vcpu, GPR_RCX, 4) << 32;
            next[1] = 0;
        } else {
            next[0] = GetGuestGprOf(vcpu, GPR_RBX, 8);
            next[1] = GetGuestGprOf(vcpu, GPR_RCX, 8);
        }
        if (!locked) {
            WriteSegMemRmw(next, 2 * half);
            break;
        }
        if (LockedCommit(&rmw, value, 2 * half, next))
            break;
    }
    WriteFlags(vcpu, RFLAGS_ZF, 0);
}

void Em_BT_func(DcInstruction* instr) { BitInstr(instr, BIT_TEST); }
void Em_BTS_func(DcInstruction* instr) { BitInstr(instr, BIT_SET); }
void Em_BTR_func(DcInstruction* instr) { BitInstr(instr, BIT_RESET); }
void Em_BTC_func(DcInstruction* instr) { BitInstr(instr, BIT_COMPLEMENT); }

// The 64-bit scan on the host; only ZF is taken from it, and the
// destination keeps its value when the source is 0.
static void BitScan(DcInstruction* instr, u32 op)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    u64 flags;
    const u64 index = EmHostExec(op, 8, 0, DcArgRead(&instr->aOperands[1]), GuestFlags(vcpu), &flags);
    if (!(flags & RFLAGS_ZF))
        DcArgWrite(&instr->aOperands[0], index);
    SetGuestRflagsMasked(flags, RFLAGS_ZF, vcpu);
}

void Em_BSF_func(DcInstruction* instr) { BitScan(instr, EMH_BSF); }
void Em_BSR_func(DcInstruction* instr) { BitScan(instr, EMH_BSR); }

void Em_BSWAP_func(DcInstruction* instr)
{
    const DcOperand* op = &instr->aOperands[0];
    u64 value = DcArgRead(op);
    if (op->uSize == 4)
        value = __builtin_bswap32((u32)value);
    else if (op->uSize == 8)
        value = __builtin_bswap64(value);
    DcArgWrite(op, value);
}

// AX = AL, EAX = AX or RAX = EAX, sign-extended.
void Em_CBW_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 size = instr->aOperands[0].uSize;
    SetGuestGprOf(vcpu, GPR_RAX, size, GetGuestGprSignedOf(vcpu, GPR_RAX, size / 2));
}

// rDX = the sign of rAX in the operand's width.
void Em_CWD_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 size = instr->aOperands[0].uSize;
    const bool negative = (i64)GetGuestGprSignedOf(vcpu, GPR_RAX, size) < 0;
    SetGuestGprOf(vcpu, GPR_RDX, size, negative ? ~0ull : 0);
}

void Em_SETCC_func(DcInstruction* instr)
{
    const u64 flags = GuestFlags(GetCurrentVcpuNumber());
    DcArgWrite(&instr->aOperands[0], TestCondition(instr->uPrefixes >> 4, flags) ? 1 : 0);
}

void Em_LAHF_func(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    SetGuestAh(vcpu, (u8)GuestFlags(vcpu));
}

void Em_SAHF_func(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    SetGuestRflagsMasked(GetGuestAh(vcpu), FLAGS_SAHF, vcpu);
}

void Em_CMC_func(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    g_pRegsVTable->SetRflags(vcpu, GuestFlags(vcpu) ^ RFLAGS_CF);
}

void Em_CLC_func(DcInstruction*) { WriteFlags(GetCurrentVcpuNumber(), 0, RFLAGS_CF); }
void Em_STC_func(DcInstruction*) { WriteFlags(GetCurrentVcpuNumber(), RFLAGS_CF, 0); }
void Em_CLD_func(DcInstruction*) { WriteFlags(GetCurrentVcpuNumber(), 0, RFLAGS_DF); }
void Em_STD_func(DcInstruction*) { WriteFlags(GetCurrentVcpuNumber(), RFLAGS_DF, 0); }

void Em_SALC_func(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    SetGuestGprOf(vcpu, GPR_RAX, 1, GuestFlags(vcpu) & RFLAGS_CF ? 0xFF : 0);
}

// RDRAND runs on the processor itself when the guest may see it: the
// guest gets the processor's value and its carry flag; OF, SF, ZF, AF and
// PF are cleared.
void Rdrand(DcInstruction* instr)
{
    const DcOperand* dst = &instr->aOperands[0];
    u64 value;
    u32 valid = HwRdrand(dst->uSize, &value);
    DcArgWrite(dst, value);
    SetGuestRflagsMasked(valid ? RFLAGS_CF : 0, EM_FLAGS_ARITH, GetCurrentVcpuNumber());
}

// 90 is NOP in the tables whatever its prefixes; with REX.B (and no
// repeat prefix, F3 90 being PAUSE) the processor exchanges rAX and R8.
void Em_NOP_func(DcInstruction* instr)
{
    if (instr->uOpcode != 0x90 || !(instr->uRex & DC_REX_B) || (instr->uRepeat & 0x0F))
        return;
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 size = DcSizeFromCode(DC_SZ_V, instr->uOpSize);
    const u64 r8 = GetGuestGprOf(vcpu, 8, size);
    SetGuestGprOf(vcpu, 8, size, GetGuestGprOf(vcpu, GPR_RAX, size));
    SetGuestGprOf(vcpu, GPR_RAX, size, r8);
}
void Em_PREFETCH_func(DcInstruction*) {}
void Em_FENCE_func(DcInstruction*) {}

void Em_UD2_func(DcInstruction*) { RaiseException(VEC_UD, 0); }

// Software interrupts: the delivery checks the gate's DPL and pushes the
// RIP of the next instruction (RIP is already past this one).
void Em_INT_func(DcInstruction* instr) { SoftwareInterrupt((u32)instr->uImm1 & 0xFF); }
void Em_INT3_func(DcInstruction*) { SoftwareInterrupt(VEC_BP); }
void Em_INT1_func(DcInstruction*) { SoftwareInterrupt(VEC_DB); }

void Em_INTO_func(DcInstruction*)
{
    if (GuestFlags(GetCurrentVcpuNumber()) & RFLAGS_OF)
        SoftwareInterrupt(4);
}

} // namespace Mon
