// The simulated SVM (Svm.h): SVM operation and GIF, VMLOAD and VMSAVE,
// VMRUN's checks, the intercepts that decide whether a scripted exit
// stands, and the #VMEXIT.
#include "ArchBits.h"
#include "Svm.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "Core/MonStateShare.h"
#include "Hw.h"
#include "Cpuid.h"
#include "GuestStack.h"
#include "NestedWalk.h"
#include "PhysMem.h"
#include "SvmInternal.h"
#include "TaskRegister.h"
#include "Traps.h"

namespace Plat {

const SvmProfile kSvmProfileRecent = {"recent", true, true, 6};
const SvmProfile kSvmProfileNoAssists = {"no decode assists", false, false, 6};

namespace {

constexpr u32 VCPUS = Mon::MAX_VCPUS;
constexpr u32 VEC_UD = 6;
constexpr u32 VEC_GP = 13;

constexpr u32 MISC2_VMRUN = 0x1;
constexpr u64 EVENTINJ_VALID = 1ull << 31;
constexpr u64 ATTRIB_L = 0x200;
constexpr u64 ATTRIB_D = 0x400;
constexpr u64 VINTR_IRQ = 1ull << 8;
constexpr u64 VINTR_IGN_TPR = 1ull << 20;
constexpr u32 SPIN_WAIT_USEC = 50000;

// Never null: SetSvmProfile turns null into the recent profile, so WriteExit and MachineCheck
// dereference it unchecked.
const SvmProfile* g_Profile = &kSvmProfileRecent;

// One VCPU's script and history, guarded by g_ScriptLock. SvmScriptReset assigns a fresh object,
// so a field added here is reset through its default value.
struct VcpuSvm {
    std::deque<SvmExitStep> steps;
    std::deque<SvmEntryRecord> entries;
    std::vector<u64> passed;
    // Counts every recorded VMRUN, refused ones included, and goes on rising after the history has
    // started to drop old entries.
    u64 entryCount = 0;
    bool execute = false;
};

std::mutex g_ScriptLock;
VcpuSvm g_Vcpus[VCPUS];

// The index wraps, so VCPUS names slot 0 again. Callers hold g_ScriptLock for as long as they use
// the reference.
VcpuSvm& Vcpu(u32 vcpu) { return g_Vcpus[vcpu % VCPUS]; }

thread_local std::vector<InvlpgaCall> t_Invlpga;
constexpr size_t kInvlpgaTraceLimit = 4096;
thread_local SvmInvalidated t_InvalidatedPages;
thread_local SegmentState t_GuestGs;

u8* PagePtr(u64 pa)
{
    const u64 page = pa >> 12;
    // An offset within the page or a page past the end of simulated memory gives null: 0x1000 is
    // page 1, 0x1008 is refused. VMRUN, VMLOAD and VMSAVE turn null into #GP, the permission map
    // lookups into "intercepted".
    if ((pa & 0xFFF) || page >= PhysMemTotalPages())
        return nullptr;
    return static_cast<u8*>(PhysMemPtr(page));
}

bool SvmEnabled() { return (ReadMsr(MSR_EFER) & EFER_SVME) != 0; }

// The SVM instructions fault without EFER.SVME.
bool RequireSvme()
{
    if (SvmEnabled())
        return true;
    RaiseMonitorException(VEC_UD, 0);
    return false;
}

u64 Field(const u8* vmcb, u32 offset, u32 bytes = 8) { return VmcbRead(vmcb, offset, bytes); }

// Exception vectors EVENTINJ may name with TYPE 3: those the processor
// defines as exceptions (2 is the NMI, 9 and 15 are reserved).
constexpr u32 EXCEPTION_VECTORS = 0xF7DFB;
constexpr u64 IOPM_BYTES = 0x3000, MSRPM_BYTES = 0x2000;

// Whether a map of the given size lies wholly below the processor's
// largest physical address.
bool MapReachable(u64 base, u64 bytes) { return ((base & ~0xFFFull) + bytes - 1) >> CpuidPhysAddrBits() == 0; }

bool EventInjectionValid(u64 inj)
{
    // Without the valid bit the other bits are not looked at, so leftovers of a consumed event
    // pass.
    if (!(inj & EVENTINJ_VALID))
        return true;
    // The type is bits 8 to 10. Masking with 7 leaves out bit 11, the error code flag, so
    // 0x80000B0E is type 3, vector 14.
    const u32 type = static_cast<u32>(inj >> 8) & 7, vector = static_cast<u32>(inj) & 0xFF;
    if (type == 1 || type > 4)
        return false;
    // Only type 3 restricts the vector. The range test comes first because shifting a 32-bit value
    // by 32 or more is undefined. Vector 14 finds its bit set in the mask; vector 2 finds it
    // clear.
    return type != 3 || (vector < 32 && ((EXCEPTION_VECTORS >> vector) & 1));
}

// The consistency checks VMRUN makes on the VMCB.
bool VmcbValid(const u8* v)
{
    const u64 efer = Field(v, VmcbOffset::EFER), cr0 = Field(v, VmcbOffset::CR0), cr3 = Field(v, VmcbOffset::CR3),
              cr4 = Field(v, VmcbOffset::CR4);
    if (!(efer & EFER_SVME) || (efer >> 15) != 0)
        return false;
    // Not-write-through with caching enabled is a combination the architecture forbids.
    if (!(cr0 & CR0_CD) && (cr0 & CR0_NW))
        return false;
    if ((cr0 >> 32) != 0 || (cr4 >> 19) != 0)
        return false;
    if ((Field(v, VmcbOffset::DR6) >> 32) != 0 || (Field(v, VmcbOffset::DR7) >> 32) != 0)
        return false;
    // CR3 is 32 bits wide outside long mode; in it, as wide as a physical
    // address.
    const bool longMode = (efer & EFER_LME) && (cr0 & CR0_PG);
    if (longMode ? (cr3 >> CpuidPhysAddrBits()) != 0 : (cr3 >> 32) != 0)
        return false;
    // Long mode paging builds on PAE and protected mode, so LME with PG but without either of them
    // is refused.
    if (longMode && (!(cr4 & CR4_PAE) || !(cr0 & CR0_PE)))
        return false;
    // The VMCB packs the descriptor flags right above the access byte, which puts L at bit 9 and D
    // at bit 10. Both set together is a reserved code segment type in long mode.
    const u64 csAttrib = Field(v, VmcbOffset::CS + VmcbOffset::SEG_ATTRIB, 2);
    if (longMode && (csAttrib & ATTRIB_L) && (csAttrib & ATTRIB_D))
        return false;
    if (!(Field(v, VmcbOffset::INTERCEPT_MISC2, 4) & MISC2_VMRUN))
        return false;
    // Only the address range is checked here. A map in range but outside simulated memory passes,
    // and the lookups then treat everything as intercepted.
    if (!MapReachable(Field(v, VmcbOffset::IOPM_BASE_PA), IOPM_BYTES) ||
        !MapReachable(Field(v, VmcbOffset::MSRPM_BASE_PA), MSRPM_BYTES))
        return false;
    if (!EventInjectionValid(Field(v, VmcbOffset::EVENT_INJ)))
        return false;
    // ASID 0 belongs to the host, so a guest may not run with it.
    return Field(v, VmcbOffset::GUEST_ASID, 4) != 0;
}

bool Bit(const u8* map, u64 bit) { return (map[bit / 8] >> (bit % 8)) & 1; }

} // namespace

bool SvmPortIntercepted(const u8* v, u64 exitInfo1)
{
    const u8* iopm = PagePtr(Field(v, VmcbOffset::IOPM_BASE_PA) & ~0xFFFull);
    if (!iopm)
        return true;
    // For example, 0x0CF80040 is port 0xCF8 with size 4, which tests bits 0xCF8 to 0xCFB; one set
    // bit is enough. Size 0 counts as one byte. An access at port 0xFFFF runs on past bit 0xFFFF,
    // into the map's third page.
    const u32 port = (u32)(exitInfo1 >> 16) & 0xFFFF;
    const u32 size = (u32)(exitInfo1 >> 4) & 7;
    for (u32 i = 0; i < (size ? size : 1); i++)
        if (Bit(iopm, port + i))
            return true;
    return false;
}

bool SvmMsrIntercepted(const u8* v, u32 msr, bool write)
{
    const u8* msrpm = PagePtr(Field(v, VmcbOffset::MSRPM_BASE_PA) & ~0xFFFull);
    if (!msrpm)
        return true;
    // Each MSR has two bits, read then write, and each range of 0x2000 MSRs fills 0x800 bytes. A
    // write of 0xC0000080 gives 0x4000 + 0x100 + 1 = 0x4101, which is byte 0x820, bit 1. The
    // unsigned subtractions wrap for smaller numbers, so one comparison bounds a range on both
    // sides. MSRs outside the three ranges always exit.
    u64 base;
    if (msr < 0x2000)
        base = 0;
    else if (msr - 0xC0000000u < 0x2000)
        base = 0x800 * 8;
    else if (msr - 0xC0010000u < 0x2000)
        base = 0x1000 * 8;
    else
        return true;
    return Bit(msrpm, base + 2 * (msr & 0x1FFF) + (write ? 1 : 0));
}

namespace {

// Whether the VMCB's controls turn the step into an exit.
bool Intercepted(const u8* v, const SvmExitStep& s, const GuestRegs& regs)
{
    const u64 code = s.exitCode;
    // The 32-bit field spans the read word and the write word above it, so the exit code is the
    // bit number: 0x13, a write of CR3, is bit 19.
    if (code < 0x20)
        return (Field(v, VmcbOffset::INTERCEPT_CR, 4) >> code) & 1;
    if (code < 0x40)
        return (Field(v, VmcbOffset::INTERCEPT_DR, 4) >> (code - 0x20)) & 1;
    // The code is 0x40 plus the vector, so #PF (0x4E) tests bit 14.
    if (code < 0x60)
        return (Field(v, VmcbOffset::INTERCEPT_EXCEPTIONS, 4) >> (code - 0x40)) & 1;
    if (code < 0x80) {
        // The general intercept bit comes first: with it clear, the IOPM, the MSRPM and the PAUSE
        // filter are not consulted.
        if (!((Field(v, VmcbOffset::INTERCEPT_MISC1, 4) >> (code - 0x60)) & 1))
            return false;
        if (code == SVM_EXIT_IOIO)
            return SvmPortIntercepted(v, s.exitInfo1);
        if (code == SVM_EXIT_MSR)
            return SvmMsrIntercepted(v, (u32)regs.rcx, s.exitInfo1 != 0);
        if (code == SVM_EXIT_PAUSE) {
            const u32 filter = (u32)Field(v, VmcbOffset::PAUSE_FILTER_COUNT, 2);
            // A filter of 0 makes every PAUSE step exit; a step with the default count of 1 passes
            // once the filter is 2 or more.
            return s.pauseCount >= filter;
        }
        return true;
    }
    if (code < 0x8E)
        return (Field(v, VmcbOffset::INTERCEPT_MISC2, 4) >> (code - 0x80)) & 1;
    if (code == SVM_EXIT_NPF)
        return Field(v, VmcbOffset::NP_ENABLE) & 1;
    return true;
}

// Exceptions (0x40 to 0x5F) and codes from 0x8E up are left out, so WriteExit stores 0 as their
// NEXT_RIP.
bool InstructionIntercept(u64 code) { return (code >= 0x60 && code < 0x8E) || code < 0x40; }

bool DecodeAssisted(u64 code) { return code < 0x40 || code == 0x79; }

void WriteExit(u8* v, const SvmExitStep& s)
{
    const SvmProfile& p = *g_Profile;
    // All five fields are written at every exit, zeros included, so nothing from an earlier exit
    // is left for the host to read.
    VmcbWrite(v, VmcbOffset::EXITCODE, 8, s.exitCode);
    // Without decode assists a CR or DR exit reports 0 even if the step carries a value, while
    // other exits such as IOIO keep theirs.
    VmcbWrite(v, VmcbOffset::EXITINFO1, 8, !p.decodeAssists && DecodeAssisted(s.exitCode) ? 0 : s.exitInfo1);
    VmcbWrite(v, VmcbOffset::EXITINFO2, 8, s.exitInfo2);
    VmcbWrite(v, VmcbOffset::EXITINTINFO, 8, s.exitIntInfo);
    VmcbWrite(v, VmcbOffset::NEXT_RIP, 8, p.nripSave && InstructionIntercept(s.exitCode) ? s.nextRip : 0);
}

// The guest spins until a virtual interrupt or a host interrupt ends it.
SvmExitStep SpinUntilExit(const u8* v)
{
    const u32 misc1 = (u32)Field(v, VmcbOffset::INTERCEPT_MISC1, 4);
    // The virtual interrupt is looked at once, before the wait, and needs its intercept bit to end
    // the stay.
    if (SvmVirtualInterruptReady(v, Field(v, VmcbOffset::RFLAGS), Field(v, VmcbOffset::INTERRUPT_SHADOW) & 1) && (misc1 & (1u << (SVM_EXIT_VINTR - 0x60))))
        return SvmExit(SVM_EXIT_VINTR);
    // Each wait is bounded and the loop tests again, so a wait that ends with nothing pending does
    // not produce an exit. The interrupt is only observed here; it is delivered once the host sets
    // GIF.
    while (!InterruptPending())
        WaitForInterrupt(SPIN_WAIT_USEC);
    return SvmExit(SVM_EXIT_INTR);
}

// Each step's guest code runs; a step the controls let through is gone and
// the guest goes on to the next.
bool NextStep(u32 vcpu, SvmGuest& g, SvmExitStep* out)
{
    for (;;) {
        SvmExitStep s;
        {
            // The lock covers only taking the step. The mutex is not recursive, so guest code that
            // calls SvmScriptAppend or SvmScriptPending would deadlock if it were still held.
            std::lock_guard<std::mutex> lock(g_ScriptLock);
            VcpuSvm& st = Vcpu(vcpu);
            if (st.steps.empty())
                return false;
            s = std::move(st.steps.front());
            st.steps.pop_front();
        }
        // The guest code runs before the intercept test because it can change what the test reads:
        // RCX selects the MSR, and the VMCB holds the controls.
        if (s.run)
            s.run(g);
        if (Intercepted(g.vmcb, s, g.regs)) {
            *out = std::move(s);
            return true;
        }
        std::lock_guard<std::mutex> lock(g_ScriptLock);
        Vcpu(vcpu).passed.push_back(s.exitCode);
    }
}

// Moves the record into the history; r gets the record the history lets
// go of, whose VMCB copy the thread's next entry reuses.
void RecordEntry(u32 vcpu, SvmEntryRecord& r)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    VcpuSvm& s = Vcpu(vcpu);
    s.entryCount++;
    s.entries.push_back(std::move(r));
    // A moved-from record has no defined contents, so it is reset before it may be handed back.
    r = {};
    if (s.entries.size() > kSvmEntryHistory) {
        // From the 65th entry on, the oldest record comes back with its old values and its 4 KB
        // buffer. The caller therefore has to set every field again.
        r = std::move(s.entries.front());
        s.entries.pop_front();
    }
}

// The record of the thread's next VMRUN.
thread_local SvmEntryRecord t_Record;

void MachineCheck(u64 status)
{
    WriteMsr(MSR_MCG_CAP, g_Profile->machineCheckBanks);
    WriteMsr(MSR_MC0_STATUS, status);
    // MCIP is added to the status, so bits already set there survive.
    WriteMsr(MSR_MCG_STATUS, ReadMsr(MSR_MCG_STATUS) | MCG_STATUS_MCIP);
}

// The state VMLOAD and VMSAVE move: FS, GS, TR and LDTR with their hidden
// state, and these MSRs (offset in the page and MSR).
struct MovedMsr {
    u32 offset;
    u32 msr;
};
// VMLOAD and VMSAVE both walk this table, so an entry added here is moved in both directions.
constexpr MovedMsr kMovedMsrs[] = {
    {VmcbOffset::KERNEL_GS_BASE, 0xC0000102}, {VmcbOffset::STAR, 0xC0000081},    {VmcbOffset::LSTAR, 0xC0000082},
    {VmcbOffset::CSTAR, 0xC0000083},          {VmcbOffset::SFMASK, 0xC0000084},  {VmcbOffset::SYSENTER_CS, 0x174},
    {VmcbOffset::SYSENTER_ESP, 0x175},        {VmcbOffset::SYSENTER_EIP, 0x176},
};
constexpr u16 ATTRIB_P = 0x80;

// The VMCB's attributes: the access byte, then the flags nibble; present
// as the register is usable.
void SaveSegment(u8* page, u32 offset, const SegmentState& s)
{
    // The descriptor form keeps the flags in bits 12 to 15, the VMCB in bits 8 to 11: 0xC093
    // becomes 0x93 | 0xC00 = 0xC93. LoadSegment shifts them back.
    u16 attrib = static_cast<u16>((s.attributes & 0xFF) | ((s.attributes >> 4) & 0xF00));
    // The usable flag overrides the present bit in the attributes, since the VMCB has no other
    // place for it and LoadSegment derives it from there.
    attrib = s.usable ? attrib | ATTRIB_P : attrib & ~ATTRIB_P;
    VmcbWrite(page, offset + VmcbOffset::SEG_SELECTOR, 2, s.selector);
    VmcbWrite(page, offset + VmcbOffset::SEG_ATTRIB, 2, attrib);
    VmcbWrite(page, offset + VmcbOffset::SEG_LIMIT, 4, s.limit);
    VmcbWrite(page, offset + VmcbOffset::SEG_BASE, 8, s.base);
}

SegmentState LoadSegment(const u8* page, u32 offset)
{
    const u16 attrib = static_cast<u16>(Field(page, offset + VmcbOffset::SEG_ATTRIB, 2));
    return {static_cast<u16>(Field(page, offset + VmcbOffset::SEG_SELECTOR, 2)), Field(page, offset + VmcbOffset::SEG_BASE),
            static_cast<u32>(Field(page, offset + VmcbOffset::SEG_LIMIT, 4)),
            static_cast<u16>((attrib & 0xFF) | ((attrib & 0xF00) << 4)), (attrib & ATTRIB_P) != 0};
}

} // namespace

