// The VGA register file as the host sees it: the layout of the host-shared
// VGA_STATE_MEMORY buffer. The monitor emulates the registers in it; the
// host's screen end renders from it and from the four planes of VGA_MEMORY.
// Every offset is fixed: the host relies on them. u32 flags hold 0 or 1.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 VGA_PLANE_BYTES = 0x10000;
constexpr u32 VGA_PLANES = 4;
constexpr u32 VGA_MEMORY_BYTES = VGA_PLANES * VGA_PLANE_BYTES;

constexpr u32 VGA_CRTC_REGS = 25;
constexpr u32 VGA_PALETTE_REGS = 16;
constexpr u32 VGA_DAC_ENTRIES = 256;
constexpr u32 VGA_REGIONS = 15;
constexpr u32 VGA_REGION_BYTES = 1044;
constexpr u32 VGA_DIRTY_TEXT_ENTRIES = 1024;   // one per 64 bytes of a plane
constexpr u32 VGA_DIRTY_PAGE_WORDS = 8192;     // one bit per video-memory page
constexpr u32 VGA_DIRTY_PAGES = VGA_DIRTY_PAGE_WORDS * 32;
constexpr u32 VGA_MODES = 64;                  // room of the host's mode list

// The start of a host-described region of video memory: its size is the
// product of the two words. The rest of its bytes are the host's.
struct VgaRegion {
    u16 uWidth;
    u16 uHeight;
    u32 uStart;
};

// One host mode; an id of 0 ends the list.
struct VgaMode {
    u16 uId;
    u16 uWidth;
    u16 uLines;
    u16 uDepth;
    u16 uLineBytes;
    u16 uHost;
};
MON_CHECK_SIZE(VgaMode, 12);

// A palette entry: components as the guest's 6-bit value shifted left by 2.
struct VgaDacEntry {
    u8 cBlue;
    u8 cGreen;
    u8 cRed;
    u8 cUnused;
};

struct VgaState {
    volatile u32 bResolutionPending;
    u32 uResolution;              // width low 16 bits, height high 16 bits
    u32 bVesaMode;
    u8 cModeDepth;
    u8 cPad0;
    u16 uModeWidth;
    u16 uModeLines;
    u16 uLineBytes;
    u16 uModeId;
    u16 uPad1;
    u32 uDisplayStart;
    u8 aPad2[0x0C];
    // 15 records of VGA_REGION_BYTES from here; the last record's tail lies
    // under bBanked and uBank, so only the region starts are laid out.
    u8 aRegions[0x3D50 - 0x28];
    u32 bBanked;
    u32 uBank;
    volatile u32 aDirtyPages[VGA_DIRTY_PAGE_WORDS];
    // Miscellaneous output.
    u32 bColorIo;
    u32 bRamEnable;
    u8 cClockSelect;
    u8 aPad3[3];
    u32 bPageSelect;
    u32 bHSyncPolarity;
    u32 bVSyncPolarity;
    // CRT controller.
    u8 cCrtcIndex;
    u8 cPad4;
    u8 aCrtc[VGA_CRTC_REGS];
    u8 cPad5;
    // Attribute controller.
    u32 bAttrFlipFlop;
    u32 uAttrIndex;
    u32 bAttrPas;
    u8 aAttrPalette[VGA_PALETTE_REGS];
    u32 bAttrGraphics;            // mode control bit 0
    u32 bAttrMono;                // bit 1
    u32 bAttrLineGraphics;        // bit 2: the ninth column repeats line characters
    u32 bAttrBlink;               // bit 3
    u32 bAttrPanCompat;           // bit 5
    u32 bAttr8BitColor;           // bit 6
    u32 bAttrP54Select;           // bit 7
    u8 cOverscan;
    u8 cColorPlaneEnable;
    u8 cPixelPanning;
    u8 cColorSelect;
    // DAC.
    u8 cDacWriteIndex;
    u8 cDacWriteStep;
    u8 cDacReadIndex;
    u8 cDacReadStep;
    VgaDacEntry aDac[VGA_DAC_ENTRIES];
    // Graphics controller.
    u8 cGrIndex;
    u8 cSetReset;
    u8 aPad6[2];
    u32 uSetResetMask;
    u8 cEnableSetReset;
    u8 cColorCompare;
    u8 cRotateCount;
    u8 cFunction;
    u8 cReadMap;
    u8 cWriteMode;
    u8 aPad7[2];
    u32 bReadMode;
    u32 bOddEven;
    u32 bChainOddEven;
    u8 cShiftMode;
    u8 aPad8[3];
    u32 bGraphicsMode;
    u8 cMemoryMap;
    u8 cColorDontCare;
    u8 aPad9[2];
    u32 uBitMask;
    u32 uLatches;
    // Sequencer.
    u8 cSeqIndex;
    u8 cClockingMode;
    u8 cMapMask;
    u8 cPad10;
    u32 bPlaneEnable[VGA_PLANES];
    u32 bSeqReset0;
    u32 bSeqReset1;
    u8 cCharMapSelect;
    u8 aPad11[3];
    u32 bExtMemory;
    u32 bOddEvenDisable;
    u32 bChain4;
    volatile u8 aDirtyText[VGA_DIRTY_TEXT_ENTRIES];
    u32 uHSyncCounter;
    u32 uVSyncCounter;
    volatile u32 bDisplayChanged;
    volatile u32 bFontChanged;
    VgaMode aModes[VGA_MODES];
};

