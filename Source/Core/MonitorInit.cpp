// Monitor initialisation, the monitor-side first start and close.
#include "Core/MonitorInit.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Ca/Ziva.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/HostLink/Dpc.h"
#include "Core/Diag/Dumps.h"
#include "Core/Paging/EM64Paging.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/Guest/FastSysctl.h"
#include "Core/Guest/GuestHacks.h"
#include "Core/HostLink/HostCall.h"
#include "Core/HostLink/HostRet.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Guest/HyperV.h"
#include "Core/Guest/Kvm.h"
#include "Core/Diag/Log.h"
#include "Core/LowLevel.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/MonLinSpace.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/InterVcpuSignalState.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/MonitorStructures.h"
#include "Core/Paging/Paging.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Time/RealTime.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Diag/TestStat.h"
#include "Core/Time/TransitionTiming.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Time/VirtTime.h"
#include "Dbg/Debugger.h"
#include "Dbg/LoopEmu.h"
#include "Dc/Dc.h"
#include "Core/DescrTab/DescrTab.h"
#include "Core/Vcpu/FpuState.h"
#include "Core/DeviceCalls.h"
#include "Profiling/Profiler.h"
#include "Re/ReTranslator.h"
#include "Core/Pool/Dmm.h"
#include "Std/Runtime.h"
#include "Tests/MonTestMem.h"
#include "AtomicOps.h"

#define MON_SOURCE_FILE "Core\\MonitorInit"

namespace Mon {

namespace {

// The guest trap frame at the top of each monitor stack area, with room for
// the four slots of the virtual-8086 layout.
constexpr u32 GUEST_TRAP_FRAME_OFFSET = 0x3EF8;
// 33 slots of 8 bytes: 0x3EF8 + 264 = 0x4000, so the frame ends exactly 16 KB above the start of
// the stack area.
constexpr u32 GUEST_TRAP_FRAME_BYTES = 264;

// All 40 low bits are set, bit 20 among them, so masking an address with this does not wrap it at
// 1 MB.
constexpr u64 A20_ON_PHY_PAGE_ADDR_MASK = 0xFFFFFFFFFF;

// The outer hypervisor's answer when the monitor runs nested under one of
// its own kind.
constexpr u64 OUTER_HV_COMMAND = 7;
constexpr u64 OUTER_HV_QUERY = 24;
constexpr i32 OUTER_HV_NESTED = -25;

MonevDevice g_ClearPagesDevice;

void ClearPagesEvent(MonevDevice*) { PhyMemProcessClearPageQueue(); }

i32 SpaceSwitcherError()
{
    OutputToLog(0, "[InitMonitorStructures]\tSpace switcher initialization error");
    return -1;
}

// Records each VCPU's switcher page, its entry and its two contexts, after
// checking the sizes the host wrote against the layouts.
i32 InitSpaceSwitchers()
{
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        u8* page = static_cast<u8*>(MonBufGetAddr(SPACE_SWITCHER_MEMORY, v));
        g_apSpaceSwitcher[v] = page;
        const auto* header = reinterpret_cast<const HyperswitchHeader*>(page);
        // Checked before any offset in the header is used: with a different header layout, the
        // entry and context addresses computed below would be meaningless.
        if (header->uSize != HYPERSWITCH_HEADER_SIZE) {
            OutputToLog(0, "Sw: incorrect size of hyperswitch %u vs %u", (u32)header->uSize,
                        (u32)HYPERSWITCH_HEADER_SIZE);
            return SpaceSwitcherError();
        }
        g_auSwitcherEntry[v] = header->uCodeBase + header->uEntryOffset;
        auto* host = reinterpret_cast<HyperswitchHostContext*>(page + header->uHostContextOffset);
        auto* mon = reinterpret_cast<HyperswitchMonContext*>(page + header->uMonContextOffset);
        g_apHostContext[v] = host;
        g_apMonContext[v] = mon;
        // Both contexts carry their own size, so a host built with another layout is caught here,
        // before PrepareMonFirstTimeStart writes into the monitor context.
        if (mon->uSize != HYPERSWITCH_MON_CONTEXT_SIZE || host->uSize != HYPERSWITCH_HOST_CONTEXT_SIZE) {
            OutputToLog(0, "SW: Incorrect size of structures %u vs %u, %u vs %u", (u32)mon->uSize,
                        (u32)HYPERSWITCH_MON_CONTEXT_SIZE, (u32)host->uSize, (u32)HYPERSWITCH_HOST_CONTEXT_SIZE);
            return SpaceSwitcherError();
        }
    }
    return 0;
}

// The init steps after the state check: each failure unlocks the buffers.
u32 InitFailed(u32 result)
{
    // Hands the result back unchanged, so a caller can log its own message and return through this
    // in one statement.
    MonBufUnlockAll();
    return result;
}

// The host's entry for the clear-page queue, which first start requires.
void RegisterClearPagesDevice()
{
    u8* info = static_cast<u8*>(GetMonEventSharedInfo());
    // The area starts with a 16-bit entry count. A missing area counts as empty, and a count of
    // MONEV_MAX_DEVICES or more is not scanned; both end in the abort below.
    u16 count = info ? *reinterpret_cast<const u16*>(info) : 0;
    MonevDeviceDesc* found = nullptr;
    if (info && count < MONEV_MAX_DEVICES) {
        auto* entries = reinterpret_cast<MonevDeviceDesc*>(info + MONEV_SHARED_ENTRIES_OFFSET);
        for (u32 i = 0; i < count && !found; i++) {
            MonevDeviceDesc* e = &entries[i];
            if (e->uKind == MONEV_KIND_CLEAR_PAGES && e->uSubKind == MONEV_SUBKIND_CLEAR_PAGES &&
                e->uId == MONEV_ID_CLEAR_PAGES)
                found = e;
        }
    }
    if (!found)
        MON_ABORT("PANIC@26.29");
    // The registration call receives only the device and its handler, so the descriptor has to be
    // in the device beforehand.
    g_ClearPagesDevice.pDesc = found;
    MonevRegisterDevice(&g_ClearPagesDevice, ClearPagesEvent);
}

// Guests that hibernate badly are not offered hibernation by default.
u32 ReportHibernateDefault()
{
    u32 type = (u32)MonState.Param.iOsType;
    // Three types turn the default off outright; 0x80D does so only while g_bHvEnabled is set.
    // This is why the caller asks after HvInit has run.
    bool off = type == 0x80C || type == 0x80E || type == 0x80F || (type == 0x80D && g_bHvEnabled);
    return off ? 0 : 1;
}

} // namespace

