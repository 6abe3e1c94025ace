// The xHCI window through guest-physical accesses: identity and interrupter
// count, the write slots and their events, ports, the micro-frame clock and
// the delivery of the host's interrupt requests.
#include <gtest/gtest.h>

#include <random>

#include "support/LogCapture.h"
#include "usb/UsbMachine.h"

using namespace Mon;

namespace {

class Xhci : public UsbMachine {
protected:
    void StartXhc(const std::string& settings = "", int32_t osType = 0x700) { Start(USB_XHC, settings, osType); }
    // The events the worker has not taken yet, taken.
    uint32_t Events() { return __atomic_exchange_n(&Area().xhc_event, 0, __ATOMIC_SEQ_CST); }
    // The control word of the MSI capability: bit 0 enables it, bits 1 to 3 hold the log2 of the
    // vectors offered, bits 4 to 6 the log2 of those granted.
    uint32_t MsiControl() { return PciConfigRead(XHC_BDF, 0xF2, 2); }
};

TEST_F(Xhci, IdentityAndInterruptersFollowTheGuestFamily)
{
    // The msi_exp setting is a power of two: 1 gives 2 interrupters, while 5 would give 32 and is
    // cut to 8.
    struct {
        int32_t os;
        const char* settings;
        uint32_t id, ints;
    } rows[] = {
        {0x704, "", 0x1E318086, 8},
        {0x301, "", 0x01941033, 1},
        {0x301, "devices.usb.xhc_vid=0x8086\n", 0x1E318086, 8},
        {0x704, "devices.usb.xhc_msi_exp=1\n", 0x1E318086, 2},
        {0x704, "devices.usb.xhc_msi_enable=0\n", 0x1E318086, 1},
        // Registers stand behind eight interrupters at most.
        {0x704, "devices.usb.xhc_msi_exp=5\n", 0x1E318086, 8},
        {0x704, "devices.usb.xhc_msi_exp=16\n", 0x1E318086, 8},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.settings);
        StartXhc(r.settings, r.os);
        EXPECT_EQ(PciConfigRead(XHC_BDF, PCI_VENDOR_ID), r.id);
        EXPECT_EQ(g_Xhc.num_ints, r.ints);
        // The low byte is 32 device slots, the top byte 14 ports, and the interrupter count sits
        // from bit 8 up: 8 interrupters read as 0x0E000820.
        EXPECT_EQ(Xhc(0x04), 0x0E000020u | r.ints << 8);
        // With MSI disabled the capability pointer reads 0, so there is no control word to check.
        // Otherwise 8 interrupters must be offered as the exponent 3.
        if (r.settings[0] && std::string(r.settings).find("enable=0") != std::string::npos)
            EXPECT_EQ(PciConfigRead(XHC_BDF, 0x34, 1), 0u);
        else
            EXPECT_EQ((MsiControl() >> 1) & 7, uint32_t(__builtin_ctz(r.ints)));
        // The next row calls Start again, so decoding is turned off and the board restarted to
        // give it a fresh bus.
        PciConfigWrite(XHC_BDF, PCI_COMMAND, 0, 2);
        PciBoardStop();
        PciBoardStart(board_);
    }
}

TEST_F(Xhci, ResetImage)
{
    StartXhc();
    // The rows agree with one another. The upper half of 0x10, 0x1C1, counts dwords and leads to
    // the first extended capability at 0x704; its next field, 5 dwords, leads to 0x718, where the
    // list ends. They cover ports 1 to 12 and 13 to 14, and PORTSC + 0xD0 is the fourteenth port.
    struct {
        uint32_t offset, value;
    } rows[] = {{0x00, 0x01000080}, {0x10, 0x01C11000}, {0x14, 0x680},      {0x18, 0x560},
                {XHC_USBSTS, 1},    {XHC_PAGESIZE, 1},  {XHC_PORTSC, 0x2A0}, {XHC_PORTSC + 0xD0, 0x2A0},
                {0x704, 0x03000502}, {0x70C, 0xC01},    {0x718, 0x02000002}, {0x720, 0x20D}};
    for (const auto& r : rows)
        EXPECT_EQ(Xhc(r.offset), r.value) << std::hex << r.offset;
    EXPECT_EQ(Xhc(0x708), 0x20425355u) << "\"USB \"";
}

