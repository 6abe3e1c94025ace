// The scripted guest executor, and the segment-register part of the hosted
// entry and exit paths (HwAsm.h).
#include "GuestExecutor.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>

#include "Core/Hvt/EntryExit.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateShare.h"
#include "Core/MonitorStructures.h"
#include "ArchBits.h"
#include "AsanBuild.h"
#include "Cpuid.h"
#include "GuestTranslated.h"
#include "Hw.h"
#include "HwAsmCommon.h"

#if PLAT_ASAN
#include <sanitizer/asan_interface.h>
#endif

extern "C" [[noreturn]] void PlatGuestExit(const Plat::GuestRegs* regs, Plat::u64 stubTop, Plat::u64 entry);

namespace Plat {

namespace {

// The vectors for which the processor pushes an error code.
constexpr u64 ERROR_CODE_VECTORS = (1ull << 8) | (1ull << 10) | (1ull << 11) | (1ull << 12) | (1ull << 13) |
                                   (1ull << 14) | (1ull << 17) | (1ull << 21) | (1ull << 29) | (1ull << 30);
constexpr u8 GATE_DPL_SHIFT = 5;
// #GP error code of a software interrupt through a gate of too high a
// privilege: the IDT bit and the gate's index.
constexpr u32 IDT_ERROR_BIT = 0x2;
// How long a spinning guest sleeps between looks when nothing arrives.
constexpr u64 SPIN_WAIT_USEC = 50000;
constexpr u32 MSR_SYSENTER_CS = 0x174, MSR_SYSENTER_ESP = 0x175, MSR_SYSENTER_EIP = 0x176;
constexpr u32 MSR_STAR = 0xC0000081, MSR_CSTAR = 0xC0000083, MSR_SFMASK = 0xC0000084;

static_assert(offsetof(GuestRegs, rdi) == 0x40 && sizeof(GuestRegs) == 15 * 8, "GuestEntry.S's layout");

struct VcpuScript {
    std::deque<GuestStep> steps;
    // The step whose guest code runs: kept here, since its exit leaves the
    // executor's stack without unwinding it.
    GuestStep current;
    std::deque<GuestState> entries;
    u64 entryCount = 0;
};

std::mutex g_Lock;
std::atomic<GuestEntryHook> g_EntryHook{nullptr};
VcpuScript g_Scripts[Mon::MAX_VCPUS];

// The registers the exit path loads; the executor's stack is gone by then.
thread_local GuestRegs t_ExitRegs;

struct MON_IDT_GATE_VIEW {
    u16 offsetLow;
    u16 selector;
    u8 ist;
    u8 typeAttr;
};

bool HasErrorCode(u32 vector) { return vector < 64 && ((ERROR_CODE_VECTORS >> vector) & 1); }

void Record(u32 vcpu, const GuestState& state)
{
    std::lock_guard<std::mutex> g(g_Lock);
    VcpuScript& s = g_Scripts[vcpu];
    s.entryCount++;
    s.entries.push_back(state);
    if (s.entries.size() > kGuestEntryHistory)
        s.entries.pop_front();
}

// The VCPU's next step, or a host-interrupt step when its script is empty.
const GuestStep& TakeStep(u32 vcpu)
{
    std::lock_guard<std::mutex> g(g_Lock);
    VcpuScript& s = g_Scripts[vcpu];
    if (s.steps.empty()) {
        s.current = HostInterruptStep();
    } else {
        s.current = std::move(s.steps.front());
        s.steps.pop_front();
    }
    return s.current;
}

// Runs a step's guest code in monitor context: the monitor's GS and
// interrupts off, the guest's segment registers back afterwards.
void RunInMonitorContext(const GuestRun& run, GuestState& state)
{
    if (!run)
        return;
    SimCpu& cpu = CurrentCpu();
    const SegmentState guestGs = cpu.seg[Mon::HW_GS];
    const bool interrupts = cpu.interruptsEnabled;
    cpu.interruptsEnabled = false;
    Mon::HwLoadSeg(Mon::HW_GS, Mon::MON_PER_VCPU_SELECTOR);
    run(state);
    cpu.seg[Mon::HW_GS] = guestGs;
    cpu.interruptsEnabled = interrupts;
}

void RunEntryHook(GuestState& state)
{
    if (const GuestEntryHook hook = g_EntryHook)
        RunInMonitorContext([hook](GuestState& s) { hook(s.vcpu); }, state);
}

// The spinning guest: the next host interrupt its processor takes.
u8 WaitForHostInterrupt()
{
    for (;;) {
        int vector = CurrentCpu().interruptsEnabled ? TakePendingInterrupt() : -1;
        if (vector >= 0)
            return static_cast<u8>(vector);
        WaitForInterrupt(SPIN_WAIT_USEC);
    }
}

// A gate of privilege below the guest's CPL refuses INT n with #GP.
bool GateAllowsSoftwareInterrupt(u8 vector, u32 cpl)
{
    const SimCpu& cpu = CurrentCpu();
    if (16ull * vector + 15 > cpu.idtr.limit)
        return false;
    const auto* gate = reinterpret_cast<const MON_IDT_GATE_VIEW*>(cpu.idtr.base + 16ull * vector);
    return ((gate->typeAttr >> GATE_DPL_SHIFT) & 3) >= cpl;
}

GuestStep Step(GuestExitKind kind, u8 vector, GuestRun run)
{
    GuestStep s;
    s.kind = kind;
    s.vector = vector;
    s.run = std::move(run);
    return s;
}

// The exit that ends a step of the VCPU's script.
void ScriptedExit(GuestState& state, u32* vector, u32* errorCode, u64* rip)
{
    SimCpu& cpu = CurrentCpu();
    const GuestStep& step = TakeStep(state.vcpu);
    RunInMonitorContext(step.run, state);
    *vector = step.vector;
    switch (step.kind) {
    case GuestExitKind::HostInterrupt:
        *vector = WaitForHostInterrupt();
        break;
    case GuestExitKind::Interrupt:
        break;
    case GuestExitKind::Exception:
        *errorCode = HasErrorCode(step.vector) ? step.errorCode : 0;
        if (step.vector == Mon::VEC_PF)
            cpu.cr[2] = step.faultAddress;
        break;
    case GuestExitKind::SoftwareInterrupt:
        if (GateAllowsSoftwareInterrupt(step.vector, state.cs & 3)) {
            *rip = state.rip + step.length;
        } else {
            *vector = Mon::VEC_GP;
            *errorCode = 8 * step.vector + IDT_ERROR_BIT;
        }
        break;
    }
}

// The data segments the guest code left, still loaded at a fast call.
void KeepDataSegments(const GuestState& state)
{
    SimCpu& cpu = CurrentCpu();
    cpu.seg[Mon::HW_ES].selector = state.es;
    cpu.seg[Mon::HW_DS].selector = state.ds;
    cpu.seg[Mon::HW_FS].selector = state.fs;
    cpu.seg[Mon::HW_GS].selector = state.gs;
}

// SYSENTER through the processor's MSRs: the monitor's entry on its stack,
// the guest's registers as they were, interrupts off.
[[noreturn]] void EnterAtSysenter(const GuestState& state)
{
    SimCpu& cpu = CurrentCpu();
    const u16 cs = static_cast<u16>(ReadMsr(MSR_SYSENTER_CS) & ~3ull);
    KeepDataSegments(state);
    cpu.seg[Mon::HW_CS].selector = cs;
    cpu.seg[Mon::HW_SS].selector = static_cast<u16>(cs + 8);
    cpu.interruptsEnabled = false;
    t_ExitRegs = state.regs;
    PlatGuestExit(&t_ExitRegs, ReadMsr(MSR_SYSENTER_ESP), ReadMsr(MSR_SYSENTER_EIP));
}

// Where the SYSCALL gates' first instructions run (HW_SYSCALL_GATE_STACK):
// a processor leaves RSP as the guest had it, which is no stack here.
thread_local u64 t_SyscallScratch[1024];

// SYSCALL from compatibility mode as AMD carries it out: RCX the next
// RIP, R11 the flags, the flags masked by SFMASK, CS and SS from STAR,
// the 64-bit entry at CSTAR; RSP as it was, on the scratch stack's top.
[[noreturn]] void EnterAtSyscall(GuestState& state, u32 length)
{
    SimCpu& cpu = CurrentCpu();
    const u64 star = ReadMsr(MSR_STAR), mask = ReadMsr(MSR_SFMASK);
    state.regs.rcx = static_cast<u32>(state.rip + length);
    state.regs.r11 = state.rflags & ~Mon::RFLAGS_RF;
    KeepDataSegments(state);
    const u16 cs = static_cast<u16>(star >> 32) & 0xFFFC;
    cpu.seg[Mon::HW_CS].selector = cs;
    cpu.seg[Mon::HW_SS].selector = static_cast<u16>(cs + 8);
    if (mask & Mon::RFLAGS_IF)
        cpu.interruptsEnabled = false;
    t_ExitRegs = state.regs;
    u64* top = &t_SyscallScratch[sizeof t_SyscallScratch / sizeof t_SyscallScratch[0] - 2];
    *top = state.rsp;
    PlatGuestExit(&t_ExitRegs, reinterpret_cast<u64>(top), ReadMsr(MSR_CSTAR));
}

// Whether this thread's processor takes a translated stay's SYSENTER or
// SYSCALL through its MSRs. SYSENTER with no entry in them is #GP(0);
// Intel has no SYSCALL outside 64-bit code, and without SCE or an entry in
// CSTAR it is #UD too (a processor would run at 0).
bool TakesFastCall(const TranslatedExit& e)
{
    if (e.kind == TranslatedExitKind::Sysenter)
        return (ReadMsr(MSR_SYSENTER_CS) & ~3ull) != 0;
    return CpuidVendorIsAmd() && (ReadMsr(MSR_EFER) & EFER_SCE) && ReadMsr(MSR_CSTAR);
}

[[noreturn]] void EnterFastCall(GuestState& state, const TranslatedExit& e)
{
    if (e.kind == TranslatedExitKind::Sysenter)
        EnterAtSysenter(state);
    EnterAtSyscall(state, e.length);
}

// A caller waiting for the next entry into guest code on this thread.
struct EntryCatch {
    void* jump[5];              // __builtin_setjmp's buffer
    GuestState* next;
};
thread_local EntryCatch* t_EntryCatch;

// Translated code run on the guest processor until it leaves for the
// monitor; state is the processor's then.
void RunTranslatedStep(GuestState& state, u32* vector, u32* errorCode, u64* rip)
{
    SimCpu& cpu = CurrentCpu();
    GuestCpuState s = GuestTranslatedStateOf(state);
    const TranslatedExit e = GuestTranslatedRun(&s, cpu.interruptsEnabled);
    GuestTranslatedStore(s, &state);
    *rip = state.rip;
    *vector = e.vector;
    switch (e.kind) {
    case TranslatedExitKind::Exception:
        *errorCode = HasErrorCode(e.vector) ? e.errorCode : 0;
        if (e.vector == Mon::VEC_PF)
            cpu.cr[2] = e.cr2;
        break;
    case TranslatedExitKind::SoftwareInterrupt:
        if (!GateAllowsSoftwareInterrupt(static_cast<u8>(e.vector), state.cs & 3)) {
            *rip -= e.length;
            *errorCode = 8 * e.vector + IDT_ERROR_BIT;
            *vector = Mon::VEC_GP;
        }
        break;
    case TranslatedExitKind::Sysenter:
    case TranslatedExitKind::Syscall:
        if (TakesFastCall(e))
            EnterFastCall(state, e);
        *vector = e.kind == TranslatedExitKind::Sysenter ? Mon::VEC_GP : Mon::VEC_UD;
        break;
    case TranslatedExitKind::HostInterrupt:
        *vector = WaitForHostInterrupt();
        break;
    }
}

} // namespace

// Not inlined: the catch comes back into this frame, which must still be
// live. The thread's segment registers and interrupt flag are put back as
// they were: the monitor's exit path left the guest's data selectors in
// them.
__attribute__((noinline)) bool GuestFastCallThroughMonitor(GuestState& state, const TranslatedExit& exit,
                                                          GuestState* next)
{
    if (!TakesFastCall(exit))
        return false;
    SimCpu& cpu = CurrentCpu();
    SegmentState segs[sizeof cpu.seg / sizeof cpu.seg[0]];
    std::memcpy(segs, cpu.seg, sizeof segs);
    const bool interrupts = cpu.interruptsEnabled;
    EntryCatch c{{}, next};
    t_EntryCatch = &c;
    if (__builtin_setjmp(c.jump) == 0)
        EnterFastCall(state, exit);
    t_EntryCatch = nullptr;
    std::memcpy(cpu.seg, segs, sizeof segs);
    cpu.interruptsEnabled = interrupts;
    return true;
}

GuestStep HostInterruptStep(GuestRun run) { return Step(GuestExitKind::HostInterrupt, 0, std::move(run)); }

GuestStep InterruptStep(u8 vector, GuestRun run) { return Step(GuestExitKind::Interrupt, vector, std::move(run)); }

GuestStep ExceptionStep(u8 vector, u32 errorCode, GuestRun run)
{
    GuestStep s = Step(GuestExitKind::Exception, vector, std::move(run));
    s.errorCode = errorCode;
    return s;
}

GuestStep SoftwareInterruptStep(u8 vector, u8 length, GuestRun run)
{
    GuestStep s = Step(GuestExitKind::SoftwareInterrupt, vector, std::move(run));
    s.length = length;
    return s;
}

void GuestScriptReset()
{
    std::lock_guard<std::mutex> g(g_Lock);
    for (VcpuScript& s : g_Scripts) {
        s.steps.clear();
        s.current = HostInterruptStep();
        s.entries.clear();
        s.entryCount = 0;
    }
}

void GuestScriptAppend(u32 vcpu, GuestStep step)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Scripts[vcpu].steps.push_back(std::move(step));
}

