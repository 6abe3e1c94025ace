// The serial ports through the port dispatch, with the host's side of the
// UART blocks: line settings and the baud the host is told, loopback, the
// interrupt identity and the interrupt rule, word-length masking, the full
// transmit ring, the host's receive and room events (paced or not), the
// hand-over after the guest stops writing, and the IRQ assignment.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/ElementRing.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Devices.h"
#include "devices/LegacyPortsFixture.h"
#include "sare/SareFixture.h"
#include "support/LogCapture.h"
#include "Emulation/Mainboard/CmosState.h"
#include "Emulation/Comm/SerialRow.h"

using namespace Mon;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t COM1 = 0x3F8;

// Test fixture for COM1. U() is the monitor's own state of the UART and B() is the block shared
// with the host, so a test plays both sides: it acts as the guest through In and Out, and as the
// host by writing B() and calling HostEvent.
class Serial : public LegacyPortsFixture {
protected:
    UART_STATE& U() { return g_Uart[0]; }
    UartSharedBlock& B() { return Block(0); }
    // The host serves COM1; the guest sends 8-bit words.
    void Attach()
    {
        // The host is attached before the guest sets 8-bit words. The change bits are then taken
        // and the activation count stored last, so whatever this setup reported to the host is
        // left out of a test's expectations.
        B().bHostAttached = 1;
        Out(COM1 + UART_REG_LCR, 0x03);
        TakeChanged();
        kicksBefore_ = Activations(ASYNC_DEV_TYPE_COM, 0);
    }
    uint32_t kicksBefore_ = 0;
    // Since the host attached.
    uint32_t Kicks() { return Activations(ASYNC_DEV_TYPE_COM, 0) - kicksBefore_; }
    // Reads and clears the change bits in one atomic step. Tests use it to check what was reported
    // and also to throw away earlier reports, so a second call in a row returns 0 unless something
    // new has changed.
    uint32_t TakeChanged() { return __atomic_exchange_n(&B().uChanged, 0, __ATOMIC_SEQ_CST); }
    void HostEvent(uint32_t bits)
    {
        // The bits have to be in the shared block before the call, because SerialProcessHostEvent
        // is given only the UART number.
        B().uHostEvents = bits;
        SerialProcessHostEvent(0);
    }
};

TEST_F(Serial, StartUpState)
{
    EXPECT_EQ(U().Int.PicInt, 4u);
    EXPECT_EQ(g_Uart[1].Int.PicInt, 3u);
    EXPECT_EQ(g_Uart[2].iAsyncDev, -1);
    EXPECT_EQ(g_CmosState.aRegisters[0x70], 1);
    EXPECT_EQ(g_CmosState.aRegisters[0x72], 0);
    // The shared blocks of ports that are not configured are initialised too: number, LSR with
    // both transmitter-empty bits (0x60), divisor 1 and an empty ring's capacity. The guest still
    // reads 0xFF from COM3 below.
    for (uint32_t i = 0; i < UART_COUNT; i++) {
        EXPECT_EQ(Block(i).uNumber, i);
        EXPECT_EQ(Block(i).LSR, 0x60);
        EXPECT_EQ(Block(i).DLL, 1);
        EXPECT_EQ(Block(i).TxRing.uCapacity, UART_RING_BYTES);
    }
    EXPECT_EQ(In(COM1 + UART_REG_IIR), 1);
    EXPECT_EQ(In(0x3E8 + UART_REG_LSR), 0xFF) << "COM3 is not configured";
}

