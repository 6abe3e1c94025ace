#include "Core/MonitorMisc.h"
#include "Core/MonitorState.h"
#include "Core/RegsVTable.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Mainboard/Dma.h"
#include "Emulation/Mainboard/Pic.h"
#include "AtomicOps.h"

namespace Mon {

// Least form: only the INIT request is consumed; the register reset comes
// with the register access tables and the interrupt controllers.
void VcpuInitReset(u32 vcpu)
{
    AtomicAnd32(&MonState.System.Vcpu[vcpu].uReqFlags, ~VCPU_REQ_INIT);
}

i32 AckPendingInterrupt(u32 vcpu)
{
    ClearVcpuPendingBits(vcpu);
    i32 vector = -1;
    if (g_LocalApic[vcpu].bSoftwareEnabled)
        vector = APICAcknowledgeInterrupt(vcpu);
    // Only VCPU 0's LINT0 is wired to the PIC.
    if (vector < 0 && vcpu == 0)
        vector = PicAcknowledge();
    if (vector >= 0)
        SetVcpuPendingBits(1, vcpu);
    DmaProcessRequests();
    return vector;
}

i32 PeekPendingInterrupt(u32 vcpu)
{
    const LOCALAPIC_STATE* apic = &g_LocalApic[vcpu];
    if (apic->bSoftwareEnabled && apic->uRequestPending) {
        i32 vector = APICPeekInterrupt(vcpu);
        if (vector >= 0)
            return vector;
    }
    return vcpu == 0 ? PicPeekVector() : -1;
}

u32 PeekPendingVectorSource(u32 vcpu)
{
    if (vcpu == 0) {
        i32 vector = PicPeekVector();
        if (vector >= 0)
            return (u32)vector | PENDING_SOURCE_PIC << 16;
    }
    i32 vector = APICGetPendingVector(vcpu);
    return vector < 0 ? PENDING_VECTOR_NONE : (u32)vector | PENDING_SOURCE_APIC << 16;
}

void SetVcpuPendingBits(u32 bits, u32 vcpu)
{
    StoreFence();
    volatile u32* request = &MonState.System.Vcpu[vcpu].bInterruptRequest;
    *request = *request | bits;
}

void ClearVcpuPendingBits(u32 vcpu)
{
    MonState.System.Vcpu[vcpu].bInterruptRequest = 0;
    FullFence();
}

u64 GetGuestRflags(u32 vcpu) { return g_pRegsVTable->GetRflags(vcpu); }

void SetGuestRflagsMasked(u64 value, u64 mask, u32 vcpu)
{
    mask = (u32)mask;
    u64 flags = (g_pRegsVTable->GetRflags(vcpu) & ~mask) | (value & mask);
    g_pRegsVTable->SetRflags(vcpu, flags);
    if (flags & RFLAGS_TF)
        MonState.System.Vcpu[vcpu].bAsyncFlag = 1;
}

} // namespace Mon
