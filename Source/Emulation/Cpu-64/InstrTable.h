// The instruction table: for every instruction identifier the decoder
// produces, the handler that emulates it, the printed mnemonic, the
// attribute bits the code translator asks for, the checks made before the
// handler runs and the cycles charged for it. Shared by the decoder, the
// emulator and the translator.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct DcInstruction;

using DcInstrHandler = void (*)(DcInstruction* instr);

enum DcInstrId : u16 {
    DC_ID_BSF = 0,
    DC_ID_BSR = 1,
    DC_ID_BSWAP = 2,
    DC_ID_CBW = 3,
    DC_ID_CWD = 4,
    DC_ID_BT = 5,
    DC_ID_BTC = 6,
    DC_ID_BTR = 7,
    DC_ID_BTS = 8,
    DC_ID_CMC = 9,
    DC_ID_CLC = 10,
    DC_ID_CLD = 11,
    DC_ID_CLI = 12,
    DC_ID_CLTS = 13,
    DC_ID_STI = 14,
    DC_ID_STC = 15,
    DC_ID_STD = 16,
    DC_ID_ADC = 17,
    DC_ID_ADD = 18,
    DC_ID_AND = 19,
    DC_ID_XOR = 20,
    DC_ID_CMP = 21,
    DC_ID_CMPXCHG = 22,
    DC_ID_CMPXCHG8B = 23,
    DC_ID_DEC = 24,
    DC_ID_INC = 25,
    DC_ID_OR = 26,
    DC_ID_SBB = 27,
    DC_ID_SUB = 28,
    DC_ID_TEST = 29,
    DC_ID_XCHG = 30,
    DC_ID_XADD = 31,
    DC_ID_IMUL = 32,
    DC_ID_MUL = 33,
    DC_ID_IDIV = 34,
    DC_ID_DIV = 35,
    DC_ID_CMPS = 36,
    DC_ID_INS = 37,
    DC_ID_OUTS = 38,
    DC_ID_LODS = 39,
    DC_ID_MOVS = 40,
    DC_ID_SCAS = 41,
    DC_ID_STOS = 42,
    DC_ID_NOP = 43,
    DC_ID_IN = 44,
    DC_ID_OUT = 45,
    DC_ID_CPUID = 46,
    DC_ID_HLT = 47,
    DC_ID_INT3 = 48,
    DC_ID_INT = 49,
    DC_ID_INTO = 50,
    DC_ID_UD2 = 51,
    DC_ID_BOUND = 52,
    DC_ID_INVD = 53,
    DC_ID_WBINVD = 54,
    DC_ID_ENTER = 55,
    DC_ID_LEAVE = 56,
    DC_ID_CALLN = 57,
    DC_ID_IRET = 58,
    DC_ID_MONITOR = 59,
    DC_ID_MWAIT = 60,
    DC_ID_JMPN = 61,
    DC_ID_RETN = 62,
    DC_ID_RETF = 63,
    DC_ID_CALLF = 64,
    DC_ID_JMPF = 65,
    DC_ID_MOV = 66,
    DC_ID_MOVSR = 67,
    DC_ID_MOVDR = 68,
    DC_ID_MOVCR = 69,
    DC_ID_MOVSX = 70,
    DC_ID_MOVZX = 71,
    DC_ID_LAR = 72,
    DC_ID_LES = 73,
    DC_ID_LEA = 74,
    DC_ID_LSL = 75,
    DC_ID_SAHF = 76,
    DC_ID_LAHF = 77,
    DC_ID_RDMSR = 78,
    DC_ID_WRMSR = 79,
    DC_ID_XGETBV = 80,
    DC_ID_XSETBV = 81,
    DC_ID_RDPMC = 82,
    DC_ID_RDTSC = 83,
    DC_ID_XLAT = 84,
    DC_ID_LOOP = 85,
    DC_ID_LOOPE = 86,
    DC_ID_LOOPNE = 87,
    DC_ID_POP = 88,
    DC_ID_POPSR = 89,
    DC_ID_POPF = 90,
    DC_ID_POPA = 91,
    DC_ID_PUSH = 92,
    DC_ID_PUSHSR = 93,
    DC_ID_PUSHF = 94,
    DC_ID_PUSHA = 95,
    DC_ID_SHLD = 96,
    DC_ID_SHRD = 97,
    DC_ID_CMOV = 98,
    DC_ID_JCC = 99,
    DC_ID_JCXZ = 100,
    DC_ID_SETCC = 101,
    DC_ID_ROR = 102,
    DC_ID_ROL = 103,
    DC_ID_RCL = 104,
    DC_ID_RCR = 105,
    DC_ID_SHR = 106,
    DC_ID_SHL = 107,
    DC_ID_SAR = 108,
    DC_ID_SAL = 109,
    DC_ID_NOT = 110,
    DC_ID_NEG = 111,
    DC_ID_DAA = 112,
    DC_ID_AAA = 113,
    DC_ID_AAM = 114,
    DC_ID_AAD = 115,
    DC_ID_AAS = 116,
    DC_ID_DAS = 117,
    DC_ID_ARPL = 118,
    DC_ID_VMCALL = 119,
    DC_ID_VMREAD = 120,
    DC_ID_VMWRITE = 121,
    DC_ID_VMXON = 122,
    DC_ID_VMXOFF = 123,
    DC_ID_VMPTRLD = 124,
    DC_ID_VMPTRST = 125,
    DC_ID_VMCLEAR = 126,
    DC_ID_VMLAUNCH = 127,
    DC_ID_VMRESUME = 128,
    DC_ID_SGDT = 129,
    DC_ID_SLDT = 130,
    DC_ID_SIDT = 131,
    DC_ID_STR = 132,
    DC_ID_LGDT = 133,
    DC_ID_LLDT = 134,
    DC_ID_LIDT = 135,
    DC_ID_LTR = 136,
    DC_ID_SYSENTER = 137,
    DC_ID_SYSEXIT = 138,
    DC_ID_SYSCALL = 139,
    DC_ID_SYSRET = 140,
    DC_ID_VERR = 141,
    DC_ID_VERW = 142,
    DC_ID_INVLPG = 143,
    DC_ID_SMSW = 144,
    DC_ID_LMSW = 145,
    DC_ID_SWAPGS = 146,
    DC_ID_SALC = 147,
    DC_ID_INT1 = 148,
    DC_ID_FENCE = 149,
    DC_ID_PREFETCH = 150,
    DC_ID_RSM = 151,
    DC_ID_FPU = 152,
    DC_ID_FWAIT = 153,
    DC_ID_FEMMS = 154,
    DC_ID_EMMS = 155,
    DC_ID_MOVNTI = 156,
    DC_ID_FXSAVE = 157,
    DC_ID_FXRSTOR = 158,
    DC_ID_LDMXCSR = 159,
    DC_ID_STMXCSR = 160,
    DC_ID_XSAVE = 161,
    DC_ID_MEDIA = 162,
    DC_ID_SSSE3_SSE4 = 163,
    DC_ID_SSE4_3A = 164,
    DC_ID_POPCNT = 165,
    DC_ID_RDTSCP = 166,
    DC_ID_XRSTOR = 167,
    DC_ID_CLFLUSH = 168,
    DC_ID_VZEROALL = 169,
    DC_ID_RDWRFSGSBASE = 170,
    DC_ID_RDRAND = 171,
    DC_ID_XSAVEOPT = 172,
    DC_INSTR_COUNT = 173,
};

