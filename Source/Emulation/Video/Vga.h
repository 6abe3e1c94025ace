// The guest's VGA: the register file behind its ports with the paravirtual
// mode switch in the sequencer's index space, and the memory side: the
// legacy window at 0xA0000-0xBFFFF with the planar read and write modes,
// and the scan that tells the host which video pages changed.
#pragma once

#include "MonTypes.h"
#include "Core/DeviceCalls.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/Time/RealTimeState.h"
#include "Emulation/IoPortsState.h"
#include "Emulation/Video/VgaState.h"

namespace Mon {

// The VGA's row, also the owner of the legacy window's trap.
constexpr char VGA_OWNER[] = "vga";
constexpr u32 VGA_WINDOW_PAGE = 0xA0;
constexpr u32 VGA_WINDOW_BYTES = 0x20000;

constexpr u32 VGA_DEFAULT_REFRESH_RATE = 30;
constexpr u32 VGA_DEFAULT_EPT_BATCH = 8;

// Four plane bits as a 32-bit mask: byte p is 0xFF when bit p is set.
inline u32 VgaPlaneMask(u8 bits)
{
    u32 mask = 0;
    for (u32 p = 0; p < VGA_PLANES; p++)
        if (bits & (1u << p))
            mask |= 0xFFu << (8 * p);
    return mask;
}

constexpr u32 VGA_BANK_PAGES = 16;          // the 64 KB bank window at 0xA0000

// Whether video memory holds the bank that starts at the page.
bool VgaBankFits(u32 bank);

// Device start-up (after its row claimed the ports): the shared buffers,
// reset values and scan timer.
void VgaInit();
// A machine reset: out of the paravirtual mode, the register file at its
// start-up values.
void VgaMachineReset();
// Monitor close: the shared buffers go with the monitor's, so nothing may
// point into them after it.
void VgaClose();
IoPortStatus VgaPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus VgaPortWrite(u16 port, u32 size, u64 count, void* data, void* context);
// The paravirtual mode switch with the guest's mode word.
void VgaSwitchMode(VgaState* s, u32 mode);

// The window trap over the window of the memory map, in planar graphics
// modes only (after the register writes that change the mode).
void VgaRemapWindow(VgaState* s);
// Rebuilds the guest-physical range at the window (the host bridge's
// legacy-window mapping changed).
void VgaMapLegacyWindow();
// Queued by the mode switch; runs with the other VCPUs held.
void VgaModeSwitchDpc(u64 argument);
void VgaAfterResume();
// Takes the window trap away (before its range goes).
void VgaReleaseWindow();
// length byte accesses at consecutive guest-physical addresses.
void VgaPlanarAccess(u64 address, u32 length, u32 write, u8* buffer);
// Sets up "VgaScanTimer" (device start-up).
void VgaScanTimerInit();
extern RTimer g_VideoScanTimer;
// "VgaScanTimer": gathers the changed video pages, restarts itself.
void VgaScanTimerCallback(u64 argument);

} // namespace Mon
