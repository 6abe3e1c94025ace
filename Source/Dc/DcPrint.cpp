// The instruction printer: one line of Intel-syntax text for a resolved
// record, with the segment base and offset of each memory operand.
#include "Diag.h"
#include "Dc/DcInternal.h"
#include "Dc/InstrTable.h"
#include "SegRegs.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Dc\\DcPrint"

namespace Mon {

namespace {

constexpr const char* kByteRegs[16] = {"AL", "CL", "DL", "BL", "SPL", "BPL", "SIL", "DIL",
                                       "R8L", "R9L", "R10L", "R11L", "R12L", "R13L", "R14L", "R15L"};
constexpr const char* kHighByteRegs[4] = {"AH", "CH", "DH", "BH"};
constexpr const char* kWordRegs[16] = {"AX", "CX", "DX", "BX", "SP", "BP", "SI", "DI",
                                       "R8W", "R9W", "R10W", "R11W", "R12W", "R13W", "R14W", "R15W"};
constexpr const char* kDwordRegs[16] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI",
                                        "R8D", "R9D", "R10D", "R11D", "R12D", "R13D", "R14D", "R15D"};
constexpr const char* kQwordRegs[16] = {"RAX", "RCX", "RDX", "RBX", "RSP", "RBP", "RSI", "RDI",
                                        "R8", "R9", "R10", "R11", "R12", "R13", "R14", "R15"};
constexpr const char* kSegRegs[SEG_COUNT] = {"ES", "CS", "SS", "DS", "FS", "GS"};
constexpr const char* kXmmRegs[16] = {"XMM0", "XMM1", "XMM2", "XMM3", "XMM4", "XMM5", "XMM6", "XMM7",
                                      "XMM8", "XMM9", "XMM10", "XMM11", "XMM12", "XMM13", "XMM14", "XMM15"};
constexpr const char* kYmmRegs[16] = {"YMM0", "YMM1", "YMM2", "YMM3", "YMM4", "YMM5", "YMM6", "YMM7",
                                      "YMM8", "YMM9", "YMM10", "YMM11", "YMM12", "YMM13", "YMM14", "YMM15"};
constexpr const char* kMmxRegs[16] = {"MMX0", "MMX1", "MMX2", "MMX3", "MMX4", "MMX5", "MMX6", "MMX7",
                                      "MMX8", "MMX9", "MMX10", "MMX11", "MMX12", "MMX13", "MMX14", "MMX15"};
constexpr const char* kConditions[16] = {"o", "no", "b", "nb", "z", "nz", "be", "nbe",
                                         "s", "ns", "p", "np", "l", "nl", "le", "nle"};
constexpr const char* k16BitBases[8] = {"[BX+SI]", "[BX+DI]", "[BP+SI]", "[BP+DI]", "[SI]", "[DI]", "[BP]", "[BX]"};

const char* MemSizeName(u32 size)
{
    switch (size) {
    case 1: return "byte";
    case 2: return "word";
    case 4: return "dword";
    case 8: return "qword";
    case 16: return "dqword";
    default: return "";
    }
}

inline u32 RegKey(u32 regClass, u32 number, u32 size) { return regClass << 12 | number << 8 | size; }

const char* AddrRegName(u32 addrSize, u32 n)
{
    return addrSize == DC_SIZE_16 ? kWordRegs[n] : addrSize == DC_SIZE_32 ? kDwordRegs[n] : kQwordRegs[n];
}

// The text of a ModRM memory operand's address: registers, then the
// displacement in decimal.
void PrintModRmAddress(const DcInstruction* in, bool code64, char** cursor, u32* remaining)
{
    const u32 mod = DcModRmMod(in), rm = DcModRmRm(in);
    if (mod == 3)
        return;   // a register form of a memory-only operand has no address
    if (in->uAddrSize == DC_SIZE_16) {
        if (!(mod == 0 && rm == 6))
            DcPrintAppend(cursor, remaining, "%s", k16BitBases[rm]);
    } else {
        const bool wide = in->uAddrSize == DC_SIZE_64_DEFAULT;
        // REX extends the registers of every address in 64-bit code.
        const u32 rexB = code64 && (in->uRex & DC_REX_B) ? 8 : 0;
        const char* const* names = wide ? kQwordRegs : kDwordRegs;
        if (rm == 4) {
            const u32 base = in->uSib & 7;
            const u32 index = ((in->uSib >> 3) & 7) | (code64 && (in->uRex & DC_REX_X) ? 8 : 0);
            DcPrintAppend(cursor, remaining, "[");
            if (!(base == 5 && mod == 0))
                DcPrintAppend(cursor, remaining, "%s", names[base | rexB]);
            if (index != 4)
                DcPrintAppend(cursor, remaining, "+%s*%u", names[index], 1u << (in->uSib >> 6));
            DcPrintAppend(cursor, remaining, "]");
        } else if (mod == 0 && rm == 5) {
            if (wide)
                DcPrintAppend(cursor, remaining, "[RIP]");
        } else {
            DcPrintAppend(cursor, remaining, "[%s]", names[rm | rexB]);
        }
    }
    if (in->uDisp8)
        DcPrintAppend(cursor, remaining, "[%d]", (i32)(i8)in->uDisp8);
    else if (in->uDisp16)
        DcPrintAppend(cursor, remaining, "[%d]", (i32)(i16)in->uDisp16);
    else if (in->uDisp32)
        DcPrintAppend(cursor, remaining, "[%d]", (i32)in->uDisp32);
}

} // namespace