TEST_F(Serial, TheDivisorLatchSetsTheBaud)
{
    struct Case {
        uint8_t dll, dlm;
        uint32_t baud, byteTime;
    };
    // The baud is 115200 / divisor and the byte time is 8,000,000 / baud, cut to whole
    // microseconds: divisor 12 gives 9600 and 833, divisor 1 gives 69. DLM 1 makes the divisor
    // 256, hence 450 baud and 17777. A divisor of 0 gives the same result as 256.
    const Case cases[] = {{12, 0, 9600, 833}, {1, 0, 115200, 69}, {0, 1, 450, 17777}, {0, 0, 450, 17777}};
    Attach();
    for (const Case& c : cases) {
        // LCR bit 7 turns the data and interrupt-enable registers into the two halves of the
        // divisor. The host is told the new baud by the write that clears the bit again.
        Out(COM1 + UART_REG_LCR, 0x83);
        Out(COM1 + UART_REG_DATA, c.dll);
        Out(COM1 + UART_REG_IER, c.dlm);
        EXPECT_EQ(In(COM1 + UART_REG_DATA), c.dll);
        EXPECT_EQ(In(COM1 + UART_REG_IER), c.dlm);
        // Drops what opening the latch and writing the divisor may have reported, so the next take
        // shows the effect of the closing LCR write alone.
        TakeChanged();
        const uint32_t kicks = Kicks();
        Out(COM1 + UART_REG_LCR, 0x03);
        EXPECT_EQ(B().uBaud, c.baud) << (int)c.dll;
        EXPECT_EQ(B().uByteTime, c.byteTime);
        EXPECT_EQ(TakeChanged(), UART_CHANGED_BAUD) << "only the latch bit changed";
        EXPECT_EQ(Kicks(), kicks + 1);
    }
    // A change of the frame format alone is a line-control change.
    Out(COM1 + UART_REG_LCR, 0x1B);
    // 0x1B differs from 0x03 in the parity bits while the latch bit stays clear, so the baud bit
    // must be absent.
    EXPECT_EQ(TakeChanged(), UART_CHANGED_LINE);
}

TEST_F(Serial, TheGuestsBytesReachTheHostMaskedToTheWordLength)
{
    Attach();
    // The low two LCR bits select 8, 7, 6 or 5 data bits for 3, 2, 1 and 0. The byte is cut to
    // that width: 0xC1 & 0x7F = 0x41, 0xFF & 0x3F = 0x3F, 0xFF & 0x1F = 0x1F.
    const struct {
        uint8_t lcr;
        uint8_t written, sent;
    } cases[] = {{0x03, 0xC1, 0xC1}, {0x02, 0xC1, 0x41}, {0x01, 0xFF, 0x3F}, {0x00, 0xFF, 0x1F}};
    for (const auto& c : cases) {
        Out(COM1 + UART_REG_LCR, c.lcr);
        Out(COM1 + UART_REG_DATA, c.written);
        EXPECT_EQ(Drain(B().TxRing), Bytes{c.sent}) << (int)c.lcr;
        EXPECT_EQ(B().LSR & 0x60, 0x60);
    }
}

TEST_F(Serial, WithoutTheHostOutputIsDiscardedAndTheTransmitterLooksEmpty)
{
    // Attach is not called here, so kicksBefore_ is still 0 and Kicks() below counts from the
    // start of the machine.
    Out(COM1 + UART_REG_DATA, 'x');
    EXPECT_EQ(ElementRingFilled(&B().TxRing), 0u);
    EXPECT_EQ(In(COM1 + UART_REG_LSR) & 0x60, 0x60);
    EXPECT_EQ(Kicks(), 0u);
}

TEST_F(Serial, QuietGuestHandsTheBytesOverAfterTheDelay)
{
    Attach();
    B().uTransferEndDelay = 500;
    Out(COM1 + UART_REG_DATA, 'a');
    Out(COM1 + UART_REG_DATA, 'b');
    EXPECT_EQ(Kicks(), 0u) << "not one by one";
    // 600 is past the 500 set as the delay, so the hand-over timer has run. Both bytes go out
    // under a single kick.
    StepThroughTimers(Vt() + 600);
    EXPECT_EQ(TakeChanged(), UART_CHANGED_TX_DATA);
    EXPECT_EQ(Kicks(), 1u);
    EXPECT_EQ(Drain(B().TxRing), (Bytes{'a', 'b'}));
}