bool SvmVirtualInterruptReady(const u8* v, u64 rflags, bool shadow)
{
    const u64 vintr = Field(v, VmcbOffset::VINTR);
    if (!(vintr & VINTR_IRQ) || !(rflags & RFLAGS_IF) || shadow)
        return false;
    // The priority must exceed V_TPR strictly. 0x30102 has priority 3 over TPR 2 and is ready;
    // 0x20102 is not, unless bit 20 tells it to ignore the TPR.
    const u32 prio = (u32)(vintr >> 16) & 0xF, tpr = (u32)vintr & 0xF;
    return (vintr & VINTR_IGN_TPR) || prio > tpr;
}

// The pointer is kept, not the contents, so a caller's profile must live as long as it is
// installed.
void SetSvmProfile(const SvmProfile* profile) { g_Profile = profile ? profile : &kSvmProfileRecent; }
const SvmProfile& CurrentSvmProfile() { return *g_Profile; }

VmcbPage VmcbAlloc()
{
    u64 page = PhysMemAllocPage();
    // On failure pa is the bare marker and not an address, so callers test ptr. VmcbFree ignores
    // such a result.
    if (page == PHYS_NO_PAGE)
        return {PHYS_NO_PAGE, nullptr};
    u8* p = static_cast<u8*>(PhysMemPtr(page));
    std::memset(p, 0, VMCB_SIZE);
    return {page << 12, p};
}

