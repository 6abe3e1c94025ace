/*
 * Raises guest exceptions by undoing the instruction in progress and leaving for the run loop with
 * the event pending. The RegCacheLoad functions note the RIP or RSP to return to; RaiseException
 * puts back what was noted, packs the event and long-jumps, and RaiseFault reaches it from a fault
 * record. The other functions set request bits, merge RFLAGS and keep a per-VCPU trace.
 */
#include "Core/ExceptionEngine.h"
#include "Core/LowLevel.h"
#include "Core/MonitorState.h"
#include "Core/RegsVTable.h"
#include "Core/VcpuState.h"

namespace Mon {

// Puts RIP, RSP, CS and SS back as the register cache recorded them, so
// that an abandoned instruction leaves no trace in them.
static void RegCacheRestore(EMULATED_CPU_STATE* cpu, u32 vcpu)
{
    GuestRegCache* rc = &cpu->RegCache;
    if (rc->uFlags & REGCACHE_RIP)
        g_pRegsVTable->SetRip(vcpu, rc->uRip);
    if (rc->uFlags & REGCACHE_RSP)
        g_pRegsVTable->SetRsp(vcpu, rc->uRsp);
    MON_STATE_SHARE* share = &MonStateShare[vcpu];
    if (rc->uFlags & REGCACHE_CS) {
        share->aSegRegSels[SEG_CS] = rc->uCsSel;
        share->aSegRegDescrs[SEG_CS] = rc->CsDescr;
    }
    if (rc->uFlags & REGCACHE_SS) {
        share->aSegRegSels[SEG_SS] = rc->uSsSel;
        share->aSegRegDescrs[SEG_SS] = rc->SsDescr;
    }
    // Left set, the flags would make RegCacheLoadRip and RegCacheLoadRsp return early, and a later
    // rollback would use stale values.
    rc->uFlags = 0;
}

void RaiseException(u32 vector, u32 errorCode)
{
    u32 vcpu = GetCurrentVcpuNumber();
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    RegCacheRestore(cpu, vcpu);
    // A page fault with error code 2 packs to 0x20E02: type 2, vector 14, then the code.
    cpu->PendingEvent = PackPendingEvent(EVENT_EXCEPTION, vector, errorCode);
    u64 unused;
    MonLongJmp(&MonState.Vcpu[vcpu].RunLoopJmpCtx, 1, &unused);
}

void RaiseFault(const GuestFaultInfo* fault)
{
    // CR2 has to be written here, since RaiseException does not come back.
    if (fault->uVector == VEC_PF)
        g_pRegsVTable->SetCr2(GetCurrentVcpuNumber(), fault->uFaultAddress);
    RaiseException(fault->uVector, fault->uErrorCode);
}

void SetVcpuRequest(u32 vcpu, u32 bits)
{
    MonState.Emulate.Cpu[vcpu].uDebugFlags |= bits;
}

u64 GetGuestRflags(u32 vcpu) { return g_pRegsVTable->GetRflags(vcpu); }

void SetGuestRflagsMasked(u64 value, u64 mask, u32 vcpu)
{
    u64 flags = g_pRegsVTable->GetRflags(vcpu);
    g_pRegsVTable->SetRflags(vcpu, (flags & ~mask) | (value & mask));
}

void RegCacheLoadRip(GuestRegCache* cache, u32 vcpu)
{
    // The first value noted wins, so a second call cannot move the rollback point.
    if (cache->uFlags & REGCACHE_RIP)
        return;
    cache->uRip = g_pRegsVTable->GetRip(vcpu);
    cache->uFlags |= REGCACHE_RIP;
    MonState.Emulate.Cpu[vcpu].Interruptibility &= ~(INTERRUPTIBILITY_STI | INTERRUPTIBILITY_MOV_SS);
}

void RegCacheLoadRsp(GuestRegCache* cache, u32 vcpu)
{
    if (cache->uFlags & REGCACHE_RSP)
        return;
    cache->uRsp = g_pRegsVTable->GetRsp(vcpu);
    cache->uFlags |= REGCACHE_RSP;
}

void EventTraceAdd(EventTraceFormatter format, u64 arg1, u64 arg2)
{
    EventTraceRing* ring = &MonState.EventTrace[GetCurrentVcpuNumber()];
    // With 16 records, count 17 lands in slot 1 and overwrites the oldest; the mask needs a power
    // of two.
    EventTraceRecord* r = &ring->aRecords[ring->uCount & (EVENT_TRACE_RECORDS - 1)];
    r->pfnFormat = format;
    r->uArg1 = arg1;
    r->uArg2 = arg2;
    ring->uCount++;
}

} // namespace Mon