TEST_F(Serial, AFullTransmitRingStopsTheTransmitterUntilTheHostMakesRoom)
{
    LogCapture log;
    Attach();
    // The delay is made long enough that the quiet-guest timer cannot cause the kick seen below.
    // It must come from the ring becoming full.
    B().uTransferEndDelay = 1000000;
    Out(COM1 + UART_REG_IER, 0x02);
    Out(COM1 + UART_REG_MCR, UART_MCR_OUT2);
    for (uint32_t i = 0; i < UART_RING_BYTES - 1; i++)
        Out(COM1 + UART_REG_DATA, (uint8_t)i);
    EXPECT_EQ(B().LSR & 0x60, 0x60);
    EXPECT_EQ(Kicks(), 0u);
    // This byte takes the last free place. The transmitter-empty bits go off and the host is
    // kicked at once, without waiting for the delay.
    Out(COM1 + UART_REG_DATA, 0xEE);
    EXPECT_EQ(B().LSR & 0x60, 0);
    EXPECT_EQ(TakeChanged() & UART_CHANGED_TX_DATA, UART_CHANGED_TX_DATA);
    EXPECT_EQ(Kicks(), 1u);
    EXPECT_EQ(In(COM1 + UART_REG_IIR), 1) << "no transmitter interrupt while full";
    EXPECT_FALSE(log.Contains("PANIC@65.5"));
    // The guest ignores the cleared empty bits and writes once more. The message was checked to be
    // absent just before, which ties it to this write; the ring keeps its UART_RING_BYTES bytes.
    Out(COM1 + UART_REG_DATA, 0xEF);
    EXPECT_TRUE(log.Contains("PANIC@65.5"));
    const Bytes sent = Drain(B().TxRing);
    ASSERT_EQ(sent.size(), UART_RING_BYTES);
    EXPECT_EQ(sent.back(), 0xEE) << "the byte after the full ring is lost";
    HostEvent(UART_EVENT_TX_ROOM);
    EXPECT_EQ(B().LSR & 0x60, 0x60);
    EXPECT_TRUE(Asserted(U().Int));
    // Reading IIR while it names the transmitter also acknowledges that source, so the line drops
    // with the read.
    EXPECT_EQ(In(COM1 + UART_REG_IIR), 2);
    EXPECT_FALSE(Asserted(U().Int));
}

TEST_F(Serial, PacedRoomEventsWaitForTheBytesTransmissionTime)
{
    Attach();
    B().bPaced = 1;
    B().uTransferEndDelay = 1000000;
    Out(COM1 + UART_REG_IER, 0x02);
    Out(COM1 + UART_REG_MCR, UART_MCR_OUT2);
    // Enabling the transmitter interrupt with an empty transmitter raises it at once. This read
    // acknowledges it, so a later assertion of the line can be put down to the room event.
    In(COM1 + UART_REG_IIR);
    // 9600 baud: 833 us a byte.
    Out(COM1 + UART_REG_LCR, 0x83);
    Out(COM1 + UART_REG_DATA, 12);
    Out(COM1 + UART_REG_LCR, 0x03);
    for (uint8_t b : {1, 2, 3})
        Out(COM1 + UART_REG_DATA, b);
    In(COM1 + UART_REG_IIR);
    EXPECT_FALSE(Asserted(U().Int));
    EXPECT_EQ(B().uPacedCount, 3u);
    // Three bytes at 833 make 2499, and the checks sit 20 before and 20 after that point. The
    // start is read before the event because the event is what sets the timer going.
    const uint64_t start = Vt();
    HostEvent(UART_EVENT_TX_ROOM);
    // The room event consumes the count of paced bytes, so the same bytes are not waited for
    // twice.
    EXPECT_EQ(B().uPacedCount, 0u);
    EXPECT_FALSE(Asserted(U().Int));
    StepThroughTimers(start + 3 * 833 - 20);
    EXPECT_FALSE(Asserted(U().Int));
    StepThroughTimers(start + 3 * 833 + 20);
    EXPECT_TRUE(Asserted(U().Int));
    EXPECT_EQ(In(COM1 + UART_REG_IIR), 2);
}

