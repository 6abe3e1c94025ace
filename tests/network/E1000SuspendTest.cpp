// The 8254x cards across a state image: the register cells, EEPROM, PHY
// and the register image of pages 1-15 come back after the guest changed
// them, a running receiver comes back running on its saved ring without a
// new start, the ports are attached again and the host is asked for a
// notify pass; a card saved as the paravirtual card comes back as it.
#include <gtest/gtest.h>

#include <vector>

#include "Emulation/Network/NetRow.h"
#include "Emulation/Network/OemNet.h"
#include "network/E1000Machine.h"
#include "network/NetImage.h"
#include "support/LogCapture.h"

using namespace Mon;

namespace {

constexpr uint8_t kPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

class E1000Suspend : public E1000Machine {
protected:
    void SetUp() override
    {
        E1000Machine::SetUp();
        StartE1000(NET_MODEL_E1000E);
    }
    bool Save(std::vector<uint8_t>& image) { return image_.Save(image); }
    bool Resume(const std::vector<uint8_t>& image) { return image_.Resume(image); }

    NetImage image_;
    LogCapture log_;
};

TEST_F(E1000Suspend, RegistersImageAndReceiverComeBack)
{
    Buf().cable = 0;
    StartRings(E1000_RCTL_SECRC);
    SetReg(0x0C4, 0x1234);
    SetReg(0x0E4, 0x8);
    PhyWrite(4, 0x0DE1);
    SetReg(0x0D0, E1000_ICR_RXT0);
    std::vector<uint8_t> image;
    ASSERT_TRUE(Save(image)) << log_.Text();

    SetReg(0x0C4, 1);
    SetReg(0x0E4, 0);
    PhyWrite(4, 0x0101);
    SetShared(E1000_RDBAL, 0x300000);
    SetReg(0x100, 0);
    ASSERT_EQ(E1000Shared()[E1000_SH_RX_ENABLED], 0);
    requests_.clear();
    Buf().recv_pending = 0;

    ASSERT_TRUE(Resume(image)) << log_.Text();
    EXPECT_EQ(Reg(0x0C4), 0x1234u);
    EXPECT_EQ(Reg(0x0E4), 0x8u);
    EXPECT_EQ(PhyRead(4), 0x0DE1);
    EXPECT_EQ(Shared(E1000_RDBAL), uint32_t(kRxRing)) << "the register image";
    EXPECT_EQ(E1000Shared()[E1000_SH_RX_ENABLED], 1);
    EXPECT_EQ(Shared(E1000_SH_RX_RING_ADDR), uint32_t(kRxRing));
    EXPECT_EQ(Buf().recv_pending, 1u) << "a notify pass is asked for";
    EXPECT_EQ(Card().NotifyHook, e1000_notify);
    EXPECT_EQ(IoRead(0x0C4), 0x1234u) << "the ports attached again";
    // The receive start is not repeated; the host, which a resumed
    // machine's may not know, hears of the running receiver once.
    uint32_t enables = 0;
    for (const Request& r : requests_)
        enables += r.code == uint32_t(NETREQ_RX_ENABLE);
    EXPECT_EQ(enables, 1u);
    const std::vector<uint8_t> frame = Frame(Card().aConfiguredMac, kPeer, 80, 7);
    HostReceive(frame);
    EXPECT_EQ(RxBuffer(0, 80), frame) << "a frame after the resume arrives";
    EXPECT_EQ(RxLength(0), 80);
}

TEST_F(E1000Suspend, ACardSavedAsThePvCardComesBackAsIt)
{
    uint32_t value = NET_OEM_SWITCH_VALUE;
    PortOut(E1000Ports(0), value);
    ASSERT_EQ(Card().cType, NET_MODEL_OEM);
    std::vector<uint8_t> image;
    ASSERT_TRUE(Save(image)) << log_.Text();
    PortOut(E1000Ports(0), OEM_CMD_SWITCH_BACK);
    ASSERT_EQ(Card().cType, NET_MODEL_E1000E);

    ASSERT_TRUE(Resume(image)) << log_.Text();
    EXPECT_EQ(Card().cType, NET_MODEL_OEM);
    EXPECT_EQ(Card().NotifyHook, oem_notify);
    EXPECT_EQ(g_NetLayer.uNetE1000Mask & 1, 0u);
    EXPECT_TRUE(g_NetLayer.uNetPollMask & 1);
}

} // namespace