MON_CHECK_OFFSET(VgaState, bVesaMode, 0x0008);
MON_CHECK_OFFSET(VgaState, cModeDepth, 0x000C);
MON_CHECK_OFFSET(VgaState, uModeWidth, 0x000E);
MON_CHECK_OFFSET(VgaState, uModeId, 0x0014);
MON_CHECK_OFFSET(VgaState, uDisplayStart, 0x0018);
MON_CHECK_OFFSET(VgaState, aRegions, 0x0028);
MON_CHECK_OFFSET(VgaState, bBanked, 0x3D50);
MON_CHECK_OFFSET(VgaState, aDirtyPages, 0x3D58);
MON_CHECK_OFFSET(VgaState, bColorIo, 0xBD58);
MON_CHECK_OFFSET(VgaState, cClockSelect, 0xBD60);
MON_CHECK_OFFSET(VgaState, bPageSelect, 0xBD64);
MON_CHECK_OFFSET(VgaState, cCrtcIndex, 0xBD70);
MON_CHECK_OFFSET(VgaState, aCrtc, 0xBD72);
MON_CHECK_OFFSET(VgaState, bAttrFlipFlop, 0xBD8C);
MON_CHECK_OFFSET(VgaState, aAttrPalette, 0xBD98);
MON_CHECK_OFFSET(VgaState, bAttrGraphics, 0xBDA8);
MON_CHECK_OFFSET(VgaState, bAttrP54Select, 0xBDC0);
MON_CHECK_OFFSET(VgaState, cOverscan, 0xBDC4);
MON_CHECK_OFFSET(VgaState, cDacWriteIndex, 0xBDC8);
MON_CHECK_OFFSET(VgaState, aDac, 0xBDCC);
MON_CHECK_OFFSET(VgaState, cGrIndex, 0xC1CC);
MON_CHECK_OFFSET(VgaState, uSetResetMask, 0xC1D0);
MON_CHECK_OFFSET(VgaState, cEnableSetReset, 0xC1D4);
MON_CHECK_OFFSET(VgaState, cWriteMode, 0xC1D9);
MON_CHECK_OFFSET(VgaState, bReadMode, 0xC1DC);
MON_CHECK_OFFSET(VgaState, cShiftMode, 0xC1E8);
MON_CHECK_OFFSET(VgaState, bGraphicsMode, 0xC1EC);
MON_CHECK_OFFSET(VgaState, cMemoryMap, 0xC1F0);
MON_CHECK_OFFSET(VgaState, uBitMask, 0xC1F4);
MON_CHECK_OFFSET(VgaState, uLatches, 0xC1F8);
MON_CHECK_OFFSET(VgaState, cSeqIndex, 0xC1FC);
MON_CHECK_OFFSET(VgaState, bPlaneEnable, 0xC200);
MON_CHECK_OFFSET(VgaState, bSeqReset0, 0xC210);
MON_CHECK_OFFSET(VgaState, cCharMapSelect, 0xC218);
MON_CHECK_OFFSET(VgaState, bExtMemory, 0xC21C);
MON_CHECK_OFFSET(VgaState, aDirtyText, 0xC228);
MON_CHECK_OFFSET(VgaState, uHSyncCounter, 0xC628);
MON_CHECK_OFFSET(VgaState, bDisplayChanged, 0xC630);
MON_CHECK_OFFSET(VgaState, bFontChanged, 0xC634);
MON_CHECK_OFFSET(VgaState, aModes, 0xC638);

// Region i's leading words.
inline const VgaRegion* VgaRegionAt(const VgaState* s, u32 i)
{
    return (const VgaRegion*)(s->aRegions + i * VGA_REGION_BYTES);
}

} // namespace Mon
