// The PS/2 controller, keyboard and mouse through the port dispatch: the
// status and command byte, the controller commands and their answers, the
// output FIFO and its overflow, the keyboard and mouse commands, the host's
// keyboard bytes paced by "devices.kbd.delay", the mouse packet modes, and
// FIFO positions from a state image that lie outside the FIFO.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/Time/RealTime.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Devices.h"
#include "devices/LegacyPortsFixture.h"
#include "support/LogCapture.h"
#include "support/RowState.h"
#include "Emulation/Input/KbdMouRow.h"
#include "Emulation/Mainboard/CmosState.h"

using namespace Mon;

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes the guest sends a device and the answers it reads back.
struct Exchange {
    const char* name;
    Bytes commands;
    Bytes answers;
};

class KbdMou : public LegacyPortsFixture {
protected:
    static KbdControllerState& Ctl() { return g_KbdMouState.Controller; }

    // Every byte the guest can read now (status bit 0 set), in order.
    static Bytes ReadAll()
    {
        Bytes out;
        for (int n = 0; n < 200 && (In(KBD_PORT_COMMAND) & KBD_STATUS_OBF); n++)
            out.push_back(In(KBD_PORT_DATA));
        return out;
    }
    static Bytes Keyboard(const Bytes& commands)
    {
        for (uint8_t c : commands)
            Out(KBD_PORT_DATA, c);
        return ReadAll();
    }
    static Bytes Mouse(const Bytes& commands)
    {
        for (uint8_t c : commands) {
            Out(KBD_PORT_COMMAND, 0xD4);
            Out(KBD_PORT_DATA, c);
        }
        return ReadAll();
    }
    // The aux interface on, reporting on, the answers read.
    void EnableMouse()
    {
        Out(KBD_PORT_COMMAND, 0xA8);
        EXPECT_EQ(Mouse({0xF4}), Bytes{0xFA});
    }
    void HostEvent()
    {
        g_KbdMouState.bIsInitialized = 1;
        KbdMouProcessHostEvent(ASYNC_EVENT_KBD_MOUSE);
    }
    uint32_t ResetRequests() { return (uint32_t)Requests(0, HOST_RET_SERVICE).size() - serviceBefore_; }
    void CountServiceRequests() { serviceBefore_ = (uint32_t)Requests(0, HOST_RET_SERVICE).size(); }

private:
    uint32_t serviceBefore_ = 0;
};

TEST_F(KbdMou, StatusAndCommandByteAfterInit)
{
    EXPECT_EQ(In(KBD_PORT_COMMAND), 0x18);
    EXPECT_EQ(Keys().uMarker, KBD_REQ_MARKER);
    EXPECT_EQ(Moves().uMarker, MOU_REQ_MARKER);
    EXPECT_EQ(Moves().EvRing.uCapacity, 128u);
    EXPECT_EQ(g_CmosState.aRegisters[0x14] & 0x04, 0x04);
    Out(KBD_PORT_COMMAND, 0x20);
    EXPECT_EQ(In(KBD_PORT_COMMAND), 0x11) << "a command write clears bit 3; the answer waits";
    EXPECT_EQ(ReadAll(), Bytes{0x63});
    EXPECT_EQ(In(KBD_PORT_COMMAND), 0x10);
    // 0x20 itself enables the keyboard first.
    Out(KBD_PORT_COMMAND, 0xAD);
    Out(KBD_PORT_COMMAND, 0x20);
    EXPECT_EQ(ReadAll(), Bytes{0x63});
    // Written back: bit 2 reaches the status, the aux interface comes on.
    Out(KBD_PORT_COMMAND, 0x60);
    Out(KBD_PORT_DATA, 0x47);
    EXPECT_EQ(In(KBD_PORT_COMMAND), 0x14);
    Out(KBD_PORT_COMMAND, 0x20);
    EXPECT_EQ(ReadAll(), Bytes{0x47});
}

