// Least form: the interface flag and feature words; the hypercalls and the
// assist page's EOI come with guest paravirtualisation. Its MSRs are in
// HyperVMsr.cpp.
#include "Core/Guest/HyperV.h"
#include "Core/MonitorState.h"
#include "Core/Paging/SystemFlags.h"

namespace Mon {

// The guest OS family (high byte of the OS type) offered the interface.
constexpr u32 HV_OS_FAMILY_WINDOWS = 8;

u32 g_bHvEnabled;
u32 g_uHvLeaf4Features;
u32 g_uHvLeaf6Features;

void HvInit()
{
    g_HvState = {};
    g_bHvEnabled = 0;
    g_uHvLeaf4Features = 0;
    g_uHvLeaf6Features = 0;
    // Only Windows guests look for the interface; others would see its
    // leaves in CPUID and may take the machine for that hypervisor.
    if (((u32)MonState.Param.iOsType >> 8 & 0xFF) != HV_OS_FAMILY_WINDOWS)
        return;
    g_bHvEnabled = MonState.Param.bRdpmcTgDisable ? 0 : SystemFlagGetU32("kernel.hyperv", 1);
    if (g_bHvEnabled) {
        g_uHvLeaf4Features = SystemFlagGetU32("kernel.hyperv.features.leaf4", 0x2F);
        g_uHvLeaf6Features = SystemFlagGetU32("kernel.hyperv.features.leaf6", 1);
    }
}

void HvMachineReset()
{
    g_HvState = {};
    for (volatile u32& word : g_auHvApicAssist)
        word = 0;
}

// Least form: no hypercall is served yet.
void HvHypercall(u32) {}


volatile u32 g_auHvApicAssist[MAX_VCPUS];

// Least form: no assist page exists yet.
u32 HvApicAssistCheckEoi(u32) { return 0; }
void HvApicAssistSetNoEoi(u32, u32) {}

} // namespace Mon
