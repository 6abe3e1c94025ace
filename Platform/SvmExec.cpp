// The simulated SVM in its execution mode (SvmSetExecution): a stay in the
// guest runs guest code on the guest processor (GuestCpu.h) until something
// the VMCB's controls intercept, and that becomes the #VMEXIT. Instructions
// the guest processor stops in front of either exit or are carried out here
// as the processor would in guest mode; events go through the delivery
// model the simulated VMX uses (VmxInternal.h), with the exception
// intercepts deciding which faults on the way exit. Under nested paging the
// guest processor and the delivery reach guest-physical memory through the
// NPT walk, as the simulated VMX does through EPT.
#include <cstring>

#include "ArchBits.h"
#include "Cpuid.h"
#include "GuestCpu.h"
#include "GuestInsn.h"
#include "GuestStay.h"
#include "GuestTask.h"
#include "Hw.h"
#include "NestedWalk.h"
#include "SvmInternal.h"
#include "TaskRegister.h"
#include "Vanderpool/Vmcs.h"
#include "VmxInternal.h"

namespace Plat {

namespace {

using namespace Mon;

constexpr u64 SLICE = 20000;
constexpr u32 SPIN_WAIT_USEC = 50000;
constexpr u32 VEC_DB = 1, VEC_BP = 3, VEC_OF = 4, VEC_UD = 6, VEC_PF = 14;
constexpr u32 ERROR_CODE_VECTORS = (1u << 8) | (1u << 10) | (1u << 11) | (1u << 12) | (1u << 13) | (1u << 14) | (1u << 17);
constexpr u32 AR_P = 0x80, AR_DPL = 0x60;
constexpr u32 ATTRIB_L = 0x200;

// Exit codes.
constexpr u64 EXIT_CR0_READ = 0x00, EXIT_CR0_WRITE = 0x10, EXIT_DR0_READ = 0x20, EXIT_DR0_WRITE = 0x30,
              EXIT_EXCEPTION0 = 0x40, EXIT_CR0_SEL_WRITE = 0x65, EXIT_RDTSC = 0x6E, EXIT_RDPMC = 0x6F,
              EXIT_CPUID = 0x72, EXIT_SWINT = 0x75, EXIT_INVD = 0x76, EXIT_HLT = 0x78, EXIT_INVLPG = 0x79,
              EXIT_TASK_SWITCH = 0x7D, EXIT_VMMCALL = 0x81, EXIT_RDTSCP = 0x87, EXIT_ICEBP = 0x88,
              EXIT_WBINVD = 0x89, EXIT_MONITOR = 0x8A, EXIT_MWAIT = 0x8B, EXIT_XSETBV = 0x8D;

// EVENTINJ and EXITINTINFO.
constexpr u64 EVENT_VALID = 1ull << 31, EVENT_ERROR_VALID = 1ull << 11;
constexpr u32 EVENT_TYPE_EXCEPTION = 3;

// Decode assists: EXITINFO1 of MOV CR and MOV DR names the register.
constexpr u64 INFO1_MOV_CR = 1ull << 63;

// Task-switch EXITINFO2: the switch is an IRET's or a JMP's (else a CALL's
// or an event's), and the error code and whether one is pushed.
constexpr u64 TASK_IRET = 1ull << 36, TASK_JMP = 1ull << 38, TASK_HAS_ERROR = 1ull << 44;

constexpr u32 TSC_AUX = 0xC0000103;

u32 Word(const u8* v, u32 offset) { return static_cast<u32>(VmcbRead(v, offset, 4)); }

// An intercept of the two instruction words by its exit code.
bool Intercepts(const u8* v, u64 code)
{
    if (code >= 0x80)
        return (Word(v, VmcbOffset::INTERCEPT_MISC2) >> (code - 0x80)) & 1;
    return (Word(v, VmcbOffset::INTERCEPT_MISC1) >> (code - 0x60)) & 1;
}

bool ExceptionIntercepted(const u8* v, u32 vector) { return (Word(v, VmcbOffset::INTERCEPT_EXCEPTIONS) >> vector) & 1; }

// --- the VMCB's save area and the guest processor's state -----------------------------

// VMCB attributes (access byte, then the flags nibble) and access rights
// in the guest processor's form (flags nibble at bit 12, bit 16 unusable).
u32 AccessRights(u32 attrib, bool usable)
{
    return (attrib & 0xFF) | ((attrib & 0xF00) << 4) | (usable ? 0 : GUEST_AR_UNUSABLE);
}
u32 Attributes(u32 accessRights)
{
    return (accessRights & GUEST_AR_UNUSABLE) ? 0 : (accessRights & 0xFF) | ((accessRights >> 4) & 0xF00);
}

GuestSegment LoadSegment(const u8* v, u32 offset, bool alwaysUsable)
{
    const u32 attrib = static_cast<u32>(VmcbRead(v, offset + VmcbOffset::SEG_ATTRIB, 2));
    return {static_cast<u16>(VmcbRead(v, offset + VmcbOffset::SEG_SELECTOR, 2)), VmcbRead(v, offset + VmcbOffset::SEG_BASE, 8),
            static_cast<u32>(VmcbRead(v, offset + VmcbOffset::SEG_LIMIT, 4)),
            AccessRights(attrib, alwaysUsable || (attrib & AR_P))};
}

void StoreSegment(u8* v, u32 offset, const GuestSegment& seg)
{
    VmcbWrite(v, offset + VmcbOffset::SEG_SELECTOR, 2, seg.selector);
    VmcbWrite(v, offset + VmcbOffset::SEG_ATTRIB, 2, Attributes(seg.accessRights));
    VmcbWrite(v, offset + VmcbOffset::SEG_LIMIT, 4, seg.limit);
    VmcbWrite(v, offset + VmcbOffset::SEG_BASE, 8, seg.base);
}

// ES, CS, SS and DS come from the VMCB; FS, GS, TR and LDTR are the
// processor's (VMLOAD's), GS kept aside while the stand-in runs.
constexpr u32 kSegOffsets[] = {VmcbOffset::ES, VmcbOffset::CS, VmcbOffset::SS, VmcbOffset::DS};

GuestSegment FromProcessor(const SegmentState& s)
{
    return {s.selector, s.base, s.limit, (s.attributes & 0xF0FFu) | (s.usable ? 0 : GUEST_AR_UNUSABLE)};
}

SegmentState ToProcessor(const GuestSegment& s)
{
    return {s.selector, s.base, s.limit, static_cast<u16>(s.accessRights & 0xF0FF), !(s.accessRights & GUEST_AR_UNUSABLE)};
}

void FromVmcb(const SvmGuest& g, GuestCpuState* s)
{
    const u8* v = g.vmcb;
    const GuestRegs& r = g.regs;
    const u64 gpr[16] = {r.rax, r.rcx, r.rdx, r.rbx, VmcbRead(v, VmcbOffset::RSP, 8), r.rbp, r.rsi, r.rdi,
                         r.r8,  r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15};
    std::memcpy(s->gpr, gpr, sizeof gpr);
    s->rip = VmcbRead(v, VmcbOffset::RIP, 8);
    s->rflags = VmcbRead(v, VmcbOffset::RFLAGS, 8);
    s->cr0 = VmcbRead(v, VmcbOffset::CR0, 8);
    s->cr2 = VmcbRead(v, VmcbOffset::CR2, 8);
    s->cr3 = VmcbRead(v, VmcbOffset::CR3, 8);
    s->cr4 = VmcbRead(v, VmcbOffset::CR4, 8);
    s->efer = VmcbRead(v, VmcbOffset::EFER, 8);
    s->dr7 = VmcbRead(v, VmcbOffset::DR7, 8);
    // The processor uses CS and SS whatever their present bits say, but for
    // a null SS in 64-bit code (what a long-mode gate or IRET loads at
    // CPL 0-2): that one is kept as the null segment it is.
    const u32 csAttrib = static_cast<u32>(VmcbRead(v, VmcbOffset::CS + VmcbOffset::SEG_ATTRIB, 2));
    const bool code64 = (s->efer & EFER_LMA) && (csAttrib & ATTRIB_L);
    const bool nullSs = !(VmcbRead(v, VmcbOffset::SS + VmcbOffset::SEG_SELECTOR, 2) & ~3ull);
    for (u32 i = GSEG_ES; i <= GSEG_DS; i++)
        s->seg[i] = LoadSegment(v, kSegOffsets[i], i == GSEG_CS || (i == GSEG_SS && !(code64 && nullSs)));
    const SimCpu& cpu = CurrentCpu();
    s->seg[GSEG_FS] = FromProcessor(cpu.seg[Mon::HW_FS]);
    s->seg[GSEG_GS] = FromProcessor(SvmGuestGs());
    // The privilege level is the VMCB's CPL, which the guest processor takes
    // from the SS DPL.
    const u32 cpl = static_cast<u32>(VmcbRead(v, VmcbOffset::CPL, 1)) & 3;
    s->seg[GSEG_SS].accessRights = (s->seg[GSEG_SS].accessRights & ~AR_DPL) | (cpl << 5);
    s->ldtr = FromProcessor(cpu.ldtr);
    const TrHidden& tr = CurrentTrHidden();
    s->tr = {cpu.tr, tr.base, tr.limit, tr.attributes & 0xF0FFu};
    s->gdtrBase = VmcbRead(v, VmcbOffset::GDTR + VmcbOffset::SEG_BASE, 8);
    s->gdtrLimit = static_cast<u32>(VmcbRead(v, VmcbOffset::GDTR + VmcbOffset::SEG_LIMIT, 4));
    s->idtrBase = VmcbRead(v, VmcbOffset::IDTR + VmcbOffset::SEG_BASE, 8);
    s->idtrLimit = static_cast<u32>(VmcbRead(v, VmcbOffset::IDTR + VmcbOffset::SEG_LIMIT, 4));
    s->stiShadow = VmcbRead(v, VmcbOffset::INTERRUPT_SHADOW, 8) & 1;
    s->movSsShadow = false;
}

void ToVmcb(const GuestCpuState& s, SvmGuest& g)
{
    u8* v = g.vmcb;
    GuestRegs* r = &g.regs;
    r->rax = s.gpr[0];
    r->rcx = s.gpr[1];
    r->rdx = s.gpr[2];
    r->rbx = s.gpr[3];
    r->rbp = s.gpr[5];
    r->rsi = s.gpr[6];
    r->rdi = s.gpr[7];
    r->r8 = s.gpr[8];
    r->r9 = s.gpr[9];
    r->r10 = s.gpr[10];
    r->r11 = s.gpr[11];
    r->r12 = s.gpr[12];
    r->r13 = s.gpr[13];
    r->r14 = s.gpr[14];
    r->r15 = s.gpr[15];
    VmcbWrite(v, VmcbOffset::RSP, 8, s.gpr[GPR_RSP]);
    VmcbWrite(v, VmcbOffset::RIP, 8, s.rip);
    VmcbWrite(v, VmcbOffset::RFLAGS, 8, s.rflags);
    VmcbWrite(v, VmcbOffset::CR0, 8, s.cr0);
    VmcbWrite(v, VmcbOffset::CR2, 8, s.cr2);
    VmcbWrite(v, VmcbOffset::CR3, 8, s.cr3);
    VmcbWrite(v, VmcbOffset::CR4, 8, s.cr4);
    // As the guest left it: a guest that cleared SVME fails the next VMRUN.
    VmcbWrite(v, VmcbOffset::EFER, 8, s.efer);
    VmcbWrite(v, VmcbOffset::DR7, 8, s.dr7);
    for (u32 i = GSEG_ES; i <= GSEG_DS; i++)
        StoreSegment(v, kSegOffsets[i], s.seg[i]);
    VmcbWrite(v, VmcbOffset::CPL, 1, (s.seg[GSEG_SS].accessRights >> 5) & 3);
    SimCpu& cpu = CurrentCpu();
    cpu.seg[Mon::HW_FS] = ToProcessor(s.seg[GSEG_FS]);
    SvmGuestGs() = ToProcessor(s.seg[GSEG_GS]);
    cpu.ldtr = ToProcessor(s.ldtr);
    cpu.tr = s.tr.selector;
    CurrentTrHidden() = {s.tr.base, s.tr.limit, static_cast<u16>(s.tr.accessRights & 0xF0FF)};
    VmcbWrite(v, VmcbOffset::GDTR + VmcbOffset::SEG_BASE, 8, s.gdtrBase);
    VmcbWrite(v, VmcbOffset::GDTR + VmcbOffset::SEG_LIMIT, 4, s.gdtrLimit);
    VmcbWrite(v, VmcbOffset::IDTR + VmcbOffset::SEG_BASE, 8, s.idtrBase);
    VmcbWrite(v, VmcbOffset::IDTR + VmcbOffset::SEG_LIMIT, 4, s.idtrLimit);
    VmcbWrite(v, VmcbOffset::INTERRUPT_SHADOW, 8, (s.stiShadow || s.movSsShadow) ? 1 : 0);
}

// --- the stay -----------------------------------------------------------------------------

struct Run {
    SvmGuest& g;
    u8* v;
    GuestCpuState s;
    SvmExitStep exit;
    bool exited = false;
    bool halted = false;
    bool virtualInterrupt = false;   // the guest takes V_INTR_VECTOR now
    u32 pauses = 0;
};

void Exit(Run& r, u64 code, u64 info1 = 0, u64 info2 = 0)
{
    r.exit = SvmExit(code);
    r.exit.exitInfo1 = info1;
    r.exit.exitInfo2 = info2;
    r.exited = true;
}

u64 NextRip(const Run& r, const GuestStop& st)
{
    GuestCpuState past = r.s;
    GuestSkip(&past, st);
    return past.rip;
}

// An intercepted instruction: the guest stays in front of it, nRIP names
// the next one.
void InstructionExit(Run& r, u64 code, const GuestStop& st, u64 info1 = 0)
{
    Exit(r, code, info1);
    r.exit.nextRip = NextRip(r, st);
}

// EXITINTINFO and EVENTINJ from the delivery model's interruption
// information: the software exceptions are exceptions here.
u64 SvmEvent(u32 info, u32 errorCode)
{
    u32 type = VmxIntInfoType(info);
    if (type == VMX_INT_TYPE_PRIV_SOFTWARE_EXCEPTION || type == VMX_INT_TYPE_SOFTWARE_EXCEPTION)
        type = EVENT_TYPE_EXCEPTION;
    u64 event = EVENT_VALID | (static_cast<u64>(type) << 8) | (info & VMX_INT_INFO_VECTOR);
    if (info & VMX_INT_INFO_ERROR_CODE)
        event |= EVENT_ERROR_VALID | (static_cast<u64>(errorCode) << 32);
    return event;
}

u32 ExceptionInfo(u32 vector)
{
    u32 info = VMX_INT_INFO_VALID | (VMX_INT_TYPE_HARDWARE_EXCEPTION << VMX_INT_INFO_TYPE_SHIFT) | vector;
    if ((ERROR_CODE_VECTORS >> vector) & 1)
        info |= VMX_INT_INFO_ERROR_CODE;
    return info;
}

// --- guest-physical memory -------------------------------------------------------------

// The stay's nested translation: the nested page tables N_CR3 names, when
// NP_ENABLE is set; the last refusal is the nested #PF's.
struct NestedState {
    bool on = false;
    NestedContext ctx;
    NestedResult result;
};
thread_local NestedState t_Nested;
thread_local u64 t_NestedGeneration = 0;
thread_local u32 t_LastAsid = ~0u;

// The refusal is kept apart: translations that succeed after it (the
// guest's tables, its descriptor tables) must not become the nested #PF's
// error code.
bool TranslateForGuest(void* context, const GuestNestedAccess& a, u64* hostPhys, u32* rights)
{
    NestedState& n = *static_cast<NestedState*>(context);
    NestedResult result;
    if (NestedTranslateAccess(n.ctx, a, &result, hostPhys, rights))
        return true;
    n.result = result;
    return false;
}

// Puts the VMCB's guest-physical space behind the guest processor. Its TLB
// has no ASID tags: it is emptied when the ASID changes, when TLB_CONTROL
// asks (7: but for global pages), and when a flush dropped nested
// translations it may mirror; INVLPGA drops single pages.
void SetUpNested(const u8* v)
{
    NestedState& n = t_Nested;
    const u32 asid = static_cast<u32>(VmcbRead(v, VmcbOffset::GUEST_ASID, 4));
    n.on = VmcbRead(v, VmcbOffset::NP_ENABLE, 8) & 1;
    n.ctx = {NestedFormat::NPT, VmcbRead(v, VmcbOffset::N_CR3, 8) & ~0xFFFull, static_cast<u16>(asid)};
    if (n.on)
        GuestCpuSetNested(TranslateForGuest, &n, n.ctx.root);
    else
        GuestCpuSetNested(nullptr, nullptr, 0);
    const u32 tlbControl = static_cast<u32>(VmcbRead(v, VmcbOffset::TLB_CONTROL, 1));
    if (asid != t_LastAsid || NestedFlushGeneration() != t_NestedGeneration || tlbControl == 1 || tlbControl == 3)
        GuestCpuFlushTlb(true);
    else if (tlbControl == 7)
        GuestCpuFlushTlb(false);
    // The pages INVLPGA named since (every guest runs with ASID 1 here).
    SvmInvalidated& dropped = SvmInvalidatedPages();
    if (dropped.all)
        GuestCpuFlushTlb(true);
    else
        for (u64 linear : dropped.pages)
            GuestCpuInvalidatePage(linear);
    dropped.pages.clear();
    dropped.all = false;
    t_LastAsid = asid;
    t_NestedGeneration = NestedFlushGeneration();
}

bool DeliveryIntercepts(void* context, u32 vector, u32) { return ExceptionIntercepted(static_cast<Run*>(context)->v, vector); }

// Delivers an event through the guest's IDT or IVT; a fault on the way that
// the exception intercepts take, a task gate or a triple fault ends the
// stay, with the event in EXITINTINFO.
void Deliver(Run& r, u32 info, u32 errorCode, u32 length)
{
    VmxGuestState model;
    GuestModelFromCpu(r.s, &model);
    const u64 efer = r.s.efer;
    const GuestEventResult e =
        DeliverGuestEvent(model, info, errorCode, length, {DeliveryIntercepts, &r, t_Nested.on ? &t_Nested.ctx : nullptr, &efer});
    GuestModelToCpu(model, &r.s);
    r.s.efer = efer;
    switch (e.kind) {
    case GuestEventResult::DELIVERED:
        return;
    case GuestEventResult::TASK_GATE: {
        const bool hasError = (e.eventInfo & VMX_INT_INFO_ERROR_CODE) != 0;
        Exit(r, EXIT_TASK_SWITCH, e.taskSelector, hasError ? TASK_HAS_ERROR | e.eventError : 0);
        break;
    }
    case GuestEventResult::INTERCEPTED: {
        const u32 vector = e.faultInfo & VMX_INT_INFO_VECTOR;
        Exit(r, EXIT_EXCEPTION0 + vector, (e.faultInfo & VMX_INT_INFO_ERROR_CODE) ? e.faultError : 0,
             vector == VEC_PF ? e.cr2 : 0);
        break;
    }
    case GuestEventResult::NESTED:
        Exit(r, SVM_EXIT_NPF, e.nested.qualification, e.guestPhys);
        break;
    case GuestEventResult::TRIPLE_FAULT:
        Exit(r, SVM_EXIT_SHUTDOWN);
        return;
    }
    r.exit.exitIntInfo = SvmEvent(e.eventInfo, e.eventError);
}

// EVENTINJ into the delivery model's form (the types are the same numbers).
void Inject(Run& r, u64 eventInj)
{
    const u32 info = VMX_INT_INFO_VALID | static_cast<u32>(eventInj & 0xFFF);
    Deliver(r, info, static_cast<u32>(eventInj >> 32), 0);
}

// A host interrupt for the VCPU's thread ends the stay when intercepted
// (it stays pending for the host); a virtual interrupt the guest can take
// exits when VINTR is intercepted, else the guest takes it.
bool Pending(Run& r, u64 rflags, bool shadow)
{
    if (Intercepts(r.v, SVM_EXIT_INTR) && InterruptPending()) {
        Exit(r, SVM_EXIT_INTR);
        return true;
    }
    if (SvmVirtualInterruptReady(r.v, rflags, shadow)) {
        if (Intercepts(r.v, SVM_EXIT_VINTR))
            Exit(r, SVM_EXIT_VINTR);
        else
            r.virtualInterrupt = true;
        return true;
    }
    return false;
}

bool Poll(void* context, const GuestPollState& partial)
{
    Run& r = *static_cast<Run*>(context);
    const bool shadow = partial.stiShadow || partial.movSsShadow;
    // IF decides only when a virtual interrupt is otherwise ready.
    const u64 rflags = SvmVirtualInterruptReady(r.v, RFLAGS_IF, shadow) && partial.InterruptFlag() ? RFLAGS_IF : 0;
    return Pending(r, rflags, shadow);
}

void TakeVirtualInterrupt(Run& r)
{
    r.virtualInterrupt = false;
    r.halted = false;
    VmcbWrite(r.v, VmcbOffset::VINTR, 8, VmcbRead(r.v, VmcbOffset::VINTR, 8) & ~(1ull << 8));
    Deliver(r, VMX_INT_INFO_VALID | static_cast<u32>(VmcbRead(r.v, VmcbOffset::VINTR + 4, 1)), 0, 0);
}

// Halted: the next host or virtual interrupt.
void Halted(Run& r)
{
    while (!Pending(r, r.s.rflags, false))
        WaitForInterrupt(SPIN_WAIT_USEC);
}

// --- instructions -------------------------------------------------------------------------

u64& Gpr(Run& r, u32 n) { return r.s.gpr[n & 15]; }

u64 OperandWidth(const Run& r, u64 value) { return GuestCode64(r.s) ? value : static_cast<u32>(value); }

void Exception(Run& r, u32 vector, u32 errorCode, u64 cr2, const GuestStop* software = nullptr);

void Io(Run& r, const GuestStop& st)
{
    const GuestIo io = GuestIoDecode(r.s, st);
    const u64 info1 = (io.in ? 1u : 0u) | (io.string ? 4u : 0u) | (io.rep ? 8u : 0u) | (static_cast<u64>(io.size) << 4) |
                      (static_cast<u64>(io.addressSize == 8 ? 4 : io.addressSize == 4 ? 2 : 1) << 7) |
                      (io.string && !io.in ? static_cast<u64>(io.segment) << 10 : 0) | (static_cast<u64>(io.port) << 16);
    // Not intercepted string I/O would reach host hardware through guest
    // memory: the stand-in's guests do not do it, so it exits too.
    if ((Intercepts(r.v, SVM_EXIT_IOIO) && SvmPortIntercepted(r.v, info1)) || io.string) {
        InstructionExit(r, SVM_EXIT_IOIO, st, info1);
        r.exit.exitInfo2 = r.exit.nextRip;
        return;
    }
    GuestIoCarryOut(&r.s, io);
    GuestSkip(&r.s, st);
}

// MOV to and from CR0-CR15, CLTS and LMSW: the CR intercepts and the CR0
// selective write, else carried out on the guest's registers (CR8 is
// V_TPR).
void ControlRegister(Run& r, const GuestStop& st)
{
    const u32 intercepts = Word(r.v, VmcbOffset::INTERCEPT_CR);
    const GuestMovCr mov = GuestMovCrDecode(st);
    const u32 cr = mov.cr, gpr = mov.gpr;
    const bool movCr = st.insn == GuestInsn::MovToCr || st.insn == GuestInsn::MovFromCr;
    const u64 info1 = movCr ? INFO1_MOV_CR | gpr : 0;
    if (st.insn == GuestInsn::MovFromCr) {
        if ((intercepts >> cr) & 1)
            return InstructionExit(r, EXIT_CR0_READ + cr, st, info1);
        u64 value;
        switch (cr) {
        case 0: value = r.s.cr0; break;
        case 2: value = r.s.cr2; break;
        case 3: value = r.s.cr3; break;
        case 4: value = r.s.cr4; break;
        case 8: value = VmcbRead(r.v, VmcbOffset::VINTR, 1) & 0xF; break;
        default: return Exception(r, VEC_UD, 0, 0);
        }
        Gpr(r, gpr) = OperandWidth(r, value);
        GuestSkip(&r.s, st);
        return;
    }
    const u32 target = st.insn == GuestInsn::MovToCr ? cr : 0;
    if ((intercepts >> (16 + target)) & 1)
        return InstructionExit(r, EXIT_CR0_WRITE + target, st, info1);
    u64 value;
    switch (st.insn) {
    case GuestInsn::Clts: value = r.s.cr0 & ~8ull; break;
    case GuestInsn::Lmsw: value = (r.s.cr0 & ~0xEull) | (Gpr(r, gpr) & 0xF); break;   // PE cannot be cleared
    default: value = OperandWidth(r, Gpr(r, gpr)); break;
    }
    // The selective write: a CR0 change beyond TS and MP.
    if (target == 0 && Intercepts(r.v, EXIT_CR0_SEL_WRITE) && ((value ^ r.s.cr0) & ~0xAull))
        return InstructionExit(r, EXIT_CR0_SEL_WRITE, st, info1);
    switch (target) {
    case 0: case 2: case 3: case 4:
        if (GuestControlWrite(&r.s, target, value))
            return;
        break;
    case 8: VmcbWrite(r.v, VmcbOffset::VINTR, 1, (VmcbRead(r.v, VmcbOffset::VINTR, 1) & ~0xFull) | (value & 0xF)); break;
    default: return Exception(r, VEC_UD, 0, 0);
    }
    GuestSkip(&r.s, st);
}

// The host's TSC plus the offset, as the monitor takes its offsets.
u64 GuestTsc(const Run& r) { return TscRead() + VmcbRead(r.v, VmcbOffset::TSC_OFFSET, 8); }

// The instructions that exit by an intercept of the two instruction words
// and are nothing to the guest processor otherwise.
struct SimpleIntercept {
    GuestInsn insn;
    u64 code;
};
constexpr SimpleIntercept kSimple[] = {
    {GuestInsn::Invd, EXIT_INVD},     {GuestInsn::Wbinvd, EXIT_WBINVD}, {GuestInsn::Mwait, EXIT_MWAIT},
    {GuestInsn::Monitor, EXIT_MONITOR}, {GuestInsn::Xsetbv, EXIT_XSETBV},
};

// A task switch, once the checks of the gate and the new TSS passed (their
// faults are the instruction's): the guest stays in front of the
// instruction, EXITINFO1 names the new TSS. The stand-in does not carry a
// task switch out itself, so one the intercept does not take exits too.
void TaskSwitch(Run& r, const GuestStop& st)
{
    const GuestTaskSwitch t = GuestTaskSwitchCheck(r.s, st);
    if (t.fault)
        return Exception(r, t.vector, t.errorCode, t.cr2);
    Exit(r, EXIT_TASK_SWITCH, t.selector, t.source == GUEST_TASK_IRET ? TASK_IRET : t.source == GUEST_TASK_JMP ? TASK_JMP : 0);
}

void Instruction(Run& r, const GuestStop& st)
{
    for (const SimpleIntercept& s : kSimple) {
        if (s.insn != st.insn)
            continue;
        if (Intercepts(r.v, s.code))
            return InstructionExit(r, s.code, st);
        GuestSkip(&r.s, st);
        return;
    }
    switch (st.insn) {
    case GuestInsn::In: case GuestInsn::Out: case GuestInsn::Ins: case GuestInsn::Outs:
        return Io(r, st);
    case GuestInsn::MovToCr: case GuestInsn::MovFromCr: case GuestInsn::Clts: case GuestInsn::Lmsw:
        return ControlRegister(r, st);
    case GuestInsn::MovDr: {
        const GuestMovDr mov = GuestMovDrDecode(st);
        const u32 bit = mov.read ? mov.dr : 16 + mov.dr;
        if ((Word(r.v, VmcbOffset::INTERCEPT_DR) >> bit) & 1)
            return InstructionExit(r, (mov.read ? EXIT_DR0_READ : EXIT_DR0_WRITE) + mov.dr, st, INFO1_MOV_CR | mov.gpr);
        GuestMovDrCarryOut(&r.s, mov);
        break;
    }
    case GuestInsn::Rdmsr: case GuestInsn::Wrmsr: {
        const bool write = st.insn == GuestInsn::Wrmsr;
        if (Intercepts(r.v, SVM_EXIT_MSR) && SvmMsrIntercepted(r.v, static_cast<u32>(r.s.gpr[GPR_RCX]), write))
            return InstructionExit(r, SVM_EXIT_MSR, st, write ? 1 : 0);
        GuestMsrCarryOut(&r.s, write);
        break;
    }
    case GuestInsn::Cpuid: {
        if (Intercepts(r.v, EXIT_CPUID))
            return InstructionExit(r, EXIT_CPUID, st);
        u32 regs[4];
        CpuidQuery(static_cast<u32>(r.s.gpr[GPR_RAX]), static_cast<u32>(r.s.gpr[GPR_RCX]), regs);
        r.s.gpr[GPR_RAX] = regs[0];
        r.s.gpr[GPR_RBX] = regs[1];
        r.s.gpr[GPR_RCX] = regs[2];
        r.s.gpr[GPR_RDX] = regs[3];
        break;
    }
    case GuestInsn::Hlt:
        if (Intercepts(r.v, EXIT_HLT))
            return InstructionExit(r, EXIT_HLT, st);
        r.halted = true;
        break;
    case GuestInsn::Rdtsc: case GuestInsn::Rdtscp: {
        const bool p = st.insn == GuestInsn::Rdtscp;
        if (Intercepts(r.v, p ? EXIT_RDTSCP : EXIT_RDTSC))
            return InstructionExit(r, p ? EXIT_RDTSCP : EXIT_RDTSC, st);
        const u64 tsc = GuestTsc(r);
        r.s.gpr[GPR_RAX] = static_cast<u32>(tsc);
        r.s.gpr[GPR_RDX] = tsc >> 32;
        if (p)
            r.s.gpr[GPR_RCX] = static_cast<u32>(ReadMsr(TSC_AUX));
        break;
    }
    case GuestInsn::Rdpmc:
        if (Intercepts(r.v, EXIT_RDPMC))
            return InstructionExit(r, EXIT_RDPMC, st);
        r.s.gpr[GPR_RAX] = r.s.gpr[GPR_RDX] = 0;
        break;
    case GuestInsn::Invlpg:
        if (Intercepts(r.v, EXIT_INVLPG))
            return InstructionExit(r, EXIT_INVLPG, st, GuestInvlpgAddress(r.s, st));
        GuestCpuInvalidatePage(GuestInvlpgAddress(r.s, st));
        break;
    case GuestInsn::Pause:
        // The filter counts the stay's PAUSEs; the one that reaches it exits.
        if (Intercepts(r.v, SVM_EXIT_PAUSE) && ++r.pauses >= VmcbRead(r.v, VmcbOffset::PAUSE_FILTER_COUNT, 2))
            return InstructionExit(r, SVM_EXIT_PAUSE, st);
        break;
    case GuestInsn::Vmmcall:
        if (Intercepts(r.v, EXIT_VMMCALL))
            return InstructionExit(r, EXIT_VMMCALL, st);
        return Exception(r, VEC_UD, 0, 0);
    case GuestInsn::Int:
        if (Intercepts(r.v, EXIT_SWINT))
            return InstructionExit(r, EXIT_SWINT, st, st.bytes[st.length - 1]);
        return Deliver(r, VMX_INT_INFO_VALID | (VMX_INT_TYPE_SOFTWARE_INTERRUPT << VMX_INT_INFO_TYPE_SHIFT) |
                              st.bytes[st.length - 1], 0, st.length);
    case GuestInsn::Int3: case GuestInsn::Into:
        if (st.insn == GuestInsn::Into && !(r.s.rflags & RFLAGS_OF))
            break;
        return Exception(r, st.insn == GuestInsn::Int3 ? VEC_BP : VEC_OF, 0, 0, &st);
    case GuestInsn::TaskSwitch:
        return TaskSwitch(r, st);
    case GuestInsn::Int1:
        if (Intercepts(r.v, EXIT_ICEBP))
            return InstructionExit(r, EXIT_ICEBP, st);
        return Deliver(r, VMX_INT_INFO_VALID | (VMX_INT_TYPE_PRIV_SOFTWARE_EXCEPTION << VMX_INT_INFO_TYPE_SHIFT) | 1, 0,
                       st.length);
    default:
        // VMCALL, GETSEC and the VMX instructions do not exist here.
        return Exception(r, VEC_UD, 0, 0);
    }
    GuestSkip(&r.s, st);
}

// A fault or trap of the guest's code (INT3 and INTO are `software`):
// exits when its exception intercept is on, else the guest's IDT takes it.
void Exception(Run& r, u32 vector, u32 errorCode, u64 cr2, const GuestStop* software)
{
    const bool hasError = (ERROR_CODE_VECTORS >> vector) & 1;
    if (ExceptionIntercepted(r.v, vector)) {
        Exit(r, EXIT_EXCEPTION0 + vector, hasError ? errorCode : 0, vector == VEC_PF ? cr2 : 0);
        if (software)
            r.exit.nextRip = NextRip(r, *software);
        return;
    }
    if (vector == VEC_PF)
        r.s.cr2 = cr2;
    if (software)
        return Deliver(r, VMX_INT_INFO_VALID | (VMX_INT_TYPE_SOFTWARE_EXCEPTION << VMX_INT_INFO_TYPE_SHIFT) | vector, 0,
                       software->length);
    Deliver(r, ExceptionInfo(vector), errorCode, 0);
}

// --- the stay -----------------------------------------------------------------------------

// Halted until an interrupt; a virtual interrupt the guest takes is
// delivered before the slice.
bool BeforeSlice(void* context)
{
    Run& r = *static_cast<Run*>(context);
    for (;;) {
        if (r.halted)
            Halted(r);
        if (!r.virtualInterrupt)
            return !r.exited;
        TakeVirtualInterrupt(r);
        if (r.exited)
            return false;
    }
}

u64 SliceLength(void*) { return SLICE; }
void InstructionStop(void* context, const GuestStop& st) { Instruction(*static_cast<Run*>(context), st); }
void ExceptionStop(void* context, const GuestStop& st)
{
    Run& r = *static_cast<Run*>(context);
    // A debug-register hit sets its B bits in the guest's DR6, exit or not.
    if (st.vector == VEC_DB && st.dr6)
        VmcbWrite(r.v, VmcbOffset::DR6, 8, VmcbRead(r.v, VmcbOffset::DR6, 8) | st.dr6);
    Exception(r, st.vector, st.errorCode, st.cr2);
}
// The nested #PF: the walk's error code, the guest-physical address.
void NestedStop(void* context, const GuestStop& st)
{
    Exit(*static_cast<Run*>(context), SVM_EXIT_NPF, t_Nested.result.qualification, st.nested.guestPhys);
}
bool Exited(void* context) { return static_cast<const Run*>(context)->exited; }

constexpr GuestStayOps kSvmStay = {BeforeSlice, SliceLength, Poll, nullptr, InstructionStop, ExceptionStop, NestedStop, Exited};

} // namespace

SvmExitStep SvmExecRun(SvmGuest& g, u64 eventInj)
{
    Run r{g, g.vmcb, {}, {}};
    // CR2 is the guest's during the stay (the delivery model writes the
    // processor's).
    u64& cr2 = CurrentCpu().cr[2];
    const u64 hostCr2 = cr2;
    FromVmcb(g, &r.s);
    cr2 = r.s.cr2;
    SetUpNested(g.vmcb);
    if (eventInj)
        Inject(r, eventInj);
    GuestStayRun(kSvmStay, &r, &r.s);
    r.s.cr2 = cr2;
    ToVmcb(r.s, g);
    cr2 = hostCr2;
    return r.exit;
}

} // namespace Plat