void (DcPrintAppend)(char** cursor, u32* remaining, const char* fmt, ...)
{
    if (*remaining == 0)
        return;
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(*cursor, *remaining, fmt, args);
    va_end(args);
    if (n < 0) {
        // Full: keep what fitted and end the text there.
        *cursor += *remaining - 1;
        **cursor = 0;
        *remaining = 1;
        return;
    }
    *cursor += n;
    *remaining -= (u32)n;
}

const char* DcPrintRegName(u32 key, u32 hasRex)
{
    const u32 regClass = key >> 12, n = (key >> 8) & 0xF, size = key & 0xFF;
    switch (regClass) {
    case DC_REG_GENERAL:
        if (size == 1)
            return n >= 4 && n < 8 && !hasRex ? kHighByteRegs[n - 4] : kByteRegs[n];
        if (size == 2)
            return kWordRegs[n];
        if (size == 4)
            return kDwordRegs[n];
        if (size == 8)
            return kQwordRegs[n];
        break;
    case DC_REG_SEGMENT:
        if (size == 2 && n < SEG_COUNT)
            return kSegRegs[n];
        break;
    case DC_REG_CONTROL:
        if (size == 4) {
            switch (n) {
            case 0: return "CR0";
            case 2: return "CR2";
            case 3: return "CR3";
            case 4: return "CR4";
            case 8: return "CR8";
            default: break;
            }
        }
        break;
    case DC_REG_DEBUG:
        if (size == 4) {
            switch (n) {
            case 0: return "DR0";
            case 1: return "DR1";
            case 2: return "DR2";
            case 3: return "DR3";
            case 6: return "DR6";
            case 7: return "DR7";
            default: break;
            }
        }
        break;
    case DC_REG_XMM:
        if (size == 16)
            return kXmmRegs[n];
        break;
    case DC_REG_YMM:
        if (size == 16)
            return kYmmRegs[n];
        break;
    case DC_REG_MMX:
        if (size == 8)
            return kMmxRegs[n];
        break;
    default:
        break;
    }
    OutputToLog(0, "[DcPrint] Unknown registry %u?", key);
    return "";
}

namespace {

void PrintOperand(const DcInstruction* in, bool code64, const DcOperand* op, const DcOperandDescriptor* desc,
                  char* text, u32 size)
{
    char* cursor = text;
    u32 remaining = size;
    if (size)
        text[0] = 0;
    const char* sizeName = MemSizeName(op->uSize);
    const char* segName = op->uSegment < SEG_COUNT ? kSegRegs[op->uSegment] : "";
    switch (desc->uRegSpec & 0xF) {
    case DC_MEM_MODRM: {
        char address[64];
        char* a = address;
        u32 left = sizeof address;
        address[0] = 0;
        PrintModRmAddress(in, code64, &a, &left);
        DcPrintAppend(&cursor, &remaining, "%s ptr %s:%s", sizeName, segName, address);
        break;
    }
    case DC_MEM_MOFFS:
        DcPrintAppend(&cursor, &remaining, "%s ptr %s:[%p]", sizeName, segName, (void*)op->uOffset);
        break;
    case DC_MEM_RAX:
        DcPrintAppend(&cursor, &remaining, "%s ptr %s:%s", sizeName, segName, AddrRegName(in->uAddrSize, 0));
        break;
    case DC_MEM_RSI:
        DcPrintAppend(&cursor, &remaining, "%s ptr %s:%s", sizeName, segName, AddrRegName(in->uAddrSize, 6));
        break;
    case DC_MEM_RDI_ES:
        DcPrintAppend(&cursor, &remaining, "%s ptr ES:%s", sizeName, AddrRegName(in->uAddrSize, 7));
        break;
    default:
        OutputToLog(0, "Parsing instruction - unknown mem type!");
        break;
    }
}

} // namespace

