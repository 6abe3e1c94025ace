// The AHCI backend of the INT 13h disk service: each attached drive of HBA
// 0 gets a drive number on bus 2, and its transfers go to the host's SATA
// worker as synchronous requests.
#pragma once

#include "Emulation/Mainboard/ahci/AhciState.h"

namespace Mon {

// Resets the INT 13h service and registers the HBA's attached drives.
void AhciRegisterHbaInt13(AHCI_HBA* hba);
// The before-resume hook: the same for HBA 0.
void AhciRegisterInt13Backends();
// The backend handler; the context is the HBA.
i32 AhciInt13Transfer(u8 device, u32 operation, u64 start, u32 count, u64 buffer, void* context);
// The optical-media query: 0 with the answer, 1 when it failed.
u32 AhciInt13MediaQuery(AHCI_HBA* hba, u32 port, u16* out);
// 1 and out = 1 when the port's drive is of the type, else 0 and out = 0.
u32 AhciDrivePresent(AHCI_HBA* hba, u32 port, u16* out, u32 deviceType);

} // namespace Mon
