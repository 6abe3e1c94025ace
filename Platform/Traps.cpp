// Faults in monitor code: delivered through a loaded host-call IDT, or to
// the monitor's exception dispatch.
#include "Traps.h"

#include <sys/mman.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ucontext.h>
#include <unistd.h>

#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonitorStructures.h"
#include "AsanBuild.h"
#include "Fpu.h"
#include "Hw.h"
#include "Mmu.h"

#if PLAT_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace Plat {

namespace {

constexpr u8 HLT_OPCODE = 0xF4;
constexpr u64 PF_ERROR_USER = 0x4;

constexpr u32 EXC_NP = Mon::VEC_NP;
constexpr u32 EXC_GP = Mon::VEC_GP;
constexpr u32 EXC_PF = Mon::VEC_PF;
constexpr u32 EXC_DF = Mon::VEC_DF;
constexpr u32 EXC_OF = 4;
constexpr u32 EXC_DB = Mon::VEC_DB;
// DR6.BS: the #DB of a single step (TF).
constexpr u64 DR6_BS = 1ull << 14;
// The vectors for which the processor pushes an error code.
constexpr u64 ERROR_CODE_VECTORS = (1ull << 8) | (1ull << 10) | (1ull << 11) | (1ull << 12) | (1ull << 13) |
                                   (1ull << 14) | (1ull << 17) | (1ull << 21) | (1ull << 29) | (1ull << 30);
// #DE, #TS, #NP, #SS, #GP: a second of these (or after #PF) is a double fault.
constexpr u64 CONTRIBUTORY_VECTORS = (1ull << 0) | (1ull << 10) | (1ull << 11) | (1ull << 12) | (1ull << 13);
// Error code of a fault on an IDT gate: the IDT bit, and EXT since the
// event being delivered did not come from the program.
constexpr u64 IDT_ERROR_BITS = 0x3;

constexpr u8 GATE_PRESENT = 0x80;
constexpr u8 GATE_TYPE_MASK = 0x1F;
constexpr u8 GATE_TYPE_INTERRUPT = 0x0E;
constexpr u8 GATE_TYPE_TRAP = 0x0F;

constexpr u64 RFLAGS_CLEARED_ON_DELIVERY = (1ull << 8) | (1ull << 14) | (1ull << 16);   // TF, NT, RF

// SIGTRAP: an INT3 (the monitor debugger's breakpoints) and the trap after
// an instruction run with TF set.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
struct sigaction g_Prev[sizeof FAULT_SIGNALS / sizeof FAULT_SIGNALS[0]];
std::once_flag g_InstallOnce;

// The exception RaiseMonitorException is raising on this thread.
struct PendingRaise {
    bool armed;
    u32 vector;
    u32 errorCode;
};
thread_local PendingRaise t_Raise;

struct Gate {
    u16 offsetLow;
    u16 selector;
    u8 ist;
    u8 typeAttr;
    u16 offsetMid;
    u32 offsetHigh;
    u32 reserved;
};
static_assert(sizeof(Gate) == 16);

void Report(const char* text, int n)
{
    if (n > 0)
        (void)!write(STDERR_FILENO, text, static_cast<size_t>(n));
}

void FrameFromContext(Mon::GuestSwitchStack& f, const mcontext_t& mc)
{
    const SimCpu& cpu = CurrentCpu();
    f.uGs = cpu.seg[Mon::HW_GS].selector;
    f.uFs = cpu.seg[Mon::HW_FS].selector;
    f.uDs = cpu.seg[Mon::HW_DS].selector;
    f.uEs = cpu.seg[Mon::HW_ES].selector;
    f.uR15 = mc.gregs[REG_R15];
    f.uR14 = mc.gregs[REG_R14];
    f.uR13 = mc.gregs[REG_R13];
    f.uR12 = mc.gregs[REG_R12];
    f.uR11 = mc.gregs[REG_R11];
    f.uR10 = mc.gregs[REG_R10];
    f.uR9 = mc.gregs[REG_R9];
    f.uR8 = mc.gregs[REG_R8];
    f.uEdi = mc.gregs[REG_RDI];
    f.uEsi = mc.gregs[REG_RSI];
    f.uEbp = mc.gregs[REG_RBP];
    f.uSavedEip = mc.gregs[REG_RIP];
    f.uEbx = mc.gregs[REG_RBX];
    f.uEdx = mc.gregs[REG_RDX];
    f.uEcx = mc.gregs[REG_RCX];
    f.uEax = mc.gregs[REG_RAX];
    f.Rip = mc.gregs[REG_RIP];
    f.Cs = Mon::MON_CODE_SELECTOR;
    f.Eflags = mc.gregs[REG_EFL];
    f.Rsp = mc.gregs[REG_RSP];
    f.Ss = cpu.seg[Mon::HW_SS].selector;
}

[[noreturn]] void TripleFault(u64 rip)
{
    char text[120];
    int n = snprintf(text, sizeof text, "host-call IDT: triple fault at rip 0x%llx\n", static_cast<unsigned long long>(rip));
    Report(text, n < (int)sizeof text ? n : (int)sizeof text - 1);
    abort();
}

// The frame goes below the interrupted stack pointer, where no compiled
// frame lives: the stores must not be checked against stale stack poison.
__attribute__((no_sanitize("address"))) void PushFrame(u64* top, const u64* words, int count)
{
    for (int i = 0; i < count; i++)
        top[i] = words[i];
}

// Reads gate `vector` of the loaded IDT; false when the processor could not
// use it, with the exception it raises instead in *fault.
bool ReadGate(const SimCpu& cpu, u32 vector, Gate* gate, u32* fault)
{
    if (16ull * vector + 15 > cpu.idtr.limit) {
        *fault = EXC_GP;
        return false;
    }
    *gate = *reinterpret_cast<const Gate*>(cpu.idtr.base + 16ull * vector);
    u8 type = gate->typeAttr & GATE_TYPE_MASK;
    if (type != GATE_TYPE_INTERRUPT && type != GATE_TYPE_TRAP) {
        *fault = EXC_GP;
        return false;
    }
    if (!(gate->typeAttr & GATE_PRESENT)) {
        *fault = EXC_NP;
        return false;
    }
    return true;
}

void DeliverThroughIdt(mcontext_t& mc, u32 vector, u64 errorCode)
{
    SimCpu& cpu = CurrentCpu();
    Gate gate;
    u32 fault;
    while (!ReadGate(cpu, vector, &gate, &fault)) {
        if (vector == EXC_DF)
            TripleFault(mc.gregs[REG_RIP]);
        u64 gateError = 8ull * vector + IDT_ERROR_BITS;
        if (((1ull << vector) & CONTRIBUTORY_VECTORS) || vector == EXC_PF) {
            vector = EXC_DF;
            errorCode = 0;
        } else {
            vector = fault;
            errorCode = gateError;
        }
    }

    u64 rsp = gate.ist ? cpu.ist[gate.ist & 7] : static_cast<u64>(mc.gregs[REG_RSP]);
    if (rsp == 0)
        TripleFault(mc.gregs[REG_RIP]);
    rsp &= ~0xFull;

    u64 rflags = (mc.gregs[REG_EFL] & ~Mon::RFLAGS_IF) | (cpu.interruptsEnabled ? Mon::RFLAGS_IF : 0);
    u64 words[6];
    int n = 0;
    if ((1ull << vector) & ERROR_CODE_VECTORS)
        words[n++] = errorCode;
    words[n++] = mc.gregs[REG_RIP];
    words[n++] = cpu.seg[Mon::HW_CS].selector;
    words[n++] = rflags;
    words[n++] = mc.gregs[REG_RSP];
    words[n++] = cpu.seg[Mon::HW_SS].selector;
    rsp -= 8ull * n;
    PushFrame(reinterpret_cast<u64*>(rsp), words, n);

    mc.gregs[REG_RSP] = rsp;
    mc.gregs[REG_RIP] = gate.offsetLow | (u64)gate.offsetMid << 16 | (u64)gate.offsetHigh << 32;
    mc.gregs[REG_EFL] &= ~RFLAGS_CLEARED_ON_DELIVERY;
    cpu.seg[Mon::HW_CS].selector = gate.selector;
    if ((gate.typeAttr & GATE_TYPE_MASK) == GATE_TYPE_INTERRUPT)
        cpu.interruptsEnabled = false;
}

// Runs a dispatcher as the monitor's interrupt gates do: the interrupted
// interrupt flag goes into the frame's RFLAGS, the handler runs with
// interrupts disabled, and the return (IRETQ) takes the flag back from the
// frame as the handler left it.
template <typename Dispatch>
u32 DispatchAsInterruptGate(Mon::GuestSwitchStack* f, Dispatch dispatch)
{
    SimCpu& cpu = CurrentCpu();
    f->Eflags = (f->Eflags & ~Mon::RFLAGS_IF) | (cpu.interruptsEnabled ? Mon::RFLAGS_IF : 0);
    cpu.interruptsEnabled = false;
    u32 r = dispatch(f);
    cpu.interruptsEnabled = (f->Eflags & Mon::RFLAGS_IF) != 0;
    return r;
}

// A monitor exception as the handler gets it: its trap frame, and what the
// return to the interrupted code needs. It lies on the interrupted stack,
// as the processor would push it, below the red zone a stand-in function
// may keep there.
struct alignas(64) MonitorDelivery {
    u8 fpu[FPU_IMAGE_SIZE];   // XSAVE image; the header stays zero until XSAVE
    Mon::GuestSwitchStack frame;
    u64 raisedAt;             // the raise's HLT, or 0
    u64 cs, ss;               // the thread's own selectors, for the IRETQ
};
constexpr u64 RED_ZONE_BYTES = 128;
constexpr u32 XSAVE_MASK = 7;   // x87, SSE, AVX

// What IRETQ and the pops before it take, lowest address first.
struct ResumeState {
    u64 r15, r14, r13, r12, r11, r10, r9, r8, rdi, rsi, rbp, rbx, rdx, rcx, rax;
    u64 rip, cs, rflags, rsp, ss;
};

// The stand-in code a fault interrupted may hold vector registers the
// dispatch's library calls would change; they come back at the return.
[[noreturn]] void ResumeInterrupted(MonitorDelivery* d)
{
    const Mon::GuestSwitchStack& f = d->frame;
    ResumeState s = {f.uR15, f.uR14, f.uR13, f.uR12, f.uR11, f.uR10, f.uR9, f.uR8, f.uEdi, f.uEsi, f.uEbp, f.uEbx,
                     f.uEdx, f.uEcx, f.uEax, f.Rip, d->cs, f.Eflags, f.Rsp, d->ss};
#if PLAT_ASAN
    // This frame never returns: what it and the dispatch poisoned below the
    // interrupted stack pointer is free stack again.
    char* low = reinterpret_cast<char*>(&s) - 4096;
    __asan_unpoison_memory_region(low, static_cast<size_t>(reinterpret_cast<char*>(f.Rsp) - low));
#endif
    asm volatile("xrstor64 (%1)\n\t"
                 "mov %0, %%rsp\n\t"
                 "pop %%r15\n\tpop %%r14\n\tpop %%r13\n\tpop %%r12\n\tpop %%r11\n\tpop %%r10\n\t"
                 "pop %%r9\n\tpop %%r8\n\tpop %%rdi\n\tpop %%rsi\n\tpop %%rbp\n\tpop %%rbx\n\t"
                 "pop %%rdx\n\tpop %%rcx\n\tpop %%rax\n\t"
                 "iretq"
                 :
                 : "r"(&s), "r"(d->fpu), "a"(XSAVE_MASK), "d"(0)
                 : "memory");
    __builtin_unreachable();
}

// Where the fault handler sends the interrupted thread: the dispatch runs
// after the signal handler has returned, as the monitor's interrupt gate
// would run it, and not inside the signal.
[[noreturn]] void MonitorExceptionEntry(MonitorDelivery* d)
{
    asm volatile("xsave64 %0" : "+m"(d->fpu) : "a"(XSAVE_MASK), "d"(0) : "memory");
    DispatchAsInterruptGate(&d->frame, [](Mon::GuestSwitchStack* frame) {
        Mon::DispatchMonitorException(frame);
        return 0u;
    });
    // A raised fault the monitor returned from completes the simulated
    // instruction: running the HLT again would fault anew.
    if (d->raisedAt && d->frame.Rip == d->raisedAt)
        d->frame.Rip = d->raisedAt + 1;
    ResumeInterrupted(d);
}

// The words go below the interrupted stack pointer, where no compiled frame
// lives: the stores must not be checked against stale stack poison.
__attribute__((no_sanitize("address"))) void PlaceDelivery(MonitorDelivery* at, const MonitorDelivery& d)
{
    const u64* from = reinterpret_cast<const u64*>(&d);
    u64* to = reinterpret_cast<u64*>(at);
    for (size_t i = 0; i < sizeof d / sizeof(u64); i++)
        to[i] = from[i];
    to[-1] = 0;   // the entry's return address: it never returns
}

void DeliverToMonitor(mcontext_t& mc, u32 vector, u64 errorCode, bool raised)
{
    MonitorDelivery d{};
    Mon::GuestSwitchStack& f = d.frame;
    FrameFromContext(f, mc);
    f.uIntNo = vector;
    f.uErrorNo = errorCode;
    f.uHndType = Mon::MonitorIdtStubFlags(vector);
    if (raised) {
        d.raisedAt = f.Rip;
        // A raised trap reports the instruction after it, as INT3 and INTO do.
        if (vector == Mon::VEC_BP || vector == EXC_OF)
            f.Rip = f.uSavedEip = d.raisedAt + 1;
    }
    u16 cs, ss;
    asm("mov %%cs, %0\n\tmov %%ss, %1" : "=r"(cs), "=r"(ss));
    d.cs = cs;
    d.ss = ss;

    u64 at = (static_cast<u64>(mc.gregs[REG_RSP]) - RED_ZONE_BYTES - sizeof d) & ~u64(alignof(MonitorDelivery) - 1);
    PlaceDelivery(reinterpret_cast<MonitorDelivery*>(at), d);
    // Entered as if called: the return-address slot below the delivery.
    mc.gregs[REG_RSP] = static_cast<greg_t>(at - 8);
    mc.gregs[REG_RDI] = static_cast<greg_t>(at);
    mc.gregs[REG_RIP] = reinterpret_cast<greg_t>(&MonitorExceptionEntry);
    // The handler runs without the trap flag; the frame keeps it for the
    // return.
    mc.gregs[REG_EFL] &= ~RFLAGS_CLEARED_ON_DELIVERY;
}

int SignalSlot(int sig)
{
    for (size_t i = 0; i < sizeof FAULT_SIGNALS / sizeof FAULT_SIGNALS[0]; i++)
        if (FAULT_SIGNALS[i] == sig)
            return static_cast<int>(i);
    return 0;
}

void FaultHandler(int sig, siginfo_t* info, void* ucv)
{
    auto* uc = static_cast<ucontext_t*>(ucv);
    mcontext_t& mc = uc->uc_mcontext;

    // A TLB miss in the monitor's linear space: the walk maps the page.
    if (sig == SIGSEGV && MmuResolveFault(reinterpret_cast<u64>(info->si_addr), (mc.gregs[REG_ERR] & 2) != 0))
        return;

    bool raised = t_Raise.armed && *reinterpret_cast<const u8*>(mc.gregs[REG_RIP]) == HLT_OPCODE;
    u32 vector;
    u64 errorCode;
    if (raised) {
        t_Raise.armed = false;
        vector = t_Raise.vector;
        errorCode = t_Raise.errorCode;
    } else {
        vector = static_cast<u32>(mc.gregs[REG_TRAPNO]);
        errorCode = static_cast<u64>(mc.gregs[REG_ERR]);
        if (vector == EXC_PF) {
            errorCode &= ~PF_ERROR_USER;   // the monitor runs at CPL 0
            CurrentCpu().cr[2] = reinterpret_cast<u64>(info->si_addr);
        }
        if (sig == SIGTRAP && vector == EXC_DB && info->si_code == TRAP_TRACE)
            CurrentCpu().dr[6] |= DR6_BS;
    }

    if (CurrentCpu().hostCallIdt) {
        DeliverThroughIdt(mc, vector, errorCode);
        return;
    }

    // Only a thread running as a VCPU (per-VCPU GS loaded) runs monitor
    // code; on any other thread the fault is not the monitor's.
    if (!raised && CurrentCpu().seg[Mon::HW_GS].selector != Mon::MON_PER_VCPU_SELECTOR) {
        sigaction(sig, &g_Prev[SignalSlot(sig)], nullptr);
        // A trap is not run again on return: it is raised anew.
        if (sig == SIGTRAP)
            raise(sig);
        return;
    }
    DeliverToMonitor(mc, vector, errorCode, raised);
}

} // namespace

