// The small system ports: the POST code port and the ready-to-boot request,
// the system control port's A20 line and reset, and the coprocessor ports.
#include <gtest/gtest.h>

#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonitorMisc.h"
#include "Emulation/Fpu/FpuX87.h"
#include "Emulation/Input/KbdMou.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/SystemPortsRow.h"
#include "power/PowerFixture.h"
#include "Diag.h"
#include "support/LogCapture.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"

using namespace Mon;

namespace {

// Drives ports 0x80, 0x92 and 0xF0-0xFF with guest-style reads and writes and checks the globals,
// host calls and log lines that result. The fixture brings up the machine and both device rows a
// single time per test. State then carries over between steps, so the POST code test has to clear
// the call list and the keyboard flag and rebuild the port table between sequences.
class SystemPorts : public PowerFixture {
protected:
    void StartPortsOnce()
    {
        if (started_)
            return;
        started_ = true;
        Start(965, 0x0905, false);
        DeviceStart(SYSTEM_ROW);
        DeviceStart(SYSTEM_PORTS_ROW);
        FpuIrqInit();   // the coprocessor error line that port 0xF0 lowers
    }
    bool started_ = false;
    Saved<u32> a20_{MonState.System.bLineA20};
    Saved<i32> level_{g_LogLevel};
    Saved<u8> keyboardReady_{g_KbdMouState.bIsInitialized};
};

TEST_F(SystemPorts, TheFirstZeroPostCodeTellsTheHostOnceAndReleasesThePort)
{
    struct Case {
        uint32_t value, size;
        uint32_t readyAfter;
    };
    // 0x1200 written as a word counts as a zero code because its low byte is 0, so the host is
    // told at once. 0x55 leaves the count at 0 until the zero after it, and a further zero keeps
    // it at 1.
    for (const std::vector<Case>& sequence :
         {std::vector<Case>{{0x1200, 2, 1}, {0x00, 1, 1}}, std::vector<Case>{{0x55, 1, 0}, {0x00, 1, 1}, {0x00, 1, 1}}}) {
        StartPortsOnce();
        apiCalls.clear();
        // Left at 1 by the previous sequence, the flag would fail the check after 0x55, which
        // expects 0.
        g_KbdMouState.bIsInitialized = 0;
        g_LogLevel = 3;
        LogCapture log;
        for (const Case& c : sequence) {
            Out(0x80, c.value, c.size);
            EXPECT_EQ(CallsOf(API_READY_TO_BOOT), c.readyAfter) << std::hex << c.value;
            EXPECT_EQ(g_KbdMouState.bIsInitialized, c.readyAfter) << "the keyboard takes host keys";
        }
        EXPECT_EQ(IoPortGetWriteHandler(0x80), NULL_WRITE_HANDLER);
        EXPECT_EQ(log.Contains("POST CODE: 0x55"), sequence[0].value == 0x55);
        // The zero code took the write handler off port 0x80, and StartPortsOnce returns early
        // from now on, so the next sequence needs the port registered again here.
        IoPortTableReset();
        DeviceStart(SYSTEM_ROW);
    }
}

TEST_F(SystemPorts, TheSystemControlPortAndTheCoprocessorPorts)
{
    StartPortsOnce();
    LogCapture log;
    // A20 stays on: its switch belongs to the paging code's tests.
    Out(0x92, 0x03);
    // Of the 0x03 written, bit 1 keeps A20 on and bit 0 asks for the reset, which shows up as the
    // logged panic; only bit 1 reads back.
    EXPECT_EQ(MonState.System.bLineA20, 1u);
    EXPECT_TRUE(log.Contains("PANIC@88.2"));
    EXPECT_EQ(In(0x92), 0x02u);
    // Set directly, not through the port, to show that a read follows the live field and not the
    // last byte written.
    MonState.System.bLineA20 = 0;
    EXPECT_EQ(In(0x92), 0x00u);
    MonState.System.bLineA20 = 1;
    EXPECT_EQ(In(0x92, 2), 0xFF02u) << "bytes only: the high byte is port 0x93's";

    // Unlike port 0x92, these answer the full width: four bytes from 0xFE are 0, although 0xFF
    // alone reads 0xFF.
    for (uint16_t port : {0xF0, 0xF1, 0xF8, 0xFE})
        EXPECT_EQ(In(port, 4), 0u) << port;
    EXPECT_EQ(In(0xFF), 0xFFu) << "not registered";
    EXPECT_EQ(In(0xF2), 0xFFu);
}

} // namespace
