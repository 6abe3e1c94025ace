// The tools gate's RDPMC entry. Of the generic commands, the BIOS disk
// service's are served here; the others are logged and complete as no-ops.
#include "Emulation/ToolsGate/OpenToolsGate.h"
#include "Core/Diag/Diag.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Emulation/Storage/int13_mon.h"

#define MON_SOURCE_FILE "Emulation\\ToolsGate\\OpenToolsGate"

namespace Mon {

namespace {

constexpr u32 INT13_CALL_BYTES = 6;

// The request of a generic command at DS:ESI.
u64 RequestAddress(u32 vcpu) { return SegCacheGet(vcpu, SEG_DS)->uBase + (u32)GetGuestGprOf(vcpu, GPR_RSI, 4); }

void Int13Call(u32 vcpu)
{
    int13_request request;
    if (ReadGuestLinear(RequestAddress(vcpu), &request, INT13_CALL_BYTES) != 0) {
        OutputToLog(0, "OTG INT13. Can't get request data form guest OS");
        return;
    }
    const u64 frame = (u64)request.frame_segment * 16 + request.frame_offset;
    if (ReadGuestLinear(frame, &request.regs, sizeof request.regs) != 0) {
        OutputToLog(0, "OTG INT13. Can't get request data form guest OS");
        return;
    }
    int13_dispatch(&request);
    if (WriteGuestLinear(frame, &request.regs, sizeof request.regs) != 0)
        OutputToLog(0, "OTG HDD. Error copying data to guest");
}

void Int13Generic(u32 vcpu)
{
    int13_generic_request request;
    if (ReadGuestLinear(RequestAddress(vcpu), &request, sizeof request) != 0) {
        OutputToLog(0, "Generic INT13 - can't copy request from mac bios");
        return;
    }
    SetGuestGprOf(vcpu, GPR_RAX, 8, int13_generic_transfer(&request));
}

void OtgGenericHandler(u32 vcpu)
{
    const u32 command = (u32)GetGuestGprOf(vcpu, GPR_RDX, 4);
    switch (command) {
    case OTG_GENERIC_INT13:
        Int13Call(vcpu);
        return;
    case OTG_GENERIC_INT13_MAC:
        Int13Generic(vcpu);
        return;
    default:
        OutputToLog(0, "[OtgGenericHandler] command %u is not served", command);
        return;
    }
}

} // namespace

u32 OtgRdpmcCommand()
{
    if (ToolsGateCheckGdtMark())
        RaiseException(VEC_GP, 0);
    const u32 vcpu = GetCurrentVcpuNumber();
    if ((u32)GetGuestGprOf(vcpu, GPR_RAX, 4) != OTG_RDPMC_SUBCOMMAND)
        return 0;
    if ((u32)GetGuestGprOf(vcpu, GPR_RBX, 4) != OTG_SUBCOMMAND_GENERIC)
        return 0;
    OtgGenericHandler(vcpu);
    return 1;
}

} // namespace Mon
