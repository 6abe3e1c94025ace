// A machine reset of a card the guest drove: the registers, the card's
// memory and the station address are the start-up's again, the receiver is
// off at the host and the interrupt is down.
#include <gtest/gtest.h>

#include <cstring>

#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Network/Ne2k.h"
#include "network/Ne2kMachine.h"

using namespace Mon;

namespace {

class Ne2kReset : public Ne2kMachine {};

std::vector<uint8_t> Bytes(const Ne2kRegs& r)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    return {p, p + sizeof r};
}

TEST_F(Ne2kReset, AMachineResetLeavesTheCardAsItsStartUpDid)
{
    Start();
    const std::vector<uint8_t> fresh = Bytes(Regs());
    Init();
    Page(1);
    Out(1, 0x66);                          // a station address of the guest's
    Page(0);
    DmaWrite(0x4000, std::vector<uint8_t>(98, 0x5A));
    Out(0x07, 0xFF);
    Transmit(0x40, 98);
    ASSERT_TRUE(IntxAsserted());
    ASSERT_EQ(Buf().rec_filter, NET_REC_FILTER_ON);
    requests_.clear();

    DevicesMachineReset();

    EXPECT_EQ(Bytes(Regs()), fresh);
    EXPECT_EQ(std::memcmp(Card().aPhyAddress, kMac, sizeof kMac), 0);
    EXPECT_FALSE(IntxAsserted());
    EXPECT_EQ(Buf().rec_filter, 0u);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].code, NETREQ_RX_DISABLE);
}

} // namespace
