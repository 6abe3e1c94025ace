// AMD-V: each VCPU's VMCB, and the conversions and guest-register accesses
// the register tables use. The back end itself comes with its subsystem.
#pragma once

#include "MonTypes.h"
#include "Core/MonStateShare.h"
#include "Core/Hvt.h"
#include "Core/Vmcb.h"

namespace Mon {

// EVENTINJ: an event is armed for the next VMRUN.
constexpr u64 SVM_EVENTINJ_VALID = 1ull << 31;

// Set by the AMD-V run loop when the last exit was a physical-interrupt
// exit, until the interrupt it brought has been dispatched.
extern volatile u32 g_abSvmIntrExit[MAX_VCPUS];

// Each VCPU's VMCB; null while the VCPU has none.
extern VMCB* g_apVmcb[MAX_VCPUS];

// The VMCB attribute word of a cached descriptor: the access byte in bits
// 0-7 and AVL/L/D/G in bits 8-11; 0 for an unusable segment.
u16 SvmGetSegAttrib(const DESCRIPTOR_INFO* d);
// The reverse: a present segment gets its descriptor rebuilt from the
// record's base and limit and the attributes; any other becomes the
// null-segment model.
void SvmSetSegAttrib(DESCRIPTOR_INFO* d, u16 attrib);

// The guest-visible CR0, CR3 and CR4 of the VCPU's VMCB.
u64 SvmGetGuestCr0(u32 vcpu);
u64 SvmGetGuestCr3(u32 vcpu);
u64 SvmGetGuestCr4(u32 vcpu);
void SvmSetGuestCr0(u32 vcpu, u64 value);
void SvmSetGuestCr3(u32 vcpu, u64 value);
void SvmSetGuestCr4(u32 vcpu, u64 value);

// Prepares the current VCPU's VMCB and runs it under AMD-V from now on;
// does not return.
MON_NORETURN void SvmInitMonitor();

// An AMD host's VMCBs, in which the register table keeps every VCPU's
// guest registers in every engine (init).
void SvmAllocRegisterVmcbs();
// The AMD-V start-up at init: the tagged-TLB flushes and RVI.
void SvmInit();
// Delivers the event EXITINTINFO holds through the emulated guest IDT.
void SvmEmulateIdtDelivery(u32 vcpu);
// Whether AMD-V is on for the host CPU the current VCPU runs on.
u32 SvmIsEnabledOnThisCpu();

// The tagged guest-TLB flushes under AMD-V (every guest runs with ASID 1).
constexpr u32 SVM_GUEST_ASID = 1;
constexpr u8 SVM_TLB_CONTROL_FLUSH_GUEST = 1;
void SvmFlushAsid();
void SvmFlushAsidPage(u64 linear);
extern const GUEST_TLB_FLUSH_OPS SvmGuestTlbFlushOps;

} // namespace Mon
