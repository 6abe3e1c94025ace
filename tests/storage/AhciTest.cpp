// The AHCI controller driven as a guest driver drives it: spin-up and start,
// command list + H2D register FIS + PRDT in guest RAM read, written and
// flushed through the host's disk worker over image files, native command
// queuing, INTx and MSI, COMRESET and stop, a task-file error and its
// recovery, the window's offsets without registers, the configuration
// space's port control, the HBA reset, the INT 13h backend, ATAPI over
// AHCI, and a seeded random run of register and command-list accesses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "Core/HostLink/AppCall.h"
#include "Emulation/Mainboard/ahci/AhciInt13.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Storage/int13_mon.h"
#include "Emulation/Mainboard/Devices.h"
#include "storage/AhciMachine.h"
#include "support/LogCapture.h"

using namespace Mon;

namespace {

constexpr uint64_t kSectors = 4096;

class Ahci : public AhciMachine {
protected:
    // One command on slot `slot` of port 0, issued and completed.
    void Issue(uint32_t slot, uint8_t command, uint64_t lba, uint32_t count, uint64_t buffer, bool write = false)
    {
        Command(0, slot, command, lba, count, buffer, write);
        SetPortReg(0, PX_CI, 1u << slot);
    }
    void Acknowledge(uint32_t port = 0)
    {
        SetPortReg(port, PX_IS, 0xFFFFFFFF);
        SetReg(AHCI_IS, 0xFFFFFFFF);
    }
    std::vector<uint8_t> Data(uint64_t address, uint32_t sectors) { return Peek(address, 512 * sectors); }
    void StartDisk() { Start({Drive{kSectors, {5, 6, 7, 9, 10}, ""}}); }
};

TEST_F(Ahci, SpinUpStartThenIdentifyReadWriteAndFlushThroughTheCommandList)
{
    StartDisk();
    BringUp(0);
    EXPECT_EQ(PortReg(0, PX_SSTS) & 0xF, 3u);
    EXPECT_EQ(PortReg(0, PX_SIG), 0x00000101u);
    EXPECT_EQ(PortReg(0, PX_CMD) & (PX_CMD_CR | PX_CMD_FR | PX_CMD_ST), PX_CMD_CR | PX_CMD_FR | PX_CMD_ST);
    EXPECT_EQ(State(0), AHCI_PORT_RUNNING);
    EXPECT_EQ(Reg(AHCI_PI), 0x3Fu);

    Issue(0, 0xEC, 0, 1, kData);
    EXPECT_EQ(PortReg(0, PX_CI), 0u);
    EXPECT_EQ(PortReg(0, PX_IS) & (PX_IS_DHRS | PX_IS_PSS), PX_IS_DHRS | PX_IS_PSS);
    EXPECT_EQ(Reg(AHCI_IS), 1u);
    EXPECT_TRUE(IntxAsserted());
    EXPECT_EQ(TransferredBytes(0, 0), 512u);
    const std::vector<uint8_t> id = Data(kData, 1);
    EXPECT_EQ(id[200] | id[201] << 8 | id[202] << 16, int(kSectors)) << "words 100-101: the sectors";
    EXPECT_EQ(id[152] & 0x06, 0x06) << "word 76: SATA generations 1 and 2";
    uint8_t sum = 0;
    for (uint8_t b : id)
        sum = uint8_t(sum + b);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(Peek<uint8_t>(FisOf(0) + 0x40), 0x34) << "D2H register FIS";
    EXPECT_EQ(Peek<uint8_t>(FisOf(0) + 0x42), 0x50);
    EXPECT_EQ(Peek<uint8_t>(FisOf(0) + 0x20), 0x5F) << "PIO setup FIS";
    Acknowledge();
    EXPECT_FALSE(IntxAsserted());

    Issue(1, 0x25, 5, 3, kData);        // READ DMA EXT
    EXPECT_EQ(PortReg(0, PX_CI), 0u);
    EXPECT_EQ(TransferredBytes(0, 1), 3 * 512u);
    for (uint32_t s = 0; s < 3; s++)
        EXPECT_EQ(Data(kData + 512 * s, 1), Expected(5 + s)) << s;
    Acknowledge();

    std::vector<uint8_t> bytes(1024);
    for (uint32_t i = 0; i < bytes.size(); i++)
        bytes[i] = uint8_t(i * 13 + 5);
    Poke(kData + 0x10000, bytes.data(), uint32_t(bytes.size()));
    Issue(2, 0x35, 100, 2, kData + 0x10000, true);     // WRITE DMA EXT
    EXPECT_EQ(PortReg(0, PX_TFD) & 0xFF, 0x50u);
    EXPECT_EQ(ImageSector(0, 100), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 512));
    EXPECT_EQ(ImageSector(0, 101), std::vector<uint8_t>(bytes.begin() + 512, bytes.end()));
    Acknowledge();

