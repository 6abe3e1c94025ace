// The LSI MPT controller driven as an MPI driver drives it: the doorbell
// handshake (IOC_FACTS, IOC_INIT), SCSI_IO READ(10) and WRITE(10) through
// the request and reply queues with context and address replies and the
// interrupt line, failing requests, task management, the write sequence,
// and a seeded random run of register and queue accesses.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "Emulation/Mainboard/Pci/Pci.h"
#include "storage/ScsiMachine.h"
#include "support/LogCapture.h"

using namespace Mon;

namespace {

constexpr uint64_t kSectors = 64;
constexpr uint64_t kFrames = 0x100000;      // request frames, 0x100 apart
constexpr uint64_t kReplies = 0x110000;     // reply frames, 0x80 apart
constexpr uint64_t kSense = 0x120000;
constexpr uint32_t kContext = 0x00C0FFEE;

class Lsi : public ScsiMachine {
protected:
    // A handshake: the request's dwords through the doorbell, then the
    // reply's 16-bit words until MsgLength is read out, each read showing
    // the handshake in progress; a status write ends it.
    std::vector<uint16_t> Handshake(const std::vector<uint32_t>& request)
    {
        Out(LSI_DOORBELL, MPI_FUNCTION_HANDSHAKE << 24 | uint32_t(request.size()) << 16);
        Out(LSI_HOST_INT_STATUS, 0);
        for (uint32_t d : request)
            Out(LSI_DOORBELL, d);
        std::vector<uint16_t> words;
        for (uint32_t i = 0; i < 2 || i < 2u * (words[1] & 0xFF); i++) {
            const uint32_t v = In(LSI_DOORBELL);
            EXPECT_TRUE(v & LSI_DOORBELL_ACTIVE) << i;
            high_ = v & 0xFFFF0000;
            words.push_back(uint16_t(v));
        }
        // Nothing beyond the reply.
        EXPECT_EQ(In(LSI_DOORBELL) & 0xFFFF, 0u);
        Out(LSI_HOST_INT_STATUS, 0);
        EXPECT_EQ(In(LSI_DOORBELL) & LSI_DOORBELL_ACTIVE, 0u) << "the status write ended the handshake";
        Out(LSI_HOST_INT_STATUS, 0);
        return words;
    }
    uint32_t high_ = 0;     // the last reply word's doorbell bits

    // IOC_INIT with WhoInit 4 and 128-byte reply frames.
    void Init()
    {
        Handshake({0x02000004, 0x00011000, kContext, 128, 0, 0, 0, 0, 0, 0, 0});
        Out(LSI_HOST_INT_MASK, 0);
        for (uint32_t f = 0; f < 4; f++)
            Out(LSI_REPLY_QUEUE, uint32_t(kReplies + 0x80 * f));
    }

    // A SCSI_IO request in frame `slot` with a ten-byte CDB and one simple
    // element over `bytes` at `buffer`, posted.
    // `skew` moves the frame off its 8-byte alignment, as a driver building
    // frames on its stack may.
    void ScsiIo(uint32_t slot, uint8_t target, const std::vector<uint8_t>& cdb, uint64_t buffer, uint32_t bytes,
                bool write, uint32_t context = kContext, uint32_t skew = 0)
    {
        uint8_t f[64] = {target, 0, 0, MPI_FUNCTION_SCSI_IO_REQUEST, uint8_t(cdb.size()), 32};
        std::memcpy(f + 8, &context, 4);
        const uint32_t control = (write ? 1u : bytes ? 2u : 0u) << 24;
        std::memcpy(f + 20, &control, 4);
        std::memcpy(f + 24, cdb.data(), cdb.size());
        std::memcpy(f + 40, &bytes, 4);
        const uint32_t sense = uint32_t(kSense + 0x40 * slot);
        std::memcpy(f + 44, &sense, 4);
        const uint32_t sge[2] = {uint32_t(write ? 0xD5 : 0xD1) << 24 | bytes, uint32_t(buffer)};
        std::memcpy(f + 48, sge, sizeof sge);
        Poke(kFrames + 0x100 * slot + skew, f, sizeof f);
        Out(LSI_REQUEST_QUEUE, uint32_t(kFrames + 0x100 * slot + skew));
    }

