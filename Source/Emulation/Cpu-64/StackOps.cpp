// Least form: the push that near calls need; the room checks, the pops and
// the stack instructions come with the guest stack operations.
#include "Emulation/Cpu-64/StackOps.h"
#include "Core/Abort.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"

namespace Mon {

void StackPushRaw(u64 value, u8 size)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 width = GuestIn64BitCode(vcpu) ? 8 : SegCacheGet(vcpu, SEG_SS)->Descr64[0] & DESCR_DB_BIT ? 4 : 2;
    const u32 larger = size > width ? size : width, smaller = size > width ? width : size;
    if (size == 0 || larger % smaller)
        AbortRaw(__FILE__, __LINE__, "PANIC@82.16(%u,%u)", size, width);
    const u64 mask = width == 8 ? ~0ull : (1ull << (width * 8)) - 1;
    const u64 rsp = GuestGprRead(vcpu, GPR_RSP);
    const u64 sp = (rsp - size) & mask;
    WriteSegMem(SEG_SS, sp, &value, size, 0);
    GuestGprWrite(vcpu, GPR_RSP, (rsp & ~mask) | sp);
}

} // namespace Mon
