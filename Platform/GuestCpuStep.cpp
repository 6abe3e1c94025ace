// The instruction a run stopped in front of, carried out by the library
// alone: a MOV to CR0, or an access through an aliased page.
#include "GuestCpuInternal.h"

namespace Plat::Uc {

namespace {

// The instruction the run stopped in front of, and its RIP.
Decoded DecodeStopped(const Mode& m, u64* rip)
{
    *rip = RegRead(t_Cpu->uc, UC_X86_REG_RIP);
    u8 bytes[15];
    u32 got;
    return DecodeAt(m, m.csBase + *rip, bytes, &got);
}

// Runs that instruction with the hooks off; false when the library did not
// complete it. An instruction after which the library always begins a new
// block (a write to a control register) ends its run in the block hook at
// the next one: a run to an end address would cost the library's blocks
// that reach that address (it drops them once the run is over, and with
// them the guest's blocks that end in the same instruction).
bool RunStoppedUnhooked(const Mode& m, u64 rip, const Decoded& d, bool endsBlock)
{
    Instance& c = *t_Cpu;
    EmptyLibraryTlb();
    // After an exception stop the library would run nothing at all.
    ClearException(c);
    c.stopped = c.restart = false;
    c.loading = true;
    const u64 next = (rip + d.insn.length) & (m.stack == ZYDIS_STACK_WIDTH_64   ? ~0ull
                                              : m.stack == ZYDIS_STACK_WIDTH_32 ? 0xFFFFFFFFull
                                                                                : 0xFFFFull);
    uc_err e;
    bool reached = true;
    if (endsBlock) {
        c.loaderTarget = m.csBase + next;
        c.loaderReached = false;
        c.loaderFirst = m.csBase + rip;
        e = uc_emu_start(c.uc, rip, NEVER, 0, 0);
        reached = c.loaderReached;
        c.loaderTarget = c.loaderFirst = NEVER;
    } else {
        e = RunTo(rip, m.csBase + next);
    }
    c.loading = false;
    return e == UC_ERR_OK && !c.stopped && reached;
}

} // namespace

} // namespace Plat::Uc

namespace Plat {

using namespace Uc;

bool GuestCpuMoveToCr0(u64 cr0)
{
    Instance& c = Cpu();
    uc_engine* uc = c.uc;
    const Mode m = CurrentMode();
    u64 rip;
    const Decoded d = DecodeStopped(m, &rip);
    if (!d.ok || Classify(d) != GuestInsn::MovToCr || d.ops[1].type != ZYDIS_OPERAND_TYPE_REGISTER)
        return false;
    const ZyanI8 id = ZydisRegisterGetId(d.ops[1].reg.value);
    if (id < 0 || id > 15)
        return false;
    const int reg = kGprRegs[id];
    // The library's CR0 is the guest's with paging and write protection on
    // (the shadow tables); its mode follows PE.
    const u64 kept = RegRead(uc, reg);
    RegWrite(uc, reg, cr0 | CR0_PG | CR0_WP);
    if (!RunStoppedUnhooked(m, rip, d, true))
        Fail("the MOV to CR0 did not complete", -1);
    RegWrite(uc, reg, kept);
    c.held.cr0 = cr0;
    c.cr0Fpu = cr0 & CR0_FPU;
    return true;
}

u32 GuestCpuMemoryOperandSize()
{
    Cpu();
    u64 rip;
    const Decoded d = DecodeStopped(CurrentMode(), &rip);
    if (!d.ok)
        return 0;
    u32 size = 0, count = 0;
    for (u32 i = 0; i < d.insn.operand_count_visible; i++)
        if (d.ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY && d.insn.mnemonic != ZYDIS_MNEMONIC_LEA) {
            size = d.ops[i].size / 8;
            count++;
        }
    // Stack and string operands are implicit: such instructions have more
    // than one access.
    for (u32 i = d.insn.operand_count_visible; i < d.insn.operand_count; i++)
        if (d.ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY)
            count++;
    return count == 1 ? size : 0;
}

bool GuestCpuStepAliased(u64 linear, u64 hostPage)
{
    Instance& c = Cpu();
    uc_engine* uc = c.uc;
    const Mode m = CurrentMode();
    u64 rip;
    const Decoded d = DecodeStopped(m, &rip);
    const u64 page = linear & ~(PAGE - 1);
    if (!d.ok || (hostPage + 1) * PAGE > c.total)
        return false;
    DropPage(page);
    u64* leaf = NewLeaf(page);
    if (!GuestSpaceMapFile(c.space, page, hostPage))
        Fail("an aliased page cannot be mapped", -1);
    if (InScratch(page))
        c.scratchMapped = false;
    Mapping alias;
    alias.host = Phys(hostPage * PAGE);
    alias.executable = false;
    c.mapped[page] = alias;
    *leaf = PTE_P | PTE_W | PTE_U;
    const bool ran = RunStoppedUnhooked(m, rip, d, false);
    // The page is the alias's for this instruction alone.
    DropPage(page);
    if (!ran) {
        // It reached beyond the page: RIP goes back and the owner decides.
        RegWrite(uc, UC_X86_REG_RIP, rip);
        c.stopped = false;
        return false;
    }
    return true;
}

} // namespace Plat
