// The legacy-ports guest program (tests/guest/LegacyPorts.s), run by
// EmulateInstruction from the reset vector with the PICs, COM1, the PS/2
// controller and LPT1 on the port table, and the host program's own ends
// on the other side of the shared areas: the serial end writes what the
// guest prints into a pipe and feeds it what the host types, the input end
// turns text into scan codes and a move into a mouse packet, and the
// parallel end writes the strobed byte into a file. The keyboard takes the
// host's keys from the guest's POST code 00h on. Interrupts reach the
// guest between instructions, as the run loop delivers them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Emulation/Mainboard/PicRow.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/Dpc.h"
#include "Core/HostLink/HostRet.h"
#include "Core/MonitorMisc.h"
#include "Core/MonitorOpen.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/MonitorOpenState.h"
#include "Core/Time/RealTime.h"
#include "Core/Time/Tsc.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Comm/ParPort.h"
#include "Emulation/Comm/Serial.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/Input/KbdMouRow.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pic.h"
#include "InputEnd.h"
#include "ParallelEnd.h"
#include "SerialEnd.h"
#include "support/GuestMachine.h"
#include "support/TestHost.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "Emulation/Mainboard/CmosState.h"

extern "C" const uint8_t GuestLegacyPorts[], GuestLegacyPortsEnd[];

using namespace Mon;

namespace {

constexpr uint64_t kRxCount = 0x502, kKeyCount = 0x504, kMouseCount = 0x506, kPostDone = 0x50A;
constexpr uint64_t kRxBuf = 0x510, kKeyBuf = 0x520, kMouseBuf = 0x530;
const std::string kMessage = "Hello from COM1\r\n";

class LegacyPortsGuest : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        StartAtResetVector(GuestLegacyPorts, GuestLegacyPortsEnd, 0x7000);
        DpcInitQueues();
        VirtTimeInit();
        RTimersInit();
        MonState.SystemTimers.LastSysTime = GetSystemTime(nullptr);
        const uint32_t present = 1;
        std::memcpy(MonState.DeviceConfig.Bytes + DEVCFG_SERIAL_PORTS, &present, 4);
        std::memcpy(MonState.DeviceConfig.Bytes + DEVCFG_PARALLEL_PORTS, &present, 4);
        AsyncDevTable& t = TestHost::AsyncDevs();
        t.uCount = 2;
        t.Entries[0] = {0, ASYNC_DEV_TYPE_COM, 0, 0, 0};
        t.Entries[1] = {0, ASYNC_DEV_TYPE_LPT, 0, 0, 0};
        // The host's ends are there before the devices start, as the host
        // program's back ends are.
        int out[2], in[2];
        ASSERT_EQ(pipe2(out, O_NONBLOCK), 0);
        ASSERT_EQ(pipe2(in, O_NONBLOCK), 0);
        printed_ = out[0];
        typed_ = in[1];
        serial_ = std::make_unique<Host::SerialEnd>(out[1], in[0], true);
        serial_->Attach(SerialSharedBlock(Async(), 0));
        std::string error;
        printerPath_ = ::testing::TempDir() + "lpt1-" + std::to_string(getpid()) + ".out";
        printer_ = Host::ParallelEnd::Open(printerPath_, &error);
        ASSERT_TRUE(printer_) << error;
        printer_->Attach(ParPortSharedSlot(Async(), 0));
        IoPortTableReset();
        DevIrqLinesReset();
        DeviceStart(PIC_ROW);
        IOAPICInit();
        DeviceStart(KBDMOU_ROW);
        SerialInit();
        ParPortInit();
        // The keys follow each other at once; the keyboard takes them once
        // the guest's POST code says the firmware is ready to boot.
        g_KbdMouState.uKbdDelay = 1;
        IoPortSetWriteHandler(PostCodeWrite, 0x80, nullptr);
        SetApiHook([this](uint32_t, uint32_t api, uint8_t*) {
            readyToBoot_ += api == API_READY_TO_BOOT;
            return api == API_READY_TO_BOOT;
        });
    }

    void TearDown() override
    {
        serial_.reset();
        printer_.reset();
        close(printed_);
        close(typed_);
        std::remove(printerPath_.c_str());
        RTimerStop(&g_KbdMouState.kbd_timer);
        RTimerStop(&g_ParPortState.aLpt[0].WaitTimer);
        StopTimer(&g_Uart[0].transfer_end_timer);
        StopTimer(&g_Uart[0].post_irq_timer);
        IoPortTableReset();
        DevIrqLinesReset();
        g_KbdMouState = {};
        g_ParPortState = {};
        for (UART_STATE& u : g_Uart)
            u = {};
        g_PicState = {};
        g_IoApicState = {};
        g_CmosState = {};
        TestHost::AsyncDevs().uCount = 0;
        GuestMachine::TearDown();
    }

    static uint8_t* Async() { return static_cast<uint8_t*>(g_MonBufPtrs.pAsync); }

    // The host's side, as its workers and the event dispatch would run it.
    void Host()
    {
        if (uint32_t bits = serial_->Transmit()) {
            serial_->Post(bits);
            SerialProcessHostEvent(0);
        }
        char buffer[64];
        for (ssize_t n; (n = read(printed_, buffer, sizeof buffer)) > 0;)
            text_.append(buffer, (size_t)n);
        if (text_ == kMessage && !typed_ok_) {
            typed_ok_ = true;
            // A key typed before the POST code is not the guest's.
            Type("x");
            ASSERT_EQ(write(typed_, "ok", 2), 2);
            serial_->Post(serial_->Receive());
            SerialProcessHostEvent(0);
        }
        if (Peek<uint8_t>(kPostDone) == 1 && !keys_) {
            keys_ = true;
            Type("a");
        }
        if (Peek<uint16_t>(kMouseCount) == 1 && !moved_) {
            moved_ = true;
            ASSERT_TRUE(Host::PostMouseMove(KbdMouMouseQueue(), 5, -3, 1));
            KbdMouProcessHostEvent(ASYNC_EVENT_KBD_MOUSE);
        }
        ServiceRTimers();
    }

    void Type(const char* text)
    {
        std::vector<uint8_t> codes;
        char bad = 0;
        ASSERT_TRUE(Host::ScanCodesOf(text, &codes, &bad)) << bad;
        ASSERT_EQ(Host::PostKeyBytes(KbdMouKeyboardQueue(), codes), codes.size());
        KbdMouProcessHostEvent(ASYNC_EVENT_KBD_MOUSE);
    }

    bool Run(uint32_t limit)
    {
        for (uint32_t n = 0; n < limit; n++) {
            if (AtHlt())
                return true;
            StepWithInterrupts();
            if (n % 16 == 0)
                Host();
            if (HasFatalFailure())
                return false;
        }
        return false;
    }

    std::vector<uint8_t> Bytes(uint64_t at, uint64_t countAt) { return Peek(at, Peek<uint16_t>(countAt)); }

    std::unique_ptr<Host::SerialEnd> serial_;
    std::unique_ptr<Host::ParallelEnd> printer_;
    std::string printerPath_;
    int printed_ = -1, typed_ = -1;
    std::string text_;
    bool typed_ok_ = false, keys_ = false, moved_ = false;
    uint32_t readyToBoot_ = 0;
};

