// Debug-register breakpoints of the guest processor. The library keeps
// DR7 but arms nothing from it, so execute breakpoints get code hooks at
// their addresses and data breakpoints a hook on every access and every
// instruction while any is armed. A hit stops the run with #DB and its
// B0-B3 bits, as the processor reports it: an execute breakpoint as a
// fault in front of the instruction (not while RFLAGS.RF is set for it), a
// data breakpoint as a trap after the instruction that made the access.
#include "Cpu.h"
#include "GuestCpuInternal.h"

namespace Plat::Uc {

namespace {

constexpr u32 RW_EXECUTE = 0, RW_WRITE = 1, RW_IO = 2;
// LEN codes 0 to 3: one, two, eight and four bytes.
constexpr u64 kLengthBytes[4] = {1, 2, 8, 4};

void OnDataAccess(uc_engine*, uc_mem_type type, u64 address, int size, int64_t, void*)
{
    Instance& c = *t_Cpu;
    if (c.loading || c.stopped || c.restart)
        return;
    const bool write = type == UC_MEM_WRITE;
    const u64 last = address + (size > 0 ? size - 1 : 0);
    for (u32 i = 0; i < 4; i++)
        if ((c.drDataMask >> i) & 1 && (write || !((c.drWriteOnly >> i) & 1)) && address <= c.drDataHi[i] &&
            c.drDataLo[i] <= last)
            c.drHits |= 1u << i;
}

void OnEveryInstruction(uc_engine*, u64 address, u32, void*)
{
    Instance& c = *t_Cpu;
    if (c.drHits)
        DebugBreakStop(c, address);
}

// Translated blocks carry their hooks' calls: the blocks of the pages
// known to hold some go (emptying the whole cache costs seconds).
void DropBlocks(Instance& c, u64 first, u64 last)
{
    for (const auto& p : c.pageBlocks)
        if (p.first + PAGE > first && p.first <= last)
            Check(uc_ctl_remove_cache(c.uc, p.first, p.first + PAGE), "drop blocks");
}

void WatchData(Instance& c, bool on)
{
    if (on == c.drHooked)
        return;
    if (on) {
        Check(uc_hook_add(c.uc, &c.drHooks[0], UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                          reinterpret_cast<void*>(OnDataAccess), nullptr, 1, 0),
              "data breakpoint hook");
        Check(uc_hook_add(c.uc, &c.drHooks[1], UC_HOOK_CODE, reinterpret_cast<void*>(OnEveryInstruction), nullptr,
                          1, 0),
              "data breakpoint hook");
    } else {
        Check(uc_hook_del(c.uc, c.drHooks[0]), "data breakpoint hook");
        Check(uc_hook_del(c.uc, c.drHooks[1]), "data breakpoint hook");
        c.drHits = 0;
    }
    c.drHooked = on;
    DropBlocks(c, 0, ~0ull);
}

} // namespace

bool ArmDebugBreaks(Instance& c)
{
    uc_engine* uc = c.uc;
    const u64 dr7 = RegRead(uc, UC_X86_REG_DR7);
    const bool wide = (c.held.efer & EFER_LMA) != 0;
    c.drExecMask = c.drDataMask = c.drWriteOnly = 0;
    for (u32 i = 0; i < 4; i++) {
        if (!((dr7 >> (2 * i)) & 3))
            continue;
        const u32 rw = (u32)(dr7 >> (16 + 4 * i)) & 3;
        const u64 length = kLengthBytes[(dr7 >> (18 + 4 * i)) & 3];
        const u64 address = wide ? CurrentCpu().dr[i] : (u32)CurrentCpu().dr[i];
        if (rw == RW_IO)
            continue;   // ports: the port bus's business
        if (rw == RW_EXECUTE) {
            c.drExec[i] = address;
            c.drExecMask |= 1u << i;
            if (c.hooked.insert(address).second) {
                uc_hook h;
                Check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(OnCode), nullptr, address, address),
                      "code hook");
                // A block from the page before may run into the address.
                const u64 page = address & ~(PAGE - 1);
                DropBlocks(c, page ? page - PAGE : 0, address);
            }
            continue;
        }
        c.drDataLo[i] = address & ~(length - 1);
        c.drDataHi[i] = c.drDataLo[i] + length - 1;
        c.drDataMask |= 1u << i;
        if (rw == RW_WRITE)
            c.drWriteOnly |= 1u << i;
    }
    WatchData(c, c.drDataMask != 0);
    const u64 rflags = RegRead(uc, UC_X86_REG_RFLAGS);
    c.drResumeLinear = NEVER;
    if (rflags & RFLAGS_RF) {
        c.drResumeLinear = CurrentMode().csBase + RegRead(uc, UC_X86_REG_RIP);
        RegWrite(uc, UC_X86_REG_RFLAGS, rflags & ~RFLAGS_RF);
    }
    return c.drHits != 0;
}

bool DebugBreakStop(Instance& c, u64 address)
{
    if (c.loading || c.stopped || c.restart)
        return false;
    // A data access of the instruction before traps first.
    u32 hits = c.drHits;
    if (!hits && address != c.drResumeLinear)
        for (u32 i = 0; i < 4; i++)
            if ((c.drExecMask >> i) & 1 && c.drExec[i] == address)
                hits |= 1u << i;
    if (!hits)
        return false;
    c.drHits = 0;
    c.stopped = true;
    c.stopLinear = address;
    c.stop.kind = GuestStopKind::Exception;
    c.stop.vector = 1;
    c.stop.dr6 = hits;
    Uncount(c, CurrentMode(), address);
    StopHere(c);
    return true;
}

void DebugBreaksRunEnd(Instance& c)
{
    // The instruction RF was set for has not run: RF stays for it.
    if (c.drResumeLinear != NEVER && c.stop.executed == 0)
        RegWrite(c.uc, UC_X86_REG_RFLAGS, RegRead(c.uc, UC_X86_REG_RFLAGS) | RFLAGS_RF);
    c.drResumeLinear = NEVER;
}

} // namespace Plat::Uc