TEST_F(Xhci, RunStopAndResetPostTheirEvents)
{
    StartXhc();
    SetXhc(XHC_USBCMD, XHC_CMD_RUN);
    EXPECT_EQ(Events(), XHC_EV_RUN | XHC_EV_ER_ST_UPD);
    EXPECT_EQ(Xhc(XHC_USBSTS) & XHC_STS_HCH, 0u);
    SetXhc(XHC_USBCMD, 0);
    EXPECT_EQ(Events(), XHC_EV_STOP);
    EXPECT_TRUE(Xhc(XHC_USBSTS) & XHC_STS_HCH);
    // Set straight in the image, so the zero expected below can only come from the EWE write.
    XhcWord(XHC_MFINDEX) = 77;
    SetXhc(XHC_USBCMD, XHC_CMD_EWE);
    EXPECT_EQ(Events(), XHC_EV_EWE);
    EXPECT_EQ(XhcWord(XHC_MFINDEX), 0u);
    // Every bit but bit 1, the controller reset, which would wipe the word under test. Only the
    // implemented bits, 0xF0D, are stored.
    SetXhc(XHC_USBCMD, 0xFFFFFFFD);
    EXPECT_EQ(XhcWord(XHC_USBCMD), 0xF0Du);
    // Drops the events of the write above, so that the reset's event is checked alone.
    Events();
    // These three values lie in a register, a doorbell target and the worker's status word, to
    // show that the reset clears all three places.
    XhcWord(XHC_DNCTRL) = 5;
    Area().DBTargets[3] = 1;
    Area().xhc_status = XHC_ST_RUNING;
    SetXhc(XHC_USBCMD, XHC_CMD_RST);
    EXPECT_EQ(Events(), XHC_EV_RESET);
    EXPECT_EQ(XhcWord(XHC_USBCMD), 0u);
    EXPECT_EQ(XhcWord(XHC_USBSTS), XHC_STS_HCH);
    EXPECT_EQ(XhcWord(XHC_DNCTRL), 0u);
    EXPECT_EQ(Area().DBTargets[3], 0u);
    EXPECT_EQ(Area().xhc_status, 0u);
}

TEST_F(Xhci, WriteSlots)
{
    StartXhc();
    struct {
        uint32_t offset, before, written, after, events;
    } rows[] = {
        {XHC_USBSTS, 0x41D, 0xFFFFFFFF, 0x1, 0},                       // HSE, EINT, PCD, SRE clear by 1
        {XHC_DNCTRL, 0, 0xFFFFFFFF, 0xFFFF, 0},
        {XHC_CRCR + 4, 0, 0x12, 0x12, XHC_EV_CR_DP_UPD},
        {XHC_CONFIG, 0, 0x40, 32, 0},
        {XHC_CONFIG, 0, 0x10, 0x10, 0},
        {XHC_PORTSC + 4, 0, 0x1234, 0, 0},                             // PORTPMSC ignored
        {XHC_IR0 + 0x20, 0x3, 0x1, 0, 0},                              // IMAN: IP cleared, IE from the value
        {XHC_IR0 + 0x20, 0x1, 0x2, 0x2, 0},
        {XHC_IR0 + 4, 0, 0xABCD1234, 0xABCD1234, 0},                   // IMOD
        {XHC_IR0 + 8, 0, 2, 1, 0},                                     // one segment at most
        {XHC_IR0 + 8, 1, 0, 0, 0},
        {XHC_IR0 + 0x18, 0, 0x100F, 0x1007, 0},                        // ERDP drops EHB
        {XHC_DOORBELL + 12, 0, 2, 2, 0},                               // halted: stored, not posted
        {0x20, 0, 5, 0, 0},                                            // no register
    };
    for (const auto& r : rows) {
        // The old value goes into the image directly, past the write slot, so each row tests one
        // guest write. Events() then empties the event word for the next row.
        XhcWord(r.offset) = r.before;
        SetXhc(r.offset, r.written);
        EXPECT_EQ(XhcWord(r.offset), r.after) << std::hex << r.offset;
        EXPECT_EQ(Events(), r.events) << std::hex << r.offset;
    }
    // The halted doorbell row kept its value in the register image but must not have set a target
    // bit for doorbell 3.
    EXPECT_EQ(Area().DBTargets[3], 0u);
}

