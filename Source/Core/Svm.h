// AMD-V: the VMCB of each VCPU. So far only the decode-assist fields of the
// control area, which instruction emulation reads.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct VMCB {
    u8 _rsv000[0xD0];
    u8 uNumBytesFetched;            // 0x0D0 low four bits: valid bytes of abGuestInstrBytes
    u8 abGuestInstrBytes[15];       // 0x0D1 the instruction bytes of the intercept
    u8 _rsv0E0[0x1000 - 0xE0];
};
MON_CHECK_OFFSET(VMCB, uNumBytesFetched, 0xD0);
MON_CHECK_OFFSET(VMCB, abGuestInstrBytes, 0xD1);
MON_CHECK_SIZE(VMCB, 0x1000);

// Each VCPU's VMCB; null while the VCPU has none.
extern VMCB* g_apVmcb[MAX_VCPUS];

} // namespace Mon
