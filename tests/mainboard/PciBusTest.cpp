// The PCI bus as the guest finds it: both chipsets' functions through the
// ports and the configuration window, registration, the command and status
// rules, the bridges' and host bridges' write rules, the interrupt routing,
// the reset port, the machine reset, and a seeded random sequence of
// configuration accesses.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Mainboard/Acpi/Ec.h"
#include "Emulation/Mainboard/Devices.h"
#include "mainboard/PciFixture.h"
#include "mainboard/PciTestDevice.h"
#include "support/LogCapture.h"

using namespace Mon;

namespace {

constexpr uint32_t kHost = PciBdf(0, 0, 0);
constexpr uint32_t kPort = PciBdf(0, 1, 0);
constexpr uint32_t kHub = PciBdf(0, 0x1E, 0);
constexpr uint32_t kNetBus = PciBdf(0, 0x0A, 0);
constexpr uint32_t kTest = PciBdf(0, 6, 0);

class PciBus : public PciFixture {};

// The fixture's access helpers for the shared checks.
struct PciFixtureAccess : PciFixture {
    using PciFixture::ConfigRead;
    using PciFixture::ConfigWrite;
    using PciFixture::WindowWrite;
    using PciFixture::In;
    using PciFixture::Out;
    using PciFixture::WindowRead;
};

struct Expect {
    uint32_t bdf;
    uint32_t offset;
    uint32_t value;
};

// The guest reads the chipset's tabled functions through the ports and the
// window alike; absent functions and a cleared enable bit read all ones.
void EnumerateAndCheck(PciBus* t, uint32_t chipset, const std::vector<Expect>& reads)
{
    (void)t;
    for (const Expect& e : reads) {
        EXPECT_EQ(PciFixtureAccess::ConfigRead(e.bdf, e.offset), e.value) << std::hex << e.bdf << " " << e.offset;
        EXPECT_EQ(PciFixtureAccess::WindowRead(e.bdf, e.offset), e.value) << std::hex << e.bdf << " " << e.offset;
    }
    // Bit 31 clear: nothing is addressed.
    PciFixtureAccess::Out(0xCF8, 0x00000000);
    EXPECT_EQ(PciFixtureAccess::In(0xCFC), 0xFFFFFFFFu);
    EXPECT_EQ(PciFixtureAccess::In(0xCF8), 0u);
    // A byte of the data port addresses its byte of the register.
    PciFixtureAccess::Out(0xCF8, 0x80000008);
    EXPECT_EQ(PciFixtureAccess::In(0xCFE, 1), 0x00u);
    EXPECT_EQ(PciFixtureAccess::In(0xCFF, 1), 0x06u);
    EXPECT_EQ(PciFixtureAccess::In(0xCF8), 0x80000008u);
    (void)chipset;
}

TEST_F(PciBus, TheGuestEnumeratesThe965ChipsetThroughPortsAndWindow)
{
    StartBoard({.chipset = 965});
    EnumerateAndCheck(this, 965,
                      {{kHost, 0, 0x29A08086}, {kHost, 8, 0x06000002}, {kHost, 0xE0, 64}, {kPort, 0, 0x29818086},
                       {kPort, 8, 0x06040102}, {kPort, 0x18, 0x00010100}, {kHub, 0, 0x244E8086},
                       {kHub, 8, 0x060400F2}, {kHub, 0x54, 0x04001BE7}, {kNetBus, 0, 0x00221011},
                       {kNetBus, 0x3C, 0x00000100}, {kNetBus, 0x18, 0x00020200}, {kPort, 0xA0, 0x01410010},
                       {PciBdf(0, 2, 0), 0, 0xFFFFFFFF}, {PciBdf(3, 0, 0), 0, 0xFFFFFFFF}});
}

TEST_F(PciBus, TheGuestEnumeratesThe815ChipsetThroughPortsAndWindow)
{
    StartBoard({.chipset = 815});
    EnumerateAndCheck(this, 815,
                      {{kHost, 0, 0x11308086}, {kHost, 8, 0x06000004}, {kHost, 0x10, 0xC0000008},
                       {kHost, 0x58, 0x11111000}, {kPort, 0, 0x11318086}, {kPort, 8, 0x06040004},
                       {kPort, 0x3C, 0x00080000}, {kHub, 8, 0x06040005}, {kHub, 0x40, 0x20202800},
                       {kNetBus, 0, 0xFFFFFFFF}});
}

// The window's function is bus << 20 | device << 15 | function << 12 from
// its base; the offset within the page is the register.
TEST_F(PciBus, TheWindowAddressesFunctionsByPage)
{
    StartBoard({.window = 1});
    const auto read = [](uint32_t page, uint32_t offset, uint32_t size = 4) {
        return PhysRead(PCI_WINDOW_BASE + (uint64_t)page * 0x1000 + offset, size);
    };
    EXPECT_EQ(read(8, 0), 0x29818086u);
    EXPECT_EQ(read(0xF0, 0), 0x244E8086u);
    // Offsets above 0xFF reach only through the window.
    EXPECT_EQ(read(8, 0x100), 0x14010002u);
    EXPECT_EQ(read(1, 0), 0xFFFFFFFFu);
    EXPECT_EQ(read(0xFFF, 0), 0xFFFFFFFFu) << "the window's last function";
    EXPECT_EQ(read(0, 2, 2), 0x29A0u);
    // A wider access is served as the dwords it covers.
    uint64_t wide = 0;
    PhyMemRead(PCI_WINDOW_BASE, 8, &wide);
    EXPECT_EQ(wide, (uint64_t)PciConfigRead(kHost, 4) << 32 | 0x29A08086u);
}

// An access that crosses a function's 4 KB reaches each function with its
// own bytes, never the bytes behind the first one's space.
TEST_F(PciBus, AWindowAccessAcrossTwoFunctionsIsCutBetweenThem)
{
    StartBoard({.window = 1});
    PCIDevice_t* host = PciFindDevice(kHost);
    const uint64_t end = PCI_WINDOW_BASE + 0xFFE;
    EXPECT_EQ(PhysRead(end), 0xFFFF0000u | host->ConfSpace[0xFFF] << 8 | host->ConfSpace[0xFFE])
        << "00:00.1 is absent";
    PhysWrite(end, 0x12345678);
    EXPECT_EQ(host->ROmsk[0xFFE], 0xFF);
    EXPECT_EQ(host->ConfSpace[0xFFE], 0) << "read-only";
    EXPECT_EQ(PhysRead(PCI_WINDOW_BASE + 0xFFC), 0u);
}

// Registration: a BDF already taken is refused and the first function
// keeps its record and hooks; a pin takes its routing row (line, IOAPIC
// pin, a level source); without a row, or on a full bus, nothing registers
// and the logs say why.
TEST_F(PciBus, RegistrationRoutesPinsAndRefusesWhatItCannotHold)
{
    StartBoard({});
    const uint32_t before = g_PciBus.DevicesCounter;
    TestPciDevice d;
    ASSERT_TRUE(d.Register(kTest, 1));
    EXPECT_EQ(g_PciBus.DevicesCounter, before + 1);
    EXPECT_EQ(ConfigRead(kTest, 0x3C), 0x00000105u);
    EXPECT_EQ(d.irq.PicInt, 5u);
    EXPECT_EQ(d.irq.ApicInt, 10u);
    EXPECT_EQ(d.irq.uLevelFlag, DEVIRQ_LEVEL);
    EXPECT_NE(d.irq.PicMask, 0u);
    EXPECT_EQ(ConfigRead(kTest, PCI_SUBSYSTEM_VENDOR), 0x04001BE7u);
    PCIDevice_t* first = d.dev;
    const uint32_t self = first->Self;
    const PciDeviceOps ops = first->Ops;
    LogCapture log;
    EXPECT_EQ(PCIeDeviceOn(nullptr, kTest, 0, nullptr), nullptr);
    EXPECT_TRUE(log.Contains("PCIeDeviceOn: [0:6:0] is taken already: refused")) << log.Text();
    EXPECT_EQ(PciFindDevice(kTest), first);
    EXPECT_EQ(first->Self, self);
    EXPECT_EQ(first->Ops.ResourceChanged, ops.ResourceChanged) << "the first function keeps its hooks";
    EXPECT_EQ(first->IrqInfo, &d.irq);
    EXPECT_EQ(g_PciBus.DevicesCounter, before + 1);

    DevIrqInfo irq{};
    DevIrqInitSource(&irq, 0, "x");
    EXPECT_EQ(PCIeDeviceOn(nullptr, PciBdf(0, 4, 0), 1, &irq), nullptr);
    EXPECT_TRUE(log.Contains("Can't find IRQ routing information for dev [0:4:0]"));
    EXPECT_EQ(PciFindDevice(PciBdf(0, 4, 0)), nullptr);
    EXPECT_EQ(g_PciBus.DevicesCounter, before + 1);

    while (g_PciBus.DevicesCounter < PCI_MAX_DEVICES)
        ASSERT_NE(PCIeDeviceOn(nullptr, PciBdf(4, g_PciBus.DevicesCounter, 0), 0, nullptr), nullptr);
    EXPECT_EQ(PCIeDeviceOn(nullptr, PciBdf(5, 1, 2), 0, nullptr), nullptr);
    EXPECT_TRUE(log.Contains("Too many devices on bus (32) when registering device (0x50a00)"));
    EXPECT_TRUE(log.Contains("Error plugging PCI device [5:1:2] in"));
    EXPECT_EQ(PCIeDeviceOn(nullptr, PciBdf(16, 0, 0), 0, nullptr), nullptr);
}

// The command register: decode changes produce their events in order,
// compared with the stored bits before the masked store; the status half of
// a dword write is ignored; status bits are write-one-to-clear where
// writable; bytes 5 and 7 reach the hook only.
TEST_F(PciBus, CommandAndStatusFollowTheCommonRule)
{
    StartBoard({});
    TestPciDevice d;
    ASSERT_TRUE(d.Register(kTest));
    PciConfSet(d.dev, PCI_STATUS, 0x0910, 2);
    PciConfSet(d.dev, PCI_ROM_BAR, 0x1, 4);
    ConfigWrite(kTest, PCI_COMMAND, 0xFFFF0003);
    const std::vector<std::string> events = {"16:1", "17:1", "19:1", "write:4:4"};
    EXPECT_EQ(d.calls, events);
    EXPECT_EQ(ConfigRead(kTest, PCI_COMMAND), 0x09100003u);
    d.calls.clear();
    ConfigWrite(kTest, PCI_STATUS, 0x0110, 2);
    EXPECT_EQ(ConfigRead(kTest, PCI_STATUS, 2), 0x0810u);
    ConfigWrite(kTest, 5, 0x01, 1);
    ConfigWrite(kTest, 7, 0xFF, 1);
    const std::vector<std::string> rest = {"write:6:2", "write:5:1", "write:7:1"};
    EXPECT_EQ(d.calls, rest);
    EXPECT_EQ(ConfigRead(kTest, PCI_COMMAND), 0x08100003u);

    // A read-only command bit is compared as it will read: a device whose
    // I/O decode bit reads 0 is never told that I/O decoding is on, while
    // a writable bit in the same write still notifies.
    PciMaskSet(d.dev, PCI_COMMAND, 0xF881, 2);
    PciConfSet(d.dev, PCI_COMMAND, 0x0002, 2);
    d.calls.clear();
    ConfigWrite(kTest, PCI_COMMAND, 0x0003, 2);
    ConfigWrite(kTest, PCI_COMMAND, 0x0001, 2);
    const std::vector<std::string> masked = {"write:4:2", "17:0", "19:0", "write:4:2"};
    EXPECT_EQ(d.calls, masked);
    EXPECT_EQ(ConfigRead(kTest, PCI_COMMAND, 2), 0x0000u);

    // Without a hook, cache line size and latency keep their values; the
    // interrupt line is the registry's.
    TestPciDevice plain;
    ASSERT_TRUE(plain.Register(PciBdf(0, 7, 0), 0, false));
    ConfigWrite(PciBdf(0, 7, 0), 0x0C, 0xFFFF);
    EXPECT_EQ(ConfigRead(PciBdf(0, 7, 0), 0x0C), 0u);
    ConfigWrite(PciBdf(0, 7, 0), PCI_INTERRUPT_LINE, 0x0B, 1);
    EXPECT_EQ(ConfigRead(PciBdf(0, 7, 0), PCI_INTERRUPT_LINE, 1), 0x0Bu);
}

TEST_F(PciBus, TheRoutingTableAnswersByBusDeviceAndPin)
{
    struct Row {
        uint32_t bus, device, pin, pic, apic;
    };
    const Row rows[] = {
        {0, 31, 3, 9, 18}, {1, 5, 3, 5, 10}, {2, 7, 1, 5, 20}, {0, 2, 1, 10, 21}, {0, 14, 2, 11, 22},
        {1, 1, 3, 5, 23},  {1, 3, 3, 5, 11}, {1, 10, 4, 10, 21}, {3, 0, 4, 11, 19}, {0, 29, 2, 9, 17},
    };
    for (const Row& r : rows) {
        const PciIrqRoute* route = pci_find_irq_route(r.bus, r.device, r.pin);
        ASSERT_NE(route, nullptr) << r.bus << ":" << r.device << ":" << r.pin;
        EXPECT_EQ(route->uPicIrq, r.pic);
        EXPECT_EQ(route->uApicPin, r.apic);
    }
    EXPECT_EQ(pci_find_irq_route(0, 31, 5), nullptr);
    EXPECT_EQ(pci_find_irq_route(0, 14, 1), nullptr);
    EXPECT_EQ(pci_find_irq_route(2, 16, 1), nullptr);
}

// The bridges' and host bridge's own write rules, 965 class.
TEST_F(PciBus, The965FunctionsApplyTheirWriteRules)
{
    StartBoard({.chipset = 965});
    LogCapture log;
    ConfigWrite(kPort, 0x19, 0x07, 1);
    EXPECT_TRUE(log.Contains("00:01:00 Secondary bus number change 0x1 -> 0x7"));
    EXPECT_EQ(ConfigRead(kPort, 0x18), 0x00010700u);
    // Interrupt line and pin of a bridge become 0.
    ConfigWrite(kNetBus, PCI_INTERRUPT_LINE, 0xFFFF, 2);
    EXPECT_EQ(ConfigRead(kNetBus, PCI_INTERRUPT_LINE), 0u);
    // The host bridge ignores what the registry did not interpret.
    ConfigWrite(kHost, 0x0C, 0xFFFFFFFF);
    EXPECT_EQ(ConfigRead(kHost, 0x0C), 0u);
    ConfigWrite(kHost, 0x54, 0xFFFFFFFF);
    EXPECT_EQ(ConfigRead(kHost, 0x54), 0xFFFF03DBu);
    // Its register window reads zeros while bit 0 of 0x40 places it.
    const uint64_t window = 0xFED10000;
    EXPECT_EQ(PhysRead(window), 0xFFFFFFFFu);
    ConfigWrite(kHost, 0x40, uint32_t(window) | 1);
    EXPECT_EQ(PhysRead(window), 0u);
    ConfigWrite(kHost, 0x40, 0);
    EXPECT_EQ(PhysRead(window), 0xFFFFFFFFu);
}

TEST_F(PciBus, WithPassThroughTheRootPortHasNoExpressCapability)
{
    StartBoard({.chipset = 965, .passThrough = 1});
    EXPECT_EQ(ConfigRead(kPort, 0x90), 0x0000A005u);
    for (uint32_t offset : {0xA0u, 0xB8u, 0x100u, 0x218u})
        EXPECT_EQ(WindowRead(kPort, offset), 0u) << std::hex << offset;
}

// The 815 class: the host bridge's fixed window BAR, its command rule, the
// SMRAM control lock, the fixed registers at 0x59-0x5F, and the AGP
// bridge's forced bus numbers and VGA enable.
TEST_F(PciBus, The815FunctionsApplyTheirWriteRules)
{
    StartBoard({.chipset = 815});
    ConfigWrite(kHost, 0x10, 0x12345678);
    EXPECT_EQ(ConfigRead(kHost, 0x10), 0x10000008u);
    ConfigWrite(kHost, PCI_COMMAND, 0xFFFF);
    EXPECT_EQ(ConfigRead(kHost, PCI_COMMAND), 0x00900106u);
    ConfigWrite(kHost, 0x70, 0x05, 1);
    EXPECT_EQ(ConfigRead(kHost, 0x70, 1), 0x04u);
    ConfigWrite(kHost, 0x70, 0x06, 1);
    EXPECT_EQ(ConfigRead(kHost, 0x70, 1), 0x06u);
    ConfigWrite(kHost, 0x70, 0x08, 1);
    EXPECT_EQ(ConfigRead(kHost, 0x70, 1), 0x06u);
    for (uint32_t offset = 0x59; offset <= 0x5F; offset++)
        ConfigWrite(kHost, offset, 0xFF, 1);
    ConfigWrite(kHost, 0x5C, 0xFFFFFFFF);
    WindowWrite(kHost, 0x5A, 0xFFFF, 2);
    EXPECT_EQ(ConfigRead(kHost, 0x58), 0x11111000u);
    EXPECT_EQ(ConfigRead(kHost, 0x5C), 0u);
    ConfigWrite(kPort, 0x18, 0x00FFFFFF);
    EXPECT_EQ(ConfigRead(kPort, 0x18) & 0xFFFF, 0x0100u);
    ConfigWrite(kPort, 0x3C, 0);
    EXPECT_EQ(ConfigRead(kPort, 0x3C), 0x00080000u);
}

// A machine reset: a function stops decoding (told through its events) and
// loses its BARs, error status and MSI enable; the chipset's host window,
// SMRAM control, bridge bus numbers and windows and the interrupt routing go
// back to their start-up values. The interrupt line keeps what was written.
class PciMachineReset : public PciFixture, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PciMachineReset, ReturnsEveryFunctionAndTheChipsetToTheirStartUpValues)
{
    constexpr uint32_t kLpc = PciBdf(0, 0x1F, 0);
    const uint32_t chipset = GetParam();
    StartBoard({.chipset = chipset});
    TestPciDevice d;
    ASSERT_TRUE(d.Register(kTest, 1));
    auto behindVgaWindow = [] {
        const PhyMemRange* r = PhyMemFindRange(0xA0);
        return std::pair<uint32_t, uint64_t>(r->uType, r->uSwapStart);
    };
    const auto windowAtStart = behindVgaWindow();
    std::vector<std::vector<uint8_t>> fresh;
    for (uint32_t i = 0; PCIDevice_t* dev = PciDeviceAt(i); i++)
        fresh.emplace_back(dev->ConfSpace, dev->ConfSpace + PCI_CONF_SPACE_SIZE);

