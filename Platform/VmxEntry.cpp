// VM entry and VM exit of the simulated VMX in its scripted mode: the
// failures of VMLAUNCH and VMRESUME (their checks are VmxEntryChecks.cpp),
// the guest state loaded into the model of the guest processor, the
// scripted stay in the guest, and the exit that continues at the host RIP
// on the host RSP.
#include <algorithm>
#include <atomic>
#include <deque>

#include "AsanBuild.h"
#if PLAT_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "GuestStack.h"
#include "Hw.h"
#include "TaskRegister.h"
#include "Traps.h"
#include "Vanderpool/Vmcs.h"
#include "VmxInternal.h"

namespace Plat {

namespace {

using namespace Mon;

constexpr u32 VCPUS = Mon::MAX_VCPUS;
constexpr u32 VEC_UD = 6;
constexpr u64 HOST_DR7 = 0x400;
// Host segments as a VM exit loads them: flat, 64-bit code.
constexpr u32 HOST_CODE_ATTRIBUTES = 0xA09B;
constexpr u32 HOST_DATA_ATTRIBUTES = 0xC093;
constexpr u32 SPIN_WAIT_USEC = 50000;

struct VcpuVmx {
    std::deque<VmxExitStep> steps;
    // The step whose guest code runs: kept here, since its exit leaves
    // this stack without unwinding it.
    VmxExitStep current;
    std::deque<VmxEntryRecord> entries;
    u64 entryCount = 0;
    bool deliver = true;
    bool execute = false;
};

std::mutex g_ScriptLock;
VcpuVmx g_Vcpus[VCPUS];

// What the exit hands the host: the guest's registers, and the guest of
// the stay (the exit leaves the stack it was built on).
thread_local GuestRegs t_ExitRegs;
thread_local VmxGuestState t_Guest;

VcpuVmx& Vcpu(u32 vcpu) { return g_Vcpus[vcpu % VCPUS]; }

VmxSegment ReadSegment(u32 sel, u32 base, u32 limit, u32 ar)
{
    return {static_cast<u16>(CurrentVmcsField(sel)), CurrentVmcsField(base), static_cast<u32>(CurrentVmcsField(limit)),
            static_cast<u32>(CurrentVmcsField(ar))};
}

void WriteSegment(SimVmcs& v, const VmxSegment& s, u32 sel, u32 base, u32 limit, u32 ar)
{
    v.fields[sel] = s.selector;
    v.fields[base] = s.base;
    v.fields[limit] = s.limit;
    v.fields[ar] = s.accessRights;
}

VmxGuestState LoadGuestState(const GuestRegs& regs, u32 vcpu)
{
    VmxGuestState g;
    g.vcpu = vcpu;
    g.vmcs = ThreadVmx().current;
    g.regs = regs;
    g.rip = CurrentVmcsField(VMCS_GUEST_RIP);
    g.rsp = CurrentVmcsField(VMCS_GUEST_RSP);
    g.rflags = CurrentVmcsField(VMCS_GUEST_RFLAGS);
    g.cr0 = CurrentVmcsField(VMCS_GUEST_CR0);
    g.cr3 = CurrentVmcsField(VMCS_GUEST_CR3);
    g.cr4 = CurrentVmcsField(VMCS_GUEST_CR4);
    if (CurrentVmcsField(VMCS_ENTRY_CONTROLS) & VMX_ENTRY_LOAD_DEBUG)
        g.dr7 = CurrentVmcsField(VMCS_GUEST_DR7);
    for (u32 i = 0; i < 6; i++)
        g.seg[i] = ReadSegment(VmcsGuestSegSel(i), VmcsGuestSegBase(i), VmcsGuestSegLimit(i), VmcsGuestSegAr(i));
    g.ldtr = ReadSegment(VMCS_GUEST_LDTR_SEL, VMCS_GUEST_LDTR_BASE, VMCS_GUEST_LDTR_LIMIT, VMCS_GUEST_LDTR_AR);
    g.tr = ReadSegment(VMCS_GUEST_TR_SEL, VMCS_GUEST_TR_BASE, VMCS_GUEST_TR_LIMIT, VMCS_GUEST_TR_AR);
    g.gdtrBase = CurrentVmcsField(VMCS_GUEST_GDTR_BASE);
    g.gdtrLimit = static_cast<u32>(CurrentVmcsField(VMCS_GUEST_GDTR_LIMIT));
    g.idtrBase = CurrentVmcsField(VMCS_GUEST_IDTR_BASE);
    g.idtrLimit = static_cast<u32>(CurrentVmcsField(VMCS_GUEST_IDTR_LIMIT));
    g.sysenterCs = static_cast<u32>(CurrentVmcsField(VMCS_GUEST_SYSENTER_CS));
    g.sysenterEsp = CurrentVmcsField(VMCS_GUEST_SYSENTER_ESP);
    g.sysenterEip = CurrentVmcsField(VMCS_GUEST_SYSENTER_EIP);
    g.interruptibility = static_cast<u32>(CurrentVmcsField(VMCS_GUEST_INTERRUPTIBILITY));
    g.activity = static_cast<u32>(CurrentVmcsField(VMCS_GUEST_ACTIVITY_STATE));
    g.ia32e = (CurrentVmcsField(VMCS_ENTRY_CONTROLS) & VMX_ENTRY_IA32E_GUEST) != 0;
    return g;
}

void SaveGuestState(SimVmcs& v, const VmxGuestState& g)
{
    auto& f = v.fields;
    f[VMCS_GUEST_RIP] = g.rip;
    f[VMCS_GUEST_RSP] = g.rsp;
    f[VMCS_GUEST_RFLAGS] = g.rflags;
    f[VMCS_GUEST_CR0] = g.cr0;
    f[VMCS_GUEST_CR3] = g.cr3;
    f[VMCS_GUEST_CR4] = g.cr4;
    if (f[VMCS_EXIT_CONTROLS] & VMX_EXIT_SAVE_DEBUG)
        f[VMCS_GUEST_DR7] = g.dr7;
    for (u32 i = 0; i < 6; i++)
        WriteSegment(v, g.seg[i], VmcsGuestSegSel(i), VmcsGuestSegBase(i), VmcsGuestSegLimit(i), VmcsGuestSegAr(i));
    WriteSegment(v, g.ldtr, VMCS_GUEST_LDTR_SEL, VMCS_GUEST_LDTR_BASE, VMCS_GUEST_LDTR_LIMIT, VMCS_GUEST_LDTR_AR);
    WriteSegment(v, g.tr, VMCS_GUEST_TR_SEL, VMCS_GUEST_TR_BASE, VMCS_GUEST_TR_LIMIT, VMCS_GUEST_TR_AR);
    f[VMCS_GUEST_GDTR_BASE] = g.gdtrBase;
    f[VMCS_GUEST_GDTR_LIMIT] = g.gdtrLimit;
    f[VMCS_GUEST_IDTR_BASE] = g.idtrBase;
    f[VMCS_GUEST_IDTR_LIMIT] = g.idtrLimit;
    f[VMCS_GUEST_SYSENTER_CS] = g.sysenterCs;
    f[VMCS_GUEST_SYSENTER_ESP] = g.sysenterEsp;
    f[VMCS_GUEST_SYSENTER_EIP] = g.sysenterEip;
    f[VMCS_GUEST_INTERRUPTIBILITY] = g.interruptibility;
    f[VMCS_GUEST_ACTIVITY_STATE] = g.activity;
    auto entry = f[VMCS_ENTRY_CONTROLS];
    f[VMCS_ENTRY_CONTROLS] = g.ia32e ? entry | VMX_ENTRY_IA32E_GUEST : entry & ~u64{VMX_ENTRY_IA32E_GUEST};
}

// The pending debug exceptions a VM exit saves: clear, but for a trap-like
// exit after an instruction (TPR below threshold, monitor trap flag) and an
// exit other than a #DB's inside a MOV-SS shadow. There the single step a
// set TF has pending (without DEBUGCTL.BTF) is BS, which the next entry
// with that shadow requires.
u64 PendingDebugOnExit(const SimVmcs& v, const VmxGuestState& g, const VmxExitStep& s)
{
    constexpr u32 EXIT_MONITOR_TRAP = 37, VEC_DB = 1;
    constexpr u64 RFLAGS_TF = 1ull << 8, DEBUGCTL_BTF = 0x2, PENDING_BS = 1ull << 14;
    const u32 basic = s.reason & 0xFFFF;
    const bool debugException = basic == VMX_EXIT_EXCEPTION && (s.exitIntInfo & VMX_INT_INFO_VECTOR) == VEC_DB;
    const bool keeps = basic == VMX_EXIT_TPR_BELOW_THRESHOLD || basic == EXIT_MONITOR_TRAP ||
                       (!debugException && (g.interruptibility & VMX_BLOCKING_MOV_SS));
    u64 debugctl = 0;
    v.fields.Find(VMCS_GUEST_DEBUGCTL, &debugctl);
    const bool btf = (debugctl & DEBUGCTL_BTF) != 0;
    return keeps && (g.rflags & RFLAGS_TF) && !btf ? PENDING_BS : 0;
}

void WriteExitFields(SimVmcs& v, const VmxExitStep& s)
{
    auto& f = v.fields;
    f[VMCS_EXIT_REASON] = s.reason;
    f[VMCS_EXIT_QUALIFICATION] = s.qualification;
    f[VMCS_GUEST_LINEAR_ADDR] = s.guestLinear;
    f[VMCS_GUEST_PHYSICAL_ADDR] = s.guestPhysical;
    f[VMCS_EXIT_INT_INFO] = s.exitIntInfo;
    f[VMCS_EXIT_INT_ERROR] = s.exitIntError;
    f[VMCS_IDT_VECTORING_INFO] = s.idtVectoringInfo;
    f[VMCS_IDT_VECTORING_ERROR] = s.idtVectoringError;
    f[VMCS_EXIT_INSTRUCTION_LENGTH] = s.instructionLength;
    f[VMCS_EXIT_INSTRUCTION_INFO] = s.instructionInfo;
    // Every VM exit takes the injected event back out of the entry field.
    f[VMCS_ENTRY_INT_INFO] &= ~u64{VMX_INT_INFO_VALID};
    if (s.reason == VMX_EXIT_PREEMPTION_TIMER && (f[VMCS_EXIT_CONTROLS] & VMX_EXIT_SAVE_PREEMPTION_TIMER))
        f[VMCS_GUEST_PREEMPTION_TIMER] = 0;
}

SegmentState HostSegment(u32 selectorField, u64 base, u32 attributes)
{
    const u16 selector = static_cast<u16>(CurrentVmcsField(selectorField));
    return {selector, base, 0xFFFFFFFF, static_cast<u16>(attributes), selector != 0};
}

// The processor's host state, as a VM exit loads it. CR0 and CR4 change
// without the side effects of a monitor write; CR3 goes through the MMU
// when it differs.
void LoadHostState()
{
    SimCpu& cpu = CurrentCpu();
    cpu.cr[0] = CurrentVmcsField(VMCS_HOST_CR0);
    cpu.cr[4] = CurrentVmcsField(VMCS_HOST_CR4);
    const u64 cr3 = CurrentVmcsField(VMCS_HOST_CR3);
    if (cr3 != cpu.cr[3])
        HwWriteCr(3, cr3);
    cpu.dr[7] = HOST_DR7;
    cpu.seg[HW_CS] = HostSegment(VMCS_HOST_CS_SEL, 0, HOST_CODE_ATTRIBUTES);
    cpu.seg[HW_SS] = HostSegment(VMCS_HOST_SS_SEL, 0, HOST_DATA_ATTRIBUTES);
    cpu.seg[HW_DS] = HostSegment(VMCS_HOST_DS_SEL, 0, HOST_DATA_ATTRIBUTES);
    cpu.seg[HW_ES] = HostSegment(VMCS_HOST_ES_SEL, 0, HOST_DATA_ATTRIBUTES);
    cpu.seg[HW_FS] = HostSegment(VMCS_HOST_FS_SEL, CurrentVmcsField(VMCS_HOST_FS_BASE), HOST_DATA_ATTRIBUTES);
    cpu.seg[HW_GS] = HostSegment(VMCS_HOST_GS_SEL, CurrentVmcsField(VMCS_HOST_GS_BASE), HOST_DATA_ATTRIBUTES);
    cpu.gsBaseMsr = CurrentVmcsField(VMCS_HOST_GS_BASE);
    cpu.tr = static_cast<u16>(CurrentVmcsField(VMCS_HOST_TR_SEL));
    // A busy TSS of 67h bytes at the host's base.
    CurrentTrHidden() = {CurrentVmcsField(VMCS_HOST_TR_BASE), 0x67, 0x8B};
    cpu.gdtr = {0xFFFF, CurrentVmcsField(VMCS_HOST_GDTR_BASE)};
    cpu.idtr = {0xFFFF, CurrentVmcsField(VMCS_HOST_IDTR_BASE)};
    WriteMsr(0x174, CurrentVmcsField(VMCS_HOST_SYSENTER_CS));
    WriteMsr(0x175, CurrentVmcsField(VMCS_HOST_SYSENTER_ESP));
    WriteMsr(0x176, CurrentVmcsField(VMCS_HOST_SYSENTER_EIP));
    cpu.interruptsEnabled = false;
}

std::vector<std::pair<u32, u64>> SnapshotFields(u64 vmcs)
{
    if (!VmxRecording())
        return {};
    std::lock_guard<std::mutex> g(VmcsStoreLock());
    return VmcsStoreGet(vmcs).fields.Sorted();
}

void RecordEntry(const VmxGuestState& g, bool resume, u32 injected, std::vector<std::pair<u32, u64>> fields)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    VcpuVmx& s = Vcpu(g.vcpu);
    s.entryCount++;
    if (!VmxRecording())
        return;
    s.entries.push_back({resume, g.vmcs, std::move(fields), injected, g});
    if (s.entries.size() > kVmxEntryHistory)
        s.entries.pop_front();
}

// The guest spins: the VMX-preemption timer, or the next host interrupt.
VmxExitStep SpinUntilExit()
{
    VmxExitStep step;
    if (CurrentVmcsField(VMCS_PIN_BASED_CONTROLS) & VMX_PIN_PREEMPTION_TIMER) {
        step.reason = VMX_EXIT_PREEMPTION_TIMER;
        return step;
    }
    step.reason = VMX_EXIT_EXTERNAL_INTERRUPT;
    const bool acknowledge = (CurrentVmcsField(VMCS_EXIT_CONTROLS) & VMX_EXIT_ACK_INTERRUPT) != 0;
    for (;;) {
        if (!acknowledge && InterruptPending())
            return step;
        int vector = acknowledge ? TakePendingInterrupt() : -1;
        if (vector >= 0) {
            step.exitIntInfo = VMX_INT_INFO_VALID | static_cast<u32>(vector);
            return step;
        }
        WaitForInterrupt(SPIN_WAIT_USEC);
    }
}

// The VCPU's next step, kept where the exit cannot lose it.
const VmxExitStep& TakeStep(u32 vcpu)
{
    std::unique_lock<std::mutex> lock(g_ScriptLock);
    VcpuVmx& s = Vcpu(vcpu);
    if (s.steps.empty()) {
        lock.unlock();
        VmxExitStep spin = SpinUntilExit();
        lock.lock();
        s.current = std::move(spin);
    } else {
        s.current = std::move(s.steps.front());
        s.steps.pop_front();
    }
    return s.current;
}

} // namespace

