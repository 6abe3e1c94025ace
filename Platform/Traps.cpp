// Faults in monitor code, delivered to the monitor's exception dispatch.
// SIGFPE and SIGILL are not routed yet.
#include "Traps.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ucontext.h>
#include <unistd.h>

#include "Core/ExcHandlers.h"
#include "Hw.h"

namespace Plat {

namespace {

constexpr u8 HLT_OPCODE = 0xF4;
constexpr u64 PF_ERROR_USER = 0x4;

struct sigaction g_PrevSegv, g_PrevBus;
std::once_flag g_InstallOnce;

// The exception RaiseMonitorException is raising on this thread.
struct PendingRaise {
    bool armed;
    u32 vector;
    u32 errorCode;
};
thread_local PendingRaise t_Raise;

const char* VectorName(u64 vector)
{
    static const char* const names[] = {"#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", "#9",
                                        "#TS", "#NP", "#SS", "#GP", "#PF", "#15", "#MF", "#AC", "#MC", "#XM"};
    return vector < sizeof names / sizeof names[0] ? names[vector] : "exception";
}

void FrameFromContext(Mon::MonTrapFrame& f, const mcontext_t& mc)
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

void ContextFromFrame(mcontext_t& mc, const Mon::MonTrapFrame& f)
{
    mc.gregs[REG_R15] = f.uR15;
    mc.gregs[REG_R14] = f.uR14;
    mc.gregs[REG_R13] = f.uR13;
    mc.gregs[REG_R12] = f.uR12;
    mc.gregs[REG_R11] = f.uR11;
    mc.gregs[REG_R10] = f.uR10;
    mc.gregs[REG_R9] = f.uR9;
    mc.gregs[REG_R8] = f.uR8;
    mc.gregs[REG_RDI] = f.uEdi;
    mc.gregs[REG_RSI] = f.uEsi;
    mc.gregs[REG_RBP] = f.uEbp;
    mc.gregs[REG_RBX] = f.uEbx;
    mc.gregs[REG_RDX] = f.uEdx;
    mc.gregs[REG_RCX] = f.uEcx;
    mc.gregs[REG_RAX] = f.uEax;
    mc.gregs[REG_RIP] = f.Rip;
    mc.gregs[REG_EFL] = f.Eflags;
    mc.gregs[REG_RSP] = f.Rsp;
}

[[noreturn]] void ReportUnhandled(const Mon::MonTrapFrame& f)
{
    char text[160];
    int n = snprintf(text, sizeof text, "monitor exception %s(0x%llx) at rip 0x%llx not handled\n",
                     VectorName(f.uIntNo), static_cast<unsigned long long>(f.uErrorNo),
                     static_cast<unsigned long long>(f.Rip));
    if (n > 0)
        (void)!write(STDERR_FILENO, text, static_cast<size_t>(n) < sizeof text ? n : sizeof text - 1);
    abort();
}

void FaultHandler(int sig, siginfo_t* info, void* ucv)
{
    auto* uc = static_cast<ucontext_t*>(ucv);
    mcontext_t& mc = uc->uc_mcontext;
    Mon::MonTrapFrame f{};
    FrameFromContext(f, mc);

    bool raised = t_Raise.armed && *reinterpret_cast<const u8*>(mc.gregs[REG_RIP]) == HLT_OPCODE;
    if (raised) {
        t_Raise.armed = false;
        f.uIntNo = t_Raise.vector;
        f.uErrorNo = t_Raise.errorCode;
    } else {
        f.uIntNo = static_cast<u64>(mc.gregs[REG_TRAPNO]);
        f.uErrorNo = static_cast<u64>(mc.gregs[REG_ERR]);
        if (f.uIntNo == Mon::EXC_PF) {
            f.uErrorNo &= ~PF_ERROR_USER;        // the monitor runs at CPL 0
            CurrentCpu().cr[2] = reinterpret_cast<u64>(info->si_addr);
        }
    }

    if (Mon::DispatchMonitorException(&f)) {
        ContextFromFrame(mc, f);
        return;
    }
    if (raised)
        ReportUnhandled(f);
    // Not the monitor's: let the fault take its normal course when the
    // instruction runs again.
    sigaction(sig, sig == SIGBUS ? &g_PrevBus : &g_PrevSegv, nullptr);
}

} // namespace

void InstallFaultHandler()
{
    std::call_once(g_InstallOnce, [] {
        struct sigaction sa {};
        sa.sa_sigaction = FaultHandler;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &g_PrevSegv);
        sigaction(SIGBUS, &sa, &g_PrevBus);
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

} // namespace Plat
