// MON_STATE_SHARE: the per-VCPU record shared with the host driver. The
// offsets are a format; the host reads these records through the exports.
#pragma once

#include "MonTypes.h"
#include "Hw.h"
#include "AtomicOps.h"
#include "SegRegs.h"

namespace Mon {

// A cached segment descriptor.
struct DESCRIPTOR_INFO {
    u64 Descr64[2];        // the raw descriptor; [1] is the upper half of a 16-byte system descriptor
    u64 uBase;
    u64 uLimitInBytes;     // granularity applied
    u32 bValid;            // 0 for a null or unusable segment
};
MON_CHECK_OFFSET(DESCRIPTOR_INFO, uBase, 16);
MON_CHECK_OFFSET(DESCRIPTOR_INFO, uLimitInBytes, 24);
MON_CHECK_OFFSET(DESCRIPTOR_INFO, bValid, 32);
MON_CHECK_SIZE(DESCRIPTOR_INFO, 40);

// Bits of the raw 8-byte code or data descriptor.
constexpr u64 DESCR_L_BIT = 1ull << 53;
constexpr u64 DESCR_DB_BIT = 1ull << 54;
inline u32 DescrDpl(u64 descr) { return (u32)(descr >> 45) & 3; }
// The descriptor with its DPL replaced.
inline u64 DescrWithDpl(u64 descr, u32 dpl) { return (descr & ~(3ull << 45)) | (u64)(dpl & 3) << 45; }

// A saved register context: the world-switch save area DbgCtx and the
// monitor register context MonCtx have this shape.
struct WorldSwitchCtx {
    u64 uRip;                        // 0x00 resume address
    u64 uRax, uRcx, uRdx, uRbx;      // 0x08
    u64 uRsp, uRbp, uRsi, uRdi;      // 0x28
    u64 uR8, uR9, uR10, uR11;        // 0x48
    u64 uR12, uR13, uR14, uR15;      // 0x68
    u64 uRflags;                     // 0x88
    u8 _rsv90[0xBE - 0x90];
    u16 uSaved;                      // 0xBE 1 while the area holds a saved context
};
MON_CHECK_OFFSET(WorldSwitchCtx, uRsp, 0x28);
MON_CHECK_OFFSET(WorldSwitchCtx, uR8, 0x48);
MON_CHECK_OFFSET(WorldSwitchCtx, uR15, 0x80);
MON_CHECK_OFFSET(WorldSwitchCtx, uRflags, 0x88);
MON_CHECK_OFFSET(WorldSwitchCtx, uSaved, 0xBE);
MON_CHECK_SIZE(WorldSwitchCtx, 0xC0);

// uVcpuMpState; DPCs and monitor IPIs go only to started VCPUs.
enum VcpuMpState : u32 {
    VCPU_MP_NOT_STARTED = 2,
    VCPU_MP_STARTED = 4,
    VCPU_MP_STOPPED = 8,
};

struct MON_STATE_SHARE {
    u32 uMonLinearSelf;        // 0x000 low 32 bits of the record's address in the frames area
    u32 uVcpuMpState;          // 0x004 VcpuMpState
    u32 uVcpuNumber;           // 0x008
    u32 _rsv00C;
    // The guest's control registers as the last guest entry left them.
    u64 uGuestCr3NoCache;      // 0x010 CR3 without PWT and PCD
    // The SYSCALL gates' words: the monitor stack they switch to, and the
    // guest's RSP and GS selector they take over from the processor.
    u64 uSyscallStack;         // 0x018
    u64 uSyscallGuestRsp;      // 0x020
    u16 uSyscallGuestGs;       // 0x028
    u8 _rsv02A[0x030 - 0x02A];
    u64 uGuestCr0;             // 0x030
    u64 uGuestCr2;             // 0x038
    u64 uGuestCr3;             // 0x040
    u64 uGuestCr4;             // 0x048
    // The guest's GDTR and LDTR as the monitor last took them.
    u64 uGuestGdtBase;         // 0x050
    u64 uGuestLdtBase;         // 0x058
    u32 uGuestGdtLimit;        // 0x060
    u32 uGuestLdtLimit;        // 0x064
    // The raw descriptor of the null-segment template, for the GS stubs.
    u64 NullSegDescr;          // 0x068
    u8 _rsv070[0xF80 - 0x070];
    // One bit per page of the first 4 MB of the low zone that must stay
    // unmapped in the VCPU's address spaces (the translator keeps it).
    u32 auLowPagesUnmapped[32];    // 0xF80
    u8 _rsv1000[0x100A - 0x1000];
    // The guest's RFLAGS at the last guest entry or exit; unaligned, so
    // reached through MonShareGetRflags and MonShareSetRflags.
    u8 abGuestRflags[8];       // 0x100A
    u8 _rsv1012[2];
    // 1 while an interrupt waits for the guest to set IF; cleared when the
    // guest next traps out of direct execution.
    u32 bWaitForIf;            // 0x1014
    u16 aSegRegSels[SEG_COUNT];               // 0x1018 the segment cache: selectors
    u8 _rsv1024[0x1028 - 0x1024];
    DESCRIPTOR_INFO aSegRegDescrs[SEG_COUNT]; // 0x1028 and their descriptors
    // The descriptor GS had before its last change: a guest switching GS
    // between two values does it in translated code.
    DESCRIPTOR_INFO AltGsDescr;               // 0x1118
    // Time accounting in TSC ticks, written only by the record's VCPU.
    u32 TscLastStamp;          // 0x1140 low 32 bits of the TSC at the last accounting point
    u32 _rsv1144;
    u64 TscMonitor;            // 0x1148
    u64 TscMonitorHlt;         // 0x1150 in the monitor with a halt request pending
    u64 TscHost;               // 0x1158
    u64 TscHostHlt;            // 0x1160 at the host for a halt or a timed delay
    u64 TscGuest;              // 0x1168
    u64 TscGuestOffset;        // 0x1170 guest TSC - host TSC while native RDTSC is on
    u8 _rsv1178[0x11E0 - 0x1178];
    // The local APIC's TPR and TPR threshold while the TPR lives here.
    u32 uTpr;                  // 0x11E0
    u32 uTprThreshold;         // 0x11E4
    u8 _rsv11E8[0x1268 - 0x11E8];
    WorldSwitchCtx DbgCtx;     // 0x1268 world-switch save area
    WorldSwitchCtx MonCtx;     // 0x1328 monitor register context
    u32 uMonCtxVector;         // 0x13E8 the monitor exception MonCtx was taken at
    u8 _rsv13EC[0x2000 - 0x13EC];
};
MON_CHECK_SIZE(MON_STATE_SHARE, 0x2000);
MON_CHECK_OFFSET(MON_STATE_SHARE, uVcpuMpState, 0x004);
MON_CHECK_OFFSET(MON_STATE_SHARE, uVcpuNumber, 0x008);
MON_CHECK_OFFSET(MON_STATE_SHARE, uGuestCr3NoCache, 0x010);
MON_CHECK_OFFSET(MON_STATE_SHARE, uSyscallStack, 0x018);
MON_CHECK_OFFSET(MON_STATE_SHARE, uSyscallGuestRsp, 0x020);
MON_CHECK_OFFSET(MON_STATE_SHARE, uSyscallGuestGs, 0x028);
MON_CHECK_OFFSET(MON_STATE_SHARE, uGuestCr0, 0x030);
MON_CHECK_OFFSET(MON_STATE_SHARE, uGuestCr2, 0x038);
MON_CHECK_OFFSET(MON_STATE_SHARE, uGuestCr3, 0x040);
MON_CHECK_OFFSET(MON_STATE_SHARE, uGuestCr4, 0x048);
MON_CHECK_OFFSET(MON_STATE_SHARE, auLowPagesUnmapped, 0xF80);
MON_CHECK_OFFSET(MON_STATE_SHARE, uGuestGdtBase, 0x050);
MON_CHECK_OFFSET(MON_STATE_SHARE, abGuestRflags, 0x100A);
MON_CHECK_OFFSET(MON_STATE_SHARE, uGuestLdtBase, 0x058);
MON_CHECK_OFFSET(MON_STATE_SHARE, uGuestGdtLimit, 0x060);
MON_CHECK_OFFSET(MON_STATE_SHARE, uGuestLdtLimit, 0x064);
MON_CHECK_OFFSET(MON_STATE_SHARE, bWaitForIf, 0x1014);
MON_CHECK_OFFSET(MON_STATE_SHARE, aSegRegSels, 0x1018);
MON_CHECK_OFFSET(MON_STATE_SHARE, aSegRegDescrs, 0x1028);
MON_CHECK_OFFSET(MON_STATE_SHARE, aSegRegDescrs[SEG_CS], 0x1050);
MON_CHECK_OFFSET(MON_STATE_SHARE, aSegRegDescrs[SEG_SS], 0x1078);
MON_CHECK_OFFSET(MON_STATE_SHARE, TscLastStamp, 0x1140);
MON_CHECK_OFFSET(MON_STATE_SHARE, TscMonitor, 0x1148);
MON_CHECK_OFFSET(MON_STATE_SHARE, TscMonitorHlt, 0x1150);
MON_CHECK_OFFSET(MON_STATE_SHARE, TscHost, 0x1158);
MON_CHECK_OFFSET(MON_STATE_SHARE, TscHostHlt, 0x1160);
MON_CHECK_OFFSET(MON_STATE_SHARE, TscGuest, 0x1168);
MON_CHECK_OFFSET(MON_STATE_SHARE, uTpr, 0x11E0);
MON_CHECK_OFFSET(MON_STATE_SHARE, uTprThreshold, 0x11E4);
MON_CHECK_OFFSET(MON_STATE_SHARE, TscGuestOffset, 0x1170);
MON_CHECK_OFFSET(MON_STATE_SHARE, NullSegDescr, 0x068);
MON_CHECK_OFFSET(MON_STATE_SHARE, AltGsDescr, 0x1118);
MON_CHECK_OFFSET(MON_STATE_SHARE, DbgCtx, 0x1268);
MON_CHECK_OFFSET(MON_STATE_SHARE, MonCtx, 0x1328);
MON_CHECK_OFFSET(MON_STATE_SHARE, uMonCtxVector, 0x13E8);

constexpr u64 MON_STATE_SHARE_SIZE = 0x2000;

inline u64 MonShareGetRflags(const MON_STATE_SHARE* s)
{
    u64 v;
    __builtin_memcpy(&v, s->abGuestRflags, sizeof v);
    return v;
}
inline void MonShareSetRflags(MON_STATE_SHARE* s, u64 v) { __builtin_memcpy(s->abGuestRflags, &v, sizeof v); }

constexpr u16 MON_PER_VCPU_SELECTOR = 0xFF70;

} // namespace Mon

MON_EXPORT Mon::MON_STATE_SHARE MonStateShare[Mon::MAX_VCPUS];

namespace Mon {
// Other VCPUs read a VCPU's MP state while it or a sender of INIT, STARTUP
// or NMI changes it.
inline u32 VcpuMpStateOf(u32 vcpu) { return AtomicRead32(&MonStateShare[vcpu].uVcpuMpState); }
inline bool VcpuStarted(u32 vcpu) { return VcpuMpStateOf(vcpu) == VCPU_MP_STARTED; }
inline void SetVcpuMpState(u32 vcpu, u32 state) { AtomicWrite32(&MonStateShare[vcpu].uVcpuMpState, state); }

// The guest RFLAGS word of a VCPU's record, for the state image.
inline u8* GetMonStateShareEflagsPtr(u32 vcpu) { return MonStateShare[vcpu].abGuestRflags; }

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
} // namespace Mon
