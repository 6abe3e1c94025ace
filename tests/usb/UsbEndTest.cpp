// The host's USB worker over a shared area of its own: what it does with
// the words the monitor leaves it (resets, run and stop, port requests,
// the EHCI doorbell, xHCI events) and the frame counters it keeps moving
// while a controller runs, with no device on any port.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "Emulation/Mainboard/DeviceEvents.h"
#include "UsbEnd.h"
#include "usb/UsbMachine.h"

using namespace Mon;
using Host::UsbEnd;

namespace {

class UsbEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        area_ = std::make_unique<UsbSharedArea>();
        std::memset(area_.get(), 0, sizeof *area_);
        end_ = std::make_unique<UsbEnd>(area_.get(), USB_UHC | USB_EHC | USB_XHC,
                                        [this](uint64_t bits) { posted_ |= bits; });
    }

    uint16_t& Uhc(uint32_t offset) { return *reinterpret_cast<uint16_t*>(area_->uhc_regs + offset); }
    uint32_t& Ehc(uint32_t offset) { return *reinterpret_cast<uint32_t*>(area_->ehc_regs + offset); }
    void Serve(int64_t us) { end_->Serve(t0_ + std::chrono::microseconds(us)); }

    std::unique_ptr<UsbSharedArea> area_;
    std::unique_ptr<UsbEnd> end_;
    uint64_t posted_ = 0;
    const UsbEnd::Clock::time_point t0_ = UsbEnd::Clock::now();
};

TEST_F(UsbEndTest, UhciResetsClearAndRunStopFollowsRs)
{
    // HCRESET: the bit clears, the controller halts with its interrupts
    // off and its frame number at 0; the frame list base stays.
    Uhc(UHC_USBCMD) = UHC_CMD_HCRESET | UHC_CMD_RS;
    Uhc(UHC_USBINTR) = 0xF;
    Uhc(UHC_FRNUM) = 0x123;
    Uhc(UHC_PORTSC0) = 0x0080 | UHC_PORT_EN;
    *reinterpret_cast<uint32_t*>(area_->uhc_regs + UHC_FLBASEADD) = 0x5000;
    area_->activity = USB_ACTIVITY_UHC;
    Serve(0);
    EXPECT_EQ(Uhc(UHC_USBCMD), 0);
    EXPECT_EQ(Uhc(UHC_USBSTS), UHC_STS_HCH);
    EXPECT_EQ(Uhc(UHC_USBINTR), 0);
    EXPECT_EQ(Uhc(UHC_FRNUM), 0);
    EXPECT_EQ(Uhc(UHC_PORTSC0), 0x0080 | UHC_PORT_EN_CH);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(area_->uhc_regs + UHC_FLBASEADD), 0x5000u);
    EXPECT_EQ(area_->activity, 0u);
    EXPECT_EQ(area_->worker & USB_WORKER_WIP, 0u);

    // A global reset the guest holds: everything but USBCMD back to its
    // power-on value, and UHC_RESET taken so that no timeout is logged.
    Uhc(UHC_USBCMD) = UHC_CMD_GRESET;
    Uhc(UHC_SOFMOD) = 0x22;
    area_->worker = USB_WORKER_READY | USB_WORKER_UHC_RESET;
    Serve(0);
    EXPECT_EQ(Uhc(UHC_USBCMD), UHC_CMD_GRESET);
    EXPECT_EQ(area_->uhc_regs[UHC_SOFMOD], 0x40);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(area_->uhc_regs + UHC_FLBASEADD), 0u);
    EXPECT_EQ(area_->worker, USB_WORKER_READY);

    // Run: HCH clears and the frame number counts whole milliseconds; stop
    // halts it again and the count stops.
    Uhc(UHC_USBCMD) = UHC_CMD_RS;
    Serve(1000);
    EXPECT_EQ(Uhc(UHC_USBSTS) & UHC_STS_HCH, 0);
    Serve(3500);
    EXPECT_EQ(Uhc(UHC_FRNUM), 2);
    Serve(2048 * 1000 + 1000);
    EXPECT_EQ(Uhc(UHC_FRNUM), 0) << "the frame number wraps at 11 bits";
    Uhc(UHC_USBCMD) = 0;
    Serve(2048 * 1000 + 2000);
    EXPECT_EQ(Uhc(UHC_USBSTS) & UHC_STS_HCH, UHC_STS_HCH);
    Serve(2048 * 1000 + 9000);
    EXPECT_EQ(Uhc(UHC_FRNUM), 0);
}

