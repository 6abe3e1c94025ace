// The library's page faults: the guest's access found from the
// instruction, the page mapped where the guest's tables allow it, else the
// guest's own #PF error code or the nested translation's refusal.
#include "GuestCpuInternal.h"

namespace Plat::Uc {

namespace {

// Whether a page holds part of the descriptor tables or the TSS: the
// processor reads them as the supervisor at any CPL.
bool SystemTablePage(u64 page)
{
    uc_engine* uc = t_Cpu->uc;
    for (int reg : {UC_X86_REG_GDTR, UC_X86_REG_IDTR, UC_X86_REG_LDTR, UC_X86_REG_TR}) {
        uc_x86_mmr t{};
        Check(uc_reg_read(uc, reg, &t), "table register read");
        if (t.limit && page + PAGE > t.base && page <= t.base + t.limit)
            return true;
    }
    return false;
}

// The base of the segment a memory operand names (DS without a prefix);
// in 64-bit code only FS and GS have one.
u64 OperandSegmentBase(const Decoded& d, ZydisRegister r)
{
    const u32 seg = r == ZYDIS_REGISTER_ES   ? GSEG_ES
                    : r == ZYDIS_REGISTER_CS ? GSEG_CS
                    : r == ZYDIS_REGISTER_SS ? GSEG_SS
                    : r == ZYDIS_REGISTER_FS ? GSEG_FS
                    : r == ZYDIS_REGISTER_GS ? GSEG_GS
                                             : GSEG_DS;
    uc_engine* uc = t_Cpu->uc;
    if (d.insn.machine_mode == ZYDIS_MACHINE_MODE_LONG_64)
        return seg == GSEG_FS ? RegRead(uc, UC_X86_REG_FS_BASE) : seg == GSEG_GS ? RegRead(uc, UC_X86_REG_GS_BASE) : 0;
    return CurrentBase(seg);
}

// The source operand of a string instruction lies on the page: its read
// comes first.
bool StringSourceOn(const Decoded& d, u64 page)
{
    if (d.insn.mnemonic != ZYDIS_MNEMONIC_MOVSB && d.insn.mnemonic != ZYDIS_MNEMONIC_MOVSW &&
        d.insn.mnemonic != ZYDIS_MNEMONIC_MOVSD && d.insn.mnemonic != ZYDIS_MNEMONIC_MOVSQ)
        return false;
    u64 si = RegRead(t_Cpu->uc, UC_X86_REG_RSI);
    if (d.insn.address_width == 32)
        si = static_cast<u32>(si);
    else if (d.insn.address_width == 16)
        si = static_cast<u16>(si);
    ZydisRegister seg = ZYDIS_REGISTER_DS;
    for (u32 i = 0; i < d.insn.operand_count; i++)
        if (d.ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY && (d.ops[i].actions & ZYDIS_OPERAND_ACTION_MASK_READ))
            seg = d.ops[i].mem.segment;
    return ((OperandSegmentBase(d, seg) + si) & ~(PAGE - 1)) == page;
}

// The actions (ZYDIS_OPERAND_ACTION_*) of the explicit memory operands that
// touch the page (a branch's pointer, a load or a store); 0: none does.
u32 MemoryOperandOn(const Decoded& d, u64 page, u64 linearRip)
{
    u32 actions = 0;
    for (u32 i = 0; i < d.insn.operand_count_visible; i++) {
        const ZydisDecodedOperand& op = d.ops[i];
        if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.type != ZYDIS_MEMOP_TYPE_MEM)
            continue;
        const u64 first = MemoryOperandLinear(d, op, linearRip);
        const u64 last = first + (op.size ? op.size / 8 : 1) - 1;
        if ((first & ~(PAGE - 1)) == page || (last & ~(PAGE - 1)) == page)
            actions |= op.actions;
    }
    return actions;
}

// Whether the stack's bytes below and at SP lie on the page; SP wraps at
// the stack segment's size (SP with SS.B clear, as in real mode).
bool StackOn(u64 page)
{
    const GuestSegment stack = CurrentSegment(GSEG_SS);
    const bool ss32 = (stack.accessRights & AR_DB) != 0;
    const u64 wrap = CurrentMode().machine == ZYDIS_MACHINE_MODE_LONG_64 ? NEVER : ss32 ? 0xFFFFFFFF : 0xFFFF;
    const u64 sp = RegRead(t_Cpu->uc, UC_X86_REG_RSP), ss = stack.base;
    const u64 below = ss + ((sp - 8) & wrap), at = ss + (sp & wrap);
    return page == (below & ~(PAGE - 1)) || page == (at & ~(PAGE - 1));
}

// A near branch whose target's page faulted (not the stack it uses, nor
// the pointer an indirect branch reads).
bool BranchTargetFault(const Decoded& d, u64 page, u64 linearRip, u64 last)
{
    if (d.insn.meta.branch_type == ZYDIS_BRANCH_TYPE_NONE || d.insn.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR ||
        page == (linearRip & ~(PAGE - 1)) || page == (last & ~(PAGE - 1)) || MemoryOperandOn(d, page, linearRip) != 0)
        return false;
    return !StackOn(page);
}

// The library translates a block on into the next page before any of it
// runs, and a fault of that fetch is reported at the block's first
// instruction: a fault on the page after the instruction that none of its
// memory operands reaches is a fetch (a push's stack elsewhere too).
bool FetchAhead(const Decoded& d, u64 page, u64 linearRip, u64 last)
{
    if (page != (last & ~(PAGE - 1)) + PAGE || MemoryOperandOn(d, page, linearRip) != 0)
        return false;
    for (u32 i = d.insn.operand_count_visible; i < d.insn.operand_count; i++) {
        const ZydisDecodedOperand& op = d.ops[i];
        if (op.type != ZYDIS_OPERAND_TYPE_MEMORY)
            continue;
        const ZydisRegister base = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, op.mem.base);
        if (base != ZYDIS_REGISTER_RSP || StackOn(page))
            return false;
    }
    return true;
}