    ConfigWrite(kTest, PCI_BAR0, 0xFEB00000);
    ConfigWrite(kTest, 0x20, 0xC001);
    ConfigWrite(kTest, PCI_ROM_BAR, 0xFEB10001);
    ConfigWrite(kTest, PCI_COMMAND, 0x0007);
    ConfigWrite(kTest, PCI_INTERRUPT_LINE, 0x0B, 1);
    PciConfSet(d.dev, PCI_STATUS, 0x0900, 2);   // errors the function recorded
    EXPECT_EQ(PhysRead(0xFEB00000), 0xA5A5A5A5u);
    EXPECT_EQ(In(0xC000), 0x5A5A5A5Au);
    ConfigWrite(kPort, 0x18, 0x00070700);
    ConfigWrite(kPort, 0x20, 0xFEA0FE80);
    ConfigWrite(kLpc, 0x60, 0x0B0B0B0B);
    const uint64_t window = 0xFED10000;
    if (chipset == 965)
        ConfigWrite(kHost, 0x40, uint32_t(window) | 1);
    else
        ConfigWrite(kHost, 0x70, 0x06, 1);    // RAM behind the VGA window, locked
    Out(0xCF8, 0x80000000 | kTest);
    d.calls.clear();

    // A machine's rows have all started before a reset; of those the
    // fixture leaves out, the embedded controller's hook needs its start
    // (the battery lock it shares with the host).
    EcInit();
    DevicesMachineReset();

