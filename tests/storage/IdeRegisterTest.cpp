// The IDE channels' registers and commands and the PCI IDE bus master,
// through the port table, with the host's disk worker behind a master disk
// of the primary channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <random>
#include <vector>

#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Storage/Ide.h"
#include "Emulation/Storage/IdeRow.h"
#include "storage/IdeMachine.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "support/TestHost.h"
#include "Core/MonStateShare.h"
#include "Core/MonSmp.h"
#include "Core/HostLink/HostRetState.h"
#include "Emulation/Cpu-64/ApicState.h"
#include "Emulation/Mainboard/IoApicState.h"
#include "support/RowState.h"
#include "storage/TransferWatch.h"

using namespace Mon;

namespace {

constexpr uint16_t kData = 0x1F0, kFeatures = 0x1F1, kCount = 0x1F2, kLbaLow = 0x1F3, kLbaMid = 0x1F4,
                   kLbaHigh = 0x1F5, kDevice = 0x1F6, kCommand = 0x1F7, kControl = 0x3F6;
constexpr uint16_t kBmCommand = IdeMachine::kBusMaster, kBmStatus = kBmCommand + 2, kBmTable = kBmCommand + 4;

using TransferWatch::g_Seen;
using TransferWatch::SeeTransfer;

class IdeRegisters : public IdeMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        StartDisk(4096, {0, 1, 2, 3, 2208});
    }

    void Task(uint32_t count, uint32_t lba, uint8_t device = 0xE0)
    {
        Out(kCount, 1, count);
        Out(kLbaLow, 1, lba & 0xFF);
        Out(kLbaMid, 1, (lba >> 8) & 0xFF);
        Out(kLbaHigh, 1, (lba >> 16) & 0xFF);
        Out(kDevice, 1, device);
    }

    // A 48-bit task file: the high bytes first.
    void Task48(uint32_t count, uint64_t lba)
    {
        Out(kCount, 1, count >> 8);
        for (uint32_t i = 0; i < 3; i++)
            Out(uint16_t(kLbaLow + i), 1, (lba >> (24 + 8 * i)) & 0xFF);
        Out(kCount, 1, count & 0xFF);
        for (uint32_t i = 0; i < 3; i++)
            Out(uint16_t(kLbaLow + i), 1, (lba >> (8 * i)) & 0xFF);
        Out(kDevice, 1, 0x40);
    }

    std::vector<uint16_t> ReadWords(uint32_t words)
    {
        std::vector<uint16_t> data(words);
        IoPortRead(kData, 2, data.data(), words);
        Complete();
        return data;
    }

    uint8_t Status() { return In8(kControl); }
    // The status first: reading the error register clears its ERR bit.
    uint32_t ErrorAndStatus()
    {
        const uint32_t status = Status();
        return uint32_t(In8(kFeatures)) << 8 | status;
    }
    IdeRequest& Disk() { return Record(0); }
};

// With only a master disk, the slave's registers read 0 but device/head;
// HOB shows the previous LBA bytes until a command-block register is
// written.
TEST_F(IdeRegisters, AbsentSlaveAndHobReads)
{
    Out(kDevice, 1, 0xF0);
    for (uint16_t port : {kCount, kLbaLow, kLbaMid, kLbaHigh, kCommand})
        EXPECT_EQ(In8(port), 0) << std::hex << port;
    EXPECT_EQ(In8(kDevice), 0xF0);

    Out(kDevice, 1, 0xE0);
    Out(kLbaLow, 1, 0x11);
    Out(kLbaLow, 1, 0x22);
    Out(kControl, 1, 0x80);
    EXPECT_EQ(In8(kLbaLow), 0x11);
    Out(kFeatures, 1, 0);
    EXPECT_EQ(In8(kLbaLow), 0x22);
}

