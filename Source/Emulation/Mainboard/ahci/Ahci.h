// The AHCI controller: an ICH-style SATA function in AHCI mode whose
// register window the guest programs as the AHCI standard describes. The
// monitor keeps the register side effects, the port states and the
// interrupts; the host's SATA worker performs the command slots it is
// handed and reports through host-shared words.
#pragma once

#include "Emulation/Mainboard/ahci/AhciState.h"
#include "Emulation/MmioState.h"

namespace Mon {

constexpr char AHCI_OWNER[] = "ahci";

// --- the function (Ahci.cpp) ---
// All-devices start-up: creates HBA 0 when the configuration asks for it.
void AhciInit();
// Before-resume and after-resume steps.
void AhciAfterResume();
// The reset line: each HBA at its power-on registers, its ports stopped.
void AhciMachineReset();
AHCI_HBA* get_hba(u32 hbaNo);
i32 AhciHbaCreate(u32 hbaNo, u32 bdf);
// The window's page handler; the context is the HBA.
void AhciMmioWrite(u64 address, u32 size, void* data, void* context);
void AhciMmioRead(u64 address, u32 size, void* data, void* context);
// A dword (or byte, with byteWrite) write at a window offset.
void AhciWindowWrite(AHCI_HBA* hba, u32 offset, u32 data, u32 size);
// Host events (bits 18 and 25 of the event word).
void AhciProcessCompletions();
void AhciProcessPortEvents();

// --- registers, reset, interrupts and power (AhciHba.cpp) ---
void AhciHbaReset(AHCI_HBA* hba);
void AhciHbaRegWrite(AHCI_HBA* hba, u32 offset, u32 data, u32 laneMask);
void AhciPortRegWrite(AHCI_HBA* hba, u32 offset, u32 data, u32 laneMask);
void AhciPortIdle(HBA_PORT_VARS* vars);
void AhciPortStart(HBA_PORT_VARS* vars);
void AhciPortSpinUp(HBA_PORT_VARS* vars);
void AhciPortConnect(HBA_PORT_VARS* vars);
void AhciPortRaiseIrq(HBA_PORT_VARS* vars, u32 bits);
// The port's MSI vector under the function's Multiple Message Enable.
u32 AhciMsiVector(u32 mme, u32 port);
void AhciPmStateChanged(AHCI_HBA* hba);
void AhciWakeTimer(u64 argument);

// --- hand-off and completion (AhciStateMgr.cpp) ---
void AhciPortIssue(HBA_PORT_VARS* vars, u32 slots);
void AhciCompletePorts(AHCI_HBA* hba, u32 mask);
void AhciPortComplete(HBA_PORT_VARS* vars, u32 flags);
void AhciPortAttach(HBA_PORT_VARS* vars);
// The stop of a running port (PxCMD.ST cleared, reset).
void AhciPortStop(HBA_PORT_VARS* vars);
// API_AHCI_SYNC_REQ commands 0 and 1 for a port.
void AhciPortSyncRequest(HBA_PORT_VARS* vars, u32 command);

// --- host-shared words ---
u8* AhciAsync();
volatile u32* AhciPortWord(u32 base, u32 hba, u32 port);
const AhciDriveDesc* AhciDrive(u32 hba, u32 port);

// A register of the file.
inline volatile u32* AhciReg(u8* base, u32 offset) { return reinterpret_cast<volatile u32*>(base + offset); }
inline volatile u32* PortReg(const HBA_PORT_VARS* v, u32 offset) { return AhciReg(v->pPort, offset); }
inline volatile u32* HbaReg(const HBA_PORT_VARS* v, u32 offset) { return AhciReg(v->pGeneric, offset); }

} // namespace Mon
