// The instruction table: for every instruction identifier the decoder
// produces, the handler that emulates it, the printed mnemonic, the
// attribute bits the code translator asks for, the checks made before the
// handler runs and the cycles charged for it. Shared by the decoder, the
// emulator and the translator.
#pragma once

#include "MonTypes.h"
#include "Dc/InstrList.h"

namespace Mon {

struct DcInstruction;

using DcInstrHandler = void (*)(DcInstruction* instr);

enum DcInstrId : u16 {
#define DC_INSTR_ID(id, name, ...) DC_ID_##name = id,
    DC_INSTR_LIST(DC_INSTR_ID)
#undef DC_INSTR_ID
};

#define DC_INSTR_ONE(...) +1
constexpr u32 DC_INSTR_COUNT = 0 DC_INSTR_LIST(DC_INSTR_ONE);
#undef DC_INSTR_ONE
static_assert(DC_INSTR_COUNT == 173, "the decoder's identifiers are 0 to 172");

// Check-flag bits: what the decoder verifies before the handler runs.
enum DcCheckFlags : u32 {
    DC_CHK_LOCKABLE = 0x1,        // LOCK allowed, with a memory destination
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
    // A system instruction: CPL 0 in protected and long mode, #GP in
    // virtual-8086 mode.
    DC_CHK_SYSTEM = DC_CHK_PROT_CPL0 | DC_CHK_NOT_V86,
};
constexpr u32 DC_CHK_ALL = DC_CHK_LOCKABLE | DC_CHK_REPEATABLE | DC_CHK_MEMORY_FORM | DC_CHK_V86_CPL0 |
                           DC_CHK_SYSTEM | DC_CHK_NOT_REAL_V86 | DC_CHK_PROT_IOPL | DC_CHK_V86_IOPL_CPL |
                           DC_CHK_V86_IOPL3 | DC_CHK_LONG_MODE;

// Translator attribute bits. The decoder itself interprets OPCODE_EXT,
// SEGREG_TEST and CANCELLABLE (DcGetInstrFlags); the block builder runs an
// instruction unchanged when it has RUNS_UNCHANGED without JUMP and
// COND_JUMP; INLINE_STUB, SENSITIVE and PRIVILEGED classify it further for
// the translator.
enum DcAttrFlags : u32 {
    DC_ATTR_INLINE_STUB = 0x1,      // MOV, PUSHF/POPF and the fast system calls
    DC_ATTR_SENSITIVE = 0x2,        // unprivileged, but reads or changes state the monitor owns
    DC_ATTR_PRIVILEGED = 0x4,       // faults or exits outside ring 0 or without I/O permission
    DC_ATTR_RUNS_UNCHANGED = 0x8,
    DC_ATTR_SEGREG_TEST = 0x20,     // RUNS_UNCHANGED is added for a segment register the context names
    DC_ATTR_JUMP = 0x40,            // unconditional transfers: never run unchanged
    DC_ATTR_COND_JUMP = 0x80,       // conditional branches and loops: never run unchanged
    DC_ATTR_CANCELLABLE = 0x100,    // the translation context may drop RUNS_UNCHANGED
    DC_ATTR_OPCODE_EXT = 0x400,     // the opcode entry's attribute extension bits are ORed in
};

// The CPUID features a row may require. The decoder raises #UD for an
// instruction whose feature the guest's CPUID does not offer: the host's
// word ANDed with the guest's mask lacks the bit.
enum DcFeature : u8 {
    DC_FEAT_NONE,
    DC_FEAT_CMOV,
    DC_FEAT_POPCNT,
    DC_FEAT_RDRAND,
    DC_FEAT_3DNOW,
    DC_FEAT_CLFSH,
    DC_FEAT_COUNT,
};

// The CPUID words a feature bit is in.
enum DcFeatureWord : u8 {
    DC_CPUID_1_EDX,   // leaf 1 EDX, guest mask FEATURES_MASK
    DC_CPUID_1_ECX,   // leaf 1 ECX, guest mask EXT_FEATURES_MASK
    DC_CPUID_X1_EDX,  // leaf 0x80000001 EDX, guest mask uExtEdxMask
};

// A feature's bit and the level-1 log line of its #UD, given the host's
// word and the guest's mask.
struct DcFeatureBit {
    u8 uWord;
    u32 uBit;
    void (*pfnLogRefused)(u32 value, u32 mask);
};

extern const DcFeatureBit g_DcFeatureBits[DC_FEAT_COUNT];

struct DcInstrIdEntry {
    u32 uId;
    DcInstrHandler pfnHandler;
    const char* pszMnemonic;
    u32 uAttributes;
    u32 uCheckFlags;
    u32 uCost;
    u8 uFeature;      // DcFeature
};

extern const DcInstrIdEntry g_DcInstrIdTable[DC_INSTR_COUNT];

} // namespace Mon