TEST_F(LegacyPortsGuest, PrintsReadsKeysMovesTheMouseAndPrintsOnLpt1)
{
    ASSERT_TRUE(Run(200000)) << "printed so far: " << text_;
    EXPECT_EQ(text_, kMessage);
    const UartSharedBlock* com1 = SerialSharedBlock(Async(), 0);
    EXPECT_EQ(com1->uBaud, 9600u) << "the line settings the guest programmed reach the host";
    EXPECT_EQ(com1->LCR, 0x03);
    EXPECT_EQ(Bytes(kRxBuf, kRxCount), (std::vector<uint8_t>{'o', 'k'}));
    EXPECT_EQ(Bytes(kKeyBuf, kKeyCount), (std::vector<uint8_t>{0x1E, 0x9E}))
        << "set-1 make and break of 'a'; the 'x' typed before the POST code is dropped";
    EXPECT_EQ(readyToBoot_, 1u);
    EXPECT_EQ(Bytes(kMouseBuf, kMouseCount), (std::vector<uint8_t>{0xFA, 0x29, 0x05, 0xFD}));
    EXPECT_EQ(printer_->Drain(), 1u);
    FILE* f = std::fopen(printerPath_.c_str(), "rb");
    ASSERT_TRUE(f);
    char c = 0;
    EXPECT_EQ(std::fread(&c, 1, 1, f), 1u);
    std::fclose(f);
    EXPECT_EQ(c, 'P');
}

} // namespace
