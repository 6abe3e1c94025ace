// MonState.Param and MonState.PrimaryOsInfo: what the open takes from the
// open request, the settings and the host.
#pragma once

#include "MonTypes.h"
#include "AtomicOps.h"
#include "Core/MonStateRecord.h"

namespace Mon {

// What the open takes from the open request and the settings.
struct MonParamData {
    // The monitor's placement, from the open request.
    u64 uMonBase;                // 4 MB aligned
    u64 uMonAreaPages;           // pages of the monitor image
    u64 uMonAreaLockDesc;        // host lock descriptor of the image
    u64 uMmShAddr;               // monitor address of the shared area
    u64 uMmShLockDesc;           // host lock descriptor of the shared area
    u64 uMonLowAreaLimit;

    // Guest memory, in pages.
    u32 uGuestMemPages;          // guest RAM
    u32 uGuestMem2Pages;         // swap-backed pages that are not RAM
    u32 uGuestMemTotalPages;

    i32 iOsType;                 // guest OS type code
    u32 isWin9xGuestOs;
    u32 uHackParam;              // guest workarounds, set at first start
    u32 uNetCardsMask;           // bit i: network card i is present
    u32 uChipset;                // 815 or 965
    u8 uBiosFlags;
    u32 uCpuMhz;
    u32 uBusSpeed;
    u32 uTimerParam;
    u32 uPvParam;
    u32 uSmartAppAccel;
    u32 bFullLdtMap;             // one-way: each VCPU's hardware-assisted start clears it, any VCPU reads it
    u32 uVtdParam;               // device pass-through configured
    u32 uEptParam;
    u16 uVpidParam;              // VT-x VPID slots; their flushes reach guest code too
    u64 uHvtCapabilityWord;
    // Hardware-assisted execution, decided at open (HvtDetectSupport).
    u32 bHvtSupport;
    u32 bVtxUsed;
    u32 bSvmUsed;                // the AMD-V back end was chosen at open
    u32 bNestedPagingAllowed;    // capability word bit 2
    u32 bUnrestrictedGuest;      // capability word bit 11: real mode runs under VT-x, no translator
    u32 uResume;                 // starting from a saved state image
    u32 uVmCompatLevel;
    u32 uIdeIrqLevel;
    u32 uIdeParam;
    u32 uSuspendResumePoll;      // bit 0: tools request 20 polls
    u32 uMemHotPlug;             // guest memory may be added later
    u32 uCpuUsageParam;
    u32 uAhciParam;
    u32 uPlatformFlags;
    u32 uFirmwareImage;
    u32 uPciParam;

    // Settings.
    u32 uSysenterMode;           // "kernel.sysenter"
    u32 bVmAssert;               // "vm.assert"
    u64 uGenAbort;               // "kernel.gen_abort" countdown
    u32 bReEnable;               // "kernel.re.enable"
    u32 uReRingComp;             // "kernel.re.ringcomp"
    u32 uLockWholeMem;           // "kernel.lock_all_mem"
    u32 uPatParam;               // "kernel.paging.pat"
    u32 bRdpmcTgDisable;         // "tools.rdpmc_tg.disable"
    u32 uMutexLoop;              // "kernel.mutexloop"
    u32 uPauseCountLimit;        // "kernel.pause_count_limit"
    u32 uPauseTicksLimit;        // "kernel.pause_ticks_limit"
    u32 uPauseSleepTime;         // "kernel.pause_sleep_time"
    u32 bX2ApicEnable;           // "devices.x2apic.enable"
    u32 bSyncTsc;                // "kernel.sync_tsc", with more than one VCPU
    u32 bEnableAsyncPMTimer;     // "kernel.async_pmtimer"
};

struct MonPrimaryOsInfo {
    i32 iPrimaryOsType;          // 0 Windows, 1 Linux, 2 macOS
    u32 uPrimaryOsWidth;         // 3: 64-bit
    u32 uHostPlatformFlags;      // bit 0 from the open request
};

// The guest workaround bits: set at first start, and a timer later drops
// the zero-page ones while VCPUs read them.
inline u32 MonHackParam() { return AtomicReadRelaxed(&MonState.Param.uHackParam); }

} // namespace Mon
