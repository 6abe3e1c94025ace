// The static opcode table: for every byte of the one-byte map, the 0F map
// and the group map, the step that decodes it, its instruction identifier,
// whether a ModRM byte and an immediate follow, and its operands. It is
// built at compile time and lives in read-only data; each VCPU decodes
// through its own copy.
#include "Dc/DcInternal.h"
#include "Dc/InstrTable.h"

namespace Mon {

namespace {

using D = DcOperandDescriptor;

constexpr u8 RegSpec(u32 number, u32 regClass) { return (u8)(number | regClass << 4); }

constexpr D Reg(u8 size, u32 regClass = DC_REG_GENERAL) { return {DC_DESC_REG, size, RegSpec(0, regClass), 0, 0}; }
constexpr D Fixed(u32 number, u8 size, u32 regClass = DC_REG_GENERAL)
{
    return {DC_DESC_REG, size, RegSpec(number, regClass), 0, DC_DESCF_FIXED};
}
constexpr D Rm(u8 size) { return {DC_DESC_MODRM_RM, size, RegSpec(DC_MEM_MODRM, DC_REG_GENERAL), 0, 0}; }
constexpr D Mem(u8 size, u32 form = DC_MEM_MODRM) { return {DC_DESC_MEM, size, (u8)form, 0, 0}; }
constexpr D OpReg(u32 number, u8 size) { return {DC_DESC_OPREG, size, RegSpec(number, DC_REG_GENERAL), 0, 0}; }
constexpr D Imm(u8 size) { return {DC_DESC_IMM, size, 0, 0, 0}; }
constexpr D SImm(u8 size) { return {DC_DESC_SIMM, size, 0, 0, 0}; }
constexpr D Const(u32 value) { return {DC_DESC_IMM, (u8)value, (u8)(value >> 8), (u16)(value >> 16), DC_DESCF_CONSTANT}; }

// General registers and r/m.
constexpr D Eb = Rm(DC_SZ_B), Ew = Rm(DC_SZ_W), Ed = Rm(DC_SZ_D), Ev = Rm(DC_SZ_V), Ey = Rm(DC_SZ_Y),
            Ez = Rm(DC_SZ_Z), Evs = Rm(DC_SZ_VS), En = Rm(DC_SZ_N);
constexpr D Gb = Reg(DC_SZ_B), Gw = Reg(DC_SZ_W), Gv = Reg(DC_SZ_V), Gy = Reg(DC_SZ_Y), Gz = Reg(DC_SZ_Z),
            Gq = Reg(DC_SZ_Q);
constexpr D Mb = Mem(DC_SZ_B), Mv = Mem(DC_SZ_V), Mvs = Mem(DC_SZ_VS), Mz = Mem(DC_SZ_Z), My = Mem(DC_SZ_Y);
constexpr D Sw = Reg(DC_SZ_W, DC_REG_SEGMENT), Cr = Reg(DC_SZ_N, DC_REG_CONTROL), Dr = Reg(DC_SZ_N, DC_REG_DEBUG);
// Media registers; W is r/m of 16 bytes in the general class (VEX turns
// every register operand into XMM or YMM).
constexpr D V = Reg(DC_SZ_X, DC_REG_XMM), P = Reg(DC_SZ_Q, DC_REG_MMX), W = Rm(DC_SZ_X);
// Fixed registers. They are named by the opcode itself, so no REX bit
// extends them.
constexpr D AL = Fixed(0, DC_SZ_B), CL = Fixed(1, DC_SZ_B), DX = Fixed(2, DC_SZ_W), rAX = Fixed(0, DC_SZ_V);
constexpr D ES = Fixed(SEG_ES, DC_SZ_W, DC_REG_SEGMENT), CS = Fixed(SEG_CS, DC_SZ_W, DC_REG_SEGMENT),
            SS = Fixed(SEG_SS, DC_SZ_W, DC_REG_SEGMENT), DS = Fixed(SEG_DS, DC_SZ_W, DC_REG_SEGMENT),
            FS = Fixed(SEG_FS, DC_SZ_W, DC_REG_SEGMENT), GS = Fixed(SEG_GS, DC_SZ_W, DC_REG_SEGMENT);
// Registers in the opcode's low three bits, by size row.
constexpr D rb[8] = {OpReg(0, DC_SZ_B), OpReg(1, DC_SZ_B), OpReg(2, DC_SZ_B), OpReg(3, DC_SZ_B),
                     OpReg(4, DC_SZ_B), OpReg(5, DC_SZ_B), OpReg(6, DC_SZ_B), OpReg(7, DC_SZ_B)};
constexpr D rv[8] = {OpReg(0, DC_SZ_V), OpReg(1, DC_SZ_V), OpReg(2, DC_SZ_V), OpReg(3, DC_SZ_V),
                     OpReg(4, DC_SZ_V), OpReg(5, DC_SZ_V), OpReg(6, DC_SZ_V), OpReg(7, DC_SZ_V)};
constexpr D rvs[8] = {OpReg(0, DC_SZ_VS), OpReg(1, DC_SZ_VS), OpReg(2, DC_SZ_VS), OpReg(3, DC_SZ_VS),
                      OpReg(4, DC_SZ_VS), OpReg(5, DC_SZ_VS), OpReg(6, DC_SZ_VS), OpReg(7, DC_SZ_VS)};
constexpr D ry[8] = {OpReg(0, DC_SZ_Y), OpReg(1, DC_SZ_Y), OpReg(2, DC_SZ_Y), OpReg(3, DC_SZ_Y),
                     OpReg(4, DC_SZ_Y), OpReg(5, DC_SZ_Y), OpReg(6, DC_SZ_Y), OpReg(7, DC_SZ_Y)};
// Memory at implied addresses.
constexpr D Ob = Mem(DC_SZ_B, DC_MEM_MOFFS), Ov = Mem(DC_SZ_V, DC_MEM_MOFFS);
constexpr D Xb = Mem(DC_SZ_B, DC_MEM_RSI), Xv = Mem(DC_SZ_V, DC_MEM_RSI), Xz = Mem(DC_SZ_Z, DC_MEM_RSI);
constexpr D Yb = Mem(DC_SZ_B, DC_MEM_RDI_ES), Yv = Mem(DC_SZ_V, DC_MEM_RDI_ES), Yz = Mem(DC_SZ_Z, DC_MEM_RDI_ES);
constexpr D Zb = Mem(DC_SZ_B, DC_MEM_RDI), RaxB = Mem(DC_SZ_B, DC_MEM_RAX);
// Immediates and constants.
constexpr D Ib = Imm(DC_SZ_B), Iw = Imm(DC_SZ_W), Iz = Imm(DC_SZ_Z), I2 = {DC_DESC_IMM2, DC_SZ_W, 0, 0, 0};
constexpr D sIb = SImm(DC_SZ_B), sIz = SImm(DC_SZ_Z);
constexpr D One = Const(1), Zero = Const(0);

// Extra flags of an entry: the attribute extension, not valid in 64-bit
// code, and the immediate kind where an entry's step reads its own.
constexpr u64 X(u32 ext) { return (u64)ext << DC_OPF_EXT_SHIFT; }
constexpr u64 NO64 = DC_OPF_NO64;
constexpr u64 IMM_KIND(u32 kind) { return (u64)kind << DC_OPF_IMM_SHIFT; }
constexpr u64 NO_MODRM = 1ull << 63;   // builder only: ModRM although the operands say otherwise

// Whether a descriptor implies a ModRM byte, and which immediate kind it reads.
constexpr bool NeedsModRm(const D* d)
{
    if (!d)
        return false;
    if (d->uKind == DC_DESC_MODRM_RM)
        return true;
    if (d->uKind == DC_DESC_MEM)
        return (d->uRegSpec & 0xF) == DC_MEM_MODRM;
    return d->uKind == DC_DESC_REG && d->uFlags != DC_DESCF_FIXED;
}

constexpr u64 ImmKind(const D* d)
{
    if (!d || !(d->uKind == DC_DESC_IMM || d->uKind == DC_DESC_SIMM) || d->uFlags == DC_DESCF_CONSTANT)
        return 0;
    return d->uSizeCode == DC_SZ_B ? 1 : d->uSizeCode == DC_SZ_W ? 2 : 3;
}

constexpr DcOpcodeEntry Entry(DcDecodeStep step, u32 id, u64 extra, const D* a = nullptr, const D* b = nullptr,
                              const D* c = nullptr)
{
    u64 flags = (u64)id << DC_OPF_ID_SHIFT | (extra & ~NO_MODRM);
    if (!(extra & NO_MODRM) && (NeedsModRm(a) || NeedsModRm(b) || NeedsModRm(c)))
        flags |= DC_OPF_MODRM;
    if (!(extra & (3ull << DC_OPF_IMM_SHIFT)))
        flags |= (ImmKind(a) | ImmKind(b) | ImmKind(c)) << DC_OPF_IMM_SHIFT;
    return {flags, step, {a, b, c}};
}

constexpr DcOpcodeEntry Invalid = {0, DcStepInvalid, {nullptr, nullptr, nullptr}};

struct TableImage : DcOpcodeTableImage {

