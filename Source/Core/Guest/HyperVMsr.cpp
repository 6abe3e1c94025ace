// The Hyper-V synthetic MSRs: the guest OS id, the hypercall page, the
// reference counter and TSC page, the local-APIC MSRs and the assist page.
#include "Diag.h"
#include "Core/Diag/TestStat.h"
#include "Core/Vcpu/GuestSegCache.h"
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

// The page gets the code for the code segment the guest enables it from,
// and, unless this guest type does without, the mirror record.
void WriteHypercallMsr(u32 vcpu, u64 value)
{
    HvState& s = g_HvState;
    s.uHypercallPagePhyIdx = value >> 12;
    g_HvRuntime.uHypercallPageLinear = 0;
    s.bHypercallEnable = 0;
    if (!s.uGuestOsId || !(value & HV_ENABLE) || !HvPageInRam(s.uHypercallPagePhyIdx))
        return;
    s.bHypercallEnable = 1;
    u8 code[HV_CODE_SIZE];
    const u32 n = HvHypercallCode(GuestIn64BitCode(vcpu), code);
    PhyMemWrite(s.uHypercallPagePhyIdx << 12, n, code);
    if (!g_HvRuntime.bNoMirrorRecord)
        HvWriteMirrorRecord();
}

void WriteRefTscMsr(u64 value)
{
    HvState& s = g_HvState;
    // Refused while the interface is off, and for a page that is not RAM.
    if (!s.bHypercallEnable || ((value & HV_ENABLE) && !HvPageInRam(value >> 12)))
        return;
    s.bRefTscEnable = (u32)(value & HV_ENABLE);
    s.uRefTscPagePhyIdx = value >> 12;
    if (!g_HvRuntime.bNoMirrorRecord)
        PhyMemWrite((s.uHypercallPagePhyIdx << 12) + HV_MIRROR_OFFSET, sizeof value, &value);
    if (s.bRefTscEnable)
        HvWriteRefTscPage();
}

void WriteAssistMsr(u32 vcpu, u64 value)
{
    HvState& s = g_HvState;
    // An EOI the guest has given by its word ends first; one it has not
    // given yet refuses the write, as does a page that is not RAM.
    APICCheckAssistEoi(vcpu);
    const u64 old = s.uApicAssistPageMsr[vcpu];
    if ((old & HV_ENABLE) && (old & HV_ASSIST_EOI_PENDING))
        return;
    if ((value & HV_ENABLE) && !HvPageInRam(value >> 12))
        return;
    s.uApicAssistPageMsr[vcpu] = value & ~HV_ASSIST_EOI_PENDING;
    if (value & HV_ENABLE) {
        const u32 zero = 0;
        PhyMemWrite(value & ~0xFFFull, sizeof zero, &zero);
    }
    // Without an enabled hypercall page there is no record to keep: a guest
    // may write the MSR first, which must not end the monitor.
    if (!g_HvRuntime.bNoMirrorRecord && s.bHypercallEnable)
        HvWriteMirrorEntry(vcpu);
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
    case MSR_HV_EOI: TestStatHvMsrRead(0); return 0;
    case MSR_HV_ICR: TestStatHvMsrRead(1); return APICGetIcr(vcpu);
    case MSR_HV_TPR: TestStatHvMsrRead(2); return APICGetTpr(vcpu);
    case MSR_HV_APIC_ASSIST_PAGE: return s.uApicAssistPageMsr[vcpu];
    }
    return 0;
}

void HvWriteMsr(u32 vcpu, u32 msr, u64 value)
{
    switch (msr) {
    case MSR_HV_GUEST_OS_ID: WriteGuestOsId(value); break;
    case MSR_HV_HYPERCALL: WriteHypercallMsr(vcpu, value); break;
    case MSR_HV_TIME_REF_COUNT: RaiseException(VEC_GP, 0);
    case MSR_HV_REFERENCE_TSC: WriteRefTscMsr(value); break;
    case MSR_HV_EOI:
        TestStatHvMsrWrite(0);
        APICEoi(vcpu);
        break;
    case MSR_HV_ICR:
        TestStatHvMsrWrite(1);
        APICSetIcr(vcpu, value);
        ProcessIPI(vcpu);
        break;
    case MSR_HV_TPR:
        TestStatHvMsrWrite(2);
        APICSetTpr(vcpu, (u32)value & 0xFF);
        break;
    case MSR_HV_APIC_ASSIST_PAGE: WriteAssistMsr(vcpu, value); break;
    }
}

} // namespace Mon