// Check-flag bits: what the decoder verifies before the handler runs.
enum DcCheckFlags : u32 {
    DC_CHK_LOCKABLE = 0x1,        // LOCK allowed, with a memory operand among the first two
    DC_CHK_REPEATABLE = 0x2,      // repeated string: RIP advances when the repetition is done
    DC_CHK_MEMORY_FORM = 0x4,     // ModRM.mod = 3 is #UD
    DC_CHK_V86_CPL0 = 0x80,
    DC_CHK_PROT_CPL0 = 0x100,
    DC_CHK_NOT_REAL_V86 = 0x200,  // #UD in real and virtual-8086 mode
    DC_CHK_NOT_V86 = 0x400,       // #GP in virtual-8086 mode
    DC_CHK_PROT_IOPL = 0x800,     // CPL <= IOPL in protected and long mode
    DC_CHK_V86_IOPL_CPL = 0x1000, // CPL <= IOPL in virtual-8086 mode
    DC_CHK_V86_IOPL3 = 0x2000,    // IOPL = 3 in virtual-8086 mode
    DC_CHK_LONG_MODE = 0x4000,    // #UD unless EFER.LMA
};

// Translator attribute bits the decoder itself interprets.
enum DcAttrFlags : u32 {
    DC_ATTR_SEGREG_TEST = 0x20,
    DC_ATTR_CANCELLABLE = 0x100,
    DC_ATTR_OPCODE_EXT = 0x400,
    DC_ATTR_BIT3 = 0x8,
};

struct DcInstrIdEntry {
    u32 uId;
    DcInstrHandler pfnHandler;
    const char* pszMnemonic;
    u32 uAttributes;
    u32 uCheckFlags;
    u32 uCost;
};

extern const DcInstrIdEntry g_DcInstrIdTable[DC_INSTR_COUNT];

// Nonzero when condition (low 8 bits; the x86 condition numbers 0-15)
// holds for the flags; conditions 16 and above never hold.
u32 TestCondition(u32 condition, u64 rflags);

} // namespace Mon