    // A CONFIG request in frame `slot` whose page buffer is `bytes` at
    // kData; its address reply's frame.
    uint64_t Config(uint32_t slot, uint8_t action, uint8_t type, uint8_t number, uint32_t address, uint8_t length,
                    uint32_t bytes, bool write)
    {
        uint8_t f[64] = {action, 0, 0, MPI_FUNCTION_CONFIG};
        std::memcpy(f + 8, &kContext, 4);
        f[21] = length;
        f[22] = number;
        f[23] = type;
        std::memcpy(f + 24, &address, 4);
        const uint32_t sge[2] = {uint32_t(write ? 0xD5 : 0xD1) << 24 | bytes, uint32_t(kData)};
        std::memcpy(f + 28, sge, sizeof sge);
        Poke(kFrames + 0x100 * slot, f, sizeof f);
        Out(LSI_REQUEST_QUEUE, uint32_t(kFrames + 0x100 * slot));
        const uint32_t descriptor = In(LSI_REPLY_QUEUE);
        EXPECT_TRUE(descriptor & MPI_ADDRESS_REPLY) << std::hex << descriptor;
        const uint64_t frame = uint64_t(descriptor & ~MPI_ADDRESS_REPLY) << 1;
        EXPECT_EQ(Peek<uint8_t>(frame + 0), action);
        EXPECT_EQ(Peek<uint8_t>(frame + 2), 6) << "MsgLength";
        EXPECT_EQ(Peek<uint8_t>(frame + 3), MPI_FUNCTION_CONFIG);
        EXPECT_EQ(Peek<uint32_t>(frame + 8), kContext);
        Out(LSI_REPLY_QUEUE, uint32_t(frame));
        return frame;
    }

    static std::vector<uint8_t> Rw10(uint8_t op, uint32_t lba, uint16_t count)
    {
        return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
                uint8_t(count >> 8), uint8_t(count), 0};
    }
};

