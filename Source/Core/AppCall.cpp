// Requests to the host through the VCPU's exchange area. Provisional: the
// exchange areas are static until the monitor buffers provide them, and the
// async-device table is absent (every lookup answers -1).
#include "Core/AppCall.h"
#include "Core/Abort.h"
#include "Core/IrqOff.h"
#include "Core/HostRet.h"
#include "Core/MonitorState.h"
#include "Core/VcpuState.h"
#include "Hw.h"
#include "AtomicOps.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {
// Carries requests from the monitor to the host through one exchange area per VCPU. A sender fills
// the area, sets the command last and leaves through HostRet; when that returns, a reply, if any,
// is in the same area, and command and length are reset to mark it idle. An area holds one request
// at a time, so a reply must be copied out before the next one.
AppMessage g_AppMessages[MAX_VCPUS];

// The caller fills Data, uArgument and uLength beforehand, as the request needs them.
void SendCommand(u32 command, u32 reason)
{
    AppMessage* m = AppMessageOf(GetCurrentVcpuNumber());
    m->uCommand = command;
    HostRet(reason);
    m->uCommand = APP_CMD_EMPTY;
    m->uLength = 0;
}
} // namespace

// The modulo keeps the index inside the array: MAX_VCPUS itself gives area 0.
AppMessage* AppMessageOf(u32 vcpu) { return &g_AppMessages[vcpu % MAX_VCPUS]; }

void SendApiRequest(u32 apiCode, void* buffer, u32 requestSize, u32 replySize)
{
    AppMessage* m = AppMessageOf(GetCurrentVcpuNumber());
    *reinterpret_cast<u32*>(m->Data) = apiCode;
    // The length covers the larger direction plus the 4-byte code: 8 bytes out and 20 back give
    // 24. The reply is read from where the request lay.
    m->uLength = (requestSize > replySize ? requestSize : replySize) + 4;
    if (requestSize)
        memcpy(m->Data + 4, buffer, requestSize);
    m->uCommand = APP_CMD_API_REQUEST;
    HostRet(HOST_RET_REQUEST);
    if (replySize)
        memcpy(buffer, m->Data + 4, replySize);
    m->uCommand = APP_CMD_EMPTY;
    m->uLength = 0;
}

void SendWaitLock() { SendCommand(APP_CMD_WAIT_LOCK, HOST_RET_WAIT_LOCK); }
void SendLogFlush() { SendCommand(APP_CMD_LOG_FLUSH, HOST_RET_REQUEST); }

void SendMonData(u32 command)
{
    AppMessage* m = AppMessageOf(GetCurrentVcpuNumber());
    m->uLength = 1;
    m->uArgument = GetCurrentVcpuNumber();
    SendCommand(command, HOST_RET_SERVICE);
}

// AbortRaw calls this in an endless loop, so it has to stand repetition. Interrupts stay disabled
// afterwards.
void SendAbortMsg()
{
    HwIrqDisable();
    MonState.SmpData.uMonitorState = MON_STATE_ABORTED;
    AppMessage* m = AppMessageOf(GetCurrentVcpuNumber());
    m->uLength = 0x40000001;
    m->uArgument = GetCurrentVcpuNumber();
    SendCommand(APP_CMD_ABORT, HOST_RET_ABORT);
}

void SendGuestCtx() {}

i32 AsyncDevGetIndex(u16, u16) { return -1; }
void SendAsyncProcessActivate3(i32) {}

// Provisional, minimal: the halt, wake, cli-halt and redirect requests
// without their statistics, debugger, watchdog and time bookkeeping.

void SendHaltMessage(u32 vcpu, u32 timeoutUs)
{
    // Callers must already have interrupts off; DelayVcpuExecution opens an IrqOffRegion for this.
    if (HwIrqEnabled())
        AbortRaw("Core\\AppCall", __LINE__, "[SendHaltMessage] !IrqEnabled()");
    AppMessage* m = AppMessageOf(vcpu);
    memcpy(m->Data, &timeoutUs, sizeof timeoutUs);
    m->uArgument = vcpu;
    m->uLength = 4;
    m->uCommand = APP_CMD_HALT;
    HostRet(HOST_RET_HALT);
    m = AppMessageOf(GetCurrentVcpuNumber());
    m->uCommand = APP_CMD_EMPTY;
    m->uLength = 0;
}

void DelayVcpuExecution(u32 timeoutUs)
{
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "DelayVcpuExecution", __LINE__);
    SendHaltMessage(GetCurrentVcpuNumber(), timeoutUs);
    IrqOffRegionEnd(&region);
}

void WakeFromHlt(u32 vcpuMask)
{
    u32 vcpu = GetCurrentVcpuNumber();
    HypmonData* h = MonState.pHypmonData;
    // The caller is running and needs no wake. On VCPU 1, mask 1011b becomes 1001b, and with only
    // VCPU 3 halted 1000b; an empty result saves the trip to the host.
    vcpuMask &= ~(1u << vcpu);
    if (h)
        vcpuMask &= AtomicRead32(&h->uHaltedMask);
    if (!h || vcpuMask == 0)
        return;
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "WakeFromHlt", __LINE__);
    AppMessage* m = AppMessageOf(vcpu);
    // Sub-code 5 is VCPU_SIGNAL_WAKE_HALTED. The mask follows it unaligned, hence the memcpy and a
    // length of 1 + 4.
    m->Data[0] = 5;
    memcpy(m->Data + 1, &vcpuMask, sizeof vcpuMask);
    m->uArgument = vcpu;
    m->uLength = 5;
    SendCommand(APP_CMD_VCPU_SIGNAL, HOST_RET_WAKE_HALTED);
    IrqOffRegionEnd(&region);
}

namespace {
void SendCliHalt()
{
    u32 vcpu = GetCurrentVcpuNumber();
    // This must precede the request, since the VCPU stops in it. Only a started VCPU is marked
    // stopped; other states are kept. The running mask is shared, so its bit is cleared
    // atomically.
    if (MonStateShare[vcpu].uVcpuMpState == VCPU_MP_STARTED) {
        MonStateShare[vcpu].uVcpuMpState = VCPU_MP_STOPPED;
        AtomicAnd32(&MonState.SmpData.uRunningMask, ~(1u << vcpu));
    }
    AppMessage* m = AppMessageOf(vcpu);
    m->uArgument = vcpu;
    m->uLength = 0;
    SendCommand(APP_CMD_CLI_HALT, HOST_RET_SERVICE);
}
} // namespace

void SendCliHaltRequest()
{
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "SendCliHaltRequest", __LINE__);
    SendCliHalt();
    IrqOffRegionEnd(&region);
}

// Opens no IrqOffRegion of its own, unlike SendCliHaltRequest.
void SendCliHaltFromIpi() { SendCliHalt(); }

void SendIrqRedirect(u32 vector)
{
    AppMessage* m = AppMessageOf(GetCurrentVcpuNumber());
    // The vector travels in the length word; Data is not used.
    m->uLength = vector;
    m->uCommand = APP_CMD_IRQ_REDIRECT;
    HostRet(HOST_RET_IRQ_REDIRECT);
    m->uCommand = APP_CMD_EMPTY;
    m->uLength = 0;
}

} // namespace Mon
