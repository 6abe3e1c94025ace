// The byte decoder: a walk over an opcode table (the VCPU's copy, or the
// static one of the decode core) with one step per byte, filling the
// decoded-instruction record.
#include "Diag.h"
#include "Dc/DcInternal.h"
#include "Dc/InstrTable.h"
#include "Std/Runtime.h"

namespace Mon {

DcContext g_DcContext[MAX_VCPUS];

namespace {

// Displacement size in bits 0-2 and a SIB byte in bit 3, by 16-bit or
// wider addressing, mod and rm.
constexpr u8 DISP_SIB = 8;
constexpr u8 kDispTable[2][3][8] = {
    {{0, 0, 0, 0, 0, 0, 2, 0}, {1, 1, 1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2, 2, 2}},
    {{0, 0, 0, 0, DISP_SIB, 4, 0, 0}, {1, 1, 1, 1, DISP_SIB | 1, 1, 1, 1}, {4, 4, 4, 4, DISP_SIB | 4, 4, 4, 4}},
};

inline u64 LoadLe(const u8* p, u32 size)
{
    u64 v = 0;
    for (u32 i = size; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

inline u8 FetchByte(DcInstruction* instr, DcContext* ctx) { return *DcFetchCursor(ctx, 1, &instr->uStatus); }

// size bytes (at most 8) as a little-endian value; 0 after a failed fetch.
inline u64 FetchValue(DcInstruction* instr, DcContext* ctx, u32 size)
{
    const u8* p = DcFetchCursor(ctx, size, &instr->uStatus);
    return instr->uStatus == DC_STATUS_NO_BYTES ? 0 : LoadLe(p, size > 8 ? 8 : size);
}

inline void SetInvalid(DcInstruction* instr, DcContext* ctx)
{
    instr->uStatus = DC_STATUS_INVALID;
    ctx->Fault.uVector = VEC_UD;
    ctx->Fault.uErrorCode = 0;
    ctx->Fault.uFaultAddress = 0;
}

inline void CountPrefix(DcInstruction* instr) { instr->uLock = (u8)(instr->uLock + DC_LOCK_COUNT_ONE); }

inline void NextByte(DcInstruction* instr, DcContext* ctx) { ctx->uCurByte = FetchByte(instr, ctx); }

inline const DcOpcodeEntry* CurrentEntry(const DcInstruction* instr, const DcContext* ctx)
{
    return &ctx->pOpcodeTable[instr->uStatus * 256 + ctx->uCurByte];
}

inline void SetEntry(DcInstruction* instr, const DcOpcodeEntry* e)
{
    instr->pOpcodeEntry = e;
    instr->uInstrId = (u16)DcOpcodeEntryId(e);
}

// ModRM, SIB and displacement; false when the bytes ran out.
bool DecodeModRm(DcInstruction* instr, DcContext* ctx)
{
    u8 modrm = FetchByte(instr, ctx);
    if (instr->uStatus == DC_STATUS_NO_BYTES)
        return false;
    instr->uModRm = modrm;
    u32 mod = modrm >> 6;
    if (mod == 3)
        return true;
    u8 form = kDispTable[instr->uAddrSize != DC_SIZE_16][mod][modrm & 7];
    u32 dispSize = form & 7;
    if (form & DISP_SIB) {
        instr->uSib = FetchByte(instr, ctx);
        if (instr->uStatus == DC_STATUS_NO_BYTES)
            return false;
        if ((instr->uSib & 7) == 5 && mod == 0)
            dispSize = 4;
    }
    if (dispSize) {
        u64 disp = FetchValue(instr, ctx, dispSize);
        if (instr->uStatus == DC_STATUS_NO_BYTES)
            return false;
        if (dispSize == 1)
            instr->uDisp8 = (u8)disp;
        else if (dispSize == 2)
            instr->uDisp16 = (u16)disp;
        else
            instr->uDisp32 = (u32)disp;
        instr->uDispSize = (u8)dispSize;
    }
    return true;
}

void ReadImm1(DcInstruction* instr, DcContext* ctx, u32 size)
{
    instr->uImm1 = FetchValue(instr, ctx, size);
    instr->uImm1Size = (u8)size;
}

// The opcode step from the entry on: ModRM and what follows it, the
// immediate, the VEX validity of the opcode, and the length.
void FinishOpcode(DcInstruction* instr, DcContext* ctx, const DcOpcodeEntry* e)
{
    SetEntry(instr, e);
    instr->uStatus = DC_STATUS_DECODED;
    u64 flags = e->uFlags;
    if ((flags & DC_OPF_MODRM) && !DecodeModRm(instr, ctx))
        return;
    instr->uImm1 = 0;
    switch ((flags >> DC_OPF_IMM_SHIFT) & 3) {
    case 1: ReadImm1(instr, ctx, 1); break;
    case 2: ReadImm1(instr, ctx, 2); break;
    case 3: ReadImm1(instr, ctx, instr->uOpSize == DC_SIZE_16 ? 2 : 4); break;
    default: break;
    }
    if (instr->uStatus == DC_STATUS_NO_BYTES)
        return;
    if (instr->uForm & DC_FORM_VEX) {
        u32 map = instr->uVex1 & 0x1F;
        u8 mask = map == 2 ? 2 : map == 3 ? 4 : 1;
        if (!(g_DcVexValid.a[instr->uOpcode] & mask)) {
            SetInvalid(instr, ctx);
            return;
        }
    }
    instr->uLength = ctx->uPos;
}

// A group member decodes again from its ModRM, keeping the group's opcode byte.
void FinishMember(DcInstruction* instr, DcContext* ctx, const DcOpcodeEntry* e)
{
    ctx->uPos--;
    FinishOpcode(instr, ctx, e);
}

// A step that stands a register form in for the group member's entry.
void Substitute(DcInstruction* instr, const DcOpcodeEntry* e, u32 id)
{
    instr->pOpcodeEntry = e;
    instr->uInstrId = (u16)id;
}

} // namespace

void DcStepInvalid(DcInstruction* instr, DcContext* ctx) { SetInvalid(instr, ctx); }

void DcStepOpcode(DcInstruction* instr, DcContext* ctx)
{
    const DcOpcodeEntry* e = CurrentEntry(instr, ctx);
    instr->uOpcode = ctx->uCurByte;
    FinishOpcode(instr, ctx, e);
}

void DcStepLock(DcInstruction* instr, DcContext* ctx)
{
    instr->uLock |= DC_LOCK_PREFIX;
    CountPrefix(instr);
    NextByte(instr, ctx);
}

void DcStepRepeat(DcInstruction* instr, DcContext* ctx)
{
    instr->uRepeat = (u8)((instr->uRepeat & 0xF0) | (ctx->uCurByte & 0x0F));
    CountPrefix(instr);
    NextByte(instr, ctx);
}

void DcStepSegment(DcInstruction* instr, DcContext* ctx)
{
    u8 b = ctx->uCurByte;
    instr->uSegment = b >= 0x64 ? (u8)(b - 0x60) : (u8)((b >> 3) & 3);
    instr->uForm |= DC_FORM_SEGMENT;
    if (b == 0x2E)
        instr->uPrefixes = (u8)((instr->uPrefixes & ~DC_PFX_HINT_MASK) | 0x8);
    else if (b == 0x3E)
        instr->uPrefixes |= DC_PFX_HINT_MASK;
    CountPrefix(instr);
    NextByte(instr, ctx);
}

void DcStepOpSize(DcInstruction* instr, DcContext* ctx)
{
    if (!(instr->uPrefixes & DC_PFX_OPSIZE)) {
        instr->uOpSize = instr->uOpSize == DC_SIZE_16 ? DC_SIZE_32 : DC_SIZE_16;
        instr->uPrefixes |= DC_PFX_OPSIZE;
        CountPrefix(instr);
    }
    NextByte(instr, ctx);
}

void DcStepAddrSize(DcInstruction* instr, DcContext* ctx)
{
    if (!(instr->uPrefixes & DC_PFX_ADDRSIZE)) {
        instr->uAddrSize = instr->uAddrSize == DC_SIZE_32 ? DC_SIZE_16 : DC_SIZE_32;
        instr->uPrefixes |= DC_PFX_ADDRSIZE;
        CountPrefix(instr);
    }
    NextByte(instr, ctx);
}

void DcStepRex(DcInstruction* instr, DcContext* ctx)
{
    instr->uRex = ctx->uCurByte;
    if (ctx->uCurByte & DC_REX_W)
        instr->uOpSize = DC_SIZE_64;
    CountPrefix(instr);
    NextByte(instr, ctx);
}

void DcStepEscape0F(DcInstruction* instr, DcContext* ctx)
{
    instr->uStatus = DC_STATUS_MAP1;
    NextByte(instr, ctx);
}

void DcStepGroup(DcInstruction* instr, DcContext* ctx)
{
    const DcOpcodeEntry* e = CurrentEntry(instr, ctx);
    instr->uStatus = DC_STATUS_GROUP;
    instr->uOpcode = ctx->uCurByte;
    u8 modrm = FetchByte(instr, ctx);
    if (instr->uStatus == DC_STATUS_NO_BYTES)
        return;
    instr->uModRm = modrm;
    ctx->uCurByte = (u8)((e->uFlags & 0xF8) | ((modrm >> 3) & 7));
}

void DcStepGroupMember(DcInstruction* instr, DcContext* ctx)
{
    FinishMember(instr, ctx, CurrentEntry(instr, ctx));
}

void DcStepMemoryMember(DcInstruction* instr, DcContext* ctx)
{
    if (DcModRmMod(instr) == 3)
        SetInvalid(instr, ctx);
    else
        FinishMember(instr, ctx, CurrentEntry(instr, ctx));
}

void DcStepCondition(DcInstruction* instr, DcContext* ctx)
{
    instr->uPrefixes = (u8)((instr->uPrefixes & 0x0F) | (ctx->uCurByte & 0x0F) << 4);
    DcStepOpcode(instr, ctx);
}

void DcStepX87(DcInstruction* instr, DcContext* ctx)
{
    instr->uLock = (u8)((instr->uLock & ~DC_LOCK_X87_MASK) | (ctx->uCurByte & DC_LOCK_X87_MASK));
    DcStepOpcode(instr, ctx);
}

void DcStepThirdByte(DcInstruction* instr, DcContext* ctx)
{
    const DcOpcodeEntry* e = CurrentEntry(instr, ctx);
    SetEntry(instr, e);
    u8 opcode = FetchByte(instr, ctx);
    if (instr->uStatus == DC_STATUS_NO_BYTES)
        return;
    instr->uOpcode = opcode;
    FinishOpcode(instr, ctx, e);
}

// The steps that read their own immediates: no ModRM follows.
void DcStepMovImm(DcInstruction* instr, DcContext* ctx)
{
    SetEntry(instr, CurrentEntry(instr, ctx));
    instr->uStatus = DC_STATUS_DECODED;
    instr->uOpcode = ctx->uCurByte;
    ReadImm1(instr, ctx, DcSizeFromCode(DC_SZ_V, instr->uOpSize));
    instr->uLength = ctx->uPos;
}

void DcStepMoffs(DcInstruction* instr, DcContext* ctx)
{
    SetEntry(instr, CurrentEntry(instr, ctx));
    instr->uStatus = DC_STATUS_DECODED;
    instr->uOpcode = ctx->uCurByte;
    ReadImm1(instr, ctx, 1u << instr->uAddrSize);
    instr->uLength = ctx->uPos;
}

void DcStepEnter(DcInstruction* instr, DcContext* ctx)
{
    SetEntry(instr, CurrentEntry(instr, ctx));
    instr->uStatus = DC_STATUS_DECODED;
    instr->uOpcode = ctx->uCurByte;
    ReadImm1(instr, ctx, 2);
    if (instr->uStatus != DC_STATUS_NO_BYTES)
        instr->uImm2 = FetchValue(instr, ctx, 1);
    instr->uLength = ctx->uPos;
}

void DcStepFarPtr(DcInstruction* instr, DcContext* ctx)
{
    SetEntry(instr, CurrentEntry(instr, ctx));
    instr->uStatus = DC_STATUS_DECODED;
    instr->uOpcode = ctx->uCurByte;
    ReadImm1(instr, ctx, 1u << instr->uOpSize);
    if (instr->uStatus != DC_STATUS_NO_BYTES)
        instr->uImm2 = FetchValue(instr, ctx, 2);
    instr->uLength = ctx->uPos;
}

void DcStep0F77(DcInstruction* instr, DcContext* ctx)
{
    DcStepOpcode(instr, ctx);
    if (instr->uStatus == DC_STATUS_DECODED && (instr->uForm & DC_FORM_VEX))
        instr->uInstrId = DC_ID_VZEROALL;
}

void DcStep0F01(DcInstruction* instr, DcContext* ctx)
{
    const DcOpcodeEntry* e = CurrentEntry(instr, ctx);
    if (DcModRmMod(instr) != 3) {
        FinishMember(instr, ctx, e);
        return;
    }
    u32 id;
    switch (instr->uModRm) {
    case 0xC1: id = DC_ID_VMCALL; break;
    case 0xC2: id = DC_ID_VMLAUNCH; break;
    case 0xC3: id = DC_ID_VMRESUME; break;
    case 0xC4: id = DC_ID_VMXOFF; break;
    case 0xC8: id = DC_ID_MONITOR; break;
    case 0xC9: id = DC_ID_MWAIT; break;
    case 0xD0: id = DC_ID_XGETBV; break;
    case 0xD1: id = DC_ID_XSETBV; break;
    case 0xF8: id = DC_ID_SWAPGS; break;
    case 0xF9: id = DC_ID_RDTSCP; break;
    default:
        if (DcModRmReg(instr) == 0 && LogLevelOn(1))
            OutputToLog(1, "[VM] Unknown instruction (0F 01 %02x) inside VM", instr->uModRm);
        SetInvalid(instr, ctx);
        return;
    }
    FinishMember(instr, ctx, e);
    if (instr->uStatus == DC_STATUS_DECODED)
        Substitute(instr, id == DC_ID_MONITOR ? &g_DcMonitorEntry : &g_DcNoOperandEntry, id);
}

void DcStep0FAE(DcInstruction* instr, DcContext* ctx)
{
    const DcOpcodeEntry* e = CurrentEntry(instr, ctx);
    if (DcModRmMod(instr) != 3) {
        FinishMember(instr, ctx, e);
        return;
    }
    u32 reg = DcModRmReg(instr);
    if (reg == 4) {
        SetInvalid(instr, ctx);
        return;
    }
    FinishMember(instr, ctx, e);
    if (instr->uStatus != DC_STATUS_DECODED)
        return;
    if (reg < 4) {
        Substitute(instr, &g_DcFsGsBaseEntry, DC_ID_RDWRFSGSBASE);
    } else {
        Substitute(instr, &g_DcNoOperandEntry, DC_ID_FENCE);
        instr->uSegment = SEG_DS;
    }
}

void DcStep0FC7(DcInstruction* instr, DcContext* ctx)
{
    FinishMember(instr, ctx, CurrentEntry(instr, ctx));
    if (instr->uStatus != DC_STATUS_DECODED)
        return;
    if (DcModRmMod(instr) == 3)
        instr->uInstrId = DC_ID_RDRAND;
    else if (instr->uPrefixes & DC_PFX_OPSIZE)
        instr->uInstrId = DC_ID_VMCLEAR;
    else if ((instr->uRepeat & 0x0F) == DC_REP_E)
        instr->uInstrId = DC_ID_VMXON;
    else
        instr->uInstrId = DC_ID_VMPTRLD;
}

void DcStepVex(DcInstruction* instr, DcContext* ctx)
{
    const DcOpcodeEntry* e = CurrentEntry(instr, ctx);
    const u8 lead = ctx->uCurByte;
    SetEntry(instr, e);
    instr->uOpcode = lead;
    u8 b = FetchByte(instr, ctx);
    if (instr->uStatus == DC_STATUS_NO_BYTES)
        return;
    instr->uModRm = b;
    if ((b >> 6) != 3 && instr->uOpSize < DC_SIZE_64_DEFAULT) {
        // LES or LDS: the byte is their ModRM.
        ctx->uCurByte = b;
        FinishMember(instr, ctx, e);
        return;
    }
    const bool three = lead == 0xC4;
    if (three) {
        instr->uForm |= DC_FORM_VEX3;
        instr->uVex1 = b;
        u32 map = b & 0x1F;
        if (map < 1 || map > 3) {
            SetInvalid(instr, ctx);
            return;
        }
        instr->uVex2 = FetchByte(instr, ctx);
        if (instr->uStatus == DC_STATUS_NO_BYTES)
            return;
    } else {
        instr->uForm &= (u8)~DC_FORM_VEX3;
        instr->uVex2 = b;
        instr->uVex1 = 0xE0;
    }
    if ((instr->uLock & DC_LOCK_PREFIX) || (instr->uRepeat & 0x0F) ||
        (instr->uPrefixes & (DC_PFX_OPSIZE | DC_PFX_ADDRSIZE))) {
        if (LogLevelOn(1))
            OutputToLog(1, "[DC] AVX invalid prefixes");
        SetInvalid(instr, ctx);
        return;
    }
    switch (instr->uVex2 & 3) {
    case 1:
        instr->uOpSize = instr->uOpSize == DC_SIZE_16 ? DC_SIZE_32 : DC_SIZE_16;
        instr->uPrefixes |= DC_PFX_OPSIZE;
        CountPrefix(instr);
        break;
    case 2:
        instr->uRepeat = (u8)((instr->uRepeat & 0xF0) | DC_REP_E);
        CountPrefix(instr);
        break;
    case 3:
        instr->uRepeat = (u8)((instr->uRepeat & 0xF0) | DC_REP_NE);
        CountPrefix(instr);
        break;
    default:
        break;
    }
    if (ctx->b64BitCode) {
        u8 notR = three ? instr->uVex1 & 0x80 : instr->uVex2 & 0x80;
        if (!notR) {
            instr->uRex |= DC_REX_R;
            CountPrefix(instr);
        }
        if (!(instr->uVex1 & 0x40)) {
            instr->uRex |= DC_REX_X;
            CountPrefix(instr);
        }
        if (!(instr->uVex1 & 0x20)) {
            instr->uRex |= DC_REX_B;
            CountPrefix(instr);
        }
        if (three && (instr->uVex2 & 0x80)) {
            instr->uRex |= DC_REX_W;
            instr->uOpSize = DC_SIZE_64;
            CountPrefix(instr);
        }
    }
    instr->uForm |= DC_FORM_VEX;
    u32 map = instr->uVex1 & 0x1F;
    if (map == 2 || map == 3) {
        instr->uOpcode = map == 2 ? 0x38 : 0x3A;
    } else {
        instr->uOpcode = FetchByte(instr, ctx);
        if (instr->uStatus == DC_STATUS_NO_BYTES)
            return;
    }
    instr->uModRm = 0;
    ctx->uCurByte = instr->uOpcode;
    instr->uStatus = DC_STATUS_MAP1;
}

// The walk over the bytes already in the context's window, for code whose
// default operand and address size is mode.
void DcDecodeWindow(DcInstruction* instr, DcContext* ctx, u64 address, u32 mode)
{
    instr->uAddress = address;
    instr->uAddrSize = instr->uOpSize = (u8)mode;
    instr->uSegment = SEG_NONE;
    instr->uStatus = DC_STATUS_MAP0;
    ctx->uPos = 0;
    ctx->uFetchAddr = address;
    if (ctx->uCount == 0) {
        instr->uStatus = DC_STATUS_NO_BYTES;
        return;
    }
    ctx->uPos = 1;
    ctx->uCurByte = ctx->abFetch[0];

    const DcOpcodeEntry* table = ctx->pOpcodeTable;
    while (instr->uStatus < 3)
        table[instr->uStatus * 256 + ctx->uCurByte].pfnStep(instr, ctx);
    if (instr->uStatus >= DC_STATUS_DECODED)
        memcpy(instr->abBytes, ctx->abFetch, instr->uLength);
}

u32 DcDecodeCode(const u8* bytes, u32 count, u64 address, u32 mode, DcInstruction* instr)
{
    // A context of its own: the steps keep their cursor and fault there.
    DcContext ctx;
    ctx.ppReContext = nullptr;
    ctx.pCurInstr = nullptr;
    ctx.uFlags = 0;
    ctx.b64BitCode = mode == DC_CODE_64;
    ctx.pOpcodeTable = ctx.b64BitCode ? g_DcStaticOpcodeTable64.a : g_DcStaticOpcodeTable.a;
    ctx.uCount = (u8)(count < DC_FETCH_WINDOW ? count : DC_FETCH_WINDOW);
    u64* window = reinterpret_cast<u64*>(ctx.abFetch);
    window[0] = window[1] = 0;
    memcpy(ctx.abFetch, bytes, ctx.uCount);
    DcClearRecord(instr);
    DcDecodeWindow(instr, &ctx, address, mode);
    return instr->uStatus;
}

void DcSetCodeMode(u32 is64, u32 vcpu)
{
    DcContext* ctx = &g_DcContext[vcpu];
    auto* t = const_cast<DcOpcodeEntry*>(ctx->pOpcodeTable);   // the VCPU's own copy
    for (u32 i = 0x40; i <= 0x4F; i++)
        t[i] = is64 ? g_DcRexEntry : g_DcStaticOpcodeTable.a[i];
    t[0x63] = is64 ? g_DcMovsxdEntry : g_DcStaticOpcodeTable.a[0x63];
    ctx->b64BitCode = is64;
}

} // namespace Mon
