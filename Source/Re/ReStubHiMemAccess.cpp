// The high-memory access stubs: their predicates, reference patchers and
// roll handlers. A stub exits while the addressed cache page is the
// monitor's; the exit handler lends the page where it can and switches the
// stub to its direct path.
#include "Diag.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/MonStateShare.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Dc/Dc.h"
#include "Dc/InstrTable.h"
#include "Re/ReBlock.h"
#include "Re/ReCache.h"
#include "Re/ReRecov.h"
#include "Re/ReShare.h"
#include "Re/ReStat.h"
#include "Re/ReStubBranch.h"
#include "Re/ReStubHiMem.h"
#include "Re/ReTranslatorState.h"
#include "Std/Runtime.h"

// Rewrites guest accesses to high memory so that they can run from patched stubs. The Match
// functions choose the instructions, the Init functions fill the references of a placed stub, and
// the roll handlers take over when execution stops inside one, finding it through the translator's
// last recovery entry. The absolute kinds share a table of shapes and know their address when the
// stub is filled. The general kinds need a recorded fault site and compute the address at run
// time. Exit handlers patch stubs in place, so bytes written by Init are later read back as state.
#define MON_SOURCE_FILE "Re\\ReStubHiMemAccess"

namespace Mon {

namespace {

constexpr u32 SHARE_SAVED_EAX = 0x11AC;
constexpr u32 SHARE_SAVED_ECX = 0x11B4;
constexpr u32 SHARE_SEG_BASES = 0x1038;
constexpr u32 SEG_DESCR_BYTES = 40;
constexpr u8 PATH_EXIT = 0xED;          // rel8 back to the exit
constexpr u8 ADDRESS_IN_ECX = 9;        // rel32 low byte over the address move
// As x86 code these are a JAE and a NOP with a JMP. Both are two bytes in front of the same rel32,
// so swapping them changes the condition and keeps the target.
constexpr u8 JCC_LIVE[2] = {0x0F, 0x83};
constexpr u8 JCC_PLACED[2] = {0x90, 0xE9};
constexpr u32 INSN_SLOT = 8;
constexpr u32 OPERAND_SLOT = 6;
constexpr u16 ATTACH_VALUE = 4;
constexpr u32 REG_ECX = 1;
constexpr u32 REG_ESP = 4;

u32 Vcpu() { return GetCurrentVcpuNumber(); }
u32 PrefixCountOf(const DcInstruction* i) { return ReOpcodeOffset(i); }
GuestSwitchStack* Frame() { return MonState.Vcpu[Vcpu()].pGuestFrame; }
// Describes the roll being handled, so this and the helpers built on it make sense only inside a
// roll handler, not in the Match or Init functions.
const ReRecovEntry* Rolled() { return g_ReTranslator.m_pLastRecovEntry; }
u32 Kind() { return Rolled()->Kind; }
// The stub is patched through the monitor's mapping of the cache. The guest sees the same offsets
// from uGuestBase, which OwnBlockOnPage uses.
u8* RolledStub() { return reinterpret_cast<u8*>((uptr)(g_ReTranslator.Cache.uMonBase + Rolled()->CacheOffset)); }
// Takes the first reference of that sort; the result is used unchecked, so the kind must define
// one.
u8* RefIn(u8* stub, u32 kind, u32 refKind) { return stub + ReStubFindRef(ReStubGetType(kind), refKind, 0)->uOffset; }

// Fields inside stub code have no alignment, hence the byte copy here and in Get32.
void Put32(u8* at, u32 v) { memcpy(at, &v, sizeof v); }
u32 Get32(const u8* at)
{
    u32 v;
    memcpy(&v, at, sizeof v);
    return v;
}

// The GS base of translated code: this VCPU's record in the frames window.
u32 GsBase() { return MonStateShare[Vcpu()].uMonLinearSelf; }
// Offset in the share record of the segment's base; for GS (5) it is 0x1038 + 40 * 5 = 0x1100.
u32 SegSlot(u32 seg) { return SHARE_SEG_BASES + SEG_DESCR_BYTES * seg; }

// The sum wraps at 32 bits as the guest's own address does: base 0xFFFFF000 with offset 0x2000
// gives 0x1000.
u32 Linear(const DcOperand& op) { return (u32)(ReHiMemSegBase(op.uSegment) + op.uOffset); }

// A GS address the monitor's own areas hold.
bool InMonitorArea(u64 linear)
{
    const u32 vcpu = Vcpu();
    return MonZoneHolds(0, linear, vcpu) || MonZoneHolds(1, linear, vcpu);
}

// Overwrites both registers in the guest frame, so a handler that needs what the stub left in them
// must read them first, as GenRollExit does.
void RestoreEaxEcx()
{
    GuestSwitchStack* f = Frame();
    f->uEax = ReShareWord(Vcpu(), SHARE_SAVED_EAX);
    f->uEcx = ReShareWord(Vcpu(), SHARE_SAVED_ECX);
}

// Counts under the rolled entry's kind and hands the result through, so that a handler can end
// with it.
u32 CountRoll(u32 result)
{
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    return result;
}

// The rolled stub's block has a piece on the cache page of `linear`:
// lending that page would free the block that is running.
bool OwnBlockOnPage(u64 linear)
{
    const ReCacheState& c = g_ReTranslator.Cache;
    const u64 page = (linear - c.uGuestBase) / PAGE_SIZE;
    ListLink* owner = Rolled()->pOwner;
    // Without an owner the block's pieces cannot be checked, so the answer is the one that
    // prevents lending.
    if (!owner)
        return true;
    for (ListLink* l = owner->pNext; l != owner; l = l->pNext) {
        const ReRecovEntry* e = LIST_ELEMENT(l, ReRecovEntry, BlockLink);
        // Empty pieces are skipped because the last byte is found with Length - 1. A piece at
        // 0xFF0 of length 0x20 ends at 0x100F and so covers pages 0 and 1.
        if (!e->IsReference && e->Length && e->CacheOffset / PAGE_SIZE <= page &&
            (e->CacheOffset + e->Length - 1u) / PAGE_SIZE >= page)
            return true;
    }
    return false;
}

// --- the absolute kinds -------------------------------------------------------------

struct AbsoluteShape {
    u32 uKind;
    u8 aOpcodes[3];
    u8 uMemOp;                  // the memory operand
    u8 cOperands;
    // CheckShape adds 0 to 4 to it and AbsoluteInit adds 6, so the rows are spaced ten apart to
    // keep the abort numbers distinct.
    u32 uCheck;                 // the kind's first check number
};

// Kinds with a single opcode repeat it to fill the three places, which lets CheckShape compare all
// of them without a count.
const AbsoluteShape kShapes[] = {
    {RE_SPROTO_TYPE_HIMEMREAD, {0xA0, 0xA1, 0x8B}, 1, 2, 1},
    {RE_SPROTO_TYPE_HIMEMWRITE, {0xA2, 0xA3, 0x89}, 0, 2, 11},
    {RE_SPROTO_TYPE_HIMEMXORRD, {0x33, 0x33, 0x33}, 1, 2, 21},
    {RE_SPROTO_TYPE_HIMEMPUSH, {0xFF, 0xFF, 0xFF}, 0, 1, 31},
};

const AbsoluteShape& ShapeOf(u32 kind)
{
    for (const AbsoluteShape& s : kShapes)
        if (s.uKind == kind)
            return s;
    MON_ABORT("RE_PANIC@NO_NUM");
}

// The patterns admit only these shapes; anything else is a decoder fault.
void CheckShape(const AbsoluteShape& s, const DcInstruction* i)
{
    const u8 opcode = ReHiMemOpcode(i);
    if (opcode != s.aOpcodes[0] && opcode != s.aOpcodes[1] && opcode != s.aOpcodes[2])
        MON_ABORT("PANIC@12.%u(0x%hhx)", s.uCheck, opcode);
    if (i->uOperandCount != s.cOperands)
        MON_ABORT("PANIC@12.%u(%hhu)", s.uCheck + 1, i->uOperandCount);
    const DcOperand& mem = i->aOperands[s.uMemOp];
    if (mem.uKind != DC_OPERAND_MEMORY)
        MON_ABORT("PANIC@12.%u(%hhu)", s.uCheck + 2, mem.uKind);
    if (mem.uSegment > SEG_GS)
        MON_ABORT("PANIC@12.%u(%hhu)", s.uCheck + 3, mem.uSegment);
    if (s.cOperands == 2) {
        const DcOperand& reg = i->aOperands[1 - s.uMemOp];
        if (reg.uKind != DC_OPERAND_REGISTER || reg.uRegClass != DC_REG_GENERAL)
            MON_ABORT("PANIC@12.%u(%hhu)", s.uCheck + 4, reg.uKind);
    }
}

u32 AbsoluteMatch(u32 kind, const DcInstruction* i)
{
    // The shape is checked before the prefixes, so an unexpected form aborts here instead of being
    // reported as no match.
    const AbsoluteShape& s = ShapeOf(kind);
    CheckShape(s, i);
    if (ReHiMemPrefixRefused(i))
        return 0;
    const DcOperand& mem = i->aOperands[s.uMemOp];
    const u32 linear = Linear(mem);
    if (ReIsBlockCodeAddress(linear))
        return 1;
    // Outside the code cache only GS accesses qualify, and not those that hit the monitor's own
    // areas. AbsoluteInit relies on this same condition for its jump reference.
    return mem.uSegment == SEG_GS && !InMonitorArea(linear);
}

u32 AbsoluteInit(u32 kind, const ReStubRef* ref, const DcInstruction* i, u8* stub)
{
    const AbsoluteShape& s = ShapeOf(kind);
    const DcOperand& mem = i->aOperands[s.uMemOp];
    const u64 base = ReHiMemSegBase(mem.uSegment);
    const u32 linear = (u32)(base + mem.uOffset);
    u8* at = stub + ref->uOffset;
    switch (ref->uKind) {
    case RE_SREF_GS_DISP:
        // The monitor's GS base plus this displacement must give the guest address, modulo 2^32:
        // for linear 0xFFD05000 and a GS base of 0xFFC00000 it is 0x105000.
        Put32(at, linear - GsBase());
        // The operand-size prefix goes four bytes before the displacement, so the stub's layout
        // must keep a replaceable byte there.
        if (i->uPrefixes & DC_PFX_OPSIZE)
            at[-4] = 0x66;
        return 1;
    case RE_SREF_SEG_BASE_NEG:
        // The negated base added to the segment's current base gives zero only while the base is
        // unchanged; 0x7FFD0000 is stored as 0x80030000.
        Put32(at, (u32)-base);
        return 1;
    case RE_SREF_SEG_BASE_SLOT:
        Put32(at, SegSlot(mem.uSegment));
        return 1;
    case RE_SREF_OPERAND: {
        const u32 opcode = ReHiMemOpcode(i);
        // Mod 0 with rm 5 means a bare 32-bit displacement, and the guest's register goes in the
        // reg field: EDX (2) gives 0x15.
        at[0] = (u8)((i->aOperands[1 - s.uMemOp].uReg & 7) << 3 | 5);
        // The byte forms of the accumulator moves have no ModRM byte, so they become the ModRM
        // moves of the same width, 0x8A to load and 0x88 to store.
        if (opcode == 0xA0)
            at[-1] = 0x8A;
        else if (opcode == 0xA2)
            at[-1] = 0x88;
        return 1;
    }
    case RE_SREF_LOCAL_JMP:
        // An address in the code cache keeps the jump to the exit, since its page may not be lent
        // yet; AbsRollExit opens the direct path later. Other addresses need no lending, and a
        // zero rel8 falls through to the direct path at once.
        if (ReIsBlockCodeAddress(linear))
            return 1;
        if (mem.uSegment != SEG_GS || InMonitorArea(linear))
            MON_ABORT("PANIC@12.%u", s.uCheck + 6);
        *at = 0;
        return 1;
    default:
        return 0;
    }
}

u32 ReadInit(const ReStubRef* r, const DcInstruction* i, u8* s, const ReStubPlaceCtx*)
{
    return AbsoluteInit(RE_SPROTO_TYPE_HIMEMREAD, r, i, s);
}
u32 WriteInit(const ReStubRef* r, const DcInstruction* i, u8* s, const ReStubPlaceCtx*)
{
    return AbsoluteInit(RE_SPROTO_TYPE_HIMEMWRITE, r, i, s);
}
u32 XorInit(const ReStubRef* r, const DcInstruction* i, u8* s, const ReStubPlaceCtx*)
{
    return AbsoluteInit(RE_SPROTO_TYPE_HIMEMXORRD, r, i, s);
}
u32 PushInit(const ReStubRef* r, const DcInstruction* i, u8* s, const ReStubPlaceCtx*)
{
    return AbsoluteInit(RE_SPROTO_TYPE_HIMEMPUSH, r, i, s);
}

u32 AbsRollSaved() { return CountRoll(RE_RECOVER_DONE); }
u32 AbsRollFlags()
{
    ReStubRestoreSavedEax();
    return CountRoll(RE_RECOVER_DONE);
}
u32 AbsRollBorrowed()
{
    RestoreEaxEcx();
    ReStubRestoreSavedFlags();
    return CountRoll(RE_RECOVER_DONE);
}

// The exit: the instruction is emulated; when its page can be lent now,
// later executions take the direct path.
u32 AbsRollExit()
{
    const u32 kind = Kind();
    ReStatIncStub(kind, RE_STAT_EXEC);
    ReStatIncStub(kind, RE_STAT_ROLL);
    RestoreEaxEcx();
    u8* stub = RolledStub();
    u8* path = RefIn(stub, kind, RE_SREF_LOCAL_JMP);
    // The direct path is already open, so there is nothing to lend or patch.
    if (*path == 0)
        return RE_RECOVER_EMULATE;
    const DcInstruction* i = ReHiMemDecodeAtRip();
    if (!i)
        return RE_RECOVER_EMULATE;
    const DcOperand& mem = i->aOperands[ShapeOf(kind).uMemOp];
    if (mem.uKind != DC_OPERAND_MEMORY)
        return RE_RECOVER_EMULATE;
    const u64 base = ReHiMemSegBase(mem.uSegment);
    const u32 linear = (u32)(base + mem.uOffset);
    // Lending has an effect, so it comes last, after the tests that can forbid it. The path is
    // opened only once it has succeeded.
    if (!ReIsBlockCodeAddress(linear) || OwnBlockOnPage(linear) || ReCacheLendPage(linear) != RE_CACHE_OK)
        return RE_RECOVER_EMULATE;
    *path = 0;
    ReCacheAttachPage(linear, Rolled()->pOwner, ATTACH_VALUE);
    u8* disp = RefIn(stub, kind, RE_SREF_GS_DISP);
    // The displacement differs when the segment base has changed since the stub was filled. The
    // negated base depends on the same value, so both are renewed together.
    if (Get32(disp) != linear - GsBase()) {
        Put32(disp, linear - GsBase());
        Put32(RefIn(stub, kind, RE_SREF_SEG_BASE_NEG), (u32)-base);
    }
    return RE_RECOVER_EMULATE;
}

// --- himem.access and himem.branch --------------------------------------------------

const ReHiMemForm* FormOf(const DcInstruction* i)
{
    const i32 row = ReHiMemFindForm(i->uInstrId, ReHiMemOpcode(i));
    return row < 0 ? nullptr : &g_ReHiMemForms[row];
}
// The flag's value is 1, so the masked bit serves directly as the operand index, 0 or 1.
u32 MemOpOf(const ReHiMemForm* f) { return f->uFlags & RE_HIMEM_FORM_MEM_OP1; }

// The general register a register operand lives in: AH to BH are the
// second bytes of EAX to EBX.
u32 UnderlyingReg(const DcOperand& op) { return op.uSize == 1 && op.uReg >= 4 ? op.uReg - 4u : op.uReg & 7u; }

// The address travels in EAX: the guest's ECX is the instruction's own
// register operand.
bool AddressInEax(const DcInstruction* i, const ReHiMemForm* f)
{
    if (!(f->uFlags & RE_HIMEM_FORM_REG))
        return false;
    // CH counts too: as a byte register it has number 5, which maps to 1, ECX.
    return UnderlyingReg(i->aOperands[1 - MemOpOf(f)]) == REG_ECX;
}

// The bytes after the ModRM byte: SIB and displacement end at `*dispEnd`.
void OperandBytes(const DcInstruction* i, u32* modrmAt, u32* dispEnd)
{
    const u8* op = i->abBytes + PrefixCountOf(i);
    *modrmAt = PrefixCountOf(i) + (op[0] == 0x0F ? 2 : 1);
    const u8 modrm = i->abBytes[*modrmAt];
    const u32 mod = modrm >> 6, rm = modrm & 7;
    u32 at = *modrmAt + 1;
    u32 disp = mod == 1 ? 1 : mod == 2 ? 4 : 0;
    if (rm == 4) {
        // With mod 0, a SIB base of 5 means no base register but a 32-bit displacement.
        if (mod == 0 && (i->abBytes[at] & 7) == 5)
            disp = 4;
        at++;
    } else if (mod == 0 && rm == 5) {
        disp = 4;
    }
    *dispEnd = at + disp;
}

// What a recorded site must be for the general kinds to rewrite it. The
// guest may have rewritten the bytes since the fault: a register form or
// a three-operand form is no match.
bool SiteUsable(const DcInstruction* i, const ReHiMemForm* f)
{
    if (i->uOperandCount >= 3 || (ReHiMemModRm(i) >> 6) == 3 || ReHiMemPrefixRefused(i))
        return false;
    const u32 m = MemOpOf(f);
    // The index is checked against the operand count before the operand is read.
    if (m >= i->uOperandCount || i->aOperands[m].uKind != DC_OPERAND_MEMORY)
        return false;
    if (f->uFlags & RE_HIMEM_FORM_REG) {
        const DcOperand& reg = i->aOperands[1 - m];
        if (i->uOperandCount != 2 || reg.uKind != DC_OPERAND_REGISTER || reg.uRegClass != DC_REG_GENERAL)
            return false;
    }
    // POP computes an ESP-based address after its own increment, the stub
    // before it.
    const u8 modrm = ReHiMemModRm(i);
    u32 modrmAt, dispEnd;
    OperandBytes(i, &modrmAt, &dispEnd);
    // The low three bits of the SIB byte are the base register: 8F 44 24 08 has SIB 0x24, base 4,
    // and is refused.
    if (i->uInstrId == DC_ID_POP && (modrm & 7) == 4 && (i->abBytes[modrmAt + 1] & 7) == REG_ESP)
        return false;
    return true;
}

u32 GeneralInit(u32 kind, const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx* ctx)
{
    const ReHiMemForm* f = FormOf(i);
    if (!f)
        MON_ABORT("RE_PANIC@NO_NUM");
    const u32 m = kind == RE_SPROTO_TYPE_HIMEMBRANCH ? 0 : MemOpOf(f);
    const u32 seg = i->aOperands[m].uSegment;
    const u64 base = ReHiMemSegBase(seg);
    u8* at = stub + ref->uOffset;
    u32 modrmAt, dispEnd;
    OperandBytes(i, &modrmAt, &dispEnd);
    switch (ref->uKind) {
    case RE_SREF_SEG_BASE_SLOT:
        Put32(at, SegSlot(seg));
        return 1;
    case RE_SREF_SEG_BASE_NEG:
        Put32(at, (u32)-base);
        return 1;
    case RE_SREF_GS_DISP:
        Put32(at, (u32)base - GsBase());
        // Only the base goes in, because the offset is known at run time. With base 0 and a GS
        // base of 0xFFC00000 it is 0x400000, which turns offset 0xFFC01234 into 0x1234.
        return 1;
    case RE_SREF_OPERAND: {
        // At most ModRM, SIB and four displacement bytes, which fill OPERAND_SLOT exactly.
        const u32 n = dispEnd - modrmAt;
        const u32 disp = n - 1 - ((i->abBytes[modrmAt] & 7) == 4 ? 1 : 0);
        if (disp != 0 && disp != 1 && disp != 2 && disp != 4)
            MON_ABORT("PANIC@12.44 (%d)", disp);
        memset(at, 0x90, OPERAND_SLOT);
        memcpy(at, i->abBytes + modrmAt, n);
        // The reg field is replaced by ECX, where the stub wants the address: 44 24 08 becomes 4C
        // 24 08, followed by three NOPs.
        at[0] = (u8)((at[0] & 0xC7) | REG_ECX << 3);
        return 1;
    }
    case RE_SREF_JCC_OPCODE:
        // Left as placed; the reference exists so that GenRollExit can find the jump and make it
        // live.
        return 1;
    case RE_SREF_RETURN_ADDR:
        if (ctx && ctx->pBlock)
            ctx->pBlock->ExitStub = stub;
        // The address the guest's call must return to, as an offset from the code base rather than
        // a linear address.
        Put32(at, (u32)(i->uAddress + i->uLength - ReStubCodeBase()));
        return 1;
    case RE_SREF_LOCAL_JMP:
        if (f->uFlags & RE_HIMEM_FORM_REG) {
            const DcOperand& reg = i->aOperands[1 - m];
            if (i->uOperandCount != 2 || reg.uKind != DC_OPERAND_REGISTER)
                MON_ABORT("PANIC@12.45 (%d %d %d)", i->uOperandCount, reg.uKind, reg.uReg);
            // A zero displacement lets the move of the address into EAX run. AccessRollDone later
            // reads this byte to learn which register was borrowed.
            if (AddressInEax(i, f))
                *at = 0;
        }
        return 1;
    case RE_SREF_INSN_SLOT: {
        u8 insn[16];
        u32 n = 0;
        if (i->uPrefixes & DC_PFX_OPSIZE)
            insn[n++] = 0x66;
        insn[n++] = 0x65;
        if (f->uFlags & RE_HIMEM_FORM_TWO_BYTE)
            insn[n++] = 0x0F;
        insn[n++] = f->uOpcode;
        const u32 reg = f->uFlags & RE_HIMEM_FORM_GROUP ? f->uExtra : (u32)DcModRmReg(i);
        // Mod 0 with rm 0 or 1 addresses through EAX or ECX alone, so no SIB or displacement byte
        // is needed. With ECX as the operand the byte is 1 << 3 | 0 = 0x08.
        insn[n++] = (u8)(reg << 3 | (AddressInEax(i, f) ? 0 : REG_ECX));
        // What follows the displacement is the immediate. With the operand-size and GS prefixes,
        // opcode and ModRM, four immediate bytes just fill the eight-byte slot.
        const u32 imm = i->uLength - dispEnd;
        if (imm && (f->uFlags & RE_HIMEM_FORM_TWO_BYTE))
            MON_ABORT("PANIC@12.47");
        if (imm != 0 && imm != 1 && imm != 2 && imm != 4)
            MON_ABORT("PANIC@12.48 (%d)", imm);
        memcpy(insn + n, i->abBytes + dispEnd, imm);
        n += imm;
        if (n > INSN_SLOT)
            MON_ABORT("PANIC@12.46");
        // The NOPs go in front, so the instruction ends at the end of the slot whatever its
        // length.
        memset(at, 0x90, INSN_SLOT - n);
        memcpy(at + INSN_SLOT - n, insn, n);
        return 1;
    }
    case RE_SREF_REG_RESTORE:
        if (AddressInEax(i, f)) {
            // Bytes 2 to 5 are SHARE_SAVED_EAX, 0x11AC, in little-endian order; they must change
            // with that constant.
            static const u8 restoreEax[7] = {0x65, 0xA1, 0xAC, 0x11, 0x00, 0x00, 0x90};
            memcpy(at, restoreEax, sizeof restoreEax);
        }
        return 1;
    default:
        return 0;
    }
}

u32 AccessInit(const ReStubRef* r, const DcInstruction* i, u8* s, const ReStubPlaceCtx* c)
{
    return GeneralInit(RE_SPROTO_TYPE_HIMEMACCESS, r, i, s, c);
}
u32 BranchInit(const ReStubRef* r, const DcInstruction* i, u8* s, const ReStubPlaceCtx* c)
{
    return GeneralInit(RE_SPROTO_TYPE_HIMEMBRANCH, r, i, s, c);
}

u32 GenRollSaved() { return CountRoll(RE_RECOVER_DONE); }
u32 GenRollFlags()
{
    ReStubRestoreSavedEax();
    return CountRoll(RE_RECOVER_DONE);
}
u32 GenRollCount()
{
    ReStubRestoreSavedEax();
    ReStubRestoreSavedFlags();
    return CountRoll(RE_RECOVER_DONE);
}
u32 GenRollBorrowed()
{
    RestoreEaxEcx();
    ReStubRestoreSavedFlags();
    return CountRoll(RE_RECOVER_DONE);
}

// The exit of both general kinds: from the lent-page test (EAX holds the
// page number of ECX) the test is made live; from the base check the stub
// takes the segment's new base. The instruction is emulated and its page
// lent where it can be.
u32 GenRollExit()
{
    GuestSwitchStack* fr = Frame();
    // Read before the restore below overwrites them. ECX 0xFFD05123 gives page 0xFFD05, and an
    // equal EAX means the stop came from the lent-page test.
    const u32 a = (u32)fr->uEax, p = (u32)fr->uEcx >> 12;
    RestoreEaxEcx();
    ReStubRestoreSavedFlags();
    // Decoding resolves the operands, so the guest's registers must be back in the frame by now.
    const DcInstruction* i = ReHiMemDecodeAtRip();
    if (!i)
        return CountRoll(RE_RECOVER_EMULATE);
    const u32 kind = i->uInstrId == DC_ID_CALLN ? RE_SPROTO_TYPE_HIMEMBRANCH : RE_SPROTO_TYPE_HIMEMACCESS;
    ReStatIncStub(kind, RE_STAT_ROLL);
    ReHiMemSite* site = ReHiMemFindSite(i);
    const ReHiMemForm* f = FormOf(i);
    if (!site || !f)
        return RE_RECOVER_EMULATE;
    const DcOperand& mem = i->aOperands[kind == RE_SPROTO_TYPE_HIMEMBRANCH ? 0 : MemOpOf(f)];
    if (mem.uKind != DC_OPERAND_MEMORY)
        return RE_RECOVER_EMULATE;
    const u64 base = ReHiMemSegBase(mem.uSegment);
    u8* stub = RolledStub();
    if (a == p) {
        u8* jcc = RefIn(stub, Kind(), RE_SREF_JCC_OPCODE);
        // Patched only while the unconditional jump still stands; a stub whose test is already
        // live is left alone.
        if (jcc[0] == JCC_PLACED[0] && jcc[1] == JCC_PLACED[1]) {
            site->bKept = 1;
            memcpy(jcc, JCC_LIVE, sizeof JCC_LIVE);
        }
    } else {
        Put32(RefIn(stub, Kind(), RE_SREF_SEG_BASE_NEG), (u32)-base);
        Put32(RefIn(stub, Kind(), RE_SREF_GS_DISP), (u32)base - GsBase());
    }
    const u32 linear = (u32)(base + mem.uOffset);
    // The result of lending does not matter here, since this execution is emulated either way.
    if (ReIsBlockCodeAddress(linear) && !OwnBlockOnPage(linear))
        ReCacheLendPage(linear);
    return RE_RECOVER_EMULATE;
}

// After the rewritten instruction: only the borrowed register is left.
u32 AccessRollDone()
{
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    u8* stub = RolledStub();
    GuestSwitchStack* f = Frame();
    // Only the address register is put back. For a load into ECX the address was in EAX and ECX
    // holds the new value, which a restore would destroy.
    if (*RefIn(stub, Kind(), RE_SREF_LOCAL_JMP) == 0)
        f->uEax = ReShareWord(Vcpu(), SHARE_SAVED_EAX);
    else
        f->uEcx = ReShareWord(Vcpu(), SHARE_SAVED_ECX);
    const DcInstruction* i = ReHiMemDecodeAtRip();
    // The access has already taken effect, so emulating it instead would perform it twice; without
    // the length the guest cannot be moved on.
    if (!i)
        MON_ABORT("RE_PANIC@NO_NUM");
    const u64 rip = g_pRegsVTable->GetRip(Vcpu());
    ReStubSetRipLow(rip + i->uLength);
    return RE_RECOVER_DONE;
}

// After the branch's push: the call is undone and emulated.
u32 BranchRollPushed()
{
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    RestoreEaxEcx();
    // Drops the four-byte return address the stub pushed, because the emulated call pushes its
    // own.
    g_pRegsVTable->SetRsp(Vcpu(), g_pRegsVTable->GetRsp(Vcpu()) + 4);
    return RE_RECOVER_EMULATE;
}

// The handler lists are positional. The exit handler is fourth for the absolute kinds and fifth
// for the general ones, which have an extra handler for EAX and flags before it.
const ReStubKindOps kOps[] = {
    {RE_SPROTO_TYPE_HIMEMREAD, ReadInit, nullptr, nullptr,
     {AbsRollSaved, AbsRollFlags, AbsRollBorrowed, AbsRollExit, AbsRollBorrowed}},
    {RE_SPROTO_TYPE_HIMEMWRITE, WriteInit, nullptr, nullptr,
     {AbsRollSaved, AbsRollFlags, AbsRollBorrowed, AbsRollExit, AbsRollBorrowed}},
    {RE_SPROTO_TYPE_HIMEMXORRD, XorInit, nullptr, nullptr,
     {AbsRollSaved, AbsRollFlags, AbsRollBorrowed, AbsRollExit, AbsRollBorrowed}},
    {RE_SPROTO_TYPE_HIMEMPUSH, PushInit, nullptr, nullptr,
     {AbsRollSaved, AbsRollFlags, AbsRollBorrowed, AbsRollExit, AbsRollBorrowed}},
    {RE_SPROTO_TYPE_HIMEMACCESS, AccessInit, nullptr, nullptr,
     {GenRollSaved, GenRollFlags, GenRollCount, GenRollBorrowed, GenRollExit, GenRollBorrowed, AccessRollDone}},
    {RE_SPROTO_TYPE_HIMEMBRANCH, BranchInit, nullptr, nullptr,
     {GenRollSaved, GenRollFlags, GenRollCount, GenRollBorrowed, GenRollExit, GenRollBorrowed, BranchRollPushed}},
};

} // namespace

const ReStubKindOps* ReStubHiMemOps(u32 kind) { return ReStubFindOps(kOps, kind); }

u32 ReHiMemReadMatch(const DcInstruction* i) { return AbsoluteMatch(RE_SPROTO_TYPE_HIMEMREAD, i); }
u32 ReHiMemWriteMatch(const DcInstruction* i) { return AbsoluteMatch(RE_SPROTO_TYPE_HIMEMWRITE, i); }
u32 ReHiMemXorMatch(const DcInstruction* i) { return AbsoluteMatch(RE_SPROTO_TYPE_HIMEMXORRD, i); }
u32 ReHiMemPushMatch(const DcInstruction* i) { return AbsoluteMatch(RE_SPROTO_TYPE_HIMEMPUSH, i); }

u32 ReHiMemAccessMatch(const DcInstruction* i)
{
    ReHiMemSite* site = ReHiMemFindSite(i);
    if (!site)
        return 0;
    const ReHiMemForm* f = &g_ReHiMemForms[site->uForm];
    // Near calls are left to ReHiMemBranchMatch, whose stub also has to push a return address.
    return f->uInstrId != DC_ID_CALLN && SiteUsable(i, f);
}

u32 ReHiMemBranchMatch(const DcInstruction* i)
{
    ReHiMemSite* site = ReHiMemFindSite(i);
    if (!site)
        return 0;
    // Tested only for recorded sites, so ordinary direct calls have already returned 0. A site is
    // recorded for a memory access, which a call with an immediate target does not have.
    if (i->aOperands[0].uKind == DC_OPERAND_IMMEDIATE)
        MON_ABORT("PANIC@12.4b");
    return SiteUsable(i, &g_ReHiMemForms[site->uForm]);
}

} // namespace Mon