// The start address of each addressing form and the commands' limits.
TEST_F(IdeRegisters, CommandsTakeTheirAddressAndRefuseWhatDoesNotFit)
{
    struct Case {
        const char* what;
        uint8_t command;
        uint32_t count;
        uint64_t lba;
        bool lba48;
        uint8_t device;     // for 28-bit forms
        uint8_t status;     // after the command and its completion
        uint64_t start;
    };
    const Case cases[] = {
        {"CHS c2 h3 s4 on 16/63", 0x20, 1, 0x000204, false, 0xA3, 0x58, 2208},
        {"CHS sector 0 of a later track", 0x20, 1, 0x000100, false, 0xA0, 0x41, 0},
        {"LBA28", 0x20, 1, 0x000003, false, 0xE0, 0x58, 3},
        {"READ EXT of 2048 sectors fills the 1 MB window", 0x24, 2048, 0, true, 0, 0x58, 0},
        {"READ EXT of 2049 sectors is past it", 0x24, 2049, 0, true, 0, 0x41, 0},
        {"READ EXT of 0 (65536) sectors", 0x24, 0, 0, true, 0, 0x41, 0},
        {"WRITE MULTIPLE EXT of 4096 sectors", 0x39, 4096, 0, true, 0, 0x41, 0},
        {"READ EXT without LBA mode", 0x24, 1, 0, false, 0xA0, 0x41, 0},
        {"READ past the end", 0x20, 2, 4095, false, 0xE0, 0x51, 4095},
    };
    for (const Case& c : cases) {
        Disk().uStartLba = 0;
        if (c.lba48)
            Task48(c.count, c.lba);
        else
            Task(c.count, uint32_t(c.lba), c.device);
        Out(kCommand, 1, c.command);
        EXPECT_EQ(Status(), c.status) << c.what;
        EXPECT_EQ(Disk().uStartLba, c.start) << c.what;
    }
}

// A PIO read of 3 sectors interrupts when the data is there and after the
// first and second sectors, not after the third.
TEST_F(IdeRegisters, PioReadInterruptsBetweenSectors)
{
    Task(3, 0);
    Out(kCommand, 1, 0x20);
    std::vector<uint32_t> pending = {Disk().uIrqPending};
    for (uint32_t s = 0; s < 3; s++) {
        Disk().uIrqPending = 0;
        std::vector<uint16_t> words = ReadWords(256);
        EXPECT_EQ(uint8_t(words[0]), Pattern(s, 0));
        pending.push_back(Disk().uIrqPending);
    }
    EXPECT_EQ(pending, (std::vector<uint32_t>{1, 1, 1, 0}));
    EXPECT_EQ(Status(), 0x50);
    EXPECT_EQ(ReadWords(1)[0], 0xFFFF) << "no data phase left";
}

// The worker finishes a request before the run loop completes it (on a
// loaded host, much later): until then the device reads busy, or the guest
// takes the outcome without its data phase. A request taken back by a
// data-port access is not left busy.
TEST_F(IdeRegisters, ARequestTheHostFinishedReadsBusyUntilItsCompletion)
{
    struct Case {
        const char* what;
        uint8_t command;
        uint32_t count, lba;
        uint8_t status;     // after the completion
    };
    const Case cases[] = {
        {"READ SECTORS", 0x20, 1, 3, 0x58},
        {"READ SECTORS past the end", 0x20, 2, 4095, 0x51},
        {"FLUSH CACHE", 0xE7, 0, 0, 0x50},
    };
    for (const Case& c : cases) {
        Task(c.count, c.lba);
        Disk().uIrqPending = 0;
        uint32_t command = c.command;
        IoPortWrite(kCommand, 1, &command, 1);
        ASSERT_EQ(AsyncEvents() & 0xF, 1u) << c.what << ": the worker finished";
        EXPECT_EQ(In8(kCommand) & 0x80, 0x80) << c.what;
        EXPECT_EQ(Status() & 0x80, 0x80) << c.what;
        EXPECT_EQ(Disk().uIrqPending, 0u) << c.what;
        Complete();
        EXPECT_EQ(Status(), c.status) << c.what;
        EXPECT_EQ(Disk().uIrqPending, 1u) << c.what;
        if (c.status == 0x58) {
            EXPECT_EQ(uint8_t(ReadWords(256)[0]), Pattern(c.lba, 0)) << c.what;
        }
    }

    Task(1, 3);
    uint32_t command = 0x20;
    IoPortWrite(kCommand, 1, &command, 1);
    uint16_t word = 0;
    IoPortRead(kData, 2, &word, 1);
    EXPECT_EQ(AsyncEvents() & 0xF, 0u);
    EXPECT_EQ(Status() & 0x80, 0) << "taken back";
}