// A room event with nothing paced in flight has no transmission time to
// wait for: the transmitter is reported empty at once, no 0 timer starts.
TEST_F(Serial, APacedRoomEventWithNothingSentReportsTheTransmitterEmptyAtOnce)
{
    Attach();
    B().bPaced = 1;
    Out(COM1 + UART_REG_IER, 0x02);
    Out(COM1 + UART_REG_MCR, UART_MCR_OUT2);
    In(COM1 + UART_REG_IIR);
    // Makes the transmitter look full by hand, so the empty bits found after the event must have
    // been set by the event itself.
    B().LSR &= (uint8_t)~0x60;
    // An abort during the event, for instance from the timer code, shows up here as a test failure
    // with its message.
    const auto r = CatchAbort([&] { HostEvent(UART_EVENT_TX_ROOM); });
    EXPECT_FALSE(r.aborted) << r.message;
    EXPECT_FALSE(TimerIsQueued(&U().post_irq_timer));
    EXPECT_EQ(B().LSR & 0x60, 0x60);
    EXPECT_TRUE(Asserted(U().Int));
}

TEST_F(Serial, ReceivedBytesRaiseTheInterruptUntilTheRingIsEmpty)
{
    Attach();
    Out(COM1 + UART_REG_IER, 0x01);
    Out(COM1 + UART_REG_MCR, UART_MCR_OUT2 | UART_MCR_DTR | UART_MCR_RTS);
    EXPECT_EQ(TakeChanged(), UART_CHANGED_MODEM);
    // Filling the ring does not tell the UART anything; the RX_DATA event after it raises the
    // interrupt.
    Fill(B().RxRing, {'h', 'i'});
    HostEvent(UART_EVENT_RX_DATA);
    EXPECT_TRUE(Asserted(U().Int));
    // Unlike the transmitter's, the receive interrupt is not acknowledged by reading IIR. The line
    // stays up after 'h' is read and falls when 'i' leaves the ring empty.
    EXPECT_EQ(In(COM1 + UART_REG_IIR), 4);
    EXPECT_EQ(In(COM1 + UART_REG_LSR) & UART_LSR_DR, UART_LSR_DR);
    EXPECT_EQ(In(COM1 + UART_REG_DATA), 'h');
    EXPECT_TRUE(Asserted(U().Int));
    EXPECT_EQ(In(COM1 + UART_REG_DATA), 'i');
    EXPECT_FALSE(Asserted(U().Int));
    EXPECT_EQ(In(COM1 + UART_REG_LSR) & UART_LSR_DR, 0);
    EXPECT_EQ(In(COM1 + UART_REG_DATA), 0) << "an empty ring reads 0";
}

TEST_F(Serial, LineAndModemEventsAreReadAndCleared)
{
    Attach();
    Out(COM1 + UART_REG_IER, 0x0F);
    Out(COM1 + UART_REG_MCR, UART_MCR_OUT2);
    In(COM1 + UART_REG_IIR);
    // The host places the errors in LSR and the modem lines in MSR itself, then names both in one
    // event. IIR reports line status (6) before modem status (0), and each is cleared by reading
    // its own register.
    B().LSR |= UART_LSR_OE | UART_LSR_BI | 0x04;
    B().MSR = 0x31;
    HostEvent(UART_EVENT_LINE | UART_EVENT_MODEM);
    EXPECT_EQ(In(COM1 + UART_REG_IIR), 6);
    EXPECT_EQ(In(COM1 + UART_REG_LSR), 0x60 | UART_LSR_OE | UART_LSR_BI | 0x04);
    EXPECT_EQ(In(COM1 + UART_REG_LSR), 0x60 | 0x04) << "parity error stays";
    EXPECT_EQ(In(COM1 + UART_REG_IIR), 0);
    EXPECT_EQ(In(COM1 + UART_REG_MSR), 0x31);
    // Reading MSR clears the change bits in its low half and keeps the line levels: 0x31 becomes
    // 0x30.
    EXPECT_EQ(In(COM1 + UART_REG_MSR), 0x30);
    EXPECT_EQ(In(COM1 + UART_REG_IIR), 1);
    EXPECT_FALSE(Asserted(U().Int));
}

