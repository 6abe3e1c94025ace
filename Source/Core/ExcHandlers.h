// Exceptions and interrupts taken while the monitor runs: the trap frame
// the gates build and the monitor-exception dispatch.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The trap frame, from the lowest address: what the common entries push
// below the processor's interrupt frame.
struct MonTrapFrame {
    u64 uGs, uFs, uDs, uEs;     // selectors
    u64 uLink;                  // next outer monitor frame
    u64 uR15, uR14, uR13, uR12, uR11, uR10, uR9, uR8;
    u64 uEdi, uEsi, uEbp;
    u64 uSavedEip;              // RIP at the exception (the push-all RSP slot)
    u64 uEbx, uEdx, uEcx, uEax;
    u64 uHndType;               // flags word of the IDT entry stub
    u64 uIntNo;
    u64 uErrorNo;
    u64 Rip, Cs, Eflags, Rsp, Ss;
};
MON_CHECK_OFFSET(MonTrapFrame, uLink, 0x20);
MON_CHECK_OFFSET(MonTrapFrame, uEdi, 0x68);
MON_CHECK_OFFSET(MonTrapFrame, uSavedEip, 0x80);
MON_CHECK_OFFSET(MonTrapFrame, uHndType, 0xA8);
MON_CHECK_OFFSET(MonTrapFrame, Rip, 0xC0);
MON_CHECK_SIZE(MonTrapFrame, 0xE8);

constexpr u16 MON_CODE_SELECTOR = 0xFF60;

constexpr u32 EXC_UD = 6;
constexpr u32 EXC_NP = 11;
constexpr u32 EXC_SS = 12;
constexpr u32 EXC_GP = 13;
constexpr u32 EXC_PF = 14;

// An exception raised by monitor code. Returns 1 when it was handled and
// the interrupted code is to resume with the frame as the handler left it,
// 0 when nothing handles it.
u32 DispatchMonitorException(MonTrapFrame* frame);

// Fills the exception handler tables; 0 on failure.
u32 HandleException_Init();

} // namespace Mon
