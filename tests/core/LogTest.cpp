#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/HostRet.h"
#include "Core/Diag/Log.h"
#include "Core/MonStateRecord.h"
#include "Core/Diag/LogState.h"
#include "Core/Time/Tsc.h"
#include "Hw.h"
#include "Platform.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"
#include "Core/HostLink/ByteRing.h"

namespace {

using Mon::LOG_NO_LINE_END;
using Mon::LOG_NO_VCPU_PREFIX;
using Mon::MonState;

// Records the commands of the requests the monitor sends to the host.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Mon::HwIrqEnable();   // lines wake the reader only with interrupts on
        TestHost::Install();
        TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t) {
            commands.push_back(Mon::AppMessageOf(vcpu)->uCommand);
        });
    }
    void TearDown() override
    {
        TestHost::Install();
        Plat::ClearPerVcpuGs();
        Mon::HwIrqEnable();
        Mon::g_LogLevel = 0;
    }
    size_t Count(uint32_t command) const { return std::count(commands.begin(), commands.end(), command); }

    std::vector<uint32_t> commands;
};

TEST_F(LogTest, LineLengthLimitsPrefixAndFlags)
{
    struct Case {
        const char* name;
        bool prefix;
        uint32_t flags;
        size_t textLength;
        std::string expectedHead;   // the line without its text
        bool textKept;
    } cases[] = {
        {"509 characters fit", false, 0, 509, "", true},
        {"510 do not", false, 0, 510, "", false},
        {"506 after the prefix", true, 0, 506, "[1]", true},
        {"507 after the prefix do not", true, 0, 507, "[1]", false},
        {"no prefix flag", true, LOG_NO_VCPU_PREFIX, 509, "", true},
        {"no line end flag", false, LOG_NO_LINE_END, 5, "", true},
    };
    TestHost::BecomeVcpu(1);
    for (const Case& c : cases) {
        LogCapture cap;
        MonState.Log.bPrintVcpu = c.prefix;
        std::string text(c.textLength, 'x');
        std::string expected = c.expectedHead + (c.textKept ? text : "") + (c.flags & LOG_NO_LINE_END ? "" : "\n");
        EXPECT_EQ(Mon::OutputToLog(c.flags, "%s", text.c_str()), int(expected.size())) << c.name;
        EXPECT_EQ(cap.Text(), expected) << c.name;
    }
}

TEST_F(LogTest, LineThatDoesNotFitIsDroppedWholeAndCounted)
{
    LogCapture cap(64);
    EXPECT_EQ(Mon::OutputToLog(0, "%s", std::string(39, 'a').c_str()), 40);
    EXPECT_EQ(Mon::OutputToLog(0, "%s", std::string(24, 'b').c_str()), 0) << "one byte more than is free";
    EXPECT_EQ(cap.State()->uLostBytes, 25u);
    EXPECT_EQ(Mon::OutputToLog(0, "%s", std::string(23, 'c').c_str()), 24) << "exactly the free space";
    EXPECT_EQ(Mon::OutputToLog(0, "d"), 0);
    EXPECT_EQ(cap.State()->uLostBytes, 27u);
    EXPECT_EQ(cap.Text(), std::string(39, 'a') + "\n" + std::string(23, 'c') + "\n");
}

TEST_F(LogTest, WithoutALogStateLinesGoNowhere)
{
    { LogCapture gone; }
    EXPECT_EQ(Mon::OutputToLog(0, "lost"), 0);
}

