// The #VMEXIT dispatch of AMD-V: every exit the run loop does not finish
// itself goes to its exit code's handler, which emulates an instruction,
// moves a value between a register and the emulated CPU, forwards a port
// access, resolves a nested or shadow page fault, or raises an exception
// in the guest.
#include "Dbg/GuestDebugger.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Guest/GuestHacks.h"
#include "Core/Guest/Kvm.h"
#include "Core/Diag/IrqOff.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Rvi.h"
#include "Core/Diag/TestStat.h"
#include "Ca/Ziva.h"
#include "Dc/Dc.h"
#include "Core/Vcpu/GuestGprs.h"
#include "Core/Vcpu/FpuState.h"
#include "Core/IoPortCalls.h"
#include "Std/Runtime.h"

// SvmHandleExit reads the exit code from the current VCPU's VMCB, finds the row of kExitRows whose
// range holds it and calls that handler; a code in no row aborts. Some handlers finish the work
// themselves, moving RIP past the instruction, while others pass a reason to Emulate and leave the
// instruction to the emulator. CR, DR and INVLPG exits take the direct way only if
// SvmDecodeAssists finds that the CPU supplies the operand and the next RIP. An IRET exit leaves
// its RIP in SvmVcpu for a later SvmHandleExit to compare. RaiseException does not return, so
// nothing after it runs.
#define MON_SOURCE_FILE "Core\\SvmWork"