TEST_F(Lsi, HandshakeAnswersFactsAndInitMakesTheIocOperational)
{
    Start(true, {{kSectors}});
    const PCIDevice_t* dev = PciFindDevice(kBdf);
    EXPECT_EQ(PciConfRead(dev, PCI_VENDOR_ID, 4), 0x00301000u);
    EXPECT_EQ(In(LSI_DOORBELL), 0x10000000u);

    Out(LSI_DOORBELL, MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET << 24);
    EXPECT_EQ(syncRequests_, 1u) << "the reset waits for the host";
    EXPECT_EQ(In(LSI_DOORBELL), 0x10000000u);
    EXPECT_EQ(In(LSI_HOST_INT_MASK), 9u);

    const std::vector<uint16_t> facts = Handshake({0x03000000, 0, kContext});
    ASSERT_EQ(facts.size(), 40u);
    EXPECT_EQ(high_, 0x18000000u) << "READY, handshake in progress";
    EXPECT_EQ(facts[0], 0x0105) << "MsgVersion";
    EXPECT_EQ(facts[1], 0x0314) << "MsgLength 20, IOC_FACTS";
    EXPECT_EQ(uint32_t(facts[4] | facts[5] << 16), kContext);
    EXPECT_EQ(facts[10] >> 8, 0) << "WhoInit while READY";
    EXPECT_EQ(facts[12], 0x3FF) << "ReplyQueueDepth";

    Handshake({0x02000004, 0x00011000, kContext, 128, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(In(LSI_DOORBELL), 0x24000000u) << "OPERATIONAL, WhoInit 4";

    // The request buffer holds 32 dwords: a longer handshake is refused.
    Out(LSI_DOORBELL, MPI_FUNCTION_HANDSHAKE << 24 | 33 << 16);
    EXPECT_EQ(In(LSI_DOORBELL), 0x24000000u);
    EXPECT_FALSE(g_LsiIoc.doorbell_activated);
}

TEST_F(Lsi, ScsiIoReadAndWriteCompleteWithContextRepliesAndTheInterrupt)
{
    Start(true, {{kSectors}});
    Init();
    EXPECT_FALSE(IntxAsserted());

    ScsiIo(0, 0, Rw10(0x28, 5, 2), kData, 1024, false);
    EXPECT_TRUE(In(LSI_HOST_INT_STATUS) & LSI_HIS_REPLY);
    EXPECT_TRUE(IntxAsserted());
    EXPECT_EQ(In(LSI_REPLY_QUEUE), kContext);
    EXPECT_EQ(Peek(kData, 512), Expected(5));
    EXPECT_EQ(Peek(kData + 512, 512), Expected(6));
    EXPECT_FALSE(In(LSI_HOST_INT_STATUS) & LSI_HIS_REPLY) << "the FIFO is empty";
    EXPECT_FALSE(IntxAsserted());
    EXPECT_EQ(In(LSI_REPLY_QUEUE), 0xFFFFFFFFu);

    std::vector<uint8_t> data(512);
    for (uint32_t i = 0; i < 512; i++)
        data[i] = uint8_t(0xA5 ^ i);
    Poke(kData + 0x1000, data.data(), 512);
    ScsiIo(1, 0, Rw10(0x2A, 9, 1), kData + 0x1000, 512, true, kContext + 1);
    EXPECT_EQ(In(LSI_REPLY_QUEUE), kContext + 1);
    EXPECT_EQ(ImageSector(0, 9), data);
    EXPECT_EQ(ImageSector(0, 8), Expected(8));
    EXPECT_EQ(ImageSector(0, 10), Expected(10));

    // Successful requests hand their frames back: many more requests than
    // the four frames posted.
    for (uint32_t i = 0; i < 12; i++) {
        ScsiIo(2, 0, Rw10(0x28, i, 1), kData, 512, false, i);
        EXPECT_EQ(In(LSI_REPLY_QUEUE), i);
        EXPECT_EQ(Peek(kData, 512), ImageSector(0, i));
    }
}

TEST_F(Lsi, FailingRequestsGetAddressRepliesWithTheirStatus)
{
    Start(true, {{kSectors}});
    Init();
    struct Case {
        const char* what;
        uint8_t target;
        std::vector<uint8_t> cdb;
        uint16_t iocStatus;
        uint8_t scsiStatus;
        uint8_t senseKey, asc;
    } cases[] = {
        {"past the end", 0, Rw10(0x28, kSectors - 1, 2), 0, 2, 5, 0x21},
        {"unknown opcode", 0, {0x02, 0, 0, 0, 0, 0}, 0, 2, 5, 0x20},
        {"absent target", 3, Rw10(0x28, 0, 1), MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE, 0, 0, 0},
        {"target id beyond 63", 200, Rw10(0x28, 0, 1), MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE, 0, 0, 0},
        {"short data", 0, {0x12, 0, 0, 0, 36, 0}, MPI_IOCSTATUS_SCSI_DATA_UNDERRUN, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Poke<uint8_t>(kSense, 0);
        ScsiIo(0, c.target, c.cdb, kData, 1024, false);
        const uint32_t descriptor = In(LSI_REPLY_QUEUE);
        ASSERT_TRUE(descriptor & MPI_ADDRESS_REPLY) << c.what;
        const uint64_t frame = uint64_t(descriptor & ~MPI_ADDRESS_REPLY) << 1;
        EXPECT_EQ(Peek<uint8_t>(frame + 3), MPI_FUNCTION_SCSI_IO_REQUEST) << c.what;
        EXPECT_EQ(Peek<uint32_t>(frame + 8), kContext) << c.what;
        EXPECT_EQ(Peek<uint16_t>(frame + 14), c.iocStatus) << c.what;
        EXPECT_EQ(Peek<uint8_t>(frame + 12), c.scsiStatus) << c.what;
        if (c.senseKey) {
            EXPECT_EQ(Peek<uint8_t>(frame + 13) & 1, 1) << c.what << ": autosense valid";
            EXPECT_EQ(Peek<uint8_t>(kSense + 2), c.senseKey) << c.what;
            EXPECT_EQ(Peek<uint8_t>(kSense + 12), c.asc) << c.what;
        }
        // The frame is the guest's again.
        Out(LSI_REPLY_QUEUE, uint32_t(frame));
    }
}

// A frame posted at a 4-byte aligned address is read from there: the
// queue value's low two bits are a size hint, not its third.
TEST_F(Lsi, RequestFramesNeedOnlyFourByteAlignment)
{
    Start(true, {{kSectors}});
    Init();
    Poke<uint64_t>(kFrames + 0x100, ~0ull);
    ScsiIo(1, 0, Rw10(0x28, 3, 1), kData, 512, false, kContext, 4);
    EXPECT_EQ(In(LSI_REPLY_QUEUE), kContext);
    EXPECT_EQ(Peek(kData, 512), Expected(3));
}

// Configuration pages through the request queue: a page's header, the page
// read into the guest's buffer through its element, a changeable page
// written and read back, and the statuses of what is not there.
TEST_F(Lsi, ConfigurationPagesMoveThroughThePageBuffer)
{
    Start(true, {{kSectors}});
    Init();
    uint64_t reply = Config(0, 0 /* PAGE_HEADER */, 0x01, 0, 0, 0, 0, false);
    EXPECT_EQ(Peek<uint16_t>(reply + 14), MPI_IOCSTATUS_SUCCESS);
    EXPECT_EQ(Peek<uint32_t>(reply + 20), 0x01000701u) << "IOC page 0: version 1, 7 dwords";

    Poke<uint64_t>(kData + 24, ~0ull);
    reply = Config(0, 1 /* READ_CURRENT */, 0x01, 0, 0, 7, 28, false);
    EXPECT_EQ(Peek<uint16_t>(reply + 14), MPI_IOCSTATUS_SUCCESS);
    EXPECT_EQ(Peek<uint32_t>(kData), 0x01000701u);
    EXPECT_EQ(Peek<uint32_t>(kData + 12), 0x00301000u);
    EXPECT_EQ(Peek<uint32_t>(kData + 28), 0xFFFFFFFFu) << "nothing past the page";

    // Target 0 asks for wide, offset 32, period factor 10; page 0 shows it.
    const uint32_t requested[4] = {0x05000401, 0x20200A00, 0, 0};
    Poke(kData, requested, sizeof requested);
    reply = Config(1, 2 /* WRITE_CURRENT */, 0x04, 1, 0, 4, 16, true);
    EXPECT_EQ(Peek<uint16_t>(reply + 14), MPI_IOCSTATUS_SUCCESS);
    EXPECT_EQ(Peek<uint32_t>(reply + 20), 0x14010405u) << "the page's header, changeable";
    reply = Config(1, 1, 0x04, 0, 0, 3, 12, false);
    EXPECT_EQ(Peek<uint32_t>(kData + 4), 0x20200A00u);

    struct Case {
        uint8_t action, type, number;
        uint32_t address;
        uint16_t status;
    } failing[] = {
        {1, 0x04, 0, 40, MPI_IOCSTATUS_CONFIG_INVALID_PAGE},
        {1, 0x07, 0, 0, MPI_IOCSTATUS_CONFIG_INVALID_TYPE},
        {2, 0x09, 0, 0, MPI_IOCSTATUS_CONFIG_INVALID_ACTION},
    };
    for (const Case& c : failing) {
        reply = Config(2, c.action, c.type, c.number, c.address, 1, 4, c.action == 2);
        EXPECT_EQ(Peek<uint16_t>(reply + 14), c.status) << int(c.type);
    }
}

// A task-management request queued behind a target's SCSI I/O that the
// host has not begun: the I/O it names end with their own terminated
// replies instead of being performed, and its reply counts them.
TEST_F(Lsi, TaskManagementThroughTheQueueTerminatesEarlierRequests)
{
    Start(true, {{kSectors}});
    Init();
    struct Case {
        const char* what;
        uint8_t taskType;
        uint32_t taskContext;
        bool ended[2];
    } cases[] = {
        {"abort task set", 2, 0, {true, true}},
        {"abort task", 1, kContext + 1, {false, true}},
        {"reset of another target", 3, 0, {false, false}},
    };
    for (const Case& c : cases) {
        // The worker of target 0 is not woken until all three are queued.
        AsyncDevEntry& target0 = TestHost::AsyncDevs().Entries[0];
        __atomic_fetch_or(&target0.uFlags, ASYNC_DEV_ACTIVATION_PENDING, __ATOMIC_SEQ_CST);
        Poke<uint32_t>(kData, 0);
        ScsiIo(0, 0, Rw10(0x28, 1, 1), kData, 512, false, kContext);
        ScsiIo(1, 0, Rw10(0x28, 2, 1), kData + 0x1000, 512, false, kContext + 1);
        uint8_t tm[52] = {uint8_t(c.taskType == 3 ? 7 : 0), 0, 0, MPI_FUNCTION_SCSI_TASK_MGMT, 0, c.taskType};
        const uint32_t tmContext = kContext + 2;
        std::memcpy(tm + 8, &tmContext, 4);
        std::memcpy(tm + 48, &c.taskContext, 4);
        Poke(kFrames + 0x200, tm, sizeof tm);
        Out(LSI_REQUEST_QUEUE, uint32_t(kFrames + 0x200));
        // A request for another target wakes the controller's worker, which
        // then serves target 0's ring first.
        if (c.taskType != 3) {
            EXPECT_EQ(In(LSI_REPLY_QUEUE), 0xFFFFFFFFu) << c.what << ": nothing performed yet";
        }
        __atomic_fetch_and(&target0.uFlags, ~ASYNC_DEV_ACTIVATION_PENDING, __ATOMIC_SEQ_CST);
        disks_->Activate(Host::DiskWorker::kScsiUnit);
        Dispatch();

        for (uint32_t i = 0; i < 2; i++) {
            const uint32_t descriptor = In(LSI_REPLY_QUEUE);
            if (!c.ended[i]) {
                EXPECT_EQ(descriptor, kContext + i) << c.what << " " << i;
                continue;
            }
            ASSERT_TRUE(descriptor & MPI_ADDRESS_REPLY) << c.what << " " << i;
            const uint64_t frame = uint64_t(descriptor & ~MPI_ADDRESS_REPLY) << 1;
            EXPECT_EQ(Peek<uint32_t>(frame + 8), kContext + i) << c.what;
            EXPECT_EQ(Peek<uint16_t>(frame + 14), MPI_IOCSTATUS_SCSI_TASK_TERMINATED) << c.what;
            Out(LSI_REPLY_QUEUE, uint32_t(frame));
        }
        if (c.ended[0]) {
            EXPECT_EQ(Peek<uint32_t>(kData), 0u) << c.what << ": the read never reached the buffer";
        } else {
            EXPECT_EQ(Peek(kData, 512), Expected(1)) << c.what;
        }
        const uint32_t descriptor = In(LSI_REPLY_QUEUE);
        ASSERT_TRUE(descriptor & MPI_ADDRESS_REPLY) << c.what;
        const uint64_t frame = uint64_t(descriptor & ~MPI_ADDRESS_REPLY) << 1;
        EXPECT_EQ(Peek<uint8_t>(frame + 3), MPI_FUNCTION_SCSI_TASK_MGMT) << c.what;
        EXPECT_EQ(Peek<uint32_t>(frame + 8), tmContext) << c.what;
        EXPECT_EQ(Peek<uint32_t>(frame + 20), uint32_t(c.ended[0] + c.ended[1])) << c.what << ": terminations";
        Out(LSI_REPLY_QUEUE, uint32_t(frame));
        EXPECT_EQ(In(LSI_REPLY_QUEUE), 0xFFFFFFFFu) << c.what;
    }
}

// A request the IOC owes a reply to but has no free frame for: the IOC
// faults instead of dropping it.
TEST_F(Lsi, NoFreeReplyFrameFaultsTheIoc)
{
    Start(true, {{kSectors}});
    Handshake({0x02000004, 0x00011000, kContext, 128, 0, 0, 0, 0, 0, 0, 0});
    LogCapture log;
    ScsiIo(0, 0, Rw10(0x28, 0, 1), kData, 512, false);
    EXPECT_EQ(In(LSI_DOORBELL), LSI_STATE_FAULT << LSI_STATE_SHIFT | 0x04000000 | LSI_FAULT_NO_RESOURCES);
    EXPECT_NE(log.Text().find("IOC fault"), std::string::npos);
    Out(LSI_DOORBELL, MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET << 24);
    EXPECT_EQ(In(LSI_DOORBELL), 0x10000000u) << "a unit reset clears the fault";
}

// Task management through the handshake is answered once the host has
// finished what it was handed, through a reply frame.
TEST_F(Lsi, TaskManagementIsReportedAfterTheHostFinished)
{
    Start(true, {{kSectors}});
    Init();
    const uint32_t before = syncRequests_;
    Out(LSI_DOORBELL, MPI_FUNCTION_HANDSHAKE << 24 | 13 << 16);
    const uint32_t request[13] = {0x01000000, 0x00000100 /* abort task */, 0x77};
    for (uint32_t d : request)
        Out(LSI_DOORBELL, d);
    EXPECT_EQ(syncRequests_, before + 1);
    const uint32_t descriptor = In(LSI_REPLY_QUEUE);
    ASSERT_TRUE(descriptor & MPI_ADDRESS_REPLY);
    const uint64_t frame = uint64_t(descriptor & ~MPI_ADDRESS_REPLY) << 1;
    EXPECT_EQ(Peek<uint8_t>(frame + 2), 6);
    EXPECT_EQ(Peek<uint8_t>(frame + 3), MPI_FUNCTION_SCSI_TASK_MGMT);
    EXPECT_EQ(Peek<uint32_t>(frame + 8), 0x77u);
}

TEST_F(Lsi, WriteSequenceEnablesDiagnosticWrites)
{
    Start(true, {{kSectors}});
    struct Case {
        std::vector<uint32_t> keys;
        bool enabled;
    } cases[] = {
        {{0xFF, 0x04, 0x0B, 0x02, 0x07, 0x0D}, true},
        {{0x04, 0x0B, 0x02, 0x07, 0x0D}, true},
        {{0xFF, 0x04, 0x0B, 0x03, 0x07, 0x0D}, false},
        {{0xFF, 0x04, 0x0B, 0x02, 0x07, 0x0D, 0x04}, false},
    };
    for (const Case& c : cases) {
        Out(LSI_WRITE_SEQUENCE, 0xF);
        for (uint32_t k : c.keys)
            Out(LSI_WRITE_SEQUENCE, k);
        EXPECT_EQ((In(LSI_HOST_DIAGNOSTIC) & LSI_DIAG_WRITE_ENABLE) != 0, c.enabled) << c.keys.size();
    }
    // A 2-byte access is refused.
    LogCapture log;
    EXPECT_EQ(In(LSI_DOORBELL, 2), 0xFFFFu);
    EXPECT_NE(log.Text().find("PANIC@1104.7"), std::string::npos);
}

// Random register, doorbell and queue traffic, with frames of random bytes
// in guest RAM, leaves the controller's bounds intact.
TEST_F(Lsi, RandomRegisterAndQueueSequenceStaysInBounds)
{
    Start(true, {{kSectors}});
    Init();
    std::mt19937 rng(0x15C51);
    std::vector<uint8_t> junk(0x2000);
    for (uint8_t& b : junk)
        b = uint8_t(rng());
    Poke(kFrames, junk.data(), uint32_t(junk.size()));
    const uint32_t offsets[] = {LSI_DOORBELL, LSI_WRITE_SEQUENCE, LSI_HOST_DIAGNOSTIC, LSI_HOST_INT_STATUS,
                                LSI_HOST_INT_MASK, LSI_REQUEST_QUEUE, LSI_REPLY_QUEUE, 0x0C, 0x48, 0x4C, 0xFC};
    for (uint32_t i = 0; i < 4000; i++) {
        const uint32_t offset = offsets[rng() % std::size(offsets)];
        uint32_t value = rng();
        switch (rng() % 8) {
        case 0: value = MPI_FUNCTION_HANDSHAKE << 24 | (rng() % 40) << 16; break;
        case 1: value = uint32_t(kFrames + (rng() % 0x1F00)); break;
        case 2: value = uint32_t(kReplies + 0x80 * (rng() % 8)); break;
        default: break;
        }
        // Resets and diagnostic writes less often, so that traffic flows.
        if ((offset == LSI_HOST_DIAGNOSTIC || (offset == LSI_DOORBELL && value >> 24 == 0x40)) && rng() % 8)
            continue;
        if (rng() % 2) {
            Out(offset, value, rng() % 16 ? 4 : 2);
        } else {
            In(offset, rng() % 16 ? 4 : 1);
            Dispatch();
        }
        ASSERT_LE(g_LsiIoc.reply_sz_word, LSI_HANDSHAKE_REPLY_BYTES / 2);
        ASSERT_LE(g_LsiIoc.req_sz_dword, LSI_HANDSHAKE_DWORDS);
    }
}

} // namespace
