// The trap frame type of ExcHandlers.h: the prototypes stay in ExcHandlers.h,
// so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The trap frame, from the lowest address: what the common entries push
// below the processor's interrupt frame. The VCPU's guest trap frame sits
// at the top of its monitor stack; direct-execution exits push it and the
// entry paths pop it.
struct GuestSwitchStack {
    u64 uGs, uFs, uDs, uEs;     // selectors
    u64 uLink;                  // next outer monitor frame
    u64 uR15, uR14, uR13, uR12, uR11, uR10, uR9, uR8;
    u64 uEdi, uEsi, uEbp;
    u64 uSavedEip;              // RIP at the exception (the push-all RSP slot)
    u64 uEbx, uEdx, uEcx, uEax;
    u64 uHndType;               // flags word of the IDT entry stub
    u64 uIntNo;
    u64 uErrorNo;               // 0 when the processor pushes none
    u64 Rip, Cs, Eflags, Rsp, Ss;
};
MON_CHECK_OFFSET(GuestSwitchStack, uLink, 0x20);
MON_CHECK_OFFSET(GuestSwitchStack, uEdi, 0x68);
MON_CHECK_OFFSET(GuestSwitchStack, uSavedEip, 0x80);
MON_CHECK_OFFSET(GuestSwitchStack, uHndType, 0xA8);
MON_CHECK_OFFSET(GuestSwitchStack, Rip, 0xC0);
MON_CHECK_SIZE(GuestSwitchStack, 0xE8);

} // namespace Mon
