// The SCSI controllers across a state image (with the PCI bus's table, as
// the image holds them): a reply split by a save and a load goes on with
// the bytes it had, a completion the host signalled before the save is in
// the image, the controller's ports and window are claimed again where the
// configuration space places them, and loaded values that would index past
// the controller's buffers, or a source on other lines, fail the load.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "Core/HostLink/ByteRing.h"
#include "Core/Sare/SareEngine.h"
#include "Emulation/Mainboard/Pci/PciRow.h"
#include "Emulation/Scsi/BusLogicRow.h"
#include "Emulation/Scsi/LsiRow.h"
#include "sare/SareFixture.h"
#include "storage/ScsiMachine.h"
#include "support/LogCapture.h"

using namespace Mon;
using namespace SareTest;

namespace {

constexpr uint32_t kImageBytes = SARE_BUFFER_MAX;
constexpr uint64_t kMailboxes = 0x100000;
constexpr uint64_t kCcb = 0x101000;
constexpr uint64_t kFrames = 0x100000;
constexpr uint64_t kReplies = 0x110000;
constexpr uint32_t kContext = 0x00C0FFEE;

// A loaded value that must fail the load: set before the save, put right
// again before the load (and after it, which loaded it).
struct BadValue {
    const char* what;
    std::function<void()> corrupt;
    std::function<void()> repair;
};

class ScsiSuspend : public ScsiMachine {
protected:
    void Begin(bool lsi)
    {
        Start(lsi, {{.sectors = 32, .iso = {}}});
        // The board names the configuration window without mapping it; the
        // bus's resume would map its 4096 pages.
        g_PciBus.NorthBase = 0;
        root_ = tables_.Root(tables_.Make({Tables::Sub("pci", g_Emulate_PCI),
                                           Tables::Sub("scsi", lsi ? g_Emulate_LsiIoc : g_Emulate_Scsi)}));
    }
    bool Save(std::vector<uint8_t>& image)
    {
        return SareTest::Save(root_, image, kImageBytes, SARE_SELECT | SARE_PHASE_BEFORE_SUSPEND);
    }
    // As the load dialogue runs it: the callbacks before, the load, the
    // callbacks after.
    bool Resume(const std::vector<uint8_t>& image)
    {
        return SaReCallbackOnly(root_, SARE_SELECT | SARE_PHASE_BEFORE_RESUME) && Load(root_, image) &&
               SaReCallbackOnly(root_, SARE_SELECT | SARE_PHASE_AFTER_RESUME);
    }
    void ExpectEachFails(const std::vector<BadValue>& cases)
    {
        std::vector<uint8_t> image;
        for (const BadValue& c : cases) {
            SCOPED_TRACE(c.what);
            c.corrupt();
            ASSERT_TRUE(Save(image)) << log_.Text();
            c.repair();
            EXPECT_FALSE(Resume(image));
            c.repair();
        }
        ASSERT_TRUE(Save(image));
        EXPECT_TRUE(Resume(image)) << log_.Text();
    }
    uint8_t* Shared(uint32_t offset) { return static_cast<uint8_t*>(g_MonBufPtrs.pAsync) + offset; }

    // The BusLogic adapter's command with its parameters.
    void Command(uint8_t op, const std::vector<uint8_t>& parameters)
    {
        Out(1, op, 1);
        for (uint8_t p : parameters)
            Out(1, p, 1);
    }
    // LSI: a handshake's request through the doorbell.
    void HandshakeRequest(const std::vector<uint32_t>& request)
    {
        Out(LSI_DOORBELL, MPI_FUNCTION_HANDSHAKE << 24 | uint32_t(request.size()) << 16);
        Out(LSI_HOST_INT_STATUS, 0);
        for (uint32_t d : request)
            Out(LSI_DOORBELL, d);
    }
    std::vector<uint16_t> ReplyWords(uint32_t n)
    {
        std::vector<uint16_t> words;
        for (uint32_t i = 0; i < n; i++)
            words.push_back(uint16_t(In(LSI_DOORBELL)));
        return words;
    }

