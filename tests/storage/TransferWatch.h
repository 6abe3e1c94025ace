// A write watch for DMA tests: what the watches on a transfer's pages saw
// when told of a change, the first byte of each watched area.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Core/PhysMem/PhysicalMem.h"

namespace TransferWatch {

using Seen = std::vector<std::pair<uint64_t, uint8_t>>;

// Cleared by each test before it registers SeeTransfer.
inline Seen g_Seen;

inline uint32_t SeeTransfer(uint32_t page, uint32_t offset, void*, uint32_t, uint32_t access, void*)
{
    if (access == Mon::PHY_ACCESS_CHANGED) {
        const uint64_t at = (uint64_t(page) << Mon::PAGE_SHIFT) + offset;
        uint8_t byte = 0;
        Mon::PhyMemRead(at, 1, &byte);
        g_Seen.push_back({at, byte});
    }
    return 0;
}

} // namespace TransferWatch
