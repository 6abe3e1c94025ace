// Asynchronous event processing on one VCPU: the dispatch of the event
// word, the monitor devices' registration, signals and per-VCPU events, the
// service tick and the CPU-usage sampling.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/HostLink/CheckAsync.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/HostLink/AppCallState.h"
#include "Core/MonSmp.h"
#include "Core/HostLink/CheckAsyncState.h"
#include "Core/Time/RealTimeState.h"
#include "Core/MonParam.h"
#include "Core/Time/TscState.h"
#include "Core/Time/RealTime.h"
#include "Core/Time/Tsc.h"
#include "Emulation/Comm/Serial.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/IoApic.h"
#include "core/GuestEventEnv.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

constexpr uint32_t kVcpus = 3;
constexpr uint32_t kAsyncBytes = 65 * 4096;

// The lines the handlers of devices not emulated yet log, in log order.
std::vector<std::string> HandlersLogged(const std::string& log)
{
    std::vector<std::string> out;
    for (size_t at = log.find("] host event ("); at != std::string::npos; at = log.find("] host event (", at + 1)) {
        size_t open = log.rfind('[', at);
        size_t close = log.find(')', at);
        out.push_back(log.substr(open + 1, at - open - 1) + log.substr(at + 13, close - at - 12));
    }
    return out;
}

int g_Calls[MONEV_MAX_DEVICES];
void CountEvent(MonevDevice* dev) { g_Calls[dev->pDesc->monev_index]++; }

class AsyncEvents : public EventTest::GuestEvents {
protected:
    void SetUp() override
    {
        EventTest::GuestEvents::SetUp();
        async_.assign(kAsyncBytes / 8, 0);
        info_.assign(512, 0);
        affinity_.assign(64, 0);
        savedPtrs_ = g_MonBufPtrs;
        g_MonBufPtrs.pAsync = async_.data();
        g_MonBufPtrs.pIrqAffinity = affinity_.data();
        TestHost::ProvideBuffer(IRQ_AFFINITY_TABLE_MEMORY, 0, affinity_.data(), 512);
        MonState.AppCall.pMonEventSharedInfo = info_.data();
        SetDeviceCount(64);
        savedCount_ = MonState.SmpData.uVcpuCount;
        MonState.SmpData.uVcpuCount = kVcpus;
        MonState.AsyncEvents = {};
        std::memset(g_Calls, 0, sizeof g_Calls);
    }

    void TearDown() override
    {
        TestHost::ProvideBuffer(IRQ_AFFINITY_TABLE_MEMORY, 0, nullptr, 0);
        g_MonBufPtrs = savedPtrs_;
        MonState.AppCall.pMonEventSharedInfo = nullptr;
        MonState.SmpData.uVcpuCount = savedCount_;
        MonState.AsyncEvents = {};
        EventTest::GuestEvents::TearDown();
    }

    // Tests start the timers afresh and arm the CPU-usage timer, whose record
    // TearDown clears: the next test gets the timer list as it was.
    Saved<RTimersState> rtimers_{MonState.RTimers};

    uint64_t& Word()
    {
        return *reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(async_.data()) + ASYNC_EVENT_WORD_OFFSET);
    }
    void SetDeviceCount(uint16_t n) { std::memcpy(info_.data(), &n, sizeof n); }
    IrqAffinityTable* Affinity() { return reinterpret_cast<IrqAffinityTable*>(affinity_.data()); }

    // A monitor device of this index whose events count into g_Calls.
    MonevDevice* Device(u16 index, u16 affinity = 0)
    {
        descs_.push_back(std::make_unique<MonevDeviceDesc>());
        MonevDeviceDesc* d = descs_.back().get();
        *d = {affinity, 7, 1, index, index, 0};
        devices_.push_back(std::make_unique<MonevDevice>());
        devices_.back()->pDesc = d;
        return devices_.back().get();
    }

    std::vector<uint64_t> async_, info_, affinity_;
    std::vector<std::unique_ptr<MonevDeviceDesc>> descs_;
    std::vector<std::unique_ptr<MonevDevice>> devices_;
    MonBufPointers savedPtrs_{};
    u32 savedCount_ = 0;
};