extern "C" [[noreturn]] void PlatGuestExit(const GuestRegs* regs, u64 stubTop, u64 entry);

namespace {

// The exit abandons every frame between here and the host RSP. When both
// lie on one stack (the VCPU's monitor stack, from the second entry on)
// those frames are cleared for the sanitizer; when the entry came from
// another stack, that stack's abandoned frames are, and the part of the
// monitor stack the host continues on.
void AbandonFramesFor(u64 hostRsp)
{
#if PLAT_ASAN
    constexpr u64 SAME_STACK_WINDOW = 0x10000;
    constexpr u64 HOST_STACK_BELOW_RSP = 0x3000;
    const u64 sp = reinterpret_cast<u64>(__builtin_frame_address(0));
    if (sp < hostRsp && hostRsp - sp < SAME_STACK_WINDOW) {
        __asan_unpoison_memory_region(reinterpret_cast<void*>(sp), hostRsp - sp);
    } else {
        __asan_handle_no_return();
        __asan_unpoison_memory_region(reinterpret_cast<void*>(hostRsp - HOST_STACK_BELOW_RSP), HOST_STACK_BELOW_RSP);
    }
#else
    (void)hostRsp;
#endif
}

// Ends the stay: the guest state (unless the entry failed) and the exit
// fields into the VMCS, the host state into the processor, and on at the
// host RIP.
[[noreturn]] void ExitToHost(const VmxGuestState* g, const GuestRegs& regs, const VmxExitStep& step)
{
    SimVmcs& v = *CurrentSimVmcs();
    if (g) {
        SaveGuestState(v, *g);
        v.fields[VMCS_GUEST_PENDING_DBG_EXCEPTIONS] = PendingDebugOnExit(v, *g, step);
    }
    WriteExitFields(v, step);
    LoadHostState();
    t_ExitRegs = regs;
    const u64 hostRsp = CurrentVmcsField(VMCS_HOST_RSP);
    AbandonFramesFor(hostRsp);
    PlatGuestExit(&t_ExitRegs, hostRsp, CurrentVmcsField(VMCS_HOST_RIP));
}

} // namespace