TEST_F(UsbEndTest, EhciTakesItsRequestsAndCompletesTheDoorbellItWasLeft)
{
    area_->worker = USB_WORKER_READY | USB_WORKER_EHC_RESET | USB_WORKER_EHC_SUSPEND_RESUME | USB_WORKER_SCHEDULED;
    area_->port[2] = USB_PORT_RESET;
    area_->port[16] = USB_PORT_RENUM;
    area_->port[0] = USB_PORT_RESET;   // UHCI's: not the EHCI pass's to take
    Serve(0);
    EXPECT_EQ(area_->worker, USB_WORKER_READY);
    EXPECT_EQ(area_->port[2], 0u);
    EXPECT_EQ(area_->port[16], 0u);
    EXPECT_EQ(area_->port[0], USB_PORT_RESET);

    // The doorbell the monitor left while the worker was busy: AA, and the
    // interrupt only when the guest enabled it.
    for (const bool enabled : {false, true}) {
        posted_ = 0;
        area_->ehc_irq = 0;
        Ehc(EHC_USBCMD) = EHC_CMD_IAA;
        Ehc(EHC_USBSTS) = EHC_STS_HALT;
        Ehc(EHC_USBINTR) = enabled ? EHC_STS_AA : 0;
        Serve(0);
        EXPECT_EQ(Ehc(EHC_USBCMD), 0u);
        EXPECT_EQ(Ehc(EHC_USBSTS), EHC_STS_HALT | EHC_STS_AA);
        EXPECT_EQ(area_->ehc_irq, enabled ? 1u : 0u);
        EXPECT_EQ(posted_, enabled ? ASYNC_EVENT_EHCI : 0);
    }
}