// Outside host calls the reader is made to drain the ring only when less
// than 64 KB is free and the host or an abort report asks for it, and never
// with interrupts disabled.
TEST_F(LogTest, SynchronousFlushRules)
{
    struct Case {
        const char* name;
        uint32_t ringSize;
        int32_t syncFlag;
        bool interrupts;
        bool flushed;
    } cases[] = {
        {"room to spare", 0x20000, 1, true, false},
        {"short, not asked", 0x10000, 0, true, false},
        {"short and asked", 0x10000, 1, true, true},
        {"interrupts disabled", 0x10000, 1, false, false},
    };
    for (const Case& c : cases) {
        LogCapture cap(c.ringSize);
        cap.State()->bSyncFlush = c.syncFlag;   // "kernel.log.sync" as LogOpenInit would set it
        commands.clear();
        if (!c.interrupts)
            Mon::HwIrqDisable();
        EXPECT_EQ(Mon::OutputToLog(0, "line"), 5) << c.name;
        EXPECT_EQ(Mon::HwIrqEnabled(), c.interrupts) << c.name;
        Mon::HwIrqEnable();
        EXPECT_EQ(Count(Mon::APP_CMD_LOG_FLUSH), c.flushed ? 1u : 0u) << c.name;
        EXPECT_TRUE(cap.Contains("line\n")) << c.name;
    }
}

TEST_F(LogTest, OpenAndUpdateTakeTheHigherLevel)
{
    Mon::LogRingState host = {};
    host.iLevel = 3;
    host.bSyncFlush = 7;
    Mon::LogOpenInit(&host);
    EXPECT_EQ(Mon::g_LogLevel, 3);
    EXPECT_EQ(host.bSyncFlush, 0) << "kernel.log.sync defaults to 0";

    host.iLevel = -5;
    Mon::LogOpenInit(&host);
    EXPECT_EQ(Mon::g_LogLevel, 0);

    LogCapture cap;
    cap.State()->iLevel = 2;
    Mon::LogUpdateLevel();
    EXPECT_EQ(Mon::g_LogLevel, 2);
    cap.State()->iLevel = -1;
    Mon::LogUpdateLevel();
    EXPECT_EQ(Mon::g_LogLevel, 0);
    Mon::LogOpenInit(nullptr);
}

TEST_F(LogTest, AbortCopyKeepsReportLinesApartUntilTheLastEnd)
{
    std::vector<uint64_t> abortBuffer(32816 / 8 + 1, ~0ull);
    auto* copy = reinterpret_cast<Mon::LogRingState*>(abortBuffer.data());
    TestHost::ProvideBuffer(Mon::MON_ABORT_BUFFER, 0, copy, 32816);
    LogCapture cap;

    Mon::OutputToLog(0, "before");
    Mon::LogAbortCopyBegin();
    EXPECT_EQ(copy->Ring.uSize, 0x8000u);
    EXPECT_EQ(copy->uLostBytes, 0u);
    EXPECT_EQ(copy->bSyncFlush, 0);
    Mon::LogAbortCopyBegin();
    Mon::OutputToLog(0, "report");
    EXPECT_EQ(Count(Mon::APP_CMD_LOG_FLUSH), 0u) << "the main ring is not short";
    Mon::LogAbortCopyEnd();
    Mon::OutputToLog(0, "nested end");
    Mon::LogAbortCopyEnd();
    Mon::OutputToLog(0, "after");

    EXPECT_EQ(Count(Mon::APP_CMD_SEND_MONDATA), 2u);
    EXPECT_EQ(cap.Text(), "before\nreport\nnested end\nafter\n");
    std::string copied(0x100, '\0');
    copied.resize(Mon::ByteRingRead(&copy->Ring, copied.data(), uint32_t(copied.size())));
    EXPECT_EQ(copied, "report\nnested end\n");
    TestHost::ProvideBuffer(Mon::MON_ABORT_BUFFER, 0, nullptr, 0);
}

TEST_F(LogTest, AbortReportMakesAShortRingFlush)
{
    std::vector<uint64_t> abortBuffer(32816 / 8 + 1);
    TestHost::ProvideBuffer(Mon::MON_ABORT_BUFFER, 0, abortBuffer.data(), 32816);
    LogCapture cap(0x10000);
    Mon::LogAbortCopyBegin();
    Mon::OutputToLog(0, "report");
    Mon::LogAbortCopyEnd();
    EXPECT_EQ(Count(Mon::APP_CMD_LOG_FLUSH), 1u);
    TestHost::ProvideBuffer(Mon::MON_ABORT_BUFFER, 0, nullptr, 0);
}