u64 VmxEntryRecord::Field(u32 encoding) const
{
    auto it = std::lower_bound(fields.begin(), fields.end(), std::pair<u32, u64>{encoding, 0});
    return it != fields.end() && it->first == encoding ? it->second : 0;
}

VmxExitStep VmxExit(u32 reason, VmxGuestRun run)
{
    VmxExitStep s;
    s.reason = reason;
    s.run = std::move(run);
    return s;
}

void VmxScriptReset()
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    // Value-initialised: from the braced form GCC's optimiser warns that the
    // step's std::function may be used uninitialised.
    for (VcpuVmx& s : g_Vcpus)
        s = VcpuVmx();
}

void VmxScriptAppend(u32 vcpu, VmxExitStep step)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    Vcpu(vcpu).steps.push_back(std::move(step));
}

void VmxScriptSetDelivery(u32 vcpu, bool deliver)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    Vcpu(vcpu).deliver = deliver;
}

void VmxSetExecution(u32 vcpu, bool execute)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    Vcpu(vcpu).execute = execute;
}

namespace {
std::atomic<VmxEntryHook> g_EntryHook{nullptr};
}

void VmxSetEntryHook(VmxEntryHook hook) { g_EntryHook = hook; }

static bool Executes(u32 vcpu)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    return Vcpu(vcpu).execute;
}