TEST_F(KbdMou, ControllerCommandsAnswerOnlyIntoAnEmptyOutputBuffer)
{
    struct Case {
        uint8_t command;
        Bytes answer;
    };
    const Case cases[] = {
        {0xAA, {0x55}}, {0xA9, {0x00}}, {0xAB, {0x00}}, {0xC0, {0xA0}},
        {0xD0, {0x03}},                                  // A20 on, not reset
        {0xA0, {}},     {0xC1, {}},     {0xF5, {}},     {0xFF, {}},
    };
    for (const Case& c : cases) {
        Out(KBD_PORT_COMMAND, c.command);
        EXPECT_EQ(ReadAll(), c.answer) << std::hex << (int)c.command;
    }
    EXPECT_TRUE(In(KBD_PORT_COMMAND) & KBD_STATUS_SYSTEM) << "0xAA sets the system flag";
    // With a byte waiting, the self-test queues nothing.
    Out(KBD_PORT_COMMAND, 0xD2);
    Out(KBD_PORT_DATA, 0x42);
    Out(KBD_PORT_COMMAND, 0xAA);
    EXPECT_EQ(ReadAll(), Bytes{0x42});
    // 0xD0 reports a waiting mouse byte in bits 4 and 5.
    Out(KBD_PORT_COMMAND, 0xD3);
    Out(KBD_PORT_DATA, 0x99);
    EXPECT_EQ(In(KBD_PORT_COMMAND) & (KBD_STATUS_OBF | KBD_STATUS_AUX), KBD_STATUS_OBF | KBD_STATUS_AUX);
    EXPECT_EQ(ReadAll(), Bytes{0x99});
}

TEST_F(KbdMou, UnknownCommandsAndDataAreLogged)
{
    LogCapture log;
    Out(KBD_PORT_COMMAND, 0x13);
    EXPECT_TRUE(log.Contains("PANIC@86.6(0x64,0x13)"));
    EXPECT_EQ(ReadAll(), Bytes{});
}

TEST_F(KbdMou, OutputPortWriteResetsWithoutBit0)
{
    LogCapture log;
    CountServiceRequests();
    Out(KBD_PORT_COMMAND, 0xD1);
    Out(KBD_PORT_DATA, 0x03);
    EXPECT_EQ(ResetRequests(), 0u);
    EXPECT_EQ(MonState.System.bLineA20, 1u);
    Out(KBD_PORT_COMMAND, 0xD1);
    Out(KBD_PORT_DATA, 0x02);
    EXPECT_TRUE(log.Contains("PANIC@86.14"));
    EXPECT_TRUE(log.Contains("SystemReset by keyboard controller"));
    EXPECT_EQ(ResetRequests(), 1u);
}

TEST_F(KbdMou, ReadsLowerTheirIrqAndARepeatedReadChangesNothing)
{
    Out(KBD_PORT_COMMAND, 0xD2);
    Out(KBD_PORT_DATA, 0x1C);
    EXPECT_TRUE(Asserted(kbdInt));
    EXPECT_EQ(In(KBD_PORT_DATA), 0x1C);
    EXPECT_FALSE(Asserted(kbdInt));
    EXPECT_EQ(In(KBD_PORT_DATA), 0x1C);
    EXPECT_EQ(In(KBD_PORT_COMMAND) & KBD_STATUS_OBF, 0);

    Out(KBD_PORT_COMMAND, 0xD3);
    Out(KBD_PORT_DATA, 0x08);
    EXPECT_TRUE(Asserted(mouInt));
    EXPECT_EQ(In(KBD_PORT_DATA), 0x08);
    EXPECT_FALSE(Asserted(mouInt));

    // With IRQ 12 disabled through the command byte, the line stays low.
    Out(KBD_PORT_COMMAND, 0x60);
    Out(KBD_PORT_DATA, 0x01);
    Out(KBD_PORT_COMMAND, 0xD3);
    Out(KBD_PORT_DATA, 0x08);
    EXPECT_FALSE(Asserted(mouInt));
    // Enabled again while the byte waits: raised at once.
    Out(KBD_PORT_COMMAND, 0x60);
    Out(KBD_PORT_DATA, 0x03);
    EXPECT_TRUE(Asserted(mouInt));
}

