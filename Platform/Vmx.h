// Part of the platform stand-in; see Platform.h. The simulated VMX of the
// processor, in its scripted mode: no guest code runs.
//
// Capabilities: the VMX capability MSRs (0x480-0x48C) answer from a
// profile, so that the monitor's capability fitting and its errata and
// INVVPID branches are reachable.
//
// VMX operation and the current-VMCS pointer belong to each simulated CPU
// (the calling thread's processor, Cpu.h); VMXON needs CR4.VMXE and a region
// with the profile's revision identifier. The VMCS contents live in a store
// keyed by the physical address of their region, not in the region, with
// the launch state (VMCLEAR clears it; the contents stay).
//
// VMREAD and VMWRITE act on the current VMCS as the processor does: the
// width comes from the encoding (16- and 32-bit fields zero-extend on read
// and truncate on write; the high access of a 64-bit field reaches its
// upper half), an encoding the processor does not know fails with
// VM-instruction error 12, a VMWRITE of a read-only field with 13. Every
// failure is VMfailInvalid (CF) when there is no current VMCS, else
// VMfailValid (ZF) with the error number written into the current VMCS.
// The VMX instructions outside VMX operation raise #UD.
//
// VMLAUNCH and VMRESUME (HW_VMX_ENTER): a VMLAUNCH of a launched VMCS fails
// with error 4, a VMRESUME of a clear one with 5; then the stand-in's own
// entry checks, a small subset of the processor's (controls against the
// capabilities: error 7; host CR0/CR4 fixed bits and host selectors: error
// 8; guest CR fixed bits and segment types: a failed-entry exit
// 0x80000021). A successful entry loads the guest state from the VMCS
// into a model of the guest processor, delivers the VM-entry interruption
// through the guest's IVT or IDT (a task gate becomes a task-switch exit,
// a fault on the way an exception exit or a further event), records the
// entry for the test, and takes the VCPU's next scripted exit: the step's
// guest code changes the guest state as real code would, then the exit
// saves the guest state into the VMCS, writes the exit fields, loads the
// host state and continues at the host RIP with RSP = host RSP and the
// guest's general registers in the processor. With an empty script the
// guest spins: a VMX-preemption timer that is on expires at once, else the
// next host interrupt to the VCPU's thread ends the stay (an external-
// interrupt exit, acknowledged).
#pragma once

#include <functional>
#include <vector>

#include "Cpu.h"
#include "GuestExecutor.h"