TEST_F(UsbEndTest, EhciFrameIndexCountsMicroFramesAndRollsOver)
{
    struct Case {
        uint32_t frameListSize;   // USBCMD bits 2-3
        uint32_t start;           // FRINDEX when the run starts
        int64_t us;               // time run
        uint32_t index;
        bool rollover;
    } const cases[] = {
        {0, 0x0001, 1000, 0x0009, false},
        {0, 0x3FFC, 1000, 0x0004, true},    // 1024 entries: bit 13
        {1, 0x0FFF, 250, 0x1001, true},     // 512: bit 12
        {2, 0x07FF, 125, 0x0800, true},     // 256: bit 11
        {2, 0x0800, 125, 0x0801, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        Ehc(EHC_USBCMD) = 0;
        Serve(0);
        posted_ = 0;
        area_->ehc_irq = 0;
        Ehc(EHC_FRINDEX) = c.start;
        Ehc(EHC_USBSTS) = 0;
        Ehc(EHC_USBINTR) = EHC_STS_FLR;
        Ehc(EHC_USBCMD) = EHC_CMD_RUN | (c.frameListSize << 2);
        Serve(0);
        Serve(c.us);
        EXPECT_EQ(Ehc(EHC_FRINDEX), c.index);
        EXPECT_EQ((Ehc(EHC_USBSTS) & EHC_STS_FLR) != 0, c.rollover);
        EXPECT_EQ(posted_, c.rollover ? ASYNC_EVENT_EHCI : 0);
    }
    // A halted controller's index stands still.
    Ehc(EHC_USBCMD) = 0;
    Ehc(EHC_FRINDEX) = 0x10;
    Serve(100000);
    EXPECT_EQ(Ehc(EHC_FRINDEX), 0x10u);
}

TEST_F(UsbEndTest, XhciEventsAreTakenAndRunningFollowsThem)
{
    struct Case {
        uint32_t events;
        uint32_t running;   // RUNING in xhc_status after the pass
    } const cases[] = {
        {XHC_EV_RUN | XHC_EV_ER_ST_UPD, XHC_ST_RUNING},
        {XHC_EV_DOORBELL, XHC_ST_RUNING},
        {XHC_EV_STOP, 0},
        {XHC_EV_RUN, XHC_ST_RUNING},
        {XHC_EV_RESET, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        area_->xhc_event = c.events;
        area_->DBTargets[0] = 1;
        area_->DBTargets[3] = 4;
        Serve(0);
        EXPECT_EQ(area_->xhc_event, 0u);
        EXPECT_EQ(area_->xhc_status, c.running);
        if (c.events & XHC_EV_DOORBELL) {
            EXPECT_EQ(area_->DBTargets[0], 0u);
            EXPECT_EQ(area_->DBTargets[3], 0u);
        }
    }
}

// The command ring over a guest RAM of the test's: every command finds no
// device, and its completion goes onto interrupter 0's event ring with the
// interrupt the guest enabled; a full event ring holds the ring back.
class UsbEndXhciRings : public UsbEndTest {
protected:
    static constexpr uint64_t kErst = 0x1000, kEvents = 0x2000, kCommands = 0x3000;

    void SetUp() override
    {
        UsbEndTest::SetUp();
        ram_.assign(0x10000, 0);
        Host::GuestMemoryAccess memory{[this](uint64_t phys, void* dst, uint32_t length) {
                                           if (phys > ram_.size() || length > ram_.size() - phys)
                                               return false;
                                           std::memcpy(dst, &ram_[phys], length);
                                           return true;
                                       },
                                       [this](uint64_t phys, const void* src, uint32_t length) {
                                           if (phys > ram_.size() || length > ram_.size() - phys)
                                               return false;
                                           std::memcpy(&ram_[phys], src, length);
                                           return true;
                                       }};
        end_ = std::make_unique<UsbEnd>(area_.get(), USB_XHC, [this](uint64_t bits) { posted_ |= bits; },
                                        std::move(memory));
    }
    uint32_t& Xhc(uint32_t offset) { return *reinterpret_cast<uint32_t*>(area_->xhc_regs + offset); }
    uint32_t* Trb(uint64_t at) { return reinterpret_cast<uint32_t*>(&ram_[at]); }
    void Command(uint64_t at, uint32_t type, uint32_t cycle, uint32_t slot = 0, uint64_t parameter = 0)
    {
        uint32_t* t = Trb(at);
        t[0] = uint32_t(parameter);
        t[1] = uint32_t(parameter >> 32);
        t[2] = 0;
        t[3] = slot << 24 | type << 10 | cycle;
    }
    // Started with an event ring of `segment` TRBs and the command ring.
    void Run(uint32_t segment)
    {
        const uint64_t entry[2] = {kEvents, segment};
        std::memcpy(&ram_[kErst], entry, sizeof entry);
        Xhc(XHC_IR0 + 0x8) = 1;
        Xhc(XHC_IR0 + 0x10) = uint32_t(kErst);
        Xhc(XHC_IR0 + 0x18) = uint32_t(kEvents);
        Xhc(XHC_IR0) = XHC_IMAN_IE;
        Xhc(XHC_CRCR) = uint32_t(kCommands) | 1;
        area_->xhc_event = XHC_EV_RUN | XHC_EV_ER_ST_UPD | XHC_EV_CR_DP_UPD;
        Serve(0);
    }
    void Doorbell()
    {
        area_->DBTargets[0] = 1;
        area_->xhc_event = XHC_EV_DOORBELL;
        Serve(0);
    }

    std::vector<uint8_t> ram_;
};

TEST_F(UsbEndXhciRings, CommandsCompleteOnTheEventRing)
{
    Run(16);
    Command(kCommands + 0x00, 23, 1);                 // no-op
    Command(kCommands + 0x10, 9, 1);                  // enable slot
    Command(kCommands + 0x20, 49, 1);                 // a vendor's command
    Command(kCommands + 0x30, 11, 1, 3);              // address device, slot 3
    Command(kCommands + 0x40, 6, 1 | 2, 0, kCommands); // link back, toggling the cycle
    Doorbell();
    const struct {
        uint32_t code, slot;
    } expected[] = {{1, 0}, {9, 0}, {5, 0}, {11, 3}};
    for (uint32_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const uint32_t* e = Trb(kEvents + 16 * i);
        EXPECT_EQ(uint64_t(e[1]) << 32 | e[0], kCommands + 16 * i);
        EXPECT_EQ(e[2], expected[i].code << 24);
        EXPECT_EQ(e[3], expected[i].slot << 24 | 33 << 10 | 1);
    }
    EXPECT_EQ(Trb(kEvents + 0x40)[3], 0u) << "the link TRB has no completion";
    EXPECT_EQ(Xhc(XHC_IR0) & 1, 1u);
    EXPECT_EQ(Xhc(XHC_USBSTS) & 0x8, 0x8u);
    EXPECT_EQ(Xhc(XHC_IR0 + 0x18) & XHC_ERDP_EHB, XHC_ERDP_EHB);
    EXPECT_EQ(area_->xhc_irq, 1u);
    EXPECT_EQ(posted_, ASYNC_EVENT_XHCI);

    // Past the link the ring's cycle is 0: the old commands are not run
    // again, and a new one of cycle 0 is.
    Doorbell();
    EXPECT_EQ(Trb(kEvents + 0x40)[3], 0u);
    Command(kCommands, 23, 0);
    Doorbell();
    EXPECT_EQ(Trb(kEvents + 0x40)[0], kCommands);
    EXPECT_EQ(Trb(kEvents + 0x40)[3], 33u << 10 | 1);

    // A stop of the ring: the stopped event at the dequeue pointer.
    area_->xhc_event = XHC_EV_CR_DP_UPD | XHC_EV_CR_STOP;
    Serve(0);
    EXPECT_EQ(Trb(kEvents + 0x50)[0], kCommands + 0x10);
    EXPECT_EQ(Trb(kEvents + 0x50)[2], 24u << 24);
}

TEST_F(UsbEndXhciRings, AFullEventRingHoldsTheCommandsBack)
{
    Run(2);
    Command(kCommands + 0x00, 23, 1);
    Command(kCommands + 0x10, 23, 1);
    Doorbell();
    EXPECT_EQ(Trb(kEvents)[0], kCommands);
    EXPECT_EQ(Trb(kEvents + 0x10)[3], 0u) << "the slot before the dequeue pointer stays free";
    // The guest took the first event: the second command completes.
    Xhc(XHC_IR0 + 0x18) = uint32_t(kEvents + 0x10);
    Doorbell();
    EXPECT_EQ(Trb(kEvents + 0x10)[0], kCommands + 0x10);
    EXPECT_EQ(Trb(kEvents + 0x10)[3], 33u << 10 | 1);
}

// Ring and table addresses are the guest's: outside its RAM nothing is
// read or written, and a segment size beyond 4096 TRBs gives no ring.
TEST_F(UsbEndXhciRings, RingsOutsideGuestRamOrOfABadSizeAreNotUsed)
{
    Run(0x10000);
    Command(kCommands, 23, 1);
    Doorbell();
    EXPECT_EQ(Trb(kEvents)[3], 0u);
    EXPECT_EQ(posted_, 0u);
    Run(16);
    Xhc(XHC_CRCR) = 0xFFFFFFC1;
    Xhc(XHC_CRCR + 4) = 0xFFFF;
    area_->xhc_event = XHC_EV_CR_DP_UPD;
    Serve(0);
    Doorbell();
    EXPECT_EQ(Trb(kEvents)[3], 0u);
}

// A controller the machine does not have is left alone.
TEST_F(UsbEndTest, OnlyTheControllersOfTheMaskAreServed)
{
    end_ = std::make_unique<UsbEnd>(area_.get(), USB_XHC, [this](uint64_t bits) { posted_ |= bits; });
    Uhc(UHC_USBCMD) = UHC_CMD_HCRESET;
    area_->port[2] = USB_PORT_RESET;
    area_->xhc_event = XHC_EV_RUN;
    Serve(0);
    EXPECT_EQ(Uhc(UHC_USBCMD), UHC_CMD_HCRESET);
    EXPECT_EQ(area_->port[2], USB_PORT_RESET);
    EXPECT_EQ(area_->xhc_status, XHC_ST_RUNING);
}

} // namespace

// Through the monitor's register files: the worker serves the synchronous
// request a UHCI command write sends, so the guest reads the result of its
// reset and of run and stop as soon as its write returns (a guest driver
// checks HCRESET a few microseconds later), and it takes the EHCI port
// requests the monitor posts.

namespace {

class UsbEndMachine : public UsbMachine {
protected:
    void Start(uint32_t mask)
    {
        UsbMachine::Start(mask);
        end_ = std::make_unique<UsbEnd>(&Area(), mask, [](uint64_t) {});
        SetApiHook([this](uint32_t, uint32_t api, uint8_t*) {
            if (api != API_USB_SYNC)
                return false;
            end_->Serve();
            return true;
        });
    }
    void TearDown() override
    {
        end_.reset();
        UsbMachine::TearDown();
    }

    std::unique_ptr<UsbEnd> end_;
};

TEST_F(UsbEndMachine, UhciCommandsTakeEffectBeforeTheWriteReturns)
{
    Start(USB_UHC | USB_EHC);
    SetUhc(UHC_USBCMD, UHC_CMD_HCRESET);
    EXPECT_EQ(Uhc(UHC_USBCMD), 0u);
    EXPECT_EQ(Uhc(UHC_USBSTS), UHC_STS_HCH);
    SetUhc(UHC_USBCMD, UHC_CMD_RS | 0x40 | 0x80);
    EXPECT_EQ(Uhc(UHC_USBSTS) & UHC_STS_HCH, 0u);
    SetUhc(UHC_USBCMD, 0x40);
    EXPECT_EQ(Uhc(UHC_USBSTS) & UHC_STS_HCH, UHC_STS_HCH);
    // A global reset held and let go: the worker completed it.
    SetUhc(UHC_USBCMD, UHC_CMD_GRESET);
    SetUhc(UHC_USBCMD, 0);
    EXPECT_EQ(Area().worker & USB_WORKER_UHC_RESET, 0u);

    // An EHCI port reset with no device: the request is taken, the port
    // stays disabled when the guest ends the reset.
    SetEhc(EHC_PORTSC + 4, EHC_PORT_POWER | EHC_PORT_RESET);
    EXPECT_EQ(Area().port[3], USB_PORT_RESET);
    end_->Serve();
    EXPECT_EQ(Area().port[3], 0u);
    SetEhc(EHC_PORTSC + 4, EHC_PORT_POWER);
    EXPECT_EQ(Ehc(EHC_PORTSC + 4) & (EHC_PORT_PE | EHC_PORT_CONNECT), 0u);
}

} // namespace

namespace {

// Random guest writes to the three controllers through the monitor's
// dispatch, with the worker serving between them over a small guest RAM
// of random rings and tables: the worker keeps within that RAM and the
// monitor's rules still hold afterwards.
TEST_F(UsbEndMachine, SeededRandomAccessesWithTheWorkerServing)
{
    UsbMachine::Start(USB_UHC | USB_EHC | USB_XHC);
    std::mt19937 rng(58);
    std::vector<uint8_t> ram(0x4000);
    for (uint8_t& b : ram)
        b = uint8_t(rng());
    auto inRam = [&ram](uint64_t phys, uint32_t length) { return phys <= ram.size() && length <= ram.size() - phys; };
    Host::GuestMemoryAccess memory{[&](uint64_t phys, void* dst, uint32_t length) {
                                       if (!inRam(phys, length))
                                           return false;
                                       std::memcpy(dst, &ram[phys], length);
                                       return true;
                                   },
                                   [&](uint64_t phys, const void* src, uint32_t length) {
                                       if (!inRam(phys, length))
                                           return false;
                                       std::memcpy(&ram[phys], src, length);
                                       return true;
                                   }};
    end_ = std::make_unique<UsbEnd>(&Area(), USB_UHC | USB_EHC | USB_XHC, [](uint64_t) {}, std::move(memory));
    SetApiHook([this](uint32_t, uint32_t api, uint8_t*) {
        if (api != API_USB_SYNC)
            return false;
        end_->Serve();
        return true;
    });
    static constexpr uint32_t kUhcRegs[] = {UHC_USBCMD, UHC_USBSTS, UHC_USBINTR, UHC_FRNUM, UHC_PORTSC0, UHC_PORTSC1};
    // Small values make the rings and tables land in the RAM now and then.
    auto value = [&rng] { return rng() % 4 ? rng() % 0x4000 : rng(); };
    for (uint32_t step = 0; step < 4000; step++) {
        switch (rng() % 8) {
        case 0: SetUhc(kUhcRegs[rng() % 6], rng() & 0xFFFF); break;
        case 1: SetEhc(0x20 + 4 * (rng() % 32), rng()); break;
        case 2:
        case 3: SetXhc((rng() % 0x1000) & ~3u, value()); break;
        case 4: SetXhc(XHC_DOORBELL, rng() % 2 ? 0 : rng()); break;
        case 5: SetXhc(XHC_USBCMD, rng() % 4 ? XHC_CMD_RUN | XHC_CMD_INTE : rng()); break;
        case 6: ram[rng() % ram.size()] = uint8_t(rng()); break;
        default: end_->Serve(); break;
        }
        ASSERT_EQ(Area().worker & USB_WORKER_WIP, 0u);
        ASSERT_EQ(Area().xhc_status & XHC_ST_ACTIVE, 0u);
        ASSERT_EQ(Uhc(UHC_USBCMD) & UHC_CMD_HCRESET, 0u) << "a reset the worker did not complete";
        ASSERT_LE(Uhc(UHC_FRNUM), 0x7FFu);
    }
}

} // namespace