    // Decoding and bus mastering go off first; the BARs then move with
    // nothing enabled.
    std::vector<std::string> events;
    for (const std::string& call : d.calls)
        if (call.rfind("write:", 0) != 0)
            events.push_back(call);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4),
              (std::vector<std::string>{"16:0", "17:0", "19:0", "18:0"}));
    for (const std::string& e : events)
        EXPECT_EQ(e.back(), '0') << e;
    EXPECT_EQ(PhysRead(0xFEB00000), 0xFFFFFFFFu);
    EXPECT_EQ(In(0xC000), 0xFFFFFFFFu);
    EXPECT_EQ(In(0xCF8), 0u);
    if (chipset == 965)
        EXPECT_EQ(PhysRead(window), 0xFFFFFFFFu);
    EXPECT_EQ(behindVgaWindow(), windowAtStart);
    for (uint32_t i = 0; PCIDevice_t* dev = PciDeviceAt(i); i++) {
        std::vector<uint8_t> expected = fresh[i];
        if (dev == d.dev)
            expected[PCI_INTERRUPT_LINE] = 0x0B;
        for (uint32_t offset = 0; offset < PCI_CONF_SPACE_SIZE; offset++)
            ASSERT_EQ(dev->ConfSpace[offset], expected[offset])
                << std::hex << "function " << dev->Address << " offset " << offset;
    }
    // The 815's SMRAM control is writable again.
    if (chipset == 815) {
        ConfigWrite(kHost, 0x70, 0x04, 1);
        EXPECT_EQ(ConfigRead(kHost, 0x70, 1), 0x04u);
    }
}

