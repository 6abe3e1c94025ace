// The Hyper-V synthetic MSRs. The hypercall page is never enabled yet: its
// code calls the monitor through the tools gate, which is not built, so the
// interface stays off and what needs it on is refused.
#include "Core/Diag/Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Guest/HyperV.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/VirtTime.h"
#include "Core/Vcpu/ApicCalls.h"
#include "MsrDefs.h"

namespace Mon {

namespace {

constexpr u64 HV_ENABLE = 1;
constexpr u64 HV_ASSIST_EOI_PENDING = 2;
// Leaf 0x40000004: local and remote TLB flushes by hypercall.
constexpr u32 HV_FLUSH_RECOMMENDATIONS = 0x6;

void WriteGuestOsId(u64 id)
{
    const u32 vendor = (u32)(id >> 48), os = (u32)(id >> 40) & 0xFF, major = (u32)(id >> 32) & 0xFF,
              minor = (u32)(id >> 24) & 0xFF, sp = (u32)(id >> 16) & 0xFF;
    if (LogLevelOn(2))
        OutputToLog(2, "HyperV version: vendor=0x%x, os=0x%x (%u.%u), sp=0x%x", vendor, os, major, minor, sp);
    if (vendor == 1 && os == 4 && major == 6) {
        if (minor >= 2) {
            g_uHvLeaf4Features &= ~HV_FLUSH_RECOMMENDATIONS;
            OutputToLog(0, "Forcibly disable HyperV local and remote flush support for Windows 8+: 0x%x",
                        g_uHvLeaf4Features);
        } else if (minor == 0 && sp == 0) {
            g_uHvLeaf4Features = 7;
            g_uHvLeaf6Features = 0;
        }
    }
    g_HvState.uGuestOsId = id;
    g_HvState.bHypercallEnable = g_HvState.bHypercallEnable && id != 0;
}

} // namespace

HvState g_HvState;

u64 HvReadMsr(u32 vcpu, u32 msr)
{
    const HvState& s = g_HvState;
    switch (msr) {
    case MSR_HV_GUEST_OS_ID: return s.uGuestOsId;
    case MSR_HV_HYPERCALL: return s.uHypercallPagePhyIdx << 12 | s.bHypercallEnable;
    case MSR_HV_VP_INDEX: return vcpu;
    case MSR_HV_TIME_REF_COUNT:
        // 100-ns units of the virtual time.
        GetTimeUsec(TIME_UPDATE_FORCED);
        return GetVirtTime() * 10;
    case MSR_HV_REFERENCE_TSC: return s.uRefTscPagePhyIdx << 12 | s.bRefTscEnable;
    case MSR_HV_ICR: return APICGetIcr(vcpu);
    case MSR_HV_TPR: return APICGetTpr(vcpu);
    case MSR_HV_APIC_ASSIST_PAGE: return s.uApicAssistPageMsr[vcpu];
    }
    return 0;
}

void HvWriteMsr(u32 vcpu, u32 msr, u64 value)
{
    HvState& s = g_HvState;
    switch (msr) {
    case MSR_HV_GUEST_OS_ID: WriteGuestOsId(value); break;
    case MSR_HV_HYPERCALL:
        s.uHypercallPagePhyIdx = value >> 12;
        s.bHypercallEnable = 0;
        break;
    case MSR_HV_TIME_REF_COUNT: RaiseException(VEC_GP, 0);
    case MSR_HV_REFERENCE_TSC:
        // Refused while the interface is off.
        break;
    case MSR_HV_EOI: APICEoi(vcpu); break;
    case MSR_HV_ICR:
        APICSetIcr(vcpu, value);
        ProcessIPI(vcpu);
        break;
    case MSR_HV_TPR: APICSetTpr(vcpu, (u32)value & 0xFF); break;
    case MSR_HV_APIC_ASSIST_PAGE: {
        const u64 old = s.uApicAssistPageMsr[vcpu];
        if ((old & HV_ENABLE) && (old & HV_ASSIST_EOI_PENDING) && (g_auHvApicAssist[vcpu] & 1))
            break;   // refused while the guest has not seen its EOI
        s.uApicAssistPageMsr[vcpu] = value & ~HV_ASSIST_EOI_PENDING;
        if (value & HV_ENABLE) {
            const u32 zero = 0;
            PhyMemWrite(value & ~0xFFFull, sizeof zero, &zero);
        }
        break;
    }
    }
}

} // namespace Mon