    constexpr void Op(u32 index, u32 id, u64 extra = 0, const D* p = nullptr, const D* q = nullptr,
                      const D* r = nullptr)
    {
        a[index] = Entry(DcStepOpcode, id, extra, p, q, r);
    }
    constexpr void Step(u32 index, DcDecodeStep step, u32 id = 0, u64 extra = 0, const D* p = nullptr,
                        const D* q = nullptr, const D* r = nullptr)
    {
        a[index] = Entry(step, id, extra, p, q, r);
    }
    constexpr void Group(u32 index, u32 group) { a[index] = {(u64)group << DC_OPF_GROUP_SHIFT, DcStepGroup, {}}; }
    // A group member; members always have a ModRM byte.
    constexpr void Member(u32 group, u32 reg, u32 id, u64 extra = 0, const D* p = nullptr, const D* q = nullptr,
                          DcDecodeStep step = DcStepGroupMember)
    {
        DcOpcodeEntry e = Entry(step, id, extra, p, q);
        e.uFlags |= DC_OPF_MODRM;
        a[DC_GROUP_MAP + group * 8 + reg] = e;
    }
};

// The eight ALU operations by ModRM.reg, and the shifts.
constexpr u32 kAluIds[8] = {DC_ID_ADD, DC_ID_OR, DC_ID_ADC, DC_ID_SBB, DC_ID_AND, DC_ID_SUB, DC_ID_XOR, DC_ID_CMP};
constexpr u32 kShiftIds[8] = {DC_ID_ROL, DC_ID_ROR, DC_ID_RCL, DC_ID_RCR, DC_ID_SHL, DC_ID_SHR, DC_ID_SHL, DC_ID_SAR};

constexpr void BuildMap0(TableImage& t)
{
    for (u32 i = 0; i < 8; i++) {
        u32 base = i * 8;
        u32 id = kAluIds[i];
        t.Op(base + 0, id, 0, &Eb, &Gb);
        t.Op(base + 1, id, 0, &Ev, &Gv);
        t.Op(base + 2, id, 0, &Gb, &Eb);
        t.Op(base + 3, id, 0, &Gv, &Ev);
        t.Op(base + 4, id, 0, &AL, &Ib);
        t.Op(base + 5, id, 0, &rAX, &sIz);
    }
    t.Op(0x06, DC_ID_PUSHSR, NO64, &ES);
    t.Op(0x07, DC_ID_POPSR, NO64, &ES);
    t.Op(0x0E, DC_ID_PUSHSR, NO64 | X(0x2), &CS);
    t.Step(0x0F, DcStepEscape0F);
    t.Op(0x16, DC_ID_PUSHSR, NO64 | X(0x2), &SS);
    t.Op(0x17, DC_ID_POPSR, NO64 | X(0x2), &SS);
    t.Op(0x1E, DC_ID_PUSHSR, NO64, &DS);
    t.Op(0x1F, DC_ID_POPSR, NO64, &DS);
    constexpr u32 kSegPrefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65};
    for (u32 b : kSegPrefixes)
        t.Step(b, DcStepSegment);
    t.Op(0x27, DC_ID_DAA, NO64);
    t.Op(0x2F, DC_ID_DAS, NO64);
    t.Op(0x37, DC_ID_AAA, NO64);
    t.Op(0x3F, DC_ID_AAS, NO64);
    for (u32 r = 0; r < 8; r++) {
        t.Op(0x40 + r, DC_ID_INC, NO64, &rvs[r]);
        t.Op(0x48 + r, DC_ID_DEC, NO64, &rvs[r]);
        t.Op(0x50 + r, DC_ID_PUSH, 0, &rvs[r]);
        t.Op(0x58 + r, DC_ID_POP, 0, &rvs[r]);
    }
    t.Op(0x60, DC_ID_PUSHA, NO64);
    t.Op(0x61, DC_ID_POPA, NO64);
    t.Op(0x62, DC_ID_BOUND, NO64, &Gz, &Mz);
    t.Op(0x63, DC_ID_ARPL, NO64, &Ew, &Gw);
    t.Step(0x66, DcStepOpSize);
    t.Step(0x67, DcStepAddrSize);
    t.Op(0x68, DC_ID_PUSH, 0, &sIz);
    t.Op(0x69, DC_ID_IMUL, 0, &Gv, &Ev, &sIz);
    t.Op(0x6A, DC_ID_PUSH, 0, &sIb);
    t.Op(0x6B, DC_ID_IMUL, 0, &Gv, &Ev, &sIb);
    t.Op(0x6C, DC_ID_INS, 0, &Yb, &DX);
    t.Op(0x6D, DC_ID_INS, 0, &Yz, &DX);
    t.Op(0x6E, DC_ID_OUTS, 0, &Xb, &DX);
    t.Op(0x6F, DC_ID_OUTS, 0, &Xz, &DX);
    for (u32 c = 0; c < 16; c++)
        t.Step(0x70 + c, DcStepCondition, DC_ID_JCC, 0, &sIb);
    t.Group(0x80, 1);
    t.Group(0x81, 2);
    t.Group(0x82, 1);
    t.Group(0x83, 3);
    t.Op(0x84, DC_ID_TEST, 0, &Eb, &Gb);
    t.Op(0x85, DC_ID_TEST, 0, &Ev, &Gv);
    t.Op(0x86, DC_ID_XCHG, 0, &Eb, &Gb);
    t.Op(0x87, DC_ID_XCHG, 0, &Ev, &Gv);
    t.Op(0x88, DC_ID_MOV, 0, &Eb, &Gb);
    t.Op(0x89, DC_ID_MOV, 0, &Ev, &Gv);
    t.Op(0x8A, DC_ID_MOV, 0, &Gb, &Eb);
    t.Op(0x8B, DC_ID_MOV, 0, &Gv, &Ev);
    t.Op(0x8C, DC_ID_MOVSR, 0, &Ev, &Sw);
    t.Op(0x8D, DC_ID_LEA, 0, &Gv, &Mv);
    t.Op(0x8E, DC_ID_MOVSR, 0, &Sw, &Ev);
    t.Group(0x8F, 14);
    t.Op(0x90, DC_ID_NOP);
    for (u32 r = 1; r < 8; r++)
        t.Op(0x90 + r, DC_ID_XCHG, 0, &rAX, &rv[r]);
    t.Op(0x98, DC_ID_CBW, 0, &rAX);
    t.Op(0x99, DC_ID_CWD, 0, &rAX);
    t.Step(0x9A, DcStepFarPtr, DC_ID_CALLF, NO64 | X(0x40), &Iz, &I2);
    t.Op(0x9B, DC_ID_FWAIT);
    t.Op(0x9C, DC_ID_PUSHF);
    t.Op(0x9D, DC_ID_POPF);
    t.Op(0x9E, DC_ID_SAHF, NO64);
    t.Op(0x9F, DC_ID_LAHF, NO64);
    t.Step(0xA0, DcStepMoffs, DC_ID_MOV, IMM_KIND(3), &AL, &Ob);
    t.Step(0xA1, DcStepMoffs, DC_ID_MOV, IMM_KIND(3), &rAX, &Ov);
    t.Step(0xA2, DcStepMoffs, DC_ID_MOV, IMM_KIND(3), &Ob, &AL);
    t.Step(0xA3, DcStepMoffs, DC_ID_MOV, IMM_KIND(3), &Ov, &rAX);
    t.Op(0xA4, DC_ID_MOVS, 0, &Yb, &Xb);
    t.Op(0xA5, DC_ID_MOVS, 0, &Yv, &Xv);
    t.Op(0xA6, DC_ID_CMPS, 0, &Xb, &Yb);
    t.Op(0xA7, DC_ID_CMPS, 0, &Xv, &Yv);
    t.Op(0xA8, DC_ID_TEST, 0, &AL, &Ib);
    t.Op(0xA9, DC_ID_TEST, 0, &rAX, &sIz);
    t.Op(0xAA, DC_ID_STOS, 0, &Yb, &AL);
    t.Op(0xAB, DC_ID_STOS, 0, &Yv, &rAX);
    t.Op(0xAC, DC_ID_LODS, 0, &Xb, &AL);
    t.Op(0xAD, DC_ID_LODS, 0, &Xv, &rAX);
    t.Op(0xAE, DC_ID_SCAS, 0, &AL, &Yb);
    t.Op(0xAF, DC_ID_SCAS, 0, &rAX, &Yv);
    for (u32 r = 0; r < 8; r++) {
        t.Op(0xB0 + r, DC_ID_MOV, 0, &rb[r], &Ib);
        t.Step(0xB8 + r, DcStepMovImm, DC_ID_MOV, 0, &rv[r], &Iz);
    }
    t.Group(0xC0, 4);
    t.Group(0xC1, 5);
    t.Op(0xC2, DC_ID_RETN, X(0x211), &Iw);
    t.Op(0xC3, DC_ID_RETN, X(0x211), &Zero);
    t.Step(0xC4, DcStepVex, DC_ID_LES, NO64, &ES, &Gv, &Mv);
    t.Step(0xC5, DcStepVex, DC_ID_LES, NO64, &DS, &Gv, &Mv);
    t.Op(0xC6, DC_ID_MOV, 0, &Eb, &Ib);
    t.Op(0xC7, DC_ID_MOV, 0, &Ev, &sIz);
    t.Step(0xC8, DcStepEnter, DC_ID_ENTER, 0, &Iw, &I2);
    t.Op(0xC9, DC_ID_LEAVE);
    t.Op(0xCA, DC_ID_RETF, 0, &Iw);
    t.Op(0xCB, DC_ID_RETF, 0, &Zero);
    t.Op(0xCC, DC_ID_INT3);
    t.Op(0xCD, DC_ID_INT, 0, &Ib);
    t.Op(0xCE, DC_ID_INTO, NO64);
    t.Op(0xCF, DC_ID_IRET);
    t.Group(0xD0, 8);
    t.Group(0xD1, 9);
    t.Group(0xD2, 10);
    t.Group(0xD3, 11);
    t.Op(0xD4, DC_ID_AAM, NO64, &sIb);
    t.Op(0xD5, DC_ID_AAD, NO64, &sIb);
    t.Op(0xD6, DC_ID_SALC);
    t.Op(0xD7, DC_ID_XLAT, NO_MODRM, &Mb);
    for (u32 b = 0xD8; b <= 0xDF; b++)
        t.Step(b, DcStepX87, DC_ID_FPU, 0, &Ev);
    t.Op(0xE0, DC_ID_LOOPNE, 0, &sIb);
    t.Op(0xE1, DC_ID_LOOPE, 0, &sIb);
    t.Op(0xE2, DC_ID_LOOP, 0, &sIb);
    t.Op(0xE3, DC_ID_JCXZ, 0, &sIb);
    t.Op(0xE4, DC_ID_IN, 0, &AL, &Ib);
    t.Op(0xE5, DC_ID_IN, 0, &rAX, &Ib);
    t.Op(0xE6, DC_ID_OUT, 0, &Ib, &AL);
    t.Op(0xE7, DC_ID_OUT, 0, &Ib, &rAX);
    t.Op(0xE8, DC_ID_CALLN, X(0xC9), &sIz);
    t.Op(0xE9, DC_ID_JMPN, X(0x89), &sIz);
    t.Step(0xEA, DcStepFarPtr, DC_ID_JMPF, NO64, &Iz, &I2);
    t.Op(0xEB, DC_ID_JMPN, X(0x88), &sIb);
    t.Op(0xEC, DC_ID_IN, 0, &AL, &DX);
    t.Op(0xED, DC_ID_IN, 0, &rAX, &DX);
    t.Op(0xEE, DC_ID_OUT, 0, &DX, &AL);
    t.Op(0xEF, DC_ID_OUT, 0, &DX, &rAX);
    t.Step(0xF0, DcStepLock);
    t.Op(0xF1, DC_ID_INT1);
    t.Step(0xF2, DcStepRepeat);
    t.Step(0xF3, DcStepRepeat);
    t.Op(0xF4, DC_ID_HLT);
    t.Op(0xF5, DC_ID_CMC);
    t.Group(0xF6, 12);
    t.Group(0xF7, 13);
    t.Op(0xF8, DC_ID_CLC);
    t.Op(0xF9, DC_ID_STC);
    t.Op(0xFA, DC_ID_CLI);
    t.Op(0xFB, DC_ID_STI);
    t.Op(0xFC, DC_ID_CLD);
    t.Op(0xFD, DC_ID_STD);
    t.Group(0xFE, 15);
    t.Group(0xFF, 16);
}

// The media opcodes of the 0F map, with the operands of those that are
// not V,W; their media index counts up in this order.
constexpr bool IsMediaOpcode(u32 b)
{
    return (b >= 0x10 && b <= 0x17) || (b >= 0x28 && b <= 0x2F) || (b >= 0x50 && b <= 0x70) ||
           (b >= 0x74 && b <= 0x76) || (b >= 0x7C && b <= 0x7F) || b == 0xC2 || (b >= 0xC4 && b <= 0xC6) ||
           (b >= 0xD0 && b <= 0xFE);
}

constexpr void SetMedia(TableImage& t, u32 b, u32 index)
{
    const D* p = &V;
    const D* q = &W;
    const D* r = nullptr;
    switch (b) {
    case 0x11: case 0x13: case 0x17: case 0x29: case 0x2B: case 0xD6: case 0x7F:
        p = &W, q = &V;
        break;
    case 0x2A: q = &Ey; break;
    case 0x2C: case 0x2D: case 0x50: case 0xD7: p = &Gy; break;
    case 0x6E: p = &P, q = &Ey; break;
    case 0x70: case 0xC2: case 0xC6: r = &Ib; break;
    case 0x7E: p = &Ey, q = &V; break;
    case 0xC4: q = &Ey, r = &Ib; break;
    case 0xC5: p = &Gy, r = &Ib; break;
    case 0xE7: p = &Ev, q = &V; break;
    case 0xF7: r = &Zb; break;
    default:
        if (b >= 0x60 && b <= 0x6D)
            p = &P;
        break;
    }
    t.Op(DC_MAP1 + b, DC_ID_MEDIA, X(index), p, q, r);
}

constexpr void BuildMap1(TableImage& t)
{
    const u32 m = DC_MAP1;
    t.Group(m + 0x00, 17);
    t.Group(m + 0x01, 18);
    t.Op(m + 0x02, DC_ID_LAR, 0, &Gv, &Ez);
    t.Op(m + 0x03, DC_ID_LSL, 0, &Gv, &Ez);
    t.Op(m + 0x05, DC_ID_SYSCALL);
    t.Op(m + 0x06, DC_ID_CLTS);
    t.Op(m + 0x07, DC_ID_SYSRET);
    t.Op(m + 0x08, DC_ID_INVD);
    t.Op(m + 0x09, DC_ID_WBINVD);
    t.Op(m + 0x0B, DC_ID_UD2);
    t.Op(m + 0x0D, DC_ID_NOP, 0, &Ev);
    t.Op(m + 0x0E, DC_ID_FEMMS);
    t.Group(m + 0x18, 22);
    t.Op(m + 0x1F, DC_ID_NOP, 0, &Mv);
    t.Op(m + 0x20, DC_ID_MOVCR, X(0x5), &En, &Cr);
    t.Op(m + 0x21, DC_ID_MOVDR, 0, &En, &Dr);
    t.Op(m + 0x22, DC_ID_MOVCR, X(0x4), &Cr, &En);
    t.Op(m + 0x23, DC_ID_MOVDR, 0, &Dr, &En);
    t.Op(m + 0x30, DC_ID_WRMSR);
    t.Op(m + 0x31, DC_ID_RDTSC);
    t.Op(m + 0x32, DC_ID_RDMSR);
    t.Op(m + 0x33, DC_ID_RDPMC);
    t.Op(m + 0x34, DC_ID_SYSENTER);
    t.Op(m + 0x35, DC_ID_SYSEXIT);
    // The third byte is the opcode; every 0F 3A opcode has a byte immediate.
    t.Step(m + 0x38, DcStepThirdByte, DC_ID_SSSE3_SSE4, 0, &V, &W);
    t.Step(m + 0x3A, DcStepThirdByte, DC_ID_SSE4_3A, IMM_KIND(1), &V, &W);
    for (u32 c = 0; c < 16; c++) {
        t.Step(m + 0x40 + c, DcStepCondition, DC_ID_CMOV, 0, &Gv, &Ev);
        t.Step(m + 0x80 + c, DcStepCondition, DC_ID_JCC, 0, &sIz);
        t.Step(m + 0x90 + c, DcStepCondition, DC_ID_SETCC, 0, &Eb);
    }
    u32 index = 1;
    for (u32 b = 0; b < 256; b++)
        if (IsMediaOpcode(b))
            SetMedia(t, b, index++);
    t.Group(m + 0x71, 19);
    t.Group(m + 0x72, 20);
    t.Group(m + 0x73, 21);
    t.Step(m + 0x77, DcStep0F77, DC_ID_EMMS);
    t.Op(m + 0x78, DC_ID_VMREAD, 0, &Ev, &Gv);
    t.Op(m + 0x79, DC_ID_VMWRITE, 0, &Gv, &Ev);
    t.Op(m + 0xA0, DC_ID_PUSHSR, 0, &FS);
    t.Op(m + 0xA1, DC_ID_POPSR, 0, &FS);
    t.Op(m + 0xA2, DC_ID_CPUID);
    t.Op(m + 0xA3, DC_ID_BT, 0, &Ev, &Gv);
    t.Op(m + 0xA4, DC_ID_SHLD, 0, &Ev, &Gv, &Ib);
    t.Op(m + 0xA5, DC_ID_SHLD, 0, &Ev, &Gv, &CL);
    t.Op(m + 0xA8, DC_ID_PUSHSR, X(0x1), &GS);
    t.Op(m + 0xA9, DC_ID_POPSR, 0, &GS);
    t.Op(m + 0xAA, DC_ID_RSM, NO64);
    t.Op(m + 0xAB, DC_ID_BTS, 0, &Ev, &Gv);
    t.Op(m + 0xAC, DC_ID_SHRD, 0, &Ev, &Gv, &Ib);
    t.Op(m + 0xAD, DC_ID_SHRD, 0, &Ev, &Gv, &CL);
    t.Group(m + 0xAE, 24);
    t.Op(m + 0xAF, DC_ID_IMUL, 0, &Gv, &Ev);
    t.Op(m + 0xB0, DC_ID_CMPXCHG, 0, &Eb, &Gb);
    t.Op(m + 0xB1, DC_ID_CMPXCHG, 0, &Ev, &Gv);
    t.Op(m + 0xB2, DC_ID_LES, X(0x2), &SS, &Gv, &Mv);
    t.Op(m + 0xB3, DC_ID_BTR, 0, &Ev, &Gv);
    t.Op(m + 0xB4, DC_ID_LES, 0, &FS, &Gv, &Mv);
    t.Op(m + 0xB5, DC_ID_LES, 0, &GS, &Gv, &Mv);
    t.Op(m + 0xB6, DC_ID_MOVZX, 0, &Gv, &Eb);
    t.Op(m + 0xB7, DC_ID_MOVZX, 0, &Gy, &Ez);
    t.Op(m + 0xB8, DC_ID_POPCNT, 0, &Gv, &Ev);
    t.Group(m + 0xB9, 25);
    t.Group(m + 0xBA, 26);
    t.Op(m + 0xBB, DC_ID_BTC, 0, &Ev, &Gv);
    t.Op(m + 0xBC, DC_ID_BSF, 0, &Gv, &Ev);
    t.Op(m + 0xBD, DC_ID_BSR, 0, &Gv, &Ev);
    t.Op(m + 0xBE, DC_ID_MOVSX, 0, &Gv, &Eb);
    t.Op(m + 0xBF, DC_ID_MOVSX, 0, &Gv, &Ew);
    t.Op(m + 0xC0, DC_ID_XADD, 0, &Eb, &Gb);
    t.Op(m + 0xC1, DC_ID_XADD, 0, &Ev, &Gv);
    t.Op(m + 0xC3, DC_ID_MOVNTI, 0, &My, &Gy);
    t.Group(m + 0xC7, 23);
    for (u32 r = 0; r < 8; r++)
        t.Op(m + 0xC8 + r, DC_ID_BSWAP, 0, &ry[r]);
}

constexpr void BuildGroups(TableImage& t)
{
    for (u32 n = 0; n < 8; n++) {
        t.Member(1, n, kAluIds[n], 0, &Eb, &Ib);
        t.Member(2, n, kAluIds[n], 0, &Ev, &sIz);
        t.Member(3, n, kAluIds[n], 0, &Ev, &sIb);
        t.Member(4, n, kShiftIds[n], 0, &Eb, &Ib);
        t.Member(5, n, kShiftIds[n], 0, &Ev, &sIb);
        t.Member(8, n, kShiftIds[n], 0, &Eb, &One);
        t.Member(9, n, kShiftIds[n], 0, &Ev, &One);
        t.Member(10, n, kShiftIds[n], 0, &Eb, &CL);
        t.Member(11, n, kShiftIds[n], 0, &Ev, &CL);
        t.Member(14, n, DC_ID_POP, 0, &Evs);
    }
    constexpr u32 kUnaryIds[8] = {0, 0, DC_ID_NOT, DC_ID_NEG, DC_ID_MUL, DC_ID_IMUL, DC_ID_DIV, DC_ID_IDIV};
    t.Member(12, 0, DC_ID_TEST, 0, &Eb, &Ib);
    t.Member(13, 0, DC_ID_TEST, 0, &Ev, &sIz);
    for (u32 n = 2; n < 8; n++) {
        t.Member(12, n, kUnaryIds[n], 0, &Eb);
        t.Member(13, n, kUnaryIds[n], 0, &Ev);
    }
    t.Member(15, 0, DC_ID_INC, 0, &Eb);
    t.Member(15, 1, DC_ID_DEC, 0, &Eb);
    t.Member(16, 0, DC_ID_INC, 0, &Ev);
    t.Member(16, 1, DC_ID_DEC, 0, &Ev);
    t.Member(16, 2, DC_ID_CALLN, X(0x211), &Evs);
    // A far pointer in a register is #UD.
    t.Member(16, 3, DC_ID_CALLF, 0, &Mv, nullptr, DcStepMemoryMember);
    t.Member(16, 4, DC_ID_JMPN, X(0x211), &Evs);
    t.Member(16, 5, DC_ID_JMPF, 0, &Mv, nullptr, DcStepMemoryMember);
    t.Member(16, 6, DC_ID_PUSH, 0, &Evs);
    t.Member(17, 0, DC_ID_SLDT, 0, &Ev);
    t.Member(17, 1, DC_ID_STR, 0, &Ev);
    t.Member(17, 2, DC_ID_LLDT, 0, &Ew);
    t.Member(17, 3, DC_ID_LTR, 0, &Ew);
    t.Member(17, 4, DC_ID_VERR, 0, &Ew);
    t.Member(17, 5, DC_ID_VERW, 0, &Ew);
    t.Member(18, 0, DC_ID_SGDT, 0, &Mvs, nullptr, DcStep0F01);
    t.Member(18, 1, DC_ID_SIDT, 0, &Mvs, nullptr, DcStep0F01);
    t.Member(18, 2, DC_ID_LGDT, 0, &Mvs, nullptr, DcStep0F01);
    t.Member(18, 3, DC_ID_LIDT, 0, &Mvs);
    t.Member(18, 4, DC_ID_SMSW, 0, &Ev);
    t.Member(18, 6, DC_ID_LMSW, 0, &Ew);
    t.Member(18, 7, DC_ID_INVLPG, 0, &Mv, nullptr, DcStep0F01);
    // Shift groups of the media instructions, media index 108 on.
    constexpr u32 kMediaShifts[10][2] = {{19, 2}, {19, 4}, {19, 6}, {20, 2}, {20, 4},
                                         {20, 6}, {21, 2}, {21, 3}, {21, 6}, {21, 7}};
    for (u32 i = 0; i < 10; i++)
        t.Member(kMediaShifts[i][0], kMediaShifts[i][1], DC_ID_MEDIA, X(108 + i), &V, &Ib);
    for (u32 n = 0; n < 4; n++)
        t.Member(22, n, DC_ID_PREFETCH, 0, &Mv);
    t.Member(23, 1, DC_ID_CMPXCHG8B, 0, &Mv);
    t.Member(23, 6, DC_ID_VMPTRLD, 0, &Ev, nullptr, DcStep0FC7);
    t.Member(23, 7, DC_ID_VMPTRST, 0, &Mv);
    constexpr u32 kAeIds[8] = {DC_ID_FXSAVE, DC_ID_FXRSTOR, DC_ID_LDMXCSR, DC_ID_STMXCSR,
                               DC_ID_XSAVE, DC_ID_XRSTOR, DC_ID_XSAVEOPT, DC_ID_CLFLUSH};
    for (u32 n = 0; n < 8; n++)
        t.Member(24, n, kAeIds[n], 0, &Mv, nullptr, DcStep0FAE);
    t.Member(26, 4, DC_ID_BT, 0, &Ev, &Ib);
    t.Member(26, 5, DC_ID_BTS, 0, &Ev, &Ib);
    t.Member(26, 6, DC_ID_BTR, 0, &Ev, &Ib);
    t.Member(26, 7, DC_ID_BTC, 0, &Ev, &Ib);
}

constexpr DcOpcodeTableImage BuildTable()
{
    TableImage t{};
    for (DcOpcodeEntry& e : t.a)
        e = Invalid;
    BuildMap0(t);
    BuildMap1(t);
    BuildGroups(t);
    return t;
}

constexpr bool VexValid(u32 map, u32 b)
{
    switch (map) {
    case 0:
        return (b >= 0x10 && b <= 0x17) || (b >= 0x28 && b <= 0x2F) || (b >= 0x50 && b <= 0x77) ||
               (b >= 0x7C && b <= 0x7F) || b == 0xC2 || (b >= 0xC4 && b <= 0xC6) || (b >= 0xD0 && b <= 0xFE);
    case 1:
        return b <= 0x15 || (b >= 0x17 && b <= 0x1A) || (b >= 0x1C && b <= 0x1E) || (b >= 0x20 && b <= 0x25) ||
               (b >= 0x27 && b <= 0x35) || (b >= 0x37 && b <= 0x41) || (b >= 0xDB && b <= 0xDF);
    default:
        return (b >= 0x04 && b <= 0x06) || (b >= 0x08 && b <= 0x0F) || (b >= 0x14 && b <= 0x19) || b == 0x1D ||
               (b >= 0x20 && b <= 0x22) || (b >= 0x40 && b <= 0x42) || b == 0x44 || (b >= 0x4A && b <= 0x4C) ||
               (b >= 0x60 && b <= 0x63) || b == 0xDF;
    }
}

constexpr DcVexValidImage BuildVexValid()
{
    DcVexValidImage v{};
    for (u32 b = 0; b < 256; b++)
        v.a[b] = (u8)((VexValid(0, b) ? 1 : 0) | (VexValid(1, b) ? 2 : 0) | (VexValid(2, b) ? 4 : 0));
    return v;
}

// Every identifier an entry carries has its row in the instruction list.
constexpr bool IdentifiersInList(const DcOpcodeEntry* entries, u32 count)
{
    for (u32 i = 0; i < count; i++)
        if (DcOpcodeEntryId(&entries[i]) >= DC_INSTR_COUNT)
            return false;
    return true;
}

static_assert(DC_INSTR_COUNT <= 0x400, "an identifier fits bits 22-31 of the entry flags");

} // namespace