// The UARTs in a state image: their interrupt lines must be this
// machine's (another fails the load and the source keeps its own), and
// after the load the driver hears of the line and modem status, with the
// interrupt that brings.
TEST_F(Serial, AResumeChecksTheLinesAndTellsTheDriverTheLineAndModemStatus)
{
    Attach();
    // 0x0C enables just the line-status and modem-status interrupts, the two that the load is
    // expected to raise.
    Out(COM1 + UART_REG_IER, 0x0C);
    Out(COM1 + UART_REG_MCR, UART_MCR_OUT2);
    In(COM1 + UART_REG_IIR);
    SareTest::Tables tables;
    const SareItem* root = tables.Root(tables.Make({SareTest::Tables::Sub("com", g_Emulate_SerialState)}));
    LogCapture log;
    std::vector<uint8_t> image;
    ASSERT_TRUE(SareTest::Save(root, image, 0x40000)) << log.Text();
    // COM2's line is changed from 3 to 5 only while the second image is saved, then put back. The
    // refused load must leave the live value at 3.
    const DevIrqInfo lines = g_Uart[1].Int;
    g_Uart[1].Int.PicInt = 5;
    std::vector<uint8_t> foreign;
    ASSERT_TRUE(SareTest::Save(root, foreign, 0x40000)) << log.Text();
    g_Uart[1].Int = lines;
    constexpr uint32_t kResume = SARE_SELECT | SARE_PHASE_BEFORE_RESUME | SARE_PHASE_AFTER_RESUME;
    EXPECT_FALSE(SareTest::Load(root, foreign, kResume));
    EXPECT_TRUE(log.Contains("The state image's COM2 is IRQ 5 bit")) << log.Text();
    EXPECT_EQ(g_Uart[1].Int.PicInt, 3u);

    const uint32_t kicks = Kicks();
    ASSERT_TRUE(SareTest::Load(root, image, kResume)) << log.Text();
    EXPECT_GT(Kicks(), kicks);
    EXPECT_NE(TakeChanged() & UART_CHANGED_LINE, 0u);
    EXPECT_TRUE(Asserted(U().Int));
    EXPECT_EQ(In(COM1 + UART_REG_IIR), 6);
    In(COM1 + UART_REG_LSR);
    EXPECT_EQ(In(COM1 + UART_REG_IIR), 0);
    In(COM1 + UART_REG_MSR);
    EXPECT_EQ(In(COM1 + UART_REG_IIR), 1);
}

TEST_F(Serial, InterruptIdentityAndRule)
{
    // The transmitter is empty, so enabling its interrupt makes it pending at once. The line stays
    // low until OUT2 is set in the next step.
    Out(COM1 + UART_REG_IER, 0x02);
    EXPECT_FALSE(Asserted(U().Int)) << "OUT2 is clear";
    Out(COM1 + UART_REG_MCR, UART_MCR_OUT2);
    EXPECT_TRUE(Asserted(U().Int));
    EXPECT_EQ(In(COM1 + UART_REG_IIR), 2);
    EXPECT_FALSE(Asserted(U().Int));
    // Received data outranks the transmitter, which is dropped all the same.
    Out(COM1 + UART_REG_IER, 0x03);
    Out(COM1 + UART_REG_MCR, UART_MCR_OUT2 | UART_MCR_LOOPBACK);
    Out(COM1 + UART_REG_DATA, 'z');
    // Switching the enable bits off and on again makes the transmitter interrupt pending anew,
    // next to the looped-back byte. IIR then reports the byte (4) yet clears the transmitter's
    // pending bit as well.
    Out(COM1 + UART_REG_IER, 0x00);
    Out(COM1 + UART_REG_IER, 0x03);
    EXPECT_EQ(B().Pending & (UART_PENDING_RX | UART_PENDING_TX), UART_PENDING_RX | UART_PENDING_TX);
    EXPECT_EQ(In(COM1 + UART_REG_IIR), 4);
    EXPECT_EQ(B().Pending & UART_PENDING_TX, 0);
    // Clearing OUT2 alone leaves the line as it is.
    Out(COM1 + UART_REG_MCR, UART_MCR_LOOPBACK);
    EXPECT_TRUE(Asserted(U().Int));
}

