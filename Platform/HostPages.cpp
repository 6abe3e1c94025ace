// The host page behind a page of the hosted monitor's own data. In the
// freestanding image every data page is monitor memory that its tables map;
// here the data is this process's memory, which the simulated processor
// cannot reach. A page the monitor asks about is moved into the memory
// file once (its bytes copied, the file page mapped over it), so that the
// monitor's page tables and this process see the same bytes from then on.
#include <cstring>
#include <map>
#include <mutex>

#include "HwHostPages.h"
#include "MonTypes.h"
#include "PhysMem.h"

namespace {

std::mutex g_Lock;
std::map<uintptr_t, uint64_t> g_Backed;   // process page -> file page

} // namespace

namespace Mon {

u64 HwHostPageOf(const void* address)
{
    const uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~uintptr_t(PAGE_SIZE - 1);
    std::lock_guard<std::mutex> g(g_Lock);
    const auto found = g_Backed.find(page);
    if (found != g_Backed.end())
        return found->second;
    const uint64_t file = Plat::PhysMemAllocPage();
    if (file == Plat::PHYS_NO_PAGE)
        return ~0ull;
    void* at = reinterpret_cast<void*>(page);
    std::memcpy(Plat::PhysMemPtr(file), at, PAGE_SIZE);
    if (!Plat::PhysMemMapAt(at, file, true))
        return ~0ull;
    g_Backed.emplace(page, file);
    return file;
}

} // namespace Mon
