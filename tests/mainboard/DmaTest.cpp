// The ISA DMA controllers through the port table: the flip-flop, status
// and mask registers, channel registration, a device's block moved through
// its callback once the guest has unmasked the channel and the cascade,
// terminal count and auto-initialisation, word channels, blocks that would
// leave their page, and a seeded random sequence of port accesses and
// device requests.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/DmaRow.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Dma.h"
#include "mainboard/FabricFixture.h"
#include "support/LogCapture.h"
#include "support/RowState.h"

using namespace Mon;

namespace {

struct Call {
    bool write;
    uint32_t address;
    uint16_t count;
    bool operator==(const Call&) const = default;
};
std::vector<Call> g_calls;
// Run inside a callback: the device drops or renews its request there.
void (*g_duringCallback)() = nullptr;

void DeviceRead(uint32_t address, uint16_t count)
{
    g_calls.push_back({false, address, count});
    if (g_duringCallback)
        g_duringCallback();
}
void DeviceWrite(uint32_t address, uint16_t count)
{
    g_calls.push_back({true, address, count});
    if (g_duringCallback)
        g_duringCallback();
}

class Dma : public FabricFixture {
protected:
    void SetUp() override
    {
        StartFabric(1);
        DeviceStart(DMA_ROW);
        g_calls.clear();
        g_duringCallback = nullptr;
    }
    void TearDown() override
    {
        FabricFixture::TearDown();
        g_DmaState = {};
        g_duringCallback = nullptr;
    }

    static DMA_CHIP& Chip(uint32_t n) { return g_DmaState.Chip[n]; }
    static DMA_CHIP_CHANNEL& Channel(uint32_t c) { return Chip(c / 4).Channel[c % 4]; }

    // Channel 2: page, address and count (length - 1) through the ports,
    // the mode (write to memory, single, and auto-init when asked).
    static void ProgramChannel2(uint8_t page, uint16_t address, uint16_t count, bool autoInit = false)
    {
        Out8(0x0C, 0);
        Out8(0x04, (uint8_t)address);
        Out8(0x04, (uint8_t)(address >> 8));
        Out8(0x05, (uint8_t)count);
        Out8(0x05, (uint8_t)(count >> 8));
        Out8(0x81, page);
        Out8(0x0B, (uint8_t)(0x46 | (autoInit ? 0x10 : 0)));
    }
    // The guest unmasks channel 2 and the cascade.
    static void Unmask2()
    {
        Out8(0x0A, 0x02);
        Out8(0xD4, 0x00);
    }
};

// Low byte, then high byte; every access toggles the flip-flop, so a third
// write is a low byte again and clears the high byte.
TEST_F(Dma, AddressAndCountGoThroughTheFlipFlop)
{
    Out8(0x04, 0x34);
    Out8(0x04, 0x12);
    EXPECT_EQ(Channel(2).wBaseAddr, 0x1234);
    EXPECT_EQ(Channel(2).wCurAddr, 0x1234);
    EXPECT_EQ(In8(0x04), 0x34);
    EXPECT_EQ(In8(0x04), 0x12);
    Out8(0x04, 0x56);
    EXPECT_EQ(Channel(2).wCurAddr, 0x0056);
    EXPECT_EQ(Chip(0).bSwitch, 1u);
    Out8(0x0C, 0);
    EXPECT_EQ(Chip(0).bSwitch, 0u);

    // Controller 1's registers are at twice the port plus 0xC0.
    Out8(0xCE, 0xCD);
    Out8(0xCE, 0xAB);
    EXPECT_EQ(Channel(7).wBaseCnt, 0xABCD);
    Out8(0x8A, 0x7E);
    EXPECT_EQ(Channel(7).cRegPage, 0x7E);
    EXPECT_EQ(In8(0x8A), 0x7E);
    Out8(0x8D, 0x5C);
    EXPECT_EQ(In8(0x8D), 0x5C) << "a page port of no channel holds its byte";
    EXPECT_EQ(g_DmaState.cRegExtra[0xD], 0x5C);
}

// Write-only registers and controller 1's odd ports read all ones; the mask
// register shows the masks with bits 4-7 set; a wider access is split.
TEST_F(Dma, ReadsOfWriteOnlyRegistersFail)
{
    for (uint16_t port : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xD2, 0xDC, 0xC1, 0xC3, 0xDD})
        EXPECT_EQ(In8(port), 0xFF) << std::hex << port;
    uint8_t b = 0x00;
    EXPECT_EQ(DmaPortWrite(0xC1, 1, 1, &b, nullptr), IOPORT_FAILED);
    EXPECT_EQ(In8(0x0F), 0xFF) << "all masked after start-up";
    Out8(0x0F, 0x05);
    EXPECT_EQ(In8(0x0F), 0xF5);
    Out8(0x0E, 0);
    EXPECT_EQ(In8(0x0F), 0xF0);
    Out8(0x0D, 0);
    EXPECT_EQ(In8(0x0F), 0xFF) << "master clear masks all";
}

