// The types of MonitorMisc.h, by value in monitor state: the prototypes stay
// in MonitorMisc.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"

namespace Mon {

// uReqFlags of SYSTEM_VCPU; changed only by locked operations.
constexpr u32 VCPU_REQ_NMI = 0x02;
constexpr u32 VCPU_REQ_INIT = 0x04;
constexpr u32 VCPU_REQ_STARTUP = 0x08;
constexpr u32 VCPU_REQ_MONITOR_WAKE = 0x10;

struct SYSTEM_VCPU {
    volatile u32 uReqFlags;
    volatile u32 bInterruptRequest;
    volatile u32 bAsyncFlag;        // look at uDebugFlags before re-entering the guest
    u32 StartupVector;              // vector of the last STARTUP IPI
};
MON_CHECK_SIZE(SYSTEM_VCPU, 16);

// MonState.System: the per-VCPU request records, the A20 line with the
// guest-physical wrap masks it implies, and the word the pause rendezvous
// waits on after the host resumes the VCPUs.
struct MonSystemState {
    SYSTEM_VCPU Vcpu[MAX_VCPUS];
    u32 bLineA20 = 1;
    u64 uLineA20PhyPageAddrMask = 0xFFFFFFFFFF;     // bit 20 clear while A20 is off
    u32 uLineA20PhyPageIndexMask = 0x0FFFFFFF;      // the address mask shifted right by 12
    // At least 1 while the machine may run; a state save holds it at 0.
    volatile u32 uResumeWord = 1;
    // The guest's last APM CPU call: 2 idle, 1 busy.
    u32 CpuSpeed = 0;
};

// A full register set, as the reset loads it.
struct VcpuSegRecord {
    u32 bValid;
    u16 uSelector;
    u64 uDescriptor;            // the raw 8-byte descriptor
};

struct VcpuRegisterRecord {
    VcpuSegRecord Seg[6];       // ES, CS, SS, DS, FS, GS
    u64 uRax, uRbx, uRcx, uRdx, uRsi, uRdi, uRbp, uRsp;
    u64 uRflags, uRip;
    u64 uDr0, uDr1, uDr2, uDr3, uDr6, uDr7;
    u64 uCr0, uCr2, uCr3, uCr4;
    u64 uGdtrBase, uIdtrBase;
    u32 uGdtrLimit, uIdtrLimit;
    u16 uLdtr, uTr;
    u64 uEfer;
};

// Sources of PeekPendingVectorSource, in its high 16 bits.
enum PendingVectorSource : u32 {
    PENDING_SOURCE_PIC = 0,
    PENDING_SOURCE_APIC = 1,
};
constexpr u32 PENDING_VECTOR_NONE = 0xFFFFFFFF;

// Flag bit of VcpuPauseRendezvous: skip the page-cache flush.
constexpr u32 PAUSE_NO_PAGE_CACHE_FLUSH = 1u << 28;

} // namespace Mon
