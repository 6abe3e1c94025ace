// The instruction decoder: the decoded-instruction record, the per-VCPU
// decoder context, the table-driven byte decoder, operand resolution and
// access, the decode entry points with their checks, and the printer.
#pragma once

#include "MonTypes.h"
#include "GuestFault.h"
#include "SegRegs.h"

namespace Mon {

struct DcInstruction;
struct DcContext;
struct DcOpcodeEntry;
struct PhyCacheElement;

enum DcOperandKind : u8 {
    DC_OPERAND_REGISTER = 1,
    DC_OPERAND_MEMORY = 2,
    DC_OPERAND_IMMEDIATE = 3,
};

enum DcRegClass : u32 {
    DC_REG_GENERAL = 0,
    DC_REG_CONTROL = 1,
    DC_REG_DEBUG = 2,
    DC_REG_XMM = 3,
    DC_REG_MMX = 4,
    DC_REG_SEGMENT = 5,
    DC_REG_YMM = 6,
};

struct DcOperand {
    u8 uKind;            // DcOperandKind
    u8 uSize;            // bytes; for an immediate the encoded size (1 for a constant)
    u8 uReg;             // 0-15 within its class, REX-extended
    u32 uRegClass;       // DcRegClass
    u64 uValue;          // immediate as encoded, zero-extended, or the constant
    u64 uSignedValue;    // the immediate sign-extended from its encoded size
    u32 bSigned;         // 1 when uSignedValue is the operand's value
    u8 uSegment;         // SegRegIndex of a memory operand
    u64 uOffset;         // offset of a memory operand within its segment
};

enum DcStatus : u8 {
    DC_STATUS_MAP0 = 0,
    DC_STATUS_MAP1 = 1,
    DC_STATUS_GROUP = 2,
    DC_STATUS_NO_BYTES = 4,    // fetch failed or more bytes were needed than fetched
    DC_STATUS_INVALID = 5,     // #UD
    DC_STATUS_DECODED = 101,
    DC_STATUS_RESOLVED = 102,
};

// Operand-size and address-size codes.
enum DcSizeCode : u8 {
    DC_SIZE_16 = 1,
    DC_SIZE_32 = 2,
    DC_SIZE_64_DEFAULT = 3,    // 64-bit code without REX.W (addresses: 64-bit)
    DC_SIZE_64 = 4,            // REX.W or VEX.W
};

// Bytes of an address-size or operand-size code (16-, 32-, 64-bit).
inline u32 DcCodeBytes(u32 sizeCode) { return sizeCode == DC_SIZE_16 ? 2 : sizeCode == DC_SIZE_32 ? 4 : 8; }

// Repeat byte, low nibble.
constexpr u8 DC_REP_NONE = 0;
constexpr u8 DC_REP_NE = 2;
constexpr u8 DC_REP_E = 3;
// Prefix byte.
constexpr u8 DC_PFX_OPSIZE = 0x1;
constexpr u8 DC_PFX_ADDRSIZE = 0x2;
constexpr u8 DC_PFX_HINT_MASK = 0xC;
// Lock byte.
constexpr u8 DC_LOCK_X87_MASK = 0x7;
constexpr u8 DC_LOCK_PREFIX = 0x8;
constexpr u8 DC_LOCK_COUNT_ONE = 0x10;
// Form byte.
constexpr u8 DC_FORM_SEGMENT = 0x2;
constexpr u8 DC_FORM_VEX = 0x4;
constexpr u8 DC_FORM_VEX3 = 0x8;
// REX bits (also set by the VEX step).
constexpr u8 DC_REX_B = 0x1;
constexpr u8 DC_REX_X = 0x2;
constexpr u8 DC_REX_R = 0x4;
constexpr u8 DC_REX_W = 0x8;

// The fields before aOperands start every decode at zero (DcClearRecord);
// the operands are filled whole by resolution and abBytes up to uLength.
struct DcInstruction {
    u64 uAddress;                // linear address of the first byte
    u8 uOperandCount;
    u8 uRepeat;                  // bits 0-3 repeat prefix, bits 4-7 count-register width
    u8 uPrefixes;                // 66, 67, branch hint, condition number in bits 4-7
    u8 uLock;                    // x87 opcode bits, LOCK, prefix count in bits 4-7
    u8 uForm;                    // segment override seen, VEX, three-byte VEX
    u8 uLength;
    u8 uOpSize;                  // DcSizeCode
    u8 uAddrSize;                // DcSizeCode (1-3)
    u16 uInstrId;                // DcInstrId
    u16 uReAttributes;           // written by the code translator only
    u8 uRex;
    u8 uSib;
    u8 uVex1;
    u8 uVex2;
    u8 uModRm;
    u8 uOpcode;
    const DcOpcodeEntry* pOpcodeEntry;
    u8 uSegment;                 // SegRegIndex of the override, SEG_NONE for none
    u64 uImm1;
    u8 uImm1Size;
    u64 uImm2;
    u64 uEffAddr;
    u32 uDisp32;
    u16 uDisp16;
    u8 uDisp8;
    u8 uDispSize;
    u8 uStatus;                  // DcStatus
    u8 bModeFree;                // the checks before execution depend on nothing but the decode
    DcOperand aOperands[3];
    u8 abBytes[16];
};

// Readies a record for a decode: the fields the decoder reads before it
// writes them are zero, and no operand is left from an earlier instruction.
inline void DcClearRecord(DcInstruction* instr)
{
    constexpr u32 words = __builtin_offsetof(DcInstruction, aOperands) / sizeof(u64);
    static_assert(__builtin_offsetof(DcInstruction, aOperands) % sizeof(u64) == 0);
    u64* p = reinterpret_cast<u64*>(instr);
    for (u32 i = 0; i < words; i++)
        p[i] = 0;
    for (DcOperand& op : instr->aOperands)
        op.uKind = 0;
}

inline u32 DcModRmMod(const DcInstruction* i) { return i->uModRm >> 6; }
inline u32 DcModRmReg(const DcInstruction* i) { return (i->uModRm >> 3) & 7; }
inline u32 DcModRmRm(const DcInstruction* i) { return i->uModRm & 7; }

// A decode step: consumes the context's current byte for the record.
using DcDecodeStep = void (*)(DcInstruction* instr, DcContext* ctx);

struct DcOperandDescriptor;

// One entry of the opcode table (three maps of 256: one-byte opcodes, 0F
// opcodes, group members by group x 8 + ModRM.reg).
struct DcOpcodeEntry {
    u64 uFlags;
    DcDecodeStep pfnStep;
    const DcOperandDescriptor* apOperands[3];
};
MON_CHECK_SIZE(DcOpcodeEntry, 40);

constexpr u32 DC_OPCODE_ENTRIES = 768;

// DcOpcodeEntry flags.
constexpr u64 DC_OPF_MODRM = 0x1;
constexpr u32 DC_OPF_IMM_SHIFT = 1;            // 0 none, 1 byte, 2 word, 3 word or dword by operand size
constexpr u32 DC_OPF_GROUP_SHIFT = 3;          // group entries: group number
constexpr u32 DC_OPF_EXT_SHIFT = 8;            // attribute extension bits 8-20, or the media index
constexpr u64 DC_OPF_EXT_MASK = 0x1FFFull << DC_OPF_EXT_SHIFT;
constexpr u64 DC_OPF_NO64 = 1ull << 21;
constexpr u32 DC_OPF_ID_SHIFT = 22;

constexpr u32 DcOpcodeEntryId(const DcOpcodeEntry* e) { return (u32)(e->uFlags >> DC_OPF_ID_SHIFT) & 0x3FF; }
inline u32 DcOpcodeEntryMediaIndex(const DcOpcodeEntry* e) { return (u32)(e->uFlags >> DC_OPF_EXT_SHIFT) & 0xFFF; }

// Operand descriptor kinds.
enum DcDescKind : u32 {
    DC_DESC_REG = 1,         // ModRM.reg, or the fixed register in uRegSpec
    DC_DESC_MEM = 2,         // memory only
    DC_DESC_IMM = 3,         // immediate 1, or a constant
    DC_DESC_MODRM_RM = 4,    // register when mod = 3, else memory
    DC_DESC_IMM2 = 5,
    DC_DESC_SIMM = 6,        // immediate 1 sign-extended
    DC_DESC_OPREG = 7,       // the opcode's register number, REX.B-extended
};

// Addressing forms of memory descriptors (low bits of uRegSpec).
enum DcMemForm : u8 {
    DC_MEM_MODRM = 1,
    DC_MEM_MOFFS = 2,
    DC_MEM_RAX = 3,          // DS:rAX, segment overridable
    DC_MEM_RSI = 4,          // DS:rSI, segment overridable
    DC_MEM_RDI_ES = 5,       // ES:rDI, never overridden
    DC_MEM_RDI = 6,          // DS:rDI, segment overridable
};

constexpr u32 DC_DESCF_FIXED = 1;      // kind 1: the register number in uRegSpec
constexpr u32 DC_DESCF_CONSTANT = 3;   // kind 3: a constant

struct DcOperandDescriptor {
    u32 uKind;           // DcDescKind
    u8 uSizeCode;        // row of the size table
    u8 uRegSpec;         // bits 0-3 register number or addressing form, bits 4-6 register class
    u16 uConstHigh;      // with the two bytes before it, the 32-bit value of a constant
    u32 uFlags;
};

inline u32 DcDescConstant(const DcOperandDescriptor* d)
{
    return (u32)d->uSizeCode | (u32)d->uRegSpec << 8 | (u32)d->uConstHigh << 16;
}

// Size table rows.
enum DcSizeRow : u8 {
    DC_SZ_B = 0x01,
    DC_SZ_W = 0x02,
    DC_SZ_D = 0x04,
    DC_SZ_Z = 0x06,
    DC_SZ_Q = 0x08,
    DC_SZ_Y = 0x0C,
    DC_SZ_V = 0x0E,
    DC_SZ_X = 0x10,
    DC_SZ_VS = 0x20,
    DC_SZ_N = 0x24,
};

// Operand size in bytes for a size code and an operand-size code; 0 for a
// row the table does not have.
u32 DcSizeFromCode(u32 sizeCode, u32 opSizeCode);

// The decoder flags of a decode (DcContext::uFlags).
constexpr u32 DC_FLAG_EMULATED_ACCESS = 0x1;
constexpr u32 DC_FLAG_MEASURE = 0x2;
constexpr u32 DC_FLAG_NO_CHECKS = 0x4;
constexpr u32 DC_FLAG_FAST_PATH = 0x8;

// Fetch sources.
enum DcFetchSource : u32 {
    DC_FETCH_GUEST = 0,        // guest linear memory, the direct reader
    DC_FETCH_GUEST_MAPPED = 1, // guest linear memory, the monitor's mapping of guest pages
    DC_FETCH_MONITOR = 2,      // monitor memory
    DC_FETCH_DECODE_ASSIST = 3,// the bytes AMD-V captured in the VMCB
};

constexpr u32 DC_FETCH_WINDOW = 16;

struct DcContext {
    const u32* const* ppReContext;   // the translator's mode record while it decodes, else null
    DcInstruction* pCurInstr;        // the instruction being executed
    // Read once per instruction by the executor, for the handlers: RFLAGS
    // as the instruction found them, and RIP past it as the executor wrote
    // it before the handler (not for a repeated string instruction).
    u64 uRflags;
    u64 uNextRip;
    u32 uRepeatDone;                 // a repeated string instruction finished
    u32 uFlags;                      // DC_FLAG_* of the current decode
    u32 b64BitCode;                  // the opcode table copy is patched for 64-bit code
    DcInstruction Instr;
    u8 abFetch[DC_FETCH_WINDOW];
    u8 uPos;                         // next byte of abFetch to consume
    u8 uCount;                       // valid bytes in abFetch
    u8 uCurByte;                     // the byte the next step dispatches on
    u64 uFetchAddr;
    GuestFaultInfo Fault;
    const DcOpcodeEntry* pOpcodeTable; // this VCPU's copy of the opcode table
    // The guest page the last fetches read: its linear page ORed with the
    // fetch rights (DC_NO_CODE_PAGE for none), its guest-physical page, and
    // the g_DcCodePageEpoch it was taken in, and the page cache's element
    // that maps it. The bytes themselves are read through that mapping on
    // every fetch, so writes to the page are seen.
    u64 uCodeTag;
    u32 uCodePage;
    u32 uCodeEpoch;
    const PhyCacheElement* pCodeElement;
};

extern DcContext g_DcContext[MAX_VCPUS];

constexpr u64 DC_NO_CODE_PAGE = ~0ull;
// Moves on whenever every VCPU's code page has to go: A20, page handlers.
extern u32 g_DcCodePageEpoch;
// Forgets the VCPU's code page: its translation may have changed (CR3,
// paging mode, a flush of the translation cache).
inline void DcDropCodePage(u32 vcpu) { g_DcContext[vcpu].uCodeTag = DC_NO_CODE_PAGE; }
// Forgets every VCPU's code page.
inline void DcDropCodePages() { __atomic_add_fetch(&g_DcCodePageEpoch, 1, __ATOMIC_RELEASE); }

// The decode core, which reads no VCPU: the code mode is the default
// operand and address size of the code.
enum DcCodeMode : u8 {
    DC_CODE_16 = DC_SIZE_16,
    DC_CODE_32 = DC_SIZE_32,
    DC_CODE_64 = DC_SIZE_64_DEFAULT,
};
// The code segment one instruction runs under, and the rights of its
// fetch, read once for it by the emulation entry (DcReadCodeState,
// DcCodePage.h).
struct DcCodeState {
    u32 uMode;       // DcCodeMode
    u32 uLimit;      // the code segment's limit in bytes
    u64 uBase;
    u32 uFetchAccess;
};

// Decodes one instruction at the address from the count bytes given (up
// to DC_FETCH_WINDOW are read); returns the record's status.
u32 DcDecodeCode(const u8* bytes, u32 count, u64 address, u32 mode, DcInstruction* instr);
// Resolves the operands of a record the core decoded, with the general
// registers given (by number, RAX first).
u32 DcResolveOperandsWith(DcInstruction* instr, u32 mode, const u64* gprs);
// Prints a resolved record: the code mode and the base of each segment
// register (by SegRegIndex) given.
void DcPrintCode(const DcInstruction* instr, u32 mode, const u64* segBases, char* text, u32 size);

// Opcode table and byte decoder.
u32 DcInit();
void DcSetCodeMode(u32 is64, u32 vcpu);
const char* DcInstrName(const DcInstruction* instr);
void DcDecodeBytes(DcInstruction* instr, u64 address, u32 source);
void DcDecodeBytesOn(DcInstruction* instr, u64 address, u32 source, u32 vcpu);

// Instruction fetch.
u32 DcFetchBytes(void* dst, u64 address, u32 count, u32 source, GuestFaultInfo* fault);
u32 DcFetchBytesOn(void* dst, u64 address, u32 count, u32 source, GuestFaultInfo* fault, u32 vcpu);

// The next count bytes of the fetch window. When they are not all there the
// status becomes DC_STATUS_NO_BYTES and the bytes returned are harmless ones
// inside the window, read up to 8 at a time.
inline const u8* DcFetchCursor(DcContext* ctx, u32 count, u8* status)
{
    if (MON_UNLIKELY(ctx->uPos + count > ctx->uCount)) {
        *status = DC_STATUS_NO_BYTES;
        return ctx->abFetch + 8;
    }
    const u8* p = ctx->abFetch + ctx->uPos;
    ctx->uPos = (u8)(ctx->uPos + count);
    return p;
}

// Entry points and checks.
u32 DcDecodeInstruction(u64 address, DcInstruction** out, u32 resolve, u32 source, u32 flags);
u32 DcResolveOperands(DcInstruction* instr);
// The same for the VCPU the caller has already looked up.
u32 DcResolveOperandsOn(DcInstruction* instr, u32 vcpu);
u16 DcGetInstrFlags(DcInstruction* instr);
u32 DcDecodeAndExecute(u64 address, u32 reason, GuestFaultInfo* fault, u32 source, u32 flags);
// The same on the given VCPU, the current one, under the code segment as
// read for the instruction: the emulation entry looks both up once.
u32 DcDecodeAndExecuteOn(u32 vcpu, const DcCodeState* code, u64 rip, u64 address, u32 reason,
                         GuestFaultInfo* fault, u32 source, u32 flags);
void DcExecuteDecoded(DcInstruction* instr, u32 reason);
u32 DcDisassembleToText(u64 address, u32 source, char* text, u32 size);
u32 DcLockCheck(const DcInstruction* instr);
u32 DcModCheck(const DcInstruction* instr);
u32 DcMode64Check(const DcInstruction* instr);
u32 DcVerifyMode(const DcInstruction* instr, u32* vector);
u32 DcCheckSse(u32 level);
u32 DcCheckSsse3();
u32 DcCheckMmx();
void DcInstrTraceFormat(u64 packed, u64 address);

// Operand resolution and access.
u32 DcResolveOperand(DcInstruction* instr, const DcOperandDescriptor* desc, DcOperand* op);
u64 DcArgRead(const DcOperand* op);
u64 DcArgReadSigned(const DcOperand* op);
void DcArgWrite(const DcOperand* op, u64 value);

// Printer.
void DcPrintInstruction(const DcInstruction* instr, char* text, u32 size);
void DcPrintOperand(const DcInstruction* instr, const DcOperand* op, const DcOperandDescriptor* desc, char* text,
                    u32 size);
const char* DcPrintRegName(u32 key, u32 hasRex);
void (DcPrintAppend)(char** cursor, u32* remaining, const char* fmt, ...);

// Code-pattern fast paths: known guest byte sequences whose whole effect
// is carried out at once. A pattern's children are tried at the RIP its
// handler leaves.
struct DcFastPattern;
// 1 done (RIP moved past the pattern), 0 declined (nothing changed).
using DcFastHandler = u32 (*)(u32 vcpu, const DcFastPattern* pattern);
struct DcFastPattern {
    u32 uLength;                         // bytes compared, at most 64
    DcFastHandler pfnHandler;
    DcFastPattern* const* ppChildren;    // null-terminated, or null
    const u8* pBytes;
    u32 uLongestChild;                   // computed at start-up
};
struct DcFastGroup {
    DcFastPattern* const* ppPatterns;    // null-terminated; null ends the group table
    u32 uFlagMask;                       // nonzero: tried only with DC_FLAG_FAST_PATH in it and in the flags
    u32 uLongMode;                       // tried only when the 64-bit-code state equals it
    u32 uOsType;                         // nonzero: tried only for this guest OS type
    u32 uLongest;                        // computed at start-up
};

void DcFastDecodeInit();
// Emulates the known code patterns starting at the address: 0 when at
// least one was emulated (RIP moved), 0xFFFFFFFF when none matched.
u32 DcFastEmulate(u32 vcpu, u64 address, u32 source, u32 flags);
// Tries the children at the current RIP: the matched child's result, 0
// when none matched, or the bytes left of a failed read.
u32 DcFastMatchChildren(u32 vcpu, u32 count, DcFastPattern* const* children);

} // namespace Mon

#define DcPrintAppend(cursor, remaining, fmt, ...) DcPrintAppend(cursor, remaining, "" fmt, ##__VA_ARGS__)