TEST_F(KbdMou, TheFiftiethByteIsDroppedWithOneWarning)
{
    LogCapture log;
    Out(KBD_PORT_COMMAND, 0xD2);
    Out(KBD_PORT_DATA, 0);      // in the output buffer
    for (uint8_t i = 1; i <= 50; i++) {
        Out(KBD_PORT_COMMAND, 0xD2);
        Out(KBD_PORT_DATA, i);
    }
    const std::string text = log.Text();
    EXPECT_EQ(text.find("PANIC@86.9"), text.rfind("PANIC@86.9"));
    EXPECT_NE(text.find("PANIC@86.9"), std::string::npos);
    Bytes expected;
    for (uint8_t i = 0; i <= 49; i++)
        expected.push_back(i);
    EXPECT_EQ(ReadAll(), expected);
    Out(KBD_PORT_COMMAND, 0xD2);
    Out(KBD_PORT_DATA, 0x77);
    EXPECT_TRUE(log.Contains("PS/2 controller buffer space available"));
}

TEST_F(KbdMou, KeyboardCommands)
{
    const Exchange cases[] = {
        {"echo", {0xEE}, {0xEE}},
        {"identify", {0xF2}, {0xFA, 0xAB, 0x83}},
        {"scan-code set", {0xF0, 0x02}, {0xFA, 0xFA}},
        {"scan-code set asked", {0xF0, 0x00}, {0xFA, 0xFA, 0x02}},
        {"scan-code set 3 commands", {0xF7, 0xFA, 0xFD}, {0xFA, 0xFA, 0xFA}},
        {"typematic", {0xF3, 0x55}, {0xFA, 0xFA}},
        {"no answer", {0xE6}, {}},
        {"resend", {0xEF, 0xF1}, {0xFE, 0xFE}},
        {"resend request", {0xFE}, {0xFA}},
        {"reset", {0xFF}, {0xFA, 0xAA}},
        {"diagnostic echo", {0x05}, {0xFE}},
        {"other", {0x42}, {0xFA}},
    };
    for (const Exchange& c : cases)
        EXPECT_EQ(Keyboard(c.commands), c.answers) << c.name;
}

TEST_F(KbdMou, TheSecondIdentityByteFollowsTheSetting)
{
    settings_ = "devices.keyboard.id=1";
    TearDown();
    SetUp();
    EXPECT_EQ(Keyboard({0xF2}), (Bytes{0xFA, 0xAB, 0x90}));
}

TEST_F(KbdMou, LedBytesBelow8ReachTheHost)
{
    EXPECT_EQ(Keyboard({0xED, 0x07}), (Bytes{0xFA, 0xFA}));
    EXPECT_EQ(Keyboard({0xED, 0x08}), (Bytes{0xFA, 0xFA}));
    const auto api = ApiRequests();
    ASSERT_EQ(api.size(), 1u);
    EXPECT_EQ(api[0].code, (uint32_t)API_KBD_COMMAND);
    ASSERT_EQ(api[0].payload.size(), 28u);
    uint32_t words[7];
    std::memcpy(words, api[0].payload.data(), sizeof words);
    EXPECT_EQ(words[1], 7u);
    EXPECT_EQ(words[3], 6u);
    EXPECT_EQ(Keys().uLeds, 7u);
}

TEST_F(KbdMou, HostKeysArePacedByTheDelay)
{
    HostKeys({0x1E, 0x9E, 0x30});
    HostEvent();
    EXPECT_TRUE(Asserted(kbdInt));
    EXPECT_EQ(In(KBD_PORT_DATA), 0x1E);
    // The next byte is not due yet: the timer is armed instead.
    EXPECT_EQ(In(KBD_PORT_COMMAND) & KBD_STATUS_OBF, 0);
    EXPECT_EQ(g_KbdMouState.bKbdTimerPending, 1u);
    Advance(1001);
    ServiceRTimers();
    EXPECT_EQ(g_KbdMouState.bKbdTimerPending, 0u);
    EXPECT_EQ(In(KBD_PORT_COMMAND) & KBD_STATUS_OBF, KBD_STATUS_OBF);
    EXPECT_EQ(In(KBD_PORT_DATA), 0x9E);
    // The timer's delivery does not move the pacing time: the third byte
    // follows at the next access.
    EXPECT_EQ(In(KBD_PORT_DATA), 0x30);
    EXPECT_EQ(Keys().uHead, Keys().uTail);
}

