// Least forms: the requests are recorded and change no guest state; the
// executor and the delivery through the IVT or IDT come with the
// instruction emulation.
#include "Emulation/Cpu-64/Emulate.h"
#include "Core/ExceptionEngine.h"
#include "Core/LowLevel.h"
#include "Core/MonitorState.h"

namespace Mon {

EmulationCalls g_EmulationCalls[MAX_VCPUS];

void EmulateInstruction(u32 reason, u32)
{
    EmulationCalls& c = g_EmulationCalls[GetCurrentVcpuNumber()];
    c.uEmulateCount++;
    c.uEmulateReason = reason;
}

static void RecordDelivery(u32 vcpu, u32 vector, u32 exception, u32 software, u32 hasErrorCode, u32 errorCode)
{
    EmulationCalls& c = g_EmulationCalls[vcpu];
    c.uDeliverCount++;
    c.uDeliverVector = vector;
    c.bDeliverException = exception;
    c.bDeliverSoftware = software;
    c.bDeliverHasErrorCode = hasErrorCode;
    c.uDeliverErrorCode = errorCode;
}

void IntDeliverException(u32 vector, u32 hasErrorCode, u32 errorCode)
{
    u32 vcpu = GetCurrentVcpuNumber();
    RecordDelivery(vcpu, vector, 1, 0, hasErrorCode, errorCode);
    MonState.Emulate.Cpu[vcpu].RegCache.uFlags = 0;
    ClearPendingEvent(vcpu);
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    MonLongJmp(&vs->RunLoopJmpCtx, 1, &vs->uMonFrameChain);
}

void IntDeliverEvent(u32 vector, u32 isSoftware, u32 hasErrorCode, u32 errorCode)
{
    RecordDelivery(GetCurrentVcpuNumber(), vector, 0, isSoftware, hasErrorCode, errorCode);
}

} // namespace Mon
