// Per-VCPU monitor records and the current-VCPU helpers.
#pragma once

#include "MonTypes.h"
#include "Hw.h"
#include "Core/MonStateShare.h"
#include "Core/ExcHandlers.h"

namespace Mon {

// Fault-recovery record of the guarded guest-memory routines.
struct GuardedAccessRecovery {
    volatile u32 uVector;       // 0xFFFFFFFF while armed, 14 after a page fault
    u32 _pad;
    volatile u64 uResumeRip;
    volatile u32 uMarker;       // GUARDED_ACCESS_MARKER while armed
    volatile u32 uErrorCode;
};
constexpr u32 GUARDED_ACCESS_MARKER = 0x31415926;

// Non-local jump context of MonSetJmp/MonLongJmp.
struct MonJmpCtx {
    u64 uRip;
    u64 uRsp;
    u64 uRbp, uRbx, uRcx, uRdi, uRsi, uR8, uR9, uR10, uR11, uR12, uR13, uR14, uR15;
    u64 uValue;
};

struct VCPU_MONITOR_STATE {
    MonJmpCtx RunLoopJmpCtx;
    GuardedAccessRecovery GuardedRecovery;
    // Data segment registers that LoadGuestSegments loaded with a null
    // selector of non-zero RPL: bit 0 ES, 1 DS, 2 FS, 3 GS.
    u32 uNullRplSegMask;
    // Bits 0-3 the guest's CpuMode, bits 4-5 the segment-model class.
    u32 uGuestCodeExecMode;
    // The VCPU's guest trap frame: its general registers are the guest's
    // while the monitor runs on the VCPU's behalf.
    MonTrapFrame* pGuestFrame;
};

// The current VCPU: read through GS from its MON_STATE_SHARE record when GS
// holds the monitor's per-VCPU selector, else 0 (host calls, early start-up).
// GS's base is the distance of the VCPU's record from record 0, so record 0's
// fields read through GS are the current VCPU's.
inline u32 GetCurrentVcpuNumber()
{
    if (HwReadSeg(HW_GS) != MON_PER_VCPU_SELECTOR)
        return 0;
    return HwGsRead32((uptr)&MonStateShare[0].uVcpuNumber);
}

u32 GetVcpuRunState(u32 vcpu);

} // namespace Mon
