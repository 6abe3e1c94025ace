// The simulated SVM: the VMCB pages.
#include "Svm.h"

#include <cstring>

#include "PhysMem.h"

namespace Plat {

VmcbPage VmcbAlloc()
{
    u64 page = PhysMemAllocPage();
    if (page == PHYS_NO_PAGE)
        return {PHYS_NO_PAGE, nullptr};
    u8* p = static_cast<u8*>(PhysMemPtr(page));
    std::memset(p, 0, VMCB_SIZE);
    return {page << 12, p};
}

void VmcbFree(const VmcbPage& vmcb)
{
    if (vmcb.ptr)
        PhysMemFreePage(vmcb.pa >> 12);
}

u64 VmcbRead(const void* vmcb, u32 offset, u32 bytes)
{
    u64 v = 0;
    std::memcpy(&v, static_cast<const u8*>(vmcb) + offset, bytes);
    return v;
}

void VmcbWrite(void* vmcb, u32 offset, u32 bytes, u64 value)
{
    std::memcpy(static_cast<u8*>(vmcb) + offset, &value, bytes);
}

namespace {
thread_local std::vector<InvlpgaCall> t_Invlpga;
}

const std::vector<InvlpgaCall>& InvlpgaTrace() { return t_Invlpga; }
void InvlpgaClearTrace() { t_Invlpga.clear(); }

} // namespace Plat

namespace Mon {

void HwInvlpga(Plat::u64 linear, Plat::u32 asid) { Plat::t_Invlpga.push_back({linear, asid}); }

} // namespace Mon
