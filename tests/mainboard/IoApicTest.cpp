// The IOAPIC: pins asserted by the interrupt sources, the redirection
// entries' delivery into the local APICs and the EOI back, its register
// file through the page handler, MSI delivery, and a seeded random
// sequence of register accesses and line changes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "Core/MonStateShare.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "mainboard/FabricFixture.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/RowState.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/IoApicRow.h"
#include "Emulation/Mainboard/IoApicState.h"

using namespace Mon;

namespace {

constexpr uint64_t LEVEL = IOAPIC_RTE_LEVEL;
constexpr uint64_t MASKED = IOAPIC_RTE_MASKED;
constexpr uint64_t REMOTE_IRR = IOAPIC_RTE_REMOTE_IRR;

uint64_t To(uint32_t destination) { return (uint64_t)destination << IOAPIC_RTE_DEST_SHIFT; }

class IoApic : public FabricFixture {
protected:
    void SetUp() override { StartFabric(4); }

    static uint32_t PinWord(uint32_t pin) { return g_IoApicState.uiActiveIRQ[pin]; }
    static uint32_t ApicIdOf(uint32_t vcpu) { return vcpu; }
};

// A level source on IRQ 9 reaches the local APIC its entry names; the
// acknowledge gives the vector; while remote IRR is set a second source
// does not deliver; the EOI clears remote IRR and, the line still raised,
// delivers again; once the line is low the EOI ends it.
TEST_F(IoApic, ALevelLineDeliversAgainAtEoiWhileItStaysRaised)
{
    TestSource sci(9, "acpi", DEVIRQ_LEVEL), other(9, "nic", DEVIRQ_LEVEL);
    SetRedirection(9, 0x39 | LEVEL | To(ApicIdOf(2)));
    EXPECT_EQ(sci.Raise(), 0x4u);
    EXPECT_TRUE(IrrHas(2, 0x39));
    EXPECT_TRUE(Redirection(9) & REMOTE_IRR);
    EXPECT_EQ(Acknowledge(2), 0x39);
    EXPECT_FALSE(IrrHas(2, 0x39));

    EXPECT_EQ(other.Raise(), 0u);
    other.Lower();
    EXPECT_FALSE(IrrHas(2, 0x39));

    EndOfInterrupt(2);
    EXPECT_TRUE(Redirection(9) & REMOTE_IRR);
    EXPECT_TRUE(IrrHas(2, 0x39));
    EXPECT_EQ(Acknowledge(2), 0x39);
    sci.Lower();
    EndOfInterrupt(2);
    EXPECT_FALSE(Redirection(9) & REMOTE_IRR);
    EXPECT_FALSE(IrrHas(2, 0x39));
    for (uint32_t v : {0u, 1u, 3u})
        EXPECT_FALSE(IrrHas(v, 0x39)) << v;
}

// VCPUs asserting one level pin at once: only the one that sets remote IRR
// delivers, each round, and the EOI opens the next round.
TEST_F(IoApic, OfVcpusAssertingOneLevelPinAtOnceOnlyOneDelivers)
{
    std::vector<std::unique_ptr<TestSource>> sources;
    for (uint32_t v = 0; v < 4; v++)
        sources.push_back(std::make_unique<TestSource>(11, "shared", DEVIRQ_LEVEL));
    SetRedirection(11, 0x5B | LEVEL | To(ApicIdOf(0)));
    std::atomic<uint32_t> round{0}, done{0}, deliveries{0};
    for (uint32_t v = 1; v < 4; v++)
        SpawnVcpu(v, [&, v] {
            for (uint32_t r = 1; r <= 200; r++) {
                while (round.load() < r)
                    std::this_thread::yield();
                if (sources[v]->Raise())
                    deliveries++;
                sources[v]->Lower();
                done++;
            }
        });
    for (uint32_t r = 1; r <= 200; r++) {
        deliveries = 0;
        done = 0;
        round = r;
        while (done.load() < 3)
            std::this_thread::yield();
        ASSERT_EQ(deliveries.load(), 1u) << r;
        // The delivery left remote IRR set; the EOI ends the round.
        ASSERT_EQ(Acknowledge(0), 0x5B) << r;
        EndOfInterrupt(0);
        ASSERT_FALSE(Redirection(11) & REMOTE_IRR) << r;
    }
    JoinVcpus();
}

// Lowering one of two sources of a level pin whose remote IRR is clear
// requests again; an edge pin raised while masked delivers once when
// unmasked and its request is consumed.
TEST_F(IoApic, PinsRequestAgainAsTheirLinesAndMasksChange)
{
    TestSource a(16, "a", DEVIRQ_LEVEL), b(16, "b", DEVIRQ_LEVEL);
    SetRedirection(16, 0x50 | LEVEL | MASKED | To(ApicIdOf(1)));
    a.Raise();
    b.Raise();
    SetRedirection(16, 0x50 | LEVEL | To(ApicIdOf(1)) | REMOTE_IRR);
    EXPECT_FALSE(IrrHas(1, 0x50));
    SetRedirection(16, 0x50 | LEVEL | To(ApicIdOf(1)));
    a.Lower();
    EXPECT_TRUE(IrrHas(1, 0x50));

    TestSource edge(5, "lpt2");
    SetRedirection(5, 0x45 | MASKED | To(ApicIdOf(0)));
    EXPECT_EQ(edge.Raise(), 0u);
    EXPECT_NE(PinWord(5), 0u);
    SetRedirection(5, 0x45 | To(ApicIdOf(0)));
    EXPECT_TRUE(IrrHas(0, 0x45));
    EXPECT_EQ(PinWord(5), 0u);
    EXPECT_EQ(Acknowledge(0), 0x45);
    // Unmasked to unmasked delivers nothing.
    SetRedirection(5, 0x45 | To(ApicIdOf(0)));
    EXPECT_FALSE(IrrHas(0, 0x45));
}

TEST_F(IoApic, Irq0DrivesPin2AndIrq2Pin0)
{
    TestSource pit(0, "pit");
    SetRedirection(2, 0x30 | MASKED);
    SetRedirection(0, 0x31 | MASKED);
    pit.Raise();
    EXPECT_NE(PinWord(2), 0u);
    EXPECT_EQ(PinWord(0), 0u);
    EXPECT_EQ(picCasc.PicInt, 2u);
    PicRaiseIrq(&picCasc);
    EXPECT_NE(PinWord(0), 0u);
}

// Who an entry reaches: the broadcast every running VCPU, a physical id one
// VCPU; a VCPU that is not running is left out. ExtINT raises the external
// request; NMI, SMI and INIT entries deliver nothing.
TEST_F(IoApic, DestinationsAndDeliveryModes)
{
    struct Case {
        const char* name;
        uint64_t entry;
        uint32_t delivered;
        bool irr, external;
    };
    const Case cases[] = {
        {"broadcast", 0x60 | To(0xFF), 0xB, true, false},
        {"physical", 0x60 | To(ApicIdOf(3)), 0x8, true, false},
        {"not running", 0x60 | To(ApicIdOf(2)), 0x0, false, false},
        {"no such id", 0x60 | To(0x40), 0x0, false, false},
        {"extint", 0x700 | To(ApicIdOf(0)), 0x1, false, true},
        {"extint level", 0x700 | LEVEL | To(ApicIdOf(0)), 0x0, false, false},
        {"nmi", 0x460 | To(ApicIdOf(0)), 0x0, false, false},
        {"init", 0x500 | To(ApicIdOf(0)), 0x0, false, false},
    };
    MonStateShare[2].uVcpuMpState = VCPU_MP_NOT_STARTED;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t v = 0; v < 4; v++) {
            ClearApic(v);
            ClearPending(v);
        }
        SetRedirection(20, c.entry | MASKED);
        TestSource s(20, "dev");
        s.Raise();
        IoApicWrite(16 + 2 * 20, (uint32_t)c.entry);
        EXPECT_EQ(IOAPICDeliver(20), c.delivered);
        for (uint32_t v = 0; v < 4; v++) {
            const bool got = (c.delivered >> v) & 1;
            EXPECT_EQ(IrrHas(v, 0x60), got && c.irr) << v;
            EXPECT_EQ((InterruptRequest(v) & 1) != 0, got) << v;
        }
        s.Lower();
        DevIrqUnregister(&s.info);
    }
}

