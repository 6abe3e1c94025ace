// Native execution of an accepted media instruction: a copy of it whose
// memory operand is a monitor buffer at RCX (RDI for the implicit operand
// of the masked moves) and whose general-register operand is RAX runs on
// the guest's loaded FPU state; memory, registers and the arithmetic flags
// move between the guest and the copy as its access mode says.
#include "Dc/InstrTable.h"
#include "Emulation/Cpu-64/Media.h"
#include "Diag.h"
#include "Core/Diag/IrqOff.h"
#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/EmHostOps.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Core/Vcpu/FpuState.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Cpu-64\\MediaExec"

namespace Mon {

namespace {

constexpr u32 MEDIA_DATA_SIZE = 32;
constexpr u32 MEDIA_COPY_MAX = 15;

// How the copy's ModRM names its operands.
enum MediaModRm : u8 {
    MODRM_AS_DECODED,
    MODRM_RM_RAX,        // mod 11, rm RAX
    MODRM_REG_EAX,       // mod 11, reg EAX
    MODRM_MEM_RCX,       // mod 00, rm [RCX]
    MODRM_EAX_MEM_RCX,   // reg EAX, rm [RCX]
};

// What the mode reads before the copy runs.
enum MediaInput : u8 {
    INPUT_NONE,
    INPUT_MEM0,
    INPUT_MEM1,
    INPUT_MEM2,
    INPUT_OPERAND1,      // general register or memory operand 1, into RAX
};

enum MediaModeFlag : u8 {
    MODE_RCX_BUFFER = 0x1,
    MODE_RDI_BUFFER = 0x2,
    MODE_RAX_GUEST = 0x4,
    MODE_OUT_RCX = 0x8,        // guest RCX from the copy's (the index forms)
    MODE_OUT_GPR = 0x10,       // general register operand 0 from RAX
    MODE_OUT_MEM0 = 0x20,      // the buffer back to memory operand 0
    MODE_OUT_MEM2 = 0x40,      // the buffer back to memory operand 2
};

struct MediaModeInfo {
    u8 uModRm;     // MediaModRm
    u8 uInput;     // MediaInput
    u8 uFlags;     // MediaModeFlag
    u8 bDefined;
};

constexpr MediaModeInfo kModes[16] = {
    {MODRM_AS_DECODED, INPUT_NONE, 0, 1},
    {MODRM_AS_DECODED, INPUT_MEM2, MODE_RDI_BUFFER | MODE_OUT_MEM2, 1},
    {MODRM_AS_DECODED, INPUT_NONE, MODE_RAX_GUEST | MODE_OUT_RCX, 1},
    {MODRM_RM_RAX, INPUT_NONE, MODE_OUT_GPR, 1},
    {MODRM_REG_EAX, INPUT_NONE, MODE_OUT_GPR, 1},
    {MODRM_RM_RAX, INPUT_OPERAND1, 0, 1},
    {MODRM_MEM_RCX, INPUT_MEM1, MODE_RCX_BUFFER, 1},
    {MODRM_MEM_RCX, INPUT_MEM1, MODE_RAX_GUEST | MODE_RCX_BUFFER | MODE_OUT_RCX, 1},
    {MODRM_MEM_RCX, INPUT_MEM0, MODE_RCX_BUFFER | MODE_OUT_MEM0, 1},
    {MODRM_MEM_RCX, INPUT_MEM0, MODE_RAX_GUEST | MODE_RCX_BUFFER | MODE_OUT_RCX, 1},
    {MODRM_EAX_MEM_RCX, INPUT_MEM1, MODE_RCX_BUFFER | MODE_OUT_GPR, 1},
    {},
    {},
    {},
    {},
    {MODRM_RM_RAX, INPUT_NONE, MODE_OUT_GPR, 1},
};

inline bool IsVex(const DcInstruction* instr) { return (instr->uForm & DC_FORM_VEX) != 0; }
inline bool InMemory(const DcInstruction* instr, u32 n) { return instr->aOperands[n].uKind == DC_OPERAND_MEMORY; }
inline u64 WideWhenRexW(const DcInstruction* instr) { return (instr->uRex & DC_REX_W) ? 8 : 4; }

u8 CopyModRm(u8 modrm, u32 form)
{
    switch (form) {
    case MODRM_RM_RAX: return (u8)(0xC0 | (modrm & 0x38));
    case MODRM_REG_EAX: return (u8)(0xC0 | (modrm & 0x07));
    case MODRM_MEM_RCX: return (u8)((modrm & 0x38) | 0x01);
    case MODRM_EAX_MEM_RCX: return 0x01;
    default: return modrm;
    }
}

// The REX bits the copy keeps: the register extensions of the operands
// that stay SIMD registers, and W in 64-bit code (outside it the guest's
// VEX.W is ignored by every form the tables accept, and the copy runs in
// 64-bit code). X never, since the copy has no index register.
u8 CopyRexBits(const DcInstruction* instr, u32 form, bool is64)
{
    u8 bits = instr->uRex & (DC_REX_W | DC_REX_R | DC_REX_B);
    if (form == MODRM_RM_RAX || form == MODRM_MEM_RCX || form == MODRM_EAX_MEM_RCX)
        bits &= (u8)~DC_REX_B;
    if (form == MODRM_REG_EAX || form == MODRM_EAX_MEM_RCX)
        bits &= (u8)~DC_REX_R;
    if (IsVex(instr) && !is64)
        bits &= (u8)~DC_REX_W;
    return bits;
}

u32 EncodeCopy(const DcInstruction* instr, u32 form, bool is64, u8* code)
{
    const u8 rex = CopyRexBits(instr, form, is64);
    u32 n = 0;
    if (IsVex(instr)) {
        // vvvv, L and pp as the guest gave them; outside 64-bit code the
        // guest can name only the first eight registers.
        const u8 low = (u8)((instr->uVex2 & 0x7F) | (is64 ? 0 : 0x40));
        if (instr->uForm & DC_FORM_VEX3) {
            code[n++] = 0xC4;
            code[n++] = (u8)((~rex & (DC_REX_R | DC_REX_X | DC_REX_B)) << 5 | (instr->uVex1 & 0x1F));
            code[n++] = (u8)((rex & DC_REX_W ? 0x80 : 0) | low);
        } else {
            code[n++] = 0xC5;
            code[n++] = (u8)((rex & DC_REX_R ? 0 : 0x80) | low);
        }
    } else {
        const u32 rep = instr->uRepeat & 0x0F;
        if (rep == DC_REP_NE)
            code[n++] = 0xF2;
        else if (rep == DC_REP_E)
            code[n++] = 0xF3;
        else if (instr->uPrefixes & DC_PFX_OPSIZE)
            code[n++] = 0x66;
        if (rex)
            code[n++] = (u8)(0x40 | rex);
        code[n++] = 0x0F;
        if (instr->uInstrId == DC_ID_SSSE3_SSE4)
            code[n++] = 0x38;
        else if (instr->uInstrId == DC_ID_SSE4_3A)
            code[n++] = 0x3A;
    }
    code[n++] = instr->uOpcode;
    code[n++] = CopyModRm(instr->uModRm, form);
    if (instr->uImm1Size == 1)
        code[n++] = (u8)instr->uImm1;
    return n;
}

// The masked moves (MASKMOVQ, MASKMOVDQU, VMASKMOVPS and VMASKMOVPD) touch
// only the elements their mask enables: the processor neither faults on
// nor writes the others, so neither does the copy's operand transfer.
// Their mask is a register of the guest's state: ModRM.rm of the byte
// forms, VEX.vvvv of the element forms (the sign bit of each element).
// Returns false for every other instruction.
bool MaskedMove(const DcInstruction* instr, u32 size, bool is64, u8* enabled)
{
    u32 element, reg;
    bool mmx = false;
    if (instr->uInstrId == DC_ID_MEDIA && instr->uOpcode == 0xF7) {
        element = 1;
        reg = DcModRmRm(instr) | ((instr->uRex & DC_REX_B) ? 8 : 0);
        mmx = !(instr->uPrefixes & DC_PFX_OPSIZE);
    } else if (instr->uInstrId == DC_ID_SSSE3_SSE4 && IsVex(instr) && instr->uOpcode >= 0x2C &&
               instr->uOpcode <= 0x2F) {
        element = (instr->uOpcode & 1) ? 8 : 4;
        reg = (~instr->uVex2 >> 3) & (is64 ? 0xF : 0x7);
    } else {
        return false;
    }
    const u32 vcpu = GetCurrentVcpuNumber();
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "MediaEmulation", __LINE__);
    FpuLoadGuestState();
    FpuSyncGuestSave(vcpu);
    IrqOffRegionEnd(&region);
    const u8* image = g_FxGuestSave[vcpu].abBytes;
    u8 mask[MEDIA_DATA_SIZE];
    if (mmx) {
        // MMn is x87 register n, which the image holds as ST((n - TOP) & 7).
        const u32 top = (image[FPU_AREA_FSW + 1] >> 3) & 7;
        memcpy(mask, image + FPU_AREA_ST0 + 16 * ((reg - top) & 7), 8);
    } else {
        memcpy(mask, image + FPU_AREA_XMM0 + 16 * reg, 16);
        memcpy(mask + 16, image + FPU_AREA_AVX + 16 * reg, 16);
    }
    for (u32 i = 0; i < size; i += element) {
        const u8 on = (mask[i + element - 1] & 0x80) ? 1 : 0;
        for (u32 k = 0; k < element; k++)
            enabled[i + k] = on;
    }
    return true;
}

// Calls fn(offset, length) for each run of enabled bytes.
template <typename Fn> void ForEachRun(const u8* enabled, u32 size, Fn fn)
{
    for (u32 i = 0; i < size;) {
        if (!enabled[i]) {
            i++;
            continue;
        }
        u32 end = i;
        while (end < size && enabled[end])
            end++;
        fn(i, end - i);
        i = end;
    }
}

// A general register the copy's RAX or RCX goes to: all of it in 64-bit
// code, else its low 32 bits (the destinations of these instructions are
// 32-bit registers whatever the operand size).
void WriteGpr(u32 vcpu, u32 n, u64 value, bool is64) { SetGuestGprOf(vcpu, n, is64 ? 8 : 4, value); }

} // namespace