TEST_F(LogTest, TimePrefixCountsFromLogInit)
{
    uint64_t savedRate = Mon::GetTscFrequency();
    Plat::TscSetVirtual(1000000);
    Mon::SetTscFrequency(3000000000);
    {
        LogCapture cap;
        Plat::TscAdvance(7035000000);   // 2.345 s
        Mon::OutputToLogWithTime(0, "[Test] %u", 42u);
        EXPECT_EQ(cap.Text(), "2.345 sec. [Test] 42\n");

        char buf[16];
        Mon::LogBuildTimedFormat(buf, sizeof buf, "abcdefghij");
        EXPECT_STREQ(buf, "2.345 sec. abcd") << "the format is cut to the buffer";
        Mon::LogFormatTscTime(buf, sizeof buf, 3000000000ull * 61 + 3000000 * 7);
        EXPECT_STREQ(buf, "61.007");

        Mon::SetTscFrequency(999);   // no whole ticks per millisecond
        Mon::OutputToLogWithTime(0, "slow");
        EXPECT_TRUE(cap.Contains("0.000 sec. slow\n"));
    }
    Mon::SetTscFrequency(savedRate);
    Plat::TscUseReal();
}

// The log echo through the stand-in's UART.
class LogSerialTest : public LogTest {
protected:
    static constexpr uint16_t kBase = 0x3F8;
    void SetUp() override
    {
        LogTest::SetUp();
        ASSERT_TRUE(Plat::PortBusAttach(kBase, 8, &uart));
    }
    void TearDown() override
    {
        Plat::PortBusDetach(&uart);
        LogTest::TearDown();
    }
    Plat::Uart16550 uart;
};

TEST_F(LogSerialTest, EchoSendsCarriageReturnBeforeLineFeedAndRestoresIer)
{
    uart.SetTransmitDelay(3);
    Mon::HwOut8(kBase + Plat::Uart16550::IER, 0x05);
    LogCapture cap;
    MonState.Log.uSerialPort = kBase;

    Mon::OutputToLog(0, "ab\ncd");
    Mon::OutputToLog(LOG_NO_LINE_END, "ef");
    EXPECT_EQ(uart.Transmitted(), "ab\r\ncd\r\nef");
    EXPECT_EQ(uart.Overruns(), 0u) << "a character went out before the holding register was empty";
    auto ier = uart.IerWrites();
    ASSERT_EQ(ier.size(), 3u);
    for (size_t i = 1; i < ier.size(); i++) {
        EXPECT_EQ(ier[i].value, 0x05);
        EXPECT_TRUE(ier[i].transmitterEmpty) << "IER restored before the transmitter drained";
    }
    EXPECT_EQ(cap.Text(), "ab\ncd\nef");
}

// Counts the writes to the delay port.
struct DelayPort : Plat::PortDevice {
    uint32_t PortRead(uint16_t, unsigned) override { return 0xFF; }
    void PortWrite(uint16_t, unsigned, uint32_t) override { writes++; }
    uint32_t writes = 0;
};

TEST_F(LogSerialTest, PortThatIsNeverReadyCostsABoundedWait)
{
    uart.SetNeverReady(true);
    DelayPort delay;
    ASSERT_TRUE(Plat::PortBusAttach(0x80, 1, &delay));
    LogCapture cap;
    MonState.Log.uSerialPort = kBase;

    EXPECT_EQ(Mon::OutputToLog(0, "ab"), 3);
    Plat::PortBusDetach(&delay);
    // 'a', 'b', CR, LF and the final wait for an empty transmitter.
    EXPECT_EQ(uart.LsrReads(), 5u * 10000);
    EXPECT_EQ(delay.writes, 5u * 9999);
    EXPECT_EQ(uart.Transmitted(), "ab\r\n");
    EXPECT_EQ(cap.Text(), "ab\n");
}

} // namespace
