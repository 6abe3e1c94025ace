// The BusLogic adapter driven as a guest driver drives it: resets and the
// diagnostic status, adapter commands with their parameter and reply
// bytes, mailbox initialisation, the start-mailbox command and CCBs with
// SCSI commands completing through the incoming mailboxes and the
// interrupt, and a seeded random run of port and mailbox traffic.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "Emulation/Mainboard/Pci/Pci.h"
#include "storage/ScsiMachine.h"

using namespace Mon;

namespace {

// Drives the adapter through its I/O ports and through structures laid out in guest memory. A test
// starts the machine, initialises the mailboxes where it needs them, then builds a CCB, points an
// outgoing mailbox at it and issues the start command. Results are read back from the incoming
// mailbox, the data buffer, the sense area and the disk image. Interrupts stay raised until the
// control port is written, so the tests acknowledge one before checking for the next.
constexpr uint64_t kSectors = 32;
constexpr uint64_t kMailboxes = 0x100000;
constexpr uint64_t kCcbs = 0x101000;        // 0x40 apart
constexpr uint64_t kSense = 0x102000;
constexpr uint32_t kCount = 4;

// The Start declared here hides the one in ScsiMachine, so the tests name the base class when they
// start the machine.
class BusLogic : public ScsiMachine {
protected:
    uint32_t Status() { return In(0, 1); }
    uint32_t Interrupt() { return In(2, 1); }
    // A command with its parameters, then its reply bytes.
    std::vector<uint8_t> Command(uint8_t op, const std::vector<uint8_t>& parameters, uint32_t replyBytes)
    {
        // The opcode, its parameters and the reply bytes all pass through port 1, so their order
        // alone tells them apart. Asking for fewer bytes than the reply holds leaves the rest
        // waiting in the adapter.
        Out(1, op, 1);
        for (uint8_t p : parameters)
            Out(1, p, 1);
        std::vector<uint8_t> reply;
        for (uint32_t i = 0; i < replyBytes; i++)
            reply.push_back(uint8_t(In(1, 1)));
        return reply;
    }
    void MailboxInit()
    {
        // The address goes out low byte first: 0x100000 is sent as 00 00 10 00 after the count of
        // 4.
        Command(0x81, {kCount, uint8_t(kMailboxes), uint8_t(kMailboxes >> 8), uint8_t(kMailboxes >> 16),
                       uint8_t(kMailboxes >> 24)}, 0);
        // Acknowledged here so that the first CCB's interrupt value shows only its own cause.
        Out(0, BL_CONTROL_INT_RESET, 1);
    }
    // A CCB in slot `slot` for target `target` with a ten-byte CDB over one
    // buffer, put into outgoing mailbox `box` and started.
    void Start(uint32_t slot, uint32_t box, uint8_t target, const std::vector<uint8_t>& cdb, uint64_t buffer,
               uint32_t bytes, bool write)
    {
        // Byte 1 gives the direction, 0x08 for a read and 0x10 for a write. The last value allows
        // 14 sense bytes, enough to reach the additional sense code at byte 12.
        uint8_t ccb[40] = {0x00, uint8_t(write ? 0x10 : 0x08), uint8_t(cdb.size()), 14};
        std::memcpy(ccb + 4, &bytes, 4);
        const uint32_t pointer = uint32_t(buffer), sense = uint32_t(kSense + 0x20 * slot);
        std::memcpy(ccb + 8, &pointer, 4);
        ccb[16] = target;
        // The CDB has bytes 18 to 35; a longer one would collide with the sense pointer at 36.
        std::memcpy(ccb + 18, cdb.data(), cdb.size());
        std::memcpy(ccb + 36, &sense, 4);
        Poke(Ccb(slot), ccb, sizeof ccb);
        const uint32_t address = uint32_t(Ccb(slot));
        // Bytes 0 to 3 hold the CCB address, low byte first, and byte 7 is the action code, 1 for
        // start.
        const uint8_t mailbox[8] = {uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16),
                                    uint8_t(address >> 24), 0, 0, 0, 1};
        Poke(kMailboxes + 8 * box, mailbox, sizeof mailbox);
        Command(0x02, {}, 0);
        Dispatch();
    }
    static uint64_t Ccb(uint32_t slot) { return kCcbs + 0x40 * slot; }
    // The incoming mailboxes follow the kCount outgoing ones, so box 0 is at 0x100020 and box 1 at
    // 0x100028.
    std::vector<uint8_t> Incoming(uint32_t box) { return Peek(kMailboxes + 8 * kCount + 8 * box, 8); }
    static std::vector<uint8_t> Rw10(uint8_t op, uint32_t lba, uint16_t count)
    {
        // SCSI fields are big-endian, unlike the mailbox and CCB fields: LBA 3 with count 2 gives
        // 28 00 00 00 00 03 00 00 02 00.
        return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
                uint8_t(count >> 8), uint8_t(count), 0};
    }
};

