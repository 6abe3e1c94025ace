// The stub kinds: number, name, descriptor flags, template length and the
// reference kinds of the template in template order. The descriptors, the
// template build check and the statistics read this one list.
#pragma once

#include "MonTypes.h"

namespace Mon {

// ReStubType uFlags.
constexpr u32 RE_STUB_FALLS_THROUGH = 0x1;
constexpr u32 RE_STUB_ENDS_BLOCK = 0x2;
constexpr u32 RE_STUB_TWO_EXITS = 0x8;
constexpr u32 RE_STUB_DIRECT_TARGET = 0x10;
constexpr u32 RE_STUB_NOT_BLOCK_START = 0x20;

// Template length of a kind without a template.
constexpr u32 RE_STUB_NO_BODY = 0xFFFFFFFF;

// Reference kinds.
enum ReStubRefKind : u32 {
    RE_SREF_END = 0,
    RE_SREF_ZERO = 1,
    RE_SREF_GUEST_NEXT_OFF = 2,
    RE_SREF_GUEST_CURRENT = 4,
    RE_SREF_EXIT_REF = 5,
    RE_SREF_FAST_SYSCALL = 6,
    RE_SREF_FMC_REL = 7,
    RE_SREF_JCC_OPCODE = 8,
    RE_SREF_BRANCH_TAKEN = 9,
    RE_SREF_BRANCH_NEXT = 10,
    RE_SREF_CR_READ = 11,
    RE_SREF_RETURN_ADDR = 12,
    RE_SREF_TARGET_REL = 13,
    RE_SREF_IBDEST_CMP_IP = 14,
    RE_SREF_IBDEST_RESTORE_IP = 15,
    RE_SREF_IBDEST_SET_IP = 16,
    RE_SREF_IBDEST_CMP_CR3_OFF = 17,
    RE_SREF_IBDEST_MISS_REL = 18,
    RE_SREF_IBDEST_CR3_MISS_REL = 19,
    RE_SREF_IBDEST_JMP_LOCAL_OFF = 20,
    RE_SREF_OPERAND = 21,
    RE_SREF_RET_IMM = 22,
    RE_SREF_LOCAL_JMP = 24,
    RE_SREF_IB_MISS_EXIT = 25,
    RE_SREF_SREG_ACCESS = 26,
    RE_SREF_BLOCK_SLOT = 27,
    RE_SREF_IBCACHE_OFF = 28,
    RE_SREF_DATA_SLOT = 29,
    // high-memory access stubs
    RE_SREF_SEG_BASE_SLOT = 30,
    RE_SREF_SEG_BASE_NEG = 31,
    RE_SREF_GS_DISP = 32,
    RE_SREF_INSN_SLOT = 33,     // code of the template's own that the patcher may rewrite
    RE_SREF_REG_RESTORE = 34,   // high-memory access stubs
};

// The placeholder a 32-bit patch point holds in its template.
constexpr u32 RE_SREF_PLACEHOLDER = 0x53520000;

constexpr u32 RE_STUB_MAX_REFS = 10;

// X(number, enumerator suffix, name, flags, template bytes, reference kinds...)
#define RE_STUB_KIND_LIST(X) \
    X(0, PUSHF, "pushf", 0x1, 65) \
    X(1, POPF, "popf", 0x1, 88, 5, 7) \
    X(2, JMPCC, "jmp.cc", 0xa, 54, 8, 10, 9) \
    X(3, JMP16CC, "jmp16.cc", 0xa, 10, 8, 10, 9) \
    X(4, MOVFRCR, "mov.fr.cr", 0x1, 50, 11) \
    X(5, MOVTOCR, "mov.to.cr", 0x2, 70, 26, 5, 7) \
    X(6, JMPREL, "jmp.rel", 0x12, 51, 13) \
    X(7, JMP16REL, "jmp16.rel", 0x12, 3, 13) \
    X(8, LOOP, "loop", 0xa, 82, 10, 5, 7, 9, 5, 7) \
    X(9, LOOP16, "loop16", 0xa, 8, 9, 10) \
    X(10, CALLREL, "call.rel", 0x12, 56, 12, 13) \
    X(11, CALL16REL, "call16.rel", 0x12, 6, 12, 13) \
    X(12, PUSHSREG, "push.sreg", 0x1, 59) \
    X(13, CALLIND, "call.ind", 0x2, 93, 21, 12, 28) \
    X(14, JMPIND, "jmp.ind", 0x2, 88, 21, 28) \
    X(15, RET, "ret", 0x2, 75, 33, 22, 28) \
    X(16, TPRREAD, "tpr.read", 0x1, 58, 24, 21) \
    X(17, TPRWRITE, "tpr.write", 0x1, 102, 21, 5, 7) \
    X(18, ICRTEST, "icr.test", 0x1, 48) \
    X(19, SYSENTER, "sysenter", 0x2, RE_STUB_NO_BODY) \
    X(20, SYSEXIT, "sysexit", 0x2, RE_STUB_NO_BODY) \
    X(21, CRPGJMP, "cr.pg.jmp", 0x2, 51, 13) \
    X(22, CRPGB2M, "cr.pg.b2m", 0x2, 82, 4, 5, 7, 27, 29) \
    X(23, POPSREG, "pop.sreg", 0x1, 320, 5, 7) \
    X(24, MOVSREG, "mov.sreg", 0x1, 304, 26, 26, 5, 7) \
    X(25, SWCTX1, "sw.ctx1", 0x2, 63, 5, 7) \
    X(26, SWCTX2, "sw.ctx2", 0x2, 63, 5, 7) \
    X(27, RDPMC, "rdpmc", 0x1, 135, 5, 7, 6) \
    X(28, RDTSC, "rdtsc", 0x1, 62) \
    X(29, IRET, "iret", 0x2, 100, 4, 6) \
    X(30, VMCALL, "vmcall", 0x2, 63, 5, 7) \
    X(31, BSOD, "bsod", 0x1, 17, 5, 7) \
    X(32, UPDATEFS, "update.fs", 0x1, 135, 33) \
    X(33, HIMEMREAD, "himem.read", 0x1, 102, 30, 31, 24, 21, 32, 5, 7) \
    X(34, HIMEMWRITE, "himem.write", 0x1, 102, 30, 31, 21, 24, 32, 5, 7) \
    X(35, HIMEMXORRD, "himem.xor.rd", 0x1, 102, 30, 31, 24, 21, 32, 5, 7) \
    X(36, HIMEMPUSH, "himem.push", 0x1, 102, 30, 31, 24, 32, 5, 7) \
    X(37, HIMEMACCESS, "himem.access", 0x1, 166, 30, 31, 5, 7, 21, 32, 8, 24, 33, 34) \
    X(38, CLI, "cli", 0x1, 55) \
    X(39, STI, "sti", 0x1, 83, 5, 7) \
    X(40, IN8, "in.8", 0x0, 17, 5, 7) \
    X(41, IN16, "in.16", 0x0, 17, 5, 7) \
    X(42, IN32, "in.32", 0x0, 17, 5, 7) \
    X(43, MOVFROMSR, "mov.from.sr", 0x1, 54, 26) \
    X(44, HIMEMBRANCH, "himem.branch", 0x2, 154, 30, 31, 5, 7, 21, 32, 8, 12, 28) \
    X(45, WRITEGDT, "write.gdt", 0x1, 78, 33, 5, 7) \
    X(47, UNSAFE, "unsafe", 0x2, 63, 5, 7) \
    X(48, UNSAFE16, "unsafe16", 0x2, 3) \
    X(49, SYSSEG3VEC, "sysseg3.vec", 0x22, 35) \
    X(50, FMCVEC, "fmc.vec", 0x22, 31) \
    X(51, JMPIB2M, "jmp.ib2m", 0x22, 60, 28, 25, 5, 7, 5, 7) \
    X(52, JMPIDEST, "jmp.idest", 0x20, 67, 14, 15, 18, 20, 17, 16, 19, 13) \
    X(53, STAT, "stat", 0x1, 0)

enum RE_SPROTO_TYPE : u32 {
#define RE_STUB_KIND_ENUM(n, id, ...) RE_SPROTO_TYPE_##id = n,
    RE_STUB_KIND_LIST(RE_STUB_KIND_ENUM)
#undef RE_STUB_KIND_ENUM
};

// A kind's row of the list.
struct ReStubKindInfo {
    const char* szName;         // null: no such kind (46, copied guest code)
    u32 uFlags;
    u32 cbBody;                 // RE_STUB_NO_BODY: no template
    u32 cRefs;
    u8 aRefs[RE_STUB_MAX_REFS];
};

constexpr u32 RE_STUB_KINDS = 54;

struct ReStubKindTable {
    ReStubKindInfo a[RE_STUB_KINDS];
};

constexpr ReStubKindInfo ReStubKindRow(const char* name, u32 flags, u32 bytes, ReStubKindInfo refs)
{
    refs.szName = name;
    refs.uFlags = flags;
    refs.cbBody = bytes;
    while (refs.cRefs < RE_STUB_MAX_REFS && refs.aRefs[refs.cRefs])
        refs.cRefs++;
    return refs;
}

constexpr ReStubKindTable ReStubKindTableBuild()
{
    ReStubKindTable t{};
#define RE_STUB_KIND_INFO(n, id, name, flags, bytes, ...) \
    t.a[n] = ReStubKindRow(name, flags, bytes, {nullptr, 0, 0, 0, {__VA_ARGS__}});
    RE_STUB_KIND_LIST(RE_STUB_KIND_INFO)
#undef RE_STUB_KIND_INFO
    return t;
}

// The row of each kind, indexed by number.
inline constexpr ReStubKindTable g_ReStubKinds = ReStubKindTableBuild();

} // namespace Mon