// The register file through the page: IOREGSEL and IOWIN, the ID's bits,
// read-only words, the window above the last register, and partial writes.
TEST_F(IoApic, TheRegisterFile)
{
    EXPECT_EQ(IoApicRead(1), IOAPIC_VERSION);
    for (uint32_t pin = 0; pin < IOAPIC_PINS; pin++)
        ASSERT_EQ(Redirection(pin), MASKED) << pin;
    IoApicWrite(0, 0xFFFFFFFF);
    EXPECT_EQ(IoApicRead(0), 0x0F000000u);
    IoApicWrite(1, 0);
    IoApicWrite(2, 0x12345678);
    EXPECT_EQ(IoApicRead(1), IOAPIC_VERSION);
    EXPECT_EQ(IoApicRead(2), 0u);
    IoApicWrite(3, 0xFF);
    EXPECT_EQ(IoApicRead(3), 1u);
    EXPECT_EQ(IoApicRead(0x40), 0u);
    EXPECT_EQ(IoApicRead(0xFF), 0u);
    IoApicWrite(0x40, 0x1234);

    // A byte at 0x11 replaces bits 8-15 of the selected word only.
    IoApicWrite(16 + 2 * 4, 0x00010033);
    uint8_t byte = 0x07;
    IOAPICReadWriteFunc(IOAPIC_PAGE, 0x11, &byte, 1, PHY_ACCESS_WRITE, nullptr);
    EXPECT_EQ(IoApicRead(16 + 2 * 4), 0x00010733u);
    uint16_t half = 0;
    IOAPICReadWriteFunc(IOAPIC_PAGE, 0x12, &half, 2, PHY_ACCESS_READ, nullptr);
    EXPECT_EQ(half, 0x0001);
    // IOREGSEL reads back; other offsets read 0 and ignore writes.
    uint32_t word = 0;
    IOAPICReadWriteFunc(IOAPIC_PAGE, 0, &word, 4, PHY_ACCESS_READ, nullptr);
    EXPECT_EQ(word, 16u + 2 * 4);
    word = 0xFFFFFFFF;
    IOAPICReadWriteFunc(IOAPIC_PAGE, 0x20, &word, 4, PHY_ACCESS_WRITE, nullptr);
    IOAPICReadWriteFunc(IOAPIC_PAGE, 0x40, &word, 4, PHY_ACCESS_WRITE, nullptr);
    IOAPICReadWriteFunc(IOAPIC_PAGE, 0x30, &word, 4, PHY_ACCESS_READ, nullptr);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(IoApicRead(16 + 2 * 4), 0x00010733u);
}

