#include "Core/Svm.h"
#include "Core/Diag.h"
#include "Core/MonitorState.h"
#include "Core/Rvi.h"
#include "Core/VcpuState.h"
#include "Std/Dmm.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\SvmWork"

namespace Mon {

VMCB* g_apVmcb[MAX_VCPUS];
volatile u32 g_abSvmIntrExit[MAX_VCPUS];

namespace {

// The segment cache's model of a null or unusable segment: present, DPL 3,
// expand-down read-only data with limit 0xFFFF, so no access can use it.
constexpr DESCRIPTOR_INFO kNullSegmentModel = {{0x0000F5000000FFFFull, 0}, 0, 0, 0};

} // namespace

u16 SvmGetSegAttrib(const DESCRIPTOR_INFO* d)
{
    if (!d->bValid)
        return 0;
    u64 raw = d->Descr64[0];
    return (u16)(((raw >> 40) & 0xFF) | ((raw >> 52) & 0xF) << 8);
}

void SvmSetSegAttrib(DESCRIPTOR_INFO* d, u16 attrib)
{
    if (!(attrib & VMCB_ATTRIB_PRESENT)) {
        *d = kNullSegmentModel;
        return;
    }
    u64 limit = (attrib & VMCB_ATTRIB_G) ? d->uLimitInBytes >> 12 : d->uLimitInBytes;
    u64 base = d->uBase;
    d->Descr64[0] = (limit & 0xFFFF) | (base & 0xFFFFFF) << 16 | (u64)(attrib & 0xFF) << 40 |
                    ((limit >> 16) & 0xF) << 48 | (u64)((attrib >> 8) & 0xF) << 52 | ((base >> 24) & 0xFF) << 56;
    d->bValid = 1;
}

// Least form until the AMD-V back end: the guest's control registers are
// the save-area fields as they stand.
u64 SvmGetGuestCr0(u32 vcpu) { return g_apVmcb[vcpu]->Save.uCr0; }
u64 SvmGetGuestCr3(u32 vcpu) { return g_apVmcb[vcpu]->Save.uCr3; }
u64 SvmGetGuestCr4(u32 vcpu) { return g_apVmcb[vcpu]->Save.uCr4; }
void SvmSetGuestCr0(u32 vcpu, u64 value) { g_apVmcb[vcpu]->Save.uCr0 = value; }
void SvmSetGuestCr3(u32 vcpu, u64 value) { g_apVmcb[vcpu]->Save.uCr3 = value; }
void SvmSetGuestCr4(u32 vcpu, u64 value) { g_apVmcb[vcpu]->Save.uCr4 = value; }

// Least form until the AMD-V back end: the run loop never chooses it.
void SvmInitMonitor() { MON_ABORT("SvmInitMonitor: the AMD-V back end is not built"); }

// Least form until the AMD-V back end: a zeroed pool page serves as each
// VCPU's VMCB; the pool goes with the monitor, so close forgets them.
void SvmAllocRegisterVmcbs()
{
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        auto* vmcb = static_cast<VMCB*>(DmmAllocPage(0));
        memset(vmcb, 0, sizeof *vmcb);
        g_apVmcb[v] = vmcb;
    }
}

// Least form until the AMD-V back end: only the tables of the tagged-TLB
// flushes and of nested paging are chosen.
void SvmInit()
{
    const MonParamData& p = MonState.Param;
    if (p.uVpidParam && p.bNestedPagingAllowed)
        GuestTlbFlushOps = &SvmGuestTlbFlushOps;
    RviStartup();
}

// Least form until the AMD-V back end: no host CPU has it on.
u32 SvmIsEnabledOnThisCpu() { return 0; }

// Least form until the AMD-V back end: no VCPU runs under it
// (SvmInitMonitor), so no slot is called.
const HVT_OPS HvtOpsSvm = {};

const GUEST_TLB_FLUSH_OPS SvmGuestTlbFlushOps = {SvmFlushAsid, SvmFlushAsidPage};

// The next VMRUN flushes this guest's TLB entries.
void SvmFlushAsid()
{
    if (VMCB* vmcb = g_apVmcb[GetCurrentVcpuNumber()])
        vmcb->Ctrl.uTlbControl = SVM_TLB_CONTROL_FLUSH_GUEST;
}

void SvmFlushAsidPage(u64 linear)
{
    if (SvmIsEnabledOnThisCpu())
        HwInvlpga(linear, SVM_GUEST_ASID);
}

} // namespace Mon
