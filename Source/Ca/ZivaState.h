// The types of guest-kernel paravirtualisation ("Ziva"), by value in the
// monitor's state: the driver's registration block, the patch entries, the
// share area's layout and the module's own record.
#pragma once

#include "MonTypes.h"
#include "Core/HostLink/DpcState.h"
#include "Core/Time/RealTimeState.h"
#include "Std/List.h"

namespace Mon {

// uState.
constexpr u32 ZIVA_STATE_NONE = 0;
constexpr u32 ZIVA_STATE_REGISTERED = 1;
constexpr u32 ZIVA_STATE_OUTDATED = 2;
constexpr u32 ZIVA_STATE_UNREGISTERING = 3;

// Feature bits, one per patch kind (bit kind - 1).
constexpr u32 ZIVA_FEATURE_TPR = 0x1;
constexpr u32 ZIVA_FEATURE_ICR = 0x2;
constexpr u32 ZIVA_FEATURE_CR3 = 0x4;
constexpr u32 ZIVA_FEATURE_PMT = 0x8;
constexpr u32 ZIVA_FEATURE_HPV = 0x10;

enum ZivaPatchKind : u32 {
    ZIVA_KIND_TPR = 1,
    ZIVA_KIND_ICR = 2,
    ZIVA_KIND_CR3 = 3,
    ZIVA_KIND_PMT = 4,
    ZIVA_KIND_HPV = 5,
};
constexpr u32 ZIVA_KINDS = 6;    // counts by kind, index 0 unused

// The share area: a header slot, then one record per VCPU.
constexpr u32 ZIVA_SHARE_HEADER_SIZE = 0x48;
constexpr u32 ZIVA_SHARED_VCPU_STRIDE = 0x80;
constexpr u32 ZIVA_SHARED_VCPU_RECORD = 0x68;
// Offsets from the start of the area: the per-VCPU records begin at 0x80,
// so VCPU n's TPR word is at 0x80 + n * stride.
constexpr u32 ZIVA_SHARED_TPR = 0x80;
constexpr u32 ZIVA_SHARED_TPR_THRESHOLD = 0x84;
// A u32 mask of VCPUs that asked for their guest TSC (every time update
// asks for all) and a u64 TSC slot per VCPU record.
constexpr u32 ZIVA_SHARED_TSC_REQUEST_MASK = 0x30;
constexpr u32 ZIVA_SHARED_TSC_SLOT = 0x88;
constexpr u32 ZIVA_SHARE_MAX_SIZE = 0x6000;
constexpr u32 ZIVA_SHARE_MAX_PAGES = 6;

struct ZivaShareHeader {
    u8 abMagic[4];               // "VNPV"
    u32 uVersion;                // ZIVA_VERSION
    u64 uVcpuArray;              // guest linear address of the per-VCPU records
    u32 uVcpuStride;
    u32 _rsv14;
    u32 uPmTimerPort;
    volatile u32 uTimeSequence;  // odd while the time fields change
    u64 uTscHz;
    u64 uPmPerTsc;               // PM ticks per TSC tick, 32.32
    volatile u32 uTscRequest;    // ZIVA_SHARED_TSC_REQUEST_MASK
    u32 _rsv34;
    volatile u32 uPmInPeriod;
    volatile u32 uPmBase;
    volatile u32 uPmCounter;
    volatile u32 uNesting;       // processors inside a counting thunk
};
MON_CHECK_OFFSET(ZivaShareHeader, uPmTimerPort, 0x18);
MON_CHECK_OFFSET(ZivaShareHeader, uTscRequest, ZIVA_SHARED_TSC_REQUEST_MASK);
MON_CHECK_OFFSET(ZivaShareHeader, uNesting, 0x44);
MON_CHECK_SIZE(ZivaShareHeader, ZIVA_SHARE_HEADER_SIZE);

// The driver's registration block as the guest lays it out.
struct MON_PACKED ZivaPvBlock {
    u32 uStateStructSize;
    u32 uSharedStructSize;
    u32 uParavirtVerMajor;
    u32 uParavirtVerMinor;
    u32 uReleaseVerMajor;
    u32 uReleaseVerMinor;
    u32 uBuildVerMajor;
    u32 uBuildVerMinor;
    u32 uGuestOsType;
    u64 uGuestExecBufLinAddr;
    u32 uGuestExecBufSize;
    u64 uGuestReservedBufLinAddr;
    u32 uGuestReservedBufSize;
    u64 uGuestParaStackBufLinAddr;
    u32 uGuestParaStackBufSize;
    u64 uGuestHelper_CurrentVcpu;
    u64 auUnusedHelpers[4];
    u64 uGuestHelper_lo64_ret_to_user;
    u64 uGuestHelper_flush_tlb64;
    u64 uGuestHelper_enter_lohandler2;
    u64 uGuestHelper_PvWriteCr3_3264;
    u64 uGuestHelper_ReadPortUlong;
    u64 uGuestHelper_PvPMTimer_64;
    u64 uGuestHelper_64Stub;
    u64 uGuestHelper_WinXP_PMTimer;
    u64 uGuestHelper_HvHypercall;
    u32 uGetCpuNumberFuncType;
    u32 uGuestOsVerMajor;
    u32 uGuestOsVerMinor;
    u32 uGuestOsVerBuild;
    u32 uGuestOsArch;
    u32 PvShareCommSize;
    u32 PvShareVcpuSize;
};
MON_CHECK_OFFSET(ZivaPvBlock, uGuestExecBufLinAddr, 0x24);
MON_CHECK_OFFSET(ZivaPvBlock, uGuestHelper_CurrentVcpu, 0x48);
MON_CHECK_OFFSET(ZivaPvBlock, uGuestHelper_lo64_ret_to_user, 0x70);
MON_CHECK_OFFSET(ZivaPvBlock, uGuestHelper_HvHypercall, 0xB0);
MON_CHECK_OFFSET(ZivaPvBlock, PvShareVcpuSize, 0xD0);
MON_CHECK_SIZE(ZivaPvBlock, 0xD4);

constexpr u32 ZIVA_ENTRIES = 100;
constexpr u32 ZIVA_THUNK_SIZE = 256;
constexpr u32 ZIVA_MAX_LABELS = 4;
constexpr u32 ZIVA_SAVED_BYTES = 20;

struct ZivaLabel {
    u16 uOffset;                 // in the thunk
    u16 uKind;                   // ZivaLabelKind
};

struct ZivaParavirtEntry {
    u32 uIndex;                  // its thunk slot is exec area + index * 256
    u32 uKind;                   // ZivaPatchKind
    u64 uSite;                   // guest linear
    u32 uSiteLength;             // 1 while only the trapping instruction is known
    u8 abSaved[ZIVA_SAVED_BYTES];
    const u8* pRestore;          // what undoes the patch; null: nothing
    u64 uThunk;
    u32 uThunkLength;
    i32 iSitePage;               // guest page of the site, -1 until known
    u32 bApplied;
    u64 uValue;                  // APIC offset (TPR, ICR), thunk address (hypercall)
    ListLink Link;               // free, pending or done list
    u32 uLabelCount;
    ZivaLabel aLabels[ZIVA_MAX_LABELS];
};

// The 64-bit kernel search of the PM-timer relocation.
constexpr u32 ZIVA_WIN64_WINDOWS = 4;
struct ZivaWin64Search {
    u64 auWindowMin[ZIVA_WIN64_WINDOWS];
    u64 auWindowMax[ZIVA_WIN64_WINDOWS];
    u64 uStubPage;               // guest linear, 0 while unknown
    u32 uNextSlot;
    u32 uWin64Mode;              // kernel.paravirt.win64mode
    u32 uTemplMode;              // kernel.paravirt.win64templ_mode
};

struct ZivaState {
    u32 bEnabled;
    u32 uState;                  // ZIVA_STATE_*
    u32 uUnregisterTries;
    u32 uFeatures;               // ZIVA_FEATURE_*
    u32 uFeaturesMask;           // kernel.paravirt.features
    ZivaPvBlock Pv;
    ZivaParavirtEntry aEntries[ZIVA_ENTRIES];
    ListLink FreeList;
    ListLink DoneList;
    ListLink PendingList;
    u32 auPatchCount[ZIVA_KINDS];
    u64 PvShareGuestIdxs[ZIVA_SHARE_MAX_PAGES];
    u8* pShareWindow;            // the PV_SHARE_MEMORY buffer
    DpcRecord PatchDpc;
    DpcRecord UnpatchDpc;
    RTimer PatchDelay;
    u8* pSharedArea;             // the mapped share area while registered
    u32 CaWin64_uPatchDeadline;
    u64 uHypercallPage;          // guest linear, as the first hypercall site gave it
    ZivaWin64Search Win64;
};

} // namespace Mon