// Monitor code is this process's text, mapped read and execute.
void CodeWrite(void* code, const void* bytes, u32 size)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(code) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(code) + size + page - 1) & ~(page - 1);
    void* at = reinterpret_cast<void*>(begin);
    if (mprotect(at, end - begin, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
        abort();
    std::memcpy(code, bytes, size);
    mprotect(at, end - begin, PROT_READ | PROT_EXEC);
}

void InstallFaultHandler()
{
    std::call_once(g_InstallOnce, [] {
        struct sigaction sa {};
        sa.sa_sigaction = FaultHandler;
        // A miss of the simulated TLB taken while the handler works must
        // reach the handler again, not kill the process.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < sizeof FAULT_SIGNALS / sizeof FAULT_SIGNALS[0]; i++)
            sigaction(FAULT_SIGNALS[i], &sa, &g_Prev[i]);
    });
}

void RaiseMonitorException(u32 vector, u32 errorCode)
{
    InstallFaultHandler();
    t_Raise = {true, vector, errorCode};
    // HLT is privileged: in user mode it faults with #GP, which the fault
    // handler recognises as this raise.
    asm volatile("hlt" ::: "memory");
}

void LoadHostCallIdt(const TableReg& idtr)
{
    InstallFaultHandler();
    SimCpu& cpu = CurrentCpu();
    if (!cpu.hostCallIdt)
        cpu.savedIdtr = cpu.idtr;
    cpu.idtr = idtr;
    cpu.hostCallIdt = true;
}

void UnloadHostCallIdt()
{
    SimCpu& cpu = CurrentCpu();
    if (!cpu.hostCallIdt)
        return;
    cpu.idtr = cpu.savedIdtr;
    cpu.hostCallIdt = false;
}

void SetInterruptStack(u32 ist, u64 top)
{
    if (ist >= 1 && ist <= 7)
        CurrentCpu().ist[ist] = top;
}

void MakeTrapFrame(Mon::GuestSwitchStack* f, u32 vector, u32 errorCode, const TrapContext& ctx)
{
    *f = {};
    f->uGs = ctx.gs;
    f->uFs = ctx.fs;
    f->uDs = ctx.ds;
    f->uEs = ctx.es;
    f->uSavedEip = ctx.rip;
    f->uHndType = Mon::MonitorIdtStubFlags(vector);
    f->uIntNo = vector;
    f->uErrorNo = vector < 64 && ((ERROR_CODE_VECTORS >> vector) & 1) ? errorCode : 0;
    f->Rip = ctx.rip;
    f->Cs = ctx.cs;
    f->Eflags = ctx.rflags;
    f->Rsp = ctx.rsp;
    f->Ss = ctx.ss;
    f->uEbp = ctx.rbp;
}

namespace {

// Guest code runs with the monitor's interrupt flag as its frame has it;
// the monitor's handler starts with interrupts disabled.
template <typename Dispatch>
u32 DispatchGuestFrame(Mon::GuestSwitchStack* f, Dispatch dispatch)
{
    SimCpu& cpu = CurrentCpu();
    bool wasEnabled = cpu.interruptsEnabled;
    cpu.interruptsEnabled = false;
    u32 r = dispatch(f);
    cpu.interruptsEnabled = wasEnabled;
    return r;
}

bool IsMonitorFrame(const Mon::GuestSwitchStack* f) { return static_cast<u16>(f->Cs) == Mon::MON_CODE_SELECTOR; }

} // namespace

u32 DispatchTrapFrame(Mon::GuestSwitchStack* f)
{
    if (IsMonitorFrame(f)) {
        return DispatchAsInterruptGate(f, [](Mon::GuestSwitchStack* frame) {
            Mon::DispatchMonitorException(frame);
            return 0u;
        });
    }
    return DispatchGuestFrame(f, [](Mon::GuestSwitchStack*) { return Mon::DispatchGuestException(); });
}

u32 DispatchInterruptFrame(Mon::GuestSwitchStack* f)
{
    if (IsMonitorFrame(f))
        return DispatchAsInterruptGate(f, Mon::ProcessInterrupt);
    return DispatchGuestFrame(f, Mon::ProcessInterrupt);
}

void MonitorInterruptHandler(u8 vector)
{
    const SimCpu& cpu = CurrentCpu();
    TrapContext ctx;
    // The interrupted code's registers, as the processor and the common
    // entry save them, so that a backtrace walks on from it: RSP past the
    // return address and the saved RBP, which the frame address points at.
    const u64* fp = static_cast<const u64*>(__builtin_frame_address(0));
    ctx.rip = reinterpret_cast<u64>(__builtin_return_address(0));
    ctx.rsp = reinterpret_cast<u64>(fp + 2);
    ctx.rbp = fp[0];
    ctx.rflags = 0x2 | Mon::RFLAGS_IF;   // delivered only while interrupts are enabled
    ctx.cs = Mon::MON_CODE_SELECTOR;
    ctx.ss = cpu.seg[Mon::HW_SS].selector;
    ctx.ds = cpu.seg[Mon::HW_DS].selector;
    ctx.es = cpu.seg[Mon::HW_ES].selector;
    ctx.fs = cpu.seg[Mon::HW_FS].selector;
    ctx.gs = cpu.seg[Mon::HW_GS].selector;
    Mon::GuestSwitchStack f;
    MakeTrapFrame(&f, vector, 0, ctx);
    Mon::ProcessInterrupt(&f);
}

} // namespace Plat