void MediaEmulation(DcInstruction* instr, u64 size, u32 mode)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (IsVex(instr) && (MonState.Vcpu[vcpu].MonitorXcr0 & (XCR0_SSE | XCR0_YMM)) != (XCR0_SSE | XCR0_YMM)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[VEX Emulating] XCR0 doesn't contain bit 2 and 1 set -> #UD");
        RaiseException(VEC_UD, 0);
    }
    if (mode >= MON_ARRAY_SIZE(kModes) || !kModes[mode].bDefined || size > MEDIA_DATA_SIZE)
        MON_ABORT("PANIC@85.2(%u,%u)", mode, (u32)size);
    const MediaModeInfo& m = kModes[mode];
    const bool is64 = GuestIn64BitCode(vcpu);

    alignas(32) u8 data[MEDIA_DATA_SIZE];
    memset(data, 0, sizeof data);
    CallRegFrame frame = {};
    frame.uRdx = GuestGprRead(vcpu, GPR_RDX);
    u8 enabled[MEDIA_DATA_SIZE];
    const bool masked = MaskedMove(instr, (u32)size, is64, enabled);

    switch (m.uInput) {
    case INPUT_MEM0:
    case INPUT_MEM1:
    case INPUT_MEM2: {
        const DcOperand* op = &instr->aOperands[m.uInput - INPUT_MEM0];
        const bool written = (m.uFlags & (MODE_OUT_MEM0 | MODE_OUT_MEM2)) != 0;
        if (!masked)
            ReadSegMem(op->uSegment, op->uOffset, data, (u32)size);
        else if (written)
            // Only the write checks: the enabled bytes the copy does not
            // produce are never written back.
            ForEachRun(enabled, (u32)size, [&](u32 at, u32 n) {
                u8 scratch[MEDIA_DATA_SIZE];
                ReadSegMemForWrite(op->uSegment, op->uOffset + at, scratch, n);
            });
        else
            ForEachRun(enabled, (u32)size,
                       [&](u32 at, u32 n) { ReadSegMem(op->uSegment, op->uOffset + at, data + at, n); });
        break;
    }
    case INPUT_OPERAND1: {
        const DcOperand* op = &instr->aOperands[1];
        if (op->uKind == DC_OPERAND_MEMORY)
            ReadSegMem(op->uSegment, op->uOffset, &frame.uRax, (u32)size);
        else
            frame.uRax = GetGuestGprOf(vcpu, op->uReg, (u32)size);
        break;
    }
    default:
        break;
    }
    frame.uRflags = g_pRegsVTable->GetRflags(vcpu) & EM_FLAGS_ARITH;
    if (m.uFlags & MODE_RAX_GUEST)
        frame.uRax = GuestGprRead(vcpu, GPR_RAX);
    if (m.uFlags & MODE_RCX_BUFFER)
        frame.uRcx = (u64)(uptr)data;
    if (m.uFlags & MODE_RDI_BUFFER)
        frame.uRdi = (u64)(uptr)data;

    u8 code[MEDIA_COPY_MAX];
    const u32 length = EncodeCopy(instr, m.uModRm, is64, code);

    IrqOffRegion region;
    IrqOffRegionBegin(&region, "MediaEmulation", __LINE__);
    FpuLoadGuestState();
    const u32 fault = FpuRunCopy(code, length, &frame);
    IrqOffRegionEnd(&region);
    if (fault)
        FpuRaiseCopyFault(fault);

    // The index forms of the string comparisons (odd opcodes) write ECX;
    // the mask forms leave it, and their copy's RCX may be the buffer.
    if ((m.uFlags & MODE_OUT_RCX) && (instr->uOpcode & 1))
        WriteGpr(vcpu, GPR_RCX, frame.uRcx, is64);
    if (m.uFlags & MODE_OUT_GPR)
        WriteGpr(vcpu, instr->aOperands[0].uReg, frame.uRax, is64);
    if (m.uFlags & (MODE_OUT_MEM0 | MODE_OUT_MEM2)) {
        const DcOperand* op = &instr->aOperands[(m.uFlags & MODE_OUT_MEM0) ? 0 : 2];
        if (masked)
            ForEachRun(enabled, (u32)size,
                       [&](u32 at, u32 n) { WriteSegMem(op->uSegment, op->uOffset + at, data + at, n); });
        else
            WriteSegMem(op->uSegment, op->uOffset, data, (u32)size);
    }
    SetGuestRflagsMasked(frame.uRflags, EM_FLAGS_ARITH, vcpu);
}