// A machine reset takes back a READ the host finished but the machine did
// not complete: its completion never runs. The device record, the bus
// master and IRQ 14 are as the start-up left them, and the disk serves the
// next READ.
TEST_F(IdeRegisters, AMachineResetDropsTheRequestAtTheHost)
{
    const std::vector<uint8_t> freshRow = RowStateBytes(IDE_ROW);
    const auto recordBytes = [this] {
        const auto* p = reinterpret_cast<const uint8_t*>(&Disk());
        return std::vector<uint8_t>(p, p + offsetof(IdeRequest, uDataBuffer));
    };
    const std::vector<uint8_t> freshDisk = recordBytes();
    Out(kBmTable, 4, 0x10000);
    Out(kBmStatus, 1, 0x20);
    Out(kFeatures, 1, 0x03);
    Task(2, 1);
    uint32_t command = 0x20;
    IoPortWrite(kCommand, 1, &command, 1);
    Complete();
    ASSERT_NE(Mon::g_PicState.PicSlave.cIRQ[6], 0u);
    ReadWords(256);
    Task(1, 3);
    IoPortWrite(kCommand, 1, &command, 1);
    ASSERT_EQ(AsyncEvents() & 0xF, 1u);
    ASSERT_EQ(Disk().uBusy, 1u);

    DevicesMachineReset();
    PlaceFunction();

    EXPECT_EQ(AsyncEvents() & 0xF, 0u);
    EXPECT_EQ(Disk().uBusy, 0u);
    EXPECT_EQ(Mon::g_PicState.PicSlave.cIRQ[6], 0u);
    EXPECT_TRUE(RowStateIs(IDE_ROW, freshRow));
    EXPECT_EQ(recordBytes(), freshDisk);
    EXPECT_EQ(ErrorAndStatus(), 0x0150u);
    Task(1, 3);
    IoPortWrite(kCommand, 1, &command, 1);
    Complete();
    EXPECT_EQ(Status(), 0x58);
    EXPECT_EQ(uint8_t(ReadWords(256)[0]), Pattern(3, 0));
}

// Between the sectors of a 48-bit PIO read the task file shows the next
// sector's address, carried from one address byte into the next.
TEST_F(IdeRegisters, A48BitReadAdvancesTheAddressAcrossItsBytes)
{
    Task48(2, 0xFF);
    Out(kCommand, 1, 0x24);
    ReadWords(256);
    EXPECT_EQ(In8(kLbaLow), 0x00);
    EXPECT_EQ(In8(kLbaMid), 0x01);
    EXPECT_EQ(In8(kLbaHigh), 0x00);
    ReadWords(256);
    EXPECT_EQ(Status(), 0x50);
}

// IDENTIFY data ends at 512 bytes; SET MULTIPLE MODE takes powers of two
// up to 128 and shows in word 59.
TEST_F(IdeRegisters, IdentifyStopsAtItsEndAndShowsTheMultipleCount)
{
    const uint8_t before = Record(1).Identify[0];
    Out(kCommand, 1, 0xEC);
    std::vector<uint16_t> words = ReadWords(300);
    EXPECT_EQ(words[0], 0x0440);
    EXPECT_EQ(words[59], 0x0180);
    for (uint32_t w = 256; w < 300; w++)
        ASSERT_EQ(words[w], 0xFFFF) << w;
    EXPECT_EQ(Status(), 0x50);
    EXPECT_EQ(Disk().uPioOffset, 512u);
    EXPECT_EQ(Record(1).Identify[0], before);

    for (uint32_t count : {1u, 3u, 256u}) {
        Out(kCount, 1, count);
        Out(kCommand, 1, 0xC6);
        EXPECT_EQ(ErrorAndStatus(), 0x0441u) << count;
    }
    Out(kCount, 1, 16);
    Out(kCommand, 1, 0xC6);
    EXPECT_EQ(Status(), 0x50);
    Out(kCommand, 1, 0xEC);
    EXPECT_EQ(ReadWords(256)[59], 0x0110);
}