    Tables tables_;
    const SareItem* root_ = nullptr;
    LogCapture log_;
};

// A CCB is started and the host finishes it, but its completion is not
// taken yet; the guest has read two of the four bytes of an inquiry's reply.
// The save takes the completion in (the host was asked to finish first);
// after a hard reset and other commands, the load brings back the mailbox
// registers, the interrupt of the completion and the rest of the reply,
// read through the ports at the base the configuration space gives.
TEST_F(ScsiSuspend, TheBusLogicAdapterGoesOnWithItsReplyAndItsCompletion)
{
    Begin(false);
    Command(0x81, {1, uint8_t(kMailboxes), uint8_t(kMailboxes >> 8), uint8_t(kMailboxes >> 16), 0});
    Out(0, BL_CONTROL_INT_RESET, 1);
    const uint8_t ccb[40] = {0x00, 0x00, 6, 14};    // TEST UNIT READY on target 0
    Poke(kCcb, ccb, sizeof ccb);
    const uint8_t mailbox[8] = {uint8_t(kCcb), uint8_t(kCcb >> 8), uint8_t(kCcb >> 16), 0, 0, 0, 0, 1};
    Poke(kMailboxes, mailbox, sizeof mailbox);
    PortOut(kIoBase + 1, 0x02, 1);
    ASSERT_TRUE(AsyncEvents() & ASYNC_EVENT_BUSLOGIC) << "the host finished the CCB";
    Command(0x04, {});
    EXPECT_EQ(In(1, 1), 0x41u);
    EXPECT_EQ(In(1, 1), 0x41u);

    const uint32_t syncs = syncRequests_;
    std::vector<uint8_t> image;
    ASSERT_TRUE(Save(image)) << log_.Text();
    EXPECT_EQ(syncRequests_, syncs + 1) << "the host finished its mailboxes first";
    EXPECT_EQ(In(2, 1), 0x81u) << "the completion is in the saved registers";
    std::vector<uint8_t> shared(Shared(BUSLOGIC_SHARED_OFFSET), Shared(BUSLOGIC_SHARED_OFFSET) + BL_SH_HOST_1C);
    const BusLogicState saved = g_BusLogic;

    Out(0, BL_CONTROL_HARD_RESET, 1);
    In(0, 1);
    Command(0x81, {4, 0, 0, 0x20, 0});
    Command(0x8C, {10});

    ASSERT_TRUE(Resume(image)) << log_.Text();
    EXPECT_EQ(std::memcmp(Shared(BUSLOGIC_SHARED_OFFSET), shared.data(), shared.size()), 0);
    EXPECT_EQ(g_BusLogic.dwBaseIoAddr, uint32_t(kIoBase));
    EXPECT_EQ(g_BusLogic.ucOperation, saved.ucOperation);
    EXPECT_EQ(g_BusLogic.ucReplyLength, saved.ucReplyLength);
    EXPECT_EQ(g_BusLogic.ucReplyIndex, saved.ucReplyIndex);
    EXPECT_EQ(std::memcmp(g_BusLogic.Reply, saved.Reply, sizeof saved.Reply), 0);
    EXPECT_EQ(In(2, 1), 0x81u);
    EXPECT_EQ(In(1, 1), 0x33u);
    EXPECT_EQ(In(1, 1), 0x33u);
    EXPECT_EQ(In(1, 1), 0u) << "the reply is over";
}

// The IOC is operational with reply frames posted and a SCSI request's
// reply signalled by the host but not taken; the guest has read ten words
// of an IOC_FACTS reply. After the rest of the reply, the handshake's end
// and a message-unit reset the load brings back
// the FIFOs, the IOC's state and the reply, the reply interrupt, and the
// windows where the configuration space places them.
TEST_F(ScsiSuspend, TheLsiControllerGoesOnWithItsHandshakeAndItsFifos)
{
    Begin(true);
    HandshakeRequest({0x02000004, 0x00011000, kContext, 128, 0, 0, 0, 0, 0, 0, 0});
    ReplyWords(10);
    Out(LSI_HOST_INT_STATUS, 0);
    Out(LSI_HOST_INT_MASK, 0);
    for (uint32_t f = 0; f < 4; f++)
        Out(LSI_REPLY_QUEUE, uint32_t(kReplies + 0x80 * f));
    HandshakeRequest({0x03000000, 0, kContext});
    const std::vector<uint16_t> facts = ReplyWords(40);
    Out(LSI_HOST_INT_STATUS, 0);
    HandshakeRequest({0x03000000, 0, kContext});
    const std::vector<uint16_t> head = ReplyWords(10);
    EXPECT_EQ(head, std::vector<uint16_t>(facts.begin(), facts.begin() + 10));
    // TEST UNIT READY to target 0, its reply left at the host.
    uint8_t frame[48] = {0, 0, 0, MPI_FUNCTION_SCSI_IO_REQUEST, 6, 32};
    std::memcpy(frame + 8, &kContext, 4);
    Poke(kFrames, frame, sizeof frame);
    PortOut(kIoBase + LSI_REQUEST_QUEUE, uint32_t(kFrames), 4);
    ASSERT_TRUE(AsyncEvents() & ASYNC_EVENT_LSI);
    ASSERT_FALSE(In(LSI_HOST_INT_STATUS) & LSI_HIS_REPLY);
    std::vector<uint8_t> image;
    ASSERT_TRUE(Save(image)) << log_.Text();
    EXPECT_TRUE(In(LSI_HOST_INT_STATUS) & LSI_HIS_REPLY) << "the reply is in the saved registers";
    const ByteRing free = g_LsiIoc.ioc_data->ReplyFree, post = g_LsiIoc.ioc_data->ReplyPost;
    std::vector<uint8_t> regs(Shared(LSI_SHARED_OFFSET), Shared(LSI_SHARED_OFFSET) + LSI_REG_END);

    ReplyWords(30);
    Out(LSI_HOST_INT_STATUS, 0);
    Out(LSI_DOORBELL, MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET << 24);
    ASSERT_FALSE(g_LsiIoc.doorbell_activated);
    ASSERT_EQ(g_LsiIoc.ioc_data->ReplyFree.uCommittedPos, 0u) << "the reset emptied the FIFOs";

    ASSERT_TRUE(Resume(image)) << log_.Text();
    EXPECT_EQ(std::memcmp(Shared(LSI_SHARED_OFFSET), regs.data(), regs.size()), 0);
    EXPECT_EQ(std::memcmp(&g_LsiIoc.ioc_data->ReplyFree, &free, sizeof free), 0);
    EXPECT_EQ(std::memcmp(&g_LsiIoc.ioc_data->ReplyPost, &post, sizeof post), 0);
    EXPECT_EQ(g_LsiIoc.IOBAR, uint32_t(kIoBase));
    EXPECT_EQ(g_LsiIoc.Mem0, kMemBase);
    EXPECT_EQ(*LsiShared(&g_LsiIoc, LSI_SH_DOORBELL) >> LSI_STATE_SHIFT, LSI_STATE_OPERATIONAL);
    const std::vector<uint16_t> tail = ReplyWords(30);
    EXPECT_EQ(tail, std::vector<uint16_t>(facts.begin() + 10, facts.end()));
    EXPECT_EQ(In(LSI_REPLY_QUEUE), kContext) << "the context reply of the SCSI request";
}

TEST_F(ScsiSuspend, BusLogicValuesPastItsBuffersOrOtherLinesFailTheLoad)
{
    Begin(false);
    BusLogicState& s = g_BusLogic;
    const DevIrqInfo irq = s.Int;
    const std::vector<BadValue> cases = {
        {"parameter count", [&] { s.ucParamCount = 6; }, [&] { s.ucParamCount = 0; }},
        {"parameter index past the count", [&] { s.ucParamIndex = 1; }, [&] { s.ucParamIndex = 0; }},
        {"reply length", [&] { s.ucReplyLength = BUSLOGIC_REPLY_BYTES + 1; }, [&] { s.ucReplyLength = 0; }},
        {"reply index past the length", [&] { s.ucReplyIndex = 2; }, [&] { s.ucReplyIndex = 0; }},
        {"interrupt source", [&] { s.Int.PicInt = irq.PicInt ^ 1; }, [&] { s.Int = irq; }},
    };
    ExpectEachFails(cases);
    EXPECT_EQ(In(0, 1), 0x30u) << "the ports are the adapter's";
}

TEST_F(ScsiSuspend, LsiValuesPastItsBuffersOrOtherLinesFailTheLoad)
{
    Begin(true);
    LsiIoc& ioc = g_LsiIoc;
    ByteRing& free = ioc.ioc_data->ReplyFree;
    ByteRing& post = ioc.ioc_data->ReplyPost;
    const DevIrqInfo irq = ioc.irq;
    const std::vector<BadValue> cases = {
        {"reply words past the buffer",
         [&] {
             ioc.reply_read_word = 39;
             ioc.reply_sz_word = 2;
         },
         [&] { ioc.reply_read_word = ioc.reply_sz_word = 0; }},
        {"read position past the ring", [&] { free.uReadPos = 2 * LSI_RING_BYTES; }, [&] { free.uReadPos = 0; }},
        {"more committed than the ring holds",
         [&] {
             post.uCommittedPos = LSI_RING_BYTES + 4;
             post.uReserve = LSI_RING_BYTES + 4;
         },
         [&] {
             post.uCommittedPos = 0;
             post.uReserve = 0;
         }},
        {"a writer in progress", [&] { post.uReserve = 1ull << 32; }, [&] { post.uReserve = 0; }},
        {"interrupt source", [&] { ioc.irq.PicMask <<= 1; }, [&] { ioc.irq = irq; }},
    };
    ExpectEachFails(cases);
    EXPECT_EQ(In(LSI_DOORBELL), 0x10000000u) << "the ports are the controller's";
}

} // namespace
