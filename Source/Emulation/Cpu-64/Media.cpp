// The media instruction handlers: the entry of the tables for the encoding,
// the availability, prefix, VEX and alignment rules in the processor's
// order, then the entry's route. Every check comes before any operand is
// read.
#include "Emulation/Cpu-64/Media.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Core/Vcpu/FpuState.h"
#include "Emulation/Fpu/FpuX87.h"

#define MON_SOURCE_FILE "Emulation\\Cpu-64\\Media"

namespace Mon {

namespace {

// Both bits are needed: MediaVexCheck compares the masked value with the whole constant, so a
// guest that enabled only one of the two states is still refused.
constexpr u64 XCR0_SSE_AVX = XCR0_SSE | XCR0_YMM;

inline bool IsVex(const DcInstruction* instr) { return (instr->uForm & DC_FORM_VEX) != 0; }
inline bool HasOpSize(const DcInstruction* instr) { return (instr->uPrefixes & DC_PFX_OPSIZE) != 0; }
inline u32 RepeatPrefix(const DcInstruction* instr) { return instr->uRepeat & 0x0F; }
inline bool VexL(const DcInstruction* instr) { return (instr->uVex2 & 4) != 0; }
// Bit 7 of uVex2 is W only in the three-byte form. The two-byte form keeps the inverted R bit
// there, so C5 F8 would read as W = 1 without the DC_FORM_VEX3 test.
inline bool VexW(const DcInstruction* instr) { return (instr->uForm & DC_FORM_VEX3) && (instr->uVex2 & 0x80); }
// VEX.vvvv as encoded (inverted): 1111 names no register.
inline u32 VexVvvv(const DcInstruction* instr) { return (instr->uVex2 >> 3) & 0xF; }
inline bool MemoryForm(const DcInstruction* instr) { return DcModRmMod(instr) != 3; }

// Callers put no return after this, so RaiseException must not come back; otherwise a refused
// instruction would go on to its route.
[[noreturn]] void Refuse(const char* message, u32 vector = VEC_UD)
{
    if (LogLevelOn(1))
        OutputToLog(1, "%s", message);
    RaiseException(vector, 0);
}

// The 0F map's column: F2 and F3 win over 66 (a VEX pp counts the same).
u32 PrefixColumn(const DcInstruction* instr)
{
    // F2 0F 58 takes column 2 and so finds vaddsd; with a 66 prefix added it still does, because
    // the operand size is looked at only when there is no repeat prefix.
    switch (RepeatPrefix(instr)) {
    case DC_REP_NE: return 2;
    case DC_REP_E: return 3;
    default: return HasOpSize(instr) ? 1 : 0;
    }
}

const MediaTableEntry* Entry0F(const DcInstruction* instr)
{
    // Identifier 0 passes the bound and finds the empty row, whose route raises #UD. An identifier
    // past the last row gives null, which a caller has to test before using the entry.
    const u32 id = DcOpcodeEntryMediaIndex(instr->pOpcodeEntry);
    return id < MEDIA_0F_ROWS ? &g_MediaTables.a0F[id][PrefixColumn(instr)] : nullptr;
}

void CheckAlignment(const DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 mask = IsVex(instr) && VexL(instr) ? 31 : 15;
    const bool flat = GuestIn64BitCode(vcpu);
    for (u32 i = 0; i < instr->uOperandCount; i++) {
        const DcOperand* op = &instr->aOperands[i];
        if (op->uKind != DC_OPERAND_MEMORY)
            continue;
        if (op->uSegment >= SEG_COUNT)
            MON_ABORT("PANIC@80.1(%d)", op->uSegment);
        // In 64-bit code the segments numbered up to SEG_DS count as based at zero; higher ones
        // still add their cached base. The range test above must come first, since the number
        // selects the cache entry.
        const u64 base = flat && op->uSegment <= SEG_DS ? 0 : SegCacheGet(vcpu, op->uSegment)->uBase;
        // The linear address is tested, not the offset: base 0x1008 with offset 8 gives 0x1010,
        // which passes the 16-byte mask but fails the 32-byte one used with VEX.L = 1.
        if ((base + op->uOffset) & mask)
            Refuse("[MediaInstr] Instruction memory operands must be aligned -> #GP", VEC_GP);
    }
}

// The SseCheckException level of a feature code: SSE4.1 and SSE4.2 share
// level 4, the codes above follow one level lower.
inline u32 SseLevel(u64 code) { return (u32)(code <= MEDIA_SSE41 ? code - MEDIA_SSE : code - MEDIA_SSE - 1); }

// The steps every table handler takes once it has its entry.
void MediaRun(DcInstruction* instr, const MediaTableEntry* e)
{
    const u64 flags = e->uFlags;
    const u64 code = flags & MEDIA_CODE_MASK;
    // The code is a number, not a set of bits, so it is compared by value. SSE (10) becomes level
    // 0, SSE4.1 (14) and SSE4.2 (15) both level 4, AVX (16) level 5. An empty entry has code 0,
    // skips both checks and ends in its route's #UD.
    if (code == MEDIA_MMX)
        MmxCheckException();
    else if (code >= MEDIA_SSE && code <= MEDIA_F16C)
        SseCheckException(SseLevel(code));
    const bool mem = MemoryForm(instr);
    // The vvvv test counts only for VEX encodings, and 1111 means that no register is named.
    // VMOVSS from memory with any other vvvv is refused, while its register form may use the
    // field.
    if (mem && ((flags & MEDIA_NO_MEM) ||
                (IsVex(instr) && VexVvvv(instr) != 0xF && (flags & MEDIA_VVVV_NO_MEM))))
        Refuse("[MediaInstr] Cannot execute instruction with ARG_MEM -> #UD");
    if ((flags & MEDIA_MEM_ONLY) && !mem)
        Refuse("[MediaInstr] Memory argument is mandatory for the instruction -> #UD");
    if ((code == MEDIA_AVX || code == MEDIA_F16C) && !IsVex(instr))
        Refuse("[MediaInstr] AVX instruction must be encoded in VEX form -> #UD");
    if (IsVex(instr))
        MediaVexCheck(instr, flags);
    if (flags & MEDIA_ALIGNED)
        CheckAlignment(instr);
    // VEX.L = 1 replaces the entry's size with 32, it does not double it: vmovups goes from 16 to
    // 32, while vmovss is marked fixed and stays at 4. Some routes ignore this value and work out
    // their own.
    const u64 size = IsVex(instr) && VexL(instr) && !(flags & MEDIA_FIXED_SIZE) ? 32 : e->uMemSize;
    if (flags & MEDIA_SWAP) {
        // The record may be the decoder's kept one, which runs again: the
        // swapped operands go to a copy.
        DcInstruction swapped = *instr;
        // Only the operand slots change places. Opcode and ModRM stay as decoded, so the
        // re-encoded copy is the same instruction, while the route finds its memory or register
        // destination in slot 0.
        swapped.aOperands[0] = instr->aOperands[1];
        swapped.aOperands[1] = instr->aOperands[0];
        e->pfnRoute(&swapped, size);
        return;
    }
    e->pfnRoute(instr, size);
}

} // namespace

void MediaInstr(DcInstruction* instr)
{
    const MediaTableEntry* e = Entry0F(instr);
    if (!e) {
        OutputToLog(0, "Unknown media ID %u", DcOpcodeEntryMediaIndex(instr->pOpcodeEntry));
        return;
    }
    MediaRun(instr, e);
}

void Em_SSSE3_SSE4_func(DcInstruction* instr)
{
    // The table has columns only for the forms without and with 66, so a repeat prefix has to be
    // refused before the lookup or it would be silently ignored.
    if (RepeatPrefix(instr))
        Refuse("[SSSE3] F2/F3 prefixes are illegal in SSSE3/SSE4 instructions -> #UD");
    MediaRun(instr, &g_MediaTables.a0F38[instr->uOpcode][HasOpSize(instr) ? 1 : 0]);
}

void Em_SSE4_3A_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    // Opcode 0F is let through without 66 because PALIGNR has an MMX form. That form has no VEX
    // encoding, which is why the next test asks for 66 again.
    if (RepeatPrefix(instr) || (!HasOpSize(instr) && instr->uOpcode != 0x0F))
        Refuse("[SSE4] 66 prefix must exist in 0F 3A instruction -> #UD");
    if (IsVex(instr) && !HasOpSize(instr))
        Refuse("[SSE4] 66 prefix must exist in VEX instructions -> #UD");
    // The entries for 16 and 22 carry no flag for W, since W = 1 is valid in 64-bit code and
    // selects the quadword form. The rule therefore has to be applied here.
    if (IsVex(instr) && (instr->uOpcode == 0x16 || instr->uOpcode == 0x22) && VexW(instr) &&
        !GuestIn64BitCode(vcpu))
        Refuse("[SSE4] vpextrq/vpinsrq in 32-bit mode with RexW -> #UD");
    MediaRun(instr, &g_MediaTables.a0F3A[instr->uOpcode]);
}

