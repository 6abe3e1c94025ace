// The IDE controller: the two legacy channels' registers, the ATA commands,
// the requests handed to the host's disk worker and their completion, and
// the bus-master transfers.
#pragma once

#include "MonTypes.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/Storage/AtaIdentify.h"
#include "Emulation/Storage/IdeState.h"

namespace Mon {

// Platform start-up, last: both channels, the four records, the CMOS disk
// entries.
void IdeInit();
// The reset line: every device record and the bus master at their
// power-on state; a request at the host ends there.
void IdeMachineReset();
// Before resume: identify data and CMOS entries of the present devices.
void IdeRefreshIdentifyData();
// Monitor close: the drives' records (and their data buffers) go with the
// monitor's buffers; the next start lays the channels out afresh.
void IdeClose();

// Port handlers; the context is the channel.
IoPortStatus IdeInPortData(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus IdeOutPortData(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus IdeInPortFunc(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus IdeOutPortFunc(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus IdeCommandHandler(u16 port, u32 size, u64 count, void* data, void* context);

void IdeControllerReset(IDE_CHANNEL* channel);
// The host finished a disk request, or an ATAPI request of operation 12.
void IdeCommandCompletion(IDE_CHANNEL* channel, IdeRequest* r);
void GenerateIdeIrq(IDE_CHANNEL* channel, IdeRequest* r);
// GenerateIdeIrq, and the bus master's transfer is over.
void IdeCompleteCommand(IDE_CHANNEL* channel, IdeRequest* r);
// Status 0x41, ABRT, and the interrupt.
void IdeAbortCommand(IDE_CHANNEL* channel, IdeRequest* r);
// The selected device of the channel.
IdeRequest* IdeSelected(IDE_CHANNEL* channel);
// The channel a record belongs to.
IDE_CHANNEL* IdeChannelOf(const IdeRequest* r);
// Presence query of the INT 13h service: 1 when device `index` is present
// with that type.
u32 IdeInt13DevicePresent(u32 index, u16* out, u32 type);
// The part of the data buffer that the transfer in its data phase has yet
// to move to the guest or has taken from it, *size bytes; null outside a
// data phase.
u8* IdeTransferBytes(const IdeRequest* r, u32* size);
// IDENTIFY DEVICE data of a disk, in the record.
void IdeBuildIdentifyData(IdeRequest* r);
void IdeWriteCmosEntries();
// Bit n: device n is configured.
u32 IdePresentMask();

// --- requests to the host ---
// Hands a request of the operation, served from the data buffer.
void IdeSubmitRequest(u32 operation, IDE_CHANNEL* channel, IdeRequest* r);
// Fence, busy, activation: the request as filled in goes to the host.
void IdeHandOver(IdeRequest* r);
// Waits for a request still at the host and drops its completion.
void CheckIdeRequestBusy(IdeRequest* r);
// The completion step of the asynchronous event word's bits 0 to 3.
void IdeProcessCompletion();
// Before a save: waits for every request still at the host and runs its
// completion, so that the saved state holds its outcome and nothing is
// left that a resumed machine would wait for.
void IdeFinishHostRequests();

// --- bus-master transfers ---
// Marks the device waiting on its channel's bus master and starts the
// transfer when the start bit is already set.
void IdeArmDma(IDE_CHANNEL* channel, IdeRequest* r);
// Hands the DMA request to the host; 0 when handed over, else the command
// was ended with an error.
u32 IdeStartDmaRequest(u32 direction, u32 prdTable, IdeRequest* r);
// At the completion of a bus-master read: the areas its PRD table names
// are announced as changed, now that the host wrote them.
void IdeAnnounceDmaRead(const IdeRequest* r);

} // namespace Mon
