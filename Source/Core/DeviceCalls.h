// The calls the monitor makes into the emulated devices: declared here,
// defined by the devices (Source/Emulation), so that the monitor's own
// subsystems name none of their headers.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct SareItem;

// The device table.
// Where a device's events run in the dispatch of the event word: before
// the stop and suspend requests are served, or after them (and after the
// page migration and the working-set shrink).
enum DeviceEventPhase : u32 {
    DEVICE_EVENTS_BEFORE_SUSPEND = 0,
    DEVICE_EVENTS_AFTER_SUSPEND = 1,
};
// Every emulated device, in the start-up order (first start).
void AllDevicesInit();
// Runs the handlers of the devices' bits set in the taken event word that
// belong to the phase, in the dispatch order; bits no device owns are left
// alone.
void DevicesDispatchEvents(u64 taken, DeviceEventPhase phase);
// Resets every device's state of the VCPU (its INIT or reset).
void DevicesVcpuReset(u32 vcpu);
// Resets every device's state of the machine, in the start-up order.
void DevicesMachineReset();
// Closes every device (monitor close).
void DevicesClose();
// Silences the host's speaker if the guest drove it (monitor close, pause,
// state save).
void HostSpeakerOff();

// The devices' part of the state image: each position a device's table
// (from its row) or the place of one not described yet, then the rebuild
// of the interrupt lines after a load.
constexpr u32 SARE_STORAGE_RECORDS = 37;
extern const SareItem g_Emulate_StorageSys[SARE_STORAGE_RECORDS + 2];
// The AHCI row's table, which the main table places beside the devices'.
constexpr u32 SARE_AHCI_RECORDS = 3;
extern const SareItem g_Emulate_Ahci[SARE_AHCI_RECORDS + 2];
// The passed-through devices' configuration spaces, in the main table.
constexpr u32 SARE_VTD_SYS_RECORDS = 2;
extern const SareItem g_Vtd_Sys[SARE_VTD_SYS_RECORDS + 2];
// The memory balloon's row's table, in the main table.
constexpr u32 SARE_BALLOON_RECORDS = 5;
extern const SareItem g_Emulate_VirtioBalloon[SARE_BALLOON_RECORDS + 2];

// The firmware mailbox's "S4SP" value: whether the firmware reports the
// hibernation state.
void MboxSetReportHibernate(u32 value);

// The PIC's acknowledge cycle: the vector, or -1 while the output is low.
// The peek gives the same vector without acknowledging it.
i32 PicAcknowledge();
i32 PicPeekVector();
// Whether a VCPU's interrupt fetch acknowledges the PIC: VCPU 0 (its
// LINT0), and the VCPUs IOAPIC input 0 sends the output to as ExtINT.
bool PicAcknowledgedBy(u32 vcpu);

// Serves the DMA controller's pending requests; on VCPU 0 only. Called
// after every port access, every interrupt acknowledge and every guest
// write into the VGA window.
void DmaProcessRequests();

// Power management.
// After a sleep state: the wake status, SLP_TYP and SLP_EN cleared, the SCI.
void PowerWakeFromSleep(u32 state);
// The sleep state the guest asked for (0 for none) and the firmware's
// waking vector it set.
u32 PowerSleepingState();
u32 PowerWakingVector();
// A pause without a sleep state ended.
void PowerClearPrevSleepingState();

// An entry of the host-shared IRQ affinity table (IRQ_AFFINITY_TABLE_MEMORY).
struct MON_PACKED IrqAffinityEntry {
    u16 uDevType;               // the device's async-device type
    u16 uDevInstance;
    u32 uVcpuMask;              // bit n = VCPU n
    u32 uIrq;                   // the IOAPIC pin; 0xFFFFFFFF when the device has none
    u16 uVectorIndex;
    u16 uIsMsi;
};
MON_CHECK_SIZE(IrqAffinityEntry, 16);

struct MON_PACKED IrqAffinityTable {
    u32 uCount;                 // entries including entry 0, which carries no device
    IrqAffinityEntry Entries[1];
};
MON_CHECK_OFFSET(IrqAffinityTable, Entries, 4);

IrqAffinityTable* IOAPICGetIrqAffinityTable();
// The entries of the table: its count, bounded by what the host's buffer
// holds. Entry 0 can always be read.
u32 IOAPICIrqAffinityEntries();

// Injects the pending interrupts of passed-through host devices; 1 when a
// request was acted on.
u32 VTdSetIntRequest();

// The poll timer of the host's network events, stopped while a VCPU halts;
// both act only while the poll mask is not empty.
void NetStopPollTimer();
void NetStartPollTimer(u32 periodUsec);
// Starts the host's work for every network card of the poll mask.
void NetDevKickAsyncAll();

// Polls the EHCI schedule while a VCPU halts; non-zero when it found work.
u32 EhcPollSchedule();

// Video memory seen through the nested tables.
// Marks page `bit` of video memory in the dirty bitmap the host scans;
// true when it was not marked yet (false also without a VGA or past the map).
bool VgaMarkDirtyPage(u32 bit);
// The dirty-bitmap bit of a guest page that shows video memory through the
// nested tables (the frame buffer, or the bank in the legacy window), and
// how many pages from it on map video memory the same way.
bool VgaDirtyBitOfPage(u32 page, u32* bit, u32* pagesLeft);
// "video.ept_batch": the tracked video pages a write fault opens at once;
// 0 when writes are not batched.
u32 VgaEptBatch();
// Starts the scan of changed video pages at the monitor's first start of
// time.
void VgaScanTimerStart();

} // namespace Mon
