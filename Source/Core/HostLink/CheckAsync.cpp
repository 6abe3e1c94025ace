// Asynchronous event processing: the event word, the monitor devices'
// events, the halt loop, the service tick and the CPU-usage sampling.
#include "Core/HostLink/CheckAsync.h"
#include "Core/Vcpu/ApicCalls.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/Dpc.h"
#include "Core/Guest/GuestHacks.h"
#include "Core/Vcpu/InterVcpuSignal.h"
#include "Core/Diag/IrqOff.h"
#include "Core/Diag/Log.h"
#include "Core/Migrate.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/HostLink/CheckAsyncState.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Time/TscState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/HostLink/AppCallState.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Sare/Sare.h"
#include "Core/Sare/SareTables.h"
#include "Core/Diag/TestStat.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/TimerDeadline.h"
#include "Core/Time/Tsc.h"
#include "Core/Time/VirtTime.h"
#include "Core/Time/Watchdog.h"
#include "Core/PhysMem/Ws.h"
#include "Dbg/Debugger.h"
#include "Dbg/GuestDebugger.h"
#include "Core/DeviceCalls.h"
#include "AtomicOps.h"
#include "Hw.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonitorMisc.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Time/RealTime.h"

#define MON_SOURCE_FILE "Core\\CheckAsync"

