// The phase callbacks of the main table, and the check that an image was
// made of a machine of this shape.
#include "Core/Sare/SareTune.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/HostLink/CheckAsyncState.h"
#include "Core/Diag/Diag.h"
#include "Core/MonitorState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Sare/SareCpu.h"
#include "Core/Sare/SareItem.h"
#include "AtomicOps.h"

#define MON_SOURCE_FILE "Core\\SerializationSystems"

namespace Mon {

u32 TuneMonitorBeforeSuspend()
{
    RegsVTableSaveAll();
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

} // namespace

const SareItem g_MonState_Sys[] = {
    SARE_START(g_MonState_Sys, nullptr, 0),
    SareSubSystem("g_MonState_System_Sys", g_MonState_System_Sys),
    SARE_END(g_MonState_Sys),
};
static_assert(SareRecordCount(g_MonState_Sys) == SARE_MONSTATE_SYS_RECORDS);

} // namespace Mon
