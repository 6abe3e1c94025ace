// The floppy controller through the port table, with DMA channel 2 and the
// host double of the floppy worker: reset and SENSE INTERRUPT STATUS,
// transfers by DMA to and from the images (sector addressing, multi-track
// and the end position), media and guest errors, the command buffer bound,
// seeks, format, the side registers, the start-up by configuration, and a
// seeded random sequence of port accesses.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Core/HostLink/CheckAsync.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mbox.h"
#include "storage/FloppyFixture.h"
#include "Emulation/Storage/FdcRow.h"
#include "sare/SareFixture.h"
#include "support/LogCapture.h"
#include "support/RowState.h"
#include "storage/TransferWatch.h"
#include "Emulation/Mainboard/CmosState.h"
#include "Emulation/MboxState.h"

using namespace Mon;

namespace {

constexpr uint32_t kBuffer = 0x20000;
constexpr uint8_t kDma = 0x08, kReset = 0x04, kMotor0 = 0x10;

class FloppyController : public FloppyFixture {
protected:
    // Drive 0 selected, its motor on, DMA and interrupts enabled.
    void MotorOn() { Out8(0x3F2, kDma | kReset | kMotor0); }

    // A READ or WRITE of count bytes through DMA at kBuffer, served by the
    // host double and completed through the event word; the result bytes.
    std::vector<uint8_t> Transfer(uint8_t command, uint8_t cyl, uint8_t head, uint8_t sector, uint8_t eot,
                                  uint32_t bytes, uint8_t dmaMode, uint8_t size = 2)
    {
        ProgramDma(kBuffer, bytes, dmaMode);
        Command({command, (uint8_t)(head << 2), cyl, head, sector, size, eot, 0x1B, 0xFF});
        ServeEvents();
        return Results();
    }
    uint32_t Lba(uint8_t cyl, uint8_t head, uint8_t sector) { return (cyl * 2u + head) * 18u + sector - 1; }
};

// Leaving reset raises IRQ 6 with ST0 0xC0; four SENSE INTERRUPT STATUS
// commands then report drives 0 to 3 with the cylinder, and lower it.
TEST_F(FloppyController, ResetIsReportedForFourDrives)
{
    Out8(0x3F2, kDma);
    EXPECT_EQ(In8(0x3F4), 0x00) << "in reset";
    EXPECT_FALSE(Irq6());
    Out8(0x3F2, kDma | kReset);
    EXPECT_TRUE(Irq6());
    EXPECT_EQ(In8(0x3F4), 0x80);
    for (uint8_t d = 0; d < 4; d++) {
        Command({0x08});
        EXPECT_FALSE(Irq6());
        EXPECT_EQ(In8(0x3F4), 0xD0);
        EXPECT_EQ(Results(), (std::vector<uint8_t>{(uint8_t)(0xC0 | d), 0})) << "drive " << +d;
        EXPECT_EQ(In8(0x3F4), 0x80);
    }
}

// Sector addressing and the end position of transfers in both directions:
// the data is the image's (or lands in it), and the result bytes give the
// sector after the last, moving to the other head only for multi-track
// commands.
TEST_F(FloppyController, TransfersMoveTheirSectorsAndEndWhereTheyShould)
{
    struct Case {
        uint8_t command, cyl, head, sector, eot;
        uint32_t sectors;
        uint8_t endCyl, endHead, endSector;
    };
    const Case cases[] = {
        {0x46, 0, 1, 18, 18, 1, 1, 1, 1},   // LBA 35; past the end of track without MT: next cylinder
        {0xC6, 0, 0, 18, 18, 2, 0, 1, 2},   // multi-track: sector 18 of head 0, then sector 1 of head 1
        {0xE6, 0, 1, 18, 18, 1, 1, 0, 1},   // multi-track from head 1 goes on to the next cylinder
        {0x46, 5, 0, 3, 18, 3, 5, 0, 6},
        {0x45, 1, 1, 1, 18, 2, 1, 1, 3},
        {0xC5, 79, 0, 17, 18, 4, 79, 1, 3},
    };
    MotorOn();
    for (const Case& c : cases) {
        const bool write = (c.command & 0x1F) == 0x05;
        const uint32_t bytes = c.sectors * 512, offset = Lba(c.cyl, c.head, c.sector) * 512;
        std::vector<uint8_t> data(bytes);
        for (uint32_t i = 0; i < bytes; i++)
            data[i] = (uint8_t)(i * 13 + c.command + c.cyl);
        Poke(kBuffer, data.data(), bytes);
        const uint32_t before = activations_;
        const std::vector<uint8_t> result =
            Transfer(c.command, c.cyl, c.head, c.sector, c.eot, bytes, write ? 0x4A : 0x46);
        EXPECT_EQ(activations_, before + 1);
        EXPECT_EQ(result, (std::vector<uint8_t>{(uint8_t)(c.endHead << 2), 0, 0, c.endCyl, c.endHead,
                                                c.endSector, 2}))
            << std::hex << +c.command << " C" << +c.cyl << " H" << +c.head << " S" << +c.sector;
        const std::vector<uint8_t> expected(image_[0].begin() + offset, image_[0].begin() + offset + bytes);
        if (write) {
            EXPECT_EQ(expected, data) << "the image holds the guest's bytes";
        } else {
            EXPECT_EQ(Peek(kBuffer, bytes), expected) << "guest memory holds the image's bytes";
        }
        EXPECT_EQ(In8(0x3F4), 0x80);
        EXPECT_EQ(FdcRequest()->cCommand, 0) << "the command ended with its last result byte";
    }
}

// A READ still at the host when a save starts: the save finishes it, so the
// image holds the command in its result phase; after the guest went on,
// the load gives the guest that command's result bytes.
TEST_F(FloppyController, ARequestAtTheHostIsFinishedIntoTheSavedState)
{
    MotorOn();
    ProgramDma(kBuffer, 512, 0x46);
    Command({0x46, 0, 0, 0, 3, 2, 18, 0x1B, 0xFF});
    ASSERT_EQ(FdcRequest()->cBusy, 1);
    SareTest::Tables tables;
    const SareItem* root = tables.Root(tables.Make({SareTest::Tables::Sub("fdc", g_Emulate_FdcState)}));
    std::vector<uint8_t> image;
    LogCapture log;
    ASSERT_TRUE(SareTest::Save(root, image, 0x4000, SARE_SELECT | SARE_PHASE_BEFORE_SUSPEND)) << log.Text();
    EXPECT_EQ(FdcRequest()->cBusy, 0);
    EXPECT_EQ(Peek(kBuffer, 512), std::vector<uint8_t>(image_[0].begin() + 2 * 512, image_[0].begin() + 3 * 512));
    const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 4, 2};
    EXPECT_EQ(Results(), expected);
    Transfer(0x46, 1, 0, 1, 18, 512, 0x46);

