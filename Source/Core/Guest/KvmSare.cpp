// The KVM interface in the state image: the discovery word and the clock
// MSRs. The clock records they name are guest memory; guest TSC and
// virtual time go on from the image, so the records stay true.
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
    SARE_END(g_Kvm_Sys),
};
static_assert(SareRecordCount(g_Kvm_Sys) == KVM_SARE_RECORDS);

} // namespace Mon
