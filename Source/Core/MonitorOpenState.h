// The types of MonitorOpen.h, by value in monitor state: the prototypes stay
// in MonitorOpen.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Core/HostCpuState.h"

namespace Mon {

constexpr u32 MONITOR_CONFIG_VERSION = 0xDEAD09D4;
constexpr u32 PAGES_PER_MB = 256;
// Guest memory is counted in 32-bit page numbers, and the memory manager's
// per-page records (up to 32 bytes a page) are sized in 32 bits.
constexpr u64 GUEST_MEM_MAX_PAGES = 0xFFFFFFFFull / 32;
constexpr u32 HPC_STATUS_BAD_CONTEXT = 0x8000000A;

constexpr u32 MONITOR_DEVICE_CONFIG_SIZE = 1007;
constexpr u32 MONITOR_NET_CARDS = 16;
constexpr u32 MONITOR_NET_CARD_ENTRY_SIZE = 23;
// Offsets inside MonitorDeviceConfig.
constexpr u32 DEVCFG_SERIAL_PORTS = 0x23E;       // u32 per COM1-COM4, non-zero: present
constexpr u32 DEVCFG_PARALLEL_PORTS = 0x24E;     // u32 per LPT1-LPT3
constexpr u32 DEVCFG_NET_CARDS = 0x25A;
constexpr u32 DEVCFG_SPEAKER_PASSTHROUGH = 0x3CA;
constexpr u32 DEVCFG_IDE_DEVICES = 0x3EB;      // bit n: IDE device n configured
constexpr u32 DEVCFG_APM_SERVICE = 0x3DB;      // non-zero: the firmware's APM calls are answered
// Floppy drives A and B: type and image-present flag.
constexpr u32 DEVCFG_FLOPPY_A_TYPE = 0x24;
constexpr u32 DEVCFG_FLOPPY_A_IMAGE = 0x28;
constexpr u32 DEVCFG_FLOPPY_B_TYPE = 0x133;
constexpr u32 DEVCFG_FLOPPY_B_IMAGE = 0x137;

// The device models' settings, kept whole; each model reads its own offsets.
struct MonitorDeviceConfig {
    u8 Bytes[MONITOR_DEVICE_CONFIG_SIZE];
};

// The unaligned u32 at an offset of the device settings.
inline u32 DeviceConfigU32(const MonitorDeviceConfig& config, u32 offset)
{
    u32 value;
    __builtin_memcpy(&value, config.Bytes + offset, sizeof value);
    return value;
}

// The virtual machine's configuration, from request offset 0x4C on.
struct MON_PACKED MonitorConfig {
    u32 uVersion;                       // 0x4C MONITOR_CONFIG_VERSION
    u64 uTscFrequency;                  // 0x50 Hz
    u32 uCpuMhz;                        // 0x58 processor clock shown to the guest
    u32 uBusSpeed;                      // 0x5C
    MonitorDeviceConfig DeviceConfig;   // 0x60
    u32 iPrimaryOsType;                 // 0x44F host OS: 0 Windows, 1 Linux, 2 macOS
    u32 uPrimaryOsWidth;                // 0x453 3 = 64-bit
    u32 uSmartAppAccel;                 // 0x457
    u32 _rsv45B;
    u32 bFullLdtMap;                    // 0x45F
    u32 uGuestMemMb;                    // 0x463
    u32 uGuestMem2Mb;                   // 0x467
    u64 uMonBase;                       // 0x46B
    u32 iOsType;                        // 0x473 guest OS type code
    u64 uHvtCapabilityWord;             // 0x477
    u32 uVtdParam;                      // 0x47F
    u32 uEptParam;                      // 0x483
    u16 uVpidParam;                     // 0x487
    u32 uTimerParam;                    // 0x489
    u32 uChipset;                       // 0x48D 965, anything else is 815
    u32 uVcpuCount;                     // 0x491 1 to 32
    u32 uOnlineVcpus;                   // 0x495
    u32 uPvParam;                       // 0x499
    char Settings[1280];                // 0x49D key=value records
    u32 uBiosFlags;                     // 0x99D only the low byte counts
    u32 uIdeIrqLevel;                   // 0x9A1
    u32 uResume;                        // 0x9A5 starts from a saved state image
    u32 uIdeParam;                      // 0x9A9
    u32 uVmCompatLevel;                 // 0x9AD
    u32 uHostPlatformFlag;              // 0x9B1
    u32 uSuspendResumePoll;             // 0x9B5
    u32 uMemHotPlug;                    // 0x9B9
    CpuFeatureMasks FeatureMasks;       // 0x9BD
    u8 _rsv9E1[0xA08 - 0x9E1];
    u32 uLockAllMem;                    // 0xA08
    u32 uCpuUsageParam;                 // 0xA0C
    u32 uAhciParam;                     // 0xA10
    u32 uPlatformFlags;                 // 0xA14 memory-map and platform flags
    u32 uFirmwareImage;                 // 0xA18
    u32 uPciParam;                      // 0xA1C
};

// Command 1's view of the request block.
struct MON_PACKED MonitorOpenRequest {
    u64 uCommand;                       // 0x00
    u64 uResult;                        // 0x08
    volatile u32 uBusy;                 // 0x10
    u64 uHostCallback;                  // 0x14
    u64 uMonAreaSize;                   // 0x1C bytes
    u64 uMonAreaLockDesc;               // 0x24
    u64 uMmShAddr;                      // 0x2C monitor address of the shared area
    u64 uMmShLockDesc;                  // 0x34
    u64 uLogState;                      // 0x3C the host's LogRingState
    u64 uTotalPages;                    // 0x44 out: monitor buffer pages
    MonitorConfig Config;               // 0x4C
};

#define MON_CHECK_OPEN_REQUEST(field, off) MON_CHECK_OFFSET(MonitorOpenRequest, field, off)
MON_CHECK_OPEN_REQUEST(uBusy, 0x10);
MON_CHECK_OPEN_REQUEST(uHostCallback, 0x14);
MON_CHECK_OPEN_REQUEST(uMonAreaSize, 0x1C);
MON_CHECK_OPEN_REQUEST(uMonAreaLockDesc, 0x24);
MON_CHECK_OPEN_REQUEST(uMmShAddr, 0x2C);
MON_CHECK_OPEN_REQUEST(uMmShLockDesc, 0x34);
MON_CHECK_OPEN_REQUEST(uLogState, 0x3C);
MON_CHECK_OPEN_REQUEST(uTotalPages, 0x44);
MON_CHECK_OPEN_REQUEST(Config.uVersion, 0x4C);
MON_CHECK_OPEN_REQUEST(Config.uTscFrequency, 0x50);
MON_CHECK_OPEN_REQUEST(Config.uCpuMhz, 0x58);
MON_CHECK_OPEN_REQUEST(Config.uBusSpeed, 0x5C);
MON_CHECK_OPEN_REQUEST(Config.DeviceConfig, 0x60);
MON_CHECK_OPEN_REQUEST(Config.iPrimaryOsType, 0x44F);
MON_CHECK_OPEN_REQUEST(Config.uPrimaryOsWidth, 0x453);
MON_CHECK_OPEN_REQUEST(Config.uSmartAppAccel, 0x457);
MON_CHECK_OPEN_REQUEST(Config.bFullLdtMap, 0x45F);
MON_CHECK_OPEN_REQUEST(Config.uGuestMemMb, 0x463);
MON_CHECK_OPEN_REQUEST(Config.uGuestMem2Mb, 0x467);
MON_CHECK_OPEN_REQUEST(Config.uMonBase, 0x46B);
MON_CHECK_OPEN_REQUEST(Config.iOsType, 0x473);
MON_CHECK_OPEN_REQUEST(Config.uHvtCapabilityWord, 0x477);
MON_CHECK_OPEN_REQUEST(Config.uVtdParam, 0x47F);
MON_CHECK_OPEN_REQUEST(Config.uEptParam, 0x483);
MON_CHECK_OPEN_REQUEST(Config.uVpidParam, 0x487);
MON_CHECK_OPEN_REQUEST(Config.uTimerParam, 0x489);
MON_CHECK_OPEN_REQUEST(Config.uChipset, 0x48D);
MON_CHECK_OPEN_REQUEST(Config.uVcpuCount, 0x491);
MON_CHECK_OPEN_REQUEST(Config.uOnlineVcpus, 0x495);
MON_CHECK_OPEN_REQUEST(Config.uPvParam, 0x499);
MON_CHECK_OPEN_REQUEST(Config.Settings, 0x49D);
MON_CHECK_OPEN_REQUEST(Config.uBiosFlags, 0x99D);
MON_CHECK_OPEN_REQUEST(Config.uIdeIrqLevel, 0x9A1);
MON_CHECK_OPEN_REQUEST(Config.uResume, 0x9A5);
MON_CHECK_OPEN_REQUEST(Config.uIdeParam, 0x9A9);
MON_CHECK_OPEN_REQUEST(Config.uVmCompatLevel, 0x9AD);
MON_CHECK_OPEN_REQUEST(Config.uHostPlatformFlag, 0x9B1);
MON_CHECK_OPEN_REQUEST(Config.uSuspendResumePoll, 0x9B5);
MON_CHECK_OPEN_REQUEST(Config.uMemHotPlug, 0x9B9);
MON_CHECK_OPEN_REQUEST(Config.FeatureMasks, 0x9BD);
MON_CHECK_OPEN_REQUEST(Config.uLockAllMem, 0xA08);
MON_CHECK_OPEN_REQUEST(Config.uCpuUsageParam, 0xA0C);
MON_CHECK_OPEN_REQUEST(Config.uAhciParam, 0xA10);
MON_CHECK_OPEN_REQUEST(Config.uPlatformFlags, 0xA14);
MON_CHECK_OPEN_REQUEST(Config.uFirmwareImage, 0xA18);
MON_CHECK_OPEN_REQUEST(Config.uPciParam, 0xA1C);
MON_CHECK_SIZE(MonitorOpenRequest, 0xA20);
#undef MON_CHECK_OPEN_REQUEST

// Platform flag: an HPET is present and the platform is legacy-free.
constexpr u32 PLATFORM_FLAG_HPET = 0x1;
// Platform flag: the local APICs and the IOAPIC are present (their pages
// exist, and the open reads "devices.x2apic.enable").
constexpr u32 PLATFORM_FLAG_X2APIC = 0x8;
// Platform flag: the ACPI NVS window takes the 2 pages below the top of low
// RAM.
constexpr u32 PLATFORM_FLAG_NVS = 0x10;
// Platform flag: the legacy option-ROM and BIOS area (C0000-FFFFF) is RAM
// the guest may write, for a firmware image that keeps its data and stack
// there and cannot open the chipset's shadow RAM itself.
constexpr u32 PLATFORM_FLAG_WRITABLE_SHADOW = 0x20;

} // namespace Mon
