// The BusLogic MultiMaster SCSI adapter (BT-958 class) through its four
// I/O ports: control and status, command/parameter and data in, interrupt,
// geometry. Adapter commands are answered here; the mailboxes and CCBs in
// guest memory are the host's SCSI worker's, woken by the start-mailbox
// command.
#pragma once

#include "Emulation/Scsi/BusLogicState.h"
#include "Emulation/IoPortsState.h"

namespace Mon {

constexpr char BUSLOGIC_OWNER[] = "buslogic";

// All-devices start-up: creates the adapter when the configuration chooses
// it and the host describes a target.
void BusLogicInit();
// A machine reset: the adapter as its start-up left it.
void BusLogicMachineReset();
IoPortStatus BusLogicPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus BusLogicPortWrite(u16 port, u32 size, u64 count, void* data, void* context);

// The host finished BusLogic requests (event bit 19).
void BusLogicProcessCompletions();
// Claims the four ports at BAR 0 (enabled) or gives them back; dwBaseIoAddr
// says where they are claimed.
void BusLogicPlacePorts(PCIDevice_t* dev, u32 enabled);

} // namespace Mon
