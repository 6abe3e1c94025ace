#include "support/NestedTableBuffer.h"

#include <cstdlib>

#include "Core/MonLinSpace.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Platform.h"
#include "support/BufferHost.h"

namespace TestHost {

namespace {
uint32_t PagesFor(uint32_t entries) { return (entries + 511) / 512; }
} // namespace

NestedTableBuffer::NestedTableBuffer(uint32_t growRamPages)
{
    uint32_t space = Mon::GetGuestPhyAddrSpacePages();
    if (growRamPages > 0xB0000 && growRamPages + 0x50000 > space)
        space = growRamPages + 0x50000;
    const uint32_t pt = PagesFor(space);
    const uint32_t pd = PagesFor(pt), pdpt = PagesFor(pd), pml4 = PagesFor(pdpt);
    pages_ = pt + pd + pdpt + pml4;
    if (!Plat::PhysMemInit() || pages_ > Mon::NPT_PAGETABLE_PAGES)
        std::abort();
    first_ = Plat::PhysMemAllocContiguous(pages_);
    if (first_ == Plat::PHYS_NO_PAGE)
        std::abort();
    for (uint32_t i = 0; i < pages_; i++)
        Mon::g_NptPageTablePhyPages[i] = first_ + i;
    ProvideBuffer(Mon::NPT_PAGETABLE, 0, Plat::PhysMemPtr(first_), pages_ * Mon::PAGE_SIZE);
}

NestedTableBuffer::~NestedTableBuffer()
{
    ProvideBuffer(Mon::NPT_PAGETABLE, 0, nullptr, 0);
    for (uint32_t i = 0; i < pages_; i++)
        Plat::PhysMemFreePage(first_ + i);
}

} // namespace TestHost