void VmcbFree(const VmcbPage& vmcb)
{
    if (vmcb.ptr)
        PhysMemFreePage(vmcb.pa >> 12);
}

const std::vector<InvlpgaCall>& InvlpgaTrace() { return t_Invlpga; }
// The reference is to the calling thread's own set and can be modified. HwInvlpga only adds to it,
// so resetting it is up to whoever uses it.
SvmInvalidated& SvmInvalidatedPages() { return t_InvalidatedPages; }
SegmentState& SvmGuestGs() { return t_GuestGs; }
void InvlpgaClearTrace() { t_Invlpga.clear(); }

bool Gif() { return CurrentCpu().gif; }

void SvmClgi()
{
    if (RequireSvme())
        CurrentCpu().gif = false;
}

void SvmStgi()
{
    if (!RequireSvme())
        return;
    CurrentCpu().gif = true;
    // GIF has to be set first, because interrupts stay pending while it is clear.
    DeliverPendingInterrupts();
}

void SvmVmsave(u64 pa)
{
    if (!RequireSvme())
        return;
    u8* page = PagePtr(pa);
    if (!page) {
        RaiseMonitorException(VEC_GP, 0);
        return;
    }
    SimCpu& cpu = CurrentCpu();
    for (const MovedMsr& m : kMovedMsrs)
        VmcbWrite(page, m.offset, 8, ReadMsr(m.msr));
    SaveSegment(page, VmcbOffset::FS, cpu.seg[Mon::HW_FS]);
    SaveSegment(page, VmcbOffset::GS, cpu.seg[Mon::HW_GS]);
    SaveSegment(page, VmcbOffset::LDTR, cpu.ldtr);
    const TrHidden& tr = CurrentTrHidden();
    // The hidden TR state is passed without a usable flag, so the present bit stands in for it.
    SaveSegment(page, VmcbOffset::TR, {cpu.tr, tr.base, tr.limit, tr.attributes, (tr.attributes & ATTRIB_P) != 0});
}