namespace Mon {

namespace {

// Reasons handed to the emulator with the exits that emulate.
enum SvmEmulateReason : u32 {
    SVM_EMU_CR0 = 10001,
    SVM_EMU_CR3 = 10002,
    SVM_EMU_CR4 = 10003,
    SVM_EMU_CR_OTHER = 10004,
    SVM_EMU_DR_OTHER = 10005,
    SVM_EMU_EXCEPTION = 10006,
    SVM_EMU_CPUID = 10007,
    SVM_EMU_INVD = 10008,
    SVM_EMU_INVLPG = 10011,
    SVM_EMU_INVLPGA = 10012,
    SVM_EMU_INSTRUCTION = 10017,
    SVM_EMU_GP = 10018,
    SVM_EMU_STRING_IO = 10022,
    SVM_EMU_DE = 10023,
    SVM_EMU_DR_READ = 10024,
    SVM_EMU_DR_WRITE = 10025,
    SVM_EMU_PF = 10204,
};

constexpr u32 DECODE_ASSISTS = 0x10000;
constexpr u32 NRIP_SAVE = 0x200;
// The CPU sets this bit only for the MOV forms. CLTS, LMSW and SMSW arrive with the same exit
// codes but without it and name no register, so they must go to the emulator.
constexpr u64 EXITINFO1_MOV_CR = 1ull << 63;

// IOIO EXITINFO1.
constexpr u64 IOIO_IN = 0x1;
constexpr u64 IOIO_STRING = 0x4;
// Bits 4 to 6 are one flag each for 8-, 16- and 32-bit accesses, so shifted down by 4 they read
// directly as 1, 2 or 4 bytes.
constexpr u32 IOIO_SIZE_SHIFT = 4;
constexpr u32 IOIO_PORT_SHIFT = 16;

// Task-switch EXITINFO2.
constexpr u64 TS_IRET = 1ull << 36;
constexpr u64 TS_JMP = 1ull << 38;
constexpr u64 TS_ERROR_CODE = 1ull << 44;

constexpr u32 ALIGNMENT_CHECK_WARNING = 1000;
constexpr u32 PF_ERR_WRITE = 0x2;
// Bits 1, 2 and 4 of the page-fault error code: write, user mode and instruction fetch. The
// present and reserved-bit flags are left out because they describe the page tables, not the
// access.
constexpr u32 PF_ACCESS_BITS = 0x16;

u32 g_SvmAlignmentChecks;

using SvmExitHandler = void (*)(u32 vcpu, VMCB* vmcb, u64 code);

u32 EmulationFlags(const VMCB* vmcb)
{
    // The emulator gets DC_FLAG_NO_CHECKS only while neither #UD nor #GP is intercepted; one of
    // the two is enough to turn the flag off.
    return (vmcb->Ctrl.uInterceptExceptions & ((1u << VEC_UD) | (1u << VEC_GP))) ? 0 : DC_FLAG_NO_CHECKS;
}

void Emulate(const VMCB* vmcb, u32 reason) { EmulateInstruction(reason, EmulationFlags(vmcb)); }

// RIP = the next instruction's address; outside 64-bit code only the low
// 32 bits change.
void SetRipTo(u32 vcpu, u64 next)
{
    const u64 rip = g_pRegsVTable->GetRip(vcpu);
    // The cast wraps a 32-bit address: a next address of 0x100000002 gives 2 in the low half, with
    // the upper half of RIP kept.
    g_pRegsVTable->SetRip(vcpu, GuestIn64BitCode(vcpu) ? next : (rip & ~0xFFFFFFFFull) | (u32)next);
}

void CrExit(u32, VMCB* vmcb, u64 code)
{
    SVM_STATISTICS& st = SvmStatistics;
    // The low four bits give the register for reads and writes alike, so 0x04 and 0x14 both give
    // CR4. The selective CR0 write does not follow this pattern: 0x65 would give 5, hence the
    // separate test below.
    const u32 cr = (u32)code & 0xF;
    u32 reason = SVM_EMU_CR_OTHER;
    if (cr == 0 || code == SVM_EXIT_CR0_SEL_WRITE) {
        AtomicIncRelaxed(&st.uMovCr);
        AtomicIncRelaxed(&st.uCr0);
        reason = SVM_EMU_CR0;
    } else if (cr == 3) {
        AtomicIncRelaxed(&st.uMovCr);
        AtomicIncRelaxed(&st.uCr3);
        reason = SVM_EMU_CR3;
    } else if (cr == 4) {
        AtomicIncRelaxed(&st.uMovCr);
        AtomicIncRelaxed(&st.uCr4);
        reason = SVM_EMU_CR4;
    }
    // Nonzero means that nothing has been done yet and RIP still points at the instruction, so it
    // can be emulated whole. On zero the access is complete, and emulating as well would run the
    // following instruction.
    if (SvmCrAccess(vmcb))
        Emulate(vmcb, reason);
}

void DrExit(u32, VMCB* vmcb, u64 code)
{
    AtomicIncRelaxed(&SvmStatistics.uMovDr);
    const u32 dr = (u32)code & 0xF;
    const bool write = code >= SVM_EXIT_DR0_WRITE;
    const u32 reason = dr >= 4 ? SVM_EMU_DR_OTHER : write ? SVM_EMU_DR_WRITE : SVM_EMU_DR_READ;
    if (SvmDrAccess(vmcb))
        Emulate(vmcb, reason);
}

void DivideErrorExit(u32 vcpu, VMCB* vmcb, u64)
{
    if (!HvtGuestOsKeepsIntercepts()) {
        CaWin64EndPatchWindow();
        HvtOpsSvm.SetExceptionIntercepts(vcpu, 0, 1u << VEC_DE);
    }
    Emulate(vmcb, SVM_EMU_DE);
}

// The guest debugger's breakpoints stop the VCPU and leave the guest's
// DR6 as it was; anything else is the guest's own #DB.
void DebugExit(u32 vcpu, VMCB* vmcb, u64)
{
    constexpr u64 DR6_B0_B3 = 0xF;
    if (GuestDebuggerDrHits(vcpu, vmcb->Save.uDr6 & DR6_B0_B3)) {
        vmcb->Save.uDr6 &= ~DR6_B0_B3;
        return;
    }
    RaiseDebugException(vcpu, (u32)vmcb->Save.uDr6);
}

void CountException(u32 vector)
{
    AtomicIncRelaxed(&SvmStatistics.uException);
    AtomicIncRelaxed(&SvmStatistics.auHostException[vector]);
    TestStatGuestExceptionIntercept(vector);
}

void ExceptionExit(u32, VMCB*, u64 code)
{
    // Exception exits are the base plus the vector: 0x4B is vector 11, #NP.
    CountException((u32)(code - SVM_EXIT_EXCEPTION_BASE));
    EmulateInstruction(SVM_EMU_EXCEPTION, 0);
}

void InvalidOpcodeExit(u32, VMCB*, u64)
{
    CountException(VEC_UD);
    // A nonzero result means the opcode has been dealt with, so the guest resumes without seeing a
    // #UD.
    if (KvmFixHypercallInsn())
        return;
    RaiseException(VEC_UD, 0);
}

void DeviceNotAvailableExit(u32, VMCB*, u64)
{
    CountException(VEC_NM);
    // Interrupts stay off while the guest's FPU state is loaded, and are turned on again before
    // the result is examined so that both outcomes leave them enabled.
    IrqDisableTagged("SvmFpuNotReady", __LINE__);
    const u32 failed = FpuLoadGuestState();
    IrqEnableTagged("SvmFpuNotReady", __LINE__);
    if (failed)
        MON_ABORT("PANIC@50.7");
}

void GeneralProtectionExit(u32, VMCB* vmcb, u64)
{
    CountException(VEC_GP);
    // A nonzero error code goes straight to the guest as its own #GP, and control does not come
    // back here. Only a #GP with error code 0 reaches the emulator.
    if (const u32 error = (u32)vmcb->Ctrl.uExitInfo1)
        RaiseException(VEC_GP, error);
    Emulate(vmcb, SVM_EMU_GP);
}

void PageFaultExit(u32 vcpu, VMCB* vmcb, u64)
{
    SVM_STATISTICS& st = SvmStatistics;
    const u64 start = HwReadTsc();
    AtomicIncRelaxed(&st.uPageFaults);
    CountException(VEC_PF);
    const u32 errorCode = (u32)vmcb->Ctrl.uExitInfo1;
    u64 address = vmcb->Ctrl.uExitInfo2;
    const u32 hacks = MonHackParam();
    // Reads and writes have separate switches in the hack parameter. The address is passed by
    // pointer, so the paging cache below works on whatever value the call leaves in it; a true
    // result ends the exit before any paging work or timing sample.
    if (((errorCode & PF_ERR_WRITE) && (hacks & HACK_PARAM_ZPT_WRITE)) || (!(errorCode & PF_ERR_WRITE) && (hacks & HACK_PARAM_ZPT_READ)))
        if (GuestHacksZptPageFault(&address, nullptr, errorCode & PF_ERR_WRITE))
            return;
    u64 guestPage = 0;
    u32 guestError = errorCode;
    const u32 outcome = PagingCacheHandleFault(address, &guestPage, errorCode & PF_ACCESS_BITS, &guestError);
    // One word holds the page, the outcome from bit 8 and the low error bits: address 0x12345678
    // with outcome 2 and error 6 is traced as 0x12345206.
    EventTraceAdd(vcpu, HvtTracePageFault, (address & ~0xFFFull) | (u64)outcome << 8 | (errorCode & 0xFF), 0);
    TestStatPfReason(vcpu, outcome, errorCode);
    switch (outcome) {
    case PF_RESULT_SUCCESSFUL:
    case PF_RESULT_WAS_MAPPED: break;
    // There is no break here: the case depends on RaisePageFault not returning, otherwise control
    // would run on into the protected-area case.
    case PF_RESULT_GENERATE_EXC: RaisePageFault(address, guestError);
    case PF_RESULT_PROT_AREA: TestStatProtectedAreaFault((u32)guestPage); [[fallthrough]];
    case PF_RESULT_MONITOR_SPACE:
    case PF_RESULT_INVALID_PHY_MEM:
        // A valid EXITINTINFO means the fault struck while an event was being delivered, not in
        // the instruction at RIP. The delivery has to be emulated then, as emulating the
        // instruction would lose the event.
        if (vmcb->Ctrl.uExitIntInfo & SVM_EVENTINJ_VALID)
            SvmEmulateIdtDelivery(vcpu);
        else
            Emulate(vmcb, SVM_EMU_PF);
        break;
    default: MON_ABORT("PANIC@50.6(%u)", outcome);
    }
    // Only faults settled by a break are timed; those passed to the guest or taken by the hack
    // path leave earlier.
    SvmStatSample(&st.PageF, HwReadTsc() - start, AtomicReadRelaxed(&st.uPageFaults));
}

void AlignmentCheckExit(u32, VMCB* vmcb, u64)
{
    CountException(VEC_AC);
    // Testing for equality writes the line on the 1000th #AC and not again for each one after it.
    // The guest gets its exception either way.
    if (++g_SvmAlignmentChecks == ALIGNMENT_CHECK_WARNING)
        OutputToLog(0, "SvmAlignCheck: too many #AC. malicious guest?");
    RaiseException(VEC_AC, (u32)vmcb->Ctrl.uExitInfo1);
}

void HostInterruptExit(u32, VMCB*, u64) { AtomicIncRelaxed(&SvmStatistics.uHostInterrupt); }
void NothingToDo(u32, VMCB*, u64) {}

void SmiExit(u32, VMCB*, u64)
{
    AtomicIncRelaxed(&SvmStatistics.uSmi);
    OutputToLog(0, "PANIC@50.8");
}

void EmulateExit(u32, VMCB* vmcb, u64) { Emulate(vmcb, SVM_EMU_INSTRUCTION); }

// Withdraws the virtual interrupt request; left set, it would cause the same exit again as soon as
// the guest could take interrupts.
void VirtualInterruptExit(u32, VMCB* vmcb, u64) { vmcb->Ctrl.uVIntr &= ~SVM_V_IRQ; }

void RdtscExit(u32, VMCB*, u64)
{
    AtomicIncRelaxed(&SvmStatistics.uRdtsc);
    // RDTSC is two bytes long, 0F 31. The handlers that call HvtSkipInstruction pass a fixed
    // length because their exit code already names the instruction.
    HvtSkipInstruction(2);
    Em_RDTSC_func(nullptr);
}

void RdpmcExit(u32, VMCB*, u64)
{
    AtomicIncRelaxed(&SvmStatistics.uRdpmc);
    HvtSkipInstruction(2);
    Rdpmc(nullptr);
}

void CpuidExit(u32, VMCB* vmcb, u64)
{
    AtomicIncRelaxed(&SvmStatistics.uCpuid);
    Emulate(vmcb, SVM_EMU_CPUID);
}

void IretExit(u32 vcpu, VMCB* vmcb, u64)
{
    SVM_VCPU& s = SvmVcpu[vcpu];
    // The exit comes before the IRET has run, so the intercept is dropped to let it execute. NMIs
    // stay blocked until SvmHandleExit sees RIP away from the address saved here.
    vmcb->Ctrl.uInterceptMisc1 &= ~SVM_INTERCEPT_IRET;
    s.uIretRip = vmcb->Save.uRip;
    s.bIretPending = 1;
}

void InvdExit(u32, VMCB* vmcb, u64)
{
    AtomicIncRelaxed(&SvmStatistics.uInvd);
    Emulate(vmcb, SVM_EMU_INVD);
}

void PauseExit(u32, VMCB*, u64)
{
    AtomicIncRelaxed(&SvmStatistics.uPause);
    HvtSkipInstruction(2);
    SendHaltRequest(MonState.Param.uPauseSleepTime);
}

void HltExit(u32, VMCB*, u64)
{
    AtomicIncRelaxed(&SvmStatistics.uHlt);
    // RIP moves past the one-byte HLT first, so that a guest that wakes goes on with the next
    // instruction instead of halting again.
    HvtSkipInstruction(1);
    Hlt(nullptr);
}

void InvlpgExit(u32 vcpu, VMCB* vmcb, u64)
{
    AtomicIncRelaxed(&SvmStatistics.uInvlpg);
    if (!SvmDecodeAssists()) {
        Emulate(vmcb, SVM_EMU_INVLPG);
        return;
    }
    // With decode assists EXITINFO1 already holds the linear address to invalidate, so the
    // instruction need not be fetched or decoded.
    SetRipTo(vcpu, vmcb->Ctrl.uNextRip);
    GuestInvlpg(vmcb->Ctrl.uExitInfo1);
}

void InvlpgaExit(u32, VMCB* vmcb, u64)
{
    AtomicIncRelaxed(&SvmStatistics.uInvlpga);
    Emulate(vmcb, SVM_EMU_INVLPGA);
}

// A port access that is not a string instruction goes to the port table.
void PortIo(u32 vcpu, VMCB* vmcb)
{
    AtomicIncRelaxed(&SvmStatistics.uIo);
    DcInstruction instr;
    memset(&instr, 0, sizeof instr);
    DcInstruction* const outer = g_DcContext[vcpu].pCurInstr;
    // The port calls run with a zeroed instruction as the current one, since nothing was decoded
    // for this exit. The previous pointer is put back at the end; instr lives on this stack frame
    // and must not stay reachable after the return.
    g_DcContext[vcpu].pCurInstr = &instr;
    const u64 info = vmcb->Ctrl.uExitInfo1;
    SetRipTo(vcpu, vmcb->Ctrl.uExitInfo2);
    // For EXITINFO1 0x03F80011 the size is 1, the port 0x3F8 and bit 0 marks an IN.
    const u32 size = (u32)(info >> IOIO_SIZE_SHIFT) & 7;
    const u16 port = (u16)(info >> IOIO_PORT_SHIFT);
    const bool in = (info & IOIO_IN) != 0;
    EventTraceAdd(vcpu, HvtTraceIo, port | (in ? 0x10000u : 0u), vmcb->Save.uRip);
    if (in) {
        u32 value = 0;
        if (size != 1 && size != 2 && size != 4)
            MON_ABORT("PANIC@77.3");
        IoPortRead(port, size, &value, 1);
        SetGuestGprOf(vcpu, GPR_RAX, size, value);
    } else {
        if (size != 1 && size != 2 && size != 4)
            MON_ABORT("PANIC@77.1");
        u32 value = (u32)GuestGprRead(vcpu, GPR_RAX);
        // Size 1 gives the mask 0xFF and size 2 gives 0xFFFF. Size 4 is kept out because shifting
        // a 32-bit value by 32 is undefined, and it needs no mask.
        if (size < 4)
            value &= (1u << (8 * size)) - 1;
        IoPortWrite(port, size, &value, 1);
    }
    // I/O breakpoints are traps, reported after the access, so the check follows the transfer and
    // the RIP update.
    if (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST)
        CheckIoBreakpoints(port, size);
    g_DcContext[vcpu].pCurInstr = outer;
    g_HvtInstrTime[vcpu] += HVT_INSTR_TIME_INSTRUCTION;
}

void IoExit(u32 vcpu, VMCB* vmcb, u64)
{
    if (vmcb->Ctrl.uExitInfo1 & IOIO_STRING) {
        AtomicIncRelaxed(&SvmStatistics.uStringIo);
        Emulate(vmcb, SVM_EMU_STRING_IO);
        return;
    }
    PortIo(vcpu, vmcb);
}

void MsrExit(u32, VMCB* vmcb, u64)
{
    AtomicIncRelaxed(&SvmStatistics.uMsr);
    HvtSkipInstruction(2);
    // EXITINFO1 is 1 for WRMSR and 0 for RDMSR; both are two bytes long.
    if (vmcb->Ctrl.uExitInfo1)
        Em_WRMSR_func(nullptr);
    else
        Em_RDMSR_func(nullptr);
}

// Through an event's task gate RIP stays; through an instruction it moves
// past it.
void TaskSwitchExit(u32 vcpu, VMCB* vmcb, u64)
{
    AtomicIncRelaxed(&SvmStatistics.uTask);
    const u64 info2 = vmcb->Ctrl.uExitInfo2;
    const u32 kind = (info2 & TS_JMP) ? TASK_SWITCH_JUMP : (info2 & TS_IRET) ? TASK_SWITCH_RETURN : TASK_SWITCH_CALL;
    const u64 event = vmcb->Ctrl.uExitIntInfo;
    // This precedes SwitchTask because a task switch stores the outgoing EIP in the old TSS, and
    // the old task must later resume after the instruction. Faults and external interrupts keep
    // RIP, so that the interrupted instruction is resumed.
    if (!(event & SVM_EVENTINJ_VALID) || SvmEventFromInstruction(event))
        SvmSkipGuestInstruction(vcpu);
    const u16 selector = (u16)vmcb->Ctrl.uExitInfo1;
    DESCRIPTOR_INFO d = {};
    LoadDescriptor(selector, d.Descr64, VEC_TS, 0);
    GatherDescriptorInfo(&d);
    SwitchTask(selector, &d, kind);
    if (info2 & TS_ERROR_CODE) {
        // The error code goes onto the new task's stack, so CS is read after the switch: its D/B
        // bit selects a 4-byte or a 2-byte push.
        const bool big = (SegCacheGet(vcpu, SEG_CS)->Descr64[0] & DESCR_DB_BIT) != 0;
        StackPushRaw((u32)info2, big ? 4 : 2);
    }
}

void ShutdownExit(u32, VMCB*, u64) { GuestTripleFault(); }
// The guest sees what a CPU with SVM disabled shows for these instructions. VMMCALL, 0x81, sits
// between them in the table but has its own handler.
MON_NORETURN void SvmInstructionExit(u32, VMCB*, u64) { RaiseException(VEC_UD, 0); }
void VmmcallExit(u32, VMCB*, u64) { HvtHandleVmcall(); }

void RdtscpExit(u32, VMCB*, u64)
{
    HvtSkipInstruction(3);
    Em_RDTSCP_func(nullptr);
}

void XsetbvExit(u32, VMCB*, u64)
{
    HvtSkipInstruction(3);
    xsetbv(nullptr);
}

void NestedPageFaultExit(u32, VMCB* vmcb, u64)
{
    AtomicIncRelaxed(&SvmStatistics.uNestedPageFault);
    // EXITINFO1 is the fault's error code and EXITINFO2 the guest-physical address, passed on as a
    // page number: 0x12345678 becomes 0x12345 with 4 KB pages.
    RviMap(vmcb->Ctrl.uExitInfo1, vmcb->Ctrl.uExitInfo2 >> PAGE_SHIFT);
}

MON_NORETURN void InvalidStateExit(u32, VMCB*, u64 code)
{
    SvmVmcbCheck();
    MON_ABORT("PANIC@50.5(0x%I64x)", code);
}

// The dispatch table: exit codes first..last go to handler.
struct SvmExitRow {
    u64 uFirst, uLast;
    SvmExitHandler pfnHandler;
};

// Both ends of a range are included and the first matching row wins, so ranges must not overlap.
// Gaps such as 0x54-0x5F and 0x89-0x8C have no handler and lead to the abort in SvmHandleExit;
// enabling an intercept there needs a row first.
constexpr SvmExitRow kExitRows[] = {
    {0x00, 0x1F, CrExit},
    {0x20, 0x3F, DrExit},
    {0x40, 0x40, DivideErrorExit},
    {0x41, 0x41, DebugExit},
    {0x42, 0x45, ExceptionExit},
    {0x46, 0x46, InvalidOpcodeExit},
    {0x47, 0x47, DeviceNotAvailableExit},
    {0x48, 0x4C, ExceptionExit},
    {0x4D, 0x4D, GeneralProtectionExit},
    {0x4E, 0x4E, PageFaultExit},
    {0x4F, 0x50, ExceptionExit},
    {0x51, 0x51, AlignmentCheckExit},
    {0x52, 0x53, ExceptionExit},
    {0x60, 0x60, HostInterruptExit},
    {0x61, 0x61, NothingToDo},
    {0x62, 0x62, SmiExit},
    {0x63, 0x63, EmulateExit},
    {0x64, 0x64, VirtualInterruptExit},
    {0x65, 0x65, CrExit},
    {0x66, 0x6D, EmulateExit},
    {0x6E, 0x6E, RdtscExit},
    {0x6F, 0x6F, RdpmcExit},
    {0x70, 0x71, EmulateExit},
    {0x72, 0x72, CpuidExit},
    {0x73, 0x73, EmulateExit},
    {0x74, 0x74, IretExit},
    {0x75, 0x75, EmulateExit},
    {0x76, 0x76, InvdExit},
    {0x77, 0x77, PauseExit},
    {0x78, 0x78, HltExit},
    {0x79, 0x79, InvlpgExit},
    {0x7A, 0x7A, InvlpgaExit},
    {0x7B, 0x7B, IoExit},
    {0x7C, 0x7C, MsrExit},
    {0x7D, 0x7D, TaskSwitchExit},
    {0x7E, 0x7E, EmulateExit},
    {0x7F, 0x7F, ShutdownExit},
    {0x80, 0x80, SvmInstructionExit},
    {0x81, 0x81, VmmcallExit},
    {0x82, 0x86, SvmInstructionExit},
    {0x87, 0x87, RdtscpExit},
    {0x88, 0x88, EmulateExit},
    {0x8D, 0x8D, XsetbvExit},
    {SVM_EXIT_NPF, SVM_EXIT_NPF, NestedPageFaultExit},
    {SVM_EXIT_INVALID, SVM_EXIT_INVALID, InvalidStateExit},
};

SvmExitHandler HandlerOf(u64 code)
{
    for (const SvmExitRow& r : kExitRows)
        if (code >= r.uFirst && code <= r.uLast)
            return r.pfnHandler;
    return nullptr;
}

// The general register of a decode-assisted access: RSP through the
// register table, the others from the register frame.
u64 ReadGpr(u32 vcpu, u32 n, u32 size)
{
    const u64 v = GuestGprRead(vcpu, n);
    // A 4-byte read drops the upper half: 0xFFFFFFFF80000011 becomes 0x80000011.
    return size == 4 ? (u32)v : v;
}

void WriteGpr(u32 vcpu, u32 n, u32 size, u64 value) { SetGuestGprOf(vcpu, n, size, value); }

} // namespace

bool SvmDecodeAssists()
{
    // Both features are needed: decode assists give the operand in EXITINFO1, and NRIP save gives
    // the address to continue at. With only one of them the instruction would still have to be
    // decoded.
    const u64 cap = MonState.Param.uHvtCapabilityWord;
    return (cap & DECODE_ASSISTS) && (cap & NRIP_SAVE);
}

u32 SvmCrAccess(VMCB* vmcb)
{
    const u64 info = vmcb->Ctrl.uExitInfo1;
    if (!SvmDecodeAssists() || !(info & EXITINFO1_MOV_CR))
        return 1;
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 size = GuestIn64BitCode(vcpu) ? 8 : 4;
    // The operand size and the new RIP are settled before the register is written, so a CR0 write
    // that changes the CPU mode cannot alter how they are computed.
    SetRipTo(vcpu, vmcb->Ctrl.uNextRip);
    const u32 gpr = (u32)info & 0xF;
    const u64 code = vmcb->Ctrl.uExitCode;
    // Write codes are the write base plus the register number, while read codes start at 0 and are
    // the number itself. The selective CR0 write lies outside the write range and is mapped to 0
    // by hand.
    if (code == SVM_EXIT_CR0_SEL_WRITE || (code >= SVM_EXIT_CR0_WRITE && code < SVM_EXIT_DR0_READ))
        SetGuestCr(code == SVM_EXIT_CR0_SEL_WRITE ? 0 : (u32)(code - SVM_EXIT_CR0_WRITE), ReadGpr(vcpu, gpr, size), vcpu);
    else
        WriteGpr(vcpu, gpr, size, GetGuestCr((u32)code, vcpu));
    return 0;
}

u32 SvmDrAccess(VMCB* vmcb)
{
    // Unlike SvmCrAccess this needs no test of bit 63, because MOV is the only instruction that
    // raises these exits.
    if (!SvmDecodeAssists())
        return 1;
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 size = GuestIn64BitCode(vcpu) ? 8 : 4;
    SetRipTo(vcpu, vmcb->Ctrl.uNextRip);
    const u32 gpr = (u32)vmcb->Ctrl.uExitInfo1 & 0xF;
    const u64 code = vmcb->Ctrl.uExitCode;
    if (code >= SVM_EXIT_DR0_WRITE)
        MovToDr((u32)(code - SVM_EXIT_DR0_WRITE), ReadGpr(vcpu, gpr, size), vcpu);
    else
        WriteGpr(vcpu, gpr, size, MovFromDr((u32)(code - SVM_EXIT_DR0_READ), vcpu));
    return 0;
}

void SvmHandleExit()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    VMCB* vmcb = SvmVcpu[vcpu].pVmcb;
    const u64 code = vmcb->Ctrl.uExitCode;
    EventTraceAdd(vcpu, SvmExitTrace, code, vmcb->Save.uRip);
    SVM_VCPU& s = SvmVcpu[vcpu];
    // An unchanged RIP means the IRET has not completed, for instance because it faulted on its
    // stack, so NMIs stay blocked. The test comes before the handler, as IretExit may record a new
    // address.
    if (s.bIretPending && vmcb->Save.uRip != s.uIretRip) {
        s.bIretPending = 0;
        MonState.Emulate.Cpu[vcpu].Interruptibility &= ~INTERRUPTIBILITY_NMI;
    }
    const SvmExitHandler handler = HandlerOf(code);
    if (!handler)
        MON_ABORT("PANIC@50.5(0x%I64x)", code);
    handler(vcpu, vmcb, code);
}

} // namespace Mon
