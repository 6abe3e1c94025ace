#include "Emulation/Cpu-64/DescrTab.h"
#include "Core/ExcHandlers.h"
#include "Core/MonitorBuffers.h"
#include "Core/MonitorState.h"
#include "Std/Runtime.h"

namespace Mon {

DESCR_TAB_STATE* g_apDescrTabState[MAX_VCPUS];

namespace {
// A GDT and its LDT, 64 KB each, per 128 KB of DESCR_TAB_MEMORY.
constexpr u32 MON_DESCR_TABLE_STRIDE = 0x20000;
constexpr u32 MON_DESCR_TABLE_BYTES = DESCR_TAB_ENTRIES * 8;
constexpr u32 NATIVE_DESCR_BYTES = 0x21000;
constexpr u16 MON_GDT_IMAGE_LIMIT = 0xFFFF;
static_assert(sizeof(DESCR_TAB_STATE) <= NATIVE_DESCR_BYTES, "the state fits its buffer");
} // namespace

// Least form: each VCPU's state lies in its NATIVE_DESCR_MEMORY buffer, on
// the first of its five table pairs; the model descriptors and the segment
// models come with the segment code.
u32 InitDescriptorsInfo()
{
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        auto* dts = static_cast<DESCR_TAB_STATE*>(MonBufGetAddr(NATIVE_DESCR_MEMORY, v));
        auto* tables = static_cast<u8*>(MonBufGetAddr(DESCR_TAB_MEMORY, v));
        if (!dts || !tables)
            return 0;
        memset(dts, 0, sizeof *dts);
        for (u32 i = 0; i < MON_DESCR_TABLE_PAIRS; i++) {
            u8* pair = tables + i * MON_DESCR_TABLE_STRIDE;
            dts->aMonTables[i] = {(u64*)pair, (u64*)(pair + MON_DESCR_TABLE_BYTES)};
        }
        dts->pCurMonTables = &dts->aMonTables[0];
        g_apDescrTabState[v] = dts;
        VCPU_MONITOR_STATE* vs = &MonState.Vcpu[v];
        for (u32 i = 0; i < MON_DESCR_TABLE_PAIRS; i++)
            vs->aMonGdtImage[i] = {MON_GDT_IMAGE_LIMIT, (u64)(uptr)dts->aMonTables[i].pGdt};
        // The frame slots of CS and SS; mode control sets the others.
        vs->SregMod.apSelectorSlot[SEG_CS] = &vs->pGuestFrame->Cs;
        vs->SregMod.apSelectorSlot[SEG_SS] = &vs->pGuestFrame->Ss;
    }
    return 1;
}

// Least form: guest descriptor tables are not shadowed yet, so no selector
// can be mapped and the faulting instruction is emulated instead.
u32 MapGuestDescriptor(u16, u32) { return 0; }

// Least forms: every monitor GDT is one of the VCPU's table pairs, filled
// with the monitor's descriptors at init; guest tables are not shadowed
// yet; the monitor never sits at the top of the 32-bit space here.
u32 MonGdtCreate(u32 index)
{
    MonState.Vcpu[GetCurrentVcpuNumber()].auMonGdtNumber[index] = index;
    return index;
}

void ShadowDescriptorTable(u32) {}
void ReleaseDescrTableShadows(u32) {}
// Least form: with no guest table shadowed, a newly mapped LDT page has no
// entries to shadow.
void LdtPageWritten(u64, u32) {}
void ReclipShadowDescriptors() {}
void ClipDescriptorBelowMonitor(u64*) {}
u32 DescriptorHitsMonitorArea(const DESCRIPTOR_INFO*) { return 0; }
void DescrPageInfoReleaseAll() {}

} // namespace Mon
