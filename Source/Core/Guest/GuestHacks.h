// Guest-specific workarounds, each keyed on the guest OS type and on the
// flag word `GuestHackFlags` (MonState.Param.uHackParam), and each called
// from the place where its trigger is seen.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"
#include "Std/List.h"

namespace Mon {

// Bits of the flag word.
constexpr u32 HACK_PARAM_CPU_SIGNATURE = 0x8;
constexpr u32 HACK_PARAM_ZPT_WRITE = 0x10;
constexpr u32 HACK_PARAM_VISTA_SLEEP = 0x20;
constexpr u32 HACK_PARAM_INT1A = 0x80;
constexpr u32 HACK_PARAM_ZPT_READ = 0x100;
// Bits 8-31 as a number: the control-stack wait count; non-zero turns the
// watch on.
constexpr u32 HACK_PARAM_WORKAROUND_BITS = ~0xFFu;

constexpr u32 WATCH_PAGES = 100;
constexpr u32 WATCH_NONE = 0xFFFFFFFF;

struct WatchPageRecord {
    u32 uPage;                  // linear page number of a kernel stack's lowest page
    u32 _pad;
    ListLink Link;
};
MON_CHECK_SIZE(WatchPageRecord, 24);

struct GuestHacksControlStack {
    SpinLock Lock;
    WatchPageRecord WatchPagesListElem[WATCH_PAGES];
    ListLink List;              // in insertion order; not saved
    u32 uWatchPagesCounter;
    u32 uWait;
    u32 uMappedWatchPgInd;      // WATCH_NONE: none
    u32 bNeedUnmap;
};

struct GuestHacksState {
    GuestHacksControlStack ControlStack;
    struct {
        u64 ulRdtsc_guest_value;
    } SolarisRdtsc;
    // The INT 1Ah answer's addresses, found at its first use.
    u32 uInt1aStart, uInt1aEnd, uInt1aLeave;
};
extern GuestHacksState g_GuestHacks;

// Zero-page outcomes counted per kind.
constexpr u32 ZPT_STATS = 0x1C;
extern u32 g_auZptStat[ZPT_STATS];

// Sets the flag word by guest OS type (first start); 1.
u32 GuestHacksInit();
// The flag word a guest OS type and VCPU count get by default.
u32 GuestHacksDefaultFlags(i32 osType, u32 vcpuCount);

// Guest-specific handling before an exception or software interrupt with
// this vector is injected.
void GuestHacksOnInjectException(u32 vector);
// Non-zero when the guest's TEB descriptor store at the fault address was
// performed here.
u32 GuestHacksTebDescriptorWrite(u64 faultAddress);
// A page fault of a zeroing or checking loop over zero pages (CPL 0): 1
// when the whole loop was stepped over. The fault address and the guest
// page are each optional (null); write tells the access.
u32 GuestHacksZptPageFault(const u64* faultAddress, const u64* guestPage, u32 write);
// 0 for guests of OS family 0x0B, else 1.
u32 GuestHacksCheckOsFamily();
// Records the lowest page of the current kernel stack for the watch.
void GuestHacksControlStackScan();
// The shadow fill mapped this linear page: a watched page becomes the one
// kept mapped for a while.
void GuestHacksControlStackSelectPageEmu(u64 linearPage);
// A disk request completed: 1 while the mapped watch page's wait counts
// down.
u32 GuestHacksControlStackTick();
// Watch-page list rebuilt after a load from its saved records; 0 when the
// saved count does not fit the array.
u32 GuestHacksControlStackAfterLoad();
// VCPU 0's port write: the Windows sleep path releases the other VCPUs.
void GuestHacksDetectVistaSleep(u32 vcpu, u32 port, u32 value);
void VistaSleepDpc(u64 rip);
void Vistax32SleepDpc(u64 rip);
// A CR0 write of the Windows boot code's real-mode switch: 1 when the
// INT 1Ah call behind it was answered here.
u32 GuestHacksPatchInt1a(u32 vcpu);
// Non-zero when a workaround loaded a usable data segment in place of the
// null selector the access met (segment index in the low 16 bits).
u32 GuestHacksFixDsSegment(u32 segWord);
// CPUID leaf 1: with the signature correction on, a family-6 processor
// of a model these guests do not know reports one they do.
void GuestHacksCpuidSignature(u32* signature);
// After every write of a VCPU's LVT Timer entry.
void GuestHacksOnApicWrite(u32 vcpu, u32 value);

} // namespace Mon
