// MonState: the one global record of monitor state. Each subsystem owns its
// member, a static of the record declared here against a forward declaration
// of its type: a source includes this and the types header of each member it
// uses, so a change to one subsystem's state rebuilds that subsystem's users
// only. Core/MonitorState.h brings every member's type, for whole-state
// users.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct MonSmpData;
struct MonParamData;
struct MonPrimaryOsInfo;
struct MonitorDeviceConfig;
struct CPU_FEATURES_INFO;
struct TscRateInfo;
struct TscState;
struct LogModuleState;
struct HypmonData;
struct AppCallState;
struct HostSwitchState;
struct MonSystemState;
struct SystemTimersState;
struct RTimersState;
struct MonEmulateState;
struct AsyncEventsState;
struct MonInterVcpuSignal;
struct MonIpiState;
struct GuestPhyMemState;
struct PhyMemManState;
struct PagingCacheState;
struct VCPU_MONITOR_STATE;
struct EventTraceRing;
struct GuestBreakPointInfo;

// The members: type, name, array bound (empty for none). The types header of
// each: Core/MonSmp.h (SmpData, MonPendingWork), Core/MonParam.h (Param,
// PrimaryOsInfo), Core/MonitorOpenState.h, Core/HostCpuState.h,
// Core/Time/TscState.h, Core/Diag/LogState.h, Core/HostLink/HostRetState.h
// (pHypmonData, HostSwitch), Core/HostLink/AppCallState.h,
// Core/MonitorMiscState.h, Core/Time/VirtTimeState.h,
// Core/Time/RealTimeState.h, Core/Vcpu/ExceptionEngineState.h (Emulate,
// EventTrace), Core/HostLink/CheckAsyncState.h,
// Core/Vcpu/InterVcpuSignalState.h, Core/Vcpu/MonIpiState.h,
// Core/PhysMem/PhyMemTypes.h, Core/PhysMem/PhysicalMemoryManagerState.h,
// Core/Paging/PagingCacheState.h, Core/Vcpu/VcpuStateTypes.h,
// Core/Vcpu/DataBpState.h (the guest's breakpoints).
#define MON_STATE_MEMBER_LIST(X) \
    X(MonSmpData, SmpData, ) \
    X(MonParamData, Param, ) \
    X(MonPrimaryOsInfo, PrimaryOsInfo, ) \
    X(MonitorDeviceConfig, DeviceConfig, ) \
    X(CPU_FEATURES_INFO, CpuFeatures, ) \
    X(TscRateInfo, TscRate, ) \
    X(TscState, Tsc, ) \
    X(volatile u32, FirstSwitchToRing3, ) /* VCPUs seen at CPL 3 since the tracking started */ \
    X(u32, bAsyncPmTimerEnabled, )        /* the PM timer follows the guest TSC */ \
    X(u64, u64AsyncPmTime, )              /* the guest TSC it has been accounted up to */ \
    X(LogModuleState, Log, ) \
    X(HypmonData*, pHypmonData, )         /* host-shared, null until init maps it */ \
    X(AppCallState, AppCall, ) \
    X(HostSwitchState, HostSwitch, ) \
    X(MonSystemState, System, ) \
    X(SystemTimersState, SystemTimers, ) \
    X(RTimersState, RTimers, ) \
    X(MonEmulateState, Emulate, ) \
    X(volatile u32, MonPendingWork, )     /* MonPendingWorkBit */ \
    X(volatile u32, uBootBreakTaken, )    /* the first pass of any VCPU took the boot break */ \
    X(AsyncEventsState, AsyncEvents, ) \
    X(MonInterVcpuSignal, InterVcpuSignal, ) \
    X(MonIpiState, Ipi, ) \
    X(GuestPhyMemState, GuestPhyMem, ) \
    X(PhyMemManState, PhyMemMan, ) \
    X(PagingCacheState, PagingCache, ) \
    X(VCPU_MONITOR_STATE, Vcpu, [MAX_VCPUS]) \
    X(EventTraceRing, EventTrace, [MAX_VCPUS]) \
    /* The guest's data breakpoints; native ones are loaded in the */ \
    /* processor and checked on emulated accesses. */ \
    X(GuestBreakPointInfo, aGuestBreakPointInfo, [GUEST_BREAKPOINTS]) \
    X(u32, bIsGuestDRxNative, [GUEST_BREAKPOINTS]) \
    X(u32, bIsAnyGuestDRxNative, )

struct MonStateRecord {
#define MON_STATE_DECLARE(type, name, bound) static type name bound;
    MON_STATE_MEMBER_LIST(MON_STATE_DECLARE)
#undef MON_STATE_DECLARE
};

extern MonStateRecord MonState;

} // namespace Mon
