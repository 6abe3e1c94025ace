// The parallel ports through the port dispatch: the emulated registers, a
// strobe that hands the data byte to the host's ring with the ACK#
// interrupt, INIT#, the wait timer's kick, the full ring's wait for the
// host, LPT2's three registers, and pass-through to the host's own port.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/ElementRing.h"
#include "Core/Time/RealTime.h"
#include "Emulation/IoPorts.h"
#include "Platform.h"
#include "devices/LegacyPortsFixture.h"
#include "Emulation/Mainboard/Devices.h"
#include "support/LogCapture.h"
#include "Emulation/Mainboard/CmosState.h"

using namespace Mon;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t LPT1 = 0x378;
constexpr uint16_t LPT2 = 0x3BC;

class ParPort : public LegacyPortsFixture {
protected:
    void SetUp() override
    {
        LegacyPortsFixture::SetUp();
        // The host serves LPT1 as a printer that is online.
        Slot(0).bAttached = 1;
    }
    static LPT_DESCRIPTOR& Lpt(uint32_t i) { return g_ParPortState.aLpt[i]; }
    // Data out, STROBE pulsed with SELECT IN (and the interrupt enable).
    static void Print(uint8_t byte, uint8_t control = 0x0C)
    {
        Out(LPT1, byte);
        Out(LPT1 + 2, control | 0x01);
        Out(LPT1 + 2, control);
    }
};

TEST_F(ParPort, StartUpState)
{
    EXPECT_EQ(In(LPT1 + 2), 0x0C);
    EXPECT_EQ(Lpt(0).StatusReg, 0xC8) << "the host attached after the start-up";
    EXPECT_EQ(In(LPT1 + 1), 0xD8) << "SELECT follows SELECT IN once attached";
    EXPECT_EQ(g_LptInt[0].PicInt, 7u);
    EXPECT_EQ(g_LptInt[1].PicInt, 5u);
    EXPECT_EQ(Lpt(2).iAsyncDev, -1);
    EXPECT_EQ(g_CmosState.aRegisters[0x75], 1);
    EXPECT_EQ(In(0x278), 0xFF) << "LPT3 is not configured";
}

TEST_F(ParPort, StrobedBytesReachTheHostWithAnAcknowledge)
{
    Out(LPT1 + 2, 0x0C);     // SELECT IN now counts: the slot is attached
    Print('A', 0x1C);
    Print('B', 0x1C);
    EXPECT_EQ(Drain(Slot(0).OutRing), (Bytes{'A', 'B'}));
    EXPECT_TRUE(Asserted(g_LptInt[0]));
    const uint8_t first = In(LPT1 + 1);
    EXPECT_EQ(first & LPT_STATUS_ACK, 0) << "the first status read shows ACK# low";
    EXPECT_EQ(first & LPT_STATUS_BUSY, LPT_STATUS_BUSY);
    EXPECT_FALSE(Asserted(g_LptInt[0]));
    EXPECT_EQ(In(LPT1 + 1) & LPT_STATUS_ACK, LPT_STATUS_ACK);
    // The wait timer kicks the host once until it clears the pending word.
    Advance(2000001);
    ServiceRTimers();
    EXPECT_EQ(Slot(0).uPending, 1u);
    EXPECT_EQ(Activations(ASYNC_DEV_TYPE_LPT, 0), 1u);
    Print('C');
    Advance(2000001);
    ServiceRTimers();
    EXPECT_EQ(Activations(ASYNC_DEV_TYPE_LPT, 0), 1u);
}

TEST_F(ParPort, NothingIsPrintedWhileThePrinterIsNotSelected)
{
    Out(LPT1 + 2, 0x04);     // SELECT IN off
    EXPECT_EQ(In(LPT1 + 1) & LPT_STATUS_SELECT, 0);
    Print('x', 0x04);
    EXPECT_EQ(ElementRingFilled(&Slot(0).OutRing), 0u);
    Slot(0).bAttached = 0;
    Print('y');
    EXPECT_EQ(ElementRingFilled(&Slot(0).OutRing), 0u);
}

TEST_F(ParPort, DataDirectionAndInit)
{
    Out(LPT1, 0x5A);
    EXPECT_EQ(In(LPT1), 0x5A);
    Out(LPT1 + 2, 0x2C);
    EXPECT_EQ(In(LPT1), 0xFF) << "input direction";
    // INIT# low then high: busy until the next status read.
    Out(LPT1 + 2, 0x08);
    Out(LPT1 + 2, 0x0C);
    EXPECT_TRUE(Lpt(0).bInitMode);
    EXPECT_EQ(In(LPT1 + 1) & LPT_STATUS_BUSY, 0);
    EXPECT_EQ(In(LPT1 + 1) & LPT_STATUS_BUSY, LPT_STATUS_BUSY);
}

TEST_F(ParPort, AFullRingWaitsForTheHost)
{
    Out(LPT1 + 2, 0x0C);
    for (uint32_t i = 0; i < LPT_RING_BYTES; i++)
        Print((uint8_t)i);
    EXPECT_TRUE(ApiRequests().empty());
    OnRequest([this](uint32_t vcpu, uint32_t) {
        if (AppMessageOf(vcpu)->uCommand == APP_CMD_API_REQUEST)
            Drain(Slot(0).OutRing);
    });
    Print(0xEE);
    // The fixture's own recording was replaced: the host drained the ring
    // in its answer and the byte went in after it.
    EXPECT_EQ(Drain(Slot(0).OutRing), Bytes{0xEE});
}

