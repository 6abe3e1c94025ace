// Requests to the host through the VCPU's exchange area. Provisional: the
// exchange areas are static until the monitor buffers provide them, and the
// async-device table is absent (every lookup answers -1).
#include "Core/AppCall.h"
#include "Core/HostRet.h"
#include "Core/MonitorState.h"
#include "Core/VcpuState.h"
#include "Hw.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {
AppMessage g_AppMessages[MAX_VCPUS];

void SendCommand(u32 command, u32 reason)
{
    AppMessage* m = AppMessageOf(GetCurrentVcpuNumber());
    m->uCommand = command;
    HostRet(reason);
    m->uCommand = APP_CMD_EMPTY;
    m->uLength = 0;
}
} // namespace

AppMessage* AppMessageOf(u32 vcpu) { return &g_AppMessages[vcpu % MAX_VCPUS]; }

void SendApiRequest(u32 apiCode, void* buffer, u32 requestSize, u32 replySize)
{
    AppMessage* m = AppMessageOf(GetCurrentVcpuNumber());
    *reinterpret_cast<u32*>(m->Data) = apiCode;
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

} // namespace Mon
