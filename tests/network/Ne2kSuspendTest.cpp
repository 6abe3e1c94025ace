// The network cards across a state image: an NE2000's registers and card
// memory come back after the guest changed them, the card's ports are
// attached again at its saved base, the cable and receive filter words it
// shares with the host are put back; an image of other cards, a port base
// past the port space or a model this monitor does not attach fail the load.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "AtomicOps.h"
#include "Emulation/Network/Ne2k.h"
#include "Emulation/Network/NetDev.h"
#include "Emulation/Network/NetRow.h"
#include "Emulation/Network/OemNet.h"
#include "network/Ne2kMachine.h"
#include "network/NetImage.h"
#include "support/LogCapture.h"

using namespace Mon;

namespace {

class Ne2kSuspend : public Ne2kMachine {
protected:
    void SetUp() override
    {
        Ne2kMachine::SetUp();
        Start(2);
    }
    bool Save(std::vector<uint8_t>& image) { return image_.Save(image); }
    bool Resume(const std::vector<uint8_t>& image) { return image_.Resume(image); }

    NetImage image_;
    LogCapture log_;
};

TEST_F(Ne2kSuspend, RegistersMemoryAndPortsComeBackAfterTheGuestChangedThem)
{
    Init(0x46, 0x80);
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    DmaWrite(0x5000, bytes);
    Page(1);
    Out(8, 0x5A);        // MAR0
    Page(0);
    AtomicWrite32(&Buf().cable, 1);
    AtomicWrite32(&Buf().rec_filter, NET_REC_FILTER_PROMISC);
    std::vector<uint8_t> image;
    ASSERT_TRUE(Save(image)) << log_.Text();
    const Ne2kRegs saved = Regs();

    DmaWrite(0x5000, std::vector<uint8_t>(bytes.size(), 0xEE));
    Init(0x50, 0x70);
    AtomicWrite32(&Buf().cable, 0);
    AtomicWrite32(&Buf().rec_filter, 0);

    ASSERT_TRUE(Resume(image)) << log_.Text();
    EXPECT_EQ(Card().uBaseAddress, uint32_t(kBase));
    EXPECT_EQ(Regs().cPageStart, saved.cPageStart);
    EXPECT_EQ(Regs().cPageStop, saved.cPageStop);
    EXPECT_EQ(Regs().IMR, saved.IMR);
    EXPECT_EQ(std::memcmp(Regs().aMulticastHash, saved.aMulticastHash, sizeof saved.aMulticastHash), 0);
    EXPECT_EQ(std::memcmp(Regs().aNetMemBuffer, saved.aNetMemBuffer, sizeof saved.aNetMemBuffer), 0);
    EXPECT_EQ(uint32_t(Buf().cable), 1u);
    EXPECT_EQ(uint32_t(Buf().rec_filter), NET_REC_FILTER_PROMISC);
    EXPECT_EQ(Card().NotifyHook, ne2k_notify);
    EXPECT_EQ(DmaRead(0x5000, uint32_t(bytes.size())), bytes) << "through the ports at the saved base";
    EXPECT_EQ(Card(1).uBaseAddress, 0u) << "the second card's window was never enabled";
}

// A card saved in the paravirtual mode comes back in it: its window at the
// saved base, its status and mask, the poll bit; what it was moving is
// gone and the driver hears of free space.
TEST_F(Ne2kSuspend, ThePvCardComesBackInItsMode)
{
    Out(0, NET_OEM_SWITCH_VALUE, 4);
    ASSERT_EQ(Card().cType, NET_MODEL_OEM);
    Out(0x02, 0x7, 4);            // the mask
    Out(0x04, 100, 2);            // a transmit begun
    std::vector<uint8_t> image;
    ASSERT_TRUE(Save(image)) << log_.Text();
    Out(0, OEM_CMD_SWITCH_BACK, 4);
    ASSERT_EQ(Card().cType, NET_MODEL_NE2K);

    ASSERT_TRUE(Resume(image)) << log_.Text();
    EXPECT_EQ(Card().cType, NET_MODEL_OEM);
    EXPECT_EQ(Card().NotifyHook, oem_notify);
    EXPECT_TRUE(g_NetLayer.uNetPollMask & 1);
    EXPECT_EQ(Card().oem.uMask, 7u);
    EXPECT_EQ(Card().oem.uDataWrite, 0u);
    EXPECT_EQ(In(0x0C, 4), 1u) << "the window's link register at the saved base";
    EXPECT_EQ(In(0x02, 4) & OEM_STATUS_TX_SPACE, OEM_STATUS_TX_SPACE);
    Out(0, OEM_CMD_SWITCH_BACK, 4);
    EXPECT_EQ(In(0x0A), 0x50u);
}

TEST_F(Ne2kSuspend, OtherCardsAPortBaseOutOfRangeOrAnUnattachedModelFailTheLoad)
{
    struct Case {
        const char* what;
        std::function<void()> corrupt;
        std::function<void()> repair;
    };
    const uint32_t base = Card().uBaseAddress;
    const std::vector<Case> cases = {
        {"another machine's cards", [] { g_NetLayer.uNetCardsMask = 1; }, [] { g_NetLayer.uNetCardsMask = 3; }},
        {"ports past the port space", [this] { Card().uBaseAddress = 0xFFF0; },
         [this, base] { Card().uBaseAddress = base; }},
        {"a model the function cannot take", [this] { Card().cType = NET_MODEL_VIRTIO; },
         [this] { Card().cType = NET_MODEL_NE2K; }},
    };
    std::vector<uint8_t> image;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.corrupt();
        ASSERT_TRUE(Save(image)) << log_.Text();
        c.repair();
        EXPECT_FALSE(Resume(image));
        c.repair();
    }
    ASSERT_TRUE(Save(image));
    EXPECT_TRUE(Resume(image)) << log_.Text();
    EXPECT_EQ(Card().uBaseAddress, uint32_t(kBase));
}

} // namespace