    for (const uint8_t command : {0xE7, 0xEA, 0xEF}) {  // FLUSH CACHE (EXT), SET FEATURES
        Issue(3, command, 0, 0, 0);
        EXPECT_EQ(PortReg(0, PX_CI), 0u) << int(command);
        EXPECT_EQ(PortReg(0, PX_TFD), 0x50u) << int(command);
        EXPECT_EQ(State(0), AHCI_PORT_RUNNING) << int(command);
        Acknowledge();
    }
}

// A slot that is not queued is handed alone; the queued ones after it are
// handed together and leave PxCI at once; their completion is a set device
// bits FIS that clears PxSACT.
TEST_F(Ahci, QueuedCommandsAreHandedTogetherAfterTheOneThatIsNot)
{
    StartDisk();
    BringUp(0);
    Command(0, 0, 0x25, 9, 1, kData, false);
    Command(0, 1, 0x60, 5, 1, kData + 0x1000, false);
    Command(0, 2, 0x60, 6, 1, kData + 0x2000, false);
    std::vector<uint8_t> bytes(512, 0xC3);
    Poke(kData + 0x3000, bytes.data(), 512);
    Command(0, 3, 0x61, 200, 1, kData + 0x3000, true);
    SetPortReg(0, PX_SACT, 0xE);
    SetPortReg(0, PX_CI, 0xF);
    EXPECT_EQ(g_Ahci.Stats[0].uLastMask, 0xEu) << "the queued slots went together";
    EXPECT_EQ(PortReg(0, PX_CI), 0u);
    EXPECT_EQ(PortReg(0, PX_SACT), 0u);
    EXPECT_EQ(PortReg(0, PX_IS) & (PX_IS_SDBS | PX_IS_DHRS), PX_IS_SDBS | PX_IS_DHRS);
    EXPECT_EQ(Peek<uint8_t>(FisOf(0) + 0x58), 0xA1) << "set device bits FIS";
    EXPECT_EQ(Data(kData, 1), Expected(9));
    EXPECT_EQ(Data(kData + 0x1000, 1), Expected(5));
    EXPECT_EQ(Data(kData + 0x2000, 1), Expected(6));
    EXPECT_EQ(ImageSector(0, 200), bytes);
    EXPECT_NE(Reg(AHCI_CAP) & AHCI_CAP_NCQ, 0u);
}

TEST_F(Ahci, CompletionsRaiseTheMsiVectorOfThePortOrElseIntx)
{
    StartDisk();
    BringUp(0);
    Issue(0, 0xE7, 0, 0, 0);
    EXPECT_TRUE(IntxAsserted());
    EXPECT_FALSE(MsiDelivered(kMsiVector));
    Acknowledge();
    EnableMsi(0);
    Issue(0, 0xE7, 0, 0, 0);
    EXPECT_TRUE(MsiDelivered(kMsiVector));
    EXPECT_FALSE(IntxAsserted());
    Acknowledge();
    // Interrupts off in GHC: the status is kept, nothing is delivered.
    SetReg(AHCI_GHC, AHCI_GHC_AE);
    Issue(0, 0xE7, 0, 0, 0);
    EXPECT_FALSE(MsiDelivered(kMsiVector));
    EXPECT_EQ(Reg(AHCI_IS), 1u);
}