void TrapPage(u64 page, u32 error)
{
    Instance& c = *t_Cpu;
    GuestWalkResult w;
    w.present = w.writable = w.user = w.executable = w.dirty = true;
    w.pa = NEVER & ~(PAGE - 1);   // beyond physical memory: a page of its own
    FillPage(page, w, 0, 0);
    std::memset(c.mapped[page].host, 0xF4, PAGE);
    c.trapPage = page;
    c.trapError = error;
}

} // namespace

// The linear address of an explicit memory operand.
u64 MemoryOperandLinear(const Decoded& d, const ZydisDecodedOperand& op, u64 linearRip)
{
    uc_engine* uc = t_Cpu->uc;
    auto value = [&](ZydisRegister r) -> u64 {
        if (r == ZYDIS_REGISTER_NONE)
            return 0;
        if (r == ZYDIS_REGISTER_RIP || r == ZYDIS_REGISTER_EIP)
            return linearRip - OperandSegmentBase(d, ZYDIS_REGISTER_CS) + d.insn.length;
        const ZydisRegister full = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, r);
        if (full < ZYDIS_REGISTER_RAX || full > ZYDIS_REGISTER_R15)
            return 0;
        return RegRead(uc, kGprRegs[full - ZYDIS_REGISTER_RAX]);
    };
    const u64 addressMask = d.insn.address_width == 64 ? ~0ull : (1ull << d.insn.address_width) - 1;
    const u64 offset = (value(op.mem.base) + value(op.mem.index) * op.mem.scale + static_cast<u64>(op.mem.disp.value)) &
                       addressMask;
    return OperandSegmentBase(d, op.mem.segment) + offset;
}

u32 SegmentStoreCarryOut(u64 linearRip, u32* length, u64* cr2)
{
    Instance& c = *t_Cpu;
    u8 bytes[15];
    u32 got;
    const Decoded d = DecodeAt(CurrentMode(), linearRip, bytes, &got);
    *length = d.insn.length;
    const ZydisRegister reg = d.ops[1].reg.value;
    const int ucReg[] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS};
    const u16 selector = static_cast<u16>(RegRead(c.uc, ucReg[reg - ZYDIS_REGISTER_ES]));
    const u64 linear = MemoryOperandLinear(d, d.ops[0], linearRip);
    const u32 access = GUEST_ACCESS_WRITE | (CurrentCpl() == 3 ? GUEST_ACCESS_USER : 0);
    for (u32 i = 0; i < sizeof selector; i++) {
        const u64 at = linear + i;
        c.walkLinear = at;
        const GuestWalkResult w = GuestWalk(Paging(c.held), at, access, CpuPhys, nullptr, true);
        GuestNestedAccess a;
        a.guestPhys = w.pa;
        a.linear = at;
        a.linearValid = true;
        a.access = GUEST_ACCESS_WRITE;
        u64 host = 0;
        u32 rights = 0;
        if (!w.allowed) {
            *cr2 = at;
            return w.errorCode;
        }
        // Beyond physical memory the byte goes nowhere.
        if (ToHost(a, &host, &rights) && host < c.total)
            *Phys(host) = static_cast<u8>(selector >> (8 * i));
    }
    return 0;
}