TEST_F(Xhci, CommandRingAndQwordRegisters)
{
    StartXhc();
    // One eight-byte access fills both halves. The low bits 3 are the cycle state and CS; CS posts
    // the stop event and is dropped, so ...C3 is stored as ...C1.
    SetXhc64(XHC_CRCR, 0x123456789ABCDEC3ull);
    EXPECT_EQ(Events(), XHC_EV_CR_DP_UPD | XHC_EV_CR_STOP);
    EXPECT_EQ(XhcWord(XHC_CRCR), 0x9ABCDEC1u) << "CS is not stored";
    EXPECT_EQ(XhcWord(XHC_CRCR + 4), 0x12345678u);
    XhcWord(XHC_CRCR) |= XHC_CRCR_CRR;
    EXPECT_EQ(Xhc(XHC_CRCR), XHC_CRCR_CRR) << "only CRR reads";
    EXPECT_EQ(Xhc(XHC_CRCR + 4), 0u);
    uint64_t q = 0;
    PhyMemRead(kXhc + XHC_CRCR, 8, &q);
    EXPECT_EQ(q, uint64_t(XHC_CRCR_CRR));
    // CRR was put in the image above as the worker would do it. The guest's write does not carry
    // that bit, and the stored word must still have it.
    SetXhc(XHC_CRCR, XHC_CRCR_CA | 1);
    EXPECT_EQ(Events(), XHC_EV_CR_DP_UPD | XHC_EV_CR_ABORT);
    EXPECT_EQ(XhcWord(XHC_CRCR), 1u | XHC_CRCR_CRR) << "the worker's CRR stays";
    for (uint32_t offset : {XHC_DCBAAP, XHC_IR0 + 0x10, XHC_IR0 + 0x18}) {
        SetXhc64(offset, 0x1122334455667780ull);
        EXPECT_EQ(XhcWord(offset), 0x55667780u) << std::hex << offset;
        EXPECT_EQ(XhcWord(offset + 4), 0x11223344u) << std::hex << offset;
    }
    // One- and two-byte writes are refused.
    LogCapture log;
    XhcWord(XHC_DNCTRL) = 0;
    SetXhc(XHC_DNCTRL, 0xFF, 1);
    SetXhc(XHC_DNCTRL, 0xFF, 2);
    EXPECT_EQ(XhcWord(XHC_DNCTRL), 0u);
}

TEST_F(Xhci, DoorbellsWhileRunning)
{
    StartXhc();
    SetXhc(XHC_USBCMD, XHC_CMD_RUN);
    Events();
    // Doorbells are four bytes apart, so offset 12 is doorbell 3; target 2 becomes bit 2 of its
    // word.
    SetXhc(XHC_DOORBELL + 12, 2);
    EXPECT_EQ(Area().DBTargets[3], 1u << 2);
    EXPECT_EQ(Events(), XHC_EV_DOORBELL);
    // Offset 128 is doorbell 32. Target 33 is beyond a 32-bit word and lands on bit 33 - 32 = 1.
    SetXhc(XHC_DOORBELL + 128, 33);
    EXPECT_EQ(Area().DBTargets[32], 1u << 1);
    // A busy worker is not kicked again.
    const uint32_t kicks = Kicks();
    Area().xhc_status = XHC_ST_ACTIVE;
    // The event is still posted for the active worker to find; only the kick is left out.
    SetXhc(XHC_DOORBELL, 0);
    EXPECT_EQ(Kicks(), kicks);
    EXPECT_EQ(Events(), XHC_EV_DOORBELL);
}

TEST_F(Xhci, PortscMasks)
{
    StartXhc();
    // Bit 9, port power, is set in every old value and in no written one, yet it stays. The link
    // state is bits 5 to 8: 0x2A0 holds 5, and 0x60 asks for 3.
    struct {
        uint32_t old, written, expected;
    } rows[] = {
        {0x00E20203, 0x00E20000, 0x00000203},   // change bits clear by writing 1
        {0x00000203, 0x00000002, 0x00000201},   // PED clears by writing 1
        {0x000002A0, 0x00000010, 0x002002A0},   // PR completes at once: PRC, PR clear
        {0x000002A0, 0x00000060, 0x000002A0},   // PLS without LWS unchanged
        {0x000002A0, 0x00010060, 0x00000260},   // with LWS it takes the value
        {0x000002A0, 0x0E000000, 0x0E0002A0},   // wake enables take the value
        {0x0E0002A0, 0x00000000, 0x000002A0},
        {0x80000200, 0x80000000, 0x00000200},   // WPR clears by writing 1
    };
    for (const auto& r : rows) {
        XhcWord(XHC_PORTSC + 0x10) = r.old;
        SetXhc(XHC_PORTSC + 0x10, r.written);
        EXPECT_EQ(XhcWord(XHC_PORTSC + 0x10), r.expected) << std::hex << r.old << " " << r.written;
        EXPECT_EQ(Events(), 0u);
    }
}

TEST_F(Xhci, MicroFrameClockRunsWithTheController)
{
    StartXhc();
    Advance(1000);
    EXPECT_EQ(Xhc(XHC_MFINDEX), 0u) << "halted";
    SetXhc(XHC_USBCMD, XHC_CMD_RUN);
    // This read comes before the advance, so that the next one measures just that step: 1000
    // microseconds are 8 micro-frames of 125.
    Xhc(XHC_MFINDEX);
    Advance(1000);
    EXPECT_EQ(Xhc(XHC_MFINDEX), 8u);
    // 0x3FFC + 8 is 0x4004, which wraps to 4 in 14 bits.
    XhcWord(XHC_MFINDEX) = 0x3FFC;
    Advance(1000);
    EXPECT_EQ(Xhc(XHC_MFINDEX), 4u) << "14 bits";
    SetXhc(XHC_USBCMD, 0);
    Xhc(XHC_MFINDEX);
    EXPECT_EQ(g_Xhc.time64, 0u);
}