TEST_F(Dma, ChannelsAreRegisteredOnce)
{
    EXPECT_EQ(DmaRegisterChannel(4, DeviceRead, DeviceWrite), 0u);
    EXPECT_EQ(DmaRegisterChannel(8, DeviceRead, DeviceWrite), 0u);
    EXPECT_EQ(DmaRegisterChannel(2, DeviceRead, DeviceWrite), 1u);
    EXPECT_EQ(DmaRegisterChannel(2, DeviceRead, DeviceWrite), 0u);
    EXPECT_EQ(DmaUnregisterChannel(2), 1u);
    EXPECT_EQ(DmaUnregisterChannel(2), 0u);
    EXPECT_EQ(DmaUnregisterChannel(4), 0u);
    EXPECT_EQ(DmaRegisterChannel(5, DeviceRead, DeviceWrite), 1u);
    EXPECT_EQ(Channel(5).dmaRead, DeviceRead);

    const TestHost::AbortResult r = TestHost::RunCatchingAbort([] { DmaSetRequest(8, 1); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "PANIC@90.2");
}

// A device's request waits while channel 2 or the cascade is masked; once
// both are unmasked the next port access moves the whole block through
// the callback, and the channel ends at terminal count, masked, its count
// 0xFFFF and its address one past the block.
TEST_F(Dma, AnUnmaskedRequestMovesTheBlockToTerminalCount)
{
    ASSERT_EQ(DmaRegisterChannel(2, DeviceRead, DeviceWrite), 1u);
    ProgramChannel2(0x03, 0x1000, 0x01FF);
    DmaSetRequest(2, 1);
    In8(0x08);
    EXPECT_TRUE(g_calls.empty());
    Out8(0x0A, 0x02);
    EXPECT_TRUE(g_calls.empty()) << "the cascade is still masked";
    Out8(0xD4, 0x00);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], (Call{true, 0x31000, 0x01FF}));
    EXPECT_EQ(Channel(2).wCurAddr, 0x1200);
    EXPECT_EQ(Channel(2).wCurCnt, 0xFFFF);
    EXPECT_EQ(Chip(0).bMask[2], 1u);
    const DMA_STATE& s = g_DmaState;
    EXPECT_EQ(s.HRQ, 0u);
    EXPECT_EQ(s.HLDA, 0u);
    EXPECT_EQ(s.TC, 0u);
    EXPECT_EQ(Chip(1).DACK[0], 0u);

    // The status read returns terminal count and request, and clears the
    // terminal count only.
    EXPECT_EQ(In8(0x08), 0x44);
    EXPECT_EQ(In8(0x08), 0x40);
    DmaSetRequest(2, 0);
    EXPECT_EQ(In8(0x08), 0x00);

    // A read from memory goes to the device's read callback.
    ProgramChannel2(0x00, 0x2000, 0x0010);
    Out8(0x0B, 0x4A);
    DmaSetRequest(2, 1);
    Out8(0x0A, 0x02);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1], (Call{false, 0x2000, 0x0010}));
}