    ASSERT_TRUE(SareTest::Load(root, image)) << log.Text();
    EXPECT_EQ(Results(), expected);
}

// A machine reset leaves the controller as its start-up did, with the
// media kept; the completion of a READ still at the host never reaches it,
// whether the host ends the request before the reset or only after the
// reset stopped waiting for it. The controller then serves the next READ.
TEST_F(FloppyController, AMachineResetDropsTheRequestAtTheHost)
{
    const std::vector<uint8_t> fresh = RowStateBytes(FDC_ROW);
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "the host ends the request after the reset" : "the host ended it before");
        MotorOn();
        Out8(0x3F7, 2);
        ProgramDma(kBuffer, 512, 0x46);
        Command({0x46, 0, 0, 0, 3, 2, 18, 0x1B, 0xFF});
        ASSERT_EQ(FdcRequest()->cBusy, 1);
        ASSERT_NE(RowStateBytes(FDC_ROW), fresh);
        LogCapture log;
        if (late)
            __atomic_and_fetch(&AsyncEvents(), ~ASYNC_EVENT_FDC, __ATOMIC_SEQ_CST);

        DevicesMachineReset();

        EXPECT_EQ(log.Contains("still at the host"), late);
        if (late) {
            EXPECT_EQ(FdcRequest()->cBusy, 1);
            __atomic_or_fetch(&AsyncEvents(), ASYNC_EVENT_FDC, __ATOMIC_SEQ_CST);
            ServeEvents();
        }
        EXPECT_EQ(FdcRequest()->cBusy, 0);
        EXPECT_EQ(AsyncEvents() & ASYNC_EVENT_FDC, 0u);
        EXPECT_TRUE(RowStateIs(FDC_ROW, fresh));
        EXPECT_FALSE(Irq6());
        EXPECT_EQ(In8(0x3F4), 0x80);
        MotorOn();
        EXPECT_EQ(Transfer(0x46, 0, 0, 1, 18, 512, 0x46), (std::vector<uint8_t>{0, 0, 0, 0, 0, 2, 2}));
        DevicesMachineReset();
    }
}

