// AMD-V: the VMCB of each VCPU. So far only the event-injection field and
// the decode-assist fields of the control area, which event injection and
// instruction emulation read.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct VMCB {
    u8 _rsv000[0xA8];
    u64 uEventInj;                  // 0x0A8 EVENTINJ; bit 31: an event is armed for the next VMRUN
    u8 _rsv0B0[0xD0 - 0xB0];
    u8 uNumBytesFetched;            // 0x0D0 low four bits: valid bytes of abGuestInstrBytes
    u8 abGuestInstrBytes[15];       // 0x0D1 the instruction bytes of the intercept
    u8 _rsv0E0[0x1000 - 0xE0];
};
MON_CHECK_OFFSET(VMCB, uEventInj, 0xA8);
MON_CHECK_OFFSET(VMCB, uNumBytesFetched, 0xD0);
MON_CHECK_OFFSET(VMCB, abGuestInstrBytes, 0xD1);
MON_CHECK_SIZE(VMCB, 0x1000);

constexpr u64 SVM_EVENTINJ_VALID = 1ull << 31;

// Each VCPU's VMCB; null while the VCPU has none.
extern VMCB* g_apVmcb[MAX_VCPUS];

// Set by the AMD-V run loop when the last exit was a physical-interrupt
// exit, until the interrupt it brought has been dispatched.
extern volatile u32 g_abSvmIntrExit[MAX_VCPUS];

} // namespace Mon
