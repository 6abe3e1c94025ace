// Host functions passed through to the guest: the guest functions built
// from the shared records, the configuration filter, the I/O ranges and
// memory windows that follow the guest's BARs, the DMA-mapping request,
// interrupt forwarding in its three modes and by MSI, the resets of the
// real function, the configuration replayed after resume and the legacy
// VGA ports, all against the host program's own pass-through device.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pic.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/VTd/VTdRow.h"
#include "sare/SareFixture.h"
#include "support/LogCapture.h"
#include "vtd/PassThroughMachine.h"
#include "Emulation/Mainboard/IoApicState.h"

using namespace Mon;
using Host::PassThroughDevice;
using Host::PassThroughPlace;

namespace {

constexpr uint32_t kBdf = PassThroughMachine::GuestBdf(0);

// Sets only the host position. Pin, class code, MSI and PCI Express keep the defaults of
// PassThroughPlace, and a test changes them on the result.
PassThroughPlace At(uint32_t bus, uint32_t device = 0, uint32_t function = 0)
{
    PassThroughPlace p;
    p.bus = bus;
    p.device = device;
    p.function = function;
    return p;
}

// Finds the IOAPIC pin that the device's interrupt maps to and tests only the device's own mask
// bit there, so another source holding the same pin does not count.
bool LineAsserted(uint32_t i)
{
    const DevIrqInfo& source = VTd.Int[i];
    return g_IoApicState.uiActiveIRQ[IOAPICPinOfIrq(source.ApicInt)] & source.ApicMask;
}

class PassThroughTest : public PassThroughMachine {};

// --- set-up -----------------------------------------------------------------

struct PlacesCase {
    const char* name;
    std::vector<PassThroughPlace> places;
    // Goes to Start as it is: -1 takes the number of devices the host really has, 0 describes
    // none.
    int32_t count;
    std::vector<uint32_t> present;       // guest functions with the device's ids
    std::vector<uint32_t> absent;
};

class PassThroughPlaces : public PassThroughMachine, public ::testing::WithParamInterface<PlacesCase> {};

// A present function answers offset 0 with the test device's ids, device 0x0100 above vendor
// 0xF0E1. An absent one reads as all ones, as an empty PCI slot does.
TEST_P(PassThroughPlaces, GuestFunctionsFollowTheRecords)
{
    places_ = GetParam().places;
    Start(GetParam().count);
    for (uint32_t bdf : GetParam().present)
        EXPECT_EQ(PciConfigRead(bdf, 0), 0x0100F0E1u) << std::hex << bdf;
    for (uint32_t bdf : GetParam().absent)
        EXPECT_EQ(PciConfigRead(bdf, 0), 0xFFFFFFFFu) << std::hex << bdf;
    EXPECT_LE(VTd.uDevices, VTD_MAX_DEVICES);
}

// One device on each of the host buses 2 to 13, two more than the tables hold.
std::vector<PassThroughPlace> TwelvePlaces()
{
    std::vector<PassThroughPlace> places;
    for (uint32_t i = 0; i < 12; i++)
        places.push_back(At(2 + i));
    return places;
}

// The guest's device number comes from the record's index, not from a count of slots. In the first
// case records 0 and 1 are functions of one host device and share 01:01, while record 2 stands at
// index + 1 = 3, so 01:02.0 stays empty.
INSTANTIATE_TEST_SUITE_P(
    Records, PassThroughPlaces,
    ::testing::Values(
        PlacesCase{"MultiFunctionStaysTogether", {At(2, 0, 0), At(2, 0, 1), At(3)}, -1,
                   {PciBdf(1, 1, 0), PciBdf(1, 1, 1), PciBdf(1, 3, 0)}, {PciBdf(1, 2, 0)}},
        PlacesCase{"NoDevices", {At(2)}, 0, {}, {PciBdf(1, 1, 0)}},
        // A host count beyond the ten-entry tables is cut to ten.
        PlacesCase{"CountBeyondTables", TwelvePlaces(), 12, {PciBdf(1, 1, 0), PciBdf(1, 10, 0)},
                   {PciBdf(1, 11, 0), PciBdf(1, 12, 0)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PassThroughTest, InterruptPinAndLineFollowTheClassAndTheRouting)
{
    // The three differ only in what decides the routing: a network class, the default class, and a
    // function with no interrupt pin.
    PassThroughPlace network = At(2), other = At(3), none = At(4);
    network.classCode = 0x020000;
    none.pin = 0;
    places_ = {network, other, none};
    Start();
    struct Row {
        uint32_t i, pin, line;
    };
    for (const Row& r : {Row{0, 3, 5}, Row{1, 4, 10}, Row{2, 0, 0}}) {
        EXPECT_EQ(PciConfigRead(GuestBdf(r.i), PCI_INTERRUPT_PIN, 1), r.pin) << r.i;
        EXPECT_EQ(PciConfigRead(GuestBdf(r.i), PCI_INTERRUPT_LINE, 1), r.line) << r.i;
    }
    EXPECT_EQ(VTd.Int[2].PicInt, 0u) << "no routing, no interrupt source";
    // The start-up turned bus mastering off on the real functions.
    EXPECT_EQ(HostConfig(0, PCI_COMMAND, 2), 0x0003u);
}

TEST_F(PassThroughTest, HiddenMsiKeepsTheChainAndTakesNoAccess)
{
    PassThroughPlace p = At(2);
    p.msi = false;
    places_ = {p};
    Start();
    const uint32_t msi = PassThroughDevice::kMsiCap;
    // Walks the capability list as a guest would: list pointer, power management, then the place
    // where MSI stood.
    EXPECT_EQ(PciConfigRead(kBdf, PCI_CAP_LIST, 1), PassThroughDevice::kPmCap);
    EXPECT_EQ(PciConfigRead(kBdf, PassThroughDevice::kPmCap + 1, 1), msi);
    // The low byte is the capability ID, the high byte the offset of the next one. A guest looking
    // for MSI wants ID 5 and finds 0xD7, yet the link still leads on to the PCI Express
    // capability, whose ID 0x10 is checked at the end.
    EXPECT_EQ(PciConfigRead(kBdf, msi, 2), 0xD7u | PassThroughDevice::kPcieCap << 8);
    EXPECT_EQ(PciConfigRead(kBdf, msi + 4), 0u);
    PciConfigWrite(kBdf, msi + 4, 0xFEE00000);
    EXPECT_EQ(PciConfigRead(kBdf, msi + 4), 0u);
    EXPECT_EQ(HostConfig(0, msi + 4), 0u) << "the real device is not written";
    EXPECT_EQ(PciConfigRead(kBdf, PassThroughDevice::kPcieCap, 1), 0x10u);
}

// --- the configuration filter -----------------------------------------------

TEST_F(PassThroughTest, CommandAndStatusShowTheGuestsOwnBits)
{
    Start();
    EXPECT_EQ(PciConfigRead(kBdf, 0x08), 0x11800001u) << "the real device's class";
    // Status is the upper half: 0x0010 says there is a capability list. The command 0x0003 is I/O
    // and memory decoding.
    EXPECT_EQ(PciConfigRead(kBdf, PCI_COMMAND), 0x00100003u);
    // Set by hand to play a held line. It adds status bit 3, so 0x0010 becomes 0x0018, although
    // the real device has raised nothing.
    VTd.bIntPending[0] = 1;
    EXPECT_EQ(PciConfigRead(kBdf, PCI_COMMAND), 0x00180003u) << "Interrupt Status while the line is held";
    EXPECT_EQ(PciConfigRead(kBdf, PCI_STATUS, 2), 0x0018u);
    VTd.bIntPending[0] = 0;

    // A word write of Interrupt Disable is the guest's alone.
    PciConfigWrite(kBdf, PCI_COMMAND, 0x0403, 2);
    EXPECT_EQ(PciConfigRead(kBdf, PCI_COMMAND, 2), 0x0403u);
    EXPECT_EQ(PciConfigRead(kBdf, PCI_COMMAND), 0x00100403u);
    EXPECT_EQ(HostConfig(0, PCI_COMMAND, 2), 0x0003u);
    // The device's own bit survives a word write and a byte write clears it.
    Device(0).Interrupt();
    EXPECT_EQ(HostConfig(0, PCI_COMMAND, 2), 0x0403u) << "the host masked the device";
    // The guest clears its own Interrupt Disable here while the host's mask is on. Passing the bit
    // through would unmask a device whose interrupt is not yet served.
    PciConfigWrite(kBdf, PCI_COMMAND, 0x0003, 2);
    EXPECT_EQ(HostConfig(0, PCI_COMMAND, 2), 0x0403u);
    EXPECT_EQ(PciConfigRead(kBdf, PCI_COMMAND, 2), 0x0003u);
    Device(0).Acknowledge();
    // Offset 5 is the upper command byte, where Interrupt Disable, bit 10 of the word, is bit 2.
    // The guest's copy is set and reads back as 0x04, while the same write clears the bit in the
    // real device: the two copies are independent.
    PciConfigWrite(kBdf, 5, 0x04, 1);
    EXPECT_EQ(PciConfigRead(kBdf, 5, 1), 0x04u);
    EXPECT_EQ(HostConfig(0, PCI_COMMAND, 2) & 0x400, 0u);
}

TEST_F(PassThroughTest, WritableBytesReachTheDeviceAndEmulatedOnesDoNot)
{
    LogCapture log;
    Start();
    // Device Control of the PCI Express capability, a register the guest may write through to the
    // device.
    const uint32_t control = PassThroughDevice::kPcieCap + 8;
    PciConfigWrite(kBdf, control, 0x0010, 2);
    EXPECT_EQ(HostConfig(0, control, 2), 0x0010u);
    EXPECT_EQ(PciConfigRead(kBdf, control, 2), 0x0010u);
    // Interrupt line: stored and logged; the pin cannot change.
    PciConfigWrite(kBdf, PCI_INTERRUPT_LINE, 10, 1);
    EXPECT_EQ(PciConfigRead(kBdf, PCI_INTERRUPT_LINE, 1), 10u);
    // The line number is the guest's bookkeeping. The real register keeps the host's value, since
    // the two systems route interrupts differently.
    EXPECT_EQ(HostConfig(0, PCI_INTERRUPT_LINE, 1), PassThroughDevice::kHostLine);
    EXPECT_TRUE(log.Contains("VTdWriteHandler(0)\tSet PIC IRQ=0xa"));
    PciConfigWrite(kBdf, PCI_INTERRUPT_PIN, 1, 1);
    EXPECT_EQ(PciConfigRead(kBdf, PCI_INTERRUPT_PIN, 1), 4u);
    // BAR and ROM registers stay with the emulation.
    PciConfigWrite(kBdf, PCI_BAR0, 0xC000);
    // Bit 0 marks an I/O BAR. The real one still holds the host's base, because the guest's 0xC000
    // decides only where the monitor installs ports.
    EXPECT_EQ(HostConfig(0, PCI_BAR0), kHostIoBase | 1u);
}

TEST_F(PassThroughTest, SilentDeviceIsAnsweredFromTheStoredBytes)
{
    LogCapture log;
    Start();
    // With the function off the host bus its configuration reads give all ones. The guest must
    // still see command 0x0003 and status 0x0010, and the failure shows only in the log.
    hostBus_.Place(2, 0, 0, nullptr);
    EXPECT_EQ(PciConfigRead(kBdf, PCI_COMMAND), 0x00100003u);
    EXPECT_TRUE(log.Contains("VTdReadHandler(0) Read PCI failed: 0xffffffff(4)!=0x3!"));
    EXPECT_TRUE(log.Contains("PANIC@105.11(0xffffffff(4),0x3)"));
}

// --- BARs, ROM and windows -----------------------------------------------------

TEST_F(PassThroughTest, IoBarFollowsTheGuest)
{
    Start();
    // The usual size probe: address bits that stay 0 give the size. In 0xFFFFFFE1 bits 1 to 4 are
    // clear and bit 0 is the I/O mark, so the range is 2 to the power 5, or 32 ports.
    PciConfigWrite(kBdf, PCI_BAR0, 0xFFFFFFFF);
    EXPECT_EQ(PciConfigRead(kBdf, PCI_BAR0), 0xFFFFFFE1u) << "32 ports";
    PlaceIoBar(kBdf, 0xC000);
    // The device's register at offset 0x10 reads 0xB0 and the one at 0x1F reads 0xBF, so the value
    // shows which offset an access reached.
    EXPECT_EQ(PortIn(0xC010, 1), 0xB0u);
    PortOut(0xC000, 0x12345678);
    EXPECT_EQ(PortIn(0xC000), 0x12345678u);
    // Moved with decoding on: the old ports must be given back and the new ones installed by this
    // single write.
    PciConfigWrite(kBdf, PCI_BAR0, 0xD000);
    EXPECT_EQ(PortIn(0xC010, 1), 0xFFu) << "the old ports went back";
    EXPECT_EQ(PortIn(0xD010, 1), 0xB0u);
    EXPECT_EQ(PortIn(0xD000), 0x12345678u);
    EXPECT_EQ(Entry(0).Bars[0].uGuestBase, 0xD000u);
    // The same base written again must not lose the ports; the last of the 32 is read to show the
    // whole range is there.
    PciConfigWrite(kBdf, PCI_BAR0, 0xD000);
    EXPECT_EQ(PortIn(0xD01F, 1), 0xBFu);
    PciConfigWrite(kBdf, PCI_COMMAND, 0, 2);
    EXPECT_EQ(PortIn(0xD010, 1), 0xFFu);
    // A base of 0 in the record means that nothing is installed. TearDown and the random sequence
    // rely on this too.
    EXPECT_EQ(Entry(0).Bars[0].uGuestBase, 0u);
}

TEST_F(PassThroughTest, MemoryDecodeMapsTheWindowsOfEveryDevice)
{
    places_ = {At(2), At(3)};
    Start();
    // The page records of the two devices' windows do not meet.
    const uint32_t pages = PassThroughDevice::kMemoryBytes / 4096, romPages = PassThroughDevice::kRomBytes / 4096;
    // The page records lie end to end: ROM of device 0, its memory BAR, ROM of device 1, its
    // memory BAR. Each offset is the sum of the page counts before it, so an overlap would let one
    // device's window overwrite the records of the other.
    EXPECT_EQ(VTd.uiRomOffset[0], 0u);
    EXPECT_EQ(VTd.uiMemoryOffset[0][1], romPages);
    EXPECT_EQ(VTd.uiRomOffset[1], romPages + pages);
    EXPECT_EQ(VTd.uiMemoryOffset[1][1], 2 * romPages + pages);

    const uint64_t bar[2] = {0xE0000000, 0xE0100000}, rom[2] = {0xE0200000, 0xE0300000};
    for (uint32_t i = 0; i < 2; i++) {
        // Each device's memory carries its own index, so a window that leads to the wrong device
        // reads the wrong number.
        std::memcpy(Device(i).Memory() + 8, &i, 4);
        PciConfigWrite(GuestBdf(i), PCI_BAR0 + 4, uint32_t(bar[i]));
        // Bit 0 of the ROM register is its own enable, needed beside memory decoding for the ROM
        // to appear.
        PciConfigWrite(GuestBdf(i), PCI_ROM_BAR, uint32_t(rom[i]) | 1);
        // Decoding comes last, when both bases are known. The write only queues the mapping, and
        // nothing is mapped until the DPC runs.
        PciConfigWrite(GuestBdf(i), PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    }
    EXPECT_EQ(PhyMemFindRange(uint32_t(bar[0] >> 12)), &OutPhyMemRange) << "windows wait for the DPC";
    RunMapDpc();
    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_EQ(PhysRead(bar[i] + 8), i);
        // Offset 0x1004 lies in the window's second page, so more than the first page has to be
        // mapped rightly. The value is then looked for in the device's own memory.
        PhysWrite(bar[i] + 0x1004, 0xCAFE0000 + i);
        uint32_t seen;
        std::memcpy(&seen, Device(i).Memory() + 0x1004, 4);
        EXPECT_EQ(seen, 0xCAFE0000 + i);
        // An option ROM begins with the bytes 55 AA, which read as a little-endian word give
        // 0xAA55.
        EXPECT_EQ(PhysRead(rom[i], 2), 0xAA55u);
        EXPECT_EQ(Entry(i).uRomGuestBase, uint32_t(rom[i]));
        EXPECT_NE(GetPhyPageInfo(uint32_t(rom[i] >> 12))->uFlags & 2, 0u) << "ROM pages write-protected";
    }
    // A BAR placed at 0 with decoding on removes the window.
    PciConfigWrite(GuestBdf(0), PCI_BAR0 + 4, 0);
    RunMapDpc();
    EXPECT_EQ(PhyMemFindRange(uint32_t(bar[0] >> 12)), &OutPhyMemRange);
    EXPECT_EQ(Entry(0).Bars[1].uGuestBase, 0u);
    // Taking away the window of device 0 must leave that of device 1 standing.
    EXPECT_EQ(PhysRead(bar[1] + 8), 1u);
    // Decoding off takes the ROM window away.
    PciConfigWrite(GuestBdf(1), PCI_COMMAND, 0, 2);
    RunMapDpc();
    EXPECT_EQ(PhyMemFindRange(uint32_t(rom[1] >> 12)), &OutPhyMemRange);
    EXPECT_EQ(Entry(1).uRomGuestBase, 0u);
}

TEST_F(PassThroughTest, FirstBusMasterEnableAsksForTheDmaMapping)
{
    // A host position with three different numbers, so that swapped bytes in the request would
    // show.
    places_ = {At(5, 3, 2)};
    Start();
    ProvideRamIndex();
    std::vector<std::vector<uint8_t>> sent;
    SetApiHook([&](uint32_t, uint32_t api, uint8_t* payload) {
        if (api == API_VTD_MAP_DEVICE)
            sent.push_back({payload, payload + 4});
        return false;
    });
    // On, off and on again: only the first enable may send, and bRamIndexSent remembers that it
    // did.
    for (uint16_t command : {PCI_COMMAND_MASTER, uint16_t(0), PCI_COMMAND_MASTER})
        PciConfigWrite(kBdf, PCI_COMMAND, command, 2);
    ASSERT_EQ(sent.size(), 1u);
    // The request names the host's function 05:03.2, not the 01:01.0 that the guest sees.
    EXPECT_EQ(sent[0], (std::vector<uint8_t>{5, 3, 2, 0}));
    EXPECT_EQ(VTd.bRamIndexSent[0], 1u);
    // The hook refers to the local vector, so it comes off before the vector goes.
    SetApiHook(nullptr);
}

// --- interrupts ----------------------------------------------------------------

TEST_F(PassThroughTest, DefaultModeHoldsTheLineUntilTheEoi)
{
    Start();
    const uint32_t irq = VTd.Int[0].ApicInt;
    Device(0).Interrupt();
    EXPECT_EQ(VTdSetIntRequest(), 0u);
    EXPECT_EQ(Entry(0).uIntRequest, 0) << "requests before the guest placed a BAR are dropped";
    Device(0).Acknowledge();
    // Lifts the mask that the host set when it took the interrupt. The dropped request will get no
    // EOI to do this, and a masked device could not deliver the next one.
    Device(0).Set(PCI_COMMAND, 0x0003, 2);
    PlaceIoBar(kBdf, 0xC000);

    Device(0).Interrupt();
    ASSERT_EQ(Entry(0).uIntRequest, 1);
    EXPECT_EQ(VTdSetIntRequest(), 1u);
    EXPECT_TRUE(LineAsserted(0));
    EXPECT_EQ(Entry(0).uIntRequest, 0);
    // Status bit 3 follows the held line, which is how the guest's handler knows its device is the
    // source.
    EXPECT_EQ(PciConfigRead(kBdf, PCI_STATUS, 2) & 0x8, 0x8u);
    // A second request waits for the EOI.
    Entry(0).uIntRequest = 1;
    // The request is kept, not dropped: while the line is held, a new one would merge with it and
    // be lost.
    EXPECT_EQ(VTdSetIntRequest(), 0u);
    EXPECT_EQ(Entry(0).uIntRequest, 1);
    // The EOI lowers the line and unmasks the real device.
    Device(0).Acknowledge();
    // The EOI arrives with the interrupt number only, not with the device, so the device is found
    // through its ApicInt.
    VTdIntxEoi(irq);
    EXPECT_FALSE(LineAsserted(0));
    EXPECT_EQ(HostConfig(0, PCI_COMMAND, 2) & 0x400, 0u);
    EXPECT_EQ(VTdSetIntRequest(), 1u) << "the waiting request goes out now";
    EXPECT_TRUE(LineAsserted(0));
    // Frees the line again, so that the next step is held back by Interrupt Disable alone.
    VTdIntxEoi(irq);
    // The guest's Interrupt Disable holds requests back.
    PciConfigWrite(kBdf, PCI_COMMAND, 0x0401, 2);
    Device(0).Interrupt();
    EXPECT_EQ(VTdSetIntRequest(), 0u);
    EXPECT_FALSE(LineAsserted(0));
    // Unlike the request made before a BAR was placed, this one stays pending until the guest
    // clears the bit.
    EXPECT_EQ(Entry(0).uIntRequest, 1);
}

struct ModeCase {
    const char* name;
    bool pcie;
    bool msi;
};

class PassThroughModes : public PassThroughMachine, public ::testing::WithParamInterface<ModeCase> {};

// INTx without waiting for the EOI: a pulse per request, or the line
// following the device's own status; MSI whatever the INTx mode.
TEST_P(PassThroughModes, RequestBecomesTheConfiguredInterrupt)
{
    // Two choices lead to three outcomes. MSI wins over the INTx modes; without it, a PCI Express
    // function has its line follow the status, and a plain one gets a pulse.
    PassThroughPlace p = At(2);
    p.pcie = GetParam().pcie;
    places_ = {p};
    settings_ = "devices.vtd.intxeoi=1\n";
    Start();
    PlaceIoBar(kBdf, 0xC000);
    if (GetParam().msi) {
        const uint32_t cap = PassThroughDevice::kMsiCap;
        // Address and data are in place before the enable bit, so no message can go out half
        // programmed.
        PciConfigWrite(kBdf, cap + 4, uint32_t(MsiAddress(0)));
        PciConfigWrite(kBdf, cap + 8, 0);
        // Data sits at offset 12, not 8, because the capability has a 64-bit address; 0x80 in the
        // control word says so. The low byte 0x63 is the vector expected in the IRR below.
        PciConfigWrite(kBdf, cap + 12, 0x63, 2);
        PciConfigWrite(kBdf, cap + 2, 1, 2);
        EXPECT_EQ(PciConfigRead(kBdf, cap + 2, 2), 0x81u);
        EXPECT_EQ(HostConfig(0, cap + 2, 2), 0x80u) << "the real device's MSI stays the host's";
        // Cleared first, so that vector 0x63 can only come from this request.
        ClearIrr(0);
        Device(0).Interrupt();
        EXPECT_EQ(VTdSetIntRequest(), 1u);
        EXPECT_TRUE(IrrHas(0, 0x63));
        EXPECT_FALSE(LineAsserted(0));
        EXPECT_EQ(Entry(0).uIntRequest, 0);
        return;
    }
    Device(0).Interrupt();
    if (!GetParam().pcie) {
        // The default class is routed to IRQ 10, which belongs to the slave controller (IRQ 8 to
        // 15). The pulse is over when the call returns, so the only trace is a latched bit, and
        // only bits that were not set before count.
        const uint8_t slaveIrr = g_PicState.PicSlave.cRegIRR;
        EXPECT_EQ(VTdSetIntRequest(), 1u);
        EXPECT_FALSE(LineAsserted(0)) << "the source bits are taken back at once";
        EXPECT_NE(g_PicState.PicSlave.cRegIRR & ~slaveIrr, 0) << "but the edge was seen";
        EXPECT_EQ(Entry(0).uIntRequest, 0);
        return;
    }
    // The host masked the device: the line goes down.
    EXPECT_EQ(VTdSetIntRequest(), 1u);
    // Masked, the device drives no line, so its status is not passed on even though the interrupt
    // has not been acknowledged.
    EXPECT_FALSE(LineAsserted(0));
    EXPECT_EQ(Entry(0).uIntRequest, 0);
    // Unmasked and asserting: raised, and looked at again on every pass.
    Device(0).Set(PCI_COMMAND, 0x0003, 2);
    // Written by hand because the device raises no new interrupt here: the old one is still
    // pending.
    Entry(0).uIntRequest = 1;
    EXPECT_EQ(VTdSetIntRequest(), 1u);
    EXPECT_TRUE(LineAsserted(0));
    // The request stays set while the line is up, for only another pass can see the device let go.
    EXPECT_EQ(Entry(0).uIntRequest, 1);
    Device(0).Acknowledge();
    // This pass finds the status gone, lowers the line and ends the request, with no EOI involved.
    EXPECT_EQ(VTdSetIntRequest(), 1u);
    EXPECT_FALSE(LineAsserted(0));
    EXPECT_EQ(Entry(0).uIntRequest, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, PassThroughModes,
                         ::testing::Values(ModeCase{"Pulse", false, false}, ModeCase{"FollowStatus", true, false},
                                           ModeCase{"Msi", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With pin 0 there is no interrupt source to raise. The I/O BAR is placed first, so the request is
// not dropped merely because the guest has set up nothing yet, and it is cleared rather than kept
// because no later event could deliver it.
TEST_F(PassThroughTest, RequestWithoutRoutingIsDropped)
{
    PassThroughPlace p = At(2);
    p.pin = 0;
    places_ = {p};
    Start();
    PlaceIoBar(kBdf, 0xC000);
    Entry(0).uIntRequest = 1;
    EXPECT_EQ(VTdSetIntRequest(), 0u);
    EXPECT_EQ(Entry(0).uIntRequest, 0);
}

// --- resets and resume ---------------------------------------------------------

// A bridge that counts its secondary bus resets.
class CountingBridge : public Host::HostPciBridge {
public:
    // Leads to bus 2, where the test's device stands, and starts with bridge control 0.
    CountingBridge() : HostPciBridge(2, 2, 0) {}
    void ConfigWrite(uint32_t offset, uint32_t size, uint32_t value) override
    {
        // Offset 0x3E is bridge control and bit 6 its Secondary Bus Reset. Writes with the bit set
        // are counted, so releasing the reset adds nothing, and the write still goes on to the
        // bridge.
        if (offset == 0x3E && (value & 0x40))
            resets++;
        HostPciBridge::ConfigWrite(offset, size, value);
    }
    uint32_t resets = 0;
};

struct ResetCase {
    const char* name;
    bool pcie;
    bool bridge;
    // Stays 0 for a secondary bus reset, as this bridge counts the reset without passing it to the
    // function.
    uint32_t deviceResets;   // seen by the function itself
    uint32_t bridgeResets;
};

class PassThroughResets : public PassThroughMachine, public ::testing::WithParamInterface<ResetCase> {};

// The method follows from what the host offers: a function-level reset for PCI Express even under
// a bridge, else the bridge's bus reset, else the power management states.
TEST_P(PassThroughResets, ResetRestoresTheHostsProgramming)
{
    PassThroughPlace p = At(2);
    p.pcie = GetParam().pcie;
    places_ = {p};
    auto* bridge = new CountingBridge;
    // The fixture owns the bridge even when it is not placed, so its counter can be read in every
    // case.
    others_.emplace_back(bridge);
    if (GetParam().bridge)
        hostBus_.Place(0, 1, 0, bridge);
    Start();
    // Spoils the real BAR, so that finding the host's base afterwards proves it was written back
    // and not just left alone.
    Device(0).ConfigWrite(PCI_BAR0, 4, 0);
    EXPECT_EQ(VTdReset(0, 1), 1u);
    EXPECT_EQ(Device(0).Resets(), GetParam().deviceResets);
    EXPECT_EQ(bridge->resets, GetParam().bridgeResets);
    EXPECT_EQ(bridge->Get(0x3E, 1), 0u) << "bridge control put back";
    EXPECT_EQ(HostConfig(0, PCI_BAR0), kHostIoBase | 1u);
    EXPECT_EQ(HostConfig(0, PCI_ROM_BAR), Device(0).RomBase() | 1u);
    EXPECT_EQ(HostConfig(0, PCI_COMMAND, 2), 0x0003u) << "decoding back, bus mastering off";
}

INSTANTIATE_TEST_SUITE_P(Methods, PassThroughResets,
                         ::testing::Values(ResetCase{"FunctionLevel", true, true, 1, 0},
                                           ResetCase{"SecondaryBus", false, true, 0, 1},
                                           ResetCase{"PowerManagement", false, false, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PassThroughTest, ResumeReplaysTheConfigurationWithDecodingOff)
{
    Start();
    PciConfigWrite(kBdf, PCI_BAR0, 0xC000);
    PciConfigWrite(kBdf, PCI_BAR0 + 4, 0xE0000000);
    PciConfigWrite(kBdf, PassThroughDevice::kPcieCap + 8, 0x0020, 2);
    // I/O, memory and bus mastering, all three of which must be off after the resume.
    PciConfigWrite(kBdf, PCI_COMMAND, 0x0007, 2);
    EXPECT_EQ(PortIn(0xC010, 1), 0xB0u);
    // As a state image leaves it: the guest function's bytes, real device
    // reset behind it.
    Device(0).ConfigWrite(PassThroughDevice::kPcieCap + 8, 2, 0);
    EXPECT_EQ(VTdResume(0x4000), 0u);
    EXPECT_EQ(PciConfigRead(kBdf, PCI_COMMAND, 2), 0u);
    EXPECT_EQ(HostConfig(0, PCI_COMMAND, 2) & 7, 0u);
    EXPECT_EQ(HostConfig(0, PassThroughDevice::kPcieCap + 8, 2), 0x0020u) << "replayed";
    // The BAR keeps its address although no ports are installed, so the guest need only turn
    // decoding on again.
    EXPECT_EQ(PciConfigRead(kBdf, PCI_BAR0), 0xC001u);
    EXPECT_EQ(PortIn(0xC010, 1), 0xFFu) << "decoding stays off";
    // The stored bytes themselves: 0xC001 begins with 0x01. There is only device 0, so index 1
    // gives no pointer.
    EXPECT_EQ(static_cast<uint8_t*>(VTdGetConfPtr(0, 256, 0))[PCI_BAR0], 0x01);
    EXPECT_EQ(VTdGetConfPtr(1, 256, 0), nullptr);
}

// The state image: the guest's view of each function comes back and is
// replayed into the host's function; an image whose windows stand elsewhere
// is of another set of functions and is refused.
TEST_F(PassThroughTest, StateImageBringsBackTheGuestConfiguration)
{
    Start();
    PciConfigWrite(kBdf, PCI_BAR0, 0xC000);
    PciConfigWrite(kBdf, PassThroughDevice::kPcieCap + 8, 0x0020, 2);
    SareTest::Tables tables;
    const SareItem* root = tables.Make({SareTest::Tables::Sub("vtd", g_Emulate_VTd),
                                        SareTest::Tables::Sub("sys", g_Vtd_Sys)});
    std::vector<uint8_t> image;
    ASSERT_TRUE(SareTest::Save(root, image));

    // Both sides are changed after the save, the guest's BAR and the real device's register, so
    // that neither check can pass on values left over.
    PciConfigWrite(kBdf, PCI_BAR0, 0xD000);
    Device(0).ConfigWrite(PassThroughDevice::kPcieCap + 8, 2, 0);
    ASSERT_TRUE(SareTest::Load(root, image));
    // The load brings back the guest's bytes; the callbacks of this phase follow it, and the real
    // register is checked only after both.
    ASSERT_TRUE(SaReCallbackOnly(root, SARE_PHASE_AFTER_RESUME | 3));
    EXPECT_EQ(PciConfigRead(kBdf, PCI_BAR0), 0xC001u);
    EXPECT_EQ(HostConfig(0, PassThroughDevice::kPcieCap + 8, 2), 0x0020u) << "replayed into the host's function";

    // One page off is enough for the image to be refused, since its page records would belong to
    // other windows.
    const uint32_t places = VTd.uiMemoryOffset[0][1];
    VTd.uiMemoryOffset[0][1] = places + 1;
    LogCapture log;
    EXPECT_FALSE(SareTest::Load(root, image));
    EXPECT_TRUE(log.Contains("VTd.uiMemoryOffset is not this machine's"));
    // Put back, so that the next refusal can come only from the changed routing.
    VTd.uiMemoryOffset[0][1] = places;
    const uint32_t line = VTd.Int[0].PicInt;
    VTd.Int[0].PicInt = line ^ 1;
    EXPECT_FALSE(SareTest::Load(root, image)) << "another routing";
    VTd.Int[0].PicInt = line;
}

// --- legacy VGA ports ----------------------------------------------------------

// The host's VGA ports: what the routing was at each access.
class VgaPorts : public Plat::PortDevice {
public:
    VgaPorts(Host::HostPciFunction* bridge, Host::HostPciFunction* other) : m_bridge(bridge), m_other(other) {}
    uint32_t PortRead(uint16_t offset, unsigned) override
    {
        Note();
        // The answer carries the offset: port 0x3CC is offset 0x0C from 0x3C0, so the guest reads
        // 0x4C.
        return 0x40 + offset;
    }
    void PortWrite(uint16_t, unsigned, uint32_t value) override
    {
        Note();
        written = value;
    }
    // Packs the routing into one number, bridge control in the low byte and the other controller's
    // command above it. 0x0218 is thus VGA Enable 0x08 with 16-bit decode 0x10, and a command of
    // 0x02, memory decoding without I/O.
    void Note() { seen.push_back(m_bridge->Get(0x3E, 1) | m_other->Get(PCI_COMMAND, 2) << 8); }
    std::vector<uint32_t> seen;
    uint32_t written = 0;

private:
    Host::HostPciFunction* m_bridge;
    Host::HostPciFunction* m_other;
};

TEST_F(PassThroughTest, VgaPortsRouteAroundEachAccess)
{
    LogCapture log;
    PassThroughPlace p = At(2);
    p.classCode = 0x030000;
    places_ = {p};
    // Starts with ISA Enable (0x04) alone, so both the bits to be set and the one to be cleared
    // can be seen.
    auto* bridge = new Host::HostPciBridge(2, 2, 0x04);
    auto* other = new Host::HostVgaController;
    others_.emplace_back(bridge);
    others_.emplace_back(other);
    hostBus_.Place(0, 1, 0, bridge);
    hostBus_.Place(0, 2, 0, other);
    VgaPorts ports(bridge, other);
    ASSERT_TRUE(Plat::PortBusAttach(0x3C0, 0x20, &ports));
    Start();
    EXPECT_TRUE(VTd.bVideoDevice);
    VTdVgaPorts(1);
    EXPECT_EQ(PortIn(0x3CC, 1), 0x4Cu);
    PortOut(0x3C2, 0x67, 1);
    EXPECT_EQ(ports.written, 0x67u);
    // VGA Enable and 16-bit decode on the bridge, ISA Enable off, the other
    // controller's I/O off; everything back afterwards.
    EXPECT_EQ(ports.seen, (std::vector<uint32_t>{0x0218, 0x0218}));
    EXPECT_EQ(bridge->Get(0x3E, 1), 0x04u);
    EXPECT_EQ(other->Get(PCI_COMMAND, 2), 0x0003u);
    // One record for the bridge and one for the other controller, the two registers that had to
    // change.
    EXPECT_EQ(VTd.uVgaRoutes, 2u);
    VTdVgaPorts(0);
    // The ports object is local and the bus holds its address, so it is detached before the test
    // returns.
    Plat::PortBusDetach(&ports);
    EXPECT_FALSE(log.Contains("PANIC@105.90"));
}

// No bridge and no second controller are placed, so there is no routing to change. VTdVgaEnable
// then reports failure and the port read ends in IOPORT_FAILED.
TEST_F(PassThroughTest, VgaRoutingAlreadyInPlaceFailsEveryAccess)
{
    LogCapture log;
    PassThroughPlace p = At(2);
    p.classCode = 0x030000;
    places_ = {p};
    Start();
    uint32_t value = 0;
    EXPECT_EQ(VTdVgaPortRead(0x3C0, 1, 1, &value, nullptr), IOPORT_FAILED);
    EXPECT_TRUE(log.Contains("VTdVgaEnable(0) failed?!!"));
    EXPECT_TRUE(log.Contains("PANIC@105.90"));
}

TEST_F(PassThroughTest, VgaRouteScanStopsAtItsRecords)
{
    PassThroughPlace p = At(9);
    p.classCode = 0x030000;
    places_ = {p};
    // 40 bridges on bus 0, each with VGA Enable for buses it does not lead to.
    for (uint32_t d = 0; d < 32; d++)
        for (uint32_t f = 0; f < (d < 8 ? 2u : 1u); f++) {
            // Eight devices with two functions and 24 with one make 40 bridges. They lead to bus
            // 20 while the VGA device is on bus 9, so their VGA Enable would have to be cleared.
            auto* bridge = new Host::HostPciBridge(20, 20, 0x08);
            // Header type 0x81 is a bridge with the multi-function bit. Without that bit a scan
            // need not look beyond function 0.
            if (f == 0 && d < 8)
                bridge->Set(0x0E, 0x81, 1);
            others_.emplace_back(bridge);
            hostBus_.Place(0, d, f, bridge);
        }
    Start();
    ASSERT_EQ(VTdVgaEnable(0), 1u);
    EXPECT_EQ(VTd.uVgaRoutes, VTD_VGA_ROUTES);
    // Counts the bridges whose VGA Enable was really cleared. It must equal the number of records,
    // because a change without one could not be undone by VTdVgaRestore.
    uint32_t changed = 0;
    for (const auto& f : others_)
        changed += f->Get(0x3E, 1) == 0;
    EXPECT_EQ(changed, VTD_VGA_ROUTES) << "no change without its record";
    VTdVgaRestore();
    for (const auto& f : others_)
        EXPECT_EQ(f->Get(0x3E, 1), 0x08u);
}

// --- a seeded random sequence through the real dispatch --------------------------

TEST_F(PassThroughTest, RandomAccessSequence)
{
    places_ = {At(2), At(3)};
    Start();
    // The fixed seed repeats the same sequence, so the step number printed by a failed check can
    // be reached again.
    std::mt19937 rng(0x5EED);
    const uint32_t offsets[] = {0x00, 0x04, 0x05, 0x06, 0x08, 0x10, 0x14, 0x18, 0x30, 0x34, 0x3C, 0x3D,
                                0x40, 0x44, 0x48, 0x4A, 0x4C, 0x54, 0x60, 0x64, 0x68, 0x80, 0xFC, 0xFF};
    const uint32_t sizes[] = {1, 2, 4};
    for (uint32_t n = 0; n < 4000; n++) {
        const uint32_t bdf = GuestBdf(rng() % 2);
        const uint32_t size = sizes[rng() % 3];
        // Rounds down to the access size, a power of two: 0x05 with four bytes becomes 0x04, and
        // 0xFF becomes 0xFC. No access crosses a register.
        const uint32_t offset = offsets[rng() % std::size(offsets)] & ~(size - 1);
        switch (rng() % 8) {
        case 0:
        case 1: PciConfigRead(bdf, offset, size); break;
        case 2: {
            // Keep the BARs in I/O and memory holes of the test machine.
            uint32_t value = rng();
            // Bases run from 0xC000 to 0xC1C0 in steps wider than the 32 ports, and both devices
            // may pick the same one. The masks below keep bit 15 of Device Control, which starts a
            // function-level reset, and the power state bits at zero, so the devices stay awake
            // and are not reset midway.
            if (offset == PCI_BAR0)
                value = 0xC000 + (rng() % 8) * 0x40;
            else if (offset == PCI_BAR0 + 4 || offset == PCI_ROM_BAR)
                value = 0xE0000000 + (rng() % 8) * 0x10000 + (rng() & 1);
            else if (offset == PassThroughDevice::kPcieCap + 8)
                value &= 0x7FFF;
            else if (offset == PassThroughDevice::kPmCap + 4)
                value &= ~3u;
            PciConfigWrite(bdf, offset, value, size);
            break;
        }
        // The range reaches 0xC23F, past the last possible BAR, so unclaimed ports are tried as
        // well.
        case 3: PortIn(uint16_t(0xC000 + rng() % 0x240), size); break;
        case 4: PortOut(uint16_t(0xC000 + rng() % 0x240), rng(), size); break;
        case 5:
            // A new interrupt comes in about one of four passes; the others meet requests still
            // waiting or none at all.
            if (rng() % 4 == 0)
                Device(rng() % 2).Interrupt();
            VTdSetIntRequest();
            break;
        // The EOI may come with no line held, which must do no harm.
        case 6: VTdIntxEoi(VTd.Int[rng() % 2].ApicInt); break;
        // Windows change only here, so several BAR and command writes can pile up before one run.
        case 7: RunMapDpc(); break;
        }
        // Checked after each step, not only at the end, so a failure names the step that broke the
        // rule.
        for (uint32_t i = 0; i < 2; i++) {
            // The held line is the one the IOAPIC sees; installed ports
            // belong to a function that decodes I/O.
            ASSERT_EQ(VTd.bIntPending[i] != 0, LineAsserted(i)) << n;
            if (Entry(i).Bars[0].uGuestBase) {
                ASSERT_EQ(PciConfigRead(GuestBdf(i), PCI_COMMAND, 1) & PCI_COMMAND_IO, PCI_COMMAND_IO) << n;
            }
        }
    }
    RunMapDpc();
}

} // namespace
