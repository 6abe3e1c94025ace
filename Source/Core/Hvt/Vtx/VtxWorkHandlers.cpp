// The handlers of the VT-x exits that complete a guest instruction: the
// instructions the processor hands over with their length (the handler
// takes its operands from the registers), the control- and debug-register
// accesses, port I/O through the port table and the task switch.
#include "Ca/Ziva.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Core/Guest/GuestHacks.h"
#include "Core/Vcpu/GuestGprs.h"
#include "Dc/InstrTable.h"
#include "Core/IoPortCalls.h"
#include "Std/Runtime.h"
#include "Vanderpool/VmxAccess.h"
#include "Core/MonParam.h"

#define MON_SOURCE_FILE "Core\\VtxWork"

namespace Mon {

namespace {

// Accounting identifiers of the exits that emulate the instruction at RIP.
constexpr u32 EMU_REASON_TASK_SWITCH = 0x2716;
constexpr u32 EMU_REASON_STRING_IO = 0x2717;
constexpr u32 EMU_REASON_CR_DR = 0x2718;

// I/O exit qualification.
constexpr u32 IO_QUAL_SIZE = 0x7;
constexpr u32 IO_QUAL_IN = 0x8;
constexpr u32 IO_QUAL_STRING = 0x10;
constexpr u32 IO_QUAL_REP = 0x20;
constexpr u32 IO_QUAL_IMMEDIATE = 0x40;

// CR-access exit qualification.
constexpr u32 CR_QUAL_NUMBER = 0xF;
constexpr u32 CR_QUAL_TYPE_SHIFT = 4;
constexpr u32 CR_ACCESS_TO = 0, CR_ACCESS_FROM = 1, CR_ACCESS_LMSW = 3;

u64 GuestRip(u32 vcpu) { return g_pRegsVTable->GetRip(vcpu); }

} // namespace

// Without the guest intercepting #UD or #GP, the emulator's own checks may
// be skipped: the processor made them before the exit.
u32 VtxEmulationFlags()
{
    const u32 bitmap = VtxVcpuControls[GetCurrentVcpuNumber()].uExceptionBitmap;
    return (bitmap & ((1u << 6) | (1u << 13))) ? 0 : DC_FLAG_NO_CHECKS;
}

void VtxInstructionExit(VtxInstrHandler handler, u32 reason)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    EventTraceAdd(vcpu, VtxPrintExitEvent, reason, GuestRip(vcpu));
    HvtSkipInstruction((u32)VmcsRead(VMCS_EXIT_INSTRUCTION_LENGTH));
    if (handler)
        handler(nullptr);
    g_HvtInstrTime[vcpu] += HVT_INSTR_TIME_INSTRUCTION;
}

// Control- and debug-register accesses: the access itself is the
// emulator's, which decodes the instruction at RIP and advances it.
void VtxCrAccessExit()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 qualification = VmcsRead(VMCS_EXIT_QUALIFICATION);
    const u32 type = (u32)(qualification >> CR_QUAL_TYPE_SHIFT) & 3;
    u32 cr = (u32)qualification & CR_QUAL_NUMBER;
    if (!GuestIn64BitCode(vcpu))
        cr &= 7;
    EventTraceAdd(vcpu, HvtTraceMovCr, cr | (type == CR_ACCESS_FROM ? 0x10 : 0), GuestRip(vcpu));
    if (type == CR_ACCESS_FROM)
        g_HvtVcpuStatistics[vcpu].auCrRead[cr]++;
    else if (type == CR_ACCESS_TO || type == CR_ACCESS_LMSW)
        g_HvtVcpuStatistics[vcpu].auCrWrite[type == CR_ACCESS_LMSW ? 0 : cr]++;
    if (type == CR_ACCESS_TO && cr == 3)
        ZivaNoteCr3Write(GuestLinearRip(vcpu));
    // The Windows boot code's switch to real mode for an INT 1Ah call.
    if (type == CR_ACCESS_TO && cr == 0 && (MonHackParam() & HACK_PARAM_INT1A) && GuestHacksPatchInt1a(vcpu))
        return;
    EmulateInstruction(EMU_REASON_CR_DR, VtxEmulationFlags());
    g_HvtInstrTime[vcpu] += HVT_INSTR_TIME_CR_DR;
}

