#include "mainboard/PciFixture.h"

#include <cstring>

#include <gtest/gtest.h>

#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/HostRet.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pic.h"
#include "support/BufferHost.h"
#include "support/TestLapic.h"
#include "Core/MonStateRecord.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/MonitorMiscState.h"

using namespace Mon;

void PciFixture::StartBoard(const Board& board)
{
    TestHost::InstallPagePool(4096);
    Guest guest;
    guest.vcpus = 2;
    guest.settings = board.settings;
    guest.extraPages = board.videoPages;
    // Each of the configuration window's 4096 pages takes a handler record
    // from the pool.
    if (board.window)
        guest.poolPages = 1024;
    Start(guest);
    // VCPU 1 has no thread: it waits at the host, so that TLB flushes do
    // not wait for it.
    MonState.pHypmonData->Vcpu[1].uRunState = VCPU_RUN_AT_HOST;
    // A low pool queues its refill.
    DpcInitQueues();
    TestLapic::Clear();
    TestLapic::StartUp(2);
    for (uint32_t v = 0; v < 2; v++) {
        uint32_t svr = 0;
        APICRead(v, XAPIC_SVR, &svr, 4, nullptr);
        svr |= APIC_SVR_ENABLE;
        ASSERT_EQ(APICWrite(v, XAPIC_SVR, &svr, 4, nullptr), APIC_STATUS_OK);
        ClearIrr(v);
    }
    PciBoardStart(board);
}

void PciFixture::TearDown()
{
    PciBoardStop();
    TestLapic::Clear();
    for (uint32_t v = 0; v < MAX_VCPUS; v++) {
        MonState.System.Vcpu[v].bInterruptRequest = 0;
        MonState.System.Vcpu[v].uReqFlags = 0;
    }
    PhyMemFixture::TearDown();
}

uint32_t PciFixture::WindowRead(uint32_t bdf, uint32_t offset, uint32_t size)
{
    uint32_t value = 0;
    PCIeMemRead(WindowAddress(bdf, offset), size, &value, nullptr);
    return value;
}

void PciFixture::WindowWrite(uint32_t bdf, uint32_t offset, uint32_t value, uint32_t size)
{
    PCIeMemWrite(WindowAddress(bdf, offset), size, &value, nullptr);
}

