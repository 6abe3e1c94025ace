// Guest exception and event injection: the per-VCPU guest CPU state the
// emulation shares with the execution engine, the fault record, the register
// cache that rolls an abandoned instruction back, and the event trace ring.
// So far this is what instruction emulation needs of it: raising an
// exception records it as the pending event and restarts the run loop;
// combining it with an event in delivery and the delivery through the
// guest's interrupt table are not built yet.
#pragma once

#include "MonTypes.h"
#include "Hw.h"
#include "Core/MonStateShare.h"

namespace Mon {

enum EventType : u32 {
    EVENT_EXTERNAL_INTERRUPT = 0,
    EVENT_NMI = 1,
    EVENT_EXCEPTION = 2,
    EVENT_SOFTWARE_INTERRUPT = 3,
    EVENT_NONE = 4,
};

// PendingEvent: type in bits 0-7, vector in bits 8-15, error code in 16-31.
inline u32 PackPendingEvent(u32 type, u32 vector, u32 errorCode)
{
    return (type & 0xFF) | (vector & 0xFF) << 8 | errorCode << 16;
}

enum ExceptionVector : u32 {
    VEC_DE = 0,
    VEC_DB = 1,
    VEC_UD = 6,
    VEC_NM = 7,
    VEC_GP = 13,
    VEC_PF = 14,
};

// A guest fault to be raised later by the one who used what was transferred.
struct GuestFaultInfo {
    u32 uVector;
    u32 uErrorCode;
    u64 uFaultAddress;   // CR2 for #PF
};

// Rollback record of RIP, RSP, CS and SS for one instruction or delivery.
enum GuestRegCacheFlags : u32 {
    REGCACHE_RIP = 0x1,
    REGCACHE_RSP = 0x2,
    REGCACHE_CS = 0x10,
    REGCACHE_SS = 0x20,
};

struct MON_PACKED GuestRegCache {
    u32 uFlags;
    u64 uRip;
    u64 uRsp;
    u16 uCsSel;
    DESCRIPTOR_INFO CsDescr;
    u16 uSsSel;
    DESCRIPTOR_INFO SsDescr;
};

// Interruptibility bits.
constexpr u32 INTERRUPTIBILITY_STI = 0x1;
constexpr u32 INTERRUPTIBILITY_MOV_SS = 0x2;
constexpr u32 INTERRUPTIBILITY_NMI = 0x4;

// uDebugFlags: DR6-format request bits of a #DB due at the next boundary,
// and halt requests.
constexpr u32 VCPU_REQ_SINGLE_STEP = 0x4000;
constexpr u32 DEBUG_FLAGS_HALT_ONE_PASS = 0x40000000;
constexpr u32 DEBUG_FLAGS_HALT = 0x80000000;

constexpr u64 EFER_LMA = 1ull << 10;

struct EMULATED_CPU_STATE {
    // Copies of the registers the register tables reach, for the state
    // image only (RegsVTableSaveAll, RegsVTableRestoreAll).
    u64 uObsoleteDr0, uObsoleteDr1, uObsoleteDr2, uObsoleteDr3, uObsoleteDr6, uObsoleteDr7;
    u64 uObsoleteCr0, uObsoleteCr2, uObsoleteCr3, uObsoleteCr4;
    u32 uDebugFlags;
    u32 Interruptibility;
    u32 PendingEvent;
    // Segment cache bookkeeping, one bit per SegRegIndex: an entry is
    // current when its bit is set in both the selector and the descriptor
    // mask; the modified mask tells the next engine to take the new value.
    u32 uSegModifiedMask;
    u32 uSegSelLoadedMask;
    u32 uSegDescrLoadedMask;
    u64 Efer;
    GuestRegCache RegCache;
    // State-image copies, as the register copies above.
    DescTableReg ObsoleteGdtReg;
    DescTableReg ObsoleteIdtReg;
    u16 ObsoleteTaskReg;
    DESCRIPTOR_INFO ObsoleteTaskRegDescriptor;
    u16 ObsoleteLdtReg;
    DESCRIPTOR_INFO ObsoleteLdtRegDescriptor;
};

// MonState.Emulate: the guest CPU states.
struct MonEmulateState {
    EMULATED_CPU_STATE Cpu[MAX_VCPUS];
};

// One record of the event trace ring: a formatter and its two arguments.
using EventTraceFormatter = void (*)(u64 arg1, u64 arg2);

struct EventTraceRecord {
    EventTraceFormatter pfnFormat;
    u64 uArg1;
    u64 uArg2;
};

constexpr u32 EVENT_TRACE_RECORDS = 16;

struct EventTraceRing {
    u64 uCount;
    MON_ALIGNED(64) EventTraceRecord aRecords[EVENT_TRACE_RECORDS];
};
MON_CHECK_OFFSET(EventTraceRing, aRecords, 64);

// Raises a guest exception on the current VCPU; never returns.
MON_NORETURN void RaiseException(u32 vector, u32 errorCode);
// RaiseException from a fault record, writing CR2 first for #PF.
MON_NORETURN void RaiseFault(const GuestFaultInfo* fault);

// ORs request bits into the VCPU's request word.
void SetVcpuRequest(u32 vcpu, u32 bits);

u64 GetGuestRflags(u32 vcpu);
// Replaces the RFLAGS bits selected by mask with those of value.
void SetGuestRflagsMasked(u64 value, u64 mask, u32 vcpu);

// Record the current RIP or RSP into the cache unless already recorded;
// recording RIP also ends the STI and MOV SS interrupt shadows.
void RegCacheLoadRip(GuestRegCache* cache, u32 vcpu);
void RegCacheLoadRsp(GuestRegCache* cache, u32 vcpu);

// Appends a record to the current VCPU's event trace ring.
void EventTraceAdd(EventTraceFormatter format, u64 arg1, u64 arg2);

} // namespace Mon
