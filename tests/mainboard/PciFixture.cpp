#include "mainboard/PciFixture.h"

#include <cstring>

#include <gtest/gtest.h>

#include "Core/Dpc.h"
#include "Core/HostRet.h"
#include "Core/PhysicalMem.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pic.h"
#include "support/BufferHost.h"
#include "support/TestLapic.h"

using namespace Mon;

void PciFixture::StartBoard(const Board& board)
{
    TestHost::InstallPagePool(4096);
    Guest guest;
    guest.vcpus = 2;
    guest.settings = board.settings;
    guest.extraPages = board.videoPages;
    Start(guest);
    // VCPU 1 has no thread: it waits at the host, so that TLB flushes do
    // not wait for it.
    MonState.pHypmonData->Vcpu[1].uRunState = VCPU_RUN_AT_HOST;
    // A low pool queues its refill.
    DpcInitQueues();
    MonParamData& p = MonState.Param;
    p.uChipset = board.chipset;
    p.uPciParam = board.window;
    p.uVtdParam = board.passThrough;
    p.uAhciParam = board.subsystemIds;
    TestLapic::Clear();
    TestLapic::StartUp(2);
    for (uint32_t v = 0; v < 2; v++) {
        uint32_t svr = 0;
        APICRead(v, XAPIC_SVR, &svr, 4, nullptr);
        svr |= APIC_SVR_ENABLE;
        ASSERT_EQ(APICWrite(v, XAPIC_SVR, &svr, 4, nullptr), APIC_STATUS_OK);
        ClearIrr(v);
    }
    // The LPC bridge's ACPI decode switch starts and stops the PM timer.
    MonState.SystemTimers = {};
    ListInit(&MonState.SystemTimers.TimerList);
    SpinLockInit(&MonState.SystemTimers.TimersLock, "&MonState.SystemTimers.TimersLock @ Core\\VirtTime:1745");
    DevIrqLinesReset();
    IoPortTableReset();
    PicInit();
    IOAPICInit();
    PciChipsetInit();
    MonState.Emulate.PCI.NorthBase = PCI_WINDOW_BASE;
}

void PciFixture::TearDown()
{
    IoPortTableReset();
    DevIrqLinesReset();
    MonState.Emulate.PicState = {};
    MonState.Emulate.IOAPIC = {};
    TestLapic::Clear();
    for (uint32_t v = 0; v < MAX_VCPUS; v++) {
        MonState.System.Vcpu[v].bInterruptRequest = 0;
        MonState.System.Vcpu[v].uReqFlags = 0;
    }
    std::memset(&MonState.Emulate.PCI, 0, sizeof MonState.Emulate.PCI);
    MonState.Emulate.PowerMan = {};
    MonState.SystemTimers = {};
    PhyMemFixture::TearDown();
}

uint32_t PciFixture::ConfigRead(uint32_t bdf, uint32_t offset, uint32_t size)
{
    Out(0xCF8, 0x80000000u | bdf | (offset & 0xFC));
    return In(uint16_t(0xCFC + (offset & 3)), size);
}

void PciFixture::ConfigWrite(uint32_t bdf, uint32_t offset, uint32_t value, uint32_t size)
{
    Out(0xCF8, 0x80000000u | bdf | (offset & 0xFC));
    Out(uint16_t(0xCFC + (offset & 3)), value, size);
}

uint32_t PciFixture::WindowRead(uint32_t bdf, uint32_t offset, uint32_t size)
{
    const uint64_t address = WindowAddress(bdf, offset);
    uint32_t value = 0;
    PCIeMemReadWrite(uint32_t(address >> 12), uint32_t(address & 0xFFF), &value, size, PHY_ACCESS_READ, nullptr);
    return value;
}

void PciFixture::WindowWrite(uint32_t bdf, uint32_t offset, uint32_t value, uint32_t size)
{
    const uint64_t address = WindowAddress(bdf, offset);
    PCIeMemReadWrite(uint32_t(address >> 12), uint32_t(address & 0xFFF), &value, size, PHY_ACCESS_WRITE, nullptr);
}

uint32_t PciFixture::PhysRead(uint64_t address, uint32_t size)
{
    uint32_t value = 0;
    PhyMemRead(address, size, &value);
    return value;
}

void PciFixture::PhysWrite(uint64_t address, uint32_t value, uint32_t size) { PhyMemWrite(address, size, &value); }

uint32_t PciFixture::In(uint16_t port, uint32_t size)
{
    uint32_t value = 0;
    IoPortRead(port, size, &value, 1);
    return value;
}

void PciFixture::Out(uint16_t port, uint32_t value, uint32_t size) { IoPortWrite(port, size, &value, 1); }

bool PciFixture::IrrHas(uint32_t vcpu, uint32_t vector)
{
    return (MonState.Emulate.Lapic[vcpu].Registers.IRR[vector / 32] >> (vector % 32)) & 1;
}

void PciFixture::ClearIrr(uint32_t vcpu)
{
    LOCALAPIC_STATE& apic = MonState.Emulate.Lapic[vcpu];
    for (uint32_t w = 0; w < 8; w++)
        apic.Registers.IRR[w] = 0;
    apic.bIrrPending = 0;
}
