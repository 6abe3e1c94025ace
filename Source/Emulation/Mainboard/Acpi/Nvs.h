// The ACPI NVS window: two pages of the host-shared async area just below
// the top of low RAM, through which the guest's ACPI code and the host
// exchange platform-error information; a few 8-byte slots of it have side
// effects, and port 0x2B marks an event pending.
#pragma once

#include "MonTypes.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Emulation/IoPortsState.h"

namespace Mon {

constexpr char NVS_OWNER[] = "nvs";
constexpr u16 NVS_EVENT_PORT = 0x2B;
constexpr u32 NVS_WINDOW_BYTES = 0x2000;
// The window's first page in the async request area.
constexpr u32 NVS_ASYNC_FIRST_PAGE = 12;

struct NvsState {
    u32 NvsPage;               // the window's first guest page
    u32 NvsOpStarted;
    u16 NvsEventPending;
    PhyPageInfo PageInfo[2];
};
extern NvsState g_Nvs;

// Start-up: the window exists only on a platform whose flags ask for it.
void NvsInit();
u64 NvsMapPage(PhyMemRange* range, u32 index, u64 mode, u32 access);
IoPortStatus NvsEventPortWrite(u16 port, u32 size, u64 count, void* data, void* context);

} // namespace Mon