namespace Plat {

// In the execution mode (VmxSetExecution) the guest runs on the guest
// processor instead: exits come from the controls (exception bitmap with
// the #PF mask and match, I/O and MSR bitmaps, MOV CR with masks, shadows
// and CR3 targets, CR8 with the TPR shadow and its threshold, MOV DR, the
// instruction controls and the unconditional exits), host interrupts, the
// interrupt and NMI windows and the preemption timer (counted in guest
// instructions) end a stay at a block boundary or at HLT, and exceptions
// the bitmap leaves to the guest are delivered through its IDT.

// --- capabilities ---------------------------------------------------------------

struct VmxProfile {
    const char* name;
    u64 basic;                 // IA32_VMX_BASIC: revision identifier in bits 0-30
    u64 pinBased;              // the control MSRs: allowed-0 settings in bits 0-31,
    u64 procBased;             // allowed-1 settings in bits 32-63
    u64 exit;
    u64 entry;
    u64 misc;
    u64 cr0Fixed0, cr0Fixed1, cr4Fixed0, cr4Fixed1;
    u64 vmcsEnum;
    u64 procBased2;            // read only when procBased allows secondary controls
    u64 eptVpidCap;
    u32 cpuSignature;          // CPUID leaf 1 EAX of such a processor; 0 leaves CPUID alone
    // IA32_VMX_TRUE_PROCBASED_CTLS, reported with IA32_VMX_BASIC bit 55:
    // the settings entry checks against (CR3-load and CR3-store exiting
    // may be 0); 0 when the processor has none.
    u64 procBasedTrue = 0;
};

// A recent processor with every control the monitor asks for; one whose
// primary controls offer no secondary controls; one without VPID and
// INVVPID; and one of the processors whose VMX-preemption timer is broken.
extern const VmxProfile kVmxProfileRecent;
extern const VmxProfile kVmxProfileNoSecondary;
extern const VmxProfile kVmxProfileNoVpid;
extern const VmxProfile kVmxProfilePreemptionErratum;

// Installs a profile for the whole process (null: kVmxProfileRecent). A
// profile with a CPU signature overrides CPUID leaf 1 EAX, so it goes in
// after SetCpuidProfile.
void SetVmxProfile(const VmxProfile* profile);
const VmxProfile& CurrentVmxProfile();
// The capability MSRs, for the MSR file: false for any other MSR.
bool VmxCapabilityMsr(u32 msr, u64* value);

// The VMCS revision identifier of the recent profile.
constexpr u32 VMCS_REVISION_ID = 0x13;
constexpr u64 VMCS_NONE = ~0ull;

// Status words of the processor layer: CF in bit 0, ZF in bit 8.
constexpr u32 VMX_SUCCEED = 0;
constexpr u32 VMX_FAIL_INVALID = 0x1;
constexpr u32 VMX_FAIL_VALID = 0x100;

// --- VMX operation and the VMCS store -------------------------------------------------

// VMXON and VMXOFF on the calling thread's processor. VMXON checks CR4.VMXE
// (#UD), the region (4 KB aligned, inside physical memory, revision
// identifier) and that VMX operation is not already on; the current VMCS
// becomes none.
u32 VmxOn(u64 vmxonRegionPa);
void VmxOff();
bool VmxIsOn();

// The instructions, as the processor layer runs them.
u32 Vmread(u64 encoding, u64* value);
u32 Vmwrite(u64 encoding, u64 value);
u32 Vmptrld(u64 vmcsPa);
u32 Vmclear(u64 vmcsPa);
u32 Vmptrst(u64* vmcsPa);
// INVEPT and INVVPID of a type the profile offers; another type fails with
// error 28.
u32 Invept(u32 type, u64 eptPointer);
u32 Invvpid(u32 type, u16 vpid, u64 linear);

// The calling thread's current-VMCS pointer (VMCS_NONE when there is none).
u64 CurrentVmcs();

// Whether the processor knows the field (either access of a 64-bit one).
bool VmcsFieldSupported(u64 encoding);

// The store, for a test that plays the processor or checks what the
// monitor wrote. Peek and Poke take full encodings and ignore read-only
// rules; a VMCS that the store does not have reads as zero and is created
// by a poke.
u64 VmcsPeek(u64 vmcsPa, u32 encoding);
void VmcsPoke(u64 vmcsPa, u32 encoding, u64 value);
bool VmcsLaunched(u64 vmcsPa);

// Forgets every VMCS, the calling thread's VMX operation and trace, every
// script and every recorded entry.
void VmxReset();

// The VMX instructions the calling thread's processor executed, in order.
enum class VmxOp : u8 { Vmread, Vmwrite, Vmptrld, Vmclear, Vmptrst, Vmlaunch, Vmresume, Invept, Invvpid };
struct VmxAccess {
    VmxOp op;
    u64 operand;   // the encoding, the VMCS address, or the INVEPT/INVVPID type
    u64 value;     // read or written (VMREAD, VMWRITE); the EPT pointer or VPID
    u32 status;
    u64 linear = 0;   // INVVPID
};
const std::vector<VmxAccess>& VmxTrace();
void VmxClearTrace();
// Whether the trace above and the entry records below are kept (on by
// default, and again after VmxReset). A long run turns them off: the trace
// grows with every VMX instruction, and each record copies the VMCS. The
// entry count goes on either way.
void VmxSetRecording(bool record);
// Accesses of kind op to the given encoding (or address) in the trace.
size_t VmxCount(VmxOp op, u64 operand);
size_t VmxCount(VmxOp op);

// --- the guest of a VM entry ------------------------------------------------------------

// A segment register as the VMCS holds it: access rights in the VMX
// format (bit 16 unusable).
struct VmxSegment {
    u16 selector = 0;
    u64 base = 0;
    u32 limit = 0;
    u32 accessRights = 0;
};

// The guest processor an entry loads from the VMCS and an exit saves into
// it. CR0, CR3 and CR4 are the hardware values.
struct VmxGuestState {
    u32 vcpu = 0;
    u64 vmcs = 0;
    GuestRegs regs{};
    u64 rip = 0, rsp = 0, rflags = 0;
    u64 cr0 = 0, cr3 = 0, cr4 = 0, dr7 = 0;
    VmxSegment seg[6];          // ES, CS, SS, DS, FS, GS
    VmxSegment ldtr, tr;
    u64 gdtrBase = 0, idtrBase = 0;
    u32 gdtrLimit = 0, idtrLimit = 0;
    u32 sysenterCs = 0;
    u64 sysenterEsp = 0, sysenterEip = 0;
    u32 interruptibility = 0;
    u32 activity = 0;
    bool ia32e = false;         // the IA-32e-mode-guest entry control
};

// One recorded entry: how it entered, the VMCS as the entry found it (its
// fields by full encoding, sorted), the event it delivered (its
// interruption information, 0 for none) and the guest state after the
// delivery.
struct VmxEntryRecord {
    bool resume = false;
    u64 vmcs = 0;
    std::vector<std::pair<u32, u64>> fields;
    u32 injected = 0;
    VmxGuestState guest;
    u64 Field(u32 encoding) const;
};

// --- scripted exits ------------------------------------------------------------------

// What ends one stay in the guest: the exit's fields as the processor
// writes them, and the guest code before it, which may change the guest
// state as instructions would.
using VmxGuestRun = std::function<void(VmxGuestState&)>;

struct VmxExitStep {
    u32 reason = 0;
    u64 qualification = 0;
    u32 instructionLength = 0;
    u32 instructionInfo = 0;
    u32 exitIntInfo = 0;
    u32 exitIntError = 0;
    u32 idtVectoringInfo = 0;
    u32 idtVectoringError = 0;
    u64 guestLinear = 0;
    u64 guestPhysical = 0;
    VmxGuestRun run;
};

VmxExitStep VmxExit(u32 reason, VmxGuestRun run = {});

// Empties every VCPU's script, forgets the recorded entries and turns event
// delivery on again.
void VmxScriptReset();
// Whether a VCPU's entries deliver their event into the guest (on by
// default). Off, the event is recorded and the guest state stays as
// loaded: for tests of the monitor whose guest has no tables a delivery
// could reach (under shadow paging its first delivery would end in a
// page-fault exit).
void VmxScriptSetDelivery(u32 vcpu, bool deliver);
// Whether a VCPU's stays run guest code on the guest processor (GuestCpu.h)
// until an exit its controls ask for, instead of taking script steps (off
// by default). Its entries always deliver their event.
void VmxSetExecution(u32 vcpu, bool execute);
// Called on the VCPU's thread at each VM entry that loaded the guest,
// before the guest runs (null: none): the host claims what it serves once
// the monitor's devices have started.
using VmxEntryHook = void (*)(u32 vcpu);
void VmxSetEntryHook(VmxEntryHook hook);
// Adds a step to the end of VCPU vcpu's script.
void VmxScriptAppend(u32 vcpu, VmxExitStep step);
size_t VmxScriptPending(u32 vcpu);

// Entries of a VCPU: how many there were, and the last kVmxEntryHistory of
// them, oldest first.
constexpr size_t kVmxEntryHistory = 64;
u64 VmxEntryCount(u32 vcpu);
std::vector<VmxEntryRecord> VmxEntries(u32 vcpu);

} // namespace Plat