void DcPrintOperandFor(const DcInstruction* in, bool code64, const DcOperand* op, const DcOperandDescriptor* desc,
                       char* text, u32 size)
{
    PrintOperand(in, code64, op, desc, text, size);
}

void DcPrintCode(const DcInstruction* in, u32 mode, const u64* segBases, char* text, u32 size)
{
    if (size == 0)
        return;
    char* cursor = text;
    u32 remaining = size;
    text[0] = 0;
    const u32 id = in->uInstrId;

    if (in->uLock & DC_LOCK_PREFIX)
        DcPrintAppend(&cursor, &remaining, "LOCK ");
    const u32 hint = (in->uPrefixes & DC_PFX_HINT_MASK) >> 2;
    if (hint && id == DC_ID_JCC)
        DcPrintAppend(&cursor, &remaining, "%s", hint == 2 ? "BranchNotTaken " : "BranchTaken ");

    const u32 rep = in->uRepeat & 0x0F;
    bool mnemonicDone = false;
    if (rep && !(in->uForm & DC_FORM_VEX)) {
        if (id == DC_ID_MEDIA || id == DC_ID_SSSE3_SSE4 || id == DC_ID_SSE4_3A) {
            DcPrintAppend(&cursor, &remaining, "%s", DcInstrName(in));
            mnemonicDone = true;
        } else if (rep == DC_REP_NE) {
            DcPrintAppend(&cursor, &remaining, "REPNE ");
        } else if (rep == DC_REP_E) {
            DcPrintAppend(&cursor, &remaining, "REPE ");
        }
    }
    if (!mnemonicDone) {
        if (id >= DC_INSTR_COUNT)
            OutputToLog(0, "Unknown opcode!!!");
        else
            DcPrintAppend(&cursor, &remaining, "%s", DcInstrName(in));
    }
    if (id == DC_ID_CMOV || id == DC_ID_JCC || id == DC_ID_SETCC)
        DcPrintAppend(&cursor, &remaining, "%s ", kConditions[in->uPrefixes >> 4]);
    else
        DcPrintAppend(&cursor, &remaining, " ");

    const bool is64 = mode == DC_CODE_64;
    for (u32 i = 0; i < in->uOperandCount; i++) {
        const DcOperand* op = &in->aOperands[i];
        switch (op->uKind) {
        case DC_OPERAND_REGISTER: {
            DcPrintAppend(&cursor, &remaining, "%s, ",
                          DcPrintRegName(RegKey(op->uRegClass, op->uReg, op->uSize), in->uRex != 0));
            const u32 vvvv = (~in->uVex2 >> 3) & 0xF;
            if (i == 0 && (in->uForm & DC_FORM_VEX) && vvvv != 0)
                DcPrintAppend(&cursor, &remaining, "%s, ", (in->uVex2 & 4) ? kYmmRegs[vvvv] : kXmmRegs[vvvv]);
            break;
        }
        case DC_OPERAND_MEMORY: {
            if (op->uSegment >= SEG_COUNT)
                MON_ABORT("PANIC@80.1(%d)", op->uSegment);
            const u64 base = is64 && op->uSegment <= SEG_DS ? 0 : segBases ? segBases[op->uSegment] : 0;
            char operand[96];
            PrintOperand(in, is64, op, in->pOpcodeEntry->apOperands[i], operand, sizeof operand);
            if (base)
                DcPrintAppend(&cursor, &remaining, "%s(%zp+%zp), ", operand, (void*)base, (void*)op->uOffset);
            else
                DcPrintAppend(&cursor, &remaining, "%s(%zp), ", operand, (void*)op->uOffset);
            break;
        }
        case DC_OPERAND_IMMEDIATE: {
            u64 value = op->uValue;
            if (op->bSigned) {
                value = op->uSignedValue;
                if (op->uSize < 8)
                    value &= (1ull << (op->uSize * 8)) - 1;
            }
            DcPrintAppend(&cursor, &remaining, "0x%zp, ", (void*)value);
            break;
        }
        default:
            MON_ABORT("PANIC@61.1(%u)", op->uKind);
        }
    }
    if (in->uOperandCount && cursor - text >= 2 && cursor[-2] == ',') {
        cursor[-2] = 0;
    }
}

} // namespace Mon