void MmxCheckException()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!DcCheckMmx())
        Refuse("Mmx instruction is not allowed");
    const u64 cr0 = g_pRegsVTable->GetCr0(vcpu);
    // EM is tested before TS, so with both bits set the guest gets #UD and not #NM.
    if (cr0 & CR0_EM)
        Refuse("[MmxCheckException] Em=1 -> #UD");
    if (cr0 & CR0_TS)
        Refuse("[MmmxCheckException] (Ts=1) -> #NM", VEC_NM);
    FpuCheckException();
}

// A SIMD exception flag left set in MXCSR is not pending the way an x87
// one is: the processor raises #XM only for the exceptions the instruction
// itself produces, which the executed copy reports.
void SseCheckException(u32 level)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!DcCheckSse(level)) {
        if (LogLevelOn(1))
            OutputToLog(1, "Sse (%u) is not supported", level);
        RaiseException(VEC_UD, 0);
    }
    const u64 cr0 = g_pRegsVTable->GetCr0(vcpu);
    // A set EM or a clear OSFXSR gives #UD whatever TS holds; #NM is raised only when neither
    // applies.
    if ((cr0 & CR0_EM) || !(g_pRegsVTable->GetCr4(vcpu) & CR4_OSFXSR))
        Refuse("[SseCheckException] #UD");
    if (cr0 & CR0_TS)
        Refuse("[SseCheckException] (Ts=1) -> #NM", VEC_NM);
    FpuCheckException();
}