TEST_F(IoApic, MsiMessagesReachTheirDestination)
{
    EXPECT_EQ(IOAPICInjectMsi(0xFEE01000, 0x4061), 0x2u);
    EXPECT_TRUE(IrrHas(1, 0x61));
    EXPECT_EQ(IOAPICInjectMsi(0xFEEFF000, 0x62), 0xFu);
    for (uint32_t v = 0; v < 4; v++)
        EXPECT_TRUE(IrrHas(v, 0x62)) << v;
    LogCapture log;
    EXPECT_EQ(IOAPICInjectMsi(0xFED00000, 0x63), 0u);
    EXPECT_TRUE(log.Contains("Trying to inject MSI with malformed address field 0xfed00000"));
    for (uint32_t v = 0; v < 4; v++)
        EXPECT_FALSE(IrrHas(v, 0x63)) << v;
}

// An MSI's delivery mode decides what arrives: an NMI or INIT message is
// that event at its destination, never its vector; SMI and ExtINT deliver
// nothing.
TEST_F(IoApic, MsiDeliveryModesBringTheirEvents)
{
    ClearPending(1);
    EXPECT_EQ(IOAPICInjectMsi(0xFEE01000, 0x0461), 0x2u);
    EXPECT_TRUE(NmiPending(1));
    EXPECT_FALSE(IrrHas(1, 0x61));
    EXPECT_FALSE(NmiPending(0));

    EXPECT_EQ(IOAPICInjectMsi(0xFEE01000, 0x0562), 0x2u);
    EXPECT_TRUE(MonState.System.Vcpu[1].uReqFlags & VCPU_REQ_INIT);
    EXPECT_FALSE(IrrHas(1, 0x62));

    for (uint32_t data : {0x0263u, 0x0764u}) {
        EXPECT_EQ(IOAPICInjectMsi(0xFEE00000, data), 0u) << std::hex << data;
        EXPECT_FALSE(IrrHas(0, data & 0xFF)) << std::hex << data;
    }
}

