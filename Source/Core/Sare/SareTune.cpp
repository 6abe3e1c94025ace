// The phase callbacks of the main table, and the check that an image was
// made of a machine of this shape.
#include "Core/Sare/SareTune.h"
#include "Ca/Ziva.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/HostLink/CheckAsyncState.h"
#include "Diag.h"
#include "Core/Guest/HyperV.h"
#include "Core/Guest/FastSysctl.h"
#include "Core/Guest/GuestSare.h"
#include "Core/Guest/Kvm.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Time/TscState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Sare/SareCpu.h"
#include "Core/Sare/SareItem.h"
#include "Core/Sare/SareObsolete.h"
#include "Core/Sare/SareTables.h"
#include "Core/MonitorMisc.h"
#include "Core/Time/Tsc.h"
#include "AtomicOps.h"
#include <stddef.h>

#define MON_SOURCE_FILE "Core\\SerializationSystems"

namespace Mon {

u32 TuneMonitorBeforeSuspend()
{
    RegsVTableSaveAll();
    TscFoldNativeBeforeSuspend();
    KvmBeforeSuspend();
    ZivaUnpatchBeforeSuspend();
    HvRefTscBeforeSuspend();
    return 0;
}

u32 TuneMonitorBeforeResume()
{
    for (SareCpuSnapshot& s : g_SareCpuSnapshot)
        s = {};
    g_SareCpuSnapshotLoaded = 0;
    return 0;
}

u32 TuneMonitorAfterResume()
{
    // An image without a running VCPU's registers cannot go on.
    if (!SareCpuContextsComplete())
        return 1;
    SareRestoreVcpuContexts();
    RegsVTableRestoreAll();
    KvmAfterResume();
    ZivaCheckAfterResume();
    HvRefTscAfterResume();
    if (g_Snapshot.m_iSavFileVersionSoft == SARE_SOFT_WIN64_DEADLINE)
        g_ZivaState.CaWin64_uPatchDeadline = SARE_WIN64_RESUMED_DEADLINE;
    if (volatile u64* events = AsyncEventWord())
        AtomicAnd64(events, ~(ASYNC_EVENT_SAVE | ASYNC_EVENT_PROBLEM_REPORT | ASYNC_EVENT_PAUSE_NO_FLUSH |
                              ASYNC_EVENT_STOP));
    return 0;
}

namespace {

// What the image says of the machine it was made of.
struct MachineShape {
    u32 uVcpuCount;
    u32 uGuestMemPages;
};
// The words the table saves and loads.
MachineShape g_SavedShape;

u32 ShapeLoaded(u32, void*, u32)
{
    const MachineShape& s = g_SavedShape;
    if (s.uVcpuCount == MonState.SmpData.uVcpuCount && s.uGuestMemPages == MonState.Param.uGuestMemPages)
        return 1;
    OutputToLog(0, "The state image is of a machine with %u VCPUs and 0x%x pages of RAM, this one has %u and 0x%x",
                s.uVcpuCount, s.uGuestMemPages, MonState.SmpData.uVcpuCount, MonState.Param.uGuestMemPages);
    return 0;
}

// The live words into the record the table saves.
u32 ShapeSaving()
{
    g_SavedShape = {MonState.SmpData.uVcpuCount, MonState.Param.uGuestMemPages};
    return 0;
}

const SareItem g_MonState_System_Sys[] = {
    SARE_START_CHECKED(g_MonState_System_Sys, nullptr, 0, ShapeLoaded),
    SareField("MonState.SmpData.uVcpuCount", &g_SavedShape.uVcpuCount, 4),
    SareField("MonState.Param.uGuestMemPages", &g_SavedShape.uGuestMemPages, 4),
    SareCallbackItem("SareMachineShapeBeforeSuspend", ShapeSaving, SARE_PHASE_BEFORE_SUSPEND),
    SARE_END(g_MonState_System_Sys),
};

// The A20 line as the image holds it; set through its setter after the
// load, which also drops what was translated under the other wrap.
u32 g_SavedLineA20;

u32 LineA20Saving()
{
    g_SavedLineA20 = MonState.System.bLineA20;
    return 0;
}

u32 LineA20AfterResume()
{
    SetLineA20(g_SavedLineA20 ? 1 : 0);
    return 0;
}

const SareItem g_MonState_System_A20[] = {
    SARE_START(g_MonState_System_A20, nullptr, 0),
    SareCallbackItem("SareLineA20BeforeSuspend", LineA20Saving, SARE_PHASE_BEFORE_SUSPEND),
    SareField("MonState.System.bLineA20", &g_SavedLineA20, 4),
    SareCallbackItem("SareLineA20AfterResume", LineA20AfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_MonState_System_A20),
};

template <typename T> T* PerVcpu(T* records, u32 index)
{
    return index < MonState.SmpData.uVcpuCount && index < MAX_VCPUS ? &records[index] : nullptr;
}
void* GetVcpuMonitorState(u32 index) { return PerVcpu(MonState.Vcpu, index); }
void* GetSystemVcpu(u32 index) { return PerVcpu(MonState.System.Vcpu, index); }

// A VCPU's requests not yet taken (NMI, INIT, STARTUP with its vector, an
// interrupt): the devices that raised them are not asked again after the
// load. Its asynchronous flag travels with its registers.
const SareItem g_MonState_System_Vcpu_0[] = {
    SARE_START(g_MonState_System_Vcpu_0, nullptr, 0),
    SARE_MEMBER(SYSTEM_VCPU, uReqFlags),
    SARE_MEMBER(SYSTEM_VCPU, bInterruptRequest),
    SARE_MEMBER(SYSTEM_VCPU, StartupVector),
    SARE_END(g_MonState_System_Vcpu_0),
};
SARE_ARRAY_ELEMENT_TABLE(g_MonState_System_Vcpu_0);
void* GetTscVcpu(u32 index) { return PerVcpu(MonState.Tsc.Vcpu, index); }

// The guest's MSRs (the SYSENTER and kernel GS words are copied from and to
// the live registers around the walks) and its XCR0.
const SareItem g_MonState_Vcpu_0_MsrState[] = {
    SARE_START(g_MonState_Vcpu_0_MsrState, nullptr, 0),
    SareClassField("VCPU_MONITOR_STATE::MsrState.Guest", offsetof(VCPU_MONITOR_STATE, MsrState.Guest),
                   sizeof(GUEST_MSR_STORE)),
    SareClassField("VCPU_MONITOR_STATE::XcrState.Guest.XFEATURE_ENABLED_MASK",
                   offsetof(VCPU_MONITOR_STATE, XcrState.Guest.XFEATURE_ENABLED_MASK), 8),
    SARE_END(g_MonState_Vcpu_0_MsrState),
};
SARE_ARRAY_ELEMENT_TABLE(g_MonState_Vcpu_0_MsrState);

// The emulated guest TSC: its base moves with virtual time, which the image
// carries, and each VCPU's offset from it.
const SareItem g_MonState_System_TscVcpu_0[] = {
    SARE_START(g_MonState_System_TscVcpu_0, nullptr, 0),
    SARE_MEMBER(TSC_VCPU, EmTscOffset),
    SARE_END(g_MonState_System_TscVcpu_0),
};
SARE_ARRAY_ELEMENT_TABLE(g_MonState_System_TscVcpu_0);

const SareItem g_MonState_Tsc[] = {
    SARE_START(g_MonState_Tsc, &MonState.Tsc, fSubSysBase),
    SARE_MEMBER(TscState, EmGuestTsc),
    SARE_MEMBER(TscState, u64MaxGuestTSC),
    SARE_MEMBER(TscState, aEmTsc),
    SARE_MEMBER(TscState, u64LastRdtsc),
    SareArray("g_MonState_System_TscVcpu_0", g_MonState_System_TscVcpu_0_array_element, MAX_VCPUS,
              sizeof(TSC_VCPU), fArrSysPtrOpt, 0, GetTscVcpu),
    SARE_END(g_MonState_Tsc),
};

} // namespace

const SareItem g_MonState_Sys[] = {
    SARE_START(g_MonState_Sys, nullptr, 0),
    SareSubSystem("g_MonState_System_Sys", g_MonState_System_Sys),
    SareArray("g_MonState_Vcpu_0_MsrState", g_MonState_Vcpu_0_MsrState_array_element, MAX_VCPUS,
              sizeof(VCPU_MONITOR_STATE), fArrSysPtrOpt, 0, GetVcpuMonitorState),
    SareSubSystem("g_MonState_Tsc", g_MonState_Tsc),
    SareSubSystem("g_MonState_System_A20", g_MonState_System_A20),
    SareArray("g_MonState_System_Vcpu_0", g_MonState_System_Vcpu_0_array_element, MAX_VCPUS, sizeof(SYSTEM_VCPU),
              fArrSysPtrOpt, 0, GetSystemVcpu),
    SareSubSystemOf("g_MonState_GuestHacks", g_MonState_GuestHacks, GUEST_HACKS_SARE_RECORDS),
    SareField("MonState.Sysctl.bFastModeActive", &g_FastSysctl.bFastModeActive, 4),
    SareArray("g_FastSysPatched", g_FastSysPatched_Element_array_element, FAST_SYSCTL_CELLS, sizeof(SYSCTL_PATCHED),
              fArrSysPtrOpt, 0, GetFastSysPatched),
    SareCallbackItem("FastSysctlBeforeSuspend", FastSysctlBeforeSuspend, SARE_PHASE_BEFORE_SUSPEND),
    SareCallbackItem("FastSysctlAfterResume", FastSysctlAfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_MonState_Sys),
};
static_assert(SareRecordCount(g_MonState_Sys) == SARE_MONSTATE_SYS_RECORDS);

} // namespace Mon
