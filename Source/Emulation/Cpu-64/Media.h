// MMX, SSE and AVX instructions of the 0F, 0F 38 and 0F 3A maps: static
// tables that know every supported form, the rules that decide whether a
// form may run, and the routes that run a re-encoded copy of it on the host.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct DcInstruction;

// Runs an accepted instruction; size is the memory operand's in bytes.
using MediaRoute = void (*)(DcInstruction* instr, u64 size);

struct MediaTableEntry {
    u64 uFlags;                // MediaEntryFlag and the feature code
    MediaRoute pfnRoute;
    const char* pszMnemonic;   // with a leading "v" when a VEX form exists
    u64 uMemSize;
};

// Feature codes (bits 0-11 of the flags).
constexpr u64 MEDIA_CODE_MASK = 0xFFF;
constexpr u64 MEDIA_MMX = 1;
constexpr u64 MEDIA_SSE = 10;
constexpr u64 MEDIA_SSE2 = 11;
constexpr u64 MEDIA_SSE3 = 12;
constexpr u64 MEDIA_SSSE3 = 13;
constexpr u64 MEDIA_SSE41 = 14;
constexpr u64 MEDIA_SSE42 = 15;
constexpr u64 MEDIA_AVX = 16;
constexpr u64 MEDIA_AES = 17;
constexpr u64 MEDIA_PCLMUL = 18;
constexpr u64 MEDIA_F16C = 19;

enum MediaEntryFlag : u64 {
    MEDIA_VEX_L0 = 0x1000,          // VEX.L must be 0
    MEDIA_NO_MEM = 0x2000,          // no memory form
    MEDIA_NO_VEX = 0x4000,
    MEDIA_W0 = 0x8000,              // REX.W and VEX.W must be 0
    MEDIA_VEX_L1 = 0x10000,         // VEX.L must be 1
    MEDIA_ONLY64 = 0x20000,         // VEX form only in 64-bit code
    MEDIA_ALIGNED = 0x40000,        // memory operands 16-byte (VEX.L = 1: 32-byte) aligned
    MEDIA_MEM_ONLY = 0x80000,       // memory operand mandatory
    MEDIA_NO_VVVV = 0x100000,       // VEX.vvvv must be 1111
    MEDIA_NO_66_REG = 0x200000,     // a VEX register form with 66 is refused
    MEDIA_VVVV_NO_MEM = 0x400000,   // with VEX.vvvv used the memory form is refused
    MEDIA_FIXED_SIZE = 0x800000,    // the memory size stays the entry's with VEX.L = 1
    MEDIA_SWAP = 0x1000000,         // operands 0 and 1 are exchanged before the route
};

constexpr u32 MEDIA_0F_ROWS = 118;

struct MediaTables {
    MediaTableEntry a0F[MEDIA_0F_ROWS][4];   // by media identifier; no prefix, 66, F2, F3
    MediaTableEntry a0F38[256][2];           // by opcode; without and with 66
    MediaTableEntry a0F3A[256];              // by opcode
};
extern const MediaTables g_MediaTables;

// The checks; the state instructions use the first two as well.
void MmxCheckException();
void SseCheckException(u32 level);
void MediaVexCheck(const DcInstruction* instr, u64 flags);

// The mnemonic of the media instruction a record holds; "" when its
// encoding is not in the tables.
const char* MediaInstrName(const DcInstruction* instr);

// The route of empty entries: #UD.
void UnknownMediaInstruction(DcInstruction* instr, u64 size);

// Access modes of MediaEmulation: how the copy names its memory and general
// register operands and what moves before and after it runs.
enum MediaAccessMode : u32 {
    MEDIA_MODE_AS_DECODED = 0,
    MEDIA_MODE_MASK_MOVE = 1,       // implicit DS:rDI operand through the buffer at RDI
    MEDIA_MODE_STR_REG = 2,         // RAX and RDX in, RCX out
    MEDIA_MODE_GPR_RM_OUT = 3,      // rm = RAX, written to operand 0
    MEDIA_MODE_GPR_REG_OUT = 4,     // reg = EAX, written to operand 0
    MEDIA_MODE_GPR_RM_IN = 5,       // rm = RAX, read from operand 1
    MEDIA_MODE_LOAD = 6,            // memory operand 1 through the buffer at RCX
    MEDIA_MODE_STR_LOAD = 7,        // as 6 with RAX in and RCX out
    MEDIA_MODE_STORE = 8,           // memory operand 0 through the buffer at RCX, written back
    MEDIA_MODE_STR_LOAD0 = 9,       // memory operand 0 read only, RAX in and RCX out
    MEDIA_MODE_LOAD_GPR_OUT = 10,   // reg = EAX, memory operand 1 at RCX, EAX to operand 0
    MEDIA_MODE_EXTRACT_REG = 15,    // as 3
};

// Executes the instruction on the host as a re-encoded copy.
void MediaEmulation(DcInstruction* instr, u64 size, u32 mode);

// The entry routes.
void MediaRouteDefault(DcInstruction* instr, u64 size);
void MediaRouteStore(DcInstruction* instr, u64 size);
void MediaRouteExtract(DcInstruction* instr, u64 size);
void MediaRouteCvtToGpr(DcInstruction* instr, u64 size);
void MediaRouteInsertWord(DcInstruction* instr, u64 size);
void MediaRouteMaskMove(DcInstruction* instr, u64 size);
void MediaRouteShiftImm(DcInstruction* instr, u64 size);
void MediaRouteMoveMask(DcInstruction* instr, u64 size);
void MediaRouteMovdStore(DcInstruction* instr, u64 size);
void MediaRouteMovdLoad(DcInstruction* instr, u64 size);
void MediaRouteStrCmpExplicit(DcInstruction* instr, u64 size);
void MediaRouteStrCmpImplicit(DcInstruction* instr, u64 size);
void MediaRouteInsertByte(DcInstruction* instr, u64 size);
void MediaRouteSsse3(DcInstruction* instr, u64 size);
void MediaRouteExtractDword(DcInstruction* instr, u64 size);
void MediaRouteCvtPh2Ps(DcInstruction* instr, u64 size);
void MediaRouteCvtPs2Ph(DcInstruction* instr, u64 size);

} // namespace Mon