TEST_F(Serial, Bit5OfTheModemControlSwitchesLoopbackAndBit4DoesNot)
{
    Attach();
    Out(COM1 + UART_REG_MCR, 0x10);
    Out(COM1 + UART_REG_DATA, 'a');
    EXPECT_EQ(Drain(B().TxRing), Bytes{'a'});
    EXPECT_EQ(In(COM1 + UART_REG_LSR) & UART_LSR_DR, 0);

    Out(COM1 + UART_REG_MCR, UART_MCR_LOOPBACK | UART_MCR_DTR | UART_MCR_OUT2);
    EXPECT_EQ(In(COM1 + UART_REG_MSR), 0x80 | 0x10 | 0x09) << "DTR shows as CTS, OUT2 as DCD, with deltas";
    Out(COM1 + UART_REG_DATA, 'b');
    EXPECT_EQ(ElementRingFilled(&B().TxRing), 0u);
    EXPECT_EQ(In(COM1 + UART_REG_LSR) & UART_LSR_DR, UART_LSR_DR);
    EXPECT_EQ(In(COM1 + UART_REG_DATA), 'b');
    EXPECT_EQ(In(COM1 + UART_REG_LSR) & UART_LSR_DR, 0);

    // A break in loopback: a zero byte with BI and FE.
    Out(COM1 + UART_REG_LCR, 0x43);
    // The mask 0x79 covers the two transmitter-empty bits as well, so the expected value also says
    // that they read clear during the break.
    EXPECT_EQ(In(COM1 + UART_REG_LSR) & 0x79, UART_LSR_DR | UART_LSR_FE | UART_LSR_BI);
    EXPECT_EQ(In(COM1 + UART_REG_DATA), 0);

    // Leaving loopback empties what the host had queued.
    Fill(B().RxRing, {'q'});
    // Ends the break first and discards that line change, so the take after loopback is left sees
    // just the modem change.
    Out(COM1 + UART_REG_LCR, 0x03);
    TakeChanged();
    Out(COM1 + UART_REG_MCR, UART_MCR_DTR | UART_MCR_OUT2);
    EXPECT_EQ(ElementRingFilled(&B().RxRing), 0u);
    EXPECT_EQ(TakeChanged(), UART_CHANGED_MODEM);
}

class SerialLoopbackSetting : public Serial {
protected:
    void SetUp() override
    {
        // The setting is stored before the base class starts the devices, so the UART comes up
        // with it. The test below therefore gets its bytes back without touching the modem control
        // register.
        settings_ = "devices.serial.loopback=1";
        Serial::SetUp();
    }
};

TEST_F(SerialLoopbackSetting, EveryByteComesBack)
{
    Attach();
    Out(COM1 + UART_REG_DATA, 0x5A);
    EXPECT_EQ(In(COM1 + UART_REG_DATA), 0x5A);
    EXPECT_EQ(In(COM1 + UART_REG_LSR) & UART_LSR_DR, 0);
    EXPECT_EQ(ElementRingFilled(&B().TxRing), 0u);
    B().uHostEvents = UART_EVENT_RX_DATA;
    SerialProcessHostEvent(0);
    EXPECT_EQ(In(COM1 + UART_REG_LSR) & UART_LSR_DR, 0) << "host events are ignored in loopback";
}

class SerialFourPorts : public Serial {
protected:
    void SetUp() override
    {
        comPresent_[2] = 1;
        Serial::SetUp();
    }
};