INSTANTIATE_TEST_SUITE_P(Chipsets, PciMachineReset, ::testing::Values(965u, 815u));

// The 815's SMRAM control bits 2-3 decide what answers at 0xA0000: nothing,
// the guest RAM behind the VGA window, or the VGA window itself.
TEST_F(PciBus, The815SmramControlChoosesWhatLiesBehindTheVgaWindow)
{
    StartBoard({.chipset = 815});
    auto window = [] { return PhyMemFindRange(0xA0); };
    struct Case {
        uint8_t written, stored;
        enum { NOTHING, RAM, VGA } behind;
    };
    const Case cases[] = {
        {0x05, 0x04, Case::RAM},       // bit 0 never sticks
        {0x00, 0x00, Case::NOTHING},
        {0x08, 0x08, Case::VGA},
        {0x04, 0x04, Case::RAM},
        {0x0C, 0x0C, Case::VGA},
        {0x0A, 0x0A, Case::VGA},       // bits 1 and 3 set: from now on only bit 2 follows
        {0x0E, 0x0E, Case::VGA},
        {0x00, 0x0A, Case::VGA},
    };
    for (const Case& c : cases) {
        ConfigWrite(kHost, 0x70, c.written, 1);
        EXPECT_EQ(ConfigRead(kHost, 0x70, 1), c.stored) << std::hex << unsigned(c.written);
        switch (c.behind) {
        case Case::NOTHING: EXPECT_EQ(window(), &OutPhyMemRange) << std::hex << unsigned(c.written); break;
        case Case::RAM:
            ASSERT_NE(window(), &OutPhyMemRange);
            EXPECT_EQ(window()->uSwapStart, 0xA0u) << "the RAM of the same addresses";
            break;
        case Case::VGA:
            ASSERT_NE(window(), &OutPhyMemRange);
            EXPECT_EQ(window()->uType, uint32_t(PHY_MEM_TYPE_VGA));
            EXPECT_EQ(window()->uSwapStart, PHY_NO_SWAP) << "the VGA window's own range";
            break;
        }
    }
}

