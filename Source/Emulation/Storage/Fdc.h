// The floppy disk controller: digital output, main status, data and digital
// input registers at 0x3F2-0x3F7, the command, execution and result phases,
// IRQ 6 and transfers on ISA DMA channel 2, for up to two 1.44 MB drives.
// The medium is the host's: each transfer, seek and format is handed to the
// host's floppy worker through a request block in ASYNC_MEMORY, and comes
// back as bit 7 of the asynchronous event word.
#pragma once

#include "Emulation/Storage/FdcState.h"

namespace Mon {

// Its row's name, which owns its ports.
constexpr char FDC_OWNER[] = "fdc";

extern DevIrqInfo fdcInt;

// Device start (all-devices initialisation).
void FdcInit();

IoPortStatus FdcPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus FdcPortWrite(u16 port, u32 size, u64 count, void* data, void* context);

// DMA channel 2: a block into guest memory (and verify), a block from it.
void FdcDataWriteThroughDMA(u32 address, u16 count);
void FdcDataReadThroughDMA(u32 address, u16 count);

// The host finished a floppy request (event bit 7), or a DMA callback ended
// a transfer without it.
void FdcProcessCompletion();
// The host's completion event: FdcProcessCompletion, but for a request the
// machine reset disowned, which ends there.
void FdcHostCompletion();
// The reset line: the controller's power-on state; the media stay.
void FdcMachineReset();
// Before a save: waits for a request still at the host and runs its
// completion; false when the host does not finish it.
bool FdcFinishHostRequest();
void FdcEnterResultPhase();

// The request block, or null while ASYNC_MEMORY has no address.
FdcRequestBlock* FdcRequest();

} // namespace Mon