// The data port read with no data command (after SET FEATURES) gives all
// ones and one log line a read, without the port table's failure report.
TEST_F(IdeRegisters, ADataReadWithNothingPendingIsOneLine)
{
    Out(kFeatures, 1, 0x03);
    Out(kCount, 1, 0x0C);
    Out(kCommand, 1, 0xEF);
    Complete();
    LogCapture log;
    EXPECT_EQ(In(kData, 2), 0xFFFFu);
    std::vector<uint16_t> words(4);
    IoPortRead(kData, 2, words.data(), 4);
    EXPECT_EQ(words, std::vector<uint16_t>(4, 0xFFFF));
    const std::string& text = log.Text();
    EXPECT_EQ(text.find("[IO-r]"), std::string::npos) << text;
    size_t lines = 0;
    for (size_t at = text.find("PANIC@102.1(0xef)"); at != std::string::npos; at = text.find("PANIC@102.1", at + 1))
        lines++;
    EXPECT_GE(lines, 1u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), long(lines)) << text;
}

// A PIO write reaches the image when its last sector is in; a write to a
// read-only image ends with ABRT.
TEST_F(IdeRegisters, PioWriteReachesTheImage)
{
    Task(2, 100);
    Out(kCommand, 1, 0x30);
    EXPECT_EQ(Status(), 0x58);
    std::vector<uint16_t> words(512);
    for (uint32_t i = 0; i < 512; i++)
        words[i] = uint16_t(0x1234 + i * 3);
    IoPortWrite(kData, 2, words.data(), 512);
    Complete();
    EXPECT_EQ(Status(), 0x50);
    const std::vector<uint8_t> second = ImageSector(101);
    EXPECT_EQ(second[0] | second[1] << 8, 0x1234 + 256 * 3);
    EXPECT_EQ(Disk().uPioOffset, 1024u);
}

// The bus-master registers keep their defined bits; accesses that do not
// fit the block, or cover a command register past its start, read all
// ones and change nothing.
TEST_F(IdeRegisters, BusMasterRegistersAndOddAccesses)
{
    EXPECT_EQ(In8(kBmStatus), 0x60);
    Out(kBmStatus, 1, 0xFF);
    EXPECT_EQ(In8(kBmStatus), 0x60);
    Out(kBmCommand, 1, 0x0E);
    EXPECT_EQ(In8(kBmCommand), 0x08);
    Out(kBmTable, 4, 0x12345677);
    EXPECT_EQ(In(kBmTable, 4), 0x12345674u);

    struct Odd {
        uint16_t port;
        uint32_t size;
    };
    for (Odd o : {Odd{uint16_t(kBmCommand + 15), 2}, Odd{uint16_t(kBmCommand + 13), 4},
                  Odd{uint16_t(kBmCommand + 7), 2}, Odd{uint16_t(kBmCommand + 5), 4}}) {
        if (o.port + o.size > kBmCommand + 16u) {
            EXPECT_EQ(In(o.port, o.size), o.size == 4 ? 0xFFFFFFFFu : 0xFFFFu) << o.port;
        }
        Out(o.port, o.size, 0xFFFFFFFF);
        EXPECT_EQ(In(kBmCommand, 4), 0x00600008u) << o.port;
        EXPECT_EQ(In(kBmCommand + 8, 4), 0x00600000u) << o.port;
    }
    EXPECT_EQ(In(kBmTable, 4), 0x12345674u);
}

// Moving BAR 4 gives the old ports back.
TEST_F(IdeRegisters, MovingTheBarUnbindsTheOldPorts)
{
    PCIDevice_t* dev = PciFindDevice(PciBdf(0, 0x1F, 1));
    ASSERT_NE(dev, nullptr);
    const uint32_t bar = 0xD001;
    pci_config_write(dev, PCI_BAR0 + 16, &bar, 4);
    EXPECT_EQ(In8(0xD002), 0x60);
    EXPECT_EQ(In8(kBmStatus), 0xFF);
    EXPECT_EQ(IoPortGetReadHandler(kBmStatus), NULL_READ_HANDLER);
}