// The RAM behind the window keeps what the guest wrote while the VGA
// window hid it, and the lock holds once bit 1 is set without bit 3.
TEST_F(PciBus, The815SmramRamKeepsItsBytesAndTheLockHolds)
{
    StartBoard({.chipset = 815});
    ConfigWrite(kHost, 0x70, 0x04, 1);
    PhysWrite(0xA0000, 0x12345678);
    PhysWrite(0xBFFFC, 0x9ABCDEF0);
    ConfigWrite(kHost, 0x70, 0x08, 1);
    ConfigWrite(kHost, 0x70, 0x04, 1);
    EXPECT_EQ(PhysRead(0xA0000), 0x12345678u);
    EXPECT_EQ(PhysRead(0xBFFFC), 0x9ABCDEF0u);
    ConfigWrite(kHost, 0x70, 0x06, 1);                  // locked with RAM open
    ConfigWrite(kHost, 0x70, 0x08, 1);
    EXPECT_EQ(ConfigRead(kHost, 0x70, 1), 0x06u);
    EXPECT_EQ(PhysRead(0xA0000), 0x12345678u) << "a refused write maps nothing new";
}

// Port 0xCF9: only bits 1-3 are kept; a reset asks the host.
TEST_F(PciBus, TheResetControlPortKeepsItsBits)
{
    StartBoard({});
    LogCapture log;
    Out(0xCF9, 0xF2, 1);
    EXPECT_EQ(In(0xCF9, 1), 0x02u);
    EXPECT_FALSE(log.Contains("PANIC@114"));
    Out(0xCF9, 0x04, 1);
    EXPECT_EQ(In(0xCF9, 1), 0x04u);
    EXPECT_FALSE(log.Contains("PANIC@114"));
    Out(0xCF9, 0x06, 1);
    EXPECT_TRUE(log.Contains("PANIC@114.2"));
    EXPECT_TRUE(log.Contains("SystemReset by PCI"));
}

