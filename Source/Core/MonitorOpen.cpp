// Monitor open: takes the host's configuration into the monitor's global
// state, checks the host processor, and sets up the buffer registry and the
// monitor's linear layout.
#include "Core/MonitorOpen.h"
#include "Core/HostLink/HostCall.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Diag/Log.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateShare.h"
#include "Re/ReMode.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"
#include "Core/MonitorOpenState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/Tsc.h"
#include "Core/Pool/Dmm.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Core/HostCpu.h"

namespace Mon {

namespace {

// Low 22 bits set (0x3FFFFF); clearing them rounds an address down to a 4 MB boundary, so
// 0x12745678 becomes 0x12400000.
constexpr u64 MON_BASE_ALIGN_MASK = (4ull << 20) - 1;

bool IsWin9xOsType(u32 osType)
{
    // Both ends of the range count, and 0x8FF is accepted apart from it; 0x805 is not.
    return (osType >= 0x801 && osType <= 0x804) || osType == 0x8FF;
}

// Bit i is set when the first dword of card i's entry is nonzero: entries 0 and 2 filled give 0x5.
u32 NetCardsMask(const MonitorDeviceConfig& devices)
{
    u32 mask = 0;
    for (u32 i = 0; i < MONITOR_NET_CARDS; i++) {
        u32 first;
        // Copied out because the configuration is a plain byte array, so the read relies on no
        // alignment of the entry.
        memcpy(&first, devices.Bytes + DEVCFG_NET_CARDS + MONITOR_NET_CARD_ENTRY_SIZE * i, sizeof first);
        if (first)
            mask |= 1u << i;
    }
    return mask;
}

// 0 when both parts of guest memory, in pages, fit what the monitor counts;
// else -1 with a log line.
i32 CheckGuestMemSize(const MonitorConfig* config)
{
    // Widened before the addition: two 32-bit megabyte counts such as 0xFFFFFFFF and 1 would
    // otherwise wrap to 0 and pass the check.
    u64 pages = ((u64)config->uGuestMemMb + config->uGuestMem2Mb) * PAGES_PER_MB;
    if (pages <= GUEST_MEM_MAX_PAGES)
        return 0;
    OutputToLog(0, "[HpcMonitorOpen] Guest memory of %u MB + %u MB does not fit: %u MB at most", config->uGuestMemMb,
                config->uGuestMem2Mb, (u32)(GUEST_MEM_MAX_PAGES / PAGES_PER_MB));
    return -1;
}

} // namespace

// Needs SystemFlagsSet to have run, since many parameters take a named setting first and fall back
// to a constant or the host's field. The memory sizes are stored here unchecked; HpcMonitorOpen
// calls CheckGuestMemSize right after and gives up if they do not fit.
void ReadMonitorParams(const MonitorConfig* config)
{
    MonParamData& p = MonState.Param;
    CPU_FEATURES_INFO& cpu = MonState.CpuFeatures;

    memcpy(&cpu.Masks, &config->FeatureMasks, sizeof cpu.Masks);
    p.uHvtCapabilityWord = config->uHvtCapabilityWord;
    CpuFeaturesComputeCr4Mask(&cpu.Masks);

    // The defaults chain: kernel.sysenter wins, then kernel.fast_sysctl, then 2. With only
    // kernel.fast_sysctl=0 set, the mode is 0.
    u32 fastSysctl = SystemFlagGetU32("kernel.fast_sysctl", 2);
    p.uSysenterMode = SystemFlagGetU32("kernel.sysenter", fastSysctl);
    p.bVmAssert = SystemFlagGetU32("vm.assert", 0);
    p.uGenAbort = SystemFlagGetU64("kernel.gen_abort", ~0ull);

    u32 vcpus = config->uVcpuCount;
    // A bad count falls back to one VCPU instead of failing the open. Per-VCPU arrays and mask
    // shifts elsewhere rely on the stored count being between 1 and MAX_VCPUS.
    if (vcpus == 0 || vcpus > MAX_VCPUS) {
        OutputToLog(0, "Error! Incorrect number of virtual cpus (%u). Set it to 1.", vcpus);
        vcpus = 1;
    }
    MonState.SmpData.uVcpuCount = vcpus;
    // A second copy of the same count; both must be written together to agree.
    VcpuCountHot = vcpus;

    MonState.SmpData.uOnlineVcpus = config->uOnlineVcpus;
    p.uPvParam = config->uPvParam;
    p.uTimerParam = config->uTimerParam;
    // Any value other than 965 is taken as 815.
    p.uChipset = config->uChipset == 965 ? 965 : 815;
    p.uBiosFlags = (u8)config->uBiosFlags;
    SetTscFrequency(config->uTscFrequency);
    p.uCpuMhz = config->uCpuMhz;
    p.uBusSpeed = config->uBusSpeed;
    MonPrimaryOsInfo& host = MonState.PrimaryOsInfo;
    host.iPrimaryOsType = (i32)config->iPrimaryOsType;
    host.uPrimaryOsWidth = config->uPrimaryOsWidth;
    // Replaces bit 0 alone, reducing any nonzero field to 1; the other platform bits keep their
    // values.
    host.uHostPlatformFlags = (host.uHostPlatformFlags & ~1u) | (config->uHostPlatformFlag ? 1u : 0u);

    p.iOsType = (i32)config->iOsType;
    p.isWin9xGuestOs = IsWin9xOsType(config->iOsType) ? 1 : 0;
    p.uNetCardsMask = NetCardsMask(config->DeviceConfig);

    p.bFullLdtMap = config->bFullLdtMap;
    p.uMonBase = config->uMonBase & ~MON_BASE_ALIGN_MASK;
    p.uMonLowAreaLimit = 0xFFFFFFFF;
    p.uGuestMemPages = config->uGuestMemMb * PAGES_PER_MB;
    p.uGuestMem2Pages = config->uGuestMem2Mb * PAGES_PER_MB;
    p.uGuestMemTotalPages = p.uGuestMemPages + p.uGuestMem2Pages;
    p.uVtdParam = config->uVtdParam;
    p.uEptParam = config->uEptParam;
    p.uSmartAppAccel = config->uSmartAppAccel;

    p.bReEnable = SystemFlagGetU32("kernel.re.enable", 1);
    g_uReTranslate = SystemFlagGetU32("kernel.re.translate", 0);
    p.uReRingComp = SystemFlagGetU32("kernel.re.ringcomp", 0);
    // An explicit setting wins, even 0; otherwise a nonzero uVtdParam or uLockAllMem turns it on.
    // While it is nonzero, VcpuPauseRendezvous leaves out the page-cache flush and the swap reset.
    p.uLockWholeMem = SystemFlagGetU32("kernel.lock_all_mem", p.uVtdParam | config->uLockAllMem);
    p.uPatParam = SystemFlagGetU32("kernel.paging.pat", p.uVtdParam);

    memcpy(&MonState.DeviceConfig, &config->DeviceConfig, sizeof MonState.DeviceConfig);

    p.uResume = config->uResume;
    p.bRdpmcTgDisable = SystemFlagGetU32("tools.rdpmc_tg.disable", 0);
    p.uVmCompatLevel = config->uVmCompatLevel;
    p.uIdeIrqLevel = config->uIdeIrqLevel;
    p.uIdeParam = config->uIdeParam;

    p.uMutexLoop = SystemFlagGetU32("kernel.mutexloop", 10000);
    p.uSuspendResumePoll = (p.uSuspendResumePoll & ~1u) | (config->uSuspendResumePoll ? 1u : 0u);
    p.uVpidParam = config->uVpidParam;
    p.uMemHotPlug = config->uMemHotPlug;

    p.uPauseCountLimit = SystemFlagGetU32("kernel.pause_count_limit", 0);
    p.uPauseTicksLimit = SystemFlagGetU32("kernel.pause_ticks_limit", 5000);
    p.uPauseSleepTime = SystemFlagGetU32("kernel.pause_sleep_time", 1);

    p.uCpuUsageParam = config->uCpuUsageParam;
    p.uPlatformFlags = config->uPlatformFlags;
    // Nonzero makes FirmwareEntry return 0xFFFFFFF0 without consulting the vm.bios.entrypoint
    // setting.
    p.uFirmwareImage = config->uFirmwareImage;
    p.uPciParam = config->uPciParam;
    p.uAhciParam = config->uAhciParam;
    // Without the platform flag the setting is not looked up and bX2ApicEnable keeps the value it
    // had.
    if (p.uPlatformFlags & PLATFORM_FLAG_X2APIC)
        p.bX2ApicEnable = SystemFlagGetU32("devices.x2apic.enable", 1);
}

i32 InitCpuFeaturesAndParams()
{
    CPU_FEATURES_INFO* cpu = &MonState.CpuFeatures;
    if (!HostCpuValidate(cpu)) {
        OutputToLog(0, "[InitCpuFeaturesAndParams] Unsuitable CPU model");
        return -1;
    }
    if (!HostCpuCheckFeatures(cpu)) {
        OutputToLog(0, "[InitCpuFeaturesAndParams] Unsuitable CPU model. Check failed");
        return -1;
    }
    return 0;
}

// The order matters: settings and log come first, then the version check that guards the rest of
// the configuration, then parameters, processor checks, per-VCPU state and finally buffers and
// linear layout. A failure returns at once, undoing nothing here.
u32 HpcMonitorOpen()
{
    auto* req = reinterpret_cast<MonitorOpenRequest*>(HpcGetParams());
    HpcContext* ctx = HpcGetContext();
    MonParamData& p = MonState.Param;

    req->uBusy = 1;
    HpcSetCallback(req->uHostCallback);
    // Returns without a log line, as the log is only opened further down.
    if (ctx->uMagic != HPC_CONTEXT_MAGIC)
        return HPC_STATUS_BAD_CONTEXT;

    u64 areaSize = req->uMonAreaSize;
    // Rounds up to whole pages without an addition that could overflow: with 4096-byte pages, 8193
    // bytes give 2 + 1 = 3.
    p.uMonAreaPages = areaSize / PAGE_SIZE + (areaSize % PAGE_SIZE ? 1 : 0);
    p.uMonAreaLockDesc = req->uMonAreaLockDesc;
    p.uMmShAddr = req->uMmShAddr;
    p.uMmShLockDesc = req->uMmShLockDesc;

    // Must come before ReadMonitorParams, whose lookups would otherwise miss the host's settings.
    SystemFlagsSet(req->Config.Settings, sizeof req->Config.Settings);
    LogOpenInit(reinterpret_cast<LogRingState*>(req->uLogState));

    if (req->Config.uVersion != MONITOR_CONFIG_VERSION) {
        OutputToLog(0, "[HpcMonitorOpen] Invalid config version 0x%08x (expected 0x%x)", req->Config.uVersion,
                    MONITOR_CONFIG_VERSION);
        return (u32)-1;
    }

    // The offset is in bytes from the start of the context, hence the cast to u8* before adding.
    HpcSetupIdt(reinterpret_cast<HpcIdtArea*>(reinterpret_cast<u8*>(ctx) + ctx->uIdtAreaOffset));
    ReadMonitorParams(&req->Config);
    if (CheckGuestMemSize(&req->Config) != 0)
        return (u32)-1;

    // From here on the buffer set-up may issue call-outs through the block.
    req->uBusy = 0;

    if (InitCpuFeaturesAndParams() != 0)
        return (u32)-1;
    HvtDetectSupport();

    // Each configured VCPU starts parked and outside the running mask. A stale running bit would
    // matter later: VcpuPauseRendezvous finds the last VCPU by comparing the paused mask with this
    // one.
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        MonStateShare[v].uVcpuNumber = v;
        SetVcpuMpState(v, VCPU_MP_NOT_STARTED);
        AtomicAnd32(&MonState.SmpData.uRunningMask, ~(1u << v));
    }

    IpiDetectHostApic();

    if (DmmCheckSize() != 0)
        return (u32)-1;
    // This failure code is passed on to the host as it is, while the neighbouring steps report -1.
    i32 r = MonBufInit();
    if (r != 0) {
        OutputToLog(0, "[HpcMonitorOpen] can't initialize monitor buffers subsystem %x", r);
        return (u32)r;
    }
    if (InitMonitorStructure() != 0) {
        OutputToLog(0, "[HpcMonitorOpen] failed to setup linear addresses");
        return (u32)-1;
    }

    // Reached only when every step has succeeded, so a failed open leaves the monitor state as it
    // was.
    MonState.SmpData.uMonitorState = MON_STATE_OPEN;
    req->uBusy = 1;
    // Read after the buffer and layout set-up, so the host gets the count as it stands once both
    // are done.
    req->uTotalPages = MonBufGetTotalVmmPageCount();
    return 0;
}

} // namespace Mon