static bool DeliversEvents(u32 vcpu)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    return Vcpu(vcpu).deliver || Vcpu(vcpu).execute;
}

size_t VmxScriptPending(u32 vcpu)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    return Vcpu(vcpu).steps.size();
}

u64 VmxEntryCount(u32 vcpu)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    return Vcpu(vcpu).entryCount;
}

std::vector<VmxEntryRecord> VmxEntries(u32 vcpu)
{
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    return {Vcpu(vcpu).entries.begin(), Vcpu(vcpu).entries.end()};
}

} // namespace Plat

using namespace Plat;

// HW_VMX_ENTER of the hosted build: VMLAUNCH (resume 0) or VMRESUME with
// the guest's registers as the entry path pushed them. Returns only when
// the instruction fails, with its status word.
extern "C" __attribute__((visibility("hidden"))) u32 PlatVmxEnter(GuestRegs* regs, u32 resume)
{
    VmxCpu& cpu = ThreadVmx();
    const VmxOp op = resume ? VmxOp::Vmresume : VmxOp::Vmlaunch;
    if (!cpu.on) {
        RaiseMonitorException(VEC_UD, 0);
        return VMX_FAIL_INVALID;
    }
    if (cpu.current == VMCS_NONE)
        return VmxRecord(op, cpu.current, 0, VMX_FAIL_INVALID);
    SimVmcs& vmcs = *CurrentSimVmcs();
    const bool launched = vmcs.launched;
    if (!resume && launched)
        return VmxRecord(op, cpu.current, 0, VmxFail(VMXERR_VMLAUNCH_NOT_CLEAR));
    if (resume && !launched)
        return VmxRecord(op, cpu.current, 0, VmxFail(VMXERR_VMRESUME_NOT_LAUNCHED));
    if (const u32 error = VmxCheckControlsAndHost())
        return VmxRecord(op, cpu.current, 0, VmxFail(error));
    VmxRecord(op, cpu.current, 0, VMX_SUCCEED);

    const u32 vcpu = CurrentVcpuIndex();
    t_Guest = LoadGuestState(*regs, vcpu);
    u64 qualification = 0;
    if (!VmxCheckGuestState(t_Guest, &qualification)) {
        VmxExitStep failed = VmxExit(VMX_EXIT_ENTRY_FAILURE | VMX_EXIT_INVALID_GUEST_STATE);
        failed.qualification = qualification;
        ExitToHost(nullptr, *regs, failed);
    }
    vmcs.launched = true;

    auto fields = SnapshotFields(cpu.current);
    const u32 info = static_cast<u32>(CurrentVmcsField(VMCS_ENTRY_INT_INFO));
    u32 injected = 0;
    if (info & VMX_INT_INFO_VALID) {
        injected = info;
    }
    if ((info & VMX_INT_INFO_VALID) && DeliversEvents(vcpu)) {
        VmxDeliveryResult r = VmxDeliverEvent(t_Guest, info, static_cast<u32>(CurrentVmcsField(VMCS_ENTRY_EXCEPTION_ERROR)),
                                              static_cast<u32>(CurrentVmcsField(VMCS_ENTRY_INSTRUCTION_LENGTH)));
        if (r.exit) {
            RecordEntry(t_Guest, resume != 0, injected, std::move(fields));
            ExitToHost(&t_Guest, t_Guest.regs, r.step);
        }
    }
    RecordEntry(t_Guest, resume != 0, injected, std::move(fields));
    if (const VmxEntryHook hook = g_EntryHook)
        hook(vcpu);

    if (Executes(vcpu)) {
        VmxExitStep exit;
        RunOnGuestStack([](void* out) { *static_cast<VmxExitStep*>(out) = VmxExecRun(t_Guest); }, &exit);
        std::unique_lock<std::mutex> lock(g_ScriptLock);
        Vcpu(vcpu).current = std::move(exit);
        lock.unlock();
        ExitToHost(&t_Guest, t_Guest.regs, Vcpu(vcpu).current);
    }
    const VmxExitStep& step = TakeStep(vcpu);
    if (step.run)
        step.run(t_Guest);
    ExitToHost(&t_Guest, t_Guest.regs, step);
}