// Brings up the monitor's memory first and then what lives in it. Returns 0 or the failing step's
// code and undoes nothing itself: HpcMonitorInit unlocks the buffers through InitFailed.
i32 InitMonitorStructures()
{
    MonInterVcpuSignal& signal = MonState.InterVcpuSignal;
    SpinLockInit(&signal.Lock, "&MonState.InterVcpuSignal.Lock @ Core\\MonitorInit:230");
    SpinLockInit(&signal.PauseLock, "&MonState.InterVcpuSignal.PauseLock @ Core\\MonitorInit:231");

    MonSystemState& system = MonState.System;
    system.bLineA20 = 1;
    system.uLineA20PhyPageAddrMask = A20_ON_PHY_PAGE_ADDR_MASK;
    // The same mask for page numbers, derived from the address mask so that the two cannot
    // disagree.
    system.uLineA20PhyPageIndexMask = (u32)(A20_ON_PHY_PAGE_ADDR_MASK >> PAGE_SHIFT);
    system.uResumeWord = 1;

    RegsVTableSelect();
    if (u32 r = HvtAllocBuffers()) {
        OutputToLog(0, "[InitMonitorStructures]\tHvtAllocBuffers failed");
        return (i32)r;
    }
    // Locking comes before mapping, because the mapping needs the host physical pages that locking
    // obtains.
    if (i32 r = MonBufLock()) {
        OutputToLog(0, "[InitMonitorStructures]\t Can't get host physical pages");
        return r;
    }
    if (i32 r = MonBufMapToHpc()) {
        OutputToLog(0, "[InitMonitorStructures] Can't MAP monitor buffers! base=%p %x", (void*)MonBase(), (u32)r);
        return r;
    }
    DpcInitQueues();
    // Here false means failure, unlike the steps around it, where a nonzero result does.
    if (!DmmInit()) {
        OutputToLog(0, "[DmmInit] failed");
        return -1;
    }
    TestStatInit();
    MonLinSpaceInit();
    MonPagingInit();
    PagingInit();
    if (i32 r = InitialMapping()) {
        OutputToLog(0, "[InitialMapping] failed");
        return r;
    }

    // Clears each VCPU's guest trap frame at the top of its stack area, so that no old memory
    // contents pass for guest registers, and points the VCPU at it.
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        u8* frame = static_cast<u8*>(MonBufGetAddr(MONITOR_STACK_MEMORY, v)) + GUEST_TRAP_FRAME_OFFSET;
        memset(frame, 0, GUEST_TRAP_FRAME_BYTES);
        MonState.Vcpu[v].pGuestFrame = reinterpret_cast<GuestSwitchStack*>(frame);
        MonState.Vcpu[v].uSmartAppBudget = SMART_APP_BUDGET;
    }
    // No message here, since SpaceSwitcherError has already logged the failure.
    if (i32 r = InitSpaceSwitchers())
        return r;
    if (!InitDescriptorsInfo()) {
        OutputToLog(0, "ERROR(!) InitDescriptorsInfo() failed");
        return -1;
    }

    LogInit();
    PrflInit();
    AppMessageInit();
    AsyncDevTableInit();
    MonState.SmpData.uMonitorState = MON_STATE_OPEN;
    HostRetInit();
    return 0;
}

