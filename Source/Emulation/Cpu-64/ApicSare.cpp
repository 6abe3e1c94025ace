// The local APICs in the state image: each running VCPU's register file,
// its base MSR and its timer. After the load the pending flag follows the
// loaded IRR and the TPR goes where the VCPU keeps it.
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Cpu-64/ApicSare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Sare/SareTimer.h"

namespace Mon {

namespace {

void* GetLapic(u32 index)
{
    return index < MonState.SmpData.uVcpuCount && index < MAX_VCPUS ? &g_Lapic[index] : nullptr;
}

const SareItem g_MonPvShare_LocalAPIC_single[] = {
    SARE_START(g_MonPvShare_LocalAPIC_single, nullptr, 0),
    SARE_MEMBER(LOCALAPIC_STATE, Registers),
    SARE_MEMBER(LOCALAPIC_STATE, APICMSR),
    SARE_MEMBER(LOCALAPIC_STATE, bZeroRead),
    SARE_MEMBER(LOCALAPIC_STATE, TscDeadline),
    SARE_TIMER(LOCALAPIC_STATE, Timer),
    SARE_END(g_MonPvShare_LocalAPIC_single),
};
SARE_ARRAY_ELEMENT_TABLE(g_MonPvShare_LocalAPIC_single);

u32 ApicAfterResume()
{
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount && v < MAX_VCPUS; v++) {
        LOCALAPIC_STATE& apic = g_Lapic[v];
        apic.bIrrPending = APICFindHighestVector(apic.Registers.IRR) >= 0 ? 1 : 0;
        // Before its place is chosen the register block holds the TPR.
        if (apic.Tpr.pTpr || apic.Tpr.pfnSetTpr)
            APICSetTpr(v, apic.Registers.TPR);
    }
    return 0;
}

} // namespace

const SareItem g_MonPvShare_LocalAPIC[] = {
    SARE_START(g_MonPvShare_LocalAPIC, nullptr, 0),
    SareArray("g_MonPvShare_LocalAPIC_single", g_MonPvShare_LocalAPIC_single_array_element, MAX_VCPUS,
              sizeof(LOCALAPIC_STATE), fArrSysPtrOpt, 0, GetLapic),
    SareCallbackItem("ApicAfterResume", ApicAfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_MonPvShare_LocalAPIC),
};
static_assert(SareRecordCount(g_MonPvShare_LocalAPIC) == APIC_SARE_RECORDS);

} // namespace Mon