void SvmVmload(u64 pa)
{
    if (!RequireSvme())
        return;
    const u8* page = PagePtr(pa);
    if (!page) {
        RaiseMonitorException(VEC_GP, 0);
        return;
    }
    SimCpu& cpu = CurrentCpu();
    for (const MovedMsr& m : kMovedMsrs)
        WriteMsr(m.msr, Field(page, m.offset));
    // Not a write of IA32_GS_BASE: the base the host gave the thread stays
    // what CurrentVcpuIndex reads.
    cpu.seg[Mon::HW_FS] = LoadSegment(page, VmcbOffset::FS);
    cpu.seg[Mon::HW_GS] = LoadSegment(page, VmcbOffset::GS);
    cpu.ldtr = LoadSegment(page, VmcbOffset::LDTR);
    const SegmentState tr = LoadSegment(page, VmcbOffset::TR);
    cpu.tr = tr.selector;
    CurrentTrHidden() = {tr.base, tr.limit, tr.attributes};
}

namespace {
// Atomic, since the hook may be installed from a thread other than those running VMRUN.
std::atomic<SvmEntryHook> g_EntryHook{nullptr};
}

void SvmSetEntryHook(SvmEntryHook hook) { g_EntryHook = hook; }

void SvmVmrun(GuestRegs* regs)
{
    if (!RequireSvme())
        return;
    const u64 vmcbPa = regs->rax;
    const u64 hsave = ReadMsr(MSR_VM_HSAVE_PA);
    u8* v = PagePtr(vmcbPa);
    // The host save page is only checked for being reachable; nothing is stored in it here.
    if (!v || !PagePtr(hsave)) {
        RaiseMonitorException(VEC_GP, 0);
        return;
    }
    const u32 vcpu = CurrentVcpuIndex();
    SvmEntryRecord& record = t_Record;
    record.vmcbPa = vmcbPa;
    // The copy is taken before EVENTINJ is changed, so the history shows the VMCB as the host
    // wrote it.
    record.vmcb.assign(v, v + VMCB_SIZE);
    record.injected = 0;
    record.invalid = false;
    if (!VmcbValid(v)) {
        record.invalid = true;
        RecordEntry(vcpu, record);
        // A refused VMRUN writes only EXITCODE: the other exit fields and *regs stay as they were,
        // and the entry hook is not called.
        VmcbWrite(v, VmcbOffset::EXITCODE, 8, SVM_EXIT_INVALID);
        CurrentCpu().gif = false;
        return;
    }
    const u64 inj = Field(v, VmcbOffset::EVENT_INJ);
    if (inj & EVENTINJ_VALID) {
        record.injected = inj;
        // Only the valid bit is cleared, which is enough to keep the next VMRUN from injecting the
        // same event again. The original value lives on in inj for SvmExecRun.
        VmcbWrite(v, VmcbOffset::EVENT_INJ, 8, inj & ~EVENTINJ_VALID);
    }
    // The entry is recorded before the guest runs, so its steps already see it counted. Afterwards
    // record holds a recycled entry and must not be read as this one.
    RecordEntry(vcpu, record);
    // The hook is loaded once into a local, so clearing it from another thread cannot put null
    // between the test and the call.
    if (const SvmEntryHook hook = g_EntryHook)
        hook(vcpu);

    // TLB_CONTROL flushes the processor's nested translations as the guest
    // starts.
    NestedFlushAsid(static_cast<u32>(Field(v, VmcbOffset::TLB_CONTROL, 1)),
                    static_cast<u16>(Field(v, VmcbOffset::GUEST_ASID, 4)));
    SvmGuest g;
    g.vcpu = vcpu;
    g.vmcbPa = vmcbPa;
    g.vmcb = v;
    g.regs = *regs;
    // On entry regs->rax holds the VMCB's address, so the guest's RAX has to come from the save
    // area.
    g.regs.rax = Field(v, VmcbOffset::RAX);
    // The guest runs with GIF set, so that host interrupts end its stay;
    // the processor's own GIF stays clear meanwhile, since the scripted
    // guest code runs monitor routines, which must not take them.
    SimCpu& cpu = CurrentCpu();
    cpu.gif = false;
    // FS, GS, TR and LDTR are the guest's as VMLOAD left them, and stay in
    // the processor at the exit for VMSAVE. The stand-in's own code and
    // the scripted steps read the monitor's per-VCPU data through GS
    // meanwhile.
    SvmGuestGs() = cpu.seg[Mon::HW_GS];
    cpu.seg[Mon::HW_GS] = {Mon::MON_PER_VCPU_SELECTOR, cpu.gsBaseMsr, 0xFFFFFFFF, 0xC093, true};
    SvmExitStep step;
    // Read once per stay, so SvmSetExecution takes effect at the VCPU's next VMRUN.
    if (SvmExecution(vcpu)) {
        // RunOnGuestStack is given a plain function and one pointer, so the lambda cannot capture;
        // this struct carries the arguments in and the exit back out.
        struct Stay {
            SvmGuest& g;
            u64 inj;
            SvmExitStep step;
        } stay{g, inj & EVENTINJ_VALID ? inj : 0, {}};
        RunOnGuestStack([](void* p) {
            Stay& s = *static_cast<Stay*>(p);
            s.step = SvmExecRun(s.g, s.inj);
        }, &stay);
        step = std::move(stay.step);
    }
    else if (!NextStep(vcpu, g, &step))
        step = SpinUntilExit(v);
    cpu.seg[Mon::HW_GS] = SvmGuestGs();
    // The machine check registers are set before VMRUN returns, so the host finds them filled when
    // it handles the exit.
    if (step.exitCode == SVM_EXIT_MC)
        MachineCheck(step.mcStatus);
    VmcbWrite(v, VmcbOffset::RAX, 8, g.regs.rax);
    WriteExit(v, step);
    // Copying the guest's registers overwrites RAX, so the host's value is set aside first and put
    // back after.
    const u64 hostRax = regs->rax;
    *regs = g.regs;
    regs->rax = hostRax;
}