// A page fault of the library: a page the guest may reach gets its
// mapping (MISS_RESOLVED); otherwise the guest's own #PF error code. The
// access comes from the instruction: a fetch when the page holds its bytes
// and was not executable, a write when it writes memory (a string move's
// source read comes first). The same miss again at the same instruction is
// taken as the write a clean page refused.
u32 ResolveMiss(u64 cr2, u64 linearRip)
{
    Instance& c = *t_Cpu;
    const u64 page = cr2 & ~(PAGE - 1);
    auto prev = c.mapped.find(page);
    const bool wasExecutable = prev != c.mapped.end() && prev->second.executable;
    if (c.missRip == linearRip && c.missPage == page) {
        if (++c.missRepeats > 2)
            Fail("a page keeps faulting after its mapping", -1);
    } else {
        c.missRepeats = 0;
    }
    c.missRip = linearRip;
    c.missPage = page;
    const u32 cpl = CurrentCpl();
    u32 access = cpl == 3 ? GUEST_ACCESS_USER : 0;
    u8 bytes[15];
    u32 got;
    const Decoded d = DecodeAt(CurrentMode(), linearRip, bytes, &got);
    const u64 last = linearRip + (d.ok ? d.insn.length : 15) - 1;
    const bool target = d.ok && BranchTargetFault(d, page, linearRip, last);
    // The code after the instruction, when the guest may fetch it (else, or
    // when the same miss came back, the instruction's own access decides).
    bool ahead = d.ok && !c.missRepeats && FetchAhead(d, page, linearRip, last);
    if (ahead)
        ahead = GuestWalk(Paging(c.held), cr2, access | GUEST_ACCESS_FETCH, CpuPhys, nullptr, false).allowed;
    if (target || ahead || (!wasExecutable && (page == (linearRip & ~(PAGE - 1)) || page == (last & ~(PAGE - 1))))) {
        access |= GUEST_ACCESS_FETCH;
    } else if (c.missRepeats) {
        access |= GUEST_ACCESS_WRITE;
    } else if (const u32 on = d.ok ? MemoryOperandOn(d, page, linearRip) : 0) {
        // The operand on the page decides (a call's pointer is read, not
        // its pushed return address).
        if (on & ZYDIS_OPERAND_ACTION_MASK_WRITE)
            access |= GUEST_ACCESS_WRITE;
    } else if (d.ok && !StringSourceOn(d, page)) {
        for (u32 i = 0; i < d.insn.operand_count; i++)
            if (d.ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY && (d.ops[i].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
                access |= GUEST_ACCESS_WRITE;
    }
    if ((access & GUEST_ACCESS_USER) && !(access & GUEST_ACCESS_FETCH) && SystemTablePage(page))
        access &= ~GUEST_ACCESS_USER;
    c.walkLinear = cr2;
    c.nestedReport = true;
    c.nestedFailed = false;
    const GuestWalkResult w = GuestWalk(Paging(c.held), cr2, access, CpuPhys, nullptr, true);
    // A fill replaces the page's mapping once the nested translation allows it.
    const bool filled = w.allowed && !c.nestedFailed && FillPage(page, w, access, cpl);
    c.nestedReport = false;
    if (c.nestedFailed) {
        // The exit's owner usually discards or emulates the access and the
        // translation stays as it was: the page stays mapped until the
        // next load looks at it again, instead of an unmapping and a
        // mapping per exit.
        c.refused.push_back(page);
        c.missRip = c.missPage = NEVER;
        return MISS_NESTED;
    }
    if (!filled) {
        DropPage(page);   // the processor forgets a page that faulted
        c.missRip = c.missPage = NEVER;
        if (!target)
            return w.errorCode;
        TrapPage(page, w.errorCode);
    }
    return MISS_RESOLVED;
}

// A processor forgets what it cached of a guest-physical page whose
// access the nested translation refused: a page still mapped since goes
// unless the translation still gives the same page.
void ForgetRefused()
{
    Instance& c = *t_Cpu;
    for (u64 page : c.refused) {
        auto it = c.mapped.find(page);
        if (it == c.mapped.end())
            continue;
        GuestNestedAccess a;
        a.guestPhys = it->second.guestPhys;
        a.linear = page;
        a.linearValid = true;
        u64 host;
        u32 rights;
        bool same = ToHost(a, &host, &rights);
        host &= ~(PAGE - 1);
        if (same)
            same = host < c.total && host + PAGE <= c.total ? it->second.host == Phys(host)
                                                            : it->second.privateIndex != NO_PRIVATE;
        if (!same)
            DropPage(page);
    }
    c.refused.clear();
}

} // namespace Plat::Uc
