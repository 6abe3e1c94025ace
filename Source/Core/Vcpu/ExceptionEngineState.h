// The types of ExceptionEngine.h, by value in monitor state: the prototypes stay
// in ExceptionEngine.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Hw.h"
#include "GuestFault.h"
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
inline u32 PendingEventType(u32 event) { return event & 0xFF; }
inline u32 PendingEventVector(u32 event) { return (event >> 8) & 0xFF; }
inline u32 PendingEventError(u32 event) { return event >> 16; }

// Error code bit: the event was not caused by the interrupted program.
constexpr u32 ERROR_CODE_EXT = 0x1;

// Rollback record of RIP, RSP, CS and SS for one instruction or delivery:
// each entry holds the value from before its first change.
enum GuestRegCacheFlags : u32 {
    REGCACHE_RIP = 0x1,
    REGCACHE_RSP = 0x2,
    REGCACHE_CS = 0x10,
    REGCACHE_SS = 0x20,
    REGCACHE_ALL = REGCACHE_RIP | REGCACHE_RSP | REGCACHE_CS | REGCACHE_SS,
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
constexpr u32 INTERRUPTIBILITY_SHADOWS = INTERRUPTIBILITY_STI | INTERRUPTIBILITY_MOV_SS;

// uDebugFlags: the DR6 bits of a #DB due at the next instruction boundary
// (B0-B3, BD, BS, BT), and the halt requests. Other bits are carried.
constexpr u32 DEBUG_FLAGS_DB_MASK = 0xE00F;
constexpr u32 VCPU_REQ_SINGLE_STEP = 0x4000;
constexpr u32 VCPU_REQ_TASK_SWITCH = 0x8000;
constexpr u32 DEBUG_FLAGS_HALT_ONE_PASS = 0x40000000;
constexpr u32 DEBUG_FLAGS_HALT = 0x80000000;

constexpr u64 EFER_LME = 1ull << 8;
constexpr u64 EFER_LMA = 1ull << 10;

struct EMULATED_CPU_STATE {
    // Copies of the registers the register tables reach, for the state
    // image only (RegsVTableSaveAll, RegsVTableRestoreAll).
    u64 uObsoleteDr0, uObsoleteDr1, uObsoleteDr2, uObsoleteDr3, uObsoleteDr6, uObsoleteDr7;
    u64 uObsoleteCr0, uObsoleteCr2, uObsoleteCr3, uObsoleteCr4;
    u32 uDebugFlags;
    u32 Interruptibility;
    u32 PendingEvent;           // the event whose software delivery is in progress
    // Segment cache bookkeeping, one bit per SegRegIndex: an entry is
    // current when its bit is set in both the selector and the descriptor
    // mask; the modified mask tells the next guest entry to take the new
    // value.
    u32 uSegModifiedMask;
    u32 uSegSelLoadedMask;
    u32 uSegDescrLoadedMask;
    u64 Efer;
    u64 uPrevCr3;               // the CR3 the last guest CR3 load replaced
    // Set by the fast system-call registration, cleared by every pass of
    // the run loop; never set when the guest is entered.
    u32 uFullPassReq;
    GuestRegCache RegCache;     // its flags are 0 whenever the guest is entered
    u64 uFaultAddress;          // the last guest page fault taken in direct execution
    u64 uRmwLinearAddress;      // of the current instruction's read-modify-write operand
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

// One record of the event trace ring: a formatter that prints one line
// (without its leading "- " and line end) from the two arguments.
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

// Appends a record to a ring; only its VCPU writes it.
inline void EventTraceRingAdd(EventTraceRing* ring, EventTraceFormatter format, u64 arg1, u64 arg2)
{
    EventTraceRecord* r = &ring->aRecords[ring->uCount % EVENT_TRACE_RECORDS];
    ring->uCount++;
    r->pfnFormat = format;
    r->uArg1 = arg1;
    r->uArg2 = arg2;
}

} // namespace Mon