// Each set bit's completion runs once, in the dispatch's order; the kept
// bits stay for their owners, the rest are taken; a freeze goes to the host.
TEST_F(AsyncEvents, EachBitsCompletionRunsOnceInOrder)
{
    LogCapture log;
    const uint64_t kept = (1ull << 26) | (1ull << 27) | (1ull << 28) | (1ull << 29) | (1ull << 34) | (1ull << 38) |
                          (1ull << 39);
    // Not the guest-memory bits 21 and 36, whose handlers need guest memory.
    const uint64_t handlers = 0x1FFull | (0xFull << 10) | (1ull << 17) | (0x7ull << 18) | (0xFull << 22) |
                              (1ull << 35) | (1ull << 37) | (1ull << 41);
    const uint64_t unhandled = (1ull << 9) | (1ull << 14) | (1ull << 63);
    Word() = kept | handlers | unhandled;
    EXPECT_EQ(AsyncEventDispatch(), 1u);

    const std::vector<std::string> expected = {};
    // The keyboard, the serial ports, the PCI video function, the sound, the
    // USB controllers, the balloon, the tools gate and the AHCI, LSI and
    // BusLogic controllers are emulated: an idle event logs nothing.
    EXPECT_EQ(HandlersLogged(log.Text()), expected) << log.Text();
    EXPECT_EQ(Word(), kept) << "the IDE completion cleared the bits it served";
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, (u32)APP_CMD_FREEZE);

    Word() = 0;
    EXPECT_EQ(AsyncEventDispatch(), 0u);
}

// Each serial bit takes the host event word of its own port only (in
// loopback, where taking the word is all the port does).
TEST_F(AsyncEvents, SerialBitsCallTheirPortsOnly)
{
    Saved<UART_STATE[UART_COUNT]> uarts{g_Uart};
    Saved<u32> loopback{g_bSerialLoopback};
    g_bSerialLoopback = 1;
    for (u32 i = 0; i < UART_COUNT; i++) {
        g_Uart[i].block = SerialSharedBlock(reinterpret_cast<u8*>(async_.data()), i);
        g_Uart[i].iAsyncDev = (i32)i;
        g_Uart[i].block->uHostEvents = UART_EVENT_RX_DATA;
    }
    Word() = (1ull << 10) | (1ull << 12);
    AsyncEventDispatch();
    const u32 left[UART_COUNT] = {0, UART_EVENT_RX_DATA, 0, UART_EVENT_RX_DATA};
    for (u32 i = 0; i < UART_COUNT; i++)
        EXPECT_EQ(g_Uart[i].block->uHostEvents, left[i]) << "COM" << i + 1;
    EXPECT_EQ(Word(), 0u);
}

// Each event of each row of the device table, set alone, runs that row's
// handler and nothing else: the dispatch logs what the handler logs when
// called itself.
TEST_F(AsyncEvents, EachRowsEventReachesItsHandlerAlone)
{
    u32 events = 0;
    for (u32 r = 0; r < g_uDeviceCount; r++) {
        const DeviceDesc& row = g_DeviceTable[r];
        for (u32 i = 0; i < row.Events.uCount; i++, events++) {
            const DeviceEvent& e = row.Events.pEvents[i];
            SCOPED_TRACE(std::string(row.pszName) + " event " + std::to_string(i));
            std::vector<std::string> direct, dispatched;
            {
                LogCapture log;
                e.pfnHandler(e.uBits);
                direct = HandlersLogged(log.Text());
            }
            {
                LogCapture log;
                Word() = e.uBits;
                EXPECT_EQ(AsyncEventDispatch(), 1u);
                dispatched = HandlersLogged(log.Text());
            }
            // A device not emulated yet logs its handler; an emulated one
            // with nothing to do logs nothing, by either road.
            EXPECT_LE(direct.size(), 1u);
            EXPECT_EQ(dispatched, direct);
            EXPECT_EQ(Word(), 0u);
        }
    }
    EXPECT_EQ(events, 19u) << "every device handler of the dispatch belongs to a row";
}