TEST_F(Xhci, ReadsStayInThePage)
{
    StartXhc();
    XhcWord(0xFFC) = 0x11223344;
    uint8_t bytes[8];
    // Called directly with an access that runs four bytes past the page. The buffer starts
    // uninitialised, so the handler itself must write the zeros.
    XhcMmio_Read(kXhc + 0xFFC, 8, bytes, nullptr);
    EXPECT_EQ(bytes[0], 0x44);
    EXPECT_EQ(bytes[3], 0x11);
    for (uint32_t i = 4; i < 8; i++)
        EXPECT_EQ(bytes[i], 0) << "nothing of the area beyond the image";
}

TEST_F(Xhci, InterruptsAsIntxOrMsi)
{
    StartXhc();
    // INTE clear: the request waits.
    Area().xhc_irq = 1;
    XhcOnHostInterrupt();
    EXPECT_EQ(Area().xhc_irq, 1u);
    SetXhc(XHC_USBCMD, XHC_CMD_INTE);
    // The request refused above is still in xhc_irq; this second call delivers it now that INTE is
    // set.
    XhcOnHostInterrupt();
    EXPECT_EQ(Area().xhc_irq, 0u);
    EXPECT_TRUE(Raised(g_Xhc.irq_info));
    EXPECT_TRUE(Area().xhc_status & XHC_ST_IRQ);
    Xhc(XHC_IR0);
    EXPECT_FALSE(Raised(g_Xhc.irq_info)) << "reading IMAN lowers the line";
    EXPECT_FALSE(Area().xhc_status & XHC_ST_IRQ);
    // MSI with four vectors: one message per requesting interrupter.
    PciConfigWrite(XHC_BDF, 0xF4, uint32_t(MsiAddress(0)));
    PciConfigWrite(XHC_BDF, 0xF8, 0x50, 2);
    // 0x21 is the enable bit plus a granted exponent of 2, hence four vectors from 0x50.
    PciConfigWrite(XHC_BDF, 0xF2, 0x21, 2);
    ClearIrr(0);
    // Bits 0 and 2 request, giving vectors 0x50 + 0 and 0x50 + 2. 0x51 must stay clear, and with
    // MSI on the INTx line is not raised.
    Area().xhc_irq = 0x5;
    XhcOnHostInterrupt();
    EXPECT_TRUE(IrrHas(0, 0x50));
    EXPECT_FALSE(IrrHas(0, 0x51));
    EXPECT_TRUE(IrrHas(0, 0x52));
    EXPECT_FALSE(Raised(g_Xhc.irq_info));
}

TEST_F(Xhci, SeededRandomAccesses)
{
    StartXhc();
    // A fixed seed makes a failing step repeatable.
    std::mt19937 rng(143);
    static constexpr uint32_t sizes[4] = {1, 2, 4, 8};
    for (uint32_t step = 0; step < 6000; step++) {
        const uint32_t size = sizes[rng() % 4];
        // Aligns the offset to the access size, so no access crosses the page: offset 0xFFD with
        // size 8 becomes 0xFF8.
        const uint32_t offset = (rng() % 0x1000) & ~(size - 1);
        switch (rng() % 6) {
        case 0:
        case 1: {
            uint64_t v = uint64_t(rng()) << 32 | rng();
            PhyMemWrite(kXhc + offset, size, &v);
            break;
        }
        case 2: {
            uint64_t v;
            PhyMemRead(kXhc + offset, size, &v);
            break;
        }
        case 3:
            Area().xhc_irq = rng() & 0xFF;
            XhcOnHostInterrupt();
            break;
        case 4: Area().xhc_status = rng() & 7; break;
        default: Advance(rng() % 3000); break;
        }
        // Whatever was written, the slot count stays within 32, each interrupter has at most one
        // event ring segment, and the guest cannot change the interrupter count in the capability
        // register.
        ASSERT_LE(XhcWord(XHC_CONFIG), 32u);
        for (uint32_t n = 0; n < USB_XHC_INTERRUPTERS; n++)
            ASSERT_LE(XhcWord(XHC_IR0 + 0x20 * n + 8), 1u);
        ASSERT_EQ(XhcWord(0x04) & 0xFF00, g_Xhc.num_ints << 8);
    }
}

} // namespace
