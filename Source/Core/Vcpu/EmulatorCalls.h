// The calls the monitor makes into the instruction emulator: declared here,
// defined by the emulator (Emulation/Cpu-64), so that the monitor's own
// subsystems name none of its headers.
#pragma once

#include "MonTypes.h"
#include "Core/MonStateShare.h"

namespace Mon {

struct DcInstruction;
struct GuestFaultInfo;
struct SEG_MODEL;

// Instructions and events.
// Why an instruction is emulated; the reason travels to the executor and
// into its abort message.
enum EmulateReason : u32 {
    EMULATE_REASON_RESTART = 0x0,       // the run loop restarts (interrupt or NMI window)
    EMULATE_REASON_DE_MF = 0x3,
    EMULATE_REASON_TS_XM = 0x4,
    EMULATE_REASON_VECTOR25 = 0x9,
    EMULATE_REASON_PF_MONITOR_SPACE = 0x10,
    EMULATE_REASON_PF_PROTECTED = 0x12,
    EMULATE_REASON_INT1 = 0x13,
    EMULATE_REASON_NP_SS = 0x14,
    EMULATE_REASON_BP = 0x15,
    EMULATE_REASON_GP = 0x16,
    EMULATE_REASON_AFTER_INTERRUPT = 0x17,
    EMULATE_REASON_RE_RECOVERY = 0xE8,
};

// Emulates the current guest instruction of the current VCPU (or a known
// code pattern starting there, when flags allow the fast path; flags are
// the decoder's DC_FLAG_*). A guest fault found in the fetch, the decode,
// the checks or the handler is raised and does not return. Each call
// counts once, in the VCPU's instr_emul or instr_emul_fast counter.
void EmulateInstruction(u32 reason, u32 flags);

// The instruction handlers the exits of VT-x and AMD-V run for an
// intercepted instruction, as the instruction table names them (instr
// null: the exit decoded nothing).
void Em_CPUID_func(DcInstruction* instr);
void Em_INVD_func(DcInstruction* instr);
void Em_MONITOR_func(DcInstruction* instr);
void Em_RDMSR_func(DcInstruction* instr);
void Em_WRMSR_func(DcInstruction* instr);
void Em_RDTSC_func(DcInstruction* instr);
void Em_RDTSCP_func(DcInstruction* instr);
void Em_VMCLEAR_func(DcInstruction* instr);
void Em_VMLAUNCH_func(DcInstruction* instr);
void Em_VMPTRLD_func(DcInstruction* instr);
void Em_VMPTRST_func(DcInstruction* instr);
void Em_VMREAD_func(DcInstruction* instr);
void Em_VMRESUME_func(DcInstruction* instr);
void Em_VMWRITE_func(DcInstruction* instr);
void Em_VMXOFF_func(DcInstruction* instr);
void Em_VMXON_func(DcInstruction* instr);
void Hlt(DcInstruction* instr);
void Rdpmc(DcInstruction* instr);
void mwait(DcInstruction* instr);
void xsetbv(DcInstruction* instr);

// Delivers a hardware exception by software and resumes the VCPU in its
// run loop (no return).
MON_NORETURN void IntDeliverException(u32 vector, u32 hasErrorCode, u32 errorCode);
// Delivers an interrupt by software and returns; PendingEvent is left as
// it is.
void IntDeliverEvent(u32 vector, u32 isSoftware, u32 hasErrorCode, u32 errorCode);

// The delivery of an event ended without completing (a triple fault reset
// the VCPU).
void IntDeliveryAbandoned(u32 vcpu);

// CPUID.
// Chooses the CPUID answer and the guest's brand string (first start).
void CpuidInit();
// The answer for the leaf in the VCPU's EAX and the subleaf in its ECX,
// into its EAX, EBX, ECX and EDX.
void EmulateCpuid(u32 vcpu);

// The x87 unit.
// The guest's pointers from a 32-bit protected-mode environment it loaded
// (FLDENV, FRSTOR), or null for the cleared ones of FNINIT and FNSAVE.
void FpuLoadPointers(u32 vcpu, const u8* env);

// Segments.
// Reads a descriptor from the guest GDT or LDT into descr64 (16 bytes for a
// long-mode system descriptor): 1 when read, 0 when the selector lies
// outside its table (then, unless noFault, the vector is raised with the
// selector as error code).
u32 LoadDescriptor(u16 selector, u64* descr64, u32 vector, u32 noFault);
// LoadDescriptor without raising anything, for diagnostic readers: 1 on
// success, with the guest page of the descriptor (all ones until known).
u32 ReadGuestDescriptor(u16 selector, u64* descr, u32* guestPage, GuestFaultInfo* fault);
// The cached descriptor of a protected-mode null selector: read-only
// expand-down data with limit 0xFFFF, which admits no offset.
extern const DESCRIPTOR_INFO NullSegmentModel;
// Base, limit in bytes and validity from Descr64; and back.
void GatherDescriptorInfo(DESCRIPTOR_INFO* d);
void PackDescriptorInfo(DESCRIPTOR_INFO* d);

// Loads a segment register by the processor's rules for the current mode;
// raises the architectural exception on failure.
void SetSegReg(u32 seg, u16 selector);
// Install a new CS or SS after a far transfer, a delivery, a return or a
// fast system call; the stored selector carries rpl. The old value is
// recorded in the register cache first.
void LoadCsDescriptor(u16 selector, const DESCRIPTOR_INFO* d, u32 rpl);
void LoadSsDescriptor(u16 selector, const DESCRIPTOR_INFO* d, u32 rpl);

// For a segment model that maps native descriptors: loads each native
// segment into the cache and moves those with a null selector to the
// emulated set.
void SregModEmulateNullSels(u32 vcpu, SEG_MODEL* model);

// Control registers.
void SetGuestCr3(u64 value, u32 vcpu);
// MOV to and from CRn: n = 0, 2, 3, 4 or 8 (the local APIC's task
// priority); another n raises #GP(0).
void SetGuestCr(u32 n, u64 value, u32 vcpu);
u64 GetGuestCr(u32 n, u32 vcpu);

// Debug registers and breakpoints.
// Both raise #DB when DR7.GD is set, #UD for DR4 or DR5 under CR4.DE and
// #GP(0) for a number above 7 or an execute breakpoint with a length; a
// refused move changes nothing.
void MovToDr(u32 n, u64 value, u32 vcpu);
u64 MovFromDr(u32 n, u32 vcpu);
// The data breakpoints at VCPU reset.
void DataBpResetAll();
// Turns pending hits into the VCPU's #DB request; non-zero when there were
// any.
u32 DataBpDeliverPending(u32 vcpu);
// Merges pending hits into the guest's DR6: 1 when there were any.
u32 DataBpMergeDr6(u32 vcpu);
// An access of size bytes at port, after it was made: requests #DB for
// the enabled I/O breakpoints (DR7 R/W field 2, with CR4.DE) it touched.
void CheckIoBreakpoints(u16 port, u32 size);

// System state.
// The guest's XCR0 and the XCR0 bits it may set (x87 and SSE with XSAVE,
// AVX as well when the host has it), at VCPU reset.
void XcrStateInit(u32 vcpu);

// Fast system calls.
// The flat model descriptors of the four instructions (first start).
void InitSysctlDescriptors();
// Fills the fast system-call handler table (first start).
void FastSysctlInit();

// Stack and task switch.
// A push with the width rule only (size and stack width multiples of each
// other); no room check.
void StackPushRaw(u64 value, u8 size);
enum TaskSwitchKind : u32 {
    TASK_SWITCH_JUMP = 100,
    TASK_SWITCH_CALL = 101,     // also event delivery through a task gate
    TASK_SWITCH_RETURN = 102,   // IRET with NT set
};
// Saves the current task into its TSS and loads the task of the checked
// TSS descriptor d: registers, LDT, CR3 and segments, with the busy bits,
// the back link and NT as the kind asks. Faults are raised.
void SwitchTask(u16 selector, const DESCRIPTOR_INFO* d, u32 kind);

// Guest memory.
// Linear access with the current privilege (never raises).
u32 ReadGuestLinear(u64 linear, void* dst, u32 size);
u32 WriteGuestLinear(u64 linear, const void* src, u32 size);

// Emulated linear access: the direct layer's fallbacks.
// Access rights in the layout of the #PF error code. With a null record a
// fault is raised.
u32 EmReadLinear(u64 linear, u32 size, u32 access, void* dst, GuestFaultInfo* fault);
u32 EmWriteLinear(u64 linear, u32 size, u32 access, const void* src, GuestFaultInfo* fault);
u32 EmCmpXchgLinear(u64 linear, u32 size, u32 access, const void* expected, const void* newValue);

constexpr u64 LIN_PHYS_NO_PAGE = 0xFFFFFFFFFull;
// The guest page, or LIN_PHYS_NO_PAGE when the walk fails (nothing raised).
u64 LinearToPhysPage(u64 linear, u32 access);

// The emulator's cache of the last two translations per VCPU, filled and
// emptied as the monitor's paging changes.
void LinPhysCacheInsert(u64 linear, u32 page, u32 access);
// Empties one VCPU's cache (before each guest entry).
void LinPhysCacheFlush(u32 vcpu);
void LinPhysCacheResetAll();

} // namespace Mon