void MediaVexCheck(const DcInstruction* instr, u64 flags)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if ((MonState.Vcpu[vcpu].XcrState.Guest.XFEATURE_ENABLED_MASK & XCR0_SSE_AVX) != XCR0_SSE_AVX)
        Refuse("[MediaInstr] XCR0 doesn't contain bit 2 and 1 set -> #UD");
    if ((g_pRegsVTable->GetRflags(vcpu) & RFLAGS_VM) || !(g_pRegsVTable->GetCr0(vcpu) & CR0_PE))
        Refuse("[MediaInstr] VEX do not supported in real/v86 mode -> #UD");
    // MediaRun calls this for VEX encodings only, so the entry flags tested below put no limit on
    // a legacy encoding of the same entry.
    if ((flags & MEDIA_CODE_MASK) == MEDIA_MMX)
        Refuse("[MediaInstr] MMX instruction cannot be encoded as VEX -> #UD");
    if (flags & MEDIA_NO_VEX)
        Refuse("[MediaInstr] Invalid instruction in VEX form -> #UD");
    if (VexL(instr) && (flags & MEDIA_VEX_L0))
        Refuse("[MediaInstr] Instruction cannot have VEX.L bit set -> #UD");
    if (!VexL(instr) && (flags & MEDIA_VEX_L1))
        Refuse("[MediaInstr] Instruction cannot have VEX.L bit cleared -> #UD");
    // W is looked for both in the VEX byte and in the decoded REX bits, and either one is enough
    // to refuse.
    if ((flags & MEDIA_W0) && (VexW(instr) || (instr->uRex & DC_REX_W)))
        Refuse("[MediaInstr] cannot use REX.W prefix -> #UD");
    if ((flags & MEDIA_ONLY64) && !GuestIn64BitCode(vcpu))
        Refuse("[MediaInstr] cannot use REX.W prefix in non-64 mode -> #UD");
    if ((flags & MEDIA_NO_VVVV) && VexVvvv(instr) != 0xF)
        Refuse("[MediaInstr] Instruction cannot have VEX.vvvv != 15 -> #UD");
    if ((flags & MEDIA_NO_66_REG) && HasOpSize(instr) && !MemoryForm(instr))
        Refuse("[MediaInstr] Instruction do not support extended registers -> #UD");
}

const char* MediaInstrName(const DcInstruction* instr)
{
    const MediaTableEntry* e;
    switch (instr->uInstrId) {
    case DC_ID_MEDIA:
        e = Entry0F(instr);
        break;
    case DC_ID_SSSE3_SSE4:
        if (RepeatPrefix(instr))
            return instr->uOpcode == 0xF0 || instr->uOpcode == 0xF1 ? "crc32" : "";
        e = &g_MediaTables.a0F38[instr->uOpcode][HasOpSize(instr) ? 1 : 0];
        break;
    case DC_ID_SSE4_3A:
        if (!HasOpSize(instr))
            return instr->uOpcode == 0x0F ? "palignr" : "";
        e = &g_MediaTables.a0F3A[instr->uOpcode];
        break;
    default:
        return "";
    }
    // Flags of zero mark an empty entry, so its placeholder name is not returned.
    if (!e || !e->uFlags)
        return "";
    const u64 code = e->uFlags & MEDIA_CODE_MASK;
    if (IsVex(instr))
        return e->pszMnemonic;
    if (code == MEDIA_AVX)
        return "";
    // Skipping one character turns "vaddps" into "addps". This relies on each non-MMX entry
    // without MEDIA_NO_VEX having a name that starts with "v"; any other name would lose its first
    // letter.
    if (code != MEDIA_MMX && !(e->uFlags & MEDIA_NO_VEX))
        return e->pszMnemonic + 1;
    return e->pszMnemonic;
}

void UnknownMediaInstruction(DcInstruction* instr, u64)
{
    OutputToLog(0, "PANIC@85.1 (%x %x %x)", instr->abBytes[0], instr->abBytes[1], instr->abBytes[2]);
    RaiseException(VEC_UD, 0);
}

} // namespace Mon