namespace Mon {

namespace {

constexpr u32 HALT_REQUESTS = DEBUG_FLAGS_HALT | DEBUG_FLAGS_HALT_ONE_PASS;
constexpr u32 HACK_ZERO_PAGE_BITS = HACK_PARAM_ZPT_WRITE | HACK_PARAM_ZPT_READ;
constexpr u32 NET_POLL_PERIOD_USEC = 15000;
constexpr u32 CLOCK_BACK_USEC = 10;

constexpr u32 CPU_USAGE_PERIOD_USEC = 0x100000;
constexpr u32 CPU_USAGE_SAMPLED = 0xFFFFFFFF;
constexpr u64 CPU_USAGE_MIN_SHARE = 100;

constexpr u32 IRQ_FREE = 0xFFFFFFFF;

u8* AsyncArea() { return static_cast<u8*>(g_MonBufPtrs.pAsync); }

AsyncEventsState& State() { return MonState.AsyncEvents; }

// The host's monitor-event information: its device count, bounded by the
// bitmaps that hold one bit per device.
u32 MonevDeviceCount()
{
    const u8* info = static_cast<const u8*>(GetMonEventSharedInfo());
    u32 n = info ? *reinterpret_cast<const volatile u16*>(info) : 0;
    return n < MONEV_MAX_DEVICES ? n : MONEV_MAX_DEVICES;
}

void RunDpcQueues(u32 vcpu)
{
    if (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_BLOCKING_DPC)
        DpcProcessBlocking();
    if (AtomicRead32(&VcpuExecFlags[vcpu].uAsyncWork) & VCPU_ASYNC_DPC)
        DpcProcessQueue();
}

// Accounts the time since the VCPU's last transition stamp into one of its
// accumulators and counters, and moves the stamp.
void AccountMonitorTime(u32 vcpu, const char* region, u64* accumulator, PerfCounter* counter)
{
    IrqOffRegion r;
    IrqOffRegionBegin(&r, region, __LINE__);
    MON_STATE_SHARE* share = &MonStateShare[vcpu];
    u32 now = (u32)HwReadTsc();
    u32 d = now - share->TscLastStamp;
    share->TscLastStamp = now;
    AtomicAdd64(accumulator, d);
    PerfCountAdd(counter, d);
    IrqOffRegionEnd(&r);
}

bool HaltWaitDone(u32 vcpu)
{
    return PeekPendingInterrupt(vcpu) >= 0 || AtomicRead32(&MonState.System.Vcpu[vcpu].uReqFlags) ||
           (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_VCPU_SIGNAL);
}

} // namespace

volatile u64* AsyncEventWord()
{
    u8* area = AsyncArea();
    return area ? reinterpret_cast<volatile u64*>(area + ASYNC_EVENT_WORD_OFFSET) : nullptr;
}

volatile u8* MonevPendingByte(u32 vcpu)
{
    u8* area = AsyncArea();
    return area ? area + ASYNC_MONEV_PENDING_OFFSET + vcpu : nullptr;
}

volatile u32* MonevBitmap(u32 vcpu)
{
    u8* area = AsyncArea();
    return area ? reinterpret_cast<volatile u32*>(area + ASYNC_MONEV_BITMAP_OFFSET) + MONEV_BITMAP_WORDS * vcpu : nullptr;
}


u32 CheckAsyncEvents(u32 vcpu)
{
    if (MonHackParam() & HACK_PARAM_WORKAROUND_BITS)
        GuestHacksControlStackScan();
    if (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_VCPU_SIGNAL)
        InterVcpuSignalProcess();
    const u32 c = GetCurrentVcpuNumber();
    APICCheckAssistEoi(c);
    if (MonState.Param.uVtdParam)
        VTdSetIntRequest();
    AsyncEventDispatch();
    IrqProcessPerCpu(c);
    ServiceRTimers();
    GetTimeUsec(0);

    SYSTEM_VCPU* sys = &MonState.System.Vcpu[vcpu];
    if (sys->bAsyncFlag || AtomicRead32(&sys->bInterruptRequest) || AtomicRead32(&sys->uReqFlags)) {
        EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[c];
        SYSTEM_VCPU* own = &MonState.System.Vcpu[c];
        if (cpu->uDebugFlags & HALT_REQUESTS)
            VcpuHaltWait();
        if (AtomicRead32(&own->uReqFlags) & VCPU_REQ_INIT)
            HandleInitRequest(c);
        if (cpu->uDebugFlags & DEBUG_FLAGS_DB_MASK)
            DeliverPendingDebugTrap(c);
        if (cpu->uDebugFlags == 0)
            own->bAsyncFlag = 0;
        if (AtomicRead32(&own->uReqFlags) & VCPU_REQ_NMI)
            DeliverPendingNmi(c);
        if (AtomicRead32(&own->bInterruptRequest))
            DeliverPendingInterrupts(c);
    }

    if (AtomicRead32(&MonState.SystemTimers.uWatchdogMask))
        WatchdogWaitForStalledVcpus(vcpu);
    if (MonState.SystemTimers.bWatchdogEnabled)
        WatchdogVcpuStop(vcpu);
    return 0;
}

u32 AsyncEventDispatch()
{
    volatile u64* events = AsyncEventWord();
    if (!events)
        return 0;
    u64 word = AtomicRead64(events);
    if (word == 0)
        return 0;
    u64 old = word;
    for (;;) {
        u64 found = AtomicCmpXchg64(events, old, old & ASYNC_EVENT_KEPT);
        if (found == old)
            break;
        old = found;
    }
    if (old == 0)
        return 0;
    const u32 c = GetCurrentVcpuNumber();
    PerfCountInc(PerfVcpu(c).pIntIrqProcess);
    // A host device writes its DMA's bytes, then reports the protected pages
    // among them, then posts its completion: the pages' owners hear of the
    // change before the device's completion runs.
    if (c == 0)
        PhyMemProcessClearPageQueue();

    if (old & ASYNC_EVENT_MON_DEBUGGER) {
        if (DebuggerWantsBreak(MonitorDebugger, AtomicRead64(events)) &&
            AtomicCmpXchg32(&MonitorDebugger.InterruptBreak[c], 0, 1) == 0)
            HwBreakpoint();
    }
    if (old & ASYNC_EVENT_GUEST_DEBUGGER)
        GuestDebuggerCheck(c);

    DevicesDispatchEvents(old, DEVICE_EVENTS_BEFORE_SUSPEND);

    if (old & ASYNC_EVENT_STOP)
        SendStopGuestExec(1);
    // The VCPU stays here while the host suspends the machine: paused, or
    // writing the state image for the host. A machine reset keeps nothing
    // of the VCPU's state, so it waits for no armed event.
    while (AtomicRead64(events) & ASYNC_EVENT_SUSPEND) {
        u64 now = AtomicRead64(events);
        if (!(now & ASYNC_EVENT_SAVE) &&
            (MachineResetMarked() || CheckConditionForSave()))
            VcpuPauseRendezvous((u32)old);
        if (AtomicRead64(events) & ASYNC_EVENT_STOP)
            SendStopGuestExec(1);
        // One VCPU takes the save request; the others pause again meanwhile.
        if (AtomicAnd64(events, ~ASYNC_EVENT_SAVE) & ASYNC_EVENT_SAVE)
            SareSaveMonitorState(&g_Snapshot.uHostFlags);
    }

    if (old & ASYNC_EVENT_MIGRATE_PAGES)
        MigratePages();
    if (old & ASYNC_EVENT_WS_SHRINK)
        WsCheckForChanges();
    DevicesDispatchEvents(old, DEVICE_EVENTS_AFTER_SUSPEND);
    if (AtomicRead64(events) & ASYNC_EVENT_FREEZE)
        SendFreezeRequest(c);
    return 1;
}

u32 IrqProcessPerCpu(u32 vcpu)
{
    volatile u8* pending = MonevPendingByte(vcpu);
    if (!pending || AtomicRead8(pending) == 0)
        return 0;
    if (AtomicAnd8(pending, 0) == 0)
        MON_ABORT("IrqProcessPerCpu(): unexpected zero event");
    volatile u32* bitmap = MonevBitmap(vcpu);
    const u32 n = MonevDeviceCount();
    for (u32 i = 0; i < (n + 31) / 32; i++) {
        if (AtomicRead32(&bitmap[i]) == 0)
            continue;
        u32 bits = AtomicXchg32(&bitmap[i], 0);
        if (bits == 0)
            MON_ABORT("IrqProcessPerCpu(): unexpected zero event");
        for (; bits; bits &= bits - 1) {
            u32 index = 32 * i + (u32)__builtin_ctz(bits);
            if (index >= n)
                break;
            // A bit the host set for an index no device registered has no
            // callback to run.
            MonevDevice* dev = State().MonevDevices[index];
            if (!dev || !dev->pfnCallback) {
                State().auMonevUnregisteredEvents[vcpu]++;
                continue;
            }
            dev->pfnCallback(dev);
        }
    }
    return 1;
}

void VcpuHaltWait()
{
    const u32 v = GetCurrentVcpuNumber();
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[v];
    SYSTEM_VCPU* sys = &MonState.System.Vcpu[v];
    const bool oneShot = (cpu->uDebugFlags & DEBUG_FLAGS_HALT_ONE_PASS) != 0;
    if (PeekPendingInterrupt(v) < 0 && AtomicRead32(&sys->uReqFlags) == 0)
        GetTimeUsec(2);

    if (!HaltWaitDone(v)) {
        NetStopPollTimer();
        u64 t0 = GetSystemTime(nullptr);
        while (PeekPendingInterrupt(v) < 0) {
            if (AtomicRead32(&sys->uReqFlags) || (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_VCPU_SIGNAL))
                break;
            PerfCountInc(PerfVcpu(v).pMonArtloopHalt);
            WsProcessScanRequest();
            RunDpcQueues(v);
            // A halted VCPU holds no pointer into the guest-memory range
            // table either.
            PhyMemQuiescentPoint();

            u64 t = GetSystemTime(nullptr);
            if (t != t0) {
                TSC_VCPU& tsc = MonState.Tsc.Vcpu[v];
                TscAddGuestWork(&tsc, UsecToTsc(t > t0 ? t - t0 : CLOCK_BACK_USEC));
                ServiceRTimers();
                GetTimeUsec(2);
                t0 = t;
            }
            if (HaltWaitDone(v))
                break;

            GuestDebuggerCheck(v);
            NetDevKickAsyncAll();
            APICCheckAssistEoi(v);

            u32 worked = MonState.Param.uVtdParam ? VTdSetIntRequest() : 0;
            worked += AsyncEventDispatch();
            worked += IrqProcessPerCpu(v);
            if (worked || EhcPollSchedule())
                continue;

            if (AtomicRead32(&MonState.SystemTimers.uWatchdogMask)) {
                WatchdogWaitForStalledVcpus(v);
                continue;
            }
            const u64 d = HaltSleepDeadline(v, t0);
            if (d > MonState.SystemTimers.uHaltMicrosecIgnore) {
                HypmonData* h = MonState.pHypmonData;
                AtomicOr32(&h->uHaltedMask, 1u << v);
                if (!HaltWaitDone(v))
                    SendHaltRequest(d < 0xFFFFFFFF ? (u32)d : 0xFFFFFFFF);
                AtomicAnd32(&h->uHaltedMask, ~(1u << v));
            }
            if (oneShot)
                break;
        }
        RunDpcQueues(v);
        NetStartPollTimer(NET_POLL_PERIOD_USEC);
    }

    if (AtomicRead32(&sys->uReqFlags) & VCPU_REQ_MONITOR_WAKE)
        AtomicAnd32(&sys->uReqFlags, ~VCPU_REQ_MONITOR_WAKE);
    ClearHaltRequest(v);
    cpu->uDebugFlags &= ~HALT_REQUESTS;
}

void SetHaltRequest(u32 vcpu, u32 bits)
{
    MonState.Emulate.Cpu[vcpu].uDebugFlags |= bits;
    MonState.System.Vcpu[vcpu].bAsyncFlag = 1;
    AccountMonitorTime(vcpu, "SetHaltRequest", &MonStateShare[vcpu].TscMonitor, PerfVcpu(vcpu).pTscMon);
}

void ClearHaltRequest(u32 vcpu)
{
    AccountMonitorTime(vcpu, "ClearHaltRequest", &MonStateShare[vcpu].TscMonitorHlt, PerfVcpu(vcpu).pTscMonHlt);
}

i32 MonevRegisterDevice(MonevDevice* dev, MonevCallback callback)
{
    const MonevDeviceDesc* desc = dev->pDesc;
    const u32 i = desc->monev_index;
    // The index comes from the host's shared information: one beyond the
    // bitmaps would reach past them.
    if (i >= MONEV_MAX_DEVICES) {
        OutputToLog(0,
                    "[MonevRegisterDevice] monev_index %u of device %d %d %d is beyond the %u monitor devices; "
                    "not registered",
                    i, desc->uKind, desc->uSubKind, desc->uId, MONEV_MAX_DEVICES);
        return -1;
    }
    if (const MonevDevice* registered = State().MonevDevices[i]) {
        const MonevDeviceDesc* r = registered->pDesc;
        MON_ABORT("Monitor Device at monev_index %d is already registered! registered_dev: %d %d %d, new_dev: %d %d %d",
                  i, r->uKind, r->uSubKind, r->uId, desc->uKind, desc->uSubKind, desc->uId);
    }
    dev->pfnCallback = callback;
    State().MonevDevices[i] = dev;
    return 0;
}

void MonevSignal(MonevDeviceDesc* desc)
{
    const u32 index = desc->monev_index;
    if (index >= MONEV_MAX_DEVICES) {
        OutputToLog(0, "[MonevSignal] monev_index %u is beyond the %u monitor devices", index, MONEV_MAX_DEVICES);
        return;
    }
    const u32 count = MonState.SmpData.uVcpuCount;
    IrqAffinityTable* table = IOAPICGetIrqAffinityTable();
    const u32 entries = IOAPICIrqAffinityEntries();
    u32 used = desc->uAffinityIndex;
    if (used >= entries) {
        OutputToLog(0, "irq affinity table has no entry #%u", used);
        used = 0;
    } else if (table->Entries[used].uIrq == IRQ_FREE) {
        used = 0;
    }
    const IrqAffinityEntry& e = table->Entries[used];
    const u32 all = VcpuCountMask(count);
    u32 mask = e.uVcpuMask & all;
    if (mask == 0) {
        OutputToLog(0, "zero IRQ affinity: [%d (%d)] dev=(%d:%d) IRQ=%d:%d (%x:%x)", desc->uAffinityIndex, used,
                    e.uDevType, e.uDevInstance, e.uIrq, e.uIsMsi, e.uVcpuMask, all);
        mask = 1;
    }
    const u32 c = GetCurrentVcpuNumber();
    u32 target = (mask & (1u << c)) ? c : (u32)__builtin_ctz(mask);
    if (target >= count) {
        if (AtomicXchg32(&State().bStaleVcpuCountLogged, 1) == 0)
            OutputToLog(0, "MonevSignal: vcpu >= MonState.SmpData.uVcpuCount. Affinity[%u] = 0x%x", used, mask);
        target = c;
    }
    volatile u32* word = &MonevBitmap(target)[index / 32];
    const u32 bit = 1u << (index % 32);
    if ((AtomicRead32(word) & bit) || (AtomicOr32(word, bit) & bit))
        return;
    volatile u8* pending = MonevPendingByte(target);
    if ((AtomicRead8(pending) & 1) || (AtomicOr8(pending, 1) & 1))
        return;
    WakeFromHlt(1u << target);
}

void ServiceRTimerTick(u64)
{
    LogUpdateLevel();
    TestStatTick();
    if (HypmonData* h = MonState.pHypmonData) {
        for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
            HypmonVcpu& r = h->Vcpu[v];
            r.uPrevSecondCounter = r.uSecondCounter;
            r.uSecondCounter = 0;
        }
    }
    if (State().HackCountdown-- == 0)
        AtomicAnd32(&MonState.Param.uHackParam, ~HACK_ZERO_PAGE_BITS);
    if (--MonState.Param.uGenAbort == 0)
        MON_ABORT("PANIC@89.8");
}