// Runs the host's init request and returns 0 or an error code. It accepts only the open state, and
// a successful run leaves that state, so a second request is refused.
u32 HpcMonitorInit()
{
    auto* req = reinterpret_cast<HpcInitRequest*>(HpcGetParams());
    // Both values are copied out before uBusy is cleared, as the request block may be reused from
    // then on.
    u32 ipiVector = req->uIpiVector;
    u32 ipiShared = req->uIpiShared;
    req->uBusy = 0;

    u32 state = MonState.SmpData.uMonitorState;
    if (state != MON_STATE_OPEN) {
        OutputToLog(0, "[HpcMonitorInit] Incorrect monitor state = %x", state);
        // Returns directly rather than through InitFailed: this call has locked nothing yet, and
        // the buffers may belong to a monitor that is already initialised.
        return (u32)-1;
    }
    if (i32 r = InitMonitorStructures()) {
        OutputToLog(0, "[HpcMonitorInit]\tInitMonitorStructures failed! %x", (u32)r);
        return InitFailed((u32)r);
    }
    // Uses the switcher contexts and descriptor tables that InitMonitorStructures has just set up,
    // so the two calls cannot be swapped.
    if (PrepareMonFirstTimeStart() != 0) {
        OutputToLog(0, "[HpcMonitorInit]\tPrepareMonFirstTimeStart failed!");
        return InitFailed((u32)-1);
    }
    HvtInit();
    VirtTimeInit();
    RTimersInit();
    if (!IpiInit(ipiVector, ipiShared)) {
        OutputToLog(0, "Ipi initialization failed");
        return InitFailed((u32)-1);
    }
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++)
        AtomicWrite32(&MonState.pHypmonData->Vcpu[v].uRunState, VCPU_RUN_AT_HOST);
    // Set last, so a failure in any step above leaves the monitor without the initialised state.
    MonState.SmpData.uMonitorState = MON_STATE_INITIALISED;
    return 0;
}

// The part of initialisation that is left for the first start. A failed step aborts the monitor
// instead of returning an error, so the result is always 0.
u32 MonitorFirstStartInit()
{
    IpiMapHostApic();
    ProblemReportInit();
    PhyPageCacheInit();
    if (!PerfCountersInit())
        MON_ABORT("PANIC@32.8");
    if (!DcInit())
        MON_ABORT("PANIC@32.2");
    // No VCPU has started yet: nothing any of them records here is current.
    for (VCPU_EXEC_FLAGS& f : VcpuExecFlags) {
        f.uFlags = 0;
        f.uAsyncWork = 0;
    }

    GuestDrIsolationInit();
    MonitorDebuggerInit();
    GuestDebuggerInit();
    PpLockGuestMem();
    InitSysctlDescriptors();
    FastSysctlInit();
    PhyMemInit();
    AllDevicesInit();
    if (!GuestHacksInit())
        MON_ABORT("PANIC@32.5");
    if (!ZivaInit())
        MON_ABORT("PANIC@32.7");
    HvInit();
    KvmInit();
    LinPhysCacheResetAll();
    CpuUsageInit();
    // Each bitmap is prepared only when its own parameter is set; the two tests are independent.
    if (MonState.Param.bHvtSupport)
        HvtInitIoBitmap();
    if (MonState.Param.bSvmUsed)
        SvmInitMsrBitmap();
    CpuidInit();
    LoopEmuInit();

    g_ReTranslator.m_bReInitialized = 0;
    DpcInit(&g_ReTranslator.FlushDpc, ReFlushAllDpc, 0);
    RTimerInit(&g_ReTranslator.CneTimer, CneTimerCallback, 0, RTIMER_PERIODIC, "CneTimer");

    NotifyOuterHvState(VCPU_RUN_IN_MONITOR);
    // The answer is compared as a signed 32-bit value, so the upper half of a wider result does
    // not matter. Any other answer leaves g_bOuterHvSameKind as it was.
    if ((i32)RdpmcBackdoor(OUTER_HV_COMMAND, OUTER_HV_QUERY, 0, 0) == OUTER_HV_NESTED)
        g_bOuterHvSameKind = 1;
    MonTestMemRun();
    RegisterClearPagesDevice();
    // The computed default counts only when the system flag is not given; an explicit flag value
    // wins.
    MboxSetReportHibernate(SystemFlagGetU32("kernel.report_hibernate", ReportHibernateDefault()));
    return 0;
}

// Closes the users of the buffers first, then unlocks the buffers, and clears the pointers to them
// last. Unlocking earlier would let a closing step touch memory already given back.
u32 HpcMonitorClose()
{
    DevicesClose();
    TestStatClose();
    PrflClose();
    HvtFreeBuffers();
    PhyMemManShutdown();
    MonBufUnlockAll();
    // The buffers went back to the host: nothing may point into them.
    memset(&g_MonBufPtrs, 0, sizeof g_MonBufPtrs);
    return 0;
}

} // namespace Mon
