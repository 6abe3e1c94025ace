// Part of the platform stand-in; see Platform.h. The simulated SVM of the
// processor, in its scripted mode: no guest code runs.
//
// SVM operation: EFER.SVME enables the SVM instructions (without it VMRUN,
// VMLOAD, VMSAVE, CLGI and STGI raise #UD); VMRUN needs a page-aligned
// VM_HSAVE_PA inside physical memory (#GP otherwise). GIF belongs to the
// calling thread's processor: CLGI clears it, STGI sets it, VMRUN runs the
// guest with it set and #VMEXIT leaves it clear; while it is clear, host
// interrupts stay pending.
//
// The VMCB is a page of simulated physical memory, named by its physical
// address, with its fields at the offsets of the AMD manual (VmcbOffset).
// VMRUN makes the stand-in's own consistency checks (a small independent
// subset of the processor's); a broken one ends the VMRUN at once with
// EXITCODE VMEXIT_INVALID (-1) and the guest state untouched. Otherwise it
// records the entry (the VMCB as VMRUN found it, the event EVENTINJ
// injected), consumes EVENTINJ and takes the VCPU's next scripted exit.
// A step names the exit the guest's code would cause; the step stands only
// when the VMCB's controls intercept it (the CR, DR, exception and
// instruction intercept words, the IOPM for IOIO, the MSRPM for MSR, the
// PAUSE filter count for PAUSE, NP_ENABLE for the nested page fault); a
// step the controls let through runs its guest code and the guest goes on
// to the next step. The exit writes EXITCODE, EXITINFO1/2, EXITINTINFO,
// nRIP (only with the profile's NRIP save) and the decode-assist
// information (only with its decode assists), and VMRUN returns to the
// host with the guest's general registers in the processor. With an empty
// script the guest spins: a pending virtual interrupt (V_IRQ above V_TPR or
// with V_IGN_TPR, guest IF set, no interrupt shadow) ends the stay with a
// VINTR exit when intercepted, else the next host interrupt with an INTR
// exit (the interrupt stays pending for the host).
//
// VMLOAD and VMSAVE move the state they move on the processor (FS, TR and
// LDTR, KernelGsBase, STAR, LSTAR, CSTAR, SFMASK and the SYSENTER MSRs)
// between the calling thread's processor and a page; GS stays the
// monitor's per-VCPU GS, since scripted guest code runs monitor routines.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include "Cpu.h"
#include "GuestExecutor.h"

