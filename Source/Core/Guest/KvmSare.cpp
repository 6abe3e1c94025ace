// The KVM interface in the state image: the discovery word, the clock MSRs
// and the clock record's time base. The scale is this host's and is set
// again after the load, when the records are published anew.
#include <stddef.h>
#include "Core/Guest/Kvm.h"
#include "Core/Guest/GuestSare.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

const SareItem g_Kvm_Sys[] = {
    SARE_START(g_Kvm_Sys, &g_Kvm, fSubSysBase),
    SareClassField("KvmState.uFlags", offsetof(KvmState, uFlags), 4),
    SareClassField("MonState.KvmWallClockMsr", offsetof(KvmState, uWallClockMsr), 8),
    SareClassField("VCPU_MONITOR_STATE::KvmClockMsr", offsetof(KvmState, auSystemTimeMsr),
                   sizeof(KvmState::auSystemTimeMsr)),
    SareClassField("pvclock_init.system_time", offsetof(KvmState, pvclock_init.uSystemTime), 8),
    SareClassField("pvclock_init.tsc_timestamp", offsetof(KvmState, pvclock_init.uTscTimestamp), 8),
    SareClassField("pvclock_init.flags", offsetof(KvmState, pvclock_init.uFlags), 1),
    SareClassField("pvclock_init.version", offsetof(KvmState, pvclock_init.uVersion), 4),
    SARE_END(g_Kvm_Sys),
};
static_assert(SareRecordCount(g_Kvm_Sys) == KVM_SARE_RECORDS);

} // namespace Mon