// A seeded random sequence of configuration accesses of every size through
// the ports and the window, over the chipset's functions and a test
// device, BARs and decode bits among them (its windows land on guest RAM,
// on other windows or beyond the address space now and then): no
// function's identity changes and the bus keeps its functions.
void RandomConfigurationAccesses(PciBus* t, uint32_t seed)
{
    TestPciDevice d;
    ASSERT_TRUE(d.Register(kTest, 1));
    const uint32_t count = g_PciBus.DevicesCounter;
    std::vector<uint32_t> bdfs, ids;
    for (uint32_t i = 0; i < count; i++) {
        bdfs.push_back(PciDeviceAt(i)->Address);
        ids.push_back(PciFixtureAccess::WindowRead(bdfs.back(), 0));
    }
    bdfs.push_back(PciBdf(0, 9, 0));
    std::mt19937 rng(seed);
    const uint32_t sizes[] = {1, 2, 4};
    for (uint32_t step = 0; step < 20000; step++) {
        const uint32_t bdf = bdfs[rng() % bdfs.size()];
        const uint32_t size = sizes[rng() % 3];
        const bool window = rng() & 1;
        uint32_t offset = rng() % 3 == 0 ? 0x10 + rng() % 0x24 : rng() % (window ? 0x1000 : 0x100);
        offset &= ~(size - 1);
        const uint32_t value = rng() % 4 == 0 ? 0xFFFFFFFF : rng();
        if (rng() % 2) {
            if (window)
                PciFixtureAccess::WindowWrite(bdf, offset, value, size);
            else
                PciFixtureAccess::ConfigWrite(bdf, offset, value, size);
        } else {
            window ? PciFixtureAccess::WindowRead(bdf, offset, size) : PciFixtureAccess::ConfigRead(bdf, offset, size);
        }
        if (rng() % 64 == 0)
            PciFixtureAccess::Out(0xCF8, rng());
    }
    (void)t;
    EXPECT_EQ(g_PciBus.DevicesCounter, count);
    for (uint32_t i = 0; i < count; i++)
        EXPECT_EQ(PciFixtureAccess::WindowRead(bdfs[i], 0), ids[i]) << std::hex << bdfs[i];
}

TEST_F(PciBus, ARandomSequenceOfConfigurationAccessesRunsCleanOn965)
{
    StartBoard({.chipset = 965});
    RandomConfigurationAccesses(this, 0x5EED0965);
}

TEST_F(PciBus, ARandomSequenceOfConfigurationAccessesRunsCleanOn815)
{
    StartBoard({.chipset = 815});
    RandomConfigurationAccesses(this, 0x5EED0815);
}

} // namespace