TEST_F(BusLogic, ResetDiagnosticsAndAdapterCommands)
{
    ScsiMachine::Start(false, {{kSectors}, {}, {kSectors}});
    EXPECT_EQ(PciConfRead(PciFindDevice(kBdf), PCI_VENDOR_ID, 4), 0x1040104Bu);
    EXPECT_EQ(Status(), 0x30u);
    Out(0, BL_CONTROL_HARD_RESET, 1);
    EXPECT_EQ(syncRequests_, 1u) << "the reset waits for the host";
    EXPECT_EQ(Status(), 0x80u) << "diagnostics run";
    EXPECT_EQ(Status(), 0x30u) << "and finish on the first read";

    EXPECT_EQ(Command(0x04, {}, 3), (std::vector<uint8_t>{0x41, 0x41, 0x33}));
    EXPECT_EQ(Interrupt(), 0u) << "a reply byte is left";
    // Opcode 0x00 goes out with one reply byte unread. The next 0x04 answers from its first byte,
    // 0x41, not from the leftover 0x33.
    EXPECT_EQ(Command(0x00, {}, 0).size(), 0u);
    Out(0, BL_CONTROL_INT_RESET, 1);
    EXPECT_EQ(Command(0x04, {}, 4), (std::vector<uint8_t>{0x41, 0x41, 0x33, 0x33}));
    EXPECT_EQ(Interrupt(), 0x84u) << "command complete after the last byte";
    EXPECT_TRUE(IntxAsserted());
    Out(0, BL_CONTROL_INT_RESET, 1);
    EXPECT_FALSE(IntxAsserted());

    // One bit per target: bits 0 and 2 make 0x05, and the empty second entry leaves bit 1 clear.
    EXPECT_EQ(Command(0x24, {}, 2), (std::vector<uint8_t>{0x05, 0x00})) << "targets 0 and 2";
    Out(0, BL_CONTROL_INT_RESET, 1);
    // Replies asked longer than the 64-byte buffer stop at its end.
    for (uint8_t op : {uint8_t(0x8C), uint8_t(0x8D)}) {
        Command(op, {200}, 0);
        EXPECT_EQ(g_BusLogic.ucReplyLength, 64u) << int(op);
        Command(0x00, {}, 0);
        Out(0, BL_CONTROL_INT_RESET, 1);
    }
    const std::vector<uint8_t> setup = Command(0x91, {0, 255}, 64);
    EXPECT_EQ(setup[0], 0x46);
    EXPECT_EQ(setup[41], 0x40);
    EXPECT_EQ(In(1, 1), 0u) << "nothing past the reply";
    EXPECT_EQ(Interrupt(), 0x84u);
}

