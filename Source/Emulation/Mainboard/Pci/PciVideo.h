// The PCI video function 01:00.0: video memory as a linear framebuffer BAR,
// the video BIOS as its expansion ROM, and 32 ports through which the
// guest's display driver submits and cancels requests to the host's video
// worker, takes their completion interrupts and remaps framebuffer pages.
// The VGA shares its state record.
#pragma once

#include "MonTypes.h"
#include "Emulation/IoPortsState.h"

namespace Mon {

struct PCIDevice_t;

// Its row's name, which owns its ports.
constexpr char PCI_VIDEO_OWNER[] = "pcivideo";

constexpr u32 PCI_VIDEO_BDF = 1u << 16;          // 01:00.0
constexpr u32 PCI_VIDEO_PORTS = 32;
constexpr u32 PCI_VIDEO_ROM_BYTES = 0xC000;
constexpr u32 PCI_VIDEO_IO_BAR = 0;
constexpr u32 PCI_VIDEO_LFB_BAR = 1;
// The expansion ROM's backing: the host's own copy of the video BIOS in
// the swap pages of the RAM behind the VGA window, which no guest-physical
// page shows, so that the guest's option-ROM area at 0xC0000 (RAM under a
// firmware that deploys ROMs) cannot change what the ROM shows.
constexpr u32 PCI_VIDEO_ROM_FIRST_SWAP = 0xA0;

// The port block's registers.
enum : u32 {
    PCI_VIDEO_STATUS = 0x00,      // read: pending bits (cleared); write: the mask
    PCI_VIDEO_SUBMIT = 0x08,
    PCI_VIDEO_SUBMIT_HI = 0x0C,
    PCI_VIDEO_CANCEL = 0x10,
    PCI_VIDEO_CANCEL_HI = 0x14,
    PCI_VIDEO_BAR_PAGE = 0x18,    // write: bits 31-30 select page (00) or count (01)
    PCI_VIDEO_BAR_MAP = 0x1C,     // read: the next page's video page; write: remap
};

// Video memory in 4 KB pages: the open request's second memory size, at
// most 64 K pages (256 MB).
u32 PciVideoGetMemorySize();
// Chipset start-up, after the pass-through devices.
void PCIVideo();
// The host completed a video request (event bit 24).
void PciVideoHostEvent();
void PciVideoAfterResume();

u32 PciVideoResourceChanged(PCIDevice_t* dev, u32 event, u32 enabled);
u32 PciVideoGetBarSize(PCIDevice_t* dev, u32 bar);
// Deferred: the framebuffer and the ROM follow their BARs.
void PciVideoRemapLfb(u64 enabled);
void PciVideoRemapRom(u64 enabled);
IoPortStatus PciVideoPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus PciVideoPortWrite(u16 port, u32 size, u64 count, void* data, void* context);

} // namespace Mon
