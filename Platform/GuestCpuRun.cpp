// A run of the guest processor: from the loaded state to the next stop,
// with the restarts its hooks ask for resolved on the way (GuestCpu.h).
#include "GuestCpuInternal.h"

namespace Plat {

using namespace Uc;

namespace {

// The instruction the stop was in front of is carried out: the run goes on
// behind it.
void GoOnPastCarriedOut(Instance& c)
{
    c.runExecuted++;
    c.stopped = false;
    c.stop = GuestStop{};
    c.lastBlock = NEVER;
    c.firstShadow = 0;
}

} // namespace

GuestStop GuestCpuRun(const GuestRunLimits& limits)
{
    Instance& c = Cpu();
    uc_engine* uc = c.uc;
    c.limits = &limits;
    c.stop = GuestStop{};
    c.runExecuted = 0;
    c.lastBlock = NEVER;
    c.lastBlockShadow = 0;
    c.firstShadow = c.held.stiShadow ? 1 : c.held.movSsShadow ? 2 : 0;
    c.shadowAtBlock = c.firstShadow;
    c.stopped = false;
    c.faultInHook = false;
    c.passOnceLinear = NEVER;
    c.missRip = c.missPage = NEVER;
    if (limits.passOnce != GuestInsn::None)
        c.passOnceLinear = CurrentMode().csBase + RegRead(uc, UC_X86_REG_RIP);
    ForgetVerifiedPages(c);
    if (ArmDebugBreaks(c)) {
        // The trap of a data access the last run's final instruction made.
        c.stop.kind = GuestStopKind::Exception;
        c.stop.vector = 1;
        c.stop.dr6 = c.drHits;
        c.drHits = 0;
        DebugBreaksRunEnd(c);
        c.limits = nullptr;
        return c.stop;
    }
    for (;;) {
        c.restart = false;
        c.ifKnown = false;
        EmptyLibraryTlb();
        ClearException(c);
        EnterRun();
        c.counted = true;
        const uc_err e = uc_emu_start(uc, RegRead(uc, UC_X86_REG_RIP), NEVER, 0, 0);
        ReleaseLocked(c);
        c.counted = false;
        LeaveRun();
        if (c.restart && !c.stopped) {
            for (u64 at : c.pendingHooks) {
                if (!c.hooked.insert(at).second)
                    continue;
                uc_hook h;
                Check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(OnCode), nullptr, at, at), "code hook");
            }
            const bool hooksAdded = !c.pendingHooks.empty();
            c.pendingHooks.clear();
            // Bytes changed on a page: the blocks they touch go (this one
            // among them if it does); the others still hold those bytes.
            const bool pageChanged = c.changedPage != NEVER;
            if (pageChanged) {
                DropPageBlocks(c.changedPage);
                c.changedPage = NEVER;
            }
            if (hooksAdded || !pageChanged) {
                Check(uc_ctl_remove_cache(uc, c.restartLinear, c.restartLinear + c.restartSize), "drop a block");
                EraseBlock(c, c.restartLinear);
            }
            // The block may lie in a code segment the run jumped to.
            RegWrite(uc, UC_X86_REG_RIP, c.restartLinear - CurrentMode().csBase);
            continue;
        }
        if (c.stopped && c.systemCall != ZYDIS_MNEMONIC_INVALID) {
            const ZydisMnemonic m = c.systemCall;
            c.systemCall = ZYDIS_MNEMONIC_INVALID;
            RegWrite(uc, UC_X86_REG_RIP, c.stopLinear - CurrentMode().csBase);
            GuestCpuState s;
            GuestCpuSave(&s);
            const u32 fault = m == ZYDIS_MNEMONIC_SYSENTER || m == ZYDIS_MNEMONIC_SYSEXIT
                                  ? GuestSysenterCarryOut(&s, c.stop, m == ZYDIS_MNEMONIC_SYSEXIT)
                                  : GuestSystemCallCarryOut(&s, c.stop, m == ZYDIS_MNEMONIC_SYSRET);
            if (fault) {
                c.stop.kind = GuestStopKind::Exception;
                c.stop.vector = fault;
                c.stop.hasErrorCode = fault == 13;
                c.stop.errorCode = 0;
                break;
            }
            Load(s);
            GoOnPastCarriedOut(c);
            continue;
        }
        if (c.stopped && c.segmentStore) {
            c.segmentStore = false;
            u32 length = 0;
            u64 cr2 = 0;
            if (const u32 error = SegmentStoreCarryOut(c.stopLinear, &length, &cr2)) {
                RegWrite(uc, UC_X86_REG_RIP, c.stopLinear - CurrentMode().csBase);
                c.stop = GuestStop{};
                c.stop.kind = GuestStopKind::Exception;
                c.stop.vector = 14;
                c.stop.cr2 = cr2;
                c.stop.errorCode = error;
                c.stop.hasErrorCode = true;
                break;
            }
            RegWrite(uc, UC_X86_REG_RIP, c.stopLinear + length - CurrentMode().csBase);
            GoOnPastCarriedOut(c);
            continue;
        }
        if (c.stopped && c.missPending) {
            c.missPending = false;
            // A fetch refused in a hook stops with RIP elsewhere.
            RegWrite(uc, UC_X86_REG_RIP, c.stopLinear - CurrentMode().csBase);
            const u32 error = ResolveMiss(c.stop.cr2, c.stopLinear);
            if (error == MISS_RESOLVED) {
                // Again from the faulting instruction, in the shadow it
                // was in (not the one the run began in).
                c.stopped = false;
                c.stop = GuestStop{};
                c.lastBlock = NEVER;
                c.firstShadow = c.shadowAtBlock;
                continue;
            }
            if (error == MISS_NESTED) {
                c.stop.kind = GuestStopKind::Nested;
                c.stop.vector = 0;
                c.stop.cr2 = 0;
                c.stop.nested = c.nestedFault;
            } else {
                c.stop.errorCode = error;
            }
        }
        if (e == UC_ERR_INSN_INVALID && !c.stopped) {
            c.stopped = true;
            c.stop.kind = GuestStopKind::Exception;
            c.stop.vector = 6;
            break;
        }
        if (e != UC_ERR_OK && !c.stopped)
            Fail("guest code stopped the library", e);
        if (c.stopped && (c.stop.kind != GuestStopKind::Exception || c.stop.dr6 || c.faultInHook))
            RegWrite(uc, UC_X86_REG_RIP, c.stopLinear - CurrentMode().csBase);
        if (c.stopped)
            break;
        const u64 linear = CurrentMode().csBase + RegRead(uc, UC_X86_REG_RIP) - 1;
        if (c.trapPage != NEVER && (linear & ~(PAGE - 1)) == c.trapPage) {
            // A branch landed on a page it cannot fetch from.
            RegWrite(uc, UC_X86_REG_RIP, RegRead(uc, UC_X86_REG_RIP) - 1);
            DropPage(c.trapPage);
            c.trapPage = NEVER;
            c.stop.kind = GuestStopKind::Exception;
            c.stop.vector = 14;
            c.stop.cr2 = linear;
            c.stop.errorCode = c.trapError;
            c.stop.hasErrorCode = true;
            break;
        }
        // HLT that nobody stopped in front of ran: it is an instruction
        // stop after the fact.
        u8 before = 0;
        if (!ReadRunning(CurrentMode().csBase + RegRead(uc, UC_X86_REG_RIP) - 1, &before, 1) || before != 0xF4)
            Fail("the library stopped without a reason", -1);
        c.stop.kind = GuestStopKind::Instruction;
        c.stop.insn = GuestInsn::Hlt;
        c.stop.length = 1;
        RegWrite(uc, UC_X86_REG_RIP, RegRead(uc, UC_X86_REG_RIP) - 1);
        break;
    }
    c.stop.executed = c.runExecuted;
    DebugBreaksRunEnd(c);
    c.limits = nullptr;
    return c.stop;
}

} // namespace Plat