// During the callback the channel is acknowledged with its programmed
// address and count; with auto-initialisation it returns to its base
// values and stays unmasked. The transfer leaves the channel's request
// standing: the next command write to its controller serves it again.
TEST_F(Dma, AutoInitialisationReloadsTheBaseValues)
{
    ASSERT_EQ(DmaRegisterChannel(2, DeviceRead, DeviceWrite), 1u);
    ProgramChannel2(0x00, 0x4000, 0x00FF, true);
    g_duringCallback = [] {
        EXPECT_EQ(Chip(0).DACK[2], 1u);
        EXPECT_EQ(Chip(1).DACK[0], 1u);
        EXPECT_EQ(g_DmaState.HLDA, 1u);
        EXPECT_EQ(Channel(2).wCurAddr, 0x4000);
        EXPECT_EQ(Channel(2).wCurCnt, 0x00FF);
    };
    DmaSetRequest(2, 1);
    Unmask2();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(Channel(2).wCurAddr, 0x4000);
    EXPECT_EQ(Channel(2).wCurCnt, 0x00FF);
    EXPECT_EQ(Chip(0).bMask[2], 0u);
    EXPECT_EQ(Chip(0).DACK[2], 0u);
    EXPECT_EQ(Chip(1).DACK[0], 0u);
    In8(0x08);
    EXPECT_EQ(g_calls.size(), 1u);
    Out8(0x08, 0x00);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1], g_calls[0]);
}

// Word channels address words: page 0x01 and address 0x8000 are physical
// 0x10000. A software request on a channel without a device reaches
// terminal count without a callback.
TEST_F(Dma, WordChannelsShiftTheAddress)
{
    ASSERT_EQ(DmaRegisterChannel(5, DeviceRead, DeviceWrite), 1u);
    Out8(0xD8, 0);
    Out8(0xC4, 0x00);
    Out8(0xC4, 0x80);
    Out8(0xC6, 0xFF);
    Out8(0xC6, 0x00);
    Out8(0x8B, 0x01);
    Out8(0xD6, 0x45);
    Out8(0xD4, 0x01);
    DmaSetRequest(5, 1);
    ASSERT_TRUE(g_calls.empty());
    In8(0x61);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], (Call{true, 0x10000, 0x00FF}));
    EXPECT_EQ(Chip(1).cRegStatus & 0x02, 0x02);

    Out8(0xD6, 0x46);
    Out8(0xD4, 0x02);
    Out8(0xD2, 0x06);
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(Chip(1).cRegStatus & 0x04, 0x04) << "terminal count of channel 6";
    EXPECT_EQ(Chip(1).bMask[2], 1u);
}

// The guest's address and count must not carry a block out of its page:
// such a block is not moved but logged, and the channel reaches terminal count, on byte and word channels, going
// up or down; a block that ends at the page's last byte is served.
TEST_F(Dma, ABlockThatLeavesItsPageIsRefused)
{
    ASSERT_EQ(DmaRegisterChannel(2, DeviceRead, DeviceWrite), 1u);
    ASSERT_EQ(DmaRegisterChannel(6, DeviceRead, DeviceWrite), 1u);
    Unmask2();
    Out8(0xD4, 0x02);
    struct Row {
        uint32_t channel;
        uint16_t address, count;
        bool down, served;
    };
    const Row rows[] = {
        {2, 0xFFF0, 0x000F, false, true}, {2, 0xFFF0, 0x0010, false, false}, {2, 0x0000, 0xFFFF, false, true},
        {2, 0x0010, 0x0010, true, true},  {2, 0x000F, 0x0010, true, false},  {6, 0xFFF0, 0x000F, false, true},
        {6, 0xFFF0, 0x0010, false, false},
    };
    for (const Row& r : rows) {
        g_calls.clear();
        DMA_CHIP_CHANNEL& ch = Channel(r.channel);
        ch.wBaseAddr = ch.wCurAddr = r.address;
        ch.wBaseCnt = ch.wCurCnt = r.count;
        ch.cRegPage = 0x20;
        ch.Mode.cDecAddr = r.down;
        ch.Mode.cAutoInit = 1;
        LogCapture log;
        DmaSetRequest(r.channel, 1);
        In8(0x08);
        EXPECT_EQ(g_calls.size(), r.served ? 1u : 0u) << r.channel << " " << r.address << " " << r.count;
        EXPECT_EQ(log.Contains("leaves its page"), !r.served);
        EXPECT_EQ(Chip(r.channel / 4).cRegStatus & (1u << (r.channel % 4)), 1u << (r.channel % 4));
        DmaSetRequest(r.channel, 0);
    }
}

