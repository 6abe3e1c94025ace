// The AHCI controller's records: the HBAs and their ports in monitor
// memory, and the host-shared words of ASYNC_MEMORY through which slots go
// to the host's SATA worker and its results come back. The register files
// themselves are host-shared too, so that the worker updates the port
// registers directly and the guest reads them without an exit.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/Time/RealTimeState.h"
#include "Emulation/Mainboard/DevIrqState.h"

namespace Mon {

struct PCIDevice_t;

constexpr u32 AHCI_HBAS = 2;
constexpr u32 AHCI_MAX_PORTS = 32;
constexpr u32 AHCI_WINDOW_BYTES = 0x2000;
constexpr u32 AHCI_WINDOW_PAGES = 2;
constexpr u32 AHCI_HBA0_BDF = 0xFA00;     // 00:1F.2
constexpr u32 AHCI_HBA1_BDF = 0xFD00;     // 00:1F.5
constexpr u32 AHCI_HBA0_PORTS = 6;
constexpr u32 AHCI_HBA1_PORTS = 2;
constexpr u32 AHCI_BAR = 5;

// The configuration block's switches (offsets in MonitorDeviceConfig): either
// of the first two creates the controller; native command queuing; ports
// capable of hot plug.
constexpr u32 DEVCFG_AHCI_ENABLE = 0x3DB;
constexpr u32 DEVCFG_AHCI_ENABLE2 = 0x3DF;
constexpr u32 DEVCFG_AHCI_NCQ = 0x3E3;
constexpr u32 DEVCFG_AHCI_HOT_PLUG = 0x3E7;

// The window's guest-physical range type and its page handlers' owner key.
constexpr u32 PHY_MEM_TYPE_AHCI = 30;
constexpr u32 IOMEM_TYPE_AHCI = 38;

// Generic host control.
constexpr u32 AHCI_CAP = 0x00;
constexpr u32 AHCI_GHC = 0x04;
constexpr u32 AHCI_IS = 0x08;
constexpr u32 AHCI_PI = 0x0C;
constexpr u32 AHCI_VS = 0x10;
constexpr u32 AHCI_GHC_HR = 0x1;
constexpr u32 AHCI_GHC_IE = 0x2;
constexpr u32 AHCI_GHC_AE = 0x80000000;
constexpr u32 AHCI_CAP_VALUE = 0x8E247F05;
constexpr u32 AHCI_CAP_NCQ = 0x40000000;

// A port's registers, at 0x100 + 0x80 x port.
constexpr u32 AHCI_PORTS_OFFSET = 0x100;
constexpr u32 AHCI_PORT_BYTES = 0x80;
constexpr u32 PX_CLB = 0x00;
constexpr u32 PX_CLBU = 0x04;
constexpr u32 PX_FB = 0x08;
constexpr u32 PX_FBU = 0x0C;
constexpr u32 PX_IS = 0x10;
constexpr u32 PX_IE = 0x14;
constexpr u32 PX_CMD = 0x18;
constexpr u32 PX_TFD = 0x20;
constexpr u32 PX_SIG = 0x24;
constexpr u32 PX_SSTS = 0x28;
constexpr u32 PX_SCTL = 0x2C;
constexpr u32 PX_SERR = 0x30;
constexpr u32 PX_SACT = 0x34;
constexpr u32 PX_CI = 0x38;
constexpr u32 PX_SNTF = 0x3C;

constexpr u32 PX_CMD_ST = 0x1;
constexpr u32 PX_CMD_SUD = 0x2;
constexpr u32 PX_CMD_CLO = 0x8;
constexpr u32 PX_CMD_FRE = 0x10;
constexpr u32 PX_CMD_CCS_SHIFT = 8;
constexpr u32 PX_CMD_CCS_MASK = 0x1F00;
constexpr u32 PX_CMD_FR = 0x4000;
constexpr u32 PX_CMD_CR = 0x8000;
constexpr u32 PX_CMD_HPCP = 0x40000;
constexpr u32 PX_IS_DHRS = 0x1;
constexpr u32 PX_IS_PSS = 0x2;
constexpr u32 PX_IS_SDBS = 0x8;
constexpr u32 PX_IS_PCS = 0x40;
constexpr u32 PX_IS_PRCS = 0x400000;
constexpr u32 PX_IS_TFES = 0x40000000;
constexpr u32 PX_SERR_DIAG_N = 0x10000;
constexpr u32 PX_SERR_DIAG_X = 0x4000000;
constexpr u32 PX_TFD_BSY = 0x80;
constexpr u32 PX_TFD_DRQ = 0x08;
constexpr u32 PX_SSTS_DET_MASK = 0xF;
constexpr u32 PX_SSTS_DET_PRESENT = 3;

// Port states.
enum AhciPortState : u32 {
    AHCI_PORT_RESET = 0,
    AHCI_PORT_DETECTING = 1,
    AHCI_PORT_IDLE = 2,
    AHCI_PORT_CONNECTING = 3,
    AHCI_PORT_RUNNING = 4,
    AHCI_PORT_ERROR = 5,
};

// The host-shared words, as offsets in ASYNC_MEMORY (h the HBA, p the port).
constexpr u32 AhciRegsOffset(u32 h) { return 0x7000 + 0x2000 * h; }
constexpr u32 AhciCompletionMaskOffset(u32 h) { return 0xB000 + 4 * h; }
constexpr u32 AhciDiscardOffset(u32 h) { return 0xB108 + 4 * h; }
constexpr u32 AhciPortWordOffset(u32 base, u32 h, u32 p) { return base + 128 * h + 4 * p; }
constexpr u32 AHCI_IN_PROGRESS_BASE = 0xB110;
constexpr u32 AHCI_EVENT_FLAGS_BASE = 0xB210;
constexpr u32 AHCI_ISSUE_BASE = 0xB310;
constexpr u32 AHCI_DONE_TAGS_BASE = 0xB410;
constexpr u32 AHCI_DONE_SLOTS_BASE = 0xB510;
constexpr u32 AhciDriveOffset(u32 h, u32 p) { return 0xB610 + 0x288 * h + 0x6C * p; }
constexpr u32 AhciPendingPortsOffset(u32 h) { return 0x11008 + 4 * h; }
constexpr u32 AHCI_DRIVE_PORTS = 6;

enum AhciDriveType : u32 {
    AHCI_DRIVE_NONE = 0,
    AHCI_DRIVE_OPTICAL = 205,
    AHCI_DRIVE_DISK = 478,
};

// A port's drive as the host describes it (ports 0-5).
struct MON_PACKED AhciDriveDesc {
    u32 uDeviceType;
    u32 uAttached;            // usable for the BIOS disk service
    u32 uCylinders;
    u32 uHeads;
    u32 uSectorsPerTrack;
    u64 uTotalSectors;
    u8 _rsv1C[0x6C - 0x1C];
};
MON_CHECK_OFFSET(AhciDriveDesc, uTotalSectors, 20);
MON_CHECK_SIZE(AhciDriveDesc, 0x6C);

// API_AHCI_SYNC_REQ: the reply overwrites the record.
enum AhciSyncCommand : u32 {
    AHCI_SYNC_START = 0,
    AHCI_SYNC_STOP = 1,
    AHCI_SYNC_BIOS = 2,
};
struct MON_PACKED AhciSyncRequest {
    u32 uHba;
    u32 uPort;
    u32 uCommand;
    u64 uStartSector;         // out: the answer of an optical-media query
    u64 uBuffer;              // guest-physical
    u32 uSectorCount;
    u32 uOperation;           // in: the operation; out: the status, 0 success
    u32 _rsv24;
};
MON_CHECK_OFFSET(AhciSyncRequest, uStartSector, 12);
MON_CHECK_OFFSET(AhciSyncRequest, uOperation, 32);
MON_CHECK_SIZE(AhciSyncRequest, 40);

struct HBA_PORT_VARS {
    u32 port_no;
    u32 hba_no;
    volatile u32 curr_state;
    SpinLock state_lock;
    u8* pGeneric;             // the register file
    u8* pPort;                // this port's registers in it
    i32 iAsyncIndex;          // -1 until the port has a drive
};

struct AHCI_HBA {
    u32 rst_state;
    u32 uBdf;
    u32 nr_ports;
    u32 nr_portsc_mask;
    u32 nr_portse_mask;
    u32 base_corr;
    u32 uHbaNo;
    u32 ABAR_addr;
    DevIrqInfo irq;
    PCIDevice_t* pPci;
    u8* pRegs;
    HBA_PORT_VARS vars[AHCI_MAX_PORTS];
    SpinLock lock;
    u32 uWakePending;
    RTimer WakeTimer;
    u32 uLastPowerState;
    // Where the window is mapped (0: not mapped), and its pages.
    u64 uMappedBase;
    PhyPageInfo PageInfo[AHCI_WINDOW_PAGES];
};

// Per port number, both HBAs alike: the last hand-off.
struct AhciPortStats {
    u64 uSystemTime;
    u64 uVirtTime;
    u32 uLastMask;
    u32 uCumulativeMask;
};

struct AhciState {
    AHCI_HBA Hba[AHCI_HBAS];
    AhciPortStats Stats[AHCI_MAX_PORTS];
};

extern AhciState g_Ahci;

} // namespace Mon