// A bit that neither a row of the device table nor the event processing
// owns is taken and runs nothing.
TEST_F(AsyncEvents, BitsNoRowOwnsAreTakenWithoutAHandler)
{
    u64 owned = ASYNC_EVENT_KEPT | ASYNC_EVENT_MIGRATE_PAGES | ASYNC_EVENT_WS_SHRINK;
    for (u32 r = 0; r < g_uDeviceCount; r++)
        for (u32 i = 0; i < g_DeviceTable[r].Events.uCount; i++)
            owned |= g_DeviceTable[r].Events.pEvents[i].uBits;
    u32 unowned = 0;
    for (u32 bit = 0; bit < 64; bit++) {
        if (owned & (1ull << bit))
            continue;
        SCOPED_TRACE(bit);
        unowned++;
        LogCapture log;
        Word() = 1ull << bit;
        EXPECT_EQ(AsyncEventDispatch(), 1u);
        EXPECT_EQ(Word(), 0u);
        EXPECT_TRUE(HandlersLogged(log.Text()).empty()) << log.Text();
    }
    EXPECT_EQ(unowned, 30u) << "bits 9, 14-16, 20, 32, 33, 40 and 42-63";
}

// An index from the host beyond the bitmaps is refused; two devices of one
// index are a consistency failure naming the first.
TEST_F(AsyncEvents, RegistrationChecksTheIndex)
{
    LogCapture log;
    EXPECT_EQ(MonevRegisterDevice(Device(256), CountEvent), -1);
    EXPECT_TRUE(log.Contains("[MonevRegisterDevice] monev_index 256 of device 7 1 256 is beyond the 256 monitor "
                             "devices; not registered"))
        << log.Text();

    ASSERT_EQ(MonevRegisterDevice(Device(5), CountEvent), 0);
    MonevDevice* second = Device(5);
    second->pDesc->uKind = 8;
    EventTest::Outcome out = Run([&] { MonevRegisterDevice(second, CountEvent); });
    EXPECT_TRUE(out.aborted);
    EXPECT_EQ(out.abortMessage,
              "Monitor Device at monev_index 5 is already registered! registered_dev: 7 1 5, new_dev: 8 1 5");
}

// The VCPU's pending devices run once; a bit of an index no device
// registered is skipped and counted, one beyond the host's count is not run.
TEST_F(AsyncEvents, PerVcpuEventsRunTheRegisteredDevices)
{
    ASSERT_EQ(MonevRegisterDevice(Device(3), CountEvent), 0);
    ASSERT_EQ(MonevRegisterDevice(Device(40), CountEvent), 0);
    SetDeviceCount(33);
    volatile u32* bitmap = MonevBitmap(0);
    bitmap[0] = (1u << 3) | (1u << 7);
    bitmap[1] = 1u << 8;     // device 40, beyond the count
    *MonevPendingByte(0) = 1;

    EXPECT_EQ(IrqProcessPerCpu(0), 1u);
    EXPECT_EQ(g_Calls[3], 1);
    EXPECT_EQ(g_Calls[40], 0);
    EXPECT_EQ(MonState.AsyncEvents.auMonevUnregisteredEvents[0], 1u);
    EXPECT_EQ(*MonevPendingByte(0), 0);
    EXPECT_EQ(bitmap[0], 0u);
    EXPECT_EQ(IrqProcessPerCpu(0), 0u) << "nothing pending";
}

// The host's count never takes the scan past the VCPU's own 256 bits.
TEST_F(AsyncEvents, TheDeviceCountIsBoundedByTheBitmap)
{
    ASSERT_EQ(MonevRegisterDevice(Device(255), CountEvent), 0);
    SetDeviceCount(300);
    MonevBitmap(0)[7] = 1u << 31;
    MonevBitmap(1)[0] = 1u;     // the next VCPU's first word
    *MonevPendingByte(0) = 1;
    IrqProcessPerCpu(0);
    EXPECT_EQ(g_Calls[255], 1);
    EXPECT_EQ(MonevBitmap(1)[0], 1u) << "VCPU 1's events stay its own";
}

// A device whose interrupt targets VCPU 2 signals VCPU 2 and wakes it from
// a halt at the host; a second signal before VCPU 2 runs changes nothing.
TEST_F(AsyncEvents, ASignalGoesToTheVcpuTheInterruptTargets)
{
    Affinity()->uCount = 2;
    Affinity()->Entries[1] = {4, 0, 0b100, 10, 0, 0};
    TestHost::Hypmon().uHaltedMask = 1u << 2;
    MonevDevice* dev = Device(9, 1);

    MonevSignal(dev->pDesc);
    EXPECT_EQ(MonevBitmap(2)[0], 1u << 9);
    EXPECT_EQ(*MonevPendingByte(2), 1);
    EXPECT_EQ(MonevBitmap(0)[0], 0u);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, (u32)APP_CMD_VCPU_SIGNAL);

    MonevSignal(dev->pDesc);
    EXPECT_EQ(requests.size(), 1u);
    TestHost::Hypmon().uHaltedMask = 0;
}

