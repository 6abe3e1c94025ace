/*
 * Attaches two recording devices to the simulated port bus and drives them through the monitor's
 * port accessors, checking which ranges the bus refuses, what offset, size and value reach a
 * device, and what a port without a device reads. The recorders are locals, so both are detached
 * before the test returns.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Hw.h"
#include "Platform.h"

namespace {

struct Recorder : Plat::PortDevice {
    uint32_t PortRead(uint16_t offset, unsigned size) override { return 0x12345600u | offset; }
    void PortWrite(uint16_t offset, unsigned size, uint32_t value) override { writes.push_back({offset, size, value}); }
    struct Write {
        uint16_t offset;
        unsigned size;
        uint32_t value;
        bool operator==(const Write&) const = default;
    };
    std::vector<Write> writes;
};

TEST(PortBus, DevicesSeeOffsetsInTheirRangeAndTheRestReadsAllOnes)
{
    Recorder a, b;
    ASSERT_TRUE(Plat::PortBusAttach(0x2F8, 8, &a));
    EXPECT_FALSE(Plat::PortBusAttach(0x2FF, 2, &b)) << "overlaps the last port";
    EXPECT_FALSE(Plat::PortBusAttach(0xFFFF, 2, &b)) << "runs past the last port";
    ASSERT_TRUE(Plat::PortBusAttach(0x300, 1, &b));

    EXPECT_EQ(Mon::HwIn8(0x2FA), 0x02);
    // The word starts at a's last port, offset 7, so PortRead returns 0x12345607 and the 16-bit
    // read keeps the low half, 0x5607.
    EXPECT_EQ(Mon::HwIn16(0x2FF), 0x5607);
    EXPECT_EQ(Mon::HwIn32(0x300), 0x12345600u);
    Mon::HwOut16(0x2F9, 0xBEEF);
    Mon::HwOut8(0x2F7, 1);
    EXPECT_EQ(a.writes, (std::vector<Recorder::Write>{{1, 2, 0xBEEF}}));

    EXPECT_EQ(Mon::HwIn8(0x2F7), 0xFF);
    EXPECT_EQ(Mon::HwIn16(0x301), 0xFFFF);
    EXPECT_EQ(Mon::HwIn32(0x80), 0xFFFFFFFFu);
    Mon::HwOut8(0x80, 0);   // the delay port takes writes without a device

    Plat::PortBusDetach(&a);
    Plat::PortBusDetach(&b);
    EXPECT_EQ(Mon::HwIn8(0x2FA), 0xFF);
    EXPECT_TRUE(Plat::PortBusAttach(0x2FF, 2, &b));
    Plat::PortBusDetach(&b);
}

} // namespace