TEST_F(SerialFourPorts, COM1AndCOM2MoveToLevelTriggeredIrqs)
{
    // With a third port present, COM1 goes from IRQ 4 to 11 and COM2 from 3 to 10, both level
    // triggered. The third port takes IRQ 4 as an edge-triggered line. The fourth UART stays
    // unconfigured.
    const uint32_t expected[][2] = {{11, DEVIRQ_LEVEL}, {10, DEVIRQ_LEVEL}, {4, DEVIRQ_EDGE}};
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(g_Uart[i].Int.PicInt, expected[i][0]);
        EXPECT_EQ(g_Uart[i].Int.uLevelFlag, expected[i][1]);
    }
    EXPECT_EQ(g_Uart[3].iAsyncDev, -1);
}

// A string access (REP OUTSB, REP INSB) reaches the UART a byte at a time:
// each byte of the string is one register access.
TEST_F(Serial, StringAccessesGoAByteAtATime)
{
    // Four writes go to the same scratch register, so the last byte, 4, remains. The three reads
    // each return it again.
    uint8_t data[4] = {1, 2, 3, 4};
    IoPortWrite(COM1 + UART_REG_SCR, 1, data, 4);
    uint8_t back[3] = {};
    IoPortRead(COM1 + UART_REG_SCR, 1, back, 3);
    EXPECT_EQ(back[0], 4);
    EXPECT_EQ(back[1], 4);
    EXPECT_EQ(back[2], 4);
}

// A machine reset takes both UARTs back to their start-up registers (the
// scratch register alone keeps its byte), lowers their lines, stops their
// timers and tells the host of the line, modem and baud it now has.
TEST_F(Serial, AMachineResetReturnsTheUartsToTheirStartUpRegisters)
{
    // The registers are compared as the raw bytes in front of uNumber, so a field that should take
    // part in this check must be placed before it in the block.
    constexpr size_t kRegisters = offsetof(UartSharedBlock, uNumber);
    auto registers = [&](uint32_t i) {
        const auto* p = reinterpret_cast<const uint8_t*>(&Block(i));
        return Bytes(p, p + kRegisters);
    };
    // The snapshot has to come before Attach, which already writes LCR.
    const Bytes fresh[2] = {registers(0), registers(1)};
    Attach();
    for (uint16_t base : {COM1, (uint16_t)0x2F8}) {
        // The order matters: 0x83 opens the divisor latch, so the next two writes set divisor 12.
        // 0x5B closes it, and the later write to the same offset reaches the real interrupt-enable
        // register.
        const std::pair<uint16_t, uint8_t> dirty[] = {
            {UART_REG_LCR, 0x83}, {UART_REG_DATA, 12}, {UART_REG_IER, 0},   // 9600 baud
            {UART_REG_LCR, 0x5B},                                          // break, 8E1
            {UART_REG_MCR, 0x1B},                                          // loopback, OUT2
            {UART_REG_IER, 0x0F}, {UART_REG_SCR, 0x55}, {UART_REG_DATA, 0x41},
        };
        for (auto [reg, value] : dirty)
            Out((uint16_t)(base + reg), value);
    }
    ASSERT_TRUE(Asserted(U().Int));
    // Guards against a hollow pass: without a real change, the comparison after the reset would
    // prove nothing.
    ASSERT_NE(registers(0), fresh[0]);
    TakeChanged();

    DevicesMachineReset();

    for (uint32_t i = 0; i < 2; i++) {
        Bytes expected = fresh[i];
        expected[offsetof(UartSharedBlock, SCR)] = 0x55;
        EXPECT_EQ(registers(i), expected) << i;
        EXPECT_FALSE(Asserted(g_Uart[i].Int)) << i;
        EXPECT_FALSE(TimerIsQueued(&g_Uart[i].post_irq_timer)) << i;
        EXPECT_EQ(Block(i).uBaud, 115200u) << i;
    }
    EXPECT_EQ(TakeChanged(), UART_CHANGED_LINE | UART_CHANGED_MODEM | UART_CHANGED_BAUD);
    EXPECT_EQ(In(COM1 + UART_REG_IIR), 1);
}

} // namespace
