// The exception handler tables: what happens to an exception raised by
// guest code running directly, to an exception raised by monitor code, and
// to a host interrupt, each arriving with the trap frame the monitor IDT's
// gates build.
#pragma once

#include "MonTypes.h"
#include "Core/Vcpu/ExcHandlersState.h"

namespace Mon {

constexpr u16 MON_CODE_SELECTOR = 0xFF60;

constexpr u32 EXCEPTION_VECTORS = 256;

// HandleExceptionTable results.
enum GuestHandlerResult : u32 {
    GUEST_HANDLER_RUN_LOOP = 0,         // continue through PrepareStartGuest
    GUEST_HANDLER_RESTART = 1,          // restart the faulting instruction
};

// Resume codes of DispatchGuestException: how the gate resumes the VCPU.
enum GuestExceptionResume : u32 {
    RESUME_PREPARE_START_GUEST = 0,
    RESUME_FAST_RESTART = 1,
    RESUME_TRANSLATED_WITH_SEGS = 2,    // translated code, the frame's segment registers
    RESUME_TRANSLATED_FS_DS_ES = 3,
};

// Resume codes of ProcessInterrupt.
enum InterruptResume : u32 {
    INTERRUPT_RESUME_MONITOR = 0,       // the interrupted monitor code
    INTERRUPT_RESUME_PREPARE_START_GUEST = 1,
    INTERRUPT_RESUME_FAST_RESTART = 2,
};

using ExceptionHandler = u32 (*)(GuestSwitchStack* frame);

// Puts the frame at the translation of the guest's RIP in the current
// block; 0 when the block has no entry for it.
u32 ReResumeTranslated(u32 vcpu, GuestSwitchStack* f, u32 syncMonGdt);

// Indexed by vector; filled once by HandleException_Init.
extern ExceptionHandler HandleExceptionTable[EXCEPTION_VECTORS];        // the guest handlers
extern ExceptionHandler ProcessGuestExceptionTable[EXCEPTION_VECTORS];  // their frame-level step
extern ExceptionHandler MonitorExceptionTable[EXCEPTION_VECTORS];       // result unused

// Fills the three tables; 1.
u32 HandleException_Init();

// Called by the common entries of the monitor IDT (EntryExit.S).
extern "C" {
// An exception raised by guest code, in the VCPU's trap frame; returns the
// resume code.
u32 DispatchGuestException();
// An exception raised by monitor code (code selector 0xFF60). Returns when
// the monitor code may resume with the frame as the handlers left it;
// anything it cannot recover from aborts.
void DispatchMonitorException(GuestSwitchStack* frame);
// A host interrupt; returns an InterruptResume.
u32 ProcessInterrupt(GuestSwitchStack* frame);
}

// The shadow-page-fault step of a guest page fault.
void CheckReasonExcPf(u64 faultAddress);

// Event-trace formatters.
void GuestExceptionTraceFormat(u64 vectorAndError, u64 rip);
void GuestPfTraceFormat(u64 cr2, u64 rip);
void HwInterruptTraceFormat(u64 vector, u64 rip);
void MonitorExceptionTraceFormat(u64 vectorAndError, u64 rip);

} // namespace Mon