void VtxDrAccessExit()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    EventTraceAdd(vcpu, VtxPrintExitEvent, VMX_EXIT_DR_ACCESS, GuestRip(vcpu));
    EmulateInstruction(EMU_REASON_CR_DR, VtxEmulationFlags());
    g_HvtInstrTime[vcpu] += HVT_INSTR_TIME_CR_DR;
}

void VtxIoExit()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 qualification = (u32)VmcsRead(VMCS_EXIT_QUALIFICATION);
    if (qualification & (IO_QUAL_STRING | IO_QUAL_REP)) {
        g_HvtVcpuStatistics[vcpu].uStringIo++;
        EmulateInstruction(EMU_REASON_STRING_IO, VtxEmulationFlags());
        return;
    }
    const bool in = (qualification & IO_QUAL_IN) != 0;
    const bool code64 = GuestIn64BitCode(vcpu);

    // The port handlers may ask what the instruction was.
    DcInstruction instr;
    memset(&instr, 0, sizeof instr);
    instr.uInstrId = in ? DC_ID_IN : DC_ID_OUT;
    instr.uLength = (u8)VmcsRead(VMCS_EXIT_INSTRUCTION_LENGTH);
    instr.uAddrSize = code64 ? DC_SIZE_64_DEFAULT : (SegCacheGet(vcpu, SEG_CS)->Descr64[0] & DESCR_DB_BIT) ? DC_SIZE_32 : DC_SIZE_16;
    DcInstruction* const outer = g_DcContext[vcpu].pCurInstr;
    g_DcContext[vcpu].pCurInstr = &instr;

    const u16 port = (qualification & IO_QUAL_IMMEDIATE) ? (u16)(qualification >> 16)
                                                        : (u16)GuestGprRead(vcpu, GPR_RDX);
    EventTraceAdd(vcpu, HvtTraceIo, port | (in ? 0x10000u : 0u), GuestRip(vcpu));
    HvtSkipInstruction(instr.uLength);

    const u32 size = (qualification & IO_QUAL_SIZE) + 1;
    if (in) {
        u32 value = 0;
        IoPortRead(port, size, &value, 1);
        switch (size) {
        case 1:
        case 2:
        case 4: SetGuestGprOf(vcpu, GPR_RAX, size, value); break;
        default: MON_ABORT("PANIC@77.3");
        }
    } else {
        if (size != 1 && size != 2 && size != 4)
            MON_ABORT("PANIC@77.1");
        u32 value = (u32)GuestGprRead(vcpu, GPR_RAX);
        IoPortWrite(port, size, &value, 1);
        if (MonHackParam() & HACK_PARAM_VISTA_SLEEP)
            GuestHacksDetectVistaSleep(vcpu, port, value & (u32)WidthMask(size));
    }
    g_DcContext[vcpu].pCurInstr = outer;
    g_HvtInstrTime[vcpu] += HVT_INSTR_TIME_INSTRUCTION;
}

// Task switches through CALL, JMP and IRET are the emulator's; one through
// a task gate of the IDT is the delivery of the event the exit interrupted.
void VtxTaskSwitchExit()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    EventTraceAdd(vcpu, VtxPrintExitEvent, VMX_EXIT_TASK_SWITCH, GuestRip(vcpu));
    const u64 qualification = VmcsRead(VMCS_EXIT_QUALIFICATION);
    if (((qualification >> 30) & 3) == 3 && (VtxVcpuControls[vcpu].uPendingIntInfo & VMX_INT_INFO_VALID)) {
        VtxEmulateIdtDelivery(vcpu);
        return;
    }
    EmulateInstruction(EMU_REASON_TASK_SWITCH, VtxEmulationFlags());
}

} // namespace Mon