TEST_F(BusLogic, MailboxCcbsReadAndWriteThroughTheHost)
{
    ScsiMachine::Start(false, {{kSectors}});
    MailboxInit();
    EXPECT_EQ(Status() & BL_STATUS_INIT_REQUIRED, 0u);
    EXPECT_EQ(g_BusLogic.pShared[BL_SH_MAILBOX_COUNT], kCount);

    Start(0, 0, 0, Rw10(0x28, 3, 2), kData, 1024, false);
    EXPECT_EQ(Interrupt(), 0x81u) << "incoming mailbox loaded";
    EXPECT_TRUE(IntxAsserted());
    const uint32_t ccb = uint32_t(Ccb(0));
    EXPECT_EQ(Incoming(0), (std::vector<uint8_t>{uint8_t(ccb), uint8_t(ccb >> 8), uint8_t(ccb >> 16),
                                                 uint8_t(ccb >> 24), 0, 0, 0, 1}));
    EXPECT_EQ(Peek<uint8_t>(kMailboxes + 7), 0) << "the outgoing mailbox is free again";
    EXPECT_EQ(Peek(kData, 512), Expected(3));
    EXPECT_EQ(Peek(kData + 512, 512), Expected(4));
    Out(0, BL_CONTROL_INT_RESET, 1);
    EXPECT_FALSE(IntxAsserted());

    std::vector<uint8_t> data(512);
    for (uint32_t i = 0; i < 512; i++)
        data[i] = uint8_t(i * 5 + 3);
    Poke(kData + 0x1000, data.data(), 512);
    Start(1, 1, 0, Rw10(0x2A, 7, 1), kData + 0x1000, 512, true);
    // Completions fill the incoming mailboxes in turn, so box n matches the nth command only while
    // the test starts them in order.
    EXPECT_EQ(Incoming(1)[7], 1);
    EXPECT_EQ(ImageSector(0, 7), data);
    // The neighbouring sectors show that the write touched sector 7 alone.
    EXPECT_EQ(ImageSector(0, 6), Expected(6));
    EXPECT_EQ(ImageSector(0, 8), Expected(8));
    Out(0, BL_CONTROL_INT_RESET, 1);

    // An absent target times out; a read past the end is a CHECK CONDITION
    // with its sense data.
    Start(2, 2, 5, Rw10(0x28, 0, 1), kData, 512, false);
    EXPECT_EQ(Incoming(2)[4], 0x11);
    EXPECT_EQ(Incoming(2)[7], 4);
    Out(0, BL_CONTROL_INT_RESET, 1);
    // Sectors run from 0 to 31, so LBA 32 is the first one past the end.
    Start(3, 3, 0, Rw10(0x28, kSectors, 1), kData, 512, false);
    EXPECT_EQ(Incoming(3)[5], 2);
    EXPECT_EQ(Incoming(3)[7], 4);
    // Sense key 5 is ILLEGAL REQUEST, and code 0x21 at byte 12 is an LBA out of range.
    EXPECT_EQ(Peek<uint8_t>(kSense + 0x20 * 3 + 2), 5);
    EXPECT_EQ(Peek<uint8_t>(kSense + 0x20 * 3 + 12), 0x21);
}

// Random port traffic and random CCBs leave the adapter's reply state in
// its buffer.
TEST_F(BusLogic, RandomPortAndMailboxSequenceStaysInBounds)
{
    ScsiMachine::Start(false, {{kSectors}});
    MailboxInit();
    // The fixed seed repeats the same generator sequence on each run.
    std::mt19937 rng(0xB5C51);
    std::vector<uint8_t> junk(0x1000);
    for (uint32_t i = 0; i < 3000; i++) {
        switch (rng() % 6) {
        case 0:
            // Outgoing mailboxes and CCBs of random bytes, some started.
            for (uint8_t& b : junk)
                b = uint8_t(rng());
            Poke(kCcbs, junk.data(), uint32_t(junk.size()));
            for (uint32_t box = 0; box < kCount; box++) {
                // The 0x1000 random bytes cover 64 slots of 0x40, so each address picked lies in
                // the junk, which ends just below the sense area.
                const uint32_t ccb = uint32_t(kCcbs + 0x40 * (rng() % 64)), action = rng() % 3;
                const uint8_t mailbox[8] = {uint8_t(ccb), uint8_t(ccb >> 8), uint8_t(ccb >> 16), 0, 0, 0, 0,
                                            uint8_t(action)};
                Poke(kMailboxes + 8 * box, mailbox, sizeof mailbox);
                // Random values 0 and 1 make some incoming mailboxes look free and others still
                // occupied.
                Poke<uint8_t>(kMailboxes + 8 * kCount + 8 * box + 7, uint8_t(rng() % 2));
            }
            Out(1, 0x02, 1);
            break;
        case 1:
            Out(0, rng() % 8 ? BL_CONTROL_INT_RESET : uint32_t(rng()), 1);
            break;
        case 2:
            Out(1 + rng() % 3, rng(), 1);
            break;
        default:
            In(rng() % 4, 1);
            Dispatch();
            break;
        }
        // Equality is allowed in both checks, since a full buffer has a count equal to its size.
        ASSERT_LE(g_BusLogic.ucReplyLength, BUSLOGIC_REPLY_BYTES);
        ASSERT_LE(g_BusLogic.ucParamIndex, sizeof g_BusLogic.Parameter);
    }
}

} // namespace
