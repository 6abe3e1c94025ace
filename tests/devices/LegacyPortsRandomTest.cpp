// A seeded random sequence of guest accesses of every size to every port of
// the PS/2 controller, the four serial ports and the three parallel ports,
// through the port dispatch, mixed with the host's input, events and ring
// traffic and with FIFO positions such as a state image could hold. It
// must run without a fault or an abort, and the registers the guest reads
// keep their invariants.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Core/Time/RealTime.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Devices.h"
#include "devices/LegacyPortsFixture.h"
#include "support/LogCapture.h"

using namespace Mon;

namespace {

class LegacyPortsRandom : public LegacyPortsFixture {
protected:
    void SetUp() override
    {
        for (uint32_t& p : comPresent_)
            p = 1;
        for (uint32_t& p : lptPresent_)
            p = 1;
        LegacyPortsFixture::SetUp();
        g_KbdMouState.bIsInitialized = 1;
        for (uint32_t i = 0; i < UART_COUNT; i++)
            ports_.insert(ports_.end(), {UART_PORT_BASES[i], 8});
        ports_.insert(ports_.end(), {{KBD_PORT_DATA, 1}, {KBD_PORT_COMMAND, 1}});
        for (uint16_t base : LPT_PORT_BASES) {
            ports_.push_back({base, 8});
            ports_.push_back({(uint16_t)(base + LPT_ECP_OFFSET), 4});
        }
    }

    // The printer port of an emulated register that does not exist, or -1.
    static int32_t UnimplementedLptRegister(uint16_t port)
    {
        for (uint32_t i = 0; i < LPT_COUNT; i++)
            if (port >= LPT_PORT_BASES[i] + 3 && port < LPT_PORT_BASES[i] + 8 && LPT_PORT_BASES[i] % 8 == 0)
                return (int32_t)i;
        return -1;
    }

    struct Range {
        uint16_t first;
        uint16_t count;
    };
    std::vector<Range> ports_;
};

TEST_F(LegacyPortsRandom, SeededAccessesRunClean)
{
    LogCapture log;
    std::mt19937 rng(20261215);
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    const uint32_t sizes[] = {1, 1, 1, 2, 4};
    for (uint32_t step = 0; step < 60000; step++) {
        const uint32_t what = pick(100);
        if (what < 80) {
            const Range& r = ports_[pick((uint32_t)ports_.size())];
            const uint16_t port = (uint16_t)(r.first + pick(r.count));
            uint32_t size = sizes[pick(5)];
            // A wide access that the port layer would split into one of them
            // is made a byte access.
            if (UnimplementedLptRegister((uint16_t)(port + size - 1)) >= 0)
                size = 1;
            uint32_t value = (uint32_t)rng();
            // Keep the guest off the commands that reset the machine or
            // move A20: the host's answers to them are not what runs here.
            if (port == KBD_PORT_COMMAND && ((value & 0xFF) == 0xFE || (value & 0xFF) == 0xD1 ||
                                             (value & 0xFE) == 0xDC || (value & 0xFF) == 0xDD || (value & 0xFF) == 0xDF))
                value = 0x20;
            const bool read = pick(2);
            // The printer ports' unimplemented registers fail, and the port
            // layer's log of a failed access reads the guest's instruction,
            // which this fixture has none of: they get their handler alone.
            if (const int32_t lpt = UnimplementedLptRegister(port); lpt >= 0) {
                void* context = &g_ParPortState.aLpt[lpt];
                EXPECT_EQ(read ? ParPortRead(port, 1, 1, &value, context) : ParPortWrite(port, 1, 1, &value, context),
                          IOPORT_FAILED);
            } else if (read) {
                IoPortRead(port, size, &value, 1);
            } else {
                IoPortWrite(port, size, &value, 1);
            }
        } else if (what < 85) {
            HostKeys({(uint8_t)rng()});
            KbdMouProcessHostEvent(ASYNC_EVENT_KBD_MOUSE);
        } else if (what < 90) {
            HostMouse({(uint8_t)rng(), (uint8_t)rng(), (uint8_t)rng(), (uint8_t)rng()});
            KbdMouProcessHostEvent(ASYNC_EVENT_KBD_MOUSE);
        } else if (what < 95) {
            const uint32_t uart = pick(UART_COUNT);
            UartSharedBlock& b = Block(uart);
            switch (pick(5)) {
            case 0:
                Fill(b.RxRing, {(uint8_t)rng(), (uint8_t)rng()});
                break;
            case 1:
                Drain(b.TxRing);
                break;
            case 2:
                b.bHostAttached = pick(2);
                break;
            case 3:
                b.bPaced = pick(2);
                b.uTransferEndDelay = pick(3) * 100;
                break;
            default:
                break;
            }
            b.uHostEvents = (uint32_t)rng() & 0x1B;
            SerialProcessHostEvent(uart);
        } else if (what < 97) {
            LptSharedSlot& s = Slot(pick(LPT_COUNT));
            s.bAttached = pick(2);
            Drain(s.OutRing);
            s.uPending = 0;
        } else if (what < 98) {
            // FIFO positions as a state image may hold them.
            KbdControllerState& c = g_KbdMouState.Controller;
            c.cHead = (uint8_t)rng();
            c.cTail = (uint8_t)rng();
        } else {
            Advance(pick(3000));
            ServiceRTimers();
            StepThroughTimers(Vt() + pick(3000) + 10);
        }
        const uint8_t status = g_KbdMouState.Controller.Status;
        ASSERT_TRUE(!(status & KBD_STATUS_AUX) || (status & KBD_STATUS_OBF)) << "step " << step;
        for (uint32_t i = 0; i < UART_COUNT; i++)
            ASSERT_EQ(Block(i).IIR & 0xC0, 0) << "step " << step;
    }
    EXPECT_FALSE(log.Contains("PANIC@86.8"));
}

} // namespace