// Bus-master starts that cannot be served end the command with ABRT and
// the bus master's error bit, and nothing goes to the host: a table without
// an end mark, a direction against the command, and a start while the
// device's request is still at the host.
TEST_F(IdeRegisters, DmaStartsThatCannotBeServedEndWithAnError)
{
    // 8192 entries without an end mark: the whole 64 KB a table can span.
    for (uint32_t i = 0; i < 8192; i++)
        Poke<uint64_t>(0x100000 + 8ull * i, 0x200000 | uint64_t(512) << 32);
    Poke<uint64_t>(0x110000, 0x200000 | uint64_t(512) << 32 | 0x80ull << 56);

    struct Case {
        const char* what;
        uint8_t command;
        uint8_t bm;         // direction and start
        bool atHost;
    };
    const Case cases[] = {
        {"no end mark", 0xC8, 0x09, false},
        {"READ DMA while the bus master reads memory", 0xC8, 0x01, false},
        {"WRITE DMA while the bus master writes memory", 0xCA, 0x09, false},
        {"start while the request is at the host", 0xC8, 0x09, true},
    };
    for (const Case& c : cases) {
        Out(kBmTable, 4, 0x100000);
        Out(kBmCommand, 1, c.bm & 0x08);
        Task(1, 0);
        Out(kCommand, 1, c.command);
        Disk().uBusy = c.atHost;
        Out(kBmCommand, 1, c.bm);
        EXPECT_EQ(In8(kBmStatus), 0x66) << c.what;
        EXPECT_EQ(ErrorAndStatus(), 0x0441u) << c.what;
        EXPECT_EQ(AsyncEvents() & 0xF, 0u) << c.what;
        Disk().uBusy = 0;
        Out(kBmStatus, 1, 0x06);
        Out(kBmCommand, 1, 0);
    }
}

// A table longer than the record's 64 copies is served whole.
TEST_F(IdeRegisters, DmaReadOfALongTable)
{
    for (uint32_t i = 0; i < 70; i++)
        Poke<uint64_t>(0x100000 + 8ull * i, (0x200000 + 512ull * i) | uint64_t(512) << 32 |
                                                (i == 69 ? 0x80ull << 56 : 0));
    Out(kBmTable, 4, 0x100000);
    Out(kBmCommand, 1, 0x08);
    Task(70, 0);
    Out(kCommand, 1, 0xC8);
    EXPECT_EQ(Status(), 0xC0);
    Out(kBmCommand, 1, 0x09);
    EXPECT_EQ(In8(kBmStatus), 0x64);
    EXPECT_EQ(Status(), 0x50);
    EXPECT_EQ(Disk().uPrdCount, 70u);
    EXPECT_EQ(Disk().uPrdBytes, 70u * 512);
    for (uint32_t s : {0u, 3u})
        EXPECT_EQ(Peek(0x200000 + 512 * s, 1)[0], Pattern(s, 0)) << s;
}

