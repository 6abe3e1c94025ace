// The host exchange area and the requests to the host application.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct MON_PACKED AppMessage {
    u32 uLength;
    u32 uCommand;     // AppCmd; APP_CMD_EMPTY when no request is outstanding
    u32 uArgument;
    u8 Data[512];
};
MON_CHECK_SIZE(AppMessage, 524);

enum AppCmd : u32 {
    APP_CMD_EMPTY = 0,
    APP_CMD_HALT = 1,
    APP_CMD_IRQ_REDIRECT = 7,
    APP_CMD_CLI_HALT = 8,
    APP_CMD_LOG_FLUSH = 17,
    APP_CMD_ABORT = 18,
    APP_CMD_SEND_MONDATA = 35,
    APP_CMD_WAIT_LOCK = 38,
    APP_CMD_API_REQUEST = 49,
    APP_CMD_API_ACTIVATE3 = 53,
    APP_CMD_VCPU_SIGNAL = 96,
};

enum ApiCode : u32 {
    API_DYN_BUF_ALLOC = 630,
    API_DYN_BUF_FREE = 631,
};

AppMessage* AppMessageOf(u32 vcpu);

// Sends the request bytes of buffer to the host application and copies the
// reply back into it; sizes are at most 508 bytes.
void SendApiRequest(u32 apiCode, void* buffer, u32 requestSize, u32 replySize);

void SendWaitLock();
void SendLogFlush();
void SendMonData(u32 command);
void SendAbortMsg();
void SendGuestCtx();

// Provisional until the request family is complete.
void SendHaltMessage(u32 vcpu, u32 timeoutUs);
void DelayVcpuExecution(u32 timeoutUs);
void WakeFromHlt(u32 vcpuMask);
void SendCliHaltRequest();
void SendCliHaltFromIpi();
void SendIrqRedirect(u32 vector);

i32 AsyncDevGetIndex(u16 type, u16 instance);
void SendAsyncProcessActivate3(i32 index);

} // namespace Mon