TEST(AhciMsi, PortVectorsByMultipleMessageEnable)
{
    struct Case {
        uint32_t mme, port, vector;
    } cases[] = {
        {0, 5, 0}, {1, 0, 0}, {1, 3, 1}, {1, 6, 0}, {2, 2, 6}, {2, 3, 7}, {2, 4, 0},
        {3, 4, 4}, {4, 5, 5}, {3, 6, 0}, {3, 7, 0}, {5, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AhciMsiVector(c.mme, c.port), c.vector) << "mme " << c.mme << " port " << c.port;
}

TEST_F(Ahci, StopClearsTheEngineAndComresetDetectsTheDeviceAgain)
{
    StartDisk();
    BringUp(0);
    const uint32_t starts = syncRequests_[AHCI_SYNC_START];
    SetPortReg(0, PX_CMD, PX_CMD_FRE | PX_CMD_SUD);
    EXPECT_EQ(State(0), AHCI_PORT_IDLE);
    EXPECT_EQ(PortReg(0, PX_CMD) & PX_CMD_CR, 0u);

    {
        LogCapture log;
        Command(0, 0, 0xE7, 0, 0, 0, false);
        SetPortReg(0, PX_CI, 1);
        EXPECT_EQ(PortReg(0, PX_CI), 0u) << "an idle port takes no command";
        EXPECT_TRUE(log.Contains("PANIC@104.25 (0, 0x1,"));
        EXPECT_TRUE(log.Contains("command = 0xE7"));
    }

    AtomicWrite32(reinterpret_cast<volatile u32*>(Hba().vars[0].pPort + PX_SIG), 0);
    SetPortReg(0, PX_SCTL, 1);      // COMRESET
    EXPECT_EQ(syncRequests_[AHCI_SYNC_START], starts + 1);
    SetPortReg(0, PX_SCTL, 0);
    EXPECT_EQ(PortReg(0, PX_SIG), 0x00000101u);
    EXPECT_EQ(PortReg(0, PX_SSTS) & 0xF, 3u);
    SetPortReg(0, PX_CMD, PX_CMD_FRE | PX_CMD_SUD | PX_CMD_ST);
    EXPECT_EQ(State(0), AHCI_PORT_RUNNING);
    Issue(0, 0x25, 10, 1, kData);
    EXPECT_EQ(Data(kData, 1), Expected(10));
}

// A failing command ends the running state and stays in PxCI; a completion
// the host reports afterwards for the same port is ignored, not fatal; the
// guest's recovery (stop, clear, start) runs the port again.
TEST_F(Ahci, ATaskFileErrorStopsThePortUntilTheGuestRecoversIt)
{
    StartDisk();
    BringUp(0);
    Issue(0, 0x25, kSectors - 1, 2, kData);       // past the end
    EXPECT_EQ(State(0), AHCI_PORT_ERROR);
    EXPECT_EQ(PortReg(0, PX_CI), 1u);
    EXPECT_EQ(PortReg(0, PX_IS) & (PX_IS_TFES | PX_IS_DHRS), PX_IS_TFES | PX_IS_DHRS) << "its FIS came all the same";
    EXPECT_EQ(PortReg(0, PX_TFD), 0x1051u) << "IDNF";
    SetPortReg(0, PX_CI, 2);
    EXPECT_EQ(PortReg(0, PX_CI), 1u) << "an erred port takes no command";

    {
        LogCapture log;
        AtomicOr32(AhciPortWord(AHCI_EVENT_FLAGS_BASE, 0, 0), PX_IS_SDBS);
        AtomicOr32(AhciPortWord(AHCI_DONE_TAGS_BASE, 0, 0), 0x4);
        AtomicOr32(reinterpret_cast<volatile u32*>(AhciAsync() + AhciCompletionMaskOffset(0)), 1);
        AhciProcessCompletions();
        EXPECT_EQ(State(0), AHCI_PORT_ERROR);
        EXPECT_TRUE(log.Contains("late event 0x8 in the error state ignored"));
    }

    SetPortReg(0, PX_CMD, PX_CMD_FRE | PX_CMD_SUD);
    EXPECT_EQ(State(0), AHCI_PORT_IDLE);
    EXPECT_EQ(PortReg(0, PX_CI), 0u);
    EXPECT_EQ(AtomicRead32(AhciPortWord(AHCI_DONE_TAGS_BASE, 0, 0)), 0u) << "nothing stale for the next start";
    Acknowledge();
    SetPortReg(0, PX_CMD, PX_CMD_FRE | PX_CMD_SUD | PX_CMD_ST);
    Issue(0, 0x25, 7, 1, kData);
    EXPECT_EQ(State(0), AHCI_PORT_RUNNING);
    EXPECT_EQ(Data(kData, 1), Expected(7));
}

// The host's completion words: a mask bit past the HBA's ports ends the
// pass (lower ports wait), the discard flag drops the mask unprocessed.
TEST_F(Ahci, CompletionMasksPastThePortsOrDiscardedAreNotProcessed)
{
    StartDisk();
    BringUp(0);
    auto* mask = reinterpret_cast<volatile u32*>(AhciAsync() + AhciCompletionMaskOffset(0));
    auto* discard = reinterpret_cast<volatile u32*>(AhciAsync() + AhciDiscardOffset(0));
    struct Case {
        u32 mask, discard;
    } cases[] = {{1u << 7 | 1, 0}, {1, 1}};
    for (const Case& c : cases) {
        AtomicOr32(AhciPortWord(AHCI_EVENT_FLAGS_BASE, 0, 0), PX_IS_DHRS);
        AtomicWrite32(discard, c.discard);
        AtomicWrite32(mask, c.mask);
        AhciProcessCompletions();
        EXPECT_EQ(AtomicRead32(mask), 0u) << std::hex << c.mask;
        EXPECT_EQ(PortReg(0, PX_IS), 0u) << "port 0 saw nothing";
        EXPECT_FALSE(IntxAsserted());
    }
    AtomicWrite32(discard, 0);
}

// Entering D0 from D3hot holds the interrupts until the wake delay ends; its
// end delivers those pending.
TEST_F(Ahci, WakingFromD3HoldsInterruptsUntilTheDelayEnds)
{
    StartDisk();
    BringUp(0);
    PciConfigWrite(kBdf, 0x74, 3, 2);
    PciConfigWrite(kBdf, 0x74, 0, 2);
    EXPECT_EQ(Hba().uWakePending, 1u);
    Issue(0, 0xE7, 0, 0, 0);
    EXPECT_EQ(Reg(AHCI_IS), 1u);
    EXPECT_FALSE(IntxAsserted());
    AhciWakeTimer((u64)(uintptr_t)&Hba());
    EXPECT_EQ(Hba().uWakePending, 0u);
    EXPECT_TRUE(IntxAsserted());
}

// Past port 31's registers the window has none: port numbers 32 to 61 of
// those offsets reach nothing, written or read.
TEST_F(Ahci, OffsetsBeyondThePortRegistersReachNothing)
{
    Start({Drive{kSectors, {}, ""}});
    BringUp(0);
    const std::vector<uint8_t> before(Hba().pRegs, Hba().pRegs + AHCI_WINDOW_BYTES);
    const uint32_t states = State(0);
    for (uint32_t offset = 0x1100; offset < AHCI_WINDOW_BYTES; offset += 4) {
        SetReg(offset, 0xFFFFFFFF);
        SetReg(offset + 1, 0xFF, 1);
        EXPECT_EQ(Reg(offset), 0u) << std::hex << offset;
    }
    EXPECT_EQ(std::vector<uint8_t>(Hba().pRegs, Hba().pRegs + AHCI_WINDOW_BYTES), before);
    EXPECT_EQ(State(0), states);
    EXPECT_EQ(PortReg(0, PX_SIG), 0x101u);
}

TEST_F(Ahci, PortControlAndStatusShowsTheDrivesAndTheEnabledPorts)
{
    Start({Drive{kSectors, {}, ""}, Drive{}, Drive{kSectors, {}, ""}});
    EXPECT_EQ(PciConfigRead(kBdf, 0x92, 2), 0x053Fu);
    EXPECT_EQ(PciConfigRead(kBdf, 0x90, 4) >> 16, 0x053Fu);
    PciConfigWrite(kBdf, 0x92, 0x3E, 1);
    EXPECT_EQ(Hba().nr_portse_mask, 0x3Eu);
    EXPECT_EQ(PciConfigRead(kBdf, 0x90, 2), 0x0040u) << "the address map register beside it";
    // An attach event on the disabled port changes nothing.
    const uint32_t present = Hba().nr_portsc_mask;
    AtomicOr32(reinterpret_cast<volatile u32*>(AhciAsync() + AhciPendingPortsOffset(0)), 1);
    AhciProcessPortEvents();
    EXPECT_EQ(Hba().nr_portsc_mask, present);
    EXPECT_EQ(PortReg(0, PX_IS), 0u);
}

TEST_F(Ahci, HbaResetStopsRunningPortsAndRestoresTheGenericRegisters)
{
    StartDisk();
    BringUp(0);
    Issue(0, 0xE7, 0, 0, 0);
    EXPECT_TRUE(IntxAsserted());
    // A port bit of IS stays while the port's status is enabled and set.
    SetReg(AHCI_IS, 1);
    EXPECT_EQ(Reg(AHCI_IS), 1u);
    SetReg(AHCI_CAP, 0);
    SetReg(AHCI_GHC, AHCI_GHC_HR);
    EXPECT_EQ(Reg(AHCI_CAP), AHCI_CAP_VALUE | AHCI_CAP_NCQ);
    EXPECT_EQ(Reg(AHCI_GHC), 0u);
    EXPECT_EQ(Reg(AHCI_IS), 0u);
    EXPECT_EQ(Reg(AHCI_VS), 0x00010100u);
    EXPECT_FALSE(IntxAsserted()) << "the reset takes the interrupt back";
    for (uint32_t p = 0; p < 6; p++) {
        EXPECT_EQ(State(p), AHCI_PORT_RESET) << p;
        EXPECT_EQ(PortReg(p, PX_SIG), 0xFFFFFFFFu) << p;
    }
    EXPECT_EQ(PortReg(0, PX_CMD) & (PX_CMD_ST | PX_CMD_CR), 0u);
}

// A machine reset stops the running port and leaves the register file as
// the start-up did, with the interrupt taken back; the port then comes up
// and reads again.
TEST_F(Ahci, AMachineResetReturnsTheRegisterFileToItsStartUp)
{
    StartDisk();
    const auto registers = [this] {
        return std::vector<uint8_t>(Hba().pRegs, Hba().pRegs + AHCI_PORTS_OFFSET + AHCI_PORT_BYTES * 6);
    };
    const std::vector<uint8_t> fresh = registers();
    BringUp(0);
    Issue(0, 0x25, 5, 1, kData);
    ASSERT_TRUE(IntxAsserted());
    ASSERT_NE(registers(), fresh);

    DevicesMachineReset();

    EXPECT_EQ(registers(), fresh);
    EXPECT_FALSE(IntxAsserted());
    EXPECT_EQ(State(0), AHCI_PORT_RESET);
    PlaceFunction();
    BringUp(0);
    Issue(1, 0x25, 6, 1, kData);
    EXPECT_EQ(Data(kData, 1), Expected(6));
}

TEST_F(Ahci, ByteWritesActOnTheirOwnLane)
{
    StartDisk();
    BringUp(0);
    SetPortReg(0, PX_CLB, 0x12345400);
    SetReg(PortOffset(0, PX_CLB) + 2, 0xAB, 1);
    EXPECT_EQ(PortReg(0, PX_CLB), 0x12AB5400u);
    SetPortReg(0, PX_CLB, uint32_t(ListOf(0)));
    Issue(0, 0xE7, 0, 0, 0);
    SetReg(PortOffset(0, PX_IS) + 1, 0xFF, 1);
    EXPECT_EQ(PortReg(0, PX_IS) & PX_IS_DHRS, PX_IS_DHRS) << "a byte of another lane clears nothing here";
    SetReg(PortOffset(0, PX_IS), PX_IS_DHRS, 1);
    EXPECT_EQ(PortReg(0, PX_IS) & PX_IS_DHRS, 0u);
}

TEST_F(Ahci, TheBiosDiskServiceReadsAndWritesThroughTheHost)
{
    StartDisk();
    ASSERT_NE(g_Int13Drives[0xC0].handler, nullptr) << "port 0 is drive C0h";
    EXPECT_EQ(g_Int13Drives[0xC1].handler, nullptr);
    EXPECT_EQ(AhciInt13Transfer(0, INT13_OP_READ, 5, 2, kData, &Hba()), 0);
    EXPECT_EQ(Data(kData, 1), Expected(5));
    EXPECT_EQ(Data(kData + 512, 1), Expected(6));
    std::vector<uint8_t> bytes(512, 0x5A);
    Poke(kData + 0x1000, bytes.data(), 512);
    EXPECT_EQ(AhciInt13Transfer(0, INT13_OP_WRITE, 300, 1, kData + 0x1000, &Hba()), 0);
    EXPECT_EQ(ImageSector(0, 300), bytes);
    EXPECT_NE(AhciInt13Transfer(0, INT13_OP_READ, kSectors, 1, kData, &Hba()), 0) << "past the end";
    PciConfigWrite(kBdf, 0x92, 0x3E, 1);
    EXPECT_EQ(AhciInt13Transfer(0, INT13_OP_READ, 5, 1, kData, &Hba()), 1) << "a disabled port";
    u16 present = 0;
    EXPECT_EQ(AhciDrivePresent(&Hba(), 0, &present, AHCI_DRIVE_DISK), 1u);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(AhciDrivePresent(&Hba(), 0, &present, AHCI_DRIVE_OPTICAL), 0u);
}

// The firmware's INT 13h calls for drive C0h, answered from the AHCI disk
// through the service's dispatch: CHS and extended reads, the drive's
// parameters and the extensions check.
TEST_F(Ahci, Int13CallsAreAnsweredFromTheAhciDisk)
{
    StartDisk();
    Poke<uint8_t>(0x475, 1);
    auto call = [](uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, uint16_t es, uint16_t si) {
        int13_request r{};
        r.drive = 0xC0;
        r.regs = {.si = si, .bx = bx, .dx = uint16_t(dx | 0xC0), .cx = cx, .ax = ax, .es = es, .ds = es,
                  .flags = 0x0202};
        EXPECT_EQ(int13_dispatch(&r), 1u);
        return r.regs;
    };
    // AH 02h: cylinder 0, head 0, sectors 6 and 7 (LBA 5 and 6) to 2000:0000.
    int13_regs r = call(0x0202, 0, 0x0006, 0, 0x2000, 0);
    EXPECT_EQ(r.flags & 1, 0);
    EXPECT_EQ(Data(0x20000, 1), Expected(5));
    EXPECT_EQ(Data(0x20200, 1), Expected(6));
    // AH 42h: LBA 9, two sectors, to 3000:0000, by the packet at 0000:0600.
    const uint8_t packet[16] = {16, 0, 2, 0, 0, 0, 0, 0x30, 9, 0, 0, 0, 0, 0, 0, 0};
    Poke(0x600, packet, sizeof packet);
    r = call(0x4200, 0, 0, 0, 0, 0x600);
    EXPECT_EQ(r.flags & 1, 0);
    EXPECT_EQ(Data(0x30000, 1), Expected(9));
    EXPECT_EQ(Data(0x30200, 1), Expected(10));
    // AH 48h: the total sectors.
    Poke<uint16_t>(0x700, 26);
    r = call(0x4800, 0, 0, 0, 0, 0x700);
    EXPECT_EQ(r.flags & 1, 0);
    EXPECT_EQ(Peek<uint64_t>(0x710), kSectors);
    // AH 08h: 4 cylinders of 16 heads and 63 sectors.
    r = call(0x0800, 0, 0, 0, 0, 0);
    EXPECT_EQ(r.cx, 0x023F);
    EXPECT_EQ(r.dx >> 8, 15);
    // AH 41h.
    r = call(0x4100, 0x55AA, 0, 0, 0, 0);
    EXPECT_EQ(r.bx, 0xAA55);
    EXPECT_EQ(r.flags & 1, 0);
    // Past the end: the host refuses it, the call fails.
    r = call(0x0201, 0, 0x0001 | 0xC0, 0x0F00, 0x2000, 0);   // cylinder 768
    EXPECT_EQ(r.flags & 1, 1);
}

TEST_F(Ahci, AnOpticalDriveAnswersPacketsOverAhci)
{
    const std::string iso = ::testing::TempDir() + "ahci-" + std::to_string(getpid()) + ".iso";
    {
        std::vector<uint8_t> bytes(2048 * 32);
        for (uint32_t i = 0; i < bytes.size(); i++)
            bytes[i] = uint8_t(i / 2048 + i * 3);
        int fd = open(iso.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
        images_.push_back(iso);
    }
    Start({Drive{0, {}, iso}});
    BringUp(0);
    EXPECT_EQ(PortReg(0, PX_SIG), 0xEB140101u);
    Issue(0, 0xEC, 0, 1, kData);
    EXPECT_EQ(State(0), AHCI_PORT_ERROR) << "IDENTIFY DEVICE is aborted by a packet device";
    SetPortReg(0, PX_CMD, PX_CMD_FRE | PX_CMD_SUD);
    Acknowledge();
    SetPortReg(0, PX_CMD, PX_CMD_FRE | PX_CMD_SUD | PX_CMD_ST);
    Issue(1, 0xA1, 0, 1, kData);
    EXPECT_EQ(Peek<uint16_t>(kData), 0x85C0);
    // READ (10) of sector 3, one sector, in four PRD regions.
    Command(0, 2, 0xA0, 0, 4, kData + 0x1000, false);
    const uint64_t table = kTables + 0x200 * 2;
    const uint8_t packet[12] = {0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0, 0, 0};
    Poke(table + 0x40, packet, sizeof packet);
    Poke<uint32_t>(ListOf(0) + 64, 5 | 0x20 | 4u << 16);
    SetPortReg(0, PX_CI, 4);
    EXPECT_EQ(PortReg(0, PX_CI), 0u);
    EXPECT_EQ(TransferredBytes(0, 2), 2048u);
    std::vector<uint8_t> expected(2048);
    for (uint32_t i = 0; i < 2048; i++)
        expected[i] = uint8_t(3 + (3 * 2048 + i) * 3);
    EXPECT_EQ(Peek(kData + 0x1000, 2048), expected);
}

// Register writes of every kind and size, command headers, FISes and PRDTs
// of random bytes, issued slots and queued tags, through the real dispatch
// and the host's worker: nothing reaches past the register file, the shared
// words or the images, and every port keeps a state of its own.
TEST_F(Ahci, RandomRegisterAndCommandListAccessesStayInBounds)
{
    Start({Drive{256, {1, 2}, ""}, Drive{64, {}, ""}});
    std::mt19937 rng(0xA4C1);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    const uint32_t portRegs[] = {PX_CLB, PX_CLBU, PX_FB, PX_FBU, PX_IS, PX_IE, PX_CMD, 0x1C, PX_TFD, PX_SIG,
                                 PX_SSTS, PX_SCTL, PX_SERR, PX_SACT, PX_CI, PX_SNTF, 0x40, 0x7C};
    const uint8_t commands[] = {0xEC, 0xA1, 0xA0, 0x25, 0x35, 0xC8, 0xCA, 0x20, 0x30, 0x24, 0x34, 0x60, 0x61,
                                0xE7, 0xEA, 0xEF, 0x91, 0xC6, 0xE5, 0x00, 0x42, 0xFF};
    BringUp(0);
    for (uint32_t step = 0; step < 4000; step++) {
        if (pick(4) == 0) {
            const uint32_t port = pick(2), slot = pick(32);
            Command(port, slot, commands[pick(sizeof commands)], pick(300), pick(4), kData + 0x1000 * pick(64),
                    pick(2));
            if (pick(8) == 0)
                Poke<uint32_t>(ListOf(port) + 32 * slot, uint32_t(rng()));
            if (pick(8) == 0)
                Poke<uint32_t>(ListOf(port) + 32 * slot + 8, uint32_t(rng()) & ~0x7Fu);
        }
        uint32_t offset, value = uint32_t(rng());
        switch (pick(8)) {
        case 0:
            offset = 4 * pick(0x40);
            if (offset == AHCI_GHC && pick(4))
                value = AHCI_GHC_AE | (value & AHCI_GHC_IE);
            break;
        case 1:
            offset = 4 * pick(AHCI_WINDOW_BYTES / 4);
            break;
        default: {
            const uint32_t port = pick(8) == 0 ? pick(32) : pick(2);
            const uint32_t reg = portRegs[pick(sizeof portRegs / sizeof portRegs[0])];
            offset = PortOffset(port, reg);
            if (reg == PX_CLB)
                value = uint32_t(ListOf(port));
            else if (reg == PX_FB)
                value = uint32_t(FisOf(port));
            else if (reg == PX_CLBU || reg == PX_FBU)
                value = pick(16) ? 0 : value;
            else if (reg == PX_CMD)
                value = (value & 0x1F) | (pick(2) ? PX_CMD_FRE | PX_CMD_SUD : 0);
            else if (reg == PX_SCTL)
                value = pick(3);
            break;
        }
        }
        if (pick(8) == 0)
            SetReg(offset + pick(4), value & 0xFF, 1);
        else
            SetReg(offset, value);
        if (pick(64) == 0)
            PciConfigWrite(kBdf, 0x92, 0x30 | pick(16), 1);
        if (pick(64) == 0)
            EnableMsi(pick(5));
        for (uint32_t p = 0; p < AHCI_MAX_PORTS; p++)
            ASSERT_LE(State(p), AHCI_PORT_ERROR) << "step " << step << " port " << p;
    }
}

} // namespace
