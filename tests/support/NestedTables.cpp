#include "support/NestedTables.h"

#include <gtest/gtest.h>

#include <cstring>

#include "PhysMem.h"

namespace TestHost {

namespace {

constexpr uint64_t kEptWriteBack = 6 << 3;
constexpr uint64_t kAddress = 0x000FFFFFFFFFF000ull;

uint64_t* Slot(uint64_t table, uint64_t gpa, uint32_t level)
{
    return static_cast<uint64_t*>(Plat::PhysMemPtr(table >> 12)) + ((gpa >> (12 + 9 * (level - 1))) & 0x1FF);
}

} // namespace

NestedTables::NestedTables(Plat::NestedFormat format) : format_(format) { root_ = Page(); }

NestedTables::~NestedTables()
{
    for (uint64_t page : pages_)
        Plat::PhysMemFreePage(page);
}

uint64_t NestedTables::Root() const { return format_ == Plat::NestedFormat::EPT ? root_ | 0x1E : root_; }

uint64_t* NestedTables::Entry(uint64_t gpa, uint32_t level)
{
    uint64_t table = root_;
    for (uint32_t l = 4; l > level; l--) {
        uint64_t* e = Slot(table, gpa, l);
        if (!*e)
            *e = Page() | 0x7;    // EPT: read, write, execute; NPT: P, RW, US
        table = *e & kAddress;
    }
    return Slot(table, gpa, level);
}

void NestedTables::Map(uint64_t gpa, uint64_t hostPa)
{
    const uint64_t frame = (hostPa == ~0ull ? gpa : hostPa) & kAddress;
    Set(gpa, 1, frame | 0x7 | (format_ == Plat::NestedFormat::EPT ? kEptWriteBack : 0));
}

uint64_t NestedTables::Page()
{
    const uint64_t page = Plat::PhysMemAllocPage();
    EXPECT_NE(page, Plat::PHYS_NO_PAGE);
    std::memset(Plat::PhysMemPtr(page), 0, 4096);
    pages_.push_back(page);
    return page << 12;
}

} // namespace TestHost
