// The guest CPU in the state image: each VCPU's register context parked in
// a snapshot record before a save and put back after a load, and the
// per-VCPU CPU tables of the descriptor tree.
#pragma once

#include "MonTypes.h"
#include "Core/MonStateShare.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

// The guest registers of the trap frame that a context needs.
struct SareSavedFrame {
    u64 uR15, uR14, uR13, uR12, uR11, uR10, uR9, uR8;
    u64 uEdi, uEsi, uEbp, uSavedEip;
    u64 uEbx, uEdx, uEcx, uEax;
    u64 uHndType, uIntNo, uErrorNo;
    u64 Rip, Eflags, Rsp;
};

// A VCPU's context as the save parked it. Packed: the image keeps the
// descriptors right after the six selectors.
struct MON_PACKED SareCpuSnapshot {
    u16 aSegRegSels[SEG_COUNT];
    DESCRIPTOR_INFO aSegRegDescrs[SEG_COUNT];
    u64 EmuEflags;             // the guest RFLAGS
    u32 bAsyncFlag;            // SYSTEM_VCPU's word of the same name
    u64 LastEflags;            // the shared record's RFLAGS copy
    SareSavedFrame GuestSwitchStack;
};
MON_CHECK_OFFSET(SareCpuSnapshot, aSegRegDescrs, 12);

extern SareCpuSnapshot g_SareCpuSnapshot[MAX_VCPUS];
// One bit per VCPU whose snapshot the last load brought in.
extern u32 g_SareCpuSnapshotLoaded;

// The current VCPU's context into its snapshot.
void SareSaveVcpuContext();
// After a load: every running VCPU's snapshot back into its registers.
void SareRestoreVcpuContexts();
// On each VCPU after the load: what lives in its processor (MSRs, XCR0,
// paging, debug registers).
void SareRestoreVcpuProcessor(u32 vcpu);
// After a load: false, with the reason logged, when a running VCPU's
// context was not in the image.
bool SareCpuContextsComplete();

constexpr u32 SARE_EMULATE_CPU_RECORDS = 3;
extern const SareItem g_Emulate_Cpu[SARE_EMULATE_CPU_RECORDS + 2];

} // namespace Mon