SvmExitStep SvmExit(u64 exitCode, SvmGuestRun run)
{
    SvmExitStep s;
    // The other fields keep their defaults, such as a pauseCount of 1 and zero exit information;
    // callers fill in what their exit needs.
    s.exitCode = exitCode;
    s.run = std::move(run);
    return s;
}

void SvmScriptReset()
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    // This also turns guest execution off and clears the entry count and the passed steps. The
    // profile, the entry hook and the per-thread INVLPGA data are not touched.
    for (VcpuSvm& s : g_Vcpus)
        s = VcpuSvm{};
}

void SvmScriptAppend(u32 vcpu, SvmExitStep step)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    // A step's own guest code may append: the lock is free while it runs, and the new step can be
    // taken in the same stay.
    Vcpu(vcpu).steps.push_back(std::move(step));
}

void SvmSetExecution(u32 vcpu, bool execute)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    Vcpu(vcpu).execute = execute;
}

bool SvmExecution(u32 vcpu)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    return Vcpu(vcpu).execute;
}

size_t SvmScriptPending(u32 vcpu)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    return Vcpu(vcpu).steps.size();
}

u64 SvmEntryRecord::Field(u32 offset, u32 bytes) const
{
    // A field that would run past the copied page reads as 0, as does each field of a record that
    // was never filled.
    return offset + bytes <= vmcb.size() ? VmcbRead(vmcb.data(), offset, bytes) : 0;
}

