/*
 * Brings the local APIC records up through the monitor's own APICInit and clears them again, so a
 * test can use them without a full start.
 */
#include "support/TestLapic.h"

#include "Core/MonStateShare.h"
#include "Core/MonitorOpen.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Emulation/Cpu-64/Apic.h"
#include "support/Saved.h"
#include "Core/Time/VirtTime.h"

namespace TestLapic {

using namespace Mon;

void StartUp(uint32_t count)
{
    // These three go back to their old values when the function returns.
    Saved<u32> vcpus(MonState.SmpData.uVcpuCount);
    Saved<u32> flags(MonState.Param.uPlatformFlags);
    Saved<u32> mpState0(MonStateShare[0].uVcpuMpState);
    MonState.SmpData.uVcpuCount = count;
    MonState.Param.uPlatformFlags &= ~PLATFORM_FLAG_X2APIC;
    APICInit();
}

void Clear()
{
    for (LOCALAPIC_STATE& apic : g_Lapic) {
        // Unlinked first: wiping a queued timer would break the list it is in.
        if (TimerIsQueued(&apic.Timer))
            StopTimer(&apic.Timer);
        apic = {};
    }
    for (u32 v = 0; v < MAX_VCPUS; v++) {
        StartupSignalMask[v] = 0;
        MonStateShare[v].uTpr = MonStateShare[v].uTprThreshold = 0;
    }
}

} // namespace TestLapic