// A missing or empty affinity entry falls back to VCPU 0 with its log line.
TEST_F(AsyncEvents, ABadAffinityEntryFallsBackToVcpuZero)
{
    LogCapture log;
    Affinity()->uCount = 2;
    MonevSignal(Device(4, 9)->pDesc);
    EXPECT_TRUE(log.Contains("irq affinity table has no entry #9\n")) << log.Text();
    EXPECT_TRUE(log.Contains("zero IRQ affinity: [9 (0)] dev=(0:0) IRQ=0:0 (0:7)\n")) << log.Text();
    EXPECT_EQ(MonevBitmap(0)[0], 1u << 4);

    LogCapture second;
    MonevDeviceDesc beyond = {0, 7, 1, 300, 300, 0};
    MonevSignal(&beyond);
    EXPECT_TRUE(second.Contains("[MonevSignal] monev_index 300 is beyond the 256 monitor devices")) << second.Text();
}

// Once a second: the per-second counters move, the zero-page workaround
// ends when its countdown ran out, and the "kernel.gen_abort" countdown
// ends the machine.
TEST_F(AsyncEvents, TheServiceTickCountsDown)
{
    HypmonData& h = TestHost::Hypmon();
    h.Vcpu[1].uSecondCounter = 77;
    MonState.Param.uHackParam = 0x111;
    MonState.AsyncEvents.HackCountdown = 1;
    MonState.Param.uGenAbort = 2;
    EventTest::Outcome first = Run([] { ServiceRTimerTick(0); });
    EXPECT_FALSE(first.aborted);
    EXPECT_EQ(h.Vcpu[1].uPrevSecondCounter, 77u);
    EXPECT_EQ(h.Vcpu[1].uSecondCounter, 0u);
    EXPECT_EQ(MonState.Param.uHackParam, 0x111u) << "one second left";

    EventTest::Outcome second = Run([] { ServiceRTimerTick(0); });
    EXPECT_EQ(MonState.Param.uHackParam, 0x001u);
    EXPECT_TRUE(second.aborted);
    EXPECT_EQ(second.abortMessage, "PANIC@89.8");
}

// The halt delay is the VCPU's guest share of the last 0x100000 us in
// hundredths of a percent, 0 below a share of 100/1024; a VCPU the host
// does not measure gets none.
TEST_F(AsyncEvents, CpuUsageSetsTheHaltDelay)
{
    constexpr uint64_t kHz = 1000000000;
    Saved<TscRateInfo> rate{MonState.TscRate};
    SetTscFrequency(kHz);
    RTimersInit();
    MonState.Param.uCpuUsageParam = 0xFFFFFFFF;
    CpuUsageInit();
    TestHost::SetRequestHandler([](uint32_t vcpu, uint32_t) {
        AppMessage& m = TestHost::Exchange(vcpu);
        uint64_t measured = 0b011;
        std::memcpy(m.Data + APP_DATA_API_BYTES, &measured, sizeof measured);
    });
    MonStateShare[0].TscGuest = (512 * 1024 + 512) * (kHz / 1000000);     // half of the period
    MonStateShare[1].TscGuest = 50 * 1024 * (kHz / 1000000);
    MonState.AppCall.uHaltThrottleUsec[2] = 123;
    CpuUsageTick(0);
    EXPECT_EQ(MonState.AppCall.uHaltThrottleUsec[0], 5000u);
    EXPECT_EQ(MonState.AppCall.uHaltThrottleUsec[1], 0u);
    EXPECT_EQ(MonState.AppCall.uHaltThrottleUsec[2], 0u);
    EXPECT_TRUE(MonState.AsyncEvents.CpuUsageTimer.Flags & RTIMER_STARTED) << "re-armed";

    MonStateShare[0].TscGuest = MonStateShare[1].TscGuest = 0;
    for (u32 v = 0; v < kVcpus; v++)
        MonState.AppCall.uHaltThrottleUsec[v] = 0;
}

} // namespace
