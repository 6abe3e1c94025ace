// The simulated VMX in its execution mode: a stay in the guest runs guest
// code on the guest processor (GuestCpu.h) until something the VMCS
// controls ask for, and that becomes the exit. Instructions the guest
// processor stops in front of either exit or are carried out here as the
// processor would in VMX non-root operation; exceptions exit through the
// exception bitmap or are delivered through the guest's IDT by the
// delivery model; host interrupts, the interrupt and NMI windows and the
// preemption timer are looked at on block boundaries, and at HLT. The
// timer runs out by the TSC as a processor's does, or at the latest after
// as many instructions as it has ticks (so a stay whose TSC does not move
// ends as well).
#include <cstring>

#include "ArchBits.h"
#include "Cpu.h"
#include "GuestCpu.h"
#include "GuestInsn.h"
#include "GuestStay.h"
#include "GuestTask.h"
#include "NestedWalk.h"
#include "PhysMem.h"
#include "Ports.h"
#include "Vanderpool/Vmcs.h"
#include "VmxInternal.h"

namespace Plat {

namespace {

using namespace Mon;

constexpr u64 SLICE = 20000;
constexpr u32 INTERRUPTIBILITY_STI = 0x1, INTERRUPTIBILITY_MOV_SS = 0x2, INTERRUPTIBILITY_NMI = 0x8;
constexpr u32 ACTIVITY_HLT = 1;
constexpr u32 SPIN_WAIT_USEC = 50000;
constexpr u32 VEC_DB = 1, VEC_PF = 14;
constexpr u32 VIRTUAL_TPR = 0x80;   // in the virtual-APIC and APIC-access pages
constexpr u32 ERROR_CODE_VECTORS = (1u << 8) | (1u << 10) | (1u << 11) | (1u << 12) | (1u << 13) | (1u << 14) | (1u << 17);

// Exit reasons the dispatch table names by number only.
constexpr u32 EXIT_RDPMC = 15, EXIT_RDTSC = 16, EXIT_VMCLEAR = 19, EXIT_MWAIT = 36, EXIT_RDTSCP = 51, EXIT_WBINVD = 54,
              EXIT_XSETBV = 55, EXIT_VMFUNC = 59;

u32 Proc() { return static_cast<u32>(CurrentVmcsField(VMCS_PROC_BASED_CONTROLS)); }
u32 Proc2()
{
    return (Proc() & VMX_PROC_SECONDARY) ? static_cast<u32>(CurrentVmcsField(VMCS_PROC_BASED_CONTROLS2)) : 0;
}
u32 Pin() { return static_cast<u32>(CurrentVmcsField(VMCS_PIN_BASED_CONTROLS)); }

// --- the guest processor's state and the VMCS guest model ---------------------------

} // namespace

void GuestModelToCpu(const VmxGuestState& g, GuestCpuState* s)
{
    const GuestRegs& r = g.regs;
    const u64 gpr[16] = {r.rax, r.rcx, r.rdx, r.rbx, g.rsp, r.rbp, r.rsi, r.rdi,
                         r.r8,  r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15};
    std::memcpy(s->gpr, gpr, sizeof gpr);
    s->rip = g.rip;
    s->rflags = g.rflags;
    s->cr0 = g.cr0;
    s->cr2 = CurrentCpu().cr[2];
    s->cr3 = g.cr3;
    s->cr4 = g.cr4;
    // Without an EFER load the guest runs on the processor's SCE and NXE.
    s->efer = (ReadMsr(0xC0000080) & (EFER_SCE | EFER_NXE)) | (g.ia32e ? EFER_LME | EFER_LMA : 0);
    s->dr7 = g.dr7;
    for (u32 i = 0; i < GSEG_COUNT; i++)
        s->seg[i] = {g.seg[i].selector, g.seg[i].base, g.seg[i].limit, g.seg[i].accessRights};
    s->ldtr = {g.ldtr.selector, g.ldtr.base, g.ldtr.limit, g.ldtr.accessRights};
    s->tr = {g.tr.selector, g.tr.base, g.tr.limit, g.tr.accessRights};
    s->gdtrBase = g.gdtrBase;
    s->gdtrLimit = g.gdtrLimit;
    s->idtrBase = g.idtrBase;
    s->idtrLimit = g.idtrLimit;
    s->stiShadow = (g.interruptibility & INTERRUPTIBILITY_STI) != 0;
    s->movSsShadow = (g.interruptibility & INTERRUPTIBILITY_MOV_SS) != 0;
}

void GuestModelFromCpu(const GuestCpuState& s, VmxGuestState* g)
{
    GuestRegs& r = g->regs;
    r.rax = s.gpr[0];
    r.rcx = s.gpr[1];
    r.rdx = s.gpr[2];
    r.rbx = s.gpr[3];
    g->rsp = s.gpr[4];
    r.rbp = s.gpr[5];
    r.rsi = s.gpr[6];
    r.rdi = s.gpr[7];
    r.r8 = s.gpr[8];
    r.r9 = s.gpr[9];
    r.r10 = s.gpr[10];
    r.r11 = s.gpr[11];
    r.r12 = s.gpr[12];
    r.r13 = s.gpr[13];
    r.r14 = s.gpr[14];
    r.r15 = s.gpr[15];
    g->rip = s.rip;
    g->rflags = s.rflags;
    g->cr0 = s.cr0;
    CurrentCpu().cr[2] = s.cr2;
    g->cr3 = s.cr3;
    g->cr4 = s.cr4;
    g->dr7 = s.dr7;
    for (u32 i = 0; i < GSEG_COUNT; i++)
        g->seg[i] = {s.seg[i].selector, s.seg[i].base, s.seg[i].limit, s.seg[i].accessRights};
    g->ldtr = {s.ldtr.selector, s.ldtr.base, s.ldtr.limit, s.ldtr.accessRights};
    g->tr = {s.tr.selector, s.tr.base, s.tr.limit, s.tr.accessRights};
    g->gdtrBase = s.gdtrBase;
    g->gdtrLimit = s.gdtrLimit;
    g->idtrBase = s.idtrBase;
    g->idtrLimit = s.idtrLimit;
    g->ia32e = (s.efer & EFER_LMA) != 0;
    g->interruptibility = (g->interruptibility & INTERRUPTIBILITY_NMI) | (s.stiShadow ? INTERRUPTIBILITY_STI : 0) |
                          (s.movSsShadow ? INTERRUPTIBILITY_MOV_SS : 0);
}

namespace {

// --- what the run is waiting for ------------------------------------------------------

// A TSC read costs more than a block runs: the timer is looked at on every
// few dozen block boundaries, microseconds late at most (its bound in
// instructions holds exactly, through the slices).
constexpr u32 TIMER_POLL_BLOCKS = 64;

struct Run {
    VmxGuestState& g;
    GuestCpuState s{};
    // The controls, read once: the VMCS does not change during a stay, and
    // the block boundaries look at them often.
    u32 pin = Pin(), proc = Proc();
    // The window exits asked for: none at nearly every block boundary.
    u32 windows = proc & (VMX_PROC_NMI_WINDOW | VMX_PROC_INTERRUPT_WINDOW);
    u64 timer = 0;          // preemption-timer ticks left, in instructions
    u64 timerTicks = 0, timerStart = 0;    // its ticks at entry, from the TSC then
    bool timerOn = false;
    u32 timerPoll = TIMER_POLL_BLOCKS;     // block boundaries until the timer is looked at
    VmxExitStep exit{};
    bool exited = false;
};

void Exit(Run& r, u32 reason, u64 qualification = 0, u32 length = 0)
{
    r.exit = VmxExit(reason);
    r.exit.qualification = qualification;
    r.exit.instructionLength = length;
    r.exited = true;
}

// The preemption timer's ticks left: those of the TSC since entry, or the
// instructions run when fewer.
u64 TimerLeft(const Run& r)
{
    const u64 passed = TscRead() - r.timerStart;
    const u64 byTsc = passed >= r.timerTicks ? 0 : r.timerTicks - passed;
    return byTsc < r.timer ? byTsc : r.timer;
}

bool TimerExpired(Run& r)
{
    if (!r.timerOn || TimerLeft(r))
        return false;
    r.timer = 0;
    Exit(r, VMX_EXIT_PREEMPTION_TIMER);
    return true;
}

// A host interrupt for the VCPU's thread ends the stay (acknowledged when
// the exit controls say so).
bool HostInterruptExit(Run& r)
{
    if (!(r.pin & VMX_PIN_EXTERNAL_INTERRUPT) || !InterruptPending())
        return false;
    Exit(r, VMX_EXIT_EXTERNAL_INTERRUPT);
    if (CurrentVmcsField(VMCS_EXIT_CONTROLS) & VMX_EXIT_ACK_INTERRUPT) {
        const int vector = TakePendingInterrupt();
        if (vector >= 0)
            r.exit.exitIntInfo = VMX_INT_INFO_VALID | static_cast<u32>(vector);
    }
    return true;
}

// The checks of a block boundary: the timer, host interrupts, then the
// NMI and interrupt windows.
bool Poll(void* context, const GuestPollState& partial)
{
    Run& r = *static_cast<Run*>(context);
    if (r.timerOn && !--r.timerPoll) {
        r.timerPoll = TIMER_POLL_BLOCKS;
        if (TimerExpired(r))
            return true;
    }
    if (HostInterruptExit(r))
        return true;
    if (!r.windows)
        return false;
    const bool movSs = partial.movSsShadow;
    if ((r.proc & VMX_PROC_NMI_WINDOW) && !movSs && !(r.g.interruptibility & INTERRUPTIBILITY_NMI)) {
        Exit(r, VMX_EXIT_NMI_WINDOW);
        return true;
    }
    if ((r.proc & VMX_PROC_INTERRUPT_WINDOW) && partial.InterruptFlag() && !movSs && !partial.stiShadow) {
        Exit(r, VMX_EXIT_INTERRUPT_WINDOW);
        return true;
    }
    return false;
}

// --- instructions ---------------------------------------------------------------------------

u64& Gpr(Run& r, u32 n) { return r.s.gpr[n & 15]; }

void Skip(Run& r, const GuestStop& st) { GuestSkip(&r.s, st); }

bool IoIntercepted(u16 port, u32 size)
{
    const u32 proc = Proc();
    if (!(proc & VMX_PROC_IO_BITMAPS))
        return (proc & VMX_PROC_UNCONDITIONAL_IO) != 0;
    for (u32 k = 0; k < size; k++) {
        const u32 p = static_cast<u16>(port + k);
        const u64 bitmap = CurrentVmcsField(p < 0x8000 ? VMCS_IO_BITMAP_A : VMCS_IO_BITMAP_B);
        u8 byte = 0xFF;
        const u32 bit = p & 0x7FFF;
        if ((bitmap >> 12) < PhysMemTotalPages())
            byte = static_cast<const u8*>(PhysMemPtr(bitmap >> 12))[bit / 8];
        if ((byte >> (bit % 8)) & 1)
            return true;
    }
    return false;
}

bool MsrIntercepted(u32 msr, bool write)
{
    if (!(Proc() & VMX_PROC_MSR_BITMAPS))
        return true;
    u32 offset;
    if (msr <= 0x1FFF)
        offset = 0;
    else if (msr >= 0xC0000000 && msr <= 0xC0001FFF)
        offset = 0x400;
    else
        return true;
    if (write)
        offset += 0x800;
    const u64 bitmap = CurrentVmcsField(VMCS_MSR_BITMAP);
    if ((bitmap >> 12) >= PhysMemTotalPages())
        return true;
    const u32 bit = msr & 0x1FFF;
    return (static_cast<const u8*>(PhysMemPtr(bitmap >> 12))[offset + bit / 8] >> (bit % 8)) & 1;
}

// The host's TSC plus the offset: the monitor takes its offsets against
// the TSC it reads itself.
u64 GuestTsc()
{
    u64 tsc = TscRead();
    if (Proc() & VMX_PROC_TSC_OFFSET)
        tsc += CurrentVmcsField(VMCS_TSC_OFFSET);
    return tsc;
}

// I/O: the exit's qualification, or the access carried out on the port bus.
void Io(Run& r, const GuestStop& st)
{
    const GuestIo io = GuestIoDecode(r.s, st);
    // Not intercepted string I/O would reach host hardware through guest
    // memory: the stand-in's guests do not do it, so it exits too.
    if (IoIntercepted(io.port, io.size) || io.string) {
        const u64 q = (io.size - 1) | (io.in ? 8u : 0u) | (io.string ? 0x10u : 0u) | (io.rep ? 0x20u : 0u) |
                      (io.immediate ? 0x40u : 0u) | (static_cast<u64>(io.port) << 16);
        Exit(r, VMX_EXIT_IO, q, st.length);
        return;
    }
    GuestIoCarryOut(&r.s, io);
    Skip(r, st);
}

// MOV to or from a control register, CLTS and LMSW.
void ControlRegister(Run& r, const GuestStop& st)
{
    u8 rex;
    const u8 modrm = GuestModRm(st, &rex);
    const u32 cr = ((modrm >> 3) & 7) | ((rex & 4) ? 8 : 0);
    const u32 gpr = (modrm & 7) | ((rex & 1) ? 8 : 0);
    const bool wide = GuestCode64(r.s);
    const u64 crQual = cr | (static_cast<u64>(gpr) << 8);
    const u64 mask0 = CurrentVmcsField(VMCS_CR0_GUEST_HOST_MASK), shadow0 = CurrentVmcsField(VMCS_CR0_READ_SHADOW);
    const u64 mask4 = CurrentVmcsField(VMCS_CR4_GUEST_HOST_MASK), shadow4 = CurrentVmcsField(VMCS_CR4_READ_SHADOW);
    u64* hw = cr == 0 ? &r.s.cr0 : cr == 3 ? &r.s.cr3 : &r.s.cr4;
    switch (st.insn) {
    case GuestInsn::Clts:
        if ((mask0 & 8) && (shadow0 & 8)) {
            Exit(r, VMX_EXIT_CR_ACCESS, 2u << 4, st.length);
            return;
        }
        if (!(mask0 & 8))
            r.s.cr0 &= ~8ull;
        break;
    case GuestInsn::Lmsw: {
        // The source is a register in the stand-in's guests.
        const u64 value = Gpr(r, modrm & 7) & 0xF;
        if (((value ^ shadow0) & mask0 & 0xF) != 0) {
            Exit(r, VMX_EXIT_CR_ACCESS, (3u << 4) | (value << 16), st.length);
            return;
        }
        r.s.cr0 = (r.s.cr0 & ~(0xEull & ~mask0)) | (value & 0xE & ~mask0) | (r.s.cr0 & 1) | (value & 1 & ~mask0);
        break;
    }
    case GuestInsn::MovToCr: {
        u64 value = Gpr(r, gpr);
        if (!wide)
            value = static_cast<u32>(value);
        bool exit = false;
        if (cr == 0 || cr == 4)
            exit = ((value ^ (cr == 0 ? shadow0 : shadow4)) & (cr == 0 ? mask0 : mask4)) != 0;
        else if (cr == 3) {
            exit = (Proc() & VMX_PROC_CR3_LOAD) != 0;
            const u32 targets = static_cast<u32>(CurrentVmcsField(VMCS_CR3_TARGET_COUNT));
            for (u32 i = 0; exit && i < targets && i < 4; i++)
                exit = CurrentVmcsField(VmcsCr3TargetValue(i)) != value;
        } else if (cr == 8) {
            if (Proc() & VMX_PROC_TPR_SHADOW) {
                const u64 page = CurrentVmcsField(VMCS_VIRTUAL_APIC_ADDR) >> 12;
                if (page < PhysMemTotalPages())
                    static_cast<u8*>(PhysMemPtr(page))[VIRTUAL_TPR] = static_cast<u8>((value & 0xF) << 4);
                Skip(r, st);
                if ((value & 0xF) < (CurrentVmcsField(VMCS_TPR_THRESHOLD) & 0xF))
                    Exit(r, VMX_EXIT_TPR_BELOW_THRESHOLD);
                return;
            }
            exit = (Proc() & VMX_PROC_CR8_LOAD) != 0;
        } else {
            exit = true;
        }
        if (exit) {
            Exit(r, VMX_EXIT_CR_ACCESS, crQual, st.length);
            return;
        }
        if (cr == 0) {
            if (GuestControlWrite(&r.s, 0, (r.s.cr0 & mask0) | (value & ~mask0)))
                return;
        } else if (cr == 4) {
            GuestControlWrite(&r.s, 4, (r.s.cr4 & mask4) | (value & ~mask4));
        } else if (cr == 3) {
            GuestControlWrite(&r.s, 3, value);
        }
        break;
    }
    default: {   // MOV from a control register
        if (cr == 3 && (Proc() & VMX_PROC_CR3_STORE)) {
            Exit(r, VMX_EXIT_CR_ACCESS, crQual | (1u << 4), st.length);
            return;
        }
        u64 value;
        if (cr == 8) {
            if (Proc() & VMX_PROC_TPR_SHADOW) {
                const u64 page = CurrentVmcsField(VMCS_VIRTUAL_APIC_ADDR) >> 12;
                value = page < PhysMemTotalPages() ? static_cast<u8*>(PhysMemPtr(page))[VIRTUAL_TPR] >> 4 : 0;
            } else if (Proc() & VMX_PROC_CR8_STORE) {
                Exit(r, VMX_EXIT_CR_ACCESS, crQual | (1u << 4), st.length);
                return;
            } else {
                value = 0;
            }
        } else if (cr == 0) {
            value = (r.s.cr0 & ~mask0) | (shadow0 & mask0);
        } else if (cr == 4) {
            value = (r.s.cr4 & ~mask4) | (shadow4 & mask4);
        } else {
            value = cr == 2 ? r.s.cr2 : *hw;
        }
        Gpr(r, gpr) = wide ? value : static_cast<u32>(value);
        break;
    }
    }
    Skip(r, st);
}

// The exit reason of an instruction that always exits or exits by its
// control; 0 with none.
u32 InstructionExit(GuestInsn insn)
{
    const u32 proc = Proc(), proc2 = Proc2();
    switch (insn) {
    case GuestInsn::Cpuid: return VMX_EXIT_CPUID;
    case GuestInsn::Getsec: return VMX_EXIT_GETSEC;
    case GuestInsn::Invd: return VMX_EXIT_INVD;
    case GuestInsn::Vmcall: return VMX_EXIT_VMCALL;
    case GuestInsn::Xsetbv: return EXIT_XSETBV;
    case GuestInsn::Invept: return VMX_EXIT_INVEPT;
    case GuestInsn::Invvpid: return VMX_EXIT_INVVPID;
    case GuestInsn::Vmfunc: return EXIT_VMFUNC;
    case GuestInsn::Vmclear: case GuestInsn::Vmlaunch: case GuestInsn::Vmptrld: case GuestInsn::Vmptrst:
    case GuestInsn::Vmread: case GuestInsn::Vmresume: case GuestInsn::Vmwrite: case GuestInsn::Vmxoff:
    case GuestInsn::Vmxon:
        return EXIT_VMCLEAR + (static_cast<u32>(insn) - static_cast<u32>(GuestInsn::Vmclear));
    case GuestInsn::Hlt: return (proc & VMX_PROC_HLT) ? u32{VMX_EXIT_HLT} : 0;
    case GuestInsn::Invlpg: return (proc & VMX_PROC_INVLPG) ? u32{VMX_EXIT_INVLPG} : 0;
    case GuestInsn::Mwait: return (proc & VMX_PROC_MWAIT) ? EXIT_MWAIT : 0;
    case GuestInsn::Monitor: return (proc & VMX_PROC_MONITOR) ? u32{VMX_EXIT_MONITOR} : 0;
    case GuestInsn::Rdpmc: return (proc & VMX_PROC_RDPMC) ? EXIT_RDPMC : 0;
    case GuestInsn::Rdtsc: return (proc & VMX_PROC_RDTSC) ? EXIT_RDTSC : 0;
    case GuestInsn::Rdtscp: return (proc & VMX_PROC_RDTSC) && (proc2 & VMX_PROC2_RDTSCP) ? EXIT_RDTSCP : 0;
    case GuestInsn::Pause: return (proc & VMX_PROC_PAUSE) ? u32{VMX_EXIT_PAUSE} : 0;
    case GuestInsn::Wbinvd: return (proc2 & VMX_PROC2_WBINVD) ? EXIT_WBINVD : 0;
    case GuestInsn::MovDr: return (proc & VMX_PROC_MOV_DR) ? u32{VMX_EXIT_DR_ACCESS} : 0;
    default: return 0;
    }
}

// An event through the delivery model; the processor's EFER stays (the
// model keeps only whether IA-32e mode is active).
void Deliver(Run& r, u32 info, u32 errorCode, u32 length)
{
    GuestModelFromCpu(r.s, &r.g);
    const VmxDeliveryResult d = VmxDeliverEvent(r.g, info, errorCode, length);
    if (d.exit) {
        r.exit = d.step;
        r.exited = true;
    }
    const u64 efer = r.s.efer;
    GuestModelToCpu(r.g, &r.s);
    r.s.efer = efer;
}

void TaskSwitch(Run& r, const GuestStop& st);

void Instruction(Run& r, const GuestStop& st)
{
    switch (st.insn) {
    case GuestInsn::TaskSwitch:
        TaskSwitch(r, st);
        return;
    case GuestInsn::In: case GuestInsn::Out: case GuestInsn::Ins: case GuestInsn::Outs:
        Io(r, st);
        return;
    case GuestInsn::MovToCr: case GuestInsn::MovFromCr: case GuestInsn::Clts: case GuestInsn::Lmsw:
        ControlRegister(r, st);
        return;
    case GuestInsn::Rdmsr: case GuestInsn::Wrmsr: {
        const bool write = st.insn == GuestInsn::Wrmsr;
        const u32 msr = static_cast<u32>(r.s.gpr[GPR_RCX]);
        if (MsrIntercepted(msr, write)) {
            Exit(r, write ? VMX_EXIT_WRMSR : VMX_EXIT_RDMSR, 0, st.length);
            return;
        }
        GuestMsrCarryOut(&r.s, write);
        Skip(r, st);
        return;
    }
    default: break;
    }
    const u32 reason = InstructionExit(st.insn);
    if (reason) {
        u64 q = 0;
        if (st.insn == GuestInsn::Invlpg)
            q = GuestInvlpgAddress(r.s, st);
        if (st.insn == GuestInsn::MovDr) {
            const GuestMovDr mov = GuestMovDrDecode(st);
            q = mov.dr | (mov.read ? 0x10u : 0u) | (static_cast<u64>(mov.gpr) << 8);
        }
        Exit(r, reason, q, st.length);
        return;
    }
    switch (st.insn) {
    case GuestInsn::Hlt:
        Skip(r, st);
        r.g.activity = ACTIVITY_HLT;
        return;
    case GuestInsn::Rdtsc: case GuestInsn::Rdtscp: {
        const u64 tsc = GuestTsc();
        r.s.gpr[GPR_RAX] = static_cast<u32>(tsc);
        r.s.gpr[GPR_RDX] = tsc >> 32;
        if (st.insn == GuestInsn::Rdtscp)
            r.s.gpr[GPR_RCX] = static_cast<u32>(ReadMsr(0xC0000103));
        Skip(r, st);
        return;
    }
    case GuestInsn::MovDr:
        GuestMovDrCarryOut(&r.s, GuestMovDrDecode(st));
        Skip(r, st);
        return;
    case GuestInsn::Invlpg: case GuestInsn::Mwait: case GuestInsn::Monitor: case GuestInsn::Wbinvd:
    case GuestInsn::Pause: case GuestInsn::Rdpmc:
        if (st.insn == GuestInsn::Invlpg)
            GuestCpuInvalidatePage(GuestInvlpgAddress(r.s, st));
        if (st.insn == GuestInsn::Rdpmc) {
            r.s.gpr[GPR_RAX] = 0;
            r.s.gpr[GPR_RDX] = 0;
        }
        Skip(r, st);
        return;
    default: break;
    }
    // Software interrupts: delivered through the guest's IDT unless the
    // exception bitmap takes INT3 or INTO.
    const u32 vector = st.insn == GuestInsn::Int ? st.bytes[st.length - 1] : st.insn == GuestInsn::Int3 ? 3 : st.insn == GuestInsn::Into ? 4 : 1;
    const u32 type = st.insn == GuestInsn::Int ? VMX_INT_TYPE_SOFTWARE_INTERRUPT
                     : st.insn == GuestInsn::Int1 ? VMX_INT_TYPE_PRIV_SOFTWARE_EXCEPTION
                                                  : VMX_INT_TYPE_SOFTWARE_EXCEPTION;
    if (st.insn == GuestInsn::Into && !(r.s.rflags & 0x800)) {
        Skip(r, st);
        return;
    }
    const u32 info = VMX_INT_INFO_VALID | (type << VMX_INT_INFO_TYPE_SHIFT) | vector;
    if (type != VMX_INT_TYPE_SOFTWARE_INTERRUPT && ((CurrentVmcsField(VMCS_EXCEPTION_BITMAP) >> vector) & 1)) {
        Exit(r, VMX_EXIT_EXCEPTION, 0, st.length);
        r.exit.exitIntInfo = info;
        return;
    }
    Deliver(r, info, 0, st.length);
}

void Exception(Run& r, const GuestStop& st)
{
    u32 info = VMX_INT_INFO_VALID | (VMX_INT_TYPE_HARDWARE_EXCEPTION << VMX_INT_INFO_TYPE_SHIFT) | st.vector;
    if ((ERROR_CODE_VECTORS >> st.vector) & 1)
        info |= VMX_INT_INFO_ERROR_CODE;
    if (st.vector == VEC_PF)
        r.s.cr2 = st.cr2;
    // A debug-register hit: its B bits are the exit's qualification, or
    // the processor's DR6 when the guest takes the #DB.
    const bool drHit = st.vector == VEC_DB && st.dr6;
    if (VmxExceptionExits(st.vector, st.errorCode)) {
        Exit(r, VMX_EXIT_EXCEPTION, st.vector == VEC_PF ? st.cr2 : drHit ? st.dr6 : 0);
        r.exit.exitIntInfo = info;
        r.exit.exitIntError = st.errorCode;
        // CR2 is the processor's: a #PF exit leaves it unchanged.
        r.s.cr2 = CurrentCpu().cr[2];
        return;
    }
    if (drHit)
        CurrentCpu().dr[6] = (CurrentCpu().dr[6] & ~0xFull) | st.dr6;
    Deliver(r, info, st.errorCode, 0);
}

// A task switch always exits in VMX non-root operation, once the checks of
// the gate and the new TSS passed; those faults are the instruction's.
void TaskSwitch(Run& r, const GuestStop& st)
{
    const GuestTaskSwitch t = GuestTaskSwitchCheck(r.s, st);
    if (t.fault) {
        GuestStop fault = st;
        fault.kind = GuestStopKind::Exception;
        fault.vector = t.vector;
        fault.errorCode = t.errorCode;
        fault.hasErrorCode = true;
        fault.cr2 = t.cr2;
        Exception(r, fault);
        return;
    }
    Exit(r, VMX_EXIT_TASK_SWITCH, t.selector | static_cast<u64>(t.source) << 30, st.length);
}

// --- guest-physical memory -----------------------------------------------------------

// The run's nested translation: EPT, and the APIC-access page that stays
// unmapped so that every access to it exits.
struct NestedState {
    bool ept = false;
    NestedContext ctx;
    u64 apicPage = ~0ull;
    // The last refusal: the APIC-access page, else the walk's result (kept
    // apart, since translations that succeed after it, such as reads of
    // the guest's descriptor tables, must not change it).
    bool apic = false;
    NestedResult result;
};
thread_local NestedState t_Nested;
thread_local u64 t_NestedGeneration = 0;

// The APIC-access page is a physical address: under EPT the one the
// guest-physical address translates to.
bool TranslateForGuest(void* context, const GuestNestedAccess& a, u64* hostPhys, u32* rights)
{
    NestedState& n = *static_cast<NestedState*>(context);
    NestedResult result;
    if (n.ept && !NestedTranslateAccess(n.ctx, a, &result, hostPhys, rights)) {
        n.apic = false;
        n.result = result;
        return false;
    }
    if (!a.guestTable && (*hostPhys >> 12) == (n.apicPage >> 12)) {
        n.apic = true;
        return false;
    }
    return true;
}

// The same, for a page the guest processor holds after a flush: the walk
// alone, since the flushed cache would be scanned for each such page.
bool StillForGuest(void* context, const GuestNestedAccess& a, u64* hostPhys, u32* rights)
{
    const NestedState& n = *static_cast<const NestedState*>(context);
    if (n.ept) {
        const NestedResult result = NestedWalk(NestedFormat::EPT, n.ctx.root, a.guestPhys, NESTED_READ | NESTED_LINEAR);
        if (result.outcome != NestedOutcome::MAPPED)
            return false;
        *hostPhys = result.hostPhys;
        *rights = result.rights;
    }
    return (*hostPhys >> 12) != (n.apicPage >> 12);
}

// Puts the controls' guest-physical space behind the guest processor; the
// processor's translations go with an INVEPT or INVVPID, and with every
// entry when VPIDs are off.
void SetUpNested()
{
    NestedState& n = t_Nested;
    const u32 proc2 = Proc2();
    const bool vpid = (proc2 & VMX_PROC2_VPID) && CurrentVmcsField(VMCS_VPID);
    n.ept = VmxEptContext(&n.ctx);
    n.apicPage = (proc2 & VMX_PROC2_APIC_ACCESS) ? CurrentVmcsField(VMCS_APIC_ACCESS_ADDR) & ~0xFFFull : ~0ull;
    if (n.ept || n.apicPage != ~0ull)
        GuestCpuSetNested(TranslateForGuest, &n, n.ctx.root ^ (n.apicPage << 1));
    else
        GuestCpuSetNested(nullptr, nullptr, 0);
    if (!vpid) {
        NestedFlushVpid(1, 0, 0);
        GuestCpuFlushTlb(true);
    }
    // A flush dropped cached translations: the pages the guest processor
    // holds go where the translation changed.
    if (NestedFlushGeneration() != t_NestedGeneration) {
        t_NestedGeneration = NestedFlushGeneration();
        if (n.ept || n.apicPage != ~0ull)
            GuestCpuRecheckNested(StillForGuest, &n);
        else
            GuestCpuFlushTlb(true);
    }
}

// With the TPR shadow, an access of the TPR in the APIC-access page goes to
// the virtual-APIC page without an exit; a write then compares the new TPR
// with the threshold, a trap-like exit after the instruction.
bool VirtualTprAccess(Run& r, const GuestStop& st)
{
    if (!(Proc() & VMX_PROC_TPR_SHADOW) || !st.nested.linearValid)
        return false;
    const u32 offset = st.nested.guestPhys & 0xFFF;
    const u32 size = GuestCpuMemoryOperandSize();
    if (offset < VIRTUAL_TPR || !size || offset + size > VIRTUAL_TPR + 4)
        return false;
    const u64 page = CurrentVmcsField(VMCS_VIRTUAL_APIC_ADDR) >> 12;
    if (page >= PhysMemTotalPages() || !GuestCpuStepAliased(st.nested.linear, page))
        return false;
    GuestCpuSave(&r.s);
    const u8 tpr = static_cast<const u8*>(PhysMemPtr(page))[VIRTUAL_TPR];
    if ((st.nested.access & GUEST_ACCESS_WRITE) && (tpr >> 4) < (CurrentVmcsField(VMCS_TPR_THRESHOLD) & 0xF))
        Exit(r, VMX_EXIT_TPR_BELOW_THRESHOLD);
    return true;
}

// An access the nested translation refused: an APIC access (its offset
// and a linear read, write or fetch), an EPT violation with its
// qualification and addresses, or a misconfiguration.
void NestedExit(Run& r, const GuestStop& st)
{
    const NestedState& n = t_Nested;
    if (n.apic) {
        if (VirtualTprAccess(r, st))
            return;
        const u64 type = (st.nested.access & GUEST_ACCESS_WRITE) ? 1 : (st.nested.access & GUEST_ACCESS_FETCH) ? 2 : 0;
        Exit(r, VMX_EXIT_APIC_ACCESS, (st.nested.guestPhys & 0xFFF) | (type << 12));
        return;
    }
    if (n.result.outcome == NestedOutcome::MISCONFIG) {
        Exit(r, VMX_EXIT_EPT_MISCONFIG);
    } else {
        Exit(r, VMX_EXIT_EPT_VIOLATION, n.result.qualification);
        if (st.nested.linearValid)
            r.exit.guestLinear = st.nested.linear;
    }
    r.exit.guestPhysical = st.nested.guestPhys;
}

// Halted: the next host interrupt (or the preemption timer at once).
void Halted(Run& r)
{
    if (r.timerOn) {
        Exit(r, VMX_EXIT_PREEMPTION_TIMER);
        return;
    }
    for (;;) {
        if (HostInterruptExit(r))
            return;
        WaitForInterrupt(SPIN_WAIT_USEC);
    }
}

// --- the stay ---------------------------------------------------------------------------

// Halted, the stay waits for its exit; the preemption timer may end it
// before a slice.
bool BeforeSlice(void* context)
{
    Run& r = *static_cast<Run*>(context);
    if (r.g.activity == ACTIVITY_HLT) {
        Halted(r);
        return false;
    }
    return !TimerExpired(r);
}

u64 SliceLength(void* context)
{
    const Run& r = *static_cast<const Run*>(context);
    return r.timerOn && r.timer < SLICE ? r.timer : SLICE;
}

void Ran(void* context, const GuestStop& st)
{
    Run& r = *static_cast<Run*>(context);
    if (r.timerOn)
        r.timer = st.executed >= r.timer ? 0 : r.timer - st.executed;
}

void InstructionStop(void* context, const GuestStop& st) { Instruction(*static_cast<Run*>(context), st); }
void ExceptionStop(void* context, const GuestStop& st) { Exception(*static_cast<Run*>(context), st); }
void NestedStop(void* context, const GuestStop& st) { NestedExit(*static_cast<Run*>(context), st); }
bool Exited(void* context) { return static_cast<const Run*>(context)->exited; }

constexpr GuestStayOps kVmxStay = {BeforeSlice, SliceLength, Poll, Ran, InstructionStop, ExceptionStop, NestedStop, Exited};

} // namespace

bool NestedTranslateAccess(const NestedContext& ctx, const GuestNestedAccess& a, NestedResult* result, u64* hostPhys,
                          u32* rights)
{
    const u32 kind = (a.access & GUEST_ACCESS_WRITE) ? NESTED_WRITE : (a.access & GUEST_ACCESS_FETCH) ? NESTED_FETCH : NESTED_READ;
    *result = NestedTranslate(ctx, a.guestPhys,
                              kind | (a.guestTable ? NESTED_GUEST_TABLE : 0) | (a.linearValid ? NESTED_LINEAR : 0), a.linear);
    if (result->outcome != NestedOutcome::MAPPED)
        return false;
    *hostPhys = result->hostPhys;
    *rights = result->rights;
    return true;
}

bool VmxEptContext(NestedContext* ctx)
{
    const u32 proc2 = Proc2();
    const bool vpid = (proc2 & VMX_PROC2_VPID) && CurrentVmcsField(VMCS_VPID);
    *ctx = {NestedFormat::EPT, CurrentVmcsField(VMCS_EPT_POINTER), static_cast<u16>(vpid ? CurrentVmcsField(VMCS_VPID) : 0)};
    return (proc2 & VMX_PROC2_EPT) != 0;
}

VmxExitStep VmxExecRun(VmxGuestState& g)
{
    Run r{g};
    GuestModelToCpu(g, &r.s);
    SetUpNested();
    if (Pin() & VMX_PIN_PREEMPTION_TIMER) {
        r.timerOn = true;
        r.timer = CurrentVmcsField(VMCS_GUEST_PREEMPTION_TIMER) << (CurrentVmxProfile().misc & 0x1F);
        r.timerTicks = r.timer;
        r.timerStart = TscRead();
    }
    GuestStayRun(kVmxStay, &r, &r.s);
    GuestModelFromCpu(r.s, &g);
    if (r.timerOn && (CurrentVmcsField(VMCS_EXIT_CONTROLS) & VMX_EXIT_SAVE_PREEMPTION_TIMER))
        SetCurrentVmcsField(VMCS_GUEST_PREEMPTION_TIMER, (r.timer ? TimerLeft(r) : 0) >> (CurrentVmxProfile().misc & 0x1F));
    return r.exit;
}

} // namespace Plat