TEST_F(KbdMou, HostKeysBeforeTheFirmwareBootsAreDiscarded)
{
    HostKeys({0x1E});
    KbdMouProcessHostEvent(ASYNC_EVENT_KBD_MOUSE);
    EXPECT_EQ(Keys().uHead, Keys().uTail);
    EXPECT_EQ(In(KBD_PORT_COMMAND) & KBD_STATUS_OBF, 0);
}

TEST_F(KbdMou, KeyboardResetDiscardsEveryPendingByte)
{
    EnableMouse();
    // One byte in the output buffer, two behind it in the FIFO.
    for (uint8_t b : {0x50, 0x51, 0x52}) {
        Out(KBD_PORT_COMMAND, 0xD2);
        Out(KBD_PORT_DATA, b);
    }
    HostKeys({0x1E, 0x1F});
    HostMouse({0x08, 1, 2, 0});
    Out(KBD_PORT_DATA, 0xFF);
    EXPECT_EQ(Keys().uHead, Keys().uTail);
    EXPECT_EQ(Moves().uHead, Moves().uTail);
    EXPECT_EQ(ReadAll(), (Bytes{0x50, 0xFA, 0xAA})) << "the byte already in the output buffer stays";
}

TEST_F(KbdMou, MouseCommands)
{
    const Exchange cases[] = {
        {"status after init", {0xE9}, {0xFA, 0x00, 0x02, 0x64}},
        {"scaling 2 and resolution 3", {0xE7, 0xE8, 0x03, 0xE9}, {0xFA, 0xFA, 0xFA, 0xFA, 0x10, 0x03, 0x64}},
        {"rate", {0xF3, 40, 0xE9}, {0xFA, 0xFA, 0xFA, 0x10, 0x03, 40}},
        {"defaults", {0xF6, 0xE9}, {0xFA, 0xFA, 0x00, 0x02, 0x64}},
        {"read data", {0xEB}, {0xFA, 0x08, 0x00, 0x00}},
        {"no answer", {0xEE, 0xF0, 0xE5, 0xFE}, {}},
        {"standard identity", {0xF2}, {0xFA, 0x00}},
        {"wheel", {0xF3, 200, 0xF3, 100, 0xF3, 80, 0xF2}, {0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0x03}},
        {"five buttons", {0xF3, 200, 0xF3, 200, 0xF3, 80, 0xF2}, {0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0x04}},
        {"reset", {0xFF, 0xF2}, {0xFA, 0xAA, 0x00, 0xFA, 0x00}},
    };
    Out(KBD_PORT_COMMAND, 0xA8);
    for (const Exchange& c : cases)
        EXPECT_EQ(Mouse(c.commands), c.answers) << c.name;
}

TEST_F(KbdMou, BadResolutionIsLoggedAndAcknowledged)
{
    LogCapture log;
    Out(KBD_PORT_COMMAND, 0xA8);
    EXPECT_EQ(Mouse({0xE8, 5, 0xE9}), (Bytes{0xFA, 0xFA, 0xFA, 0x00, 0x02, 0x64}));
    EXPECT_TRUE(log.Contains("PANIC@86.11(5)"));
}

TEST_F(KbdMou, PacketModesShapeTheFourthByte)
{
    struct Case {
        const char* name;
        Bytes unlock;
        Bytes delivered;
    };
    const Case cases[] = {
        {"standard", {}, {0x09, 0x05, 0xFB}},
        {"wheel", {0xF3, 200, 0xF3, 100, 0xF3, 80}, {0x09, 0x05, 0xFB, 0x0F}},
        {"five buttons", {0xF3, 200, 0xF3, 200, 0xF3, 80}, {0x09, 0x05, 0xFB, 0xFF}},
    };
    EnableMouse();
    for (const Case& c : cases) {
        Mouse({0xFF});
        Mouse({0xF4});
        Mouse(c.unlock);
        HostMouse({0x09, 0x05, 0xFB, 0xFF});
        HostEvent();
        EXPECT_EQ(ReadAll(), c.delivered) << c.name;
    }
}