TEST_F(ParPort, RegistersBeyondTheFirstThree)
{
    LogCapture log;
    const struct {
        uint16_t port;
        uint8_t value;
    } reads[] = {{LPT1 + 0x400, 0xFF}, {LPT1 + 0x401, 0xFF}, {LPT1 + 0x402, 0x00}};
    for (const auto& r : reads)
        EXPECT_EQ(In(r.port), r.value) << std::hex << r.port;
    // The others fail; their handler is called alone, since the port layer's
    // log of a failed access reads a guest instruction this fixture lacks.
    void* lpt1 = &g_ParPortState.aLpt[0];
    uint8_t v8 = 1;
    EXPECT_EQ(IoPortGetReadHandler(LPT1 + 3), ParPortRead);
    EXPECT_EQ(ParPortRead(LPT1 + 3, 1, 1, &v8, lpt1), IOPORT_FAILED);
    EXPECT_TRUE(log.Contains("PANIC@64.1(0x37b,0x3)"));
    EXPECT_EQ(ParPortWrite(LPT1 + 5, 1, 1, &v8, lpt1), IOPORT_FAILED);
    EXPECT_TRUE(log.Contains("PANIC@64.2(0,0x5,0x37d)"));
    // LPT2 at 0x3BC has only its three registers.
    EXPECT_EQ(IoPortGetReadHandler(LPT2 + 2), ParPortRead);
    EXPECT_NE(IoPortGetReadHandler(LPT2 + 3), ParPortRead);
    EXPECT_NE(IoPortGetReadHandler(LPT2 + 0x400), ParPortRead);
    uint32_t v = 0;
    EXPECT_EQ(ParPortRead(LPT1, 4, 1, &v, lpt1), IOPORT_SPLIT);
}

// The host's own port, as the port bus of the stand-in sees it.
class HostPrinterPort : public Plat::PortDevice {
public:
    uint32_t PortRead(uint16_t offset, unsigned size) override
    {
        reads.push_back({offset, size});
        return 0xA5A5A5A5u & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1);
    }
    void PortWrite(uint16_t offset, unsigned size, uint32_t value) override { writes.push_back({offset, value}); }
    std::vector<std::pair<uint32_t, uint32_t>> reads, writes;
};

TEST_F(ParPort, PassThroughReachesTheHostsPort)
{
    HostPrinterPort host, ecp;
    ASSERT_TRUE(Plat::PortBusAttach(0x278, 3, &host));
    ASSERT_TRUE(Plat::PortBusAttach(0x278 + 0x400, 3, &ecp));
    Slot(0).bPassThrough = 1;
    Slot(0).uHostBase = 0x278;
    uint32_t v = 0;
    IoPortRead(LPT1 + 1, 2, &v, 1);
    EXPECT_EQ(v, 0xA5A5u);
    Out(LPT1 + 2, 0x2F);
    Out(LPT1 + 0x402, 0xFF);
    Plat::PortBusDetach(&host);
    Plat::PortBusDetach(&ecp);
    ASSERT_EQ(host.reads.size(), 1u);
    EXPECT_EQ(host.reads[0].first, 1u);
    EXPECT_EQ(host.reads[0].second, 2u);
    using Writes = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(host.writes, (Writes{{2, 0x0F}})) << "the direction bit is cleared";
    EXPECT_EQ(ecp.writes, (Writes{{2, 0xE7}})) << "the ECP mode bits are cleared";
    // Not attached: all ones, and writes vanish.
    Slot(0).bAttached = 0;
    IoPortRead(LPT1, 1, &v, 1);
    EXPECT_EQ(v & 0xFF, 0xFFu);
}

// A machine reset takes both ports back to their start-up registers and
// lowers their lines; the bytes already handed to the host stay there.
TEST_F(ParPort, AMachineResetReturnsThePortsToTheirStartUpRegisters)
{
    const ParPortStateRecord fresh = g_ParPortState;
    Out(LPT1 + 2, 0x1C);
    Print(0x41, 0x1C);
    const std::pair<uint16_t, uint8_t> dirty[] = {
        {LPT1, 0x5A}, {LPT1 + 2, 0x3C},      // data, input direction and interrupts
        {LPT2, 0xA5}, {LPT2 + 2, 0x08}, {LPT2 + 2, 0x0C},   // INIT# pulsed
    };
    for (auto [port, value] : dirty)
        Out(port, value);
    ASSERT_TRUE(Asserted(g_LptInt[0]));
    const uint32_t printed = Slot(0).OutRing.uWritePos;

    DevicesMachineReset();

    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_EQ(Lpt(i).cData, fresh.aLpt[i].cData) << i;
        EXPECT_EQ(Lpt(i).ControlReg, fresh.aLpt[i].ControlReg) << i;
        EXPECT_EQ(Lpt(i).bInitMode, 0u) << i;
        EXPECT_FALSE(Asserted(g_LptInt[i])) << i;
    }
    EXPECT_EQ(Lpt(0).StatusReg, 0xD8) << "SELECT stays with the attached printer";
    EXPECT_EQ(Lpt(1).StatusReg, fresh.aLpt[1].StatusReg);
    EXPECT_EQ(Slot(0).OutRing.uWritePos, printed);
}

} // namespace
