// The library's hooks: each new block decoded once and its instructions of
// interest hooked, stops in front of them, slices, exceptions and
// accesses to unmapped memory.
#include "GuestCpuInternal.h"

namespace Plat::Uc {

// A stop in front of the instruction at address: the instructions of the
// block from it on did not run (the block hook counted them all).
void Uncount(Instance& c, const Mode& m, u64 address)
{
    auto it = c.blocks.find(c.lastBlock);
    if (it == c.blocks.end() || address < c.lastBlock)
        return;
    u64 at = c.lastBlock;
    u32 before = 0;
    u8 prevShadow = c.shadowAtBlock;
    if (it->second.insns.size() == it->second.count) {
        for (const u8 insn : it->second.insns) {
            if (at >= address)
                break;
            prevShadow = insn >> INSN_SHADOW_SHIFT;
            at += insn & ((1u << INSN_SHADOW_SHIFT) - 1);
            before++;
        }
        c.runExecuted -= it->second.count - before;
        c.shadowAtBlock = prevShadow;
        return;
    }
    while (at < address && before < it->second.count) {
        u8 b[15];
        u32 n;
        const Decoded x = DecodeAt(m, at, b, &n);
        if (!x.ok)
            break;
        prevShadow = ShadowOf(x);
        at += x.insn.length;
        before++;
    }
    c.runExecuted -= it->second.count - before;
    c.shadowAtBlock = prevShadow;
}

namespace {

// The first page of [address, address + size) that is mapped but may not
// be executed; NEVER when none is.
u64 NotExecutable(u64 address, u32 size)
{
    const Instance& c = *t_Cpu;
    const u64 last = (address + (size ? size - 1 : 0)) & ~(PAGE - 1);
    for (u64 page = address & ~(PAGE - 1); page <= last; page += PAGE) {
        const auto m = c.mapped.find(page);
        if (m != c.mapped.end() && !m->second.executable)
            return page;
    }
    return NEVER;
}

// A fetch at cr2 by the instruction at rip that the library would run
// though the guest may not: a miss, resolved as the library's own faults.
void FetchFault(Instance& c, u64 rip, u64 cr2)
{
    c.stopped = true;
    c.stopLinear = rip;
    c.stop.kind = GuestStopKind::Exception;
    c.stop.vector = 14;
    c.stop.cr2 = cr2;
    c.stop.hasErrorCode = true;
    c.missPending = true;
    StopHere(c);
}

// Puts a hook (outside the run) on the block's first instruction whose
// bytes reach a later page; false when it has one.
bool HookReachingPage(u64 address, u32 size, u64 page)
{
    Instance& c = *t_Cpu;
    const Mode m = CurrentMode();
    std::vector<u8> bytes(size);
    if (!ReadRunning(address, bytes.data(), size))
        return false;
    for (u64 off = 0; off < size;) {
        const Decoded d = Decode(m, bytes.data() + off, size - off);
        if (!d.ok)
            return false;
        const u64 at = address + off;
        if (at + d.insn.length > page) {
            if (c.hooked.count(at))
                return false;
            c.pendingHooks.push_back(at);
            return true;
        }
        off += d.insn.length;
    }
    return false;
}

} // namespace

void OnCode(uc_engine* uc, u64 address, u32 size, void* user)
{
    Instance& c = *t_Cpu;
    c.ifKnown = false;
    if (c.loading || c.stopped || c.restart)
        return;
    // The locked instruction before this one is done.
    ReleaseLocked(c);
    if (DebugBreakStop(c, address))
        return;
    const Mode m = CurrentMode();
    u8 bytes[15];
    u32 got;
    const Decoded d = DecodeAt(m, address, bytes, &got);
    if (!d.ok)
        return;
    if (!c.libraryNx) {
        const u64 page = NotExecutable(address, d.insn.length);
        if (page != NEVER) {
            Uncount(c, m, address);
            FetchFault(c, address, std::max(address, page));
            return;
        }
    }
    bool write = false;
    if (CodeSegmentData(d, &write) && CodeSegmentRefuses(write)) {
        // #GP(0) in front of the access, which the library would make.
        c.stopped = true;
        c.stopLinear = address;
        c.stop.kind = GuestStopKind::Exception;
        c.stop.vector = 13;
        c.stop.hasErrorCode = true;
        c.stop.errorCode = 0;
        c.faultInHook = true;
        Uncount(c, m, address);
        StopHere(c);
        return;
    }
    if (Locked(d) && c.hooked.count(address + d.insn.length)) {
        BeginAlone();
        c.lockHeld = true;
        return;
    }
    const GuestInsn kind = Classify(d);
    const bool systemCall = SystemCall(d);
    const bool segmentStore = SegmentStore(d);
    if (kind == GuestInsn::None && !systemCall && !segmentStore)
        return;
    u8 taskSource = 0;
    u16 taskSelector = 0;
    if (kind == GuestInsn::TaskSwitch && !TaskSwitchAhead(d, address, &taskSource, &taskSelector))
        return;
    if (address == c.passOnceLinear) {
        c.passOnceLinear = NEVER;
        return;
    }
    if (systemCall)
        c.systemCall = d.insn.mnemonic;
    c.segmentStore = segmentStore;
    c.stopped = true;
    c.stopLinear = address;
    c.stop.kind = GuestStopKind::Instruction;
    c.stop.insn = kind;
    c.stop.length = d.insn.length;
    c.stop.taskSource = taskSource;
    c.stop.taskSelector = taskSelector;
    std::memcpy(c.stop.bytes, bytes, d.insn.length);
    Uncount(c, m, address);
    StopHere(c);
}

namespace {

// Stops the run for a restart from the block at address.
void RestartAt(Instance& c, u64 address, u32 size)
{
    c.restartSize = size;
    c.restart = true;
    c.restartLinear = address;
    StopHere(c);
}

// The fetch and code-change checks of a block on a page the run has not
// passed yet (or on two pages); false when they stopped the run.
[[gnu::noinline]] bool CheckPages(Instance& c, u64 address, u32 size, u64 firstPage, bool onePage)
{
    if (!c.libraryNx) {
        const u64 page = NotExecutable(address, size);
        if (page == firstPage) {
            FetchFault(c, address, address);
            return false;
        }
        if (page != NEVER && HookReachingPage(address, size, page)) {
            // The instruction that reaches the page gets a hook first.
            RestartAt(c, address, size);
            return false;
        }
    }
    u64 changed;
    if (!CodeUnchanged(address, size, &changed)) {
        // Outside the run the blocks the changed bytes touch go, then
        // this one runs again from its start (translated again if it
        // was one of them).
        c.changedPage = changed;
        RestartAt(c, address, size);
        return false;
    }
    if (onePage)
        c.checkedPage = firstPage;
    return true;
}

// A new block: decoded once and its instructions of interest hooked;
// nullptr when the run stopped to put hooks on.
[[gnu::noinline]] BlockInfo* NewBlock(Instance& c, u64 address, u32 size)
{
    const Mode m = CurrentMode();
    std::vector<u8> bytes(size);
    BlockInfo info;
    info.machine = c.seenMachine = static_cast<u8>(m.machine);
    info.size = size;
    bool added = false;
    if (size && ReadRunning(address, bytes.data(), size)) {
        u64 off = 0;
        bool changesIf = false;
        while (off < size) {
            const Decoded d = Decode(m, bytes.data() + off, size - off);
            if (!d.ok)
                break;
            info.count++;
            info.lastShadow = ShadowOf(d);
            info.insns.push_back(static_cast<u8>(d.insn.length | info.lastShadow << INSN_SHADOW_SHIFT));
            changesIf = changesIf || ChangesIf(d);
            bool write;
            if ((Classify(d) != GuestInsn::None || SystemCall(d) || SegmentStore(d) || CodeSegmentData(d, &write)) &&
                !c.hooked.count(address + off)) {
                c.pendingHooks.push_back(address + off);
                added = true;
            }
            if (Locked(d)) {
                for (u64 at : {address + off, address + off + d.insn.length})
                    if (!c.hooked.count(at)) {
                        c.pendingHooks.push_back(at);
                        added = true;
                    }
            }
            off += d.insn.length;
        }
        info.changesIf = changesIf || off < size;
    }
    if (!info.count)
        info.count = 1;
    const BlockInfo* known = FindBlock(c, address);
    const bool grew = !known || known->size < size;
    BlockInfo* block = &c.blocks.insert_or_assign(address, info).first->second;
    if (grew)
        NoteBlockPages(address, size);
    if (added) {
        // Translated before its hooks: hooks go on outside the run (the
        // library mishandles hooks added from a callback), then the
        // block is translated again and run from its start.
        RestartAt(c, address, size);
        return nullptr;
    }
    return block;
}

} // namespace

// Runs at every block the library enters: kept short for the blocks it
// knows, which are nearly all (the instance comes as the hook's data).
void OnBlock(uc_engine* uc, u64 address, u32 size, void* user)
{
    Instance& c = *static_cast<Instance*>(user);
    if (c.loading) [[unlikely]] {
        if (address == c.loaderTarget && !c.loaderReached) {
            // The loader is done: the guest's first block runs in the guest's run.
            c.loaderReached = true;
            StopHere(c);
        } else if (c.loaderFirst != NEVER && address != c.loaderFirst && !c.loaderReached) {
            // Not the block after the one instruction: nothing more runs unhooked.
            StopHere(c);
        }
        return;
    }
    if (c.stopped || c.restart)
        return;
    // The instruction RF spared has run once a later block begins.
    if (c.lastBlock != NEVER)
        c.drResumeLinear = NEVER;
    const u64 firstPage = address & ~(PAGE - 1);
    const bool onePage = ((address + (size ? size - 1 : 0)) & ~(PAGE - 1)) == firstPage;
    if ((!onePage || firstPage != c.checkedPage) && !CheckPages(c, address, size, firstPage, onePage))
        return;
    // Another instance's locked instruction runs alone: wait here, before
    // this block's first instruction.
    if (c.counted && !c.lockHeld && g_RunAlone.wanted.load(std::memory_order_relaxed)) {
        LeaveRun();
        EnterRun();
    }
    BlockInfo* block = FindBlock(c, address);
    // A block of another mode than the last one seen: the mode is looked
    // at, and a block decoded in another one is decoded again.
    if (block && block->machine != c.seenMachine) {
        c.seenMachine = static_cast<u8>(CurrentMode().machine);
        if (block->machine != c.seenMachine)
            block = nullptr;
    }
    // Another translation at the same address (the library ends a block at
    // an instruction that faults at translation, such as an x87 one with
    // CR0.TS, and makes a longer one once it no longer does): its
    // instructions were not all decoded.
    if (block && block->size != size)
        block = nullptr;
    if (!block && !(block = NewBlock(c, address, size)))
        return;
    const u8 shadow = c.lastBlock != NEVER ? c.lastBlockShadow : c.firstShadow;
    if (c.lastBlock == NEVER || c.lastBlockChangesIf)
        c.ifKnown = false;
    const GuestRunLimits& l = *c.limits;
    bool stop = false;
    if (c.runExecuted >= l.instructions) {
        c.stop.kind = GuestStopKind::SliceEnd;
        stop = true;
    } else if (l.poll) {
        GuestPollState partial;
        partial.rip = address;
        partial.readIf = [] {
            Instance& i = *t_Cpu;
            if (!i.ifKnown) {
                i.ifValue = (RegRead(i.uc, UC_X86_REG_EFLAGS) & RFLAGS_IF) != 0;
                i.ifKnown = true;
            }
            return i.ifValue;
        };
        partial.stiShadow = shadow == 1;
        partial.movSsShadow = shadow == 2;
        if (l.poll(l.pollContext, partial)) {
            c.stop.kind = GuestStopKind::Poll;
            stop = true;
        }
    }
    if (stop) {
        c.stopped = true;
        c.stopLinear = address;
        c.shadowAtBlock = shadow;
        StopHere(c);
        return;
    }
    c.lastBlock = address;
    c.shadowAtBlock = shadow;
    c.lastBlockShadow = block->lastShadow;
    c.lastBlockChangesIf = block->changesIf;
    c.runExecuted += block->count;
}

void OnInterrupt(uc_engine* uc, u32 intno, void* user)
{
    Instance& c = *t_Cpu;
    if (c.calibrating) {
        c.stopped = true;
        StopHere(c);
        return;
    }
    if (c.loading) {
        std::fprintf(stderr, "guest processor: exception %u in the segment loader at %#llx\n", intno,
                     static_cast<unsigned long long>(RegRead(uc, UC_X86_REG_RIP)));
        c.stopped = true;
        StopHere(c);
        return;
    }
    if (c.stopped)
        return;
    // The faulting instruction's data accesses did not complete.
    c.drHits = 0;
    c.stopped = true;
    c.stop.kind = GuestStopKind::Exception;
    c.stop.vector = intno;
    const Mode m = CurrentMode();
    c.stopLinear = m.csBase + RegRead(uc, UC_X86_REG_RIP);
    Uncount(c, m, c.stopLinear);
    if (intno == 14) {
        // A page the shadow has no entry for, or refuses: resolved after
        // the stop.
        c.stop.cr2 = RegRead(uc, UC_X86_REG_CR2);
        c.missPending = true;
    }
    c.stop.hasErrorCode = intno == 8 || (intno >= 10 && intno <= 14) || intno == 17;
    StopHere(c);
}

// The library looks for memory at a data access's linear address before
// it walks the tables: the address's window is mapped (once), the walk of
// the shadow then faults precisely, and the miss is resolved like any
// other. (So too the guest's target a loader's run ends at.)
bool OnUnmapped(uc_engine* uc, uc_mem_type type, u64 address, int size, int64_t value, void* user)
{
    return GuestSpaceCover(t_Cpu->space, address);
}

} // namespace Plat::Uc
