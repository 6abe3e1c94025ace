// VMCS access of the VT-x back end: every VMREAD and VMWRITE tests the
// processor's failure flags (CF: no current VMCS, ZF: the VM-instruction
// error field says why) and aborts with the field and the flag pair.
#pragma once

#include "MonTypes.h"
#include "Hw.h"
#include "Vanderpool/Vmcs.h"

namespace Mon {

// The abort of a failed access: "PANIC@56.71" for a natural-width or
// 64-bit read, ".72" for a 32-bit read, ".73" for a 16-bit read, ".74" for
// any write.
MON_NORETURN void VmcsAccessFailed(u32 encoding, u32 status, u32 isWrite);

inline u64 VmcsRead(u32 encoding)
{
    u64 value = 0;
    u32 status = HwVmread(encoding, &value);
    if (MON_UNLIKELY(status))
        VmcsAccessFailed(encoding, status, 0);
    return value;
}

inline void VmcsWrite(u32 encoding, u64 value)
{
    u32 status = HwVmwrite(encoding, value);
    if (MON_UNLIKELY(status))
        VmcsAccessFailed(encoding, status, 1);
}

} // namespace Mon
