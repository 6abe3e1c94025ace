// Four-level nested tables (EPT or NPT) in simulated host-physical memory,
// built entry by entry: a test's guest-physical space.
#pragma once

#include <cstdint>
#include <vector>

#include "NestedWalk.h"

namespace TestHost {

class NestedTables {
public:
    explicit NestedTables(Plat::NestedFormat format);
    ~NestedTables();
    NestedTables(const NestedTables&) = delete;
    NestedTables& operator=(const NestedTables&) = delete;

    // The EPT pointer (write-back, four levels) or N_CR3.
    uint64_t Root() const;

    // The entry for gpa at level (4 to 1); levels above it point onwards
    // with full rights.
    uint64_t* Entry(uint64_t gpa, uint32_t level);
    void Set(uint64_t gpa, uint32_t level, uint64_t entry) { *Entry(gpa, level) = entry; }
    // A 4 KB leaf with full rights: gpa onto hostPa (itself by default).
    void Map(uint64_t gpa, uint64_t hostPa = ~0ull);

    // A zeroed page of the tables' own (freed with them), by address.
    uint64_t Page();

private:
    Plat::NestedFormat format_;
    uint64_t root_ = 0;
    std::vector<uint64_t> pages_;
};

} // namespace TestHost