// Media errors end in the result phase with ST0 abnormal and their ST1/ST2
// pair; the image stays as it was.
TEST_F(FloppyController, MediaErrorsAreReportedInTheStatusBytes)
{
    struct Case {
        const char* name;
        uint8_t command, cyl, head, sector;
        uint32_t bytes;
        uint8_t headBit;            // the drive/head byte's head
        enum { NONE, NO_MEDIUM, PROTECTED, HOST_FAILS } arrange;
        uint8_t st0, st1, st2;
        bool host;                  // the request reached the host
    };
    const Case cases[] = {
        {"head bit differs", 0x46, 0, 1, 1, 512, 0, Case::NONE, 0x40, 0x04, 0x00, false},
        {"no medium", 0x46, 0, 0, 1, 512, 0, Case::NO_MEDIUM, 0x40,
         0x25, 0x31, false},
        {"sector past the track", 0x46, 0, 0, 19, 512, 0, Case::NONE, 0x40, 0x85, 0x00, false},
        {"sector 0", 0x46, 3, 0, 0, 512, 0, Case::NONE, 0x40, 0x85, 0x00, false},
        {"cylinder 80", 0x46, 80, 0, 1, 512, 0, Case::NONE, 0x40, 0x85, 0x00, false},
        {"write protected", 0x45, 2, 0, 1, 512, 0, Case::PROTECTED, 0x40, 0x27, 0x31,
         true},
        {"host read fails", 0x46, 2, 0, 1, 512, 0, Case::HOST_FAILS, 0x40, 0x04, 0x00, true},
        {"host write fails", 0x45, 2, 0, 1, 512, 0, Case::HOST_FAILS, 0x40, 0x00, 0x02,
         true},
        {"read past the medium", 0x46, 79, 1, 18, 1024, 1, Case::NONE, 0x44, 0x04, 0x00, false},
        {"write past the medium", 0x45, 79, 1, 17, 1536, 1, Case::NONE, 0x44, 0x00, 0x02, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartFloppy({});
        MotorOn();
        if (c.arrange == Case::NO_MEDIUM)
            Fdc().bFlpDiskPresent[0] = 0;
        SetWriteProtected(c.arrange == Case::PROTECTED);
        failTransfers_ = c.arrange == Case::HOST_FAILS;
        const std::vector<uint8_t> image = image_[0];
        const uint32_t before = activations_;
        ProgramDma(kBuffer, c.bytes, (c.command & 0x1F) == 0x05 ? 0x4A : 0x46);
        Command({c.command, (uint8_t)(c.headBit << 2), c.cyl, c.head, c.sector, 2, 18, 0x1B, 0xFF});
        ServeEvents();
        EXPECT_TRUE(Irq6());
        const std::vector<uint8_t> result = Results();
        ASSERT_EQ(result.size(), 7u);
        EXPECT_EQ(result[0] & 0xC0, 0x40);
        EXPECT_EQ(result[0], c.st0);
        EXPECT_EQ(result[1], c.st1);
        EXPECT_EQ(result[2], c.st2);
        EXPECT_EQ(activations_ - before, c.host ? 1u : 0u);
        EXPECT_TRUE(image == image_[0]) << "the image is unchanged";
        EXPECT_EQ(In8(0x3F4), 0x80);
    }
}

// Guest errors are logged and leave the command current: MSR keeps its
// value, later bytes have no place in the command buffer, and a first byte
// is refused until a reset ends the command.
TEST_F(FloppyController, GuestErrorsLeaveTheCommandUnfinishedUntilAReset)
{
    struct Case {
        const char* log;
        uint8_t dor;
        std::vector<uint8_t> bytes;
        uint32_t totalSectors;      // 0: the drive's own
    };
    const Case cases[] = {
        {"PANIC@101.13(0x3)", kDma | kReset | kMotor0, {0x46, 0, 0, 0, 1, 3, 18, 0x1B, 0xFF}, 0},
        {"PANIC@101.11", kReset | kMotor0, {0x46, 0, 0, 0, 1, 2, 18, 0x1B, 0xFF}, 0},
        {"PANIC@101.12(0)", kDma | kReset, {0x46, 0, 0, 0, 1, 2, 18, 0x1B, 0xFF}, 0},
        {"PANIC@101.8(1)", kDma | kReset, {0x4D, 1, 2, 18, 0x1B, 0xE5}, 0},
        {"PANIC@101.9(0x3)", kDma | kReset | kMotor0, {0x4D, 0, 3, 18, 0x1B, 0xE5}, 0},
        // A medium shorter than the drive's geometry: the LBA lies beyond it.
        {"PANIC@101.14(37)", kDma | kReset | kMotor0, {0x46, 0, 1, 0, 2, 2, 18, 0x1B, 0xFF}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        StartFloppy({});
        Out8(0x3F2, c.dor);
        if (c.totalSectors)
            Fdc().FlpDrvParam[0].uTotalSectors = c.totalSectors;
        LogCapture log;
        Command(c.bytes);
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        EXPECT_EQ(In8(0x3F4), 0x90);
        EXPECT_EQ(FdcRequest()->cCommand, c.bytes[0]);
        const FDC_STATE before = Fdc();
        Command(std::vector<uint8_t>(24, 0x5A));
        EXPECT_EQ(std::memcmp(&before, &Fdc(), sizeof before), 0) << "bytes past the command are dropped";
        // A reset through DOR ends the command; the next one runs.
        Out8(0x3F2, kDma);
        Out8(0x3F2, kDma | kReset | kMotor0);
        EXPECT_EQ(FdcRequest()->cCommand, 0);
        Command({0x08});
        EXPECT_EQ(Results(), (std::vector<uint8_t>{0xC0, 0}));
    }
}

// An invalid command byte answers one result byte 0x80 without an
// interrupt; until a command sets ST0 again, SENSE INTERRUPT STATUS and
// SENSE DRIVE STATUS answer the same single byte. Bytes written meanwhile
// are dropped.
TEST_F(FloppyController, AnInvalidCommandAnswersOneByte)
{
    Command({0x1F});
    EXPECT_EQ(In8(0x3F4), 0xD0);
    EXPECT_FALSE(Irq6());
    Command(std::vector<uint8_t>(40, 0x33));
    EXPECT_EQ(Fdc().cCmdInd, 1);
    EXPECT_EQ(Results(), std::vector<uint8_t>{0x80});
    EXPECT_EQ(In8(0x3F4), 0x80);
    Command({0x08});
    EXPECT_EQ(Results(), std::vector<uint8_t>{0x80});
    Command({0x04, 0x00});
    EXPECT_EQ(Results(), std::vector<uint8_t>{0x80});
    // A read of the data port with nothing pending gives the first result
    // byte again and clears MSR.
    EXPECT_EQ(In8(0x3F5), 0x80);
    EXPECT_EQ(In8(0x3F4), 0x00);
}

// SENSE DRIVE STATUS: drive, head, the fixed bits, write protection and
// track 0.
TEST_F(FloppyController, SenseDriveStatusReportsProtectionAndTrack0)
{
    struct Case {
        bool protectedMedium;
        uint8_t driveHead;
        uint8_t cylinder;
        uint8_t st3;
    };
    const Case cases[] = {
        {true, 0x00, 0, 0x78}, {true, 0x04, 0, 0x7C}, {false, 0x00, 0, 0x38}, {false, 0x05, 7, 0x2D},
    };
    for (const Case& c : cases) {
        SetWriteProtected(c.protectedMedium);
        Fdc().uCyl[c.driveHead & 3] = c.cylinder;
        Command({0x04, c.driveHead});
        EXPECT_EQ(Results(), std::vector<uint8_t>{c.st3}) << std::hex << +c.driveHead;
    }
}

// SEEK and RECALIBRATE go to the host and end with IRQ 6 and no result
// phase; SENSE INTERRUPT STATUS reports the seek end and the cylinder. With
// a medium in the drive the disk-changed bit clears.
TEST_F(FloppyController, SeeksEndWithAnInterrupt)
{
    MotorOn();
    EXPECT_EQ(mediaChecks_, 1u) << "switching motor 0 on checks the medium";
    EXPECT_EQ(In8(0x3F7), 0xFF) << "the disk-changed bit is set at start";
    struct Case {
        std::vector<uint8_t> bytes;
        uint8_t msrDuring, st0, cylinder;
    };
    const Case cases[] = {
        {{0x0F, 0x04, 42}, 0x01, 0x24, 42},
        {{0x07, 0x00}, 0x01, 0x24, 0},      // RECALIBRATE keeps the head the seek set
        {{0x0F, 0x00, 3}, 0x01, 0x20, 3},
    };
    for (const Case& c : cases) {
        const uint32_t before = activations_;
        Command(c.bytes);
        EXPECT_EQ(activations_, before + 1);
        EXPECT_EQ(In8(0x3F4), c.msrDuring) << "the completion waits for the event";
        EXPECT_FALSE(Irq6());
        ServeEvents();
        EXPECT_TRUE(Irq6());
        EXPECT_EQ(In8(0x3F4), 0x81) << "ready, drive 0 still marked busy until SENSE INTERRUPT STATUS";
        Command({0x08});
        EXPECT_EQ(Results(), (std::vector<uint8_t>{c.st0, c.cylinder}));
    }
    EXPECT_EQ(In8(0x3F7), 0x7F) << "a finished seek with a medium clears the disk-changed bit";
}

// FORMAT TRACK fills the whole track under the head with the filler byte,
// whatever sector an earlier transfer ended on.
TEST_F(FloppyController, FormatFillsTheTrackUnderTheHead)
{
    MotorOn();
    Transfer(0x46, 2, 1, 5, 18, 512, 0x46);
    const std::vector<uint8_t> image = image_[0];
    ProgramDma(kBuffer, 4 * 18, 0x4A);
    Command({0x4D, 0x04, 2, 18, 0x1B, 0xE5});
    EXPECT_EQ(FdcRequest()->cFiller, 0xE5);
    ServeEvents();
    const std::vector<uint8_t> result = Results();
    ASSERT_EQ(result.size(), 7u);
    EXPECT_EQ(result[0] & 0xC0, 0);
    const uint32_t first = Lba(2, 1, 1) * 512;
    for (uint32_t i = first - 512; i < first + 18 * 512 + 512; i++) {
        const bool inTrack = i >= first && i < first + 18 * 512;
        ASSERT_EQ(image_[0][i], inTrack ? 0xE5 : image[i]) << i;
    }
}

// A verify transfer completes without the host.
TEST_F(FloppyController, AVerifyTransferStaysInTheMonitor)
{
    MotorOn();
    const std::vector<uint8_t> result = Transfer(0x46, 1, 0, 1, 18, 1024, 0x42);
    EXPECT_EQ(activations_, 0u);
    EXPECT_EQ(result, (std::vector<uint8_t>{0, 0, 0, 1, 0, 3, 2}));
}

// Port 0x3F3 by the selected drive and its motor, 0x3F7 with the motor off,
// the configuration rate, and writes to the read-only and unknown ports.
TEST_F(FloppyController, TheSideRegisters)
{
    const std::pair<uint8_t, uint8_t> tape[] = {
        {0x0C, 3}, {0x1C, 2}, {0x2D, 1}, {0x0D, 3}, {0x2E, 3}, {0xFF, 3},
    };
    for (auto [dor, value] : tape) {
        Out8(0x3F2, dor);
        EXPECT_EQ(In8(0x3F2), dor);
        EXPECT_EQ(In8(0x3F3), value) << std::hex << +dor;
    }
    Out8(0x3F2, 0x0C);
    EXPECT_EQ(In8(0x3F7), 0x7F);
    Out8(0x3F7, 0x0E);
    EXPECT_EQ(Fdc().cConfRegRate, 2);
    LogCapture log;
    Out8(0x3F4, 0x12);
    Out8(0x3F3, 0x34);
    EXPECT_TRUE(log.Contains("PANIC@101.3(0x12)"));
    EXPECT_TRUE(log.Contains("PANIC@101.5(0x3f3)"));
}

// The configuration decides the drives: CMOS types and equipment bits, the
// mailbox value, and with no drive no port at all.
TEST_F(FloppyController, TheConfigurationDecidesTheDrives)
{
    struct Case {
        Drives drives;
        uint8_t cmosTypes, equipment;
        bool ports;
    };
    const Case cases[] = {
        {{FDC_TYPE_NONE, false, FDC_TYPE_NONE, false}, 0x00, 0x00, false},
        {{FDC_TYPE_144M, true, FDC_TYPE_NONE, false}, 0x40, 0x01, true},
        {{FDC_TYPE_144M, true, FDC_TYPE_144M, false}, 0x44, 0x41, true},
    };
    for (const Case& c : cases) {
        g_CmosState.aRegisters[0x14] = 0;
        StartFloppy(c.drives);
        EXPECT_EQ(g_CmosState.aRegisters[0x10], c.cmosTypes);
        EXPECT_EQ(g_CmosState.aRegisters[0x14], c.equipment);
        EXPECT_EQ(g_MboxState.auValues[MBOX_FLOPPY_TYPES], c.cmosTypes);
        for (uint16_t port : {0x3F2, 0x3F3, 0x3F4, 0x3F5, 0x3F7})
            EXPECT_EQ(IoPortGetReadHandler(port) == FdcPortRead, c.ports) << port;
        if (c.ports) {
            EXPECT_EQ(Fdc().bFlpDiskPresent[1], 0u);
            EXPECT_EQ(In8(0x3F2), 0x0C);
            EXPECT_EQ(In8(0x3F4), 0x80);
        }
    }
}

using TransferWatch::g_Seen;
using TransferWatch::SeeTransfer;

// The watches on a DMA read's pages (the translator's, paging's) hear of it
// once the host wrote the sectors, never while the request is still at the
// host: a READ of two sectors across a page boundary.
TEST_F(FloppyController, ADmaReadIsAnnouncedAfterItsBytesLanded)
{
    using TransferWatch::Seen;
    constexpr uint32_t kAt = kBuffer + 0xE00;
    g_Seen.clear();
    Poke<uint8_t>(kAt, 0xEE);
    Poke<uint8_t>(kAt + 0x200, 0xEE);
    PhyMemRegisterPageHandler(kAt >> 12, IOMEM_TYPE_DESCR_TABLE, 1, PHY_PAGE_WRITE_PROTECT, SeeTransfer, 0,
                              PHY_HANDLER_ARMED, 0xE00, 0x200);
    PhyMemRegisterPageHandler((kAt >> 12) + 1, IOMEM_TYPE_DESCR_TABLE, 1, PHY_PAGE_WRITE_PROTECT, SeeTransfer, 0,
                              PHY_HANDLER_ARMED, 0, 0x200);
    MotorOn();
    HoldRequests(true);
    ProgramDma(kAt, 1024, 0x46);
    Command({0x46, 0, 0, 0, 3, 2, 18, 0x1B, 0xFF});
    ASSERT_EQ(FdcRequest()->cBusy, 1);
    EXPECT_EQ(g_Seen, Seen{}) << "nothing landed yet";
    ReleaseHeld();
    HoldRequests(false);
    ServeEvents();
    EXPECT_EQ(Results(), (std::vector<uint8_t>{0, 0, 0, 0, 0, 5, 2}));
    EXPECT_EQ(g_Seen, (Seen{{kAt, image_[0][2 * 512]}, {kAt + 0x200, image_[0][3 * 512]}}));
    PhyMemUnregisterPageHandler(kAt >> 12, IOMEM_TYPE_DESCR_TABLE, 1, 0xE00, 0x200);
    PhyMemUnregisterPageHandler((kAt >> 12) + 1, IOMEM_TYPE_DESCR_TABLE, 1, 0, 0x200);
}

// A seeded random sequence of floppy-port and DMA-port accesses with the
// host double serving every request: the controller's indexes stay inside
// their buffers and the transfers inside the images.
TEST_F(FloppyController, RandomPortAccessesStayInBounds)
{
    std::mt19937 rng(0xF10);
    const uint8_t commands[] = {0x03, 0x04, 0x07, 0x08, 0x0F, 0x12, 0x13, 0x45, 0x46, 0x4A,
                                0x4D, 0x66, 0xC5, 0xC6, 0xE6, 0x00, 0x1F, 0xFF};
    const uint8_t dmaModes[] = {0x42, 0x46, 0x4A, 0x56};
    for (uint32_t step = 0; step < 40000; step++) {
        const uint32_t pick = rng() % 16;
        const uint8_t value = (uint8_t)rng();
        if (pick < 6) {
            const uint8_t byte = (rng() & 1) ? commands[rng() % sizeof commands] : value;
            Out8(0x3F5, byte);
        } else if (pick < 9) {
            In8(0x3F5);
        } else if (pick == 9) {
            Out8(0x3F2, (rng() % 8) ? (uint8_t)(value | kReset) : value);
        } else if (pick == 10) {
            const uint16_t ports[] = {0x3F2, 0x3F3, 0x3F4, 0x3F7};
            In8(ports[rng() % 4]);
        } else if (pick == 11) {
            Out8((uint16_t)(0x3F3 + rng() % 5), value);
        } else if (pick == 12) {
            const uint32_t bytes = 1 + rng() % 0x3000;
            ProgramDma(0x10000 + (rng() % 0x60000), bytes, dmaModes[rng() % 4]);
        } else if (pick == 13) {
            SetWriteProtected(rng() & 1);
            failTransfers_ = (rng() % 4) == 0;
            mediaState_[rng() & 1] = rng() % 3;
        } else {
            ServeEvents();
        }
        ASSERT_LE(Fdc().cCmdInd, FDC_COMMAND_BYTES);
        ASSERT_LE(Fdc().cCmdInd, Fdc().cCmdLen > 0 ? Fdc().cCmdLen : 1);
        ASSERT_LE(Fdc().cCmdResLen, 7);
        ASSERT_LE(Fdc().cCmdResInd, FDC_RESULT_BYTES);
        const FdcRequestBlock& r = *FdcRequest();
        ASSERT_LE((uint64_t)r.uByteOffset + r.uByteCount, kImageBytes);
    }
    EXPECT_GT(activations_, 0u);
}

} // namespace
