// Operand resolution: the effective address of the ModRM memory form and
// one DcOperand per operand descriptor.
#include "Diag.h"
#include "Dc/DcInternal.h"
#include "SegRegs.h"
#include "Std/Runtime.h"

// Turns a decoded x86 instruction into operands with sizes, registers, immediates and memory
// offsets. ResolveAll first forms the ModRM address through a calculator picked by address size,
// mod and rm, which leaves offset and segment in the instruction, and then resolves up to three
// descriptors that read them. Register values come from a VCPU or from a caller's array, behind
// one accessor. An instruction marked resolved is not resolved again; DcResolveAddressesOn
// recomputes just its memory offsets when registers have changed. DcDescribeAddress gives the same
// address as base, index, scale and displacement without reading registers, so its rules must stay
// in step with the calculators.
#define MON_SOURCE_FILE "Dc\\DcOperand"

namespace Mon {

namespace {

// The narrowing cast sign-extends: a displacement byte of 0xF0 becomes -16, and adding it to an
// unsigned sum wraps to a subtraction.
inline i64 Disp8(const DcInstruction* in) { return (i8)in->uDisp8; }
inline i64 Disp16(const DcInstruction* in) { return (i16)in->uDisp16; }
inline i64 Disp32(const DcInstruction* in) { return (i32)in->uDisp32; }

inline void SetEa(DcInstruction* in, u64 ea, u32 defaultSeg)
{
    in->uEffAddr = ea;
    // A segment already set, such as by an override prefix, wins over the default that the base
    // register implies.
    if (in->uSegment == SEG_NONE)
        in->uSegment = (u8)defaultSeg;
}

// Where address registers are read from: a VCPU's, or values given.
struct GprSource {
    u32 uVcpu;
    // When not null this replaces the VCPU as the source and uVcpu is ignored. It is indexed by
    // register number, up to 15 when REX extends a register.
    const u64* pValues;
};

inline u64 Gpr(const GprSource& regs, u32 n) { return regs.pValues ? regs.pValues[n] : DcGuestGpr(regs.uVcpu, n); }

using EaCalc = void (*)(DcInstruction* in, const GprSource& regs);

// 16-bit addressing: BX, BP, SI, DI only.
template <u32 Mod, u32 Rm>
void Ea16(DcInstruction* in, const GprSource& regs)
{
    constexpr u32 kBase[8] = {3, 3, 5, 5, 6, 7, 5, 3};     // BX, BX, BP, BP, SI, DI, BP, BX
    constexpr u32 kIndex[8] = {6, 7, 6, 7, 8, 8, 8, 8};    // SI, DI, SI, DI, none
    u64 sum = 0;
    u32 seg = SEG_DS;
    // Mod 0 with rm 6 would be plain BP; the encoding uses it for a bare 16-bit displacement, so
    // no base is read and DS stays the default.
    if (Mod == 0 && Rm == 6) {
        sum = in->uDisp16;
    } else {
        sum = Gpr(regs, kBase[Rm]);
        if (kIndex[Rm] < 8)
            sum += Gpr(regs, kIndex[Rm]);
        if (kBase[Rm] == 5)
            seg = SEG_SS;
        if (Mod == 1)
            sum += Disp8(in);
        else if (Mod == 2)
            sum += Disp16(in);
    }
    // The mask makes the sum wrap within 64K and drops upper register bits: BX 0xFFFF plus SI 2
    // gives 1.
    SetEa(in, sum & 0xFFFF, seg);
}

// 32-bit addressing with a SIB byte: base and index of the eight legacy registers.
template <u32 Mod, u32 Base, u32 Index>
void EaSib32(DcInstruction* in, const GprSource& regs)
{
    u64 sum = 0;
    u32 seg = SEG_DS;
    // Base 5 under mod 0 means no base but a 32-bit displacement. The mod tests further down add
    // nothing for mod 0, so it is counted once.
    if (Base == 5 && Mod == 0) {
        sum = (u64)Disp32(in);
    } else {
        sum = Gpr(regs, Base);
        if (Base == 4 || Base == 5)
            seg = SEG_SS;
    }
    // Index 4 encodes "no index", so ESP cannot be scaled. The top two SIB bits are a shift count:
    // SIB 0x88 has scale 2, index 1 and base 0, which adds ECX times 4 to EAX.
    if (Index != 4)
        sum += Gpr(regs, Index) << (in->uSib >> 6);
    if (Mod == 1)
        sum += Disp8(in);
    else if (Mod == 2)
        sum += Disp32(in);
    SetEa(in, sum & 0xFFFFFFFF, seg);
}

template <u32 Mod, u32 Combo>
constexpr EaCalc kSibCalc = EaSib32<Mod, Combo / 8, Combo % 8>;

// The SIB calculators of one mod, by base x 8 + index.
template <u32 Mod>
struct SibRow {
    static constexpr EaCalc a[64] = {
#define SIB8(b) kSibCalc<Mod, b * 8 + 0>, kSibCalc<Mod, b * 8 + 1>, kSibCalc<Mod, b * 8 + 2>, kSibCalc<Mod, b * 8 + 3>, \
                kSibCalc<Mod, b * 8 + 4>, kSibCalc<Mod, b * 8 + 5>, kSibCalc<Mod, b * 8 + 6>, kSibCalc<Mod, b * 8 + 7>
        SIB8(0), SIB8(1), SIB8(2), SIB8(3), SIB8(4), SIB8(5), SIB8(6), SIB8(7)
#undef SIB8
    };
};

template <u32 Mod>
void EaSibDispatch32(DcInstruction* in, const GprSource& regs)
{
    // The SIB byte holds the base in its low three bits and the index above it, while the table
    // runs by base first, so the fields are swapped here: SIB 0x88 picks entry 0 * 8 + 1.
    SibRow<Mod>::a[(in->uSib & 7) * 8 + ((in->uSib >> 3) & 7)](in, regs);
}

template <u32 Mod, u32 Rm>
void Ea32(DcInstruction* in, const GprSource& regs)
{
    if constexpr (Rm == 4) {
        EaSibDispatch32<Mod>(in, regs);
    } else if constexpr (Mod == 0 && Rm == 5) {
        // No register takes part, and the displacement is used zero-extended as an absolute 32-bit
        // offset.
        SetEa(in, in->uDisp32, SEG_DS);
    } else {
        u64 sum = Gpr(regs, Rm);
        if (Mod == 1)
            sum += Disp8(in);
        else if (Mod == 2)
            sum += Disp32(in);
        SetEa(in, sum & 0xFFFFFFFF, Rm == 5 ? SEG_SS : SEG_DS);
    }
}

// 64-bit code: one calculator for every form; REX.B extends the base,
// REX.X the index. With 64-bit addressing sums are not truncated; an
// address-size prefix (Addr32) truncates them to 32 bits, and mod 0 rm 5
// is then relative to EIP.
template <bool Addr32>
void Ea64(DcInstruction* in, const GprSource& regs)
{
    const u64 mask = Addr32 ? 0xFFFFFFFFull : ~0ull;
    const u32 mod = DcModRmMod(in);
    const u32 rm = DcModRmRm(in);
    const u32 rexB = in->uRex & DC_REX_B ? 8 : 0;
    u64 sum;
    u32 seg = SEG_DS;
    // The escape values 4 and 5 are tested on the raw rm field, before REX.B is added. R12 as a
    // base therefore also needs a SIB byte, and R13 under mod 0 cannot be encoded without a
    // displacement.
    if (rm == 4) {
        const u32 sibBase = in->uSib & 7;
        // REX.X is merged before the test for "no index", so R12 (4 + 8) is a usable index and
        // only RSP is not.
        const u32 index = ((in->uSib >> 3) & 7) | (in->uRex & DC_REX_X ? 8 : 0);
        if (sibBase == 5 && mod == 0) {
            sum = (u64)Disp32(in);
        } else {
            const u32 base = sibBase | rexB;
            sum = Gpr(regs, base);
            // The test uses the extended number: RSP and RBP default to SS, R12 and R13 to DS.
            if (base == 4 || base == 5)
                seg = SEG_SS;
        }
        if (index != 4)
            sum += Gpr(regs, index) << (in->uSib >> 6);
    } else if (rm == 5 && mod == 0) {
        // The displacement counts from the next instruction, so uLength must already be final: at
        // 0x1000 with length 7 and displacement -0x10 the result is 0xFF7.
        SetEa(in, (in->uAddress + in->uLength + (u64)Disp32(in)) & mask, SEG_DS);
        return;
    } else {
        const u32 base = rm | rexB;
        sum = Gpr(regs, base);
        if (base == 5)
            seg = SEG_SS;
    }
    if (mod == 1)
        sum += Disp8(in);
    else if (mod == 2)
        sum += Disp32(in);
    SetEa(in, sum & mask, seg);
}

#define EA_ROW(calc, mod) calc<mod, 0>, calc<mod, 1>, calc<mod, 2>, calc<mod, 3>, \
                          calc<mod, 4>, calc<mod, 5>, calc<mod, 6>, calc<mod, 7>
// Ea64 reads mod and rm itself, so the same function fills all eight slots and the table can be
// indexed alike for every address size.
#define EA64_ROW Ea64<false>, Ea64<false>, Ea64<false>, Ea64<false>, Ea64<false>, Ea64<false>, Ea64<false>, Ea64<false>

// By address-size code, mod and rm; mod 3 never gets here.
constexpr EaCalc kEaCalc[4][3][8] = {
    {},
    {{EA_ROW(Ea16, 0)}, {EA_ROW(Ea16, 1)}, {EA_ROW(Ea16, 2)}},
    {{EA_ROW(Ea32, 0)}, {EA_ROW(Ea32, 1)}, {EA_ROW(Ea32, 2)}},
    {{EA64_ROW}, {EA64_ROW}, {EA64_ROW}},
};

#undef EA_ROW
#undef EA64_ROW

// The size table, by size code and operand-size code (or address-size code
// for the count register); rows the table does not have give 0.
struct SizeTable {
    u8 a[DC_SZ_N + 1][4];
};

constexpr SizeTable BuildSizeTable()
{
    struct Row {
        u8 uCode;
        u8 aSize[4];
    };
    constexpr Row kRows[] = {
        {DC_SZ_B, {1, 1, 1, 1}},  {DC_SZ_W, {2, 2, 2, 2}},    {DC_SZ_D, {4, 4, 4, 4}}, {DC_SZ_Z, {2, 4, 4, 4}},
        {DC_SZ_Q, {8, 8, 8, 8}},  {DC_SZ_Y, {4, 4, 4, 8}},    {DC_SZ_V, {2, 4, 4, 8}}, {DC_SZ_X, {16, 16, 16, 16}},
        {DC_SZ_VS, {2, 4, 8, 8}}, {DC_SZ_N, {4, 4, 8, 8}},
    };
    // Value initialization zeroes the table, which is what makes a size code without a row yield
    // 0.
    SizeTable t{};
    for (const Row& r : kRows)
        for (u32 i = 0; i < 4; i++)
            t.a[r.uCode][i] = r.aSize[i];
    return t;
}

constexpr SizeTable kSizeTable = BuildSizeTable();

} // namespace

u32 DcSizeFromCode(u32 sizeCode, u32 opSizeCode)
{
    // Returns 0 for codes out of range instead of reading past the table. ResolveOperand takes a
    // size of 0 as fatal.
    if (sizeCode > DC_SZ_N || opSizeCode < DC_SIZE_16 || opSizeCode > DC_SIZE_64)
        return 0;
    return kSizeTable.a[sizeCode][opSizeCode - 1];
}

namespace {

// The offset of a memory operand of the addressing form, once the effective
// address has been formed.
u64 MemoryOffset(const DcInstruction* in, u32 form, const GprSource& regs)
{
    // Implicit address registers are cut to the address size, since the upper bits of RAX, RSI or
    // RDI take no part under a narrower address size.
    const u64 mask = WidthMask(DcCodeBytes(in->uAddrSize));
    switch (form) {
    case DC_MEM_MODRM:
        // No effective address is formed without a ModRM memory form.
        return in->uEffAddr;
    case DC_MEM_MOFFS:
        return in->uImm1;
    case DC_MEM_RAX:
        return Gpr(regs, 0) & mask;
    case DC_MEM_RSI:
        return Gpr(regs, 6) & mask;
    case DC_MEM_RDI_ES:
    case DC_MEM_RDI:
        return Gpr(regs, 7) & mask;
    default:
        MON_ABORT("PANIC@58.1(%u)", in->uInstrId);
    }
}

// Fills op from one descriptor and returns its size in bytes. Immediates are finished inside the
// switch; the rest are sorted into register or memory and completed below.
u32 ResolveOperand(DcInstruction* in, const DcOperandDescriptor* desc, DcOperand* op, const GprSource& regs)
{
    bool isReg;
    switch (desc->uKind) {
    case DC_DESC_REG:
    case DC_DESC_OPREG:
        isReg = true;
        break;
    case DC_DESC_MODRM_RM:
        // The same descriptor gives a register or memory operand depending on the instruction: mod
        // 3 names a register.
        isReg = DcModRmMod(in) == 3;
        break;
    case DC_DESC_MEM:
        isReg = false;
        break;
    case DC_DESC_IMM:
        op->uKind = DC_OPERAND_IMMEDIATE;
        op->bSigned = 0;
        // An implied constant comes from the descriptor, as the instruction bytes hold no
        // immediate for it.
        if (desc->uFlags == DC_DESCF_CONSTANT) {
            op->uValue = DcDescConstant(desc);
            op->uSize = 1;
        } else {
            op->uValue = in->uImm1;
            op->uSize = in->uImm1Size;
        }
        goto done;
    case DC_DESC_IMM2:
        op->uKind = DC_OPERAND_IMMEDIATE;
        op->uValue = in->uImm2;
        op->uSize = in->uImm1Size;
        goto done;
    case DC_DESC_SIMM: {
        op->uKind = DC_OPERAND_IMMEDIATE;
        op->bSigned = 1;
        op->uValue = in->uImm1;
        u32 bits = in->uImm1Size * 8;
        // Shifting up and arithmetically back down copies the sign bit: a one-byte 0xFE shifts by
        // 56 and becomes -2. Sizes of 0 and 8 bytes skip this, because a shift by 64 is undefined.
        op->uSignedValue = bits && bits < 64 ? (u64)((i64)(in->uImm1 << (64 - bits)) >> (64 - bits)) : in->uImm1;
        op->uSize = in->uImm1Size;
        goto done;
    }
    default:
        isReg = false;
        break;
    }

    if (isReg) {
        op->uKind = DC_OPERAND_REGISTER;
        // uRegSpec packs two fields: the class in bits 4 to 6 and, in the low four bits, a
        // register number or, for memory, the addressing form.
        op->uRegClass = (desc->uRegSpec >> 4) & 7;
        op->uSize = (u8)DcSizeFromCode(desc->uSizeCode, in->uOpSize);
        if (in->uForm & DC_FORM_VEX) {
            op->uRegClass = (in->uVex2 & 4) ? DC_REG_YMM : DC_REG_XMM;
            op->uSize = 16;
        }
        // The REX bit depends on where the number is encoded: B extends rm and the opcode's
        // register, R extends the reg field, so reg 1 with REX.R is register 9. A fixed register
        // takes no extension.
        if (desc->uKind == DC_DESC_MODRM_RM)
            op->uReg = (u8)(DcModRmRm(in) | (in->uRex & DC_REX_B ? 8 : 0));
        else if (desc->uKind == DC_DESC_OPREG)
            op->uReg = (u8)((desc->uRegSpec & 0xF) | (in->uRex & DC_REX_B ? 8 : 0));
        else if (desc->uFlags == DC_DESCF_FIXED)
            op->uReg = desc->uRegSpec & 0xF;
        else
            op->uReg = (u8)(DcModRmReg(in) | (in->uRex & DC_REX_R ? 8 : 0));
    } else {
        op->uKind = DC_OPERAND_MEMORY;
        op->uSize = (u8)DcSizeFromCode(desc->uSizeCode, in->uOpSize);
        const u32 form = desc->uRegSpec & 0xF;
        // For the ModRM form this only copies uEffAddr, so the address must have been formed
        // before.
        op->uOffset = MemoryOffset(in, form, regs);
        // DS stands for "no segment" wherever the record has none, also for
        // a ModRM operand whose address was not formed (no ModRM, or mod 3).
        op->uSegment = form == DC_MEM_RDI_ES ? (u8)SEG_ES : in->uSegment == SEG_NONE ? (u8)SEG_DS : in->uSegment;
    }

done:
    if (op->uSize == 0)
        MON_ABORT("PANIC@58.2(0x%x,%u,%u)", op->uKind, in->uOpSize, in->uAddrSize);
    return op->uSize;
}

} // namespace

namespace {

// The effective address of a ModRM memory form.
void FormAddress(DcInstruction* in, const GprSource& regs, bool is64)
{
    // The calculator table has rows for mod 0 to 2 only, so this test also guards its index. On
    // return here uEffAddr and uSegment are left as they were.
    if (!(in->pOpcodeEntry->uFlags & DC_OPF_MODRM) || DcModRmMod(in) == 3)
        return;
    // The table's 32-bit row ignores REX and treats mod 0 rm 5 as absolute, which is right only
    // outside 64-bit code.
    if (in->uAddrSize == DC_SIZE_32 && is64)
        Ea64<true>(in, regs);
    else
        kEaCalc[in->uAddrSize][DcModRmMod(in)][DcModRmRm(in)](in, regs);
}

u32 ResolveAll(DcInstruction* in, const GprSource& regs, bool is64)
{
    if (in->uStatus == DC_STATUS_RESOLVED)
        return DC_STATUS_RESOLVED;
    const DcOpcodeEntry* e = in->pOpcodeEntry;
    // Must come before the loop, whose ModRM memory operands read the address and the segment set
    // here.
    FormAddress(in, regs, is64);
    u32 n = 0;
    // The descriptor list ends at the first null pointer or after three entries.
    while (n < 3 && e->apOperands[n]) {
        in->aOperands[n] = DcOperand{};
        ResolveOperand(in, e->apOperands[n], &in->aOperands[n], regs);
        n++;
    }
    for (u32 k = n; k < 3; k++)
        in->aOperands[k] = DcOperand{};
    // A nonzero low nibble marks a repeated instruction; the high nibble receives the byte width
    // of the count register, which follows the address size. With DC_SIZE_32, 0x01 becomes 0x41.
    if (in->uRepeat & 0x0F)
        in->uRepeat = (u8)((in->uRepeat & 0x0F) | DcSizeFromCode(DC_SZ_VS, in->uAddrSize) << 4);
    in->uStatus = DC_STATUS_RESOLVED;
    in->uOperandCount = (u8)n;
    return n;
}

} // namespace

// Resolves a single descriptor without forming the ModRM address, so for such an operand uEffAddr
// must already be current.
u32 DcResolveOperandOn(DcInstruction* in, const DcOperandDescriptor* desc, DcOperand* op, u32 vcpu)
{
    return ResolveOperand(in, desc, op, {vcpu, nullptr});
}

u32 DcResolveOperandsOn(DcInstruction* in, u32 vcpu)
{
    return ResolveAll(in, {vcpu, nullptr}, g_DcContext[vcpu].b64BitCode != 0);
}

// Refreshes offsets of an instruction whose operands are already resolved, whatever its status.
// Sizes, segments and register operands are kept.
void DcResolveAddressesOn(DcInstruction* in, u32 vcpu)
{
    const GprSource regs = {vcpu, nullptr};
    FormAddress(in, regs, g_DcContext[vcpu].b64BitCode != 0);
    for (u32 n = 0; n < in->uOperandCount; n++) {
        DcOperand* op = &in->aOperands[n];
        if (op->uKind != DC_OPERAND_MEMORY)
            continue;
        // The ModRM form, nearly every kept memory operand, in line.
        const u32 form = in->pOpcodeEntry->apOperands[n]->uRegSpec & 0xF;
        op->uOffset = form == DC_MEM_MODRM ? in->uEffAddr : MemoryOffset(in, form, regs);
    }
}

// On success the offset is (base + (index << scale) + displacement) & mask, with DC_NO_GPR marking
// an absent register. The operands must have been resolved first, since their count and kinds are
// read; on false, f is not written.
bool DcDescribeAddress(const DcInstruction* in, bool is64, DcAddressForm* f)
{
    if (!(in->pOpcodeEntry->uFlags & DC_OPF_MODRM) || DcModRmMod(in) == 3)
        return false;
    // One form cannot also cover an operand addressed implicitly, such as through RSI or RDI, so
    // such instructions are refused.
    for (u32 n = 0; n < in->uOperandCount; n++)
        if (in->aOperands[n].uKind == DC_OPERAND_MEMORY &&
            (in->pOpcodeEntry->apOperands[n]->uRegSpec & 0xF) != DC_MEM_MODRM)
            return false;
    const u32 mod = DcModRmMod(in);
    const u32 rm = DcModRmRm(in);
    f->uBase = DC_NO_GPR;
    f->uIndex = DC_NO_GPR;
    f->uScale = 0;
    f->uDisp = mod == 1 ? (u64)Disp8(in) : 0;
    if (in->uAddrSize == DC_SIZE_16) {
        // As Ea16: BX, BP, SI, DI only.
        constexpr u8 kBase[8] = {3, 3, 5, 5, 6, 7, 5, 3};
        constexpr u8 kIndex[8] = {6, 7, 6, 7, DC_NO_GPR, DC_NO_GPR, DC_NO_GPR, DC_NO_GPR};
        f->uMask = 0xFFFF;
        if (mod == 0 && rm == 6) {
            f->uDisp = in->uDisp16;
            return true;
        }
        f->uBase = kBase[rm];
        f->uIndex = kIndex[rm];
        if (mod == 2)
            f->uDisp = (u64)Disp16(in);
        return true;
    }
    // As Ea32 and Ea64: REX extends the registers in 64-bit code only.
    f->uMask = in->uAddrSize == DC_SIZE_32 ? 0xFFFFFFFFull : ~0ull;
    const u32 rexB = is64 && (in->uRex & DC_REX_B) ? 8 : 0;
    const u32 rexX = is64 && (in->uRex & DC_REX_X) ? 8 : 0;
    if (mod == 2)
        f->uDisp = (u64)Disp32(in);
    if (rm == 4) {
        const u32 sibBase = in->uSib & 7;
        const u32 index = ((in->uSib >> 3) & 7) | rexX;
        if (sibBase == 5 && mod == 0)
            f->uDisp = (u64)Disp32(in);
        else
            f->uBase = (u8)(sibBase | rexB);
        if (index != 4) {
            f->uIndex = (u8)index;
            f->uScale = (u8)(in->uSib >> 6);
        }
    } else if (rm == 5 && mod == 0) {
        // The RIP-relative target is folded into a constant with no base, so the description holds
        // only for this instruction's address: 0x2000 with length 6 and displacement 0x100 gives
        // 0x2106.
        f->uDisp = is64 ? (in->uAddress + in->uLength + (u64)Disp32(in)) & f->uMask : in->uDisp32;
    } else {
        f->uBase = (u8)(rm | rexB);
    }
    return true;
}

// With gprs given, no VCPU state is read for addresses and the code width comes from mode. A null
// gprs falls back to the registers of VCPU 0.
u32 DcResolveOperandsWith(DcInstruction* in, u32 mode, const u64* gprs)
{
    return ResolveAll(in, {0, gprs}, mode == DC_CODE_64);
}

} // namespace Mon