namespace Plat {

namespace VmcbOffset {
// Control area.
constexpr u32 INTERCEPT_CR = 0x000;        // u16 reads, u16 writes
constexpr u32 INTERCEPT_DR = 0x004;        // u16 reads, u16 writes
constexpr u32 INTERCEPT_EXCEPTIONS = 0x008;
constexpr u32 INTERCEPT_MISC1 = 0x00C;     // exit codes 0x60-0x7F, bit = code - 0x60
constexpr u32 INTERCEPT_MISC2 = 0x010;     // exit codes 0x80-0x8D, bit = code - 0x80
constexpr u32 PAUSE_FILTER_COUNT = 0x03E;  // u16
constexpr u32 IOPM_BASE_PA = 0x040;
constexpr u32 MSRPM_BASE_PA = 0x048;
constexpr u32 TSC_OFFSET = 0x050;
constexpr u32 GUEST_ASID = 0x058;          // u32
constexpr u32 TLB_CONTROL = 0x05C;         // u8
constexpr u32 VINTR = 0x060;               // V_TPR 0-3, V_IRQ 8, V_INTR_PRIO 16-19, V_IGN_TPR 20, V_INTR_MASKING 24
constexpr u32 INTERRUPT_SHADOW = 0x068;
constexpr u32 EXITCODE = 0x070;
constexpr u32 EXITINFO1 = 0x078;
constexpr u32 EXITINFO2 = 0x080;
constexpr u32 EXITINTINFO = 0x088;
constexpr u32 NP_ENABLE = 0x090;
constexpr u32 EVENT_INJ = 0x0A8;
constexpr u32 N_CR3 = 0x0B0;
constexpr u32 NEXT_RIP = 0x0C8;
constexpr u32 BYTES_FETCHED = 0x0D0;       // u8, then 15 instruction bytes
// State save area: a segment is {u16 selector, u16 attrib, u32 limit, u64 base}.
constexpr u32 ES = 0x400;
constexpr u32 CS = 0x410;
constexpr u32 SS = 0x420;
constexpr u32 DS = 0x430;
constexpr u32 FS = 0x440;
constexpr u32 GS = 0x450;
constexpr u32 GDTR = 0x460;
constexpr u32 LDTR = 0x470;
constexpr u32 IDTR = 0x480;
constexpr u32 TR = 0x490;
constexpr u32 SEG_SELECTOR = 0x0;
constexpr u32 SEG_ATTRIB = 0x2;
constexpr u32 SEG_LIMIT = 0x4;
constexpr u32 SEG_BASE = 0x8;
constexpr u32 CPL = 0x4CB;
constexpr u32 EFER = 0x4D0;
constexpr u32 CR4 = 0x548;
constexpr u32 CR3 = 0x550;
constexpr u32 CR0 = 0x558;
constexpr u32 DR7 = 0x560;
constexpr u32 DR6 = 0x568;
constexpr u32 RFLAGS = 0x570;
constexpr u32 RIP = 0x578;
constexpr u32 RSP = 0x5D8;
constexpr u32 RAX = 0x5F8;
constexpr u32 STAR = 0x600;
constexpr u32 LSTAR = 0x608;
constexpr u32 CSTAR = 0x610;
constexpr u32 SFMASK = 0x618;
constexpr u32 KERNEL_GS_BASE = 0x620;
constexpr u32 SYSENTER_CS = 0x628;
constexpr u32 SYSENTER_ESP = 0x630;
constexpr u32 SYSENTER_EIP = 0x638;
constexpr u32 CR2 = 0x640;
constexpr u32 G_PAT = 0x668;
} // namespace VmcbOffset

constexpr u32 VMCB_SIZE = 0x1000;

struct VmcbPage {
    u64 pa;
    u8* ptr;
};

// A zeroed page of simulated physical memory for a VMCB (the memory file
// must exist, PhysMemInit); VmcbFree gives it back.
VmcbPage VmcbAlloc();
void VmcbFree(const VmcbPage& vmcb);

// A field of `bytes` (1, 2, 4 or 8) bytes at a VMCB offset. Inline: the
// guest processor's poll reads fields at every block, and a constant size
// makes each a plain load.
inline u64 VmcbRead(const void* vmcb, u32 offset, u32 bytes)
{
    u64 v = 0;
    std::memcpy(&v, static_cast<const u8*>(vmcb) + offset, bytes);
    return v;
}

inline void VmcbWrite(void* vmcb, u32 offset, u32 bytes, u64 value)
{
    std::memcpy(static_cast<u8*>(vmcb) + offset, &value, bytes);
}

// INVLPGA: the calling thread's processor records each {linear, ASID}
// (the last few thousand), and drops the page's translations before the
// guest runs again.
struct InvlpgaCall {
    u64 linear;
    u32 asid;
};
const std::vector<InvlpgaCall>& InvlpgaTrace();
void InvlpgaClearTrace();

// --- capabilities and SVM operation ------------------------------------------------

struct SvmProfile {
    const char* name;
    bool nripSave;          // nRIP is written on instruction intercepts
    bool decodeAssists;     // EXITINFO1 names the register of MOV CR/DR, the address of INVLPG
    u32 machineCheckBanks;  // the low byte of MCG_CAP
};

// A recent processor with NRIP save and decode assists, and one without
// either.
extern const SvmProfile kSvmProfileRecent;
extern const SvmProfile kSvmProfileNoAssists;

// Installs a profile for the whole process (null: kSvmProfileRecent).
void SetSvmProfile(const SvmProfile* profile);
const SvmProfile& CurrentSvmProfile();

constexpr u64 EFER_SVME = 0x1000;
constexpr u32 MSR_VM_HSAVE_PA = 0xC0010117;
constexpr u32 MSR_MCG_CAP = 0x179;
constexpr u32 MSR_MCG_STATUS = 0x17A;
constexpr u32 MSR_MC0_STATUS = 0x401;
constexpr u64 MCG_STATUS_MCIP = 0x4;

constexpr u64 SVM_EXIT_INVALID = ~0ull;
constexpr u64 SVM_EXIT_INTR = 0x60;
constexpr u64 SVM_EXIT_VINTR = 0x64;
constexpr u64 SVM_EXIT_PAUSE = 0x77;
constexpr u64 SVM_EXIT_IOIO = 0x7B;
constexpr u64 SVM_EXIT_MSR = 0x7C;
constexpr u64 SVM_EXIT_SHUTDOWN = 0x7F;
constexpr u64 SVM_EXIT_MC = 0x52;
constexpr u64 SVM_EXIT_NPF = 0x400;

// The calling thread's GIF.
bool Gif();

// The SVM instructions, as the processor layer runs them. VMRUN takes the
// VMCB's physical address in regs->rax and the guest's other general
// registers in *regs, and leaves the guest's there at the #VMEXIT (RAX is
// the host's again, as on the processor).
void SvmVmrun(GuestRegs* regs);
void SvmVmload(u64 pa);
void SvmVmsave(u64 pa);
void SvmClgi();
void SvmStgi();

// --- scripted exits ------------------------------------------------------------------

// The guest during a stay: its VMCB (the save area holds its state, RAX
// aside) and its general registers.
struct SvmGuest {
    u32 vcpu = 0;
    u64 vmcbPa = 0;
    u8* vmcb = nullptr;
    GuestRegs regs{};
};
using SvmGuestRun = std::function<void(SvmGuest&)>;

// One exit the guest's code would cause. exitInfo1 of an IOIO step names
// the port and size as the processor writes it, exitInfo1 of an MSR step
// is 1 for WRMSR, and the MSR is ECX. pauseCount PAUSEs end a PAUSE step
// (an exit once they reach the filter count). A machine-check step sets
// MC0_STATUS to mcStatus and MCIP before its exit.
struct SvmExitStep {
    u64 exitCode = 0;
    u64 exitInfo1 = 0;
    u64 exitInfo2 = 0;
    u64 exitIntInfo = 0;
    u64 nextRip = 0;
    u32 pauseCount = 1;
    u64 mcStatus = 0;
    SvmGuestRun run;
};

SvmExitStep SvmExit(u64 exitCode, SvmGuestRun run = {});

// Whether a VCPU's stays run guest code on the guest processor (GuestCpu.h)
// until a #VMEXIT its VMCB asks for, instead of taking script steps (off
// by default). The exits come from the CR, DR and exception intercepts, the
// instruction intercepts with the IOPM, the MSRPM and the PAUSE filter
// count, the interrupt shadow, V_IRQ/V_TPR with the VINTR intercept and
// host interrupts with the INTR intercept (looked at on block boundaries
// and at HLT); EVENTINJ and the exceptions the intercepts leave to the
// guest are delivered through its IDT (or IVT) by the delivery model the
// simulated VMX uses, and an exit that ends a delivery writes EXITINTINFO.
// With NP_ENABLE the guest-physical space is the nested page tables N_CR3
// names (NestedWalk.h): an access they refuse is a nested #PF (0x400),
// EXITINFO1 the walk's error code, EXITINFO2 the guest-physical address.
// Every VMRUN applies TLB_CONTROL to the nested translations of its ASID.
// The #VMEXIT writes the guest state back into the VMCB. SvmScriptReset
// turns it off.
void SvmSetExecution(u32 vcpu, bool execute);
bool SvmExecution(u32 vcpu);
// Called on the VCPU's thread at each VMRUN that passed its checks, before
// the guest runs (null: none): the host claims what it serves once the
// monitor's devices have started.
using SvmEntryHook = void (*)(u32 vcpu);
void SvmSetEntryHook(SvmEntryHook hook);

// Makes the calling process an AMD-V host for the monitor, for a machine
// of `vcpus` VCPUs: on an AMD processor, CPUID shows SVM (this machine's
// processor hides it from processes) with leaf 0x8000000A offering what
// the SVM profile offers, and every VCPU's stays run guest code. Returns
// the capability word the host driver hands the monitor (hardware
// virtualisation on, with those features), or 0 on another processor.
// SetCpuidProfile drops the CPUID part.
u64 SvmHostSetUp(u32 vcpus);
// Whether SvmHostSetUp can make this process an AMD-V host: the processor
// CPUID shows now is an AMD one.
bool SvmHostOffered();

// Empties every VCPU's script and forgets the recorded entries.
void SvmScriptReset();
void SvmScriptAppend(u32 vcpu, SvmExitStep step);
size_t SvmScriptPending(u32 vcpu);

// One recorded VMRUN: the VMCB as it found it, the event it injected (the
// EVENTINJ value, 0 for none) and whether it failed its checks.
struct SvmEntryRecord {
    u64 vmcbPa = 0;
    std::vector<u8> vmcb;
    u64 injected = 0;
    bool invalid = false;
    u64 Field(u32 offset, u32 bytes = 8) const;
};
constexpr size_t kSvmEntryHistory = 64;
u64 SvmEntryCount(u32 vcpu);
std::vector<SvmEntryRecord> SvmEntries(u32 vcpu);
// The exit codes of steps the controls let through, in order.
std::vector<u64> SvmPassedSteps(u32 vcpu);

} // namespace Plat
