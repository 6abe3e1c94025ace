#include "mainboard/PciMachine.h"

#include "Core/HostLink/Dpc.h"
#include "Core/Time/VirtTime.h"
#include "Platform.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"

using namespace Mon;

void PciMachine::SetUp()
{
    GuestMachine::SetUp();
    DpcInitQueues();
    VirtTimeInit();
    MonState.SmpData.uVcpuCount = 1;
    tsc_ = 1ull << 36;
    Plat::TscSetVirtual(tsc_);
    PciBoardStart(board_);
}

void PciMachine::TearDown()
{
    PciBoardStop();
    Plat::TscUseReal();
    GuestMachine::TearDown();
}

void PciMachine::Advance(uint64_t usec)
{
    tsc_ += usec * (kTscHz / 1000000);
    Plat::TscSetVirtual(tsc_);
}
