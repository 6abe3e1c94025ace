// A device row's state record as bytes, to compare a device after a machine
// reset with the device as its start-up left it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "Emulation/Mainboard/DeviceRow.h"

inline std::vector<uint8_t> RowStateBytes(const Mon::DeviceDesc& row)
{
    const auto* p = static_cast<const uint8_t*>(row.pState);
    return {p, p + row.uStateSize};
}

// The first byte that differs, by offset, rather than two dumps.
inline ::testing::AssertionResult RowStateIs(const Mon::DeviceDesc& row, const std::vector<uint8_t>& expected)
{
    const std::vector<uint8_t> now = RowStateBytes(row);
    for (size_t i = 0; i < now.size(); i++)
        if (now[i] != expected[i])
            return ::testing::AssertionFailure() << row.pszName << " state differs at offset " << i << ": "
                                                 << (unsigned)now[i] << " instead of " << (unsigned)expected[i];
    return ::testing::AssertionSuccess();
}