// The block a callback of channel n got stays inside the channel's page,
// in the direction the channel counts.
template <uint32_t N> void CheckedCallback(uint32_t address, uint16_t count)
{
    const uint32_t shift = N >= 4 ? 17 : 16;
    const uint64_t bytes = (uint64_t)count << (N >= 4 ? 1 : 0);
    const bool down = g_DmaState.Chip[N / 4].Channel[N % 4].Mode.cDecAddr;
    const uint64_t end = down ? address - bytes : address + bytes;
    EXPECT_EQ(address >> shift, end >> shift) << N;
    DeviceWrite(address, count);
}

// Seeded random writes and reads of every controller and page port and
// device requests on channels 2 and 5: whatever the guest programs, the
// callbacks get blocks inside their page, masks and flip-flops stay 0 or
// 1, and nothing is left held between accesses.
TEST_F(Dma, RandomAccessesKeepTransfersInsideTheirPages)
{
    ASSERT_EQ(DmaRegisterChannel(2, CheckedCallback<2>, CheckedCallback<2>), 1u);
    ASSERT_EQ(DmaRegisterChannel(5, CheckedCallback<5>, CheckedCallback<5>), 1u);
    std::vector<uint16_t> ports;
    for (uint16_t p = 0x00; p <= 0x0F; p++)
        ports.push_back(p);
    for (uint16_t p = 0x80; p <= 0x8F; p++)
        ports.push_back(p);
    for (uint16_t p = 0xC0; p <= 0xDF; p++)
        ports.push_back(p);
    std::mt19937 rng(0xD3A);
    LogCapture log;
    for (uint32_t step = 0; step < 20000; step++) {
        const uint16_t port = ports[rng() % ports.size()];
        switch (rng() % 4) {
        case 0:
        case 1:
            Out8(port, (uint8_t)rng());
            break;
        case 2:
            In8(port);
            break;
        default:
            DmaSetRequest(rng() % 2 ? 2 : 5, rng() % 2);
            In8(0x80);
            break;
        }
        const DMA_STATE& s = g_DmaState;
        ASSERT_EQ(s.HLDA, 0u) << step;
        ASSERT_EQ(s.TC, 0u) << step;
        for (const DMA_CHIP& c : s.Chip) {
            ASSERT_LE(c.bSwitch, 1u);
            for (uint32_t i = 0; i < 4; i++) {
                ASSERT_LE(c.bMask[i], 1u);
                ASSERT_LE(c.Channel[i].Mode.cType, 3u);
            }
        }
        if (HasFailure())
            break;
    }
    EXPECT_GT(g_calls.size(), 10u) << "the sequence moved blocks";
}

// A machine reset masks every channel and forgets what the guest
// programmed; the channel a device registered stays its own.
TEST_F(Dma, AMachineResetReturnsTheControllersToTheirStartUpState)
{
    ASSERT_EQ(DmaRegisterChannel(2, DeviceRead, DeviceWrite), 1u);
    const std::vector<uint8_t> fresh = RowStateBytes(DMA_ROW);
    ProgramChannel2(0x03, 0x1000, 0x01FF, true);
    const std::pair<uint16_t, uint8_t> dirty[] = {
        {0x08, 0x10},                 // command
        {0x0A, 0x01},                 // channel 1 unmasked
        {0xC4, 0x12},                 // channel 5 address, low byte only
        {0x8B, 0x07}, {0x8F, 0x5A},   // page registers
    };
    for (auto [port, value] : dirty)
        Out8(port, value);
    Unmask2();
    ASSERT_EQ(g_calls.size(), 0u);
    ASSERT_NE(RowStateBytes(DMA_ROW), fresh);

    DevicesMachineReset();

    EXPECT_TRUE(RowStateIs(DMA_ROW, fresh));
    DmaSetRequest(2, 1);
    EXPECT_EQ(In8(0x08), 0x40);
    EXPECT_EQ(DmaRegisterChannel(2, DeviceRead, DeviceWrite), 0u);
    ProgramChannel2(0x00, 0x2000, 0x0010);
    Unmask2();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], (Call{true, 0x2000, 0x0010}));
}

} // namespace