size_t GuestScriptPending(u32 vcpu)
{
    std::lock_guard<std::mutex> g(g_Lock);
    return g_Scripts[vcpu].steps.size();
}

u64 GuestEntryCount(u32 vcpu)
{
    std::lock_guard<std::mutex> g(g_Lock);
    return g_Scripts[vcpu].entryCount;
}

std::vector<GuestState> GuestEntries(u32 vcpu)
{
    std::lock_guard<std::mutex> g(g_Lock);
    return {g_Scripts[vcpu].entries.begin(), g_Scripts[vcpu].entries.end()};
}

void GuestSetEntryHook(GuestEntryHook hook) { g_EntryHook = hook; }

} // namespace Plat

using Plat::GuestRegs;
using Plat::GuestState;
using Plat::GuestStep;
using Plat::GuestExitKind;

extern "C" {

// From the hosted IRETQ: iret holds the entry path, then RIP, CS, RFLAGS,
// RSP and SS as the frame gave them, at the VCPU's trap frame.
[[noreturn]] __attribute__((visibility("hidden"))) void PlatGuestEntered(const GuestRegs* regs, Plat::u64* iret)
{
    using namespace Plat;
    SimCpu& cpu = CurrentCpu();
    GuestState state;
    state.vcpu = CurrentVcpuIndex();
    state.path = static_cast<GuestEntryPath>(iret[0]);
    state.rip = iret[1];
    state.cs = static_cast<u16>(iret[2]);
    state.rflags = iret[3];
    state.rsp = iret[4];
    state.ss = static_cast<u16>(iret[5]);
    state.es = cpu.seg[Mon::HW_ES].selector;
    state.ds = cpu.seg[Mon::HW_DS].selector;
    state.fs = cpu.seg[Mon::HW_FS].selector;
    state.gs = cpu.seg[Mon::HW_GS].selector;
    state.regs = *regs;
    Record(state.vcpu, state);
    if (EntryCatch* c = t_EntryCatch) {
        *c->next = state;
#if PLAT_ASAN
        // Nothing below the trap frame is live once the catch goes back.
        char* low = static_cast<char*>(__builtin_frame_address(0)) - 4096;
        __asan_unpoison_memory_region(low, static_cast<size_t>(reinterpret_cast<char*>(iret) - low));
#endif
        __builtin_longjmp(c->jump, 1);
    }
    RunEntryHook(state);

    // The guest runs with the frame's interrupt flag.
    cpu.seg[Mon::HW_CS].selector = state.cs;
    cpu.seg[Mon::HW_SS].selector = state.ss;
    cpu.interruptsEnabled = (state.rflags & Mon::RFLAGS_IF) != 0;

    u32 vector = 0;
    u32 errorCode = 0;
    u64 rip = state.rip;
    if (GuestEntersTranslated(state))
        RunTranslatedStep(state, &vector, &errorCode, &rip);
    else
        ScriptedExit(state, &vector, &errorCode, &rip);

    // The processor's interrupt frame and the stub's words.
    auto* frame = reinterpret_cast<Mon::GuestSwitchStack*>(reinterpret_cast<u8*>(&iret[1]) -
                                                            offsetof(Mon::GuestSwitchStack, Rip));
    frame->Rip = rip;
    frame->Cs = state.cs;
    frame->Eflags = state.rflags;
    frame->Rsp = state.rsp;
    frame->Ss = state.ss;
    frame->uErrorNo = errorCode;
    frame->uIntNo = vector;
    const u32 flags = Mon::MonitorIdtStubFlags(vector);
    frame->uHndType = flags;

    // Delivery through the monitor's interrupt gate: CPL 0, a null SS,
    // interrupts off; the data segments are still the guest's.
    cpu.seg[Mon::HW_ES].selector = state.es;
    cpu.seg[Mon::HW_DS].selector = state.ds;
    cpu.seg[Mon::HW_FS].selector = state.fs;
    cpu.seg[Mon::HW_GS].selector = state.gs;
    cpu.seg[Mon::HW_CS].selector = Mon::MON_CODE_SELECTOR;
    cpu.seg[Mon::HW_SS] = {0, 0, 0, 0, false};
    cpu.interruptsEnabled = false;

    t_ExitRegs = state.regs;
    Mon::EntryPath entry = (flags & Mon::MON_IDT_ALT_ENTRY) ? Mon::CommonInterruptEntryAlt : Mon::CommonInterruptEntry;
    PlatGuestExit(&t_ExitRegs, reinterpret_cast<u64>(&frame->uHndType), reinterpret_cast<u64>(entry));
}

// HW_LOAD_FRAME_SEGMENTS: the selected selectors of the frame's first four
// slots (GS, FS, DS, ES) into the simulated segment registers.
__attribute__((visibility("hidden"))) void PlatLoadFrameSegments(const Plat::u64* slots, Plat::u32 mask)
{
    if (mask & HW_SEGS_GS)
        Mon::HwLoadSeg(Mon::HW_GS, static_cast<Plat::u16>(slots[0]));
    if (mask & HW_SEGS_FS)
        Mon::HwLoadSeg(Mon::HW_FS, static_cast<Plat::u16>(slots[1]));
    if (mask & HW_SEGS_DS)
        Mon::HwLoadSeg(Mon::HW_DS, static_cast<Plat::u16>(slots[2]));
    if (mask & HW_SEGS_ES)
        Mon::HwLoadSeg(Mon::HW_ES, static_cast<Plat::u16>(slots[3]));
}

// HW_SYSCALL_GATE_STACK: what the image's first instructions of a SYSCALL
// gate do, on the simulated GS: its selector and the guest's RSP into the
// shared record's words, GS the per-VCPU selector; the gate's stack.
__attribute__((visibility("hidden"))) Plat::u64 PlatSyscallGateStack(Plat::u64 guestRsp, Plat::u8* record0)
{
    Plat::SimCpu& cpu = Plat::CurrentCpu();
    const Plat::u16 gs = cpu.seg[Mon::HW_GS].selector;
    Mon::HwLoadSeg(Mon::HW_GS, HW_PER_VCPU_SELECTOR);
    // GS's base is the distance of the VCPU's record from record 0.
    Plat::u8* share = record0 + cpu.seg[Mon::HW_GS].base;
    std::memcpy(share + HW_SHARE_SYSCALL_GUEST_GS, &gs, sizeof gs);
    std::memcpy(share + HW_SHARE_SYSCALL_GUEST_RSP, &guestRsp, sizeof guestRsp);
    Plat::u64 stack;
    std::memcpy(&stack, share + HW_SHARE_SYSCALL_STACK, sizeof stack);
    return stack;
}

// HW_PUSH_FRAME_SEGMENTS: GS, FS, DS, ES into the frame's first four slots.
__attribute__((visibility("hidden"))) void PlatStoreFrameSegments(Plat::u64* slots)
{
    const Plat::SimCpu& cpu = Plat::CurrentCpu();
    slots[0] = cpu.seg[Mon::HW_GS].selector;
    slots[1] = cpu.seg[Mon::HW_FS].selector;
    slots[2] = cpu.seg[Mon::HW_DS].selector;
    slots[3] = cpu.seg[Mon::HW_ES].selector;
}

// HW_LOAD_MONITOR_SEGMENTS: DS and ES from SS, GS the per-VCPU selector.
__attribute__((visibility("hidden"))) void PlatLoadMonitorSegments()
{
    Plat::u16 ss = Plat::CurrentCpu().seg[Mon::HW_SS].selector;
    Mon::HwLoadSeg(Mon::HW_DS, ss);
    Mon::HwLoadSeg(Mon::HW_ES, ss);
    Mon::HwLoadSeg(Mon::HW_GS, Mon::MON_PER_VCPU_SELECTOR);
}

} // extern "C"
