#include "Core/RegsVTable.h"
#include "Core/VcpuState.h"
#include "Hw.h"

namespace Mon {

RegsVTable* g_pRegsVTable;
HostDrSaveArea HostDrSave[MAX_VCPUS];

namespace {
constexpr u32 kSavedDr[6] = {0, 1, 2, 3, 6, 7};
// DR7 bits 10-15 carry no breakpoint enable.
constexpr u64 DR7_NO_BREAKPOINTS_MASK = 0xFC00;
} // namespace

// Least form: the VMCS and VMCB instances come with the register access
// tables; until then no table is live.
void RegsVTableSelect() { g_pRegsVTable = nullptr; }

// Least form: the isolation comes with the register access tables.
void GuestDrIsolationInit() {}

void HostRetSaveDebugRegs()
{
    HostDrSaveArea& s = HostDrSave[GetCurrentVcpuNumber()];
    for (u32 i = 0; i < 6; i++)
        s.uDr[i] = HwReadDr(kSavedDr[i]);
    HwWriteDr(7, s.uDr[5] & DR7_NO_BREAKPOINTS_MASK);
}

void HostRetRestoreDebugRegs()
{
    const HostDrSaveArea& s = HostDrSave[GetCurrentVcpuNumber()];
    for (u32 i = 0; i < 6; i++)
        HwWriteDr(kSavedDr[i], s.uDr[i]);
}

} // namespace Mon