constexpr DcOpcodeTableImage g_DcStaticOpcodeTable = BuildTable();
constinit const DcVexValidImage g_DcVexValid = BuildVexValid();
constexpr DcOpcodeEntry g_DcRexEntry = Entry(DcStepRex, 0, 0);
constexpr DcOpcodeEntry g_DcMovsxdEntry = Entry(DcStepOpcode, DC_ID_MOVSX, 0, &Gq, &Ed);

namespace {

constexpr DcOpcodeTableImage BuildTable64()
{
    DcOpcodeTableImage t = BuildTable();
    for (u32 i = 0x40; i <= 0x4F; i++)
        t.a[i] = g_DcRexEntry;
    t.a[0x63] = g_DcMovsxdEntry;
    return t;
}

} // namespace

constexpr DcOpcodeTableImage g_DcStaticOpcodeTable64 = BuildTable64();
constexpr DcOpcodeEntry g_DcNoOperandEntry = {DC_OPF_MODRM, DcStepGroupMember, {}};
constexpr DcOpcodeEntry g_DcMonitorEntry = Entry(DcStepGroupMember, DC_ID_MONITOR, 0, &RaxB);
constexpr DcOpcodeEntry g_DcFsGsBaseEntry = Entry(DcStepGroupMember, DC_ID_RDWRFSGSBASE, 0, &Ey);

static_assert(IdentifiersInList(g_DcStaticOpcodeTable.a, DC_OPCODE_ENTRIES) &&
                  IdentifiersInList(&g_DcMovsxdEntry, 1) && IdentifiersInList(&g_DcMonitorEntry, 1) &&
                  IdentifiersInList(&g_DcFsGsBaseEntry, 1),
              "an opcode entry names an identifier the instruction list does not have");

} // namespace Mon
