// Least forms: no guest workaround is built yet, so no guest OS type turns
// one on; "vm.hack_param" still sets the flag word, and each check declines.
#include "Core/Guest/GuestHacks.h"
#include "Core/MonitorState.h"
#include "Core/Paging/SystemFlags.h"

namespace Mon {

u32 GuestHacksInit()
{
    MonState.Param.uHackParam = SystemFlagGetU32("vm.hack_param", MonState.Param.uHackParam);
    return 1;
}

void GuestHacksOnInjectException(u32) {}
u32 GuestHacksTebDescriptorWrite(u64) { return 0; }
u32 GuestHacksZptPageFault(u64*, u32) { return 0; }
void GuestHacksControlStackScan() {}
// Least form: no kernel-stack page is watched yet.
void GuestHacksControlStackSelectPageEmu(u64) {}

u32 GuestHacksCheckOsFamily() { return ((u32)MonState.Param.iOsType & ~0xFFu) == 0xB00 ? 0 : 1; }
u32 GuestHacksFixDsSegment(u32) { return 0; }
void GuestHacksOnApicWrite(u32, u32) {}

void GuestHacksCpuidSignature(u32* signature)
{
    if (!(MonHackParam() & HACK_PARAM_CPU_SIGNATURE))
        return;
    const u32 family = (*signature >> 8) & 0xF;
    const u32 model = ((*signature >> 4) & 0xF) | ((*signature >> 12) & 0xF0);
    if (family != 6)
        return;
    static const u8 kKnownModels[] = {0x0D, 0x0E, 0x0F, 0x17, 0x1A, 0x1E, 0x1F, 0x2E};
    for (u8 known : kKnownModels)
        if (model == known)
            return;
    *signature = 0x106A5;
}

} // namespace Mon
