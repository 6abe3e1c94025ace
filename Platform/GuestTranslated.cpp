// The processor of the translation cache (GuestTranslated.h): a stay on the
// guest processor with the stops a processor running the monitor's
// compressed ring would raise.
#include "GuestTranslated.h"

#include <cstring>

#include "Core/MonitorStructures.h"
#include "Cpuid.h"
#include "Descriptors.h"
#include "GuestInsn.h"
#include "GuestStay.h"
#include "Re/ReFrames.h"

namespace Plat {

namespace {

constexpr u32 VEC_UD = 6, VEC_GP = 13;
constexpr u64 RFLAGS_OF = 0x800;
constexpr u64 RING_MASK = 3;

// Every callback that needs state casts its context pointer back to this. Exited returns done,
// which is how a callback ends the stay, and GuestTranslatedRun returns exit once the run is over.
struct Stay {
    GuestCpuState* s;
    bool interruptsOn;
    bool done = false;
    TranslatedExit exit;
    // The entry vector the stay began in (its code segment: the vector's
    // copy), whose LSS and far JMP run with interrupts masked; none when
    // the size is 0.
    u64 maskedBase = 0, maskedSize = 0;
};

// Records why the stay ends but stops nothing by itself; Exited reports done afterwards. It leaves
// length, cr2 and executed alone, so callers may fill those in after calling it.
void Leave(Stay& r, TranslatedExitKind kind, u32 vector, u32 errorCode = 0)
{
    r.exit.kind = kind;
    r.exit.vector = vector;
    r.exit.errorCode = errorCode;
    r.done = true;
}

bool BeforeSlice(void*) { return true; }
u64 SliceLength(void*) { return ~0ull; }

// Host interrupts are taken between blocks, never by stopping the library
// from outside, and not before the entry vector's far JMP has landed (the
// library ends a block at its LSS): an interrupt there would leave the
// guest half entered.
bool Poll(void* context, const GuestPollState& partial)
{
    const Stay& r = *static_cast<Stay*>(context);
    // The subtraction is unsigned, so one comparison covers both ends of the masked range: with
    // base 0x1000 and size 0x1000, RIP 0x1800 gives 0x800 and is masked, while RIP 0x800 wraps to
    // a huge value and may be interrupted. With size 0 no RIP is masked.
    return r.interruptsOn && partial.rip - r.maskedBase >= r.maskedSize && InterruptPending();
}

void Ran(void* context, const GuestStop& st)
{
    Stay& r = *static_cast<Stay*>(context);
    r.exit.executed += st.executed;
    // A poll or slice end is no exit in itself: Poll has to say yes again here, otherwise done
    // stays clear and the stay goes on.
    if ((st.kind == GuestStopKind::Poll || st.kind == GuestStopKind::SliceEnd) && Poll(context, {}))
        Leave(r, TranslatedExitKind::HostInterrupt, 0);
}

// Either carries the instruction out here, moving RIP past it with GuestSkip and leaving done
// clear, or ends the stay through Leave. RIP stays at the instruction for SYSENTER, SYSCALL and
// the faults, and is past it for software interrupts.
void InstructionStop(void* context, const GuestStop& st)
{
    Stay& r = *static_cast<Stay*>(context);
    GuestCpuState& s = *r.s;
    switch (st.insn) {
    case GuestInsn::Cpuid: {
        u32 regs[4];
        // Leaf and subleaf are EAX and ECX alone, and storing the 32-bit results clears the upper
        // halves of the four registers.
        CpuidQuery(static_cast<u32>(s.gpr[GPR_RAX]), static_cast<u32>(s.gpr[GPR_RCX]), regs);
        s.gpr[GPR_RAX] = regs[0];
        s.gpr[GPR_RBX] = regs[1];
        s.gpr[GPR_RCX] = regs[2];
        s.gpr[GPR_RDX] = regs[3];
        GuestSkip(&s, st);
        return;
    }
    case GuestInsn::Rdtsc: case GuestInsn::Rdtscp: {
        const u64 tsc = TscRead();
        s.gpr[GPR_RAX] = static_cast<u32>(tsc);
        s.gpr[GPR_RDX] = tsc >> 32;
        // RDTSCP also loads ECX from an MSR; RDTSC must leave RCX as it is.
        if (st.insn == GuestInsn::Rdtscp)
            s.gpr[GPR_RCX] = static_cast<u32>(ReadMsr(0xC0000103));
        GuestSkip(&s, st);
        return;
    }
    case GuestInsn::Pause:
        GuestSkip(&s, st);
        return;
    case GuestInsn::Sysenter:
        Leave(r, TranslatedExitKind::Sysenter, 0);
        return;
    case GuestInsn::Syscall:
        Leave(r, TranslatedExitKind::Syscall, 0);
        r.exit.length = st.length;
        return;
    case GuestInsn::Int: case GuestInsn::Int3: case GuestInsn::Int1: {
        // The vector of INT n is its immediate, the last byte, so prefixes do not disturb it: CD
        // 18 has length 2 and gives bytes[1], 0x18.
        const u32 vector = st.insn == GuestInsn::Int ? st.bytes[st.length - 1] : st.insn == GuestInsn::Int3 ? 3 : 1;
        GuestSkip(&s, st);
        Leave(r, TranslatedExitKind::SoftwareInterrupt, vector);
        r.exit.length = st.length;
        return;
    }
    case GuestInsn::Into:
        GuestSkip(&s, st);
        // INTO with OF clear is just skipped and the stay goes on; with OF set it leaves as vector
        // 4.
        if (s.rflags & RFLAGS_OF) {
            Leave(r, TranslatedExitKind::SoftwareInterrupt, 4);
            r.exit.length = st.length;
        }
        return;
    case GuestInsn::Vmcall: case GuestInsn::Vmmcall: case GuestInsn::Getsec: case GuestInsn::Vmclear:
    case GuestInsn::Vmlaunch: case GuestInsn::Vmptrld: case GuestInsn::Vmptrst: case GuestInsn::Vmread:
    case GuestInsn::Vmresume: case GuestInsn::Vmwrite: case GuestInsn::Vmxoff: case GuestInsn::Vmxon:
    case GuestInsn::Invept: case GuestInsn::Invvpid: case GuestInsn::Vmfunc: case GuestInsn::Monitor:
    case GuestInsn::Mwait:
        Leave(r, TranslatedExitKind::Exception, VEC_UD);
        return;
    default:
        // Privileged above ring 0, and I/O above IOPL, which the monitor
        // keeps below the compressed ring.
        Leave(r, TranslatedExitKind::Exception, VEC_GP, 0);
        return;
    }
}

void ExceptionStop(void* context, const GuestStop& st)
{
    Stay& r = *static_cast<Stay*>(context);
    Leave(r, TranslatedExitKind::Exception, st.vector, st.hasErrorCode ? st.errorCode : 0);
    r.exit.cr2 = st.cr2;
    // Only a page fault changes the guest's CR2; for other vectors the earlier value has to
    // survive.
    if (st.vector == 14)
        r.s->cr2 = st.cr2;
}

void NestedStop(void* context, const GuestStop&)
{
    Leave(*static_cast<Stay*>(context), TranslatedExitKind::Exception, VEC_GP, 0);
}

bool Exited(void* context) { return static_cast<Stay*>(context)->done; }

// The initialisers are positional, so their order must follow the members of GuestStayOps.
constexpr GuestStayOps kTranslatedStay = {BeforeSlice, SliceLength, Poll, Ran, InstructionStop, ExceptionStop,
                                          NestedStop, Exited};

GuestSegment SegmentOf(const SimCpu& cpu, u16 selector)
{
    GuestSegment g;
    g.selector = selector;
    const u64 index = selector & ~7ull;
    // Null selectors (0 to 3), LDT selectors and descriptors that do not fit whole in the GDT give
    // an unusable segment without a read: selector 0x2B has index 0x28 and needs a limit of at
    // least 0x2F.
    if (!(selector & ~RING_MASK) || (selector & 4) || index + 7 > cpu.gdtr.limit) {
        g.accessRights = GUEST_AR_UNUSABLE;
        return g;
    }
    u64 d;
    std::memcpy(&d, reinterpret_cast<const void*>(cpu.gdtr.base + index), sizeof d);
    g.base = ((d >> 16) & 0xFFFFFF) | ((d >> 56) << 24);
    g.limit = static_cast<u32>((d & 0xFFFF) | ((d >> 32) & 0xF0000));
    g.accessRights = static_cast<u32>((d >> 40) & 0xF0FF);
    // With G set the limit counts 4 KB units, so 0xFFFFF becomes 0xFFFFFFFF.
    if (g.accessRights & AR_G)
        g.limit = (g.limit << 12) | 0xFFF;
    if (!(g.accessRights & AR_P))
        g.accessRights |= GUEST_AR_UNUSABLE;
    return g;
}

} // namespace

TranslatedExit GuestTranslatedRun(GuestCpuState* state, bool interruptsOn)
{
    Stay r{state, interruptsOn, false, {}};
    if ((state->seg[GSEG_CS].selector & ~RING_MASK) == Mon::RE_SYSSEG_SELECTOR) {
        r.maskedBase = state->seg[GSEG_CS].base;
        // Widened before 1 is added: a limit of 0xFFFFFFFF would otherwise wrap to 0, which means
        // no masked range.
        r.maskedSize = static_cast<u64>(state->seg[GSEG_CS].limit) + 1;
    }
    // Translated code runs on the monitor's own tables: a nested translation
    // a VMX or SVM stay left on this thread's processor is not its memory.
    GuestCpuSetNested(nullptr, nullptr, 0);
    // Set for this stay alone and cleared after it, so that a later stay on this processor does
    // not inherit the stop.
    GuestCpuStopAtSysenter(true);
    GuestStayRun(kTranslatedStay, &r, state);
    GuestCpuStopAtSysenter(false);
    return r.exit;
}

bool GuestEntersTranslated(const GuestState& entry)
{
    const u16 cs = entry.cs & ~RING_MASK;
    return (entry.cs & RING_MASK) != 0 && (cs == Mon::RE_CODE_SELECTOR || cs == Mon::RE_SYSSEG_SELECTOR);
}

GuestCpuState GuestTranslatedStateOf(const GuestState& entry)
{
    // The control registers and tables come from the current processor, so the result fits the
    // thread that calls this.
    const SimCpu& cpu = CurrentCpu();
    GuestCpuState s;
    const GuestRegs& g = entry.regs;
    // In the order of the x86 register encoding, which indexes s.gpr; RSP, at 4, comes from the
    // entry itself and not from its saved registers.
    const u64 gpr[16] = {g.rax, g.rcx, g.rdx, g.rbx, entry.rsp, g.rbp, g.rsi, g.rdi,
                         g.r8,  g.r9,  g.r10, g.r11, g.r12,     g.r13, g.r14, g.r15};
    std::memcpy(s.gpr, gpr, sizeof gpr);
    s.rip = entry.rip;
    s.rflags = entry.rflags;
    s.cr0 = cpu.cr[0];
    s.cr3 = cpu.cr[3];
    s.cr4 = cpu.cr[4];
    s.efer = ReadMsr(MSR_EFER);
    s.gdtrBase = cpu.gdtr.base;
    s.gdtrLimit = cpu.gdtr.limit;
    s.idtrBase = cpu.idtr.base;
    s.idtrLimit = cpu.idtr.limit;
    // The loop uses the position as the GSEG_ index, so this order must match that numbering.
    const u16 selectors[GSEG_COUNT] = {entry.es, entry.cs, entry.ss, entry.ds, entry.fs, entry.gs};
    for (u32 i = 0; i < GSEG_COUNT; i++)
        s.seg[i] = SegmentOf(cpu, selectors[i]);
    s.ldtr.accessRights = GUEST_AR_UNUSABLE;
    s.tr = SegmentOf(cpu, cpu.tr);
    return s;
}

// Copies registers, RIP, RFLAGS and bare selectors. Segment bases and limits, control registers
// and CR2 are not carried back.
void GuestTranslatedStore(const GuestCpuState& s, GuestState* entry)
{
    GuestRegs& g = entry->regs;
    g.rax = s.gpr[GPR_RAX];
    g.rcx = s.gpr[GPR_RCX];
    g.rdx = s.gpr[GPR_RDX];
    g.rbx = s.gpr[GPR_RBX];
    g.rbp = s.gpr[5];
    g.rsi = s.gpr[GPR_RSI];
    g.rdi = s.gpr[GPR_RDI];
    g.r8 = s.gpr[8];
    g.r9 = s.gpr[9];
    g.r10 = s.gpr[10];
    g.r11 = s.gpr[11];
    g.r12 = s.gpr[12];
    g.r13 = s.gpr[13];
    g.r14 = s.gpr[14];
    g.r15 = s.gpr[15];
    entry->rsp = s.gpr[GPR_RSP];
    entry->rip = s.rip;
    entry->rflags = s.rflags;
    entry->es = s.seg[GSEG_ES].selector;
    entry->cs = s.seg[GSEG_CS].selector;
    entry->ss = s.seg[GSEG_SS].selector;
    entry->ds = s.seg[GSEG_DS].selector;
    entry->fs = s.seg[GSEG_FS].selector;
    entry->gs = s.seg[GSEG_GS].selector;
}

} // namespace Plat