TEST_F(KbdMou, QueuedMovesAreDiscardedWhileReportingIsOff)
{
    EnableMouse();
    Mouse({0xF5});
    HostMouse({0x09, 0x05, 0xFB, 0x00});
    HostEvent();
    EXPECT_EQ(ReadAll(), Bytes{});
    EXPECT_EQ(Moves().uHead, Moves().uTail);
}

// FIFO positions restored from an image lie beyond the FIFO: they are taken
// modulo its size, never used as indexes as they are.
TEST_F(KbdMou, RestoredFifoPositionsStayInsideTheFifo)
{
    const uint8_t positions[][2] = {{200, 250}, {255, 49}, {50, 50}, {99, 0}};
    for (const auto& p : positions) {
        Ctl().cHead = p[0];
        Ctl().cTail = p[1];
        ReadAll();
        for (uint8_t b : {0x11, 0x22}) {
            Out(KBD_PORT_COMMAND, 0xD2);
            Out(KBD_PORT_DATA, b);
        }
        EXPECT_LT(Ctl().cHead, KBD_FIFO_ENTRIES);
        EXPECT_LT(Ctl().cTail, KBD_FIFO_ENTRIES);
        const Bytes read = ReadAll();
        ASSERT_GE(read.size(), 2u);
        EXPECT_EQ(Bytes(read.end() - 2, read.end()), (Bytes{0x11, 0x22}));
    }
}

// The port layer splits a 16-bit IN into byte reads of 0x60 and 0x61.
TEST_F(KbdMou, AWideReadIsSplitIntoByteReads)
{
    Out(KBD_PORT_COMMAND, 0xD2);
    Out(KBD_PORT_DATA, 0x34);
    Out(KBD_PORT_COMMAND, 0xD2);
    Out(KBD_PORT_DATA, 0x12);
    uint32_t v = 0;
    IoPortRead(KBD_PORT_DATA, 2, &v, 1);
    EXPECT_EQ(v, 0xFF34u);
    EXPECT_EQ(In(KBD_PORT_DATA), 0x12);
}

// Whatever the guest set and whatever waits in the buffers and the host's
// queues, a machine reset leaves the controller, keyboard and mouse as the
// start-up did: both lines low, the queues empty, no key delivered later.
TEST_F(KbdMou, AMachineResetReturnsTheControllerToItsStartUpState)
{
    const Bytes cmosBefore(g_CmosState.aRegisters, g_CmosState.aRegisters + sizeof g_CmosState.aRegisters);
    g_KbdMouState.bIsInitialized = 0;
    const std::vector<uint8_t> fresh = RowStateBytes(KBDMOU_ROW);
    EnableMouse();
    Mouse({0xE8, 0x02, 0xF3, 40, 0xE7});
    const std::pair<uint16_t, uint8_t> dirty[] = {
        {KBD_PORT_COMMAND, 0x60}, {KBD_PORT_DATA, 0x47},   // command byte
        {KBD_PORT_DATA, 0xED},                           // LED byte to follow
        {KBD_PORT_COMMAND, 0xD2}, {KBD_PORT_DATA, 0x50},   // bytes waiting
        {KBD_PORT_COMMAND, 0xD3}, {KBD_PORT_DATA, 0x51},
    };
    for (auto [port, value] : dirty)
        Out(port, value);
    HostKeys({0x1E, 0x9E});
    HostMouse({0x08, 1, 2, 0});
    HostEvent();
    ASSERT_TRUE(Asserted(kbdInt) || Asserted(mouInt));
    ASSERT_NE(RowStateBytes(KBDMOU_ROW), fresh);

    DevicesMachineReset();

    EXPECT_TRUE(RowStateIs(KBDMOU_ROW, fresh));
    EXPECT_FALSE(Asserted(kbdInt));
    EXPECT_FALSE(Asserted(mouInt));
    EXPECT_EQ(Keys().uHead, Keys().uTail);
    EXPECT_EQ(Moves().uHead, Moves().uTail);
    EXPECT_EQ(Bytes(g_CmosState.aRegisters, g_CmosState.aRegisters + sizeof g_CmosState.aRegisters), cmosBefore);
    Advance(5000);
    ServiceRTimers();
    EXPECT_EQ(In(KBD_PORT_COMMAND), 0x18);
}

} // namespace