void MediaRouteDefault(DcInstruction* instr, u64 size)
{
    MediaEmulation(instr, size, InMemory(instr, 1) ? MEDIA_MODE_LOAD : MEDIA_MODE_AS_DECODED);
}

void MediaRouteStore(DcInstruction* instr, u64 size)
{
    MediaEmulation(instr, size, InMemory(instr, 0) ? MEDIA_MODE_STORE : MEDIA_MODE_AS_DECODED);
}

void MediaRouteExtract(DcInstruction* instr, u64 size)
{
    MediaEmulation(instr, size, InMemory(instr, 0) ? MEDIA_MODE_STORE : MEDIA_MODE_EXTRACT_REG);
}

void MediaRouteCvtToGpr(DcInstruction* instr, u64 size)
{
    MediaEmulation(instr, size, InMemory(instr, 1) ? MEDIA_MODE_LOAD_GPR_OUT : MEDIA_MODE_GPR_REG_OUT);
}

void MediaRouteInsertWord(DcInstruction* instr, u64 size)
{
    MediaEmulation(instr, size, InMemory(instr, 1) ? MEDIA_MODE_LOAD : MEDIA_MODE_GPR_RM_IN);
}

void MediaRouteMaskMove(DcInstruction* instr, u64 size) { MediaEmulation(instr, size, MEDIA_MODE_MASK_MOVE); }

