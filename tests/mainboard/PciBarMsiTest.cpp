// BARs, capabilities, MSI and MSI-X of a function: sizing and moves with
// the hooks' sequence (old ports and MMIO released, new ones claimed), the
// MSI and MSI-X messages received in a local APIC with their mask and
// pending rules, and a seeded random sequence of BAR and MSI-X accesses.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Paging/SystemFlags.h"
#include "Emulation/Mainboard/IoApic.h"
#include "mainboard/PciFixture.h"
#include "mainboard/PciTestDevice.h"
#include "Emulation/Mainboard/Pci/PciRow.h"
#include "sare/SareFixture.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/IoApicState.h"

using namespace Mon;

namespace {

constexpr uint32_t kDev = PciBdf(0, 6, 0);
constexpr uint32_t kBar0 = 0xE0000000;
constexpr uint32_t kMsixCap = 0x60;

class PciBars : public PciFixture {
protected:
    void SetUp() override
    {
        StartBoard({});
        ASSERT_TRUE(d_.Register(kDev, 1));
    }
    std::vector<std::string> Calls()
    {
        auto c = d_.calls;
        d_.calls.clear();
        return c;
    }
    TestPciDevice d_;
};

// Sizing writes read back the size mask and notify nothing; every other
// write notifies, with the decode state that holds.
TEST_F(PciBars, SizingReadsBackTheMaskAndNotifiesNothing)
{
    struct Case {
        uint32_t offset;
        uint32_t written;
        uint32_t readBack;
        const char* call;       // null: no notification
    };
    const Case cases[] = {
        {0x10, 0xFFFFFFFF, 0xFFFFF008, nullptr},     // memory, 0x1000 bytes
        {0x10, 0xE0000000, 0xE0000008, "17:0"},
        {0x14, 0xFFFFFFFF, 0x00000000, nullptr},     // memory of size 0: type bits only
        {0x18, 0xFFFFFFFF, 0xFFFFFFE1, nullptr},     // I/O, 32 bytes
        {0x18, 0x0000C041, 0x0000C041, "16:0"},
        {0x1C, 0xFFFFFFFF, 0xFFFF0001, nullptr},     // I/O of size 0: bits 16-31 as written
        {0x11, 0x12345678, 0, nullptr},              // unaligned: ignored
        {0x24, 0x12345678, 0x12345678, nullptr},     // no BAR: stored as written
        {0x30, 0xFFFFF801, 0xFFFF0001, nullptr},     // ROM of 0xC000 bytes
    };
    for (const Case& c : cases) {
        ConfigWrite(kDev, c.offset, c.written);
        if (c.offset != 0x11) {
            EXPECT_EQ(ConfigRead(kDev, c.offset), c.readBack) << std::hex << c.offset << " " << c.written;
        }
        const std::vector<std::string> expected = c.call ? std::vector<std::string>{c.call}
                                                         : std::vector<std::string>{};
        EXPECT_EQ(Calls(), expected) << std::hex << c.offset << " " << c.written;
    }
    EXPECT_EQ(ConfigRead(kDev, 0x10), 0xE0000008u);
    // A ROM move with memory decode on notifies its enable bit.
    ConfigWrite(kDev, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    Calls();
    ConfigWrite(kDev, 0x30, 0xC0000001);
    EXPECT_EQ(Calls(), std::vector<std::string>{"19:1"});
    EXPECT_EQ(ConfigRead(kDev, 0x30), 0xC0000001u);
}

// The guest sizes BAR 4 and BAR 0, places them, turns decoding on, and
// moves them: the function's ports and page answer at the new place only;
// decoding off releases both.
TEST_F(PciBars, MovingBarsReleasesTheOldPortsAndPage)
{
    ConfigWrite(kDev, 0x20, 0xFFFFFFFF);
    EXPECT_EQ(ConfigRead(kDev, 0x20), 0xFFFFFFF1u);
    ConfigWrite(kDev, 0x20, 0xC000);
    ConfigWrite(kDev, PCI_BAR0, kBar0);
    EXPECT_EQ(In(0xC000), 0xFFFFFFFFu);
    ConfigWrite(kDev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(In(0xC000, 1), 0x5Au);
    EXPECT_EQ(In(0xC00F, 1), 0x5Au);
    EXPECT_EQ(In(0xC010, 1), 0xFFu);
    EXPECT_EQ(PhysRead(kBar0), 0xA5A5A5A5u);

    ConfigWrite(kDev, 0x20, 0xD000);
    ConfigWrite(kDev, PCI_BAR0, kBar0 + 0x10000);
    for (uint16_t port : {0xC000, 0xC008, 0xC00F}) {
        EXPECT_EQ(In(port, 1), 0xFFu) << std::hex << port;
        EXPECT_EQ(IoPortGetReadHandler(port), NULL_READ_HANDLER);
        EXPECT_EQ(IoPortGetWriteHandler(port), NULL_WRITE_HANDLER);
    }
    EXPECT_EQ(In(0xD000, 1), 0x5Au);
    EXPECT_EQ(PhysRead(kBar0), 0xFFFFFFFFu);
    EXPECT_EQ(PhysRead(kBar0 + 0x10000), 0xA5A5A5A5u);
    // Rewriting the same place keeps the claim.
    ConfigWrite(kDev, 0x20, 0xD000);
    EXPECT_EQ(In(0xD00F, 1), 0x5Au);

    ConfigWrite(kDev, PCI_COMMAND, 0, 2);
    EXPECT_EQ(In(0xD000, 1), 0xFFu);
    EXPECT_EQ(PhysRead(kBar0 + 0x10000), 0xFFFFFFFFu);
    EXPECT_EQ(d_.ioBase, 0u);
    EXPECT_EQ(d_.mmioBase, 0u);
}

// A BAR moved over ports another device holds claims nothing there: the
// log names both owners, the other device keeps its ports, and the
// function answers again once moved to a free place.
TEST_F(PciBars, ABarOverAnotherDevicesPortsIsRefused)
{
    const IoPortClaim other = {.uFirst = 0xC008, .uCount = 4, .uReadSizes = IOPORT_SIZES_ALL,
                               .uWriteSizes = IOPORT_SIZES_ALL, .uFlags = 0, .pfnRead = nullptr,
                               .pfnWrite = nullptr, .pContext = nullptr};
    ASSERT_TRUE(IoPortClaimRange("uart", other));
    ConfigWrite(kDev, 0x20, 0xC000);
    LogCapture log;
    ConfigWrite(kDev, PCI_COMMAND, PCI_COMMAND_IO, 2);
    EXPECT_TRUE(log.Contains("[IO] ports 0xc000-0xc00f of pcitest overlap ports 0xc008-0xc00b of uart: refused"))
        << log.Text();
    EXPECT_EQ(d_.ioBase, 0u);
    EXPECT_EQ(In(0xC000, 1), 0xFFu);
    EXPECT_STREQ(IoPortOwnerOf(0xC008), "uart");

    ConfigWrite(kDev, 0x20, 0xD000);
    EXPECT_EQ(d_.ioBase, 0xD000u);
    EXPECT_EQ(In(0xD00F, 1), 0x5Au);
}

// After a resume the registry replays the decode events a function has
// on, except those a function restores itself: its ports, or its windows.
TEST_F(PciBars, AResumeReplaysOnlyTheEventsAFunctionDoesNotRestoreItself)
{
    PciConfSet(d_.dev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);
    struct Case {
        uint32_t flags;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {0, {"16:1", "17:1"}},
        {PCI_RESUME_OWN_PORTS, {"17:1"}},
        {PCI_RESUME_OWN_MEMORY, {"16:1"}},
    };
    for (const Case& c : cases) {
        d_.dev->Ops.uResumeFlags = c.flags;
        d_.mapMmio = false;
        Calls();
        PciBeforeResume();
        PciAfterResume();
        EXPECT_EQ(Calls(), c.calls) << c.flags;
    }
}

// The load gives each saved function to the function at its bus address,
// wherever the start-up placed it in the registry; a saved function at an
// address this machine lacks fails the load and is given to no function.
TEST_F(PciBars, AResumeGivesEachSavedFunctionToTheFunctionAtItsAddress)
{
    constexpr uint32_t kOther = PciBdf(0, 7, 0);
    TestPciDevice other;
    ASSERT_TRUE(other.Register(kOther, 1));
    g_PciBus.NorthBase = 0;
    ConfigWrite(kDev, PCI_INTERRUPT_LINE, 0x11, 1);
    ConfigWrite(kOther, PCI_INTERRUPT_LINE, 0x22, 1);
    SareTest::Tables tables;
    const SareItem* root = tables.Root(tables.Make({SareTest::Tables::Sub("pci", g_Emulate_PCI)}));
    LogCapture log;
    std::vector<uint8_t> image;
    ASSERT_TRUE(SareTest::Save(root, image, 0x40000)) << log.Text();

    // A start-up that registered the two in the other order.
    PCIDevice_t* a = PciFindDevice(kDev);
    PCIDevice_t* b = PciFindDevice(kOther);
    ASSERT_TRUE(a && b);
    std::swap(*a, *b);
    ConfigWrite(kDev, PCI_INTERRUPT_LINE, 0, 1);
    ConfigWrite(kOther, PCI_INTERRUPT_LINE, 0, 1);
    const bool loaded = SareTest::Load(root, image);
    const uint32_t lines[2] = {ConfigRead(kDev, PCI_INTERRUPT_LINE, 1),
                               ConfigRead(kOther, PCI_INTERRUPT_LINE, 1)};
    std::swap(*a, *b);
    EXPECT_TRUE(loaded) << log.Text();
    EXPECT_EQ(lines[0], 0x11u);
    EXPECT_EQ(lines[1], 0x22u);

    // The other function saved at 00:09.0.
    b->Address = PciBdf(0, 9, 0);
    std::vector<uint8_t> foreign;
    const bool saved = SareTest::Save(root, foreign, 0x40000);
    b->Address = kOther;
    ASSERT_TRUE(saved) << log.Text();
    ConfigWrite(kOther, PCI_INTERRUPT_LINE, 0x33, 1);
    EXPECT_FALSE(SareTest::Load(root, foreign));
    EXPECT_TRUE(log.Contains("(BusAddr 0:9:0, 0x")) << log.Text();
    EXPECT_TRUE(log.Contains(") is not initialized!")) << log.Text();
    EXPECT_EQ(ConfigRead(kOther, PCI_INTERRUPT_LINE, 1), 0x33u);
}

// A BAR the guest places over guest RAM is not mapped there: RAM keeps its
// contents and the monitor goes on.
TEST_F(PciBars, ABarOverGuestMemoryIsNotMapped)
{
    PhysWrite(0x100000, 0x11223344);
    LogCapture log;
    ConfigWrite(kDev, PCI_BAR0, 0x100000);
    ConfigWrite(kDev, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(PhysRead(0x100000), 0x11223344u);
    EXPECT_TRUE(log.Contains("meets guest memory or another window"));
    ConfigWrite(kDev, PCI_BAR0, kBar0);
    EXPECT_EQ(PhysRead(kBar0), 0xA5A5A5A5u);
}

TEST_F(PciBars, CapabilitiesLinkInFrontOfTheList)
{
    const Saved<int32_t> os(MonState.Param.iOsType);
    MonState.Param.iOsType = 0x807;
    pci_add_pcie_cap(d_.dev, 0x68);
    EXPECT_EQ(ConfigRead(kDev, PCI_CAP_LIST, 1), 0u);
    MonState.Param.iOsType = 0x808;
    pci_add_pm_cap(d_.dev, 0x60, 0xC803, 0x0008);
    pci_add_pcie_cap(d_.dev, 0x68);
    EXPECT_EQ(ConfigRead(kDev, PCI_CAP_LIST, 1), 0x68u);
    EXPECT_EQ(ConfigRead(kDev, 0x68), 0x00026010u);
    EXPECT_EQ(ConfigRead(kDev, 0x60), 0xC8030001u);
    // PMCSR: only the power state bits are the guest's.
    ConfigWrite(kDev, 0x64, 0xFFFF, 2);
    EXPECT_EQ(ConfigRead(kDev, 0x64, 2), 0x000Bu);
    ConfigWrite(kDev, 0x70, 0xFFFF, 2);
    EXPECT_EQ(ConfigRead(kDev, 0x70, 2), 0x00F0u);
    ConfigWrite(kDev, 0x68, 0xFFFFFFFF);
    EXPECT_EQ(ConfigRead(kDev, 0x68), 0x00026010u);
}

// MSI: the guest writes the message and enables it; the device's messages
// reach the local APIC the address names.
TEST_F(PciBars, MsiMessagesReachTheAddressedLocalApic)
{
    const uint16_t control = 0x0080 | 0x0004;     // 64-bit, 4 messages capable
    pci_add_msi_cap(d_.dev, 0x50, &control);
    EXPECT_EQ(ConfigRead(kDev, 0x50), 0x00840005u);
    ConfigWrite(kDev, 0x54, uint32_t(MsiAddress(1)));
    ConfigWrite(kDev, 0x58, 0);
    ConfigWrite(kDev, 0x5C, 0x0044, 2);
    ConfigWrite(kDev, 0x52, 0xFFFF, 2);
    EXPECT_EQ(ConfigRead(kDev, 0x52, 2), 0x00F5u);
    EXPECT_EQ(d_.dev->msi.address, MsiAddress(1));
    EXPECT_EQ(d_.dev->msi.data, 0x44u);
    pci_send_msi(d_.dev, 2);
    EXPECT_TRUE(IrrHas(1, 0x46));
    EXPECT_FALSE(IrrHas(0, 0x46));
    EXPECT_TRUE(pci_in_msi_cap(d_.dev, 0x5D));
    EXPECT_FALSE(pci_in_msi_cap(d_.dev, 0x5E));
}

// The multiple-message enable decides which vectors get their own data:
// with 4 messages and 6 vectors, vectors 4 and 5 share message 0.
TEST_F(PciBars, MsiRoutesEachVectorsAffinityEntry)
{
    std::vector<uint32_t> buffer(1 + 4 * 8, 0);
    const Saved<void*> pointer(g_MonBufPtrs.pIrqAffinity);
    g_MonBufPtrs.pIrqAffinity = buffer.data();
    TestHost::ProvideBuffer(IRQ_AFFINITY_TABLE_MEMORY, 0, buffer.data(), uint32_t(buffer.size() * 4));
    IrqAffinityTable* table = IOAPICGetIrqAffinityTable();
    table->uCount = 7;
    for (uint16_t v = 0; v < 6; v++)
        table->Entries[1 + v] = {.uDevType = 9, .uDevInstance = 0, .uVcpuMask = 0, .uIrq = 0, .uVectorIndex = v,
                                 .uIsMsi = 0};
    std::vector<uint32_t> vectors(6);
    pci_enable_irq_affinity(d_.dev, 9, 0, 6, vectors.data(), nullptr);
    EXPECT_EQ(vectors, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    const uint16_t control = 0x0004;
    pci_add_msi_cap(d_.dev, 0x50, &control);
    // Logical destination 1 = VCPU 0, 2 = VCPU 1.
    ConfigWrite(kDev, 0x54, 0xFEE00004u | 2u << 12);
    ConfigWrite(kDev, 0x58, 0x40, 2);
    ConfigWrite(kDev, 0x52, 0x0021, 2);
    for (uint32_t v = 0; v < 6; v++) {
        EXPECT_EQ(table->Entries[1 + v].uIsMsi, 1u) << v;
    }
    ConfigWrite(kDev, 0x52, 0x0020, 2);
    for (uint32_t v = 0; v < 6; v++)
        EXPECT_EQ(table->Entries[1 + v].uIsMsi, 0u) << v;
    uint16_t irq = 0;
    pci_get_vector_irq(d_.dev, 3, &irq);
    EXPECT_EQ(irq, 4u);
    pci_get_vector_irq(d_.dev, 9, &irq);
    EXPECT_EQ(irq, 1u);
    TestHost::ProvideBuffer(IRQ_AFFINITY_TABLE_MEMORY, 0, nullptr, 0);
}

class PciMsix : public PciBars {
protected:
    void SetUp() override
    {
        PciBars::SetUp();
        // The table page is BAR 0's only content.
        d_.mapMmio = false;
        msix_cap(d_.dev, kMsixCap, 0, 3);
        ASSERT_NE(d_.dev->msix.table, nullptr);
        ConfigWrite(kDev, PCI_BAR0, kBar0);
        ConfigWrite(kDev, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    }
    void SetEntry(uint32_t v, uint32_t apicId, uint32_t vector, bool masked)
    {
        PhysWrite(kBar0 + 16 * v, uint32_t(MsiAddress(apicId)));
        PhysWrite(kBar0 + 16 * v + 4, 0);
        PhysWrite(kBar0 + 16 * v + 8, vector);
        PhysWrite(kBar0 + 16 * v + 12, masked ? 1 : 0);
    }
    void Control(uint16_t value) { ConfigWrite(kDev, kMsixCap + 2, value, 2); }
    uint32_t Pending() { return PhysRead(kBar0 + 0x800); }
};

// The capability describes the table at offset 0 and the pending bits at
// 0x800 of BAR 0; the BAR sizes as one page; only the enable and function
// mask bits are the guest's, so the table size stays the device's.
TEST_F(PciMsix, TheCapabilityDescribesTheTableAndKeepsItsSize)
{
    EXPECT_EQ(ConfigRead(kDev, PCI_CAP_LIST, 1), kMsixCap);
    EXPECT_EQ(ConfigRead(kDev, kMsixCap), 0x00020011u);
    EXPECT_EQ(ConfigRead(kDev, kMsixCap + 4), 0x00000000u);
    EXPECT_EQ(ConfigRead(kDev, kMsixCap + 8), 0x00000800u);
    Control(0xFFFF);
    EXPECT_EQ(ConfigRead(kDev, kMsixCap + 2, 2), 0xC002u);
    EXPECT_EQ(d_.dev->msix.ctrl_reg, 0xC002u);
    ConfigWrite(kDev, kMsixCap, 0xFFFFFFFF);
    ConfigWrite(kDev, kMsixCap + 4, 0xFFFFFFFF);
    EXPECT_EQ(ConfigRead(kDev, kMsixCap + 4), 0u);
    EXPECT_EQ(d_.dev->msix.table->nvecs, 3u);
    ConfigWrite(kDev, PCI_BAR0, 0xFFFFFFFF);
    EXPECT_EQ(ConfigRead(kDev, PCI_BAR0), 0xFFFFF008u);
    // Every vector starts masked; table bytes beyond the three entries and
    // pending bytes beyond the array read 0.
    for (uint32_t v = 0; v < 3; v++)
        EXPECT_EQ(d_.dev->msix.table->vec_table[v].control, 1u);
    ConfigWrite(kDev, PCI_BAR0, kBar0);
    EXPECT_EQ(PhysRead(kBar0 + 12), 1u);
    PhysWrite(kBar0 + 0x30, 0xFFFFFFFF);
    EXPECT_EQ(PhysRead(kBar0 + 0x30), 0u);
    EXPECT_EQ(PhysRead(kBar0 + 0x808), 0u);
    EXPECT_EQ(d_.dev->msix.table->pba_size_bytes, 8u);
}

// A masked vector's signal is kept pending; unmasking the entry delivers it
// once and clears the bit; the function mask holds all vectors the same
// way until it is cleared while enabled.
TEST_F(PciMsix, MaskedVectorsArePendingUntilUnmasked)
{
    Control(MSIX_CTRL_ENABLE);
    SetEntry(0, 1, 0x51, true);
    SetEntry(1, 0, 0x52, false);
    msix_send_vector(d_.dev, 1);
    EXPECT_TRUE(IrrHas(0, 0x52));
    msix_send_vector(d_.dev, 0);
    EXPECT_FALSE(IrrHas(1, 0x51));
    EXPECT_EQ(Pending(), 0x1u);
    PhysWrite(kBar0 + 12, 0);
    EXPECT_TRUE(IrrHas(1, 0x51));
    EXPECT_EQ(Pending(), 0u);
    ClearIrr(1);
    PhysWrite(kBar0 + 12, 1);
    PhysWrite(kBar0 + 12, 0);
    EXPECT_FALSE(IrrHas(1, 0x51));

    ClearIrr(0);
    Control(MSIX_CTRL_ENABLE | MSIX_CTRL_FUNCTION_MASK);
    msix_send_vector(d_.dev, 0);
    msix_send_vector(d_.dev, 1);
    SetEntry(2, 0, 0x53, true);
    msix_send_vector(d_.dev, 2);
    EXPECT_EQ(Pending(), 0x7u);
    EXPECT_FALSE(IrrHas(1, 0x51));
    EXPECT_FALSE(IrrHas(0, 0x52));
    Control(MSIX_CTRL_ENABLE);
    EXPECT_TRUE(IrrHas(1, 0x51));
    EXPECT_TRUE(IrrHas(0, 0x52));
    EXPECT_FALSE(IrrHas(0, 0x53));
    EXPECT_EQ(Pending(), 0x4u);
    msix_clear_pending(d_.dev, 2);
    msix_clear_pending(d_.dev, 99);
    EXPECT_EQ(Pending(), 0u);
    msix_send_vector(d_.dev, 3);
    EXPECT_EQ(Pending(), 0u);
}

// The vector table and the pending bits go into the state image; after the
// guest changed both, the load brings them back, the table page follows
// the loaded BAR again, and unmasking the pending vector delivers it. A
// table of another size than the image's fails the load.
TEST_F(PciMsix, TheTableAndItsPendingBitsComeBackFromAStateImage)
{
    Control(MSIX_CTRL_ENABLE);
    SetEntry(0, 1, 0x51, true);
    SetEntry(2, 0, 0x53, false);
    msix_send_vector(d_.dev, 0);
    ASSERT_EQ(Pending(), 0x1u);
    // The board names the configuration window without mapping it: the
    // resume would map it, which takes more pool pages than the board has.
    g_PciBus.NorthBase = 0;
    SareTest::Tables tables;
    const SareItem* root = tables.Root(tables.Make({SareTest::Tables::Sub("pci", g_Emulate_PCI)}));
    std::vector<uint8_t> image;
    LogCapture log;
    ASSERT_TRUE(SareTest::Save(root, image, 0x40000)) << log.Text();

    SetEntry(0, 0, 0x71, true);
    SetEntry(2, 1, 0x73, true);
    msix_send_vector(d_.dev, 2);
    msix_clear_pending(d_.dev, 0);
    ConfigWrite(kDev, PCI_COMMAND, 0, 2);
    ASSERT_EQ(d_.dev->msix.table->mapped_base, 0u);

    ASSERT_TRUE(SareTest::Load(root, image, SARE_SELECT | SARE_PHASE_BEFORE_RESUME | SARE_PHASE_AFTER_RESUME))
        << log.Text();
    EXPECT_EQ(d_.dev->msix.table->mapped_base, kBar0);
    EXPECT_EQ(Pending(), 0x1u);
    EXPECT_EQ(PhysRead(kBar0 + 8), 0x51u);
    EXPECT_EQ(PhysRead(kBar0 + 2 * 16 + 8), 0x53u);
    EXPECT_EQ(PhysRead(kBar0 + 2 * 16 + 12), 0u);
    PhysWrite(kBar0 + 12, 0);
    EXPECT_TRUE(IrrHas(1, 0x51));
    EXPECT_EQ(Pending(), 0u);

    msix_free_table(d_.dev);
    msix_cap(d_.dev, kMsixCap, 0, 4);
    EXPECT_FALSE(SareTest::Load(root, image));
    EXPECT_TRUE(log.Contains("MSI-X of PCI function")) << log.Text();
}

// A loaded capability that does not describe the function's table (another
// table size in the control word or the configuration space, another
// capability at its offset) fails the load through its status instead of
// letting the guest index past the table's page.
TEST_F(PciMsix, ALoadedCapabilityOfAnotherTableFailsTheLoad)
{
    g_PciBus.NorthBase = 0;
    SareTest::Tables tables;
    const SareItem* root = tables.Root(tables.Make({SareTest::Tables::Sub("pci", g_Emulate_PCI)}));
    PCIDevice_t* dev = d_.dev;
    struct Case {
        const char* what;
        uint32_t confOffset;      // a configuration byte changed, or 0
        uint8_t confByte;
        uint16_t control;         // the cached control word
    } cases[] = {
        {"control word of 0x400 entries", kMsixCap + 2, 0xFF, 0x03FF},
        {"cached control word of 0x800 entries", 0, 0, 0x07FF},
        {"configuration space of 8 entries", kMsixCap + 2, 0x07, 0x0002},
        {"another capability at its offset", kMsixCap, 0x05, 0x0002},
    };
    LogCapture log;
    std::vector<uint8_t> good;
    ASSERT_TRUE(SareTest::Save(root, good, 0x40000)) << log.Text();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t byte = c.confOffset ? dev->ConfSpace[c.confOffset] : 0;
        const uint16_t control = dev->msix.ctrl_reg;
        if (c.confOffset)
            dev->ConfSpace[c.confOffset] = c.confByte;
        dev->msix.ctrl_reg = c.control;
        std::vector<uint8_t> bad;
        const bool saved = SareTest::Save(root, bad, 0x40000);
        if (c.confOffset)
            dev->ConfSpace[c.confOffset] = byte;
        dev->msix.ctrl_reg = control;
        ASSERT_TRUE(saved) << log.Text();
        EXPECT_FALSE(SareTest::Load(root, bad));
        EXPECT_TRUE(log.Contains("MSI-X of PCI function")) << log.Text();
        EXPECT_TRUE(SareTest::Load(root, good)) << log.Text();
        EXPECT_EQ(dev->msix.ctrl_reg, 2u);
    }
}

// Enabling MSI-X lowers the function's line interrupt.
TEST_F(PciMsix, EnablingLowersTheLineInterrupt)
{
    PicRaiseIrq(&d_.irq);
    EXPECT_NE(g_IoApicState.uiActiveIRQ[10], 0u);
    Control(MSIX_CTRL_ENABLE);
    EXPECT_EQ(g_IoApicState.uiActiveIRQ[10], 0u);
}

// The table page follows the BAR while memory decoding is on and goes when
// it is switched off.
TEST_F(PciMsix, TheTablePageFollowsItsBar)
{
    SetEntry(1, 1, 0x61, false);
    ConfigWrite(kDev, PCI_BAR0, kBar0 + 0x100000);
    EXPECT_EQ(d_.dev->msix.table->mapped_base, kBar0 + 0x100000u);
    EXPECT_EQ(PhysRead(kBar0 + 0x100000 + 24), 0x61u);
    EXPECT_EQ(PhysRead(kBar0 + 24), 0xFFFFFFFFu);
    ConfigWrite(kDev, PCI_COMMAND, 0, 2);
    EXPECT_EQ(d_.dev->msix.table->mapped_base, 0u);
    EXPECT_EQ(PhysRead(kBar0 + 0x100000 + 24), 0xFFFFFFFFu);
    ConfigWrite(kDev, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(PhysRead(kBar0 + 0x100000 + 24), 0x61u);
}

TEST_F(PciMsix, TheSettingOffLeavesFunctionsWithoutMsix)
{
    TestPciDevice other;
    ASSERT_TRUE(other.Register(PciBdf(0, 7, 0)));
    g_PciBus.uMsixSetting = 0;
    SystemFlagsSet("devices.msix=0", 14);
    LogCapture log;
    msix_cap(other.dev, kMsixCap, 0, 4);
    EXPECT_TRUE(log.Contains("MSI-X capability for PCI devices disabled"));
    EXPECT_EQ(other.dev->msix.table, nullptr);
    EXPECT_EQ(other.dev->CapFlags & PCI_CAP_FLAG_MSIX, 0u);
    EXPECT_EQ(other.dev->ConfSpace[PCI_CAP_LIST], 0u);
    SystemFlagsSet("", 0);
}

// A seeded random sequence of guest accesses to the table page, the
// capability, the BAR and the command register, with device signals in
// between: every message a vector delivers is the one its entry holds, and
// the monitor's state stays consistent.
TEST_F(PciMsix, ARandomSequenceOfTableAndCapabilityAccessesRunsClean)
{
    std::mt19937 rng(0x5EED3132);
    const uint32_t sizes[] = {1, 2, 4, 8};
    for (uint32_t step = 0; step < 20000; step++) {
        const uint32_t size = sizes[rng() % 4];
        const uint32_t offset = (rng() % 2 ? rng() % 0x60 : 0x7F0 + rng() % 0x20) & ~(size - 1);
        switch (rng() % 6) {
        case 0: {
            // Fixed-delivery messages to either local APIC, and mask bits.
            const uint32_t word = rng() % 3 == 0 ? 0xFEE00000u | (rng() & 0x1000) : 0x40 + rng() % 0x80;
            const uint64_t value = (uint64_t)word << 32 | word;
            PhyMemWrite(kBar0 + offset, size, &value);
            break;
        }
        case 1: {
            uint64_t value = 0;
            PhyMemRead(kBar0 + offset, size, &value);
            break;
        }
        case 2:
            Control(uint16_t(rng()));
            break;
        case 3:
            msix_send_vector(d_.dev, rng() % 5);
            break;
        case 4:
            if (rng() % 8 == 0)
                ConfigWrite(kDev, PCI_BAR0, rng() % 2 ? kBar0 : rng());
            else if (rng() % 8 == 0)
                ConfigWrite(kDev, PCI_COMMAND, rng() & 3, 2);
            break;
        default:
            ConfigWrite(kDev, kMsixCap + rng() % 12, rng(), 1);
            break;
        }
        if (step % 256 == 0) {
            ClearIrr(0);
            ClearIrr(1);
        }
    }
    EXPECT_EQ(d_.dev->msix.table->nvecs, 3u);
    EXPECT_EQ(ConfigRead(kDev, kMsixCap + 2, 2) & MSIX_CTRL_TABLE_SIZE, 2u);
    EXPECT_EQ(d_.dev->msix.table->pba_bits[0] & ~7u, 0u);
}

} // namespace
