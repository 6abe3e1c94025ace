// A machine reset of a VGA the guest programmed into a paravirtual mode:
// the host is told the mode is left, and the register file reads as the
// start-up left it, its window trap with it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mmio.h"
#include "video/VgaFixture.h"

using namespace Mon;

namespace {

using VgaReset = VgaMachine;

std::vector<uint8_t> RegisterFile(const VgaState& s)
{
    const auto* first = reinterpret_cast<const uint8_t*>(&s.bColorIo);
    std::vector<uint8_t> bytes(first, first + (offsetof(VgaState, aDirtyText) - offsetof(VgaState, bColorIo)));
    for (u32 word : {s.bVesaMode, s.bBanked})
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&word), reinterpret_cast<const uint8_t*>(&word) + 4);
    return bytes;
}

std::vector<bool> Trapped()
{
    std::vector<bool> pages;
    for (uint32_t page = 0xA0; page < 0xC0; page++)
        pages.push_back(MmioOwnerOf((uint64_t)page * PAGE_SIZE) != nullptr);
    return pages;
}

TEST_F(VgaReset, AMachineResetLeavesTheRegistersAsTheStartUpDid)
{
    const std::vector<uint8_t> fresh = RegisterFile(S());
    const std::vector<bool> freshTraps = Trapped();
    OutIndexed(0x3D4, 0x0A, 0x20);         // cursor off
    OutIndexed(0x3C4, 0x02, 0x01);         // plane 0 alone
    OutIndexed(0x3CE, 0x05, 0x02);         // write mode 2
    OutIndexed(0x3CE, 0x06, 0x01);         // planar graphics at 0xA0000
    Out(0x3C8, 0x10);
    for (uint8_t v : {0x3F, 0x00, 0x15})
        Out(0x3C9, v);
    Out(0x3C2, 0x00);                      // monochrome I/O addresses
    OutIndexed(0x3C4, 0xAE, 0x1, 4);       // the paravirtual linear mode
    ASSERT_NE(RegisterFile(S()), fresh);
    switches_.clear();

    DevicesMachineReset();

    EXPECT_EQ(RegisterFile(S()), fresh);
    EXPECT_EQ(Trapped(), freshTraps);
    EXPECT_EQ(switches_, std::vector<uint32_t>{0}) << "the host leaves the mode";
    EXPECT_EQ(S().bDisplayChanged, 1u);
    EXPECT_EQ(In(0x3CC), 0xC3u) << "as the start-up";
}

} // namespace
