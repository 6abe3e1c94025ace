// The LSI MPT SCSI controller (53C1030 class): the MPI system interface a
// guest's MPI driver programs (doorbell and handshake, interrupt status and
// mask, request and reply queues, write sequence and diagnostic reset), the
// IOC-level messages answered here, and the hand-off of SCSI I/O, task
// management and configuration requests to the host's per-target workers.
#pragma once

#include "Emulation/Scsi/LsiState.h"
#include "Emulation/IoPortsState.h"

namespace Mon {

constexpr char LSI_OWNER[] = "lsi";

// --- the function (Lsi.cpp) ---
// All-devices start-up: creates the function when the configuration chooses
// this controller and the host describes a target.
void LsiInit();
// A machine reset: the controller as its start-up left it.
void LsiMachineReset();
// Window accesses: offset in the window, a dword at data; kind 1 reads.
u32 LsiRegAccess(u32 offset, void* data, u32 size, u32 kind, LsiIoc* ioc);
void LsiControllerReset(LsiIoc* ioc);
// The interrupt line from HostInterruptStatus and its mask; under `lock`.
void LsiRaiseInterrupt(LsiIoc* ioc);
volatile u32* LsiShared(LsiIoc* ioc, u32 offset);
volatile u32* LsiReg(LsiIoc* ioc, u32 offset);

// The host posted LSI replies (event bit 41).
void LsiProcessCompletions();

// --- registers, handshake and messages (LsiMmio.cpp) ---
void LsiDoorbellWrite(LsiIoc* ioc, u32 value);
u32 LsiDoorbellRead(LsiIoc* ioc);
void LsiInterruptStatusWrite(LsiIoc* ioc);
void LsiWriteSequence(LsiIoc* ioc, u32 value);
void LsiHostDiagnosticWrite(LsiIoc* ioc, u32 value);
void LsiRequestPost(LsiIoc* ioc, u32 value);
u32 LsiReplyQueueRead(LsiIoc* ioc);
void LsiReplyFreePost(LsiIoc* ioc, u32 value);
void LsiUnitReset(LsiIoc* ioc);

} // namespace Mon
