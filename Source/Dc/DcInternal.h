// What the decoder's sources share among themselves: the decode steps, the
// static opcode table with its 64-bit patch entries, and the tables the
// byte decoder and operand resolution read.
#pragma once

#include "Dc/Dc.h"

namespace Mon {

// Decode steps (DcDecode.cpp).
void DcStepInvalid(DcInstruction* instr, DcContext* ctx);
void DcStepOpcode(DcInstruction* instr, DcContext* ctx);
void DcStepLock(DcInstruction* instr, DcContext* ctx);
void DcStepRepeat(DcInstruction* instr, DcContext* ctx);
void DcStepSegment(DcInstruction* instr, DcContext* ctx);
void DcStepOpSize(DcInstruction* instr, DcContext* ctx);
void DcStepAddrSize(DcInstruction* instr, DcContext* ctx);
void DcStepRex(DcInstruction* instr, DcContext* ctx);
void DcStepEscape0F(DcInstruction* instr, DcContext* ctx);
void DcStepGroup(DcInstruction* instr, DcContext* ctx);
void DcStepGroupMember(DcInstruction* instr, DcContext* ctx);
void DcStepMemoryMember(DcInstruction* instr, DcContext* ctx);
void DcStepCondition(DcInstruction* instr, DcContext* ctx);
void DcStepX87(DcInstruction* instr, DcContext* ctx);
void DcStepThirdByte(DcInstruction* instr, DcContext* ctx);
void DcStepMovImm(DcInstruction* instr, DcContext* ctx);
void DcStepMoffs(DcInstruction* instr, DcContext* ctx);
void DcStepEnter(DcInstruction* instr, DcContext* ctx);
void DcStepFarPtr(DcInstruction* instr, DcContext* ctx);
void DcStep0F77(DcInstruction* instr, DcContext* ctx);
void DcStep0F01(DcInstruction* instr, DcContext* ctx);
void DcStep0FAE(DcInstruction* instr, DcContext* ctx);
void DcStep0FC7(DcInstruction* instr, DcContext* ctx);
void DcStepVex(DcInstruction* instr, DcContext* ctx);

// The walk over the bytes already in the context's window, for code whose
// default operand and address size is mode (DcDecode.cpp).
void DcDecodeWindow(DcInstruction* instr, DcContext* ctx, u64 address, u32 mode);

// The static tables (DcOpcodeTable.cpp).
struct DcOpcodeTableImage {
    DcOpcodeEntry a[DC_OPCODE_ENTRIES];
};
extern const DcOpcodeTableImage g_DcStaticOpcodeTable;
// The same with the 64-bit code entries in place, for the decode core.
extern const DcOpcodeTableImage g_DcStaticOpcodeTable64;
// Map-0 entries 40-4F and 63 for 64-bit code: a REX prefix and MOVSXD.
extern const DcOpcodeEntry g_DcRexEntry;
extern const DcOpcodeEntry g_DcMovsxdEntry;
// The entries that stand for register forms whose identifier a step
// substitutes, so that their operands are those of the register form.
extern const DcOpcodeEntry g_DcNoOperandEntry;        // the 0F 01 register forms, the fences
extern const DcOpcodeEntry g_DcMonitorEntry;          // MONITOR: DS:rAX
extern const DcOpcodeEntry g_DcFsGsBaseEntry;         // RD/WR FS/GS BASE: Ey

// By opcode byte: bit 0 valid with VEX in map 0F, bit 1 in 0F 38, bit 2 in 0F 3A.
struct DcVexValidImage {
    u8 a[256];
};
extern const DcVexValidImage g_DcVexValid;

// Operand resolution of the context's record just decoded from guest code:
// what the registers do not change is taken from the kept decode after its
// first resolution (DcDecode.cpp).
void DcResolveDecodedOn(DcInstruction* instr, u32 vcpu);
// The checks made before execution pass for the resolved record whatever
// the privilege level and processor mode (the code mode aside, which the
// kept decode is chosen by): the kept record then skips them.
bool DcChecksPassInAnyMode(const DcInstruction* instr, bool is64);
// The effective address and the memory operands' offsets of a resolved
// record, again from the registers (DcOperand.cpp).
void DcResolveAddressesOn(DcInstruction* instr, u32 vcpu);

// A record's ModRM memory form as a sum: base + (index << scale) +
// displacement, truncated by the mask, as the effective-address
// calculators form it. A kept record forms its addresses again from this,
// with the two registers read directly.
constexpr u8 DC_NO_GPR = 0xFF;
struct DcAddressForm {
    u64 uDisp;     // sign-extended; for an address relative to RIP the whole address
    u64 uMask;     // of the address size
    u8 uBase;      // general register number, DC_NO_GPR for none
    u8 uIndex;
    u8 uScale;     // shift of the index
};
// The form of a resolved record whose every memory operand takes the ModRM
// effective address; false for any other record (no ModRM memory form, or a
// memory operand at rSI, rDI, rAX or moffs) (DcOperand.cpp).
bool DcDescribeAddress(const DcInstruction* instr, bool is64, DcAddressForm* form);

// Operand resolution of one descriptor against a VCPU's registers
// (DcOperand.cpp).
u32 DcResolveOperandOn(DcInstruction* instr, const DcOperandDescriptor* desc, DcOperand* op, u32 vcpu);
// General register n of a VCPU (RAX first), as address formation reads it:
// defined beside the VCPU's registers.
u64 DcGuestGpr(u32 vcpu, u32 n);
// One operand as printed, for 64-bit code or not (DcPrint.cpp).
void DcPrintOperandFor(const DcInstruction* instr, bool code64, const DcOperand* op, const DcOperandDescriptor* desc,
                       char* text, u32 size);

// "kernel.emu_instr_print": log every emulated instruction.
extern u32 g_DcPrintInstr;

constexpr u32 DC_MAP1 = 256;
constexpr u32 DC_GROUP_MAP = 512;

} // namespace Mon
