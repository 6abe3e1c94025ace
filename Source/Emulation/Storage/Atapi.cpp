// Least forms: packet commands are not emulated yet; a PACKET command ends
// with ABRT and its data phases read all ones.
#include "Emulation/Storage/Atapi.h"
#include "Emulation/Storage/Ide.h"
#include "Std/Runtime.h"

namespace Mon {

void AtapiBuildIdentifyData(IdeRequest* r)
{
    r->uDataOut = 0;
    r->uMediaState = 2;
    r->uMediaChangePending = 0;
    r->iMediaCountdown = 10;
    memset(r->Identify, 0, sizeof r->Identify);
}

void AtapiReceivePacket(u32, u64, const void*, IDE_CHANNEL* channel, IdeRequest* r) { IdeAbortCommand(channel, r); }

void AtapiWriteData(u32, u64, const void*, IDE_CHANNEL* channel, IdeRequest* r) { IdeAbortCommand(channel, r); }

u64 AtapiReadData(u32, u64, void*, IDE_CHANNEL*, IdeRequest*) { return 0; }

void AtapiCompleteTransfer(IDE_CHANNEL* channel, IdeRequest* r)
{
    r->uStatus = (u8)((r->uStatus & 0x3F) | IDE_STATUS_DRDY);
    GenerateIdeIrq(channel, r);
}

void AtapiGetMediaStatus(IDE_CHANNEL* channel, IdeRequest* r)
{
    r->uError = 0x02;
    IdeCompleteCommand(channel, r);
}

u32 AtapiCheckMedia(IdeRequest*) { return 2; }

} // namespace Mon
