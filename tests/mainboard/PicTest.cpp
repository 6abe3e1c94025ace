// The dual PIC: its initialisation and operation words through the port
// table, priorities and end of interrupt, the cascade, the delivery of its
// output through each VCPU's LINT0, and a seeded random sequence of port
// accesses, line changes and acknowledges.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "Core/MonitorMisc.h"
#include "mainboard/FabricFixture.h"
#include "support/LogCapture.h"
#include "support/RowState.h"
#include "support/TestLapic.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/PicRow.h"
#include "Emulation/Mainboard/IoApicState.h"

using namespace Mon;

namespace {

constexpr uint32_t LINT0_EXTINT = APIC_DELIVERY_EXTINT << APIC_LVT_MODE_SHIFT;
constexpr uint32_t LINT0_NMI = APIC_DELIVERY_NMI << APIC_LVT_MODE_SHIFT;

class Pic : public FabricFixture {
protected:
    void SetUp() override { StartFabric(2); }

    // The usual programming: master at base, slave at slaveBase on input 2,
    // ICW4 with 8086 mode (and AEOI when asked), everything masked.
    void Program(uint8_t base, uint8_t slaveBase, bool aeoi = false)
    {
        const uint8_t icw4 = aeoi ? 0x03 : 0x01;
        for (uint8_t b : {(uint8_t)0x11, base, (uint8_t)0x04, icw4})
            Out8(b == 0x11 ? 0x20 : 0x21, b);
        for (uint8_t b : {(uint8_t)0x11, slaveBase, (uint8_t)0x02, icw4})
            Out8(b == 0x11 ? 0xA0 : 0xA1, b);
        Out8(0x21, 0xFF);
        Out8(0xA1, 0xFF);
    }
};

TEST_F(Pic, TheInitialisationSequenceSetsTheBaseAndLeavesEverythingUnmasked)
{
    for (auto [port, value] : {std::pair{0x20, 0x11}, {0x21, 0x08}, {0x21, 0x04}, {0x21, 0x01}})
        Out8((uint16_t)port, (uint8_t)value);
    EXPECT_EQ(Master().cIntVectorOff, 0x08);
    EXPECT_EQ(Master().cModeAEOI, 0);
    EXPECT_EQ(Master().cRegIMR, 0);
    EXPECT_EQ(Master().InitModeInfo.bInitFl, 0u);
    Out8(0x21, 0xFB);
    EXPECT_EQ(In8(0x21), 0xFB);

    // Without ICW4 automatic EOI goes and the sequence ends after ICW3.
    Master().cModeAEOI = 1;
    Out8(0x20, 0x10);
    EXPECT_EQ(Master().cModeAEOI, 0);
    Out8(0x21, 0x20);
    Out8(0x21, 0x04);
    EXPECT_EQ(Master().InitModeInfo.bInitFl, 0u);
    EXPECT_EQ(Master().cIntVectorOff, 0x20);
    Out8(0x21, 0x5A);
    EXPECT_EQ(Master().cRegIMR, 0x5A);
}

// Programmed by its words, the PIC reaches VCPU 0 through LINT0 in ExtINT
// mode; a slave input is acknowledged with the slave's vector through the
// cascade, and each chip's EOI lets the next request through.
TEST_F(Pic, ItDeliversThroughLint0OnVcpu0WithCascadeVectors)
{
    Program(0x20, 0x28);
    Out8(0x21, 0xF9);   // inputs 1 and 2
    Out8(0xA1, 0xFD);   // IRQ 9
    TestSource kbd(1, "kbd"), sci(9, "acpi");

    EXPECT_EQ(sci.Raise() & 1u, 1u);
    EXPECT_EQ(InterruptRequest(0) & 1u, 1u);
    EXPECT_EQ(PicPeekVector(), 0x29);
    EXPECT_EQ(Acknowledge(0), 0x29);
    EXPECT_EQ(Master().cRegIRR & 0x04, 0);
    EXPECT_EQ(Master().cRegISR, 0x04);
    EXPECT_EQ(Slave().cRegISR, 0x02);
    EXPECT_EQ(Acknowledge(0), -1);

    // Input 1 has the higher priority and nests; input 3 waits behind
    // input 2 in service until the EOIs.
    kbd.Raise();
    EXPECT_EQ(Acknowledge(0), 0x21);
    EXPECT_EQ(Master().cRegISR, 0x06);
    Out8(0x20, 0x61);   // specific EOI of input 1
    EXPECT_EQ(Master().cRegISR, 0x04);
    Out8(0x21, 0xF1);
    TestSource com2(3, "com2");
    com2.Raise();
    EXPECT_EQ(PicPeekVector(), -1);
    sci.Lower();
    Out8(0xA0, 0x20);
    Out8(0x20, 0x20);
    EXPECT_EQ(Slave().cRegISR, 0);
    EXPECT_EQ(Acknowledge(0), 0x23);
    Out8(0x20, 0x20);
    EXPECT_EQ(Master().cRegISR, 0);
    EXPECT_EQ(Acknowledge(0), -1);
}

// Where each VCPU's LINT0 sends the output: ExtINT and a software-disabled
// APIC (on VCPU 0 alone) raise the external request; Fixed puts LINT0's
// vector into the IRR; NMI sets the NMI event; a masked LINT0 gets nothing.
TEST_F(Pic, TheOutputFollowsEachVcpusLint0)
{
    struct Case {
        const char* name;
        bool enabled0, enabled1;
        uint32_t lint0;
        uint32_t delivered;
        bool outputHigh;
    };
    const Case cases[] = {
        {"extint", true, true, LINT0_EXTINT, 0x3, true},
        {"disabled", false, false, LINT0_EXTINT, 0x1, true},
        {"fixed", true, true, 0x41, 0x3, false},
        {"nmi", true, true, LINT0_NMI, 0x3, false},
        {"masked", true, true, LINT0_EXTINT | APIC_LVT_MASKED, 0x0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program(0x08, 0x70);
        Out8(0x21, 0xFE);
        for (uint32_t v = 0; v < 2; v++) {
            ClearApic(v);
            SetApicEnabled(v, v ? c.enabled1 : c.enabled0);
            SetLint0(v, c.lint0);
            ClearPending(v);
        }
        TestSource pit(0, "pit");
        EXPECT_EQ(pit.Raise(), c.delivered);
        EXPECT_EQ(Master().INT, c.outputHigh ? 1u : 0u);
        for (uint32_t v = 0; v < 2; v++) {
            const bool got = (c.delivered >> v) & 1;
            EXPECT_EQ(IrrHas(v, 0x41), got && c.lint0 == 0x41) << v;
            EXPECT_EQ(NmiPending(v), got && c.lint0 == LINT0_NMI) << v;
            EXPECT_EQ((InterruptRequest(v) & 1) != 0, got && c.lint0 != LINT0_NMI) << v;
        }
        pit.Lower();
        DevIrqUnregister(&pit.info);
    }
}

// As the platform starts them, only the bootstrap processor's LINT0 takes
// the output: an application processor that has started but not yet
// enabled its APIC (firmware parks it with interrupts off) gets no request
// that it could never serve.
TEST_F(Pic, AtStartUpTheOutputReachesTheBootstrapProcessorAlone)
{
    TestLapic::StartUp(2);
    Program(0x08, 0x70);
    Out8(0x21, 0xFE);
    for (uint32_t v = 0; v < 2; v++)
        ClearPending(v);
    TestSource pit(0, "pit");
    EXPECT_EQ(pit.Raise(), 0x1u);
    EXPECT_EQ(InterruptRequest(1), 0u);
    EXPECT_EQ(Acknowledge(0), 0x08);
    pit.Lower();
    DevIrqUnregister(&pit.info);
}

// IOAPIC input 0 carries the master's output as the chipset wires it (each
// LINT0 masked, as an OS in APIC mode leaves them): an ExtINT entry sends
// each new request to the VCPU it names, whose interrupt fetch acknowledges
// the PIC (VCPU 1's as well), and the next request after the acknowledge is
// a new edge; a Fixed entry sends its own vector and leaves the PIC's
// request alone; a masked one sends nothing.
TEST_F(Pic, IoApicInputZeroCarriesTheOutput)
{
    constexpr uint64_t TO_VCPU1 = 1ull << IOAPIC_RTE_DEST_SHIFT;
    struct Case {
        const char* name;
        uint32_t irq;
        uint64_t entry;
        uint32_t delivered;
        int32_t vector;   // the interrupt fetch of the VCPU it reached
        bool outputHigh;
    };
    const Case cases[] = {
        {"extint to vcpu 0", 0, 0x700, 0x1, 0x30, true},
        {"extint to vcpu 1", 0, 0x700 | TO_VCPU1, 0x2, 0x30, true},
        {"a slave input through the cascade", 9, 0x700 | TO_VCPU1, 0x2, 0x39, true},
        {"fixed", 0, 0x51 | TO_VCPU1, 0x2, 0x51, false},
        {"masked", 0, 0x700 | TO_VCPU1 | IOAPIC_RTE_MASKED, 0x0, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program(0x30, 0x38, true);
        Out8(0x21, 0xFA);   // inputs 0 and 2
        Out8(0xA1, 0xFD);   // IRQ 9
        for (uint32_t v = 0; v < 2; v++) {
            ClearApic(v);
            SetLint0(v, LINT0_EXTINT | APIC_LVT_MASKED);
            ClearPending(v);
        }
        SetRedirection(0, c.entry);
        TestSource s(c.irq, "dev");
        EXPECT_EQ(s.Raise(), c.delivered);
        EXPECT_EQ(Master().INT, c.outputHigh ? 1u : 0u);
        for (uint32_t v = 0; v < 2; v++)
            EXPECT_EQ((InterruptRequest(v) & 1) != 0, ((c.delivered >> v) & 1) != 0) << v;
        const uint32_t to = c.delivered ? (uint32_t)__builtin_ctz(c.delivered) : 1;
        EXPECT_EQ(AckPendingInterrupt(to), c.vector);
        if (c.outputHigh) {
            EXPECT_EQ(Master().INT, 0u);
            s.Lower();
            EXPECT_EQ(s.Raise(), c.delivered) << "the next request is a new edge";
            EXPECT_EQ(AckPendingInterrupt(to), c.vector);
        }
        s.Lower();
        DevIrqUnregister(&s.info);
    }
}

// With automatic EOI and rotation the served input becomes the lowest
// priority and nothing stays in service; a rotating EOI moves the priority
// one place.
TEST_F(Pic, AutomaticEoiRotatesTheServedInputToTheLowestPriority)
{
    Program(0x08, 0x70, true);
    Out8(0x20, 0x80);
    Out8(0x21, 0x00);
    TestSource s3(3, "com2"), s5(5, "lpt2");
    s3.Raise();
    EXPECT_EQ(Acknowledge(0), 0x0B);
    EXPECT_EQ(Master().cLineMinPrior, 3);
    EXPECT_EQ(Master().cRegISR, 0);
    // Input 4 and 5 now come before 3; 5 is asserted.
    s3.Raise();
    s5.Raise();
    EXPECT_EQ(Acknowledge(0), 0x0D);

    Program(0x08, 0x70);
    Out8(0x21, 0x00);
    s3.Lower();
    s3.Raise();
    EXPECT_EQ(Acknowledge(0), 0x0B);
    Out8(0x20, 0xA0);   // rotate on non-specific EOI: one place
    EXPECT_EQ(Master().cRegISR, 0);
    EXPECT_EQ(Master().cLineMinPrior, 0);
    Out8(0x20, 0xC4);   // set priority
    EXPECT_EQ(Master().cLineMinPrior, 4);
}

// A level-triggered input still asserted at its EOI requests again; an
// edge-triggered one does not.
TEST_F(Pic, ALevelInputStillAssertedAtEoiRequestsAgain)
{
    Program(0x08, 0x70);
    Out8(0x21, 0xFB);
    Out8(0xA1, 0xF9);
    TestSource level(10, "nic", DEVIRQ_LEVEL), edge(9, "acpi");
    EXPECT_EQ(Slave().cELCR, 0x04);
    level.Raise();
    EXPECT_EQ(Acknowledge(0), 0x72);
    Out8(0xA0, 0x20);
    Out8(0x20, 0x20);
    EXPECT_EQ(Acknowledge(0), 0x72);
    level.Lower();
    Out8(0xA0, 0x20);
    Out8(0x20, 0x20);
    EXPECT_EQ(Acknowledge(0), -1);

    edge.Raise();
    EXPECT_EQ(Acknowledge(0), 0x71);
    Out8(0xA0, 0x20);
    Out8(0x20, 0x20);
    EXPECT_EQ(Acknowledge(0), -1);
}

// The read after a poll command acknowledges as an INTA would: it names
// the highest-priority input requesting service (bit 7 set) and puts that
// input in service, leaving the other in-service bits alone; the guest's
// own EOI ends it. A masked request, or one below an input in service, is
// no request; the next read gives the selected register again. A word
// read of the command port reads the data port as its high byte.
TEST_F(Pic, PollAcknowledgesTheRequestingInputAndRegisterReads)
{
    Program(0x08, 0x70);
    Out8(0x21, 0xE9);   // inputs 1, 2 and 4
    TestSource s1(1, "kbd"), s4(4, "com1"), s5(5, "lpt");
    Master().cRegISR = 0x40;
    s4.Raise();
    s1.Raise();
    s5.Raise();         // masked
    Out8(0x20, 0x0C);
    EXPECT_EQ(In8(0x20), 0x81);
    EXPECT_EQ(Master().cRegISR, 0x42);
    EXPECT_EQ(In8(0x20), 0x30);   // IRR: input 1 taken, 4 and 5 wait
    Out8(0x20, 0x0C);
    EXPECT_EQ(In8(0x20), 0x00) << "input 4 waits below input 1 in service";
    EXPECT_EQ(Master().cRegISR, 0x42);
    Out8(0x20, 0x20);
    Out8(0x20, 0x0C);
    EXPECT_EQ(In8(0x20), 0x84);
    EXPECT_EQ(Master().cRegISR, 0x50);
    Out8(0x20, 0x0B);
    EXPECT_EQ(In8(0x20), 0x50);   // ISR
    s1.Lower();
    s4.Lower();
    s5.Lower();
    Master().cRegISR = 0;
    Out8(0x20, 0x0C);
    EXPECT_EQ(In8(0x20), 0x00);

    Out8(0x21, 0xFF);
    s4.Raise();
    Out8(0x20, 0x0A);
    uint16_t word = 0;
    IoPortRead(0x20, 2, &word, 1);
    EXPECT_EQ(word, 0xFF10);
    // ELCR: inputs 0, 1, 2, 8 and 13 stay edge-triggered.
    Out8(0x4D0, 0xFF);
    Out8(0x4D1, 0xFF);
    EXPECT_EQ(In8(0x4D0), 0xF8);
    EXPECT_EQ(In8(0x4D1), 0xDE);
}

// Sources sharing a line: the line stays asserted until the last one
// lowers it, even for an edge input not acknowledged yet; the last
// registration decides the trigger mode; a source driving another IRQ's
// IOAPIC pin owns a bit in each word.
TEST_F(Pic, SourcesShareALine)
{
    Program(0x08, 0x70);
    TestSource a(11, "usb"), b(11, "snd");
    EXPECT_NE(a.info.PicMask, b.info.PicMask);
    a.Raise();
    b.Raise();
    a.Lower();
    EXPECT_EQ(Slave().cRegIRR, 0x08);
    EXPECT_NE(g_IoApicState.uiActiveIRQ[11], 0u);
    b.Lower();
    EXPECT_EQ(Slave().cRegIRR, 0);
    EXPECT_EQ(g_IoApicState.uiActiveIRQ[11], 0u);

    TestSource level(9, "acpi", DEVIRQ_LEVEL);
    EXPECT_EQ(Slave().cELCR & 0x02, 0x02);
    TestSource edge(9, "hpet");
    EXPECT_EQ(Slave().cELCR & 0x02, 0);

    TestSource routed(10, "pci", DEVIRQ_LEVEL, 16);
    EXPECT_EQ(IrqLine[10] & routed.info.PicMask, routed.info.PicMask);
    EXPECT_EQ(IrqLine[16] & routed.info.ApicMask, routed.info.ApicMask);
    routed.Raise();
    EXPECT_EQ(g_IoApicState.uiActiveIRQ[16], routed.info.ApicMask);
    EXPECT_EQ(Slave().cIRQ[2], routed.info.PicMask);
    DevIrqUnregister(&routed.info);
    EXPECT_EQ(IrqLine[10] & ~(a.info.PicMask | b.info.PicMask), 0u);
    EXPECT_EQ(IrqLine[16], 0u);
    EXPECT_EQ(Slave().cIRQ[2], 0u);
}

TEST_F(Pic, TheThirtyThirdSourceOfALineHasNoBitAndStopsTheMonitorWhenRaised)
{
    std::vector<std::unique_ptr<TestSource>> sources;
    for (int i = 0; i < 33; i++)
        sources.push_back(std::make_unique<TestSource>(5, "many"));
    EXPECT_EQ(IrqLine[5], 0xFFFFFFFFu);
    EXPECT_EQ(sources[32]->info.PicMask, 0u);
    auto r = TestHost::RunCatchingAbort([&] { sources[32]->Raise(); });
    EXPECT_EQ(r.message, "PANIC@95.7 IRQ=5");
    r = TestHost::RunCatchingAbort([&] { sources[32]->Lower(); });
    EXPECT_EQ(r.message, "PANIC@95.9 IRQ=5");
    DevIrqInfo bad{};
    DevIrqInitSource(&bad, 24, "bad");
    r = TestHost::RunCatchingAbort([&] { DevIrqRegister(&bad, 0); });
    EXPECT_EQ(r.message, "panic@88.3 IRQ=24(23)");
}

// After a restore a source the image did not hold gets fresh bits, one it
// holds as unregistered leaves the list, and the others keep theirs.
TEST_F(Pic, TheResumeRebuildsTheLines)
{
    TestSource kept(4, "com1"), missing(4, "com3"), gone(3, "com2");
    const uint32_t keptMask = kept.info.PicMask;
    DevIrqBeforeResume();
    EXPECT_EQ(missing.info.PicMask, 0xFFFFFFFFu);
    EXPECT_EQ(missing.info.ApicInt, DEVIRQ_SAME_IRQ);
    // What the image holds.
    kept.info.PicMask = keptMask;
    kept.info.ApicMask = keptMask;
    kept.info.ApicInt = 4;
    gone.info.PicMask = 0;
    EXPECT_TRUE(DevIrqAfterResume());
    EXPECT_EQ(kept.info.PicMask, keptMask);
    EXPECT_NE(missing.info.PicMask, 0u);
    EXPECT_NE(missing.info.PicMask, keptMask);
    EXPECT_EQ(missing.info.ApicMask, missing.info.PicMask);
    EXPECT_EQ(missing.info.ApicInt, 4u);
    EXPECT_EQ(IrqLine[4], keptMask | missing.info.PicMask);
    EXPECT_EQ(IrqLine[3], 0u);
    EXPECT_EQ(gone.info.Link.pNext, &gone.info.Link);
}

// An image whose source names a line that does not exist, or a bit another
// source holds, fails the resume with the source named; nothing stops.
TEST_F(Pic, ALoadedLineOrBitThatCannotBeTakenFailsTheResume)
{
    struct Case {
        uint32_t picInt, apicInt;
        bool sameBit;
    } cases[] = {{24, 24, false}, {0xFFFFFFFF, 4, false}, {4, 200, false}, {4, 4, true}, {3, 4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picInt * 1000 + c.apicInt);
        TestSource holder(4, "holder"), loaded(3, "loaded");
        loaded.info.PicInt = c.picInt;
        loaded.info.ApicInt = c.apicInt;
        loaded.info.PicMask = loaded.info.ApicMask = c.sameBit ? holder.info.PicMask : 0x80000000u;
        LogCapture log;
        EXPECT_FALSE(DevIrqAfterResume());
        EXPECT_NE(log.Text().find("Interrupt source loaded:"), std::string::npos) << log.Text();
        EXPECT_EQ(IrqLine[4] & holder.info.PicMask, holder.info.PicMask) << "the holder keeps its bit";
        EXPECT_EQ(loaded.info.PicMask, 0u);
        DevIrqLinesReset();
    }
}

// Port accesses of every width to the PIC's ports, mixed with line changes
// and acknowledges; the chips' invariants hold after every step.
TEST_F(Pic, ASeededRandomSequenceKeepsTheChipsConsistent)
{
    const uint16_t ports[] = {0x20, 0x21, 0xA0, 0xA1, 0x4D0, 0x4D1};
    std::vector<std::unique_ptr<TestSource>> sources;
    for (uint32_t irq : {0u, 1u, 3u, 4u, 8u, 9u, 12u, 14u, 15u, 9u})
        sources.push_back(std::make_unique<TestSource>(irq, "src", irq == 9 ? DEVIRQ_LEVEL : DEVIRQ_EDGE));
    std::mt19937 rng(8259);
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    for (uint32_t step = 0; step < 50000; step++) {
        SCOPED_TRACE(step);
        switch (pick(8)) {
        case 0:
        case 1: {
            uint32_t value[2] = {(uint32_t)rng(), (uint32_t)rng()};
            IoPortWrite(ports[pick(6)], 1u << pick(3), value, 1 + (pick(8) == 0));
            break;
        }
        case 2: {
            uint32_t value[2] = {};
            IoPortRead(ports[pick(6)], 1u << pick(3), value, 1 + (pick(8) == 0));
            break;
        }
        case 3:
        case 4:
            sources[pick(sources.size())]->Raise();
            break;
        case 5:
            sources[pick(sources.size())]->Lower();
            break;
        case 6: {
            const int32_t v = Acknowledge(0);
            if (v >= 0) {
                const bool master = (uint32_t)(v - Master().cIntVectorOff) < 8;
                const bool slave = (uint32_t)(v - Slave().cIntVectorOff) < 8;
                ASSERT_TRUE(master || slave) << v;
            }
            break;
        }
        default:
            ClearPending(0);
            break;
        }
        for (uint32_t input = 0; input < PIC_INPUTS; input++) {
            ASSERT_EQ(Master().cIRQ[input] & ~IrqLine[input], 0u);
            if (input != PIC_CASCADE_INPUT) {
                ASSERT_EQ(Slave().cIRQ[input] & ~IrqLine[8 + input], 0u);
            }
        }
        ASSERT_LT(Master().Irq, PIC_INPUTS);
        ASSERT_LT(Slave().Irq, PIC_INPUTS);
        ASSERT_GE(Master().InitModeInfo.iICWByteType, Master().InitModeInfo.bInitFl ? 2u : 0u);
    }
}

// Whatever the guest programmed, a machine reset leaves both chips as the
// start-up did, with their ports still claimed; a source still asserting
// keeps its line word, while the cascade follows the slave's output down.
TEST_F(Pic, AMachineResetReturnsBothChipsToTheirStartUpState)
{
    const std::vector<uint8_t> fresh = RowStateBytes(PIC_ROW);
    Program(0x20, 0x28, true);
    const std::pair<uint16_t, uint8_t> dirty[] = {
        {0x21, 0xF8}, {0xA1, 0xF3},   // inputs 0..2, IRQ 10 and 11 unmasked
        {0x20, 0xC3},                 // input 3 the lowest priority
        {0x20, 0x6B},                 // special mask mode, ISR reads
        {0xA0, 0x0B},
        {0x4D0, 0xF8}, {0x4D1, 0x0E}, // level inputs
        {0xA0, 0x11}, {0xA1, 0x30},   // an initialisation left half-way
    };
    for (auto [port, value] : dirty)
        Out8(port, value);
    TestSource held(11, "held", DEVIRQ_LEVEL), once(10, "once");
    once.Raise();
    held.Raise();
    EXPECT_GE(Acknowledge(0), 0);
    ASSERT_NE(RowStateBytes(PIC_ROW), fresh);
    const uint32_t heldLine = Slave().cIRQ[3];
    once.Lower();

    DevicesMachineReset();

    std::vector<uint8_t> expected = fresh;
    PicStateRecord record;
    memcpy(&record, expected.data(), sizeof record);
    record.PicSlave.cIRQ[3] = heldLine;
    memcpy(expected.data(), &record, sizeof record);
    EXPECT_TRUE(RowStateIs(PIC_ROW, expected));
    Out8(0x21, 0x5A);
    EXPECT_EQ(In8(0x21), 0x5A);
}

} // namespace