void MediaRouteShiftImm(DcInstruction* instr, u64)
{
    MediaEmulation(instr, WideWhenRexW(instr), MEDIA_MODE_AS_DECODED);
}

void MediaRouteMoveMask(DcInstruction* instr, u64)
{
    MediaEmulation(instr, WideWhenRexW(instr), MEDIA_MODE_GPR_REG_OUT);
}

void MediaRouteMovdStore(DcInstruction* instr, u64)
{
    MediaEmulation(instr, WideWhenRexW(instr), InMemory(instr, 0) ? MEDIA_MODE_STORE : MEDIA_MODE_GPR_RM_OUT);
}

void MediaRouteMovdLoad(DcInstruction* instr, u64)
{
    MediaEmulation(instr, WideWhenRexW(instr), InMemory(instr, 1) ? MEDIA_MODE_LOAD : MEDIA_MODE_GPR_RM_IN);
}

void MediaRouteStrCmpExplicit(DcInstruction* instr, u64 size)
{
    MediaEmulation(instr, size, InMemory(instr, 1) ? MEDIA_MODE_STR_LOAD : MEDIA_MODE_STR_REG);
}

void MediaRouteStrCmpImplicit(DcInstruction* instr, u64 size)
{
    MediaEmulation(instr, size, InMemory(instr, 0) ? MEDIA_MODE_STR_LOAD0 : MEDIA_MODE_STR_REG);
}

void MediaRouteInsertByte(DcInstruction* instr, u64)
{
    if (InMemory(instr, 1))
        MediaEmulation(instr, 1, MEDIA_MODE_LOAD);
    else
        MediaEmulation(instr, 4, MEDIA_MODE_GPR_RM_IN);
}

void MediaRouteSsse3(DcInstruction* instr, u64)
{
    const u64 size = (instr->uPrefixes & DC_PFX_OPSIZE) ? 16 : 8;
    MediaEmulation(instr, size, InMemory(instr, 1) ? MEDIA_MODE_LOAD : MEDIA_MODE_AS_DECODED);
}

void MediaRouteExtractDword(DcInstruction* instr, u64)
{
    MediaEmulation(instr, WideWhenRexW(instr), InMemory(instr, 0) ? MEDIA_MODE_STORE : MEDIA_MODE_GPR_RM_OUT);
}

void MediaRouteCvtPh2Ps(DcInstruction* instr, u64 size)
{
    const u64 n = (instr->uVex2 & 4) ? 16 : size;
    MediaEmulation(instr, n, InMemory(instr, 1) ? MEDIA_MODE_LOAD : MEDIA_MODE_AS_DECODED);
}

void MediaRouteCvtPs2Ph(DcInstruction* instr, u64 size)
{
    const u64 n = (instr->uVex2 & 4) ? 16 : size;
    MediaEmulation(instr, n, InMemory(instr, 0) ? MEDIA_MODE_STORE : MEDIA_MODE_AS_DECODED);
}

} // namespace Mon
