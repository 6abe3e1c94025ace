/*
 * Builds a small emulated PC board out of the monitor's global state and gives tests the guest's
 * view of it through ports, PCI configuration space and physical memory. PciBoardStart has to run
 * before the accessors, since it resets the port and MMIO tables and then starts the devices.
 * PciBoardStop clears the same globals, so one board exists at a time and the next test begins
 * from zeroed state.
 */
#include "mainboard/PciBoard.h"

#include <cstring>

#include "Emulation/Mainboard/Pci/PciRow.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/PicRow.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Paging/SystemFlags.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mmio.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pic.h"
#include "Emulation/Video/Vga.h"
#include "Emulation/Mainboard/Power/PowerManState.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "Emulation/Video/VideoState.h"

using namespace Mon;

namespace {

// The 815's SMRAM control maps the VGA window again: a VGA as the start-up
// leaves it when the test has none of its own.
VgaState g_Vga;

} // namespace

void PciBoardStart(const PciBoard& board)
{
    MonParamData& p = MonState.Param;
    p.uChipset = board.chipset;
    p.uPciParam = board.window;
    p.uVtdParam = board.passThrough;
    p.uAhciParam = board.subsystemIds;
    // The LPC bridge's ACPI decode switch starts and stops the PM timer.
    MonState.SystemTimers = {};
    ListInit(&MonState.SystemTimers.TimerList);
    SpinLockInit(&MonState.SystemTimers.TimersLock, "&MonState.SystemTimers.TimersLock @ Core\\VirtTime:1745");
    // A VGA the test installed earlier is kept; otherwise the local one is zeroed, so nothing
    // carries over from a previous board.
    if (!g_VideoState.pVga) {
        g_Vga = {};
        g_VideoState.pVga = &g_Vga;
    }
    DevIrqLinesReset();
    IoPortTableReset();
    MmioTableReset();
    DeviceStart(PIC_ROW);
    IOAPICInit();
    DeviceStart(PCI_ROW);
    // Only the window's base is recorded here; nothing in this function maps it.
    g_PciBus.NorthBase = PCI_WINDOW_BASE;
}

void PciBoardStop()
{
    IoPortTableReset();
    MmioTableReset();
    DevIrqLinesReset();
    g_PicState = {};
    g_IoApicState = {};
    std::memset(&g_PciBus, 0, sizeof g_PciBus);
    g_PowerManState = {};
    MonState.SystemTimers = {};
    // Drops only the pointer set by PciBoardStart; a test's own VGA stays installed.
    if (g_VideoState.pVga == &g_Vga)
        g_VideoState.pVga = nullptr;
}

uint32_t PciConfigRead(uint32_t bdf, uint32_t offset, uint32_t size)
{
    // The bdf must already sit in its CF8 bit position. For 00:06.0, offset 0x52 selects dword
    // 0x80003050 and the data is read at port 0xCFE.
    PortOut(0xCF8, 0x80000000u | bdf | (offset & 0xFC));
    return PortIn(uint16_t(0xCFC + (offset & 3)), size);
}

void PciConfigWrite(uint32_t bdf, uint32_t offset, uint32_t value, uint32_t size)
{
    PortOut(0xCF8, 0x80000000u | bdf | (offset & 0xFC));
    PortOut(uint16_t(0xCFC + (offset & 3)), value, size);
}

uint32_t PortIn(uint16_t port, uint32_t size)
{
    uint32_t value = 0;
    IoPortRead(port, size, &value, 1);
    return value;
}

void PortOut(uint16_t port, uint32_t value, uint32_t size) { IoPortWrite(port, size, &value, 1); }

uint32_t PhysRead(uint64_t address, uint32_t size)
{
    // Zeroed first so a read narrower than four bytes has clear upper bytes; size must not exceed
    // 4.
    uint32_t value = 0;
    PhyMemRead(address, size, &value);
    return value;
}

void PhysWrite(uint64_t address, uint32_t value, uint32_t size) { PhyMemWrite(address, size, &value); }

bool IrrHas(uint32_t vcpu, uint32_t vector)
{
    // Vector 0x46 is 70, so it is bit 6 of word 2.
    return (g_Lapic[vcpu].Registers.IRR[vector / 32] >> (vector % 32)) & 1;
}

void ClearIrr(uint32_t vcpu)
{
    LOCALAPIC_STATE& apic = g_Lapic[vcpu];
    for (uint32_t w = 0; w < 8; w++)
        apic.Registers.IRR[w] = 0;
    // Reset together with the request bits so the flag does not outlive them.
    apic.bIrrPending = 0;
}
