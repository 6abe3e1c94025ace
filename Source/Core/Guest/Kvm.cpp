// Least form but for the CPUID signature and the clock MSRs' reads: the
// interface comes with guest paravirtualisation, and stays off until then.
#include "Core/Guest/Kvm.h"
#include "AtomicOps.h"
#include "Std/Runtime.h"

namespace Mon {

KvmState g_Kvm;

void KvmInit() {}

void KvmMachineReset()
{
    AtomicWrite32(&g_Kvm.uFlags, 0);
    g_Kvm.uWallClockMsr = 0;
    for (u64& msr : g_Kvm.auSystemTimeMsr)
        msr = 0;
}
void KvmClockUpdateAll(u64) {}
void KvmHypercall() {}

namespace {

bool ClockOffered() { return (g_Kvm.uFeatures & (KVM_FEATURE_CLOCKSOURCE | KVM_FEATURE_CLOCKSOURCE2)) != 0; }

} // namespace

u64 KvmReadWallClockMsr() { return ClockOffered() ? g_Kvm.uWallClockMsr : 0; }
u64 KvmReadSystemTimeMsr(u32 vcpu) { return ClockOffered() ? g_Kvm.auSystemTimeMsr[vcpu] : 0; }

// Least forms: the clock records in guest memory come with the interface;
// until then no clock is offered and the writes are ignored.
void KvmWriteWallClockMsr(u32, u64) {}
void KvmWriteSystemTimeMsr(u32, u64, u32) {}

bool KvmCpuidSignature(u32 leaf, u32 r[4])
{
    switch (leaf) {
    case 0x40000000:
        r[0] = 0;
        memcpy(&r[1], "KVMKVMKVM\0\0\0", 12);
        AtomicOr32(&g_Kvm.uFlags, KVM_FLAG_DETECTED);
        return true;
    case 0x40000001:
        r[0] = g_Kvm.uFeatures & (KVM_FEATURE_CLOCKSOURCE | KVM_FEATURE_CLOCKSOURCE2 | KVM_FEATURE_STABLE_TSC);
        r[1] = r[2] = r[3] = 0;
        return true;
    }
    return false;
}

} // namespace Mon
