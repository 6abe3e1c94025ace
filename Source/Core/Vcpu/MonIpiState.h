// The types of MonIpi.h, by value in monitor state: the prototypes stay
// in MonIpi.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"

namespace Mon {

enum MonIpiKind : u32 {
    MON_IPI_TLB_FLUSH = 0x01,
    MON_IPI_GLOBAL_TLB_FLUSH = 0x02,
    MON_IPI_KICK = 0x08,
    MON_IPI_ABORT_PARK = 0x10,
    MON_IPI_DEBUGGER_STOP = 0x20,
    MON_IPI_EPT_FLUSH = 0x40,
    // The sender waits until the targets have handled these.
    MON_IPI_SYNCHRONOUS = MON_IPI_TLB_FLUSH | MON_IPI_GLOBAL_TLB_FLUSH | MON_IPI_EPT_FLUSH,
};

// Accepted run states: bits over the VcpuRunState values.
constexpr u32 RUN_STATES_ALL = 7;
constexpr u32 RUN_STATES_MONITOR_OR_GUEST = 6;

// How the monitor reaches the host local APIC.
struct MonIpiState {
    u32 bX2Apic;
    u32 bFastGuestIpi;             // "kernel.fast_guest_ipi"
    u64 uXApicBasePage;            // 0 when unknown; the buffer declarations map it
    volatile u8* pXApicPage;       // HOST_APIC_MEM, mapped uncached
};

} // namespace Mon
