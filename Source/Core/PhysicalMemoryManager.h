// The physical memory manager's host-shared header at the start of
// PHY_MEM_MAN_MEMORY. Least form: the layout, which the host memory
// requests read; the manager itself comes later.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct MON_PACKED PmmSharedHeader {
    volatile i32 iShrinkRequest;    // 0x00 pages the host wants back
    u32 uPreloadRequested;          // 0x04 host
    u32 uBlockPreload;              // 0x08 host
    u32 uActivePages;               // 0x0C
    u32 uInactivePages;             // 0x10
    u32 uIdlePages;                 // 0x14
    i64 iLimit;                     // 0x18 most pages the host locks for this VM (host)
    i64 iUsedVmm;                   // 0x20 pages locked for the monitor (host)
    u8 _rsv28[8];
    i64 iUsedGuest;                 // 0x30 pages locked for guest memory (host)
    i64 iBalloonActual;             // 0x38
    i64 iBalloonTarget;             // 0x40 host
    i64 iBalloonMin;                // 0x48 host
    u32 uBalloonFlags;              // 0x50
    i64 iWsMin;                     // 0x54 host
    i64 iWsMax;                     // 0x5C host
    u8 _rsv64[16];
    i64 iBalloonMax;                // 0x74 host
    u32 uLargePages;                // 0x7C host
};
MON_CHECK_OFFSET(PmmSharedHeader, iLimit, 0x18);
MON_CHECK_OFFSET(PmmSharedHeader, iUsedVmm, 0x20);
MON_CHECK_OFFSET(PmmSharedHeader, iUsedGuest, 0x30);
MON_CHECK_OFFSET(PmmSharedHeader, iWsMin, 0x54);
MON_CHECK_OFFSET(PmmSharedHeader, iBalloonMax, 0x74);
MON_CHECK_SIZE(PmmSharedHeader, 128);

// Preloads and locks guest memory as the settings ask (first start).
void PpLockGuestMem();
// The manager's hook at monitor close.
void PhyMemManShutdown();

} // namespace Mon