u64 SvmEntryCount(u32 vcpu)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    return Vcpu(vcpu).entryCount;
}

std::vector<SvmEntryRecord> SvmEntries(u32 vcpu)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    // Returns copies, oldest first, which stay valid when later entries push records out or the
    // script is reset.
    return {Vcpu(vcpu).entries.begin(), Vcpu(vcpu).entries.end()};
}

std::vector<u64> SvmPassedSteps(u32 vcpu)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    return Vcpu(vcpu).passed;
}

} // namespace Plat

using namespace Plat;

// The processor layer's SVM instructions in the hosted build (HwAsm.h and
// HwImpl.h).
extern "C" __attribute__((visibility("hidden"))) void PlatSvmVmrun(GuestRegs* regs) { SvmVmrun(regs); }
extern "C" __attribute__((visibility("hidden"))) void PlatSvmVmload(u64 pa) { SvmVmload(pa); }
extern "C" __attribute__((visibility("hidden"))) void PlatSvmVmsave(u64 pa) { SvmVmsave(pa); }

namespace Mon {

void HwInvlpga(Plat::u64 linear, Plat::u32 asid)
{
    // A long run keeps only the last calls.
    if (Plat::t_Invlpga.size() == Plat::kInvlpgaTraceLimit)
        Plat::t_Invlpga.clear();
    // The trace restarts instead of sliding: after 4097 calls without a clear it holds just the
    // last one.
    Plat::t_Invlpga.push_back({linear, asid});
    Plat::NestedFlushAsidPage(static_cast<Plat::u16>(asid), linear);
    Plat::SvmInvalidated& dropped = Plat::t_InvalidatedPages;
    if (dropped.all)
        return;
    if (dropped.pages.size() < Plat::kSvmInvalidatedPagesLimit) {
        dropped.pages.push_back(linear);
    } else {
        // Past the limit the list gives way to one flag that stands for every page, so no
        // invalidation is lost while the list stays bounded. Later calls then return early.
        dropped.pages.clear();
        dropped.all = true;
    }
}
void HwClgi() { SvmClgi(); }
void HwStgi() { SvmStgi(); }

} // namespace Mon
