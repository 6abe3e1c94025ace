// The high-memory access stubs: guest accesses into the frames window or
// through a guest GS, rewritten to go through the monitor's GS once the
// addressed cache page is lent to the guest. The absolute kinds serve
// addresses known at translation; himem.access and himem.branch serve the
// sites recorded from the guest's faults there.
#pragma once

#include "MonTypes.h"
#include "Std/List.h"

namespace Mon {

struct DcInstruction;

// One access form the general kinds rewrite: rows sorted by (id, opcode).
struct __attribute__((packed)) ReHiMemForm {
    u16 uInstrId;
    u8 uOpcode;                 // the last opcode byte
    u8 uFlags;                  // RE_HIMEM_FORM_*
    u8 uExtra;                  // ModRM.reg of a group opcode, 0x0F for a two-byte opcode
    u8 uZero;
};
static_assert(sizeof(ReHiMemForm) == 6, "form row");

constexpr u8 RE_HIMEM_FORM_MEM_OP1 = 0x01;      // the memory operand is operand 1
constexpr u8 RE_HIMEM_FORM_TWO_BYTE = 0x02;
constexpr u8 RE_HIMEM_FORM_GROUP = 0x04;        // ModRM.reg is the extra byte
constexpr u8 RE_HIMEM_FORM_REG = 0x08;          // a register operand besides the memory one
constexpr u8 RE_HIMEM_FORM_REG_WRITTEN = 0x10;

constexpr u32 RE_HIMEM_FORMS = 40;
extern const ReHiMemForm g_ReHiMemForms[RE_HIMEM_FORMS];

// One recorded fault site.
struct ReHiMemSite {
    u64 uAddress;               // guest linear address of the instruction
    ListLink Link;              // in its bucket
    u16 uForm;                  // row of g_ReHiMemForms
    u8 bKept;
    u8 uLength;
    u32 cFaults;
};
static_assert(sizeof(ReHiMemSite) == 32, "site record");

constexpr u32 RE_HIMEM_BUCKETS = 32;
constexpr u8 RE_LIST_HIMEM_SITES = 34;
// Faults at one site after which all translations are made again.
constexpr u32 RE_HIMEM_FLUSH_FAULTS = 30000;

// The row of (id, opcode byte); -1 when none.
i32 ReHiMemFindForm(u32 instrId, u8 opcode);
// The recorded site of an instruction, moved to the head of its bucket;
// null when none.
ReHiMemSite* ReHiMemFindSite(const DcInstruction* instr);
// The guest instruction at CS:EIP with its operands resolved; null when
// it cannot be decoded.
DcInstruction* ReHiMemDecodeAtRip();
void ReHiMemSitesInit();
void ReHiMemSitesOnFlush();
void ReHiMemSitesFree();

// The instruction's last opcode byte and its ModRM byte.
u8 ReHiMemOpcode(const DcInstruction* instr);
u8 ReHiMemModRm(const DcInstruction* instr);
// Prefixes the stubs cannot carry: REP, REPNE, LOCK, address size.
bool ReHiMemPrefixRefused(const DcInstruction* instr);
// The current base of guest segment `seg` (0 ES .. 5 GS).
u64 ReHiMemSegBase(u32 seg);

// Matcher predicates.
u32 ReHiMemReadMatch(const DcInstruction* instr);
u32 ReHiMemWriteMatch(const DcInstruction* instr);
u32 ReHiMemXorMatch(const DcInstruction* instr);
u32 ReHiMemPushMatch(const DcInstruction* instr);
u32 ReHiMemAccessMatch(const DcInstruction* instr);
u32 ReHiMemBranchMatch(const DcInstruction* instr);

} // namespace Mon
