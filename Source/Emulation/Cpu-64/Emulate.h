// The emulation entry and the software delivery of interrupts and
// exceptions through the guest's IVT or IDT.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Why an instruction is emulated; the reason travels to the executor and
// into its abort message.
enum EmulateReason : u32 {
    EMULATE_REASON_RESTART = 0x0,       // the run loop restarts (interrupt or NMI window)
    EMULATE_REASON_DE_MF = 0x3,
    EMULATE_REASON_TS_XM = 0x4,
    EMULATE_REASON_VECTOR25 = 0x9,
    EMULATE_REASON_PF_MONITOR_SPACE = 0x10,
    EMULATE_REASON_PF_PROTECTED = 0x12,
    EMULATE_REASON_INT1 = 0x13,
    EMULATE_REASON_NP_SS = 0x14,
    EMULATE_REASON_BP = 0x15,
    EMULATE_REASON_GP = 0x16,
    EMULATE_REASON_AFTER_INTERRUPT = 0x17,
    EMULATE_REASON_RE_RECOVERY = 0xE8,
};

// Emulates the current guest instruction of the current VCPU (or a known
// code pattern starting there, when flags allow the fast path; flags are
// the decoder's DC_FLAG_*). A guest fault found in the fetch, the decode,
// the checks or the handler is raised and does not return. Each call
// counts once, in the VCPU's instr_emul or instr_emul_fast counter.
void EmulateInstruction(u32 reason, u32 flags);

// Delivers a hardware exception by software and resumes the VCPU in its
// run loop (no return).
MON_NORETURN void IntDeliverException(u32 vector, u32 hasErrorCode, u32 errorCode);
// Delivers an interrupt by software and returns; PendingEvent is left as
// it is.
void IntDeliverEvent(u32 vector, u32 isSoftware, u32 hasErrorCode, u32 errorCode);

// The delivery of an event ended without completing (a triple fault reset
// the VCPU).
void IntDeliveryAbandoned(u32 vcpu);

// Each VCPU's last emulation request and the last event handed to the
// software delivery, and how many there were. An exception raised while an
// event is delivered is part of that event's delivery and is not counted.
struct EmulationCalls {
    u32 uEmulateCount;
    u32 uEmulateReason;
    u32 uDeliverCount;          // IntDeliverException and IntDeliverEvent
    u32 uDeliverVector;
    u32 bDeliverException;      // 1 IntDeliverException, 0 IntDeliverEvent
    u32 bDeliverSoftware;
    u32 bDeliverHasErrorCode;
    u32 uDeliverErrorCode;
    u32 bInDelivery;
};
extern EmulationCalls g_EmulationCalls[MAX_VCPUS];

} // namespace Mon
