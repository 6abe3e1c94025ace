#include "support/GuestBoard.h"

#include "Emulation/Mainboard/CmosRow.h"
#include "Emulation/Mainboard/PitRow.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/PicRow.h"
#include "Core/HostLink/Dpc.h"
#include "Core/Time/Tsc.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Cmos.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pic.h"
#include "Emulation/Mainboard/Pit.h"
#include "support/TestLapic.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "Emulation/Mainboard/CmosState.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/MonParam.h"
#include "Core/MonitorOpenState.h"

using namespace Mon;

void GuestBoard::Start(const Options& options)
{
    options_ = options;
    DpcInitQueues();
    VirtTimeInit();
    MonState.SystemTimers.LastSysTime = GetSystemTime(nullptr);
    InitTimer(&keepAlive_, [](u64, u64) { return 0u; }, 0, 0, "KeepAlive");
    StartTimer(&keepAlive_, 1000000, SYSTIMER_PERIODIC);
    IoPortTableReset();
    DevIrqLinesReset();
    if (options.lapic) {
        MonState.Param.uBusSpeed = 100;
        MonState.Param.uPlatformFlags |= PLATFORM_FLAG_X2APIC;
        APICInit();
    }
    DeviceStart(PIC_ROW);
    IOAPICInit();
    DeviceStart(PIT_ROW);
    if (options.cmos) {
        DeviceClaimPorts(CMOS_ROW);
        CmosInit();
    }
    DebugPort::Claim(options.checkPort);
}

void GuestBoard::Stop()
{
    for (PIT_CHANNEL& ch : g_PitState.aPitChannel)
        StopTimer(&ch.PitTimer);
    StopTimer(&keepAlive_);
    if (options_.lapic)
        TestLapic::Clear();
    DebugPort::Release(options_.checkPort);
    IoPortTableReset();
    DevIrqLinesReset();
    g_PitState = {};
    g_PicState = {};
    g_IoApicState = {};
    if (options_.cmos)
        g_CmosState = {};
}
