// The two top levels of the descriptor tree. Positions are the image's
// keys: records are only appended, a removed one leaves a placeholder.
#include "Core/Sare/SareTables.h"
#include "Diag.h"
#include "Core/Guest/GuestSare.h"
#include "Core/Sare/SareCpu.h"
#include "Core/Sare/SareObsolete.h"
#include "Core/Sare/SareTimer.h"
#include "Core/Sare/SareTune.h"
#include "Core/DeviceCalls.h"

#define MON_SOURCE_FILE "Core\\Sare\\SareTables"

namespace Mon {

SareSnapshot g_Snapshot = {.uVersionSoft = SARE_VERSION_SOFT, .uVersionHard = SARE_VERSION_HARD};

bool SareImageVersionKnown(u32 hardVersion) { return hardVersion == SARE_VERSION_HARD; }

namespace {

// Runs once the versions are in, before anything else of the image loads.
u32 ServiceSubSystemLoaded(u32, void*, u32)
{
    if (SareImageVersionKnown(g_Snapshot.m_iSavFileVersionHard))
        return 1;
    OutputToLog(0, "Unknown state image version 0x%x.0x%x", g_Snapshot.m_iSavFileVersionHard,
                g_Snapshot.m_iSavFileVersionSoft);
    return 0;
}

const SareItem g_ServiceSubSystem[] = {
    SARE_START_CHECKED(g_ServiceSubSystem, nullptr, 0, ServiceSubSystemLoaded),
    SareField("g_Snapshot.m_iSavFileVersionSoft", &g_Snapshot.m_iSavFileVersionSoft, 4),
    SareField("g_Snapshot.m_iSavFileVersionHard", &g_Snapshot.m_iSavFileVersionHard, 4),
    SarePlaceholder(),
    SarePlaceholder(),
    SareField("g_Snapshot.m_bInvalidStatePossible", &g_Snapshot.m_bInvalidStatePossible, 4),
    SARE_END(g_ServiceSubSystem),
};


const SareItem g_MainMonSubSystems[] = {
    SARE_START(g_MainMonSubSystems, nullptr, 0),
    SareSubSystem("g_ServiceSubSystem", g_ServiceSubSystem),
    SareSubSystemOf("g_Emulate_Cpu", g_Emulate_Cpu, SARE_EMULATE_CPU_RECORDS),
    SareSubSystemOf("g_MonState_Sys", g_MonState_Sys, SARE_MONSTATE_SYS_RECORDS),
    SareSubSystemOf("g_SystemTimersSys", g_SystemTimersSys, SARE_SYSTEM_TIMERS_RECORDS),
    SarePlaceholder(),
    SareSubSystemOf("g_Emulate_StorageSys", g_Emulate_StorageSys, SARE_STORAGE_RECORDS),
    SarePlaceholder(),
    SarePlaceholder(),
    SarePlaceholder("g_MonState_Sys_not_resume"),
    SarePlaceholder("g_MonitorBufferSubSystem"),
    SareSubSystemOf("g_HvState_Sys", g_HvState_Sys, HV_SARE_RECORDS),
    SareSubSystemOf("g_Vtd_Sys", g_Vtd_Sys, SARE_VTD_SYS_RECORDS),
    SarePlaceholder("g_Emulate_Ahci_old"),
    SareSubSystemOf("g_Emulate_Ahci", g_Emulate_Ahci, SARE_AHCI_RECORDS),
    SareSubSystemOf("g_Emulate_VirtioBalloon", g_Emulate_VirtioBalloon, SARE_BALLOON_RECORDS),
    SareSubSystemOf("g_Kvm_Sys", g_Kvm_Sys, KVM_SARE_RECORDS),
    SareSubSystemOf("g_Emulate_LsiIoc", g_Emulate_LsiIoc, SARE_LSI_RECORDS),
    SareCallbackItem("TuneMonitorBeforeSuspend", TuneMonitorBeforeSuspend, SARE_PHASE_BEFORE_SUSPEND),
    SareCallbackItem("TuneMonitorBeforeResume", TuneMonitorBeforeResume, SARE_PHASE_BEFORE_RESUME),
    SareCallbackItem("TuneMonitorAfterResume", TuneMonitorAfterResume, SARE_PHASE_AFTER_RESUME),
    SareSubSystemOf("g_SaReObsoleteStuff", g_SaReObsoleteStuff, SARE_OBSOLETE_RECORDS),
    SARE_END(g_MainMonSubSystems),
};

} // namespace

const SareItem g_SuspendMonSys[] = {
    SARE_START(g_SuspendMonSys, nullptr, 0),
    SareSubSystem("g_MainMonSubSystems", g_MainMonSubSystems),
    SARE_END(g_SuspendMonSys),
};

} // namespace Mon