// The watches on a bus-master read's pages (the translator's, paging's)
// hear of it once the host wrote the sectors, never before: also for an
// entry beyond the request's copies of the table.
TEST_F(IdeRegisters, ADmaReadIsAnnouncedAfterItsBytesLanded)
{
    g_Seen.clear();
    for (uint32_t i = 0; i < 70; i++)
        Poke<uint64_t>(0x100000 + 8ull * i, (0x200000 + 0x1000ull * i) | uint64_t(512) << 32 |
                                                (i == 69 ? 0x80ull << 56 : 0));
    // Bytes the sectors replace: sector 2139 (unwritten, zeros) into the
    // first entry, sector 2208 into the last.
    for (uint32_t i : {0u, 69u})
        Poke<uint8_t>(0x200000 + 0x1000ull * i, 0xEE);
    for (uint32_t i : {0u, 69u})
        PhyMemRegisterPageHandler(0x200 + i, IOMEM_TYPE_DESCR_TABLE, 1, PHY_PAGE_WRITE_PROTECT, SeeTransfer, 0,
                                  PHY_HANDLER_ARMED, 0, 0x200);
    Out(kBmTable, 4, 0x100000);
    Out(kBmCommand, 1, 0x08);
    Task(70, 2139);
    Out(kCommand, 1, 0xC8);
    Out(kBmCommand, 1, 0x09);
    EXPECT_EQ(Status(), 0x50);
    using TransferWatch::Seen;
    EXPECT_EQ(g_Seen, (Seen{{0x200000, 0}, {0x245000, Pattern(2208, 0)}}));
    for (uint32_t i : {0u, 69u})
        PhyMemUnregisterPageHandler(0x200 + i, IOMEM_TYPE_DESCR_TABLE, 1, 0, 0x200);
}

// A bus-master command's end shows in the bus master's status before the
// channel's interrupt is raised: a VCPU that takes the interrupt at once
// reads the bus master idle with its interrupt bit (and error bit for a
// start that cannot be served), or a driver takes the interrupt for
// another device's. The interrupt goes as ExtINT to VCPU 1, halted: the
// host hears of it while the raise is under way.
TEST_F(IdeRegisters, TheBusMasterShowsTheEndBeforeTheInterruptIsRaised)
{
    Saved<uint32_t> count{const_cast<uint32_t&>(MonState.SmpData.uVcpuCount)};
    Saved<uint32_t> mpState{MonStateShare[1].uVcpuMpState};
    Saved<LOCALAPIC_STATE> apic{g_Lapic[1]};
    Saved<uint32_t> halted{const_cast<uint32_t&>(TestHost::Hypmon().uHaltedMask)};
    MonState.SmpData.uVcpuCount = 2;
    MonStateShare[1].uVcpuMpState = VCPU_MP_STARTED;
    g_Lapic[1].Registers.ID = 1u << 24;
    TestHost::Hypmon().uHaltedMask = 0b10;
    g_IoApicState.Registers.Redirection[14] = uint64_t{APIC_DELIVERY_EXTINT} << 8 | 1ull << IOAPIC_RTE_DEST_SHIFT;

    std::vector<uint8_t> seen;
    TestHost::RequestHandler previous = TestHost::SetRequestHandler(nullptr);
    TestHost::SetRequestHandler([&](uint32_t vcpu, uint32_t reason) {
        if (reason == HOST_RET_WAKE_HALTED)
            seen.push_back(Channel(0).pRegisters[BM_STATUS]);
        else if (previous)
            previous(vcpu, reason);
    });

    // One entry with the end mark; 8192 without one.
    Poke<uint64_t>(0x120000, 0x200000 | uint64_t(512) << 32 | 0x80ull << 56);
    for (uint32_t i = 0; i < 8192; i++)
        Poke<uint64_t>(0x100000 + 8ull * i, 0x200000 | uint64_t(512) << 32);
    struct Case {
        const char* what;
        uint32_t table;
        uint8_t status;
    };
    const Case cases[] = {
        {"a read that ends", 0x120000, 0x64},
        {"a table without an end mark", 0x100000, 0x66},
    };
    for (const Case& c : cases) {
        Out(kBmTable, 4, c.table);
        Out(kBmCommand, 1, 0x08);
        Task(1, 0);
        Out(kCommand, 1, 0xC8);
        seen.clear();
        Out(kBmCommand, 1, 0x09);
        Complete();
        ASSERT_FALSE(seen.empty()) << c.what;
        for (uint8_t status : seen)
            EXPECT_EQ(status, c.status) << c.what;
        Out(kBmStatus, 1, 0x06);
        Out(kBmCommand, 1, 0);
    }
    TestHost::SetRequestHandler(previous);
}

// A seeded random run of register, command, data and bus-master accesses,
// with random PRD tables, through the port table.
TEST_F(IdeRegisters, RandomAccessesRunClean) { RandomAccesses(20261215, 20000, false); }

} // namespace