TEST_F(IoApic, AnEoiNoLevelEntryHoldsOnlyLogs)
{
    SetRedirection(7, 0x77 | To(0));
    LogCapture log;
    IOAPICEoi(0x77);
    EXPECT_TRUE(log.Contains("Undefined EOI for vector 0x77"));
    EXPECT_TRUE(log.Contains("PANIC@91.13(0x77)"));
}

// Register accesses of every size and offset, line changes, EOIs and MSIs
// in a seeded random order; the register file keeps its fixed words and
// only the bits its registers have.
TEST_F(IoApic, ASeededRandomSequenceKeepsTheRegisterFileConsistent)
{
    std::vector<std::unique_ptr<TestSource>> sources;
    for (uint32_t irq : {1u, 4u, 9u, 9u, 16u, 19u, 23u})
        sources.push_back(std::make_unique<TestSource>(irq, "src", irq >= 9 ? DEVIRQ_LEVEL : DEVIRQ_EDGE));
    std::mt19937 rng(0xFEC00000);
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    LogCapture log;   // the EOIs no entry holds
    for (uint32_t step = 0; step < 20000; step++) {
        SCOPED_TRACE(step);
        switch (pick(10)) {
        case 0:
        case 1:
        case 2: {
            const uint32_t size = 1u << pick(3);
            const uint32_t offset = pick(0x60) & ~(size - 1);
            uint32_t value = rng();
            // Keep the selector on the register file most of the time.
            if (offset < 4 && pick(4))
                value = pick(0x48);
            IOAPICReadWriteFunc(IOAPIC_PAGE, offset, &value, size, PHY_ACCESS_WRITE, nullptr);
            break;
        }
        case 3: {
            uint32_t value = 0;
            const uint32_t size = 1u << pick(3);
            IOAPICReadWriteFunc(IOAPIC_PAGE, pick(0x60) & ~(size - 1), &value, size, PHY_ACCESS_READ, nullptr);
            break;
        }
        case 4:
        case 5:
            sources[pick(sources.size())]->Raise();
            break;
        case 6:
            sources[pick(sources.size())]->Lower();
            break;
        case 7: {
            const uint32_t v = pick(4);
            if (Acknowledge(v) >= 0)
                EndOfInterrupt(v);
            break;
        }
        case 8:
            IOAPICEoi(0x10 + pick(0xF0));
            break;
        default:
            IOAPICInjectMsi(0xFEE00000 | (uint64_t)pick(0x100) << 12 | (pick(2) ? 0xC : 0), rng());
            break;
        }
        const IOAPIC_REGISTERS& r = g_IoApicState.Registers;
        ASSERT_EQ(r.Version, IOAPIC_VERSION);
        ASSERT_EQ(r.ID & ~0x0F000000u, 0u);
        ASSERT_LE(r.Bootc, 1u);
        ASSERT_EQ(r.Arbitration, 0u);
    }
}

// A machine reset masks every entry and clears the ID, the selector and
// remote IRR; a source still asserting keeps its pin word, and its pin
// delivers nothing until the guest programs the entry again.
TEST_F(IoApic, AMachineResetMasksEveryEntryAndKeepsTheLines)
{
    const std::vector<uint8_t> fresh = RowStateBytes(IOAPIC_ROW);
    TestSource held(9, "acpi", DEVIRQ_LEVEL);
    IoApicWrite(0, 0x0F000000);
    for (uint32_t pin : {1u, 9u, 23u})
        SetRedirection(pin, (0x30 + pin) | LEVEL | To(ApicIdOf(1)));
    EXPECT_EQ(held.Raise(), 0x2u);
    ASSERT_TRUE(Redirection(9) & REMOTE_IRR);
    const uint32_t line = PinWord(9);
    ClearApic(1);

    DevicesMachineReset();

    std::vector<uint8_t> expected = fresh;
    memcpy(expected.data() + offsetof(IOAPIC_STATE, uiActiveIRQ) + 9 * sizeof(uint32_t), &line, sizeof line);
    EXPECT_TRUE(RowStateIs(IOAPIC_ROW, expected));
    held.Lower();
    EXPECT_EQ(held.Raise(), 0u);
    EXPECT_FALSE(IrrHas(1, 0x39));
}

} // namespace