void CpuUsageInit()
{
    RTimer* timer = &State().CpuUsageTimer;
    RTimerInit(timer, CpuUsageTick, 0, 0, "CpuUsage");
    const u32 value = MonState.Param.uCpuUsageParam;
    if (value == CPU_USAGE_SAMPLED) {
        RTimerStart(timer, CPU_USAGE_PERIOD_USEC);
        return;
    }
    for (u32 v = 0; v < MAX_VCPUS; v++)
        MonState.AppCall.uHaltThrottleUsec[v] = value;
}

void CpuUsageTick(u64)
{
    u64 measured = 0;
    SendApiRequest(API_CPU_USAGE_MASK, &measured, 0, sizeof measured);
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        if (!(measured & (1ull << v))) {
            MonState.AppCall.uHaltThrottleUsec[v] = 0;
            PerfCountInc(PerfVcpu(v).pHltDelayDisabled);
            continue;
        }
        // The VCPU's guest time, as "tsc_guest" counts it.
        u64 now = AtomicRead64(&MonStateShare[v].TscGuest);
        u64 last = State().CpuUsageLastGuestTsc[v];
        u64 d = now > last ? now - last : 0;
        State().CpuUsageLastGuestTsc[v] = now;
        u64 x = TscToUsec(d) / 1024;
        MonState.AppCall.uHaltThrottleUsec[v] = x < CPU_USAGE_MIN_SHARE ? 0 : (u32)(x * 10000) / 1024;
    }
    RTimerStart(&State().CpuUsageTimer, CPU_USAGE_PERIOD_USEC);
}

} // namespace Mon
