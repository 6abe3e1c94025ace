// Guest exceptions and events: raising an exception combined with the event
// whose delivery is in progress, injecting events through the hardware back
// end or by software delivery, the NMI, interrupt and debug-trap steps of
// the asynchronous-event pass, the register cache that rolls an abandoned
// instruction or delivery back, and the per-VCPU event trace.
#pragma once

#include "Core/Vcpu/ExceptionEngineState.h"

namespace Mon {

// Raise a hardware exception on the current VCPU, combined with the event
// whose delivery was in progress; none returns.
MON_NORETURN void RaiseException(u32 vector, u32 errorCode);
// Gives up the current instruction without an exception: RIP, RSP, CS and
// SS go back to their values before it, and the VCPU resumes its run loop,
// which runs the instruction again.
MON_NORETURN void AbandonInstruction(u32 vcpu);
// From a fault record, writing CR2 first for #PF.
MON_NORETURN void RaiseFault(const GuestFaultInfo* fault);
MON_NORETURN void RaisePageFault(u64 linear, u32 errorCode);
// #DB with these DR6 bits; DR7.GD is cleared.
MON_NORETURN void RaiseDebugException(u32 vcpu, u32 dr6Bits);

// Delivers or queues an event on the current VCPU. An exception (type 2)
// never returns: its delivery resumes the VCPU elsewhere.
void InjectEvent(u32 type, u32 vector, u32 errorCode);
void ClearPendingEvent(u32 vcpu);
// ORs #DB request bits into the VCPU's debug flags and makes it look at
// them before it re-enters the guest.
void SetVcpuRequest(u32 vcpu, u32 bits);
// A shutdown the hardware reports itself: reset the machine (or abort).
void GuestTripleFault();

// The asynchronous-event pass's delivery steps, for the current VCPU.
void DeliverPendingNmi(u32 vcpu);
void DeliverPendingInterrupts(u32 vcpu);
void DeliverPendingDebugTrap(u32 vcpu);
// Arms the exit (or the run-loop restart) at which the guest can take an
// external interrupt.
void RequestInterruptWindow(u32 vcpu);
// Sets the STI shadow when the guest just executed STI; 1 when it did, 0
// without (or under hardware assistance, which reports the shadow itself).
u32 DetectStiShadow(u32 vcpu);

// The guest's linear RIP: RIP in 64-bit code, else CS base + EIP (32 bits).
u64 GuestLinearRip(u32 vcpu);

// Record the register's current value in the cache unless it holds one;
// recording RIP also ends the STI and MOV SS shadows.
void RegCacheLoadRip(GuestRegCache* cache, u32 vcpu);
// The same with RIP as the caller read it from the register table (in
// line: the emulator records RIP for every instruction).
inline void RegCacheKeepRip(EMULATED_CPU_STATE* cpu, u64 rip)
{
    if (cpu->RegCache.uFlags & REGCACHE_RIP)
        return;
    cpu->RegCache.uRip = rip;
    cpu->RegCache.uFlags |= REGCACHE_RIP;
    cpu->Interruptibility &= ~INTERRUPTIBILITY_SHADOWS;
}
void RegCacheLoadRsp(GuestRegCache* cache, u32 vcpu);
void RegCacheLoadCs(GuestRegCache* cache, u32 vcpu);
void RegCacheLoadSs(GuestRegCache* cache, u32 vcpu);
// Puts the recorded values back; returns 1.
u32 RegCacheWriteBack(GuestRegCache* cache, u32 vcpu);

// Appends a record to the VCPU's event trace ring. Only the VCPU itself
// writes its ring.
void EventTraceAdd(u32 vcpu, EventTraceFormatter format, u64 arg1, u64 arg2);
// The formatter of InjectEvent's records (linear RIP, event word).
void InjectedEventTraceFormat(u64 linearRip, u64 event);

} // namespace Mon
