// Low-level processor routines: guest segment and descriptor-table loads,
// the non-local jump, fault-guarded guest accesses, calls with chosen
// register and flag values, and the outer hypervisor's RDPMC backdoor.
#pragma once

#include "MonTypes.h"
#include "Hw.h"
#include "Core/Vcpu/VcpuState.h"

namespace Mon {

// Register frame of CallWithRegFrame.
struct CallRegFrame {
    u64 uRax, uRbx, uRcx, uRdx, uRdi, uRsi, uRflags;
};

// The guest selectors at the bottom of the trap frame.
struct GuestSegFrame {
    u64 uGs, uFs, uDs, uEs;
};

// LoadGuestSegments mask bits beyond ES and DS (which are always loaded).
constexpr u64 LOAD_SEG_FS = 0x10;
constexpr u64 LOAD_SEG_GS = 0x20;

// RFLAGS as CallWithFlags and CallWithRegFrame start from: the current
// flags without CF, PF, AF, ZF, SF and OF.
constexpr u64 CALL_FLAGS_KEEP_MASK = 0xFFFFF72A;

using RaxArgFn = u64 (*)(u64);
using FlagsArgFn = void (*)(u64);
using RegFrameFn = void (*)();

extern "C" {

// Saves the caller's context and returns 0; returns again with the result
// of a MonLongJmp to the same context.
__attribute__((returns_twice)) u64 MonSetJmp(MonJmpCtx* ctx, u64 value);
// Continues after the context's MonSetJmp as if it returned result; the
// context's value goes to *valueOut. The current stack is abandoned.
MON_NORETURN void MonLongJmp(MonJmpCtx* ctx, u64 result, u64* valueOut);

// The address following the call to it.
u64 GetReturnAddress();
// The caller's RIP, RSP and RBP as they are once the call returns.
void MonUnwindCapture(u64 regs[3]);

// Calls fn with arg in both RDI and RAX; returns fn's RAX.
u64 CallWithRaxArg(RaxArgFn fn, u64 arg);
// Calls fn(arg) with RFLAGS = (current & CALL_FLAGS_KEEP_MASK) | flags;
// returns RFLAGS as fn left them.
u64 CallWithFlags(FlagsArgFn fn, u64 arg, u64 flags);
// Calls fn with RAX, RBX, RCX, RDX, RDI, RSI from the frame and RFLAGS set
// as CallWithFlags does from the frame's RFLAGS; stores the six registers
// and the resulting RFLAGS back into the frame.
void CallWithRegFrame(RegFrameFn fn, CallRegFrame* frame);

} // extern "C"

// Locked compare-exchange of 1, 2, 4, 8 or 16 bytes (other sizes: 16) on
// guest memory: 1 exchanged, 0 not equal (expected is left as it was), -1
// when the access faulted (the VCPU's GuardedAccessRecovery holds the vector
// and the error code).
i64 GuardedCmpXchg(void* guestAddr, const void* expected, const void* newValue, u64 size);
// REP MOVS of count units of 1, 2 or 4 bytes; returns the units not copied
// (0 when done, count for another unit size, the remainder after a fault).
u64 GuardedRepMovs(void* dst, const void* src, u32 count, u64 unit);

u32 RdpmcBackdoor(u64 a, u64 b, u64 c, u64 d);

// Guest segment loads through the VCPU's monitor descriptor tables (which
// must be the loaded GDT and LDT): ES and DS always, FS and GS by mask.
void LoadGuestSegments(u32 vcpu, const GuestSegFrame* frame, u64 mask);
void LoadGuestSegmentsPlain(u32 vcpu, const GuestSegFrame* frame, u64 mask);
void LoadGuestGs(u32 vcpu, const u64* selector);

void LoadGdtAndSegments(const DescTableReg* gdtr, u16 ldtSelector);
void LoadGdt(const DescTableReg* gdtr);
void LoadLdt(u16 selector);

} // namespace Mon
