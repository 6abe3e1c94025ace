// The VGA register file: the CRT controller, attribute controller, DAC,
// graphics controller and sequencer behind their ports, and the paravirtual
// index space 0xA0-0xAF of the sequencer through which a guest driver lists
// the host's modes and switches into a high-resolution mode. Rendering is
// the host's, from the shared state.
#include "Emulation/Video/Vga.h"
#include "Emulation/Video/VgaRow.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Paging/SystemFlags.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Cmos.h"
#include "Emulation/Mainboard/Pci/PciVideo.h"
#include "Std/Runtime.h"
#include "Emulation/Video/VideoState.h"
#include "Emulation/Mainboard/CmosState.h"

// Guest accesses arrive at VgaPortRead and VgaPortWrite, which serve the sequencer data port at
// its full width and pass the rest to byte-wide register handlers. All of them work on one
// VgaState in a monitor buffer, which VgaInit must have attached before the first access. Writes
// do not draw: they store the value and raise flags such as bDisplayChanged and bFontChanged, or
// call VgaRemapWindow when the memory window moves. Mode changes go through VgaSwitchMode, which
// informs the host and queues a deferred call.
#define MON_SOURCE_FILE "Emulation\\Video\\Vga"

namespace Mon {

constinit MonVideoState g_VideoState{};
// Holds the address of pDirtyPages rather than its value, so the pointer that VgaInit sets and
// VgaClose clears later is seen through this constant.
constinit const VideoPageMaps g_VideoPageMaps = {&g_VideoState.PteLinAddrSpinlock, &g_VideoState.bWindowNotDirty,
                                                 &g_VideoState.pDirtyPages, g_VideoState.aPteLinAddr,
                                                 g_VideoState.aVesaBarPages};

namespace {

MonVideoState& Video() { return g_VideoState; }


// The paravirtual sequencer indices.
enum : u8 {
    SEQ_PV_MEMORY_SIZE = 0xA0,
    SEQ_PV_MODE_LIST = 0xA1,
    SEQ_PV_LFB_ADDRESS = 0xA2,
    SEQ_PV_BANK = 0xA4,
    SEQ_PV_MODE_ID = 0xA8,
    SEQ_PV_DEPTH = 0xA9,
    SEQ_PV_WIDTH = 0xAA,
    SEQ_PV_LINES = 0xAB,
    SEQ_PV_LINE_BYTES = 0xAC,
    SEQ_PV_REFRESH = 0xAD,
    SEQ_PV_SWITCH = 0xAE,
    SEQ_PV_DISPLAY_START = 0xAF,
};

constexpr u32 VGA_PV_REFRESH_RATE = 60;
// Bits of the value written to SEQ_PV_SWITCH, which reads back in the same layout: 5 is a
// high-resolution mode with the banked window.
constexpr u32 VGA_MODE_ENABLE = 0x1;
constexpr u32 VGA_MODE_BANKED = 0x4;

u32 Bit(u32 value, u32 bit) { return (value >> bit) & 1; }

u32 VideoMemoryPages() { return PciVideoGetMemorySize(); }

// The host's mode entry with the id, or null; the list ends at an id of 0
// or at the end of its room.
const VgaMode* FindMode(const VgaState* s, u32 id)
{
    for (u32 i = 0; i < VGA_MODES && s->aModes[i].uId; i++)
        if (s->aModes[i].uId == id)
            return &s->aModes[i];
    return nullptr;
}

// --- reads -----------------------------------------------------------------

// Each read moves the emulated beam: retrace on 11 of every 70 reads.
u8 InputStatus1(VgaState* s)
{
    // With both counters at 3 the result is 9, vertical retrace with the display off; at 11 it is
    // 1, and at 14 it is 0, because 14 % 5 is 4. Guests polling for either edge therefore see it
    // after a bounded number of reads.
    const u32 h = s->uHSyncCounter++;
    const u32 v = s->uVSyncCounter++;
    // Reading the status makes the next write to 0x3C0 an index, which is how a guest gets the
    // shared port into a known state.
    s->bAttrFlipFlop = 0;
    if (v % 70 < 11)
        return 9;
    return h % 5 < 4 ? 1 : 0;
}

// Bit 6 reads as stored for every guest; the drivers that read it back
// expect that.
u8 AttrModeControl(const VgaState* s)
{
    return (u8)(s->bAttrGraphics | (s->bAttrMono << 1) | (s->bAttrLineGraphics << 2) | (s->bAttrBlink << 3) |
                (s->bAttrPanCompat << 5) | (s->bAttr8BitColor << 6) | (s->bAttrP54Select << 7));
}

u8 AttrRead(const VgaState* s)
{
    const u32 i = s->uAttrIndex & 0x1F;
    if (i < VGA_PALETTE_REGS)
        return s->aAttrPalette[i];
    switch (i) {
    case 0x10: return AttrModeControl(s);
    case 0x11: return s->cOverscan;
    case 0x12: return s->cColorPlaneEnable;
    case 0x13: return s->cPixelPanning;
    case 0x14: return s->cColorSelect;
    default: return 0xFF;
    }
}

u8 DacRead(VgaState* s)
{
    // The step indexes a three-element array, so a value out of range is reset rather than used.
    if (s->cDacReadStep > 2) {
        OutputToLog(0, "PANIC@104.1(0x%x)", s->cDacReadStep);
        s->cDacReadStep = 0;
        return 0;
    }
    const VgaDacEntry& e = s->aDac[s->cDacReadIndex];
    const u8 components[3] = {e.cRed, e.cGreen, e.cBlue};
    // Components are stored shifted up by two, as DacWrite leaves them: a written 0x3F is kept as
    // 0xFC and reads back as 0x3F.
    const u8 v = components[s->cDacReadStep] >> 2;
    if (++s->cDacReadStep == 3) {
        s->cDacReadStep = 0;
        s->cDacReadIndex++;
    }
    return v;
}

// The inverse of MiscOutputWrite, except that bit 4 is not stored and reads as 0. A written 0x67
// sets clock select 1 and reads back as 0x67.
u8 MiscOutput(const VgaState* s)
{
    return (u8)(s->bColorIo | (s->bRamEnable << 1) | ((s->cClockSelect & 3) << 2) | (s->bPageSelect << 5) |
                (s->bHSyncPolarity << 6) | (s->bVSyncPolarity << 7));
}

u8 GraphicsRead(const VgaState* s)
{
    switch (s->cGrIndex) {
    case 0: return s->cSetReset;
    case 1: return s->cEnableSetReset;
    case 2: return s->cColorCompare;
    case 3: return (u8)((s->cFunction << 3) | s->cRotateCount);
    case 4: return s->cReadMap;
    case 5: return (u8)((s->cShiftMode << 5) | (s->bOddEven << 4) | (s->bReadMode << 3) | s->cWriteMode);
    case 6:
        // In a high-resolution mode the guest sees graphics with memory map 1, whatever is stored
        // in those two fields.
        if (s->bVesaMode)
            return (u8)(0x05 | (s->bChainOddEven << 1));
        return (u8)((s->cMemoryMap << 2) | (s->bChainOddEven << 1) | s->bGraphicsMode);
    case 7: return s->cColorDontCare;
    // The mask is stored repeated in all four bytes, so the low byte is the register's value.
    case 8: return (u8)s->uBitMask;
    default: return 0xFF;
    }
}

// The parameter indices have two meanings. With uModeId nonzero they describe that entry of the
// host's list, or read 0 if it is not listed; with uModeId zero they return the values last
// written for the current mode.
u32 SequencerRead(VgaState* s)
{
    const VgaMode* listed = s->uModeId ? FindMode(s, s->uModeId) : nullptr;
    const bool selected = s->uModeId != 0;
    // Saved before the walk below changes cSeqIndex, so the switch still answers for the index the
    // guest selected. Starting at 0xA8, seven reads return the id through the switch value and
    // leave the index at 0xAF.
    const u8 index = s->cSeqIndex;
    // The parameter reads walk on to the next index.
    if (index >= SEQ_PV_MODE_ID && index <= SEQ_PV_SWITCH)
        s->cSeqIndex = (u8)(index + 1);
    switch (index) {
    case 0: return (s->bSeqReset1 << 1) | s->bSeqReset0;
    case 1: return s->cClockingMode;
    case 2: return s->cMapMask;
    case 3: return s->cCharMapSelect;
    case 4: return (s->bExtMemory << 1) | (s->bOddEvenDisable << 2) | (s->bChain4 << 3);
    // With 4 KB pages, 256 pages make a megabyte, so 4096 pages read as 16.
    case SEQ_PV_MEMORY_SIZE: return VideoMemoryPages() >> 8;
    case SEQ_PV_MODE_LIST: {
        // Returns the current id and moves to the next entry, so repeated reads enumerate the
        // list. With two modes listed the reads give the first id, the second id and then 0. The
        // bound on m + 1 ends the walk the same way when the table is full.
        const u32 id = s->uModeId;
        const VgaMode* m = FindMode(s, id);
        const VgaMode* next = m && m + 1 < s->aModes + VGA_MODES ? m + 1 : nullptr;
        s->uModeId = m && next ? next->uId : 0;
        return id;
    }
    case SEQ_PV_LFB_ADDRESS: return Video().uiLFBMemory;
    case SEQ_PV_BANK: return s->uBank;
    case SEQ_PV_MODE_ID: return listed ? listed->uId : 0;
    case SEQ_PV_DEPTH: return selected ? (listed ? listed->uDepth : 0) : s->cModeDepth;
    case SEQ_PV_WIDTH: return selected ? (listed ? listed->uWidth : 0) : s->uModeWidth;
    case SEQ_PV_LINES: return selected ? (listed ? listed->uLines : 0) : s->uModeLines;
    case SEQ_PV_LINE_BYTES: return selected ? (listed ? listed->uLineBytes : 0) : s->uLineBytes;
    // A fixed figure, independent of the scan rate that VgaInit reads from the system flag.
    case SEQ_PV_REFRESH: return VGA_PV_REFRESH_RATE;
    case SEQ_PV_SWITCH: return selected ? 0 : (s->bBanked << 2) | s->bVesaMode;
    case SEQ_PV_DISPLAY_START: return s->uDisplayStart;
    default: return 0;
    }
}

// A byte register read.
u8 RegisterRead(VgaState* s, u16 port)
{
    switch (port) {
    case 0x3B5:
    case 0x3D5:
        // The index port takes any byte; the registers stop at 24.
        return s->cCrtcIndex < VGA_CRTC_REGS ? s->aCrtc[s->cCrtcIndex] : 0xFF;
    case 0x3D4: return s->cCrtcIndex;
    case 0x3B4: return 0;
    case 0x3BA:
    case 0x3CA:
    case 0x3DA: return InputStatus1(s);
    // Reads 0 while a data byte is awaited; otherwise it returns the index with bit 5 as last
    // written.
    case 0x3C0: return s->bAttrFlipFlop ? 0 : (u8)((s->bAttrPas << 5) | (s->uAttrIndex & 0x1F));
    case 0x3C1: return AttrRead(s);
    case 0x3C3: return 1;
    case 0x3C4: return s->cSeqIndex;
    case 0x3C6: return 0xFF;
    case 0x3C9: return DacRead(s);
    case 0x3CC: return MiscOutput(s);
    case 0x3CE: return s->cGrIndex;
    case 0x3CF: return GraphicsRead(s);
    default: return 0;
    }
}

// --- writes ----------------------------------------------------------------

void MarkAllText(VgaState* s)
{
    for (u32 i = 0; i < VGA_DIRTY_TEXT_ENTRIES; i++)
        s->aDirtyText[i] = 1;
}

// Index and data share port 0x3C0, and the flip-flop tells them apart. After a status read,
// writing 0x30 selects register 0x10 with bit 5 set, and a following 0x01 sets bAttrGraphics and
// makes the next write an index again.
void AttrWrite(VgaState* s, u8 v)
{
    if (!s->bAttrFlipFlop) {
        const u32 pas = Bit(v, 5);
        if (pas != s->bAttrPas)
            MarkAllText(s);
        s->bAttrPas = pas;
        s->uAttrIndex = v & 0x1F;
        s->bAttrFlipFlop = 1;
        return;
    }
    s->bAttrFlipFlop = 0;
    // Palette and overscan writes never end the high-resolution mode. Others from 0x10 up do if
    // the last index byte had bit 5 clear, and their value is still stored afterwards.
    const u32 i = s->uAttrIndex & 0x1F;
    // A driver of the standard modes leaves the high-resolution mode.
    if (s->bVesaMode && !s->bAttrPas && i >= 0x10 && i != 0x11)
        VgaSwitchMode(s, 0);
    if (i < VGA_PALETTE_REGS) {
        s->aAttrPalette[i] = v;
        return;
    }
    switch (i) {
    case 0x10: {
        // This bit governs the ninth column of the line-drawing characters, so changing it alters
        // glyph shapes and counts as a font change.
        const u32 lineGraphics = Bit(v, 2);
        if (lineGraphics != s->bAttrLineGraphics)
            s->bFontChanged = 1;
        s->bAttrGraphics = Bit(v, 0);
        s->bAttrMono = Bit(v, 1);
        s->bAttrLineGraphics = lineGraphics;
        s->bAttrBlink = Bit(v, 3);
        s->bAttrPanCompat = Bit(v, 5);
        s->bAttr8BitColor = Bit(v, 6);
        s->bAttrP54Select = Bit(v, 7);
        break;
    }
    case 0x11: s->cOverscan = v & 0x3F; break;
    case 0x12: s->cColorPlaneEnable = v & 0x0F; break;
    case 0x13: s->cPixelPanning = v & 0x0F; break;
    case 0x14: s->cColorSelect = v & 0x0F; break;
    default: break;
    }
}

void DacWrite(VgaState* s, u8 v)
{
    if (s->cDacWriteStep > 2) {
        OutputToLog(0, "PANIC@104.3(0x%x)", s->cDacWriteStep);
        s->cDacWriteStep = 0;
        return;
    }
    VgaDacEntry& e = s->aDac[s->cDacWriteIndex];
    // The shift drops the top two bits of the written byte, since the DAC takes six per component:
    // 0xFF is stored as 0xFC.
    u8* components[3] = {&e.cRed, &e.cGreen, &e.cBlue};
    *components[s->cDacWriteStep] = (u8)(v << 2);
    // The display is flagged only when blue completes the entry, so a half-written colour does not
    // raise the flag. Moving to the next entry lets a guest load the whole palette after one index
    // write.
    if (++s->cDacWriteStep == 3) {
        s->cDacWriteStep = 0;
        s->cDacWriteIndex++;
        s->bDisplayChanged = 1;
    }
}

void MiscOutputWrite(VgaState* s, u8 v)
{
    s->bColorIo = Bit(v, 0);
    s->bRamEnable = Bit(v, 1);
    s->cClockSelect = (u8)((v >> 2) & 3);
    s->bPageSelect = Bit(v, 5);
    s->bHSyncPolarity = Bit(v, 6);
    s->bVSyncPolarity = Bit(v, 7);
}

void GraphicsWrite(VgaState* s, u8 v)
{
    switch (s->cGrIndex) {
    case 0:
        s->cSetReset = v & 0x0F;
        // Derived from cSetReset, so the two must be updated together.
        s->uSetResetMask = VgaPlaneMask(s->cSetReset);
        break;
    case 1: s->cEnableSetReset = v & 0x0F; break;
    case 2: s->cColorCompare = v & 0x0F; break;
    case 3:
        s->cRotateCount = v & 7;
        s->cFunction = (v >> 3) & 3;
        break;
    case 4: {
        const u8 map = v & 3;
        // Plane 2 holds the font in text modes, so moving the read map away from it is taken as
        // the end of a font access. High-resolution graphics is exempt.
        if (s->cReadMap == 2 && map != 2 && !(s->bVesaMode && s->bGraphicsMode))
            s->bFontChanged = 1;
        s->cReadMap = map;
        break;
    }
    case 5:
        s->cWriteMode = v & 3;
        s->bReadMode = Bit(v, 3);
        s->bOddEven = Bit(v, 4);
        s->cShiftMode = (v >> 5) & 3;
        break;
    case 6: {
        const u32 graphics = Bit(v, 0);
        const u8 map = (v >> 2) & 3;
        // Compared before the fields are overwritten, while the remap waits until they are stored,
        // because VgaRemapWindow is given only the state. A change of the chain bit alone does not
        // remap.
        const bool changed = graphics != s->bGraphicsMode || map != s->cMemoryMap;
        s->bGraphicsMode = graphics;
        s->bChainOddEven = Bit(v, 1);
        s->cMemoryMap = map;
        if (changed)
            VgaRemapWindow(s);
        break;
    }
    case 7: s->cColorDontCare = v & 0x0F; break;
    // The multiplication repeats the byte: 0x0F becomes 0x0F0F0F0F, one copy for each of the four
    // planes.
    case 8: s->uBitMask = 0x01010101u * v; break;
    default: break;
    }
}

// The bank is a page number in video memory, not a count of whole banks. A write outside banked
// mode, or one whose window would run past the end of memory, leaves the old mapping in place.
void BankWrite(VgaState* s, u32 bank)
{
    if (!s->bBanked || !VgaBankFits(bank))
        return;
    // The old pages are removed before the new range is created at the same guest address. The
    // backing page is offset by the size of RAM: with 0x10000 RAM pages, bank 16 starts at page
    // 0x10010.
    PhyMemRemoveGuestPhyPagesRange(VGA_WINDOW_PAGE);
    s->uBank = bank;
    PhyMemCreateSwapBackedRange(VGA_WINDOW_PAGE, VGA_BANK_PAGES, PHY_MEM_TYPE_VGA, PhyMemRamPages() + bank);
}

void SequencerWrite(VgaState* s, u32 v)
{
    const u8 b = (u8)v;
    switch (s->cSeqIndex) {
    case 0:
        // Acts only when the bit goes from 1 to 0; a guest holding the reset does not raise the
        // font flag again.
        if (s->bSeqReset0 && !Bit(b, 0)) {
            s->cCharMapSelect = 0;
            s->bFontChanged = 1;
        }
        s->bSeqReset0 = Bit(b, 0);
        s->bSeqReset1 = Bit(b, 1);
        break;
    case 1: s->cClockingMode = b & 0x3F; break;
    case 2:
        s->cMapMask = b & 0x0F;
        for (u32 p = 0; p < VGA_PLANES; p++)
            s->bPlaneEnable[p] = Bit(b, p);
        break;
    case 3:
        s->cCharMapSelect = b;
        // CRTC register 9 carries the character height, so nothing is flagged while it is still
        // zero.
        if (!s->bVesaMode && s->aCrtc[9])
            s->bFontChanged = 1;
        break;
    case 4: {
        const u32 chain4 = Bit(b, 3);
        const bool changed = chain4 != s->bChain4;
        s->bExtMemory = Bit(b, 1);
        s->bOddEvenDisable = Bit(b, 2);
        s->bChain4 = chain4;
        if (changed)
            VgaRemapWindow(s);
        break;
    }
    // The written value is ignored; any write rewinds the enumeration to the first mode.
    case SEQ_PV_MODE_LIST: s->uModeId = s->aModes[0].uId; break;
    case SEQ_PV_BANK: BankWrite(s, v); break;
    // Selects which listed mode the parameter reads describe; writing 0 returns them to the
    // current mode. The index does not advance here, unlike in the parameter writes below.
    case SEQ_PV_MODE_ID: s->uModeId = (u16)v; break;
    // From here each write moves the index on, so after selecting 0xA9 a driver can send depth,
    // width, lines, line bytes, refresh and switch in a row. The refresh value is discarded. The
    // switch comes last, so the parameters are already stored when the host is told.
    case SEQ_PV_DEPTH:
        s->cModeDepth = b;
        s->cSeqIndex = SEQ_PV_WIDTH;
        break;
    case SEQ_PV_WIDTH:
        s->uModeWidth = (u16)v;
        s->cSeqIndex = SEQ_PV_LINES;
        break;
    case SEQ_PV_LINES:
        s->uModeLines = (u16)v;
        s->cSeqIndex = SEQ_PV_LINE_BYTES;
        break;
    case SEQ_PV_LINE_BYTES:
        s->uLineBytes = (u16)v;
        s->cSeqIndex = SEQ_PV_REFRESH;
        break;
    case SEQ_PV_REFRESH: s->cSeqIndex = SEQ_PV_SWITCH; break;
    case SEQ_PV_SWITCH:
        VgaSwitchMode(s, v);
        s->cSeqIndex = SEQ_PV_DISPLAY_START;
        break;
    case SEQ_PV_DISPLAY_START: s->uDisplayStart = v; break;
    default: break;
    }
}

void RegisterWrite(VgaState* s, u16 port, u8 v)
{
    switch (port) {
    case 0x3B4:
        // An index past the last register is refused at this port and the old one kept, while
        // 0x3D4 stores any byte; the data ports therefore check the index themselves.
        if (v >= VGA_CRTC_REGS) {
            OutputToLog(0, "PANIC@104.2(%u)", v);
            return;
        }
        s->cCrtcIndex = v;
        return;
    case 0x3D4: s->cCrtcIndex = v; return;
    case 0x3B5:
    case 0x3D5:
        if (s->cCrtcIndex < VGA_CRTC_REGS) {
            s->aCrtc[s->cCrtcIndex] = v;
            // This range includes the cursor registers and the display start address, which change
            // the picture without any write to video memory.
            if (s->cCrtcIndex >= 7 && s->cCrtcIndex <= 15)
                s->bDisplayChanged = 1;
        }
        return;
    case 0x3C0: AttrWrite(s, v); return;
    case 0x3C2: MiscOutputWrite(s, v); return;
    case 0x3C4: s->cSeqIndex = v; return;
    case 0x3C7:
        // Choosing an entry restarts at red, even if the previous entry was left half read.
        s->cDacReadIndex = v;
        s->cDacReadStep = 0;
        return;
    case 0x3C8:
        s->cDacWriteIndex = v;
        s->cDacWriteStep = 0;
        return;
    case 0x3C9: DacWrite(s, v); return;
    case 0x3CE: s->cGrIndex = v; return;
    case 0x3CF: GraphicsWrite(s, v); return;
    case 0x3BA:
    case 0x3C1:
    case 0x3C3:
    case 0x3C6:
    case 0x3CA:
    case 0x3CC:
    case 0x3CD:
    case 0x3DA: return;
    default: OutputToLog(0, "PANIC@104.4(0x%x,0x%x)", port, v); return;
    }
}

// A byte access to the block of the other I/O address mode has no register.
bool OtherIoBlock(const VgaState* s, u16 port)
{
    // With bColorIo set, 0x3D4 answers and 0x3B4 fails; with it clear it is the other way round.
    // Ports 0x3C0 to 0x3CF belong to both modes.
    if (port >= 0x3B0 && port <= 0x3BF)
        return s->bColorIo != 0;
    if (port >= 0x3D0 && port <= 0x3DF)
        return s->bColorIo == 0;
    return false;
}

// Zero-extends a narrower write. The size must not exceed four bytes, the room in v.
u32 ValueOf(const void* data, u32 size)
{
    u32 v = 0;
    memcpy(&v, data, size);
    return v;
}

} // namespace

bool VgaBankFits(u32 bank)
{
    // The size is tested first because the subtraction is unsigned: with less memory than one bank
    // it would wrap and let almost any bank pass.
    const u32 pages = VideoMemoryPages();
    return pages >= VGA_BANK_PAGES && bank <= pages - VGA_BANK_PAGES;
}

IoPortStatus VgaPortRead(u16 port, u32 size, u64, void* data, void*)
{
    VgaState* s = Video().pVga;
    // The paravirtual values are wider than a byte, so only this port honours size; the other
    // registers fill just the first byte of data.
    if (port == VGA_SEQ_DATA) {
        const u32 v = SequencerRead(s);
        memcpy(data, &v, size);
        return IOPORT_DONE;
    }
    if (OtherIoBlock(s, port) || port == 0x3C2)
        return IOPORT_FAILED;
    *(u8*)data = RegisterRead(s, port);
    return IOPORT_DONE;
}

IoPortStatus VgaPortWrite(u16 port, u32 size, u64, void* data, void*)
{
    VgaState* s = Video().pVga;
    if (port == VGA_SEQ_DATA) {
        SequencerWrite(s, ValueOf(data, size));
        return IOPORT_DONE;
    }
    if (OtherIoBlock(s, port))
        return IOPORT_FAILED;
    RegisterWrite(s, port, *(const u8*)data);
    return IOPORT_DONE;
}

// Reached from the guest's switch register, from attribute writes of a standard driver and from a
// machine reset. Without the enable bit the other bits are dropped, so a mode of 4 becomes 0 and
// cannot turn banking on.
void VgaSwitchMode(VgaState* s, u32 mode)
{
    s->bVesaMode = mode & VGA_MODE_ENABLE;
    if (!s->bVesaMode)
        mode = 0;
    SendApiRequest(API_VESA_SWITCH_MODE, &mode, sizeof mode, 0);
    // Without a bank's worth of video memory the window stays memory.
    if ((mode & VGA_MODE_BANKED) && VgaBankFits(0)) {
        s->bBanked = 1;
        s->uBank = 0;
    } else {
        s->bBanked = 0;
    }
    // A record still waiting in the queue is neither initialised nor queued again; the pending
    // call then stands for both switches.
    DpcRecord* dpc = &Video().ModeSwitchDpc;
    if (!DpcIsQueued(dpc)) {
        DpcInit(dpc, VgaModeSwitchDpc, 0);
        DpcEnqueueBlocking(dpc);
    }
}

namespace {

// The register file from the miscellaneous output register to the chain-4
// bit, as the adapter starts: colour text at 0xB8000.
void PowerOnRegisters(VgaState* s)
{
    // Clears by position, so the result depends on the member order of VgaState: a field moved
    // outside bColorIo to aDirtyText would survive a reset. It must come before the nonzero values
    // below.
    memset(&s->bColorIo, 0, offsetof(VgaState, aDirtyText) - offsetof(VgaState, bColorIo));
    s->cColorPlaneEnable = 0x0F;
    s->cMemoryMap = 2;
    s->bColorIo = s->bRamEnable = s->bHSyncPolarity = s->bVSyncPolarity = 1;
    s->bAttrLineGraphics = 1;
    s->bAttrPas = 1;
    s->bExtMemory = s->bOddEvenDisable = 1;
}

} // namespace

// The firmware programs the adapter again; until it does, the host shows
// the text mode of the registers' start-up values, redrawn whole. Video
// memory keeps its contents, as the adapter's does.
void VgaMachineReset()
{
    // Null before VgaInit and after VgaClose, when there is nothing to reset.
    VgaState* s = Video().pVga;
    if (!s)
        return;
    // Done ahead of the register reset, so the host is told that the high-resolution mode ends.
    if (s->bVesaMode)
        VgaSwitchMode(s, 0);
    // Kept from before the reset so the window is remapped only if its placement really changes.
    const u8 map = s->cMemoryMap;
    const u32 graphics = s->bGraphicsMode;
    PowerOnRegisters(s);
    MarkAllText(s);
    s->bDisplayChanged = 1;
    s->bFontChanged = 1;
    if (map != s->cMemoryMap || graphics != s->bGraphicsMode)
        VgaRemapWindow(s);
}

void VgaInit()
{
    MonVideoState& v = Video();
    auto* s = (VgaState*)MonBufGetAddr(VGA_STATE_MEMORY, 0);
    if (!s)
        MON_ABORT("VGA_STATE_MEMORY buffer not found");
    v.pVga = s;
    v.pPlanes = (u8*)MonBufGetAddr(VGA_MEMORY, 0);
    // Both sizes are checked before the first write to the state. The state buffer is required,
    // while a missing plane buffer is accepted and leaves pPlanes null.
    if (MonBufGetSize(VGA_STATE_MEMORY, 0) < sizeof(VgaState) ||
        (v.pPlanes && MonBufGetSize(VGA_MEMORY, 0) < VGA_MEMORY_BYTES))
        MON_ABORT("VGA buffers too small");

    PowerOnRegisters(s);
    v.pDirtyPages = s->aDirtyPages;

    // Bits 4 and 5 of the equipment byte give the initial display type, and zero stands for an
    // adapter with its own BIOS. The checksum covers this byte and must be recomputed after it.
    g_CmosState.aRegisters[CMOS_EQUIPMENT] &= (u8)~0x30;
    CmosUpdateChecksum();

    u32 rate = SystemFlagGetU32("video.refresh_rate", VGA_DEFAULT_REFRESH_RATE);
    // Zero would divide by zero below, and rates above 100 are not accepted; both fall back to the
    // default. A rate of 60 gives a period of 16666 microseconds.
    if (rate == 0 || rate > 100)
        rate = VGA_DEFAULT_REFRESH_RATE;
    v.uScanPeriod = 1000000 / rate;
    v.uEptBatch = SystemFlagGetU32("video.ept_batch", VGA_DEFAULT_EPT_BATCH);

    SpinLockInit(&v.PteLinAddrSpinlock, "&MonState.Emulate.VideoState.PteLinAddrSpinlock @ Emulation\\Video\\Vga");
    memset(v.aPteLinAddr, 0xFF, sizeof v.aPteLinAddr);
    const u32 pages = VideoMemoryPages();
    // Page i of the aperture starts out on page i of video memory; the second bound keeps the loop
    // inside the array.
    for (u32 i = 0; i < pages && i < VIDEO_MAX_PAGES; i++)
        v.aVesaBarPages[i] = i;
    // The record is prepared here so that VgaSwitchMode can ask whether it is queued before any
    // switch has happened. The scan timer comes last, when the state and period it may need are
    // set.
    DpcInit(&v.ModeSwitchDpc, VgaModeSwitchDpc, 0);
    VgaScanTimerInit();
}

// Only detaches the pointers; the buffers are not released here. VgaMachineReset then does
// nothing, but the port handlers need the state and must not be called any more.
void VgaClose()
{
    MonVideoState& v = Video();
    v.pVga = nullptr;
    v.pPlanes = nullptr;
    v.pDirtyPages = nullptr;
}

} // namespace Mon
