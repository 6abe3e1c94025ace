// The host program's ends of the guest's serial and parallel ports and of
// its keyboard and mouse, on the shared formats the monitor's devices use:
// the scan codes text becomes, the queues' free byte, the mouse's packet
// group, and the serial and printer ends moving the rings' bytes to and
// from their descriptors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Core/HostLink/ElementRing.h"
#include "InputEnd.h"
#include "ParallelEnd.h"
#include "SerialEnd.h"

using namespace Mon;

namespace {

using Bytes = std::vector<uint8_t>;

// A break code is the make code with bit 7 set: 0x1E becomes 0x9E. A shifted character is wrapped
// in left shift, 0x2A before it and 0xAA after it, as for "A" and "?".
TEST(HostInputEnd, TextBecomesSet1MakeAndBreakCodes)
{
    const struct {
        const char* text;
        Bytes codes;
    } cases[] = {
        {"a", {0x1E, 0x9E}},
        {"1z", {0x02, 0x82, 0x2C, 0xAC}},
        {"A", {0x2A, 0x1E, 0x9E, 0xAA}},
        {" \n", {0x39, 0xB9, 0x1C, 0x9C}},
        {"?", {0x2A, 0x35, 0xB5, 0xAA}},
    };
    for (const auto& c : cases) {
        Bytes codes;
        char bad = 0;
        EXPECT_TRUE(Host::ScanCodesOf(c.text, &codes, &bad)) << c.text;
        EXPECT_EQ(codes, c.codes) << c.text;
    }
    Bytes codes;
    char bad = 0;
    // A tab has no code here, so the conversion fails and hands back the character that stopped
    // it.
    EXPECT_FALSE(Host::ScanCodesOf("ab\tc", &codes, &bad));
    EXPECT_EQ(bad, '\t');
}

TEST(HostInputEnd, QueuesKeepOneByteFreeAndMovesAreWholeGroups)
{
    auto keys = std::make_unique<KbdReq>();
    // Starting at 10 instead of 0 makes the fill run past the end of the array and wrap.
    keys->uHead = 10;
    keys->uTail = 10;
    const Bytes many(300, 0x1E);
    // A post that doesn't fit is taken in part, and the result says how many bytes went in; a full
    // queue takes none.
    EXPECT_EQ(Host::PostKeyBytes(keys.get(), many), HOST_QUEUE_BYTES - 2);
    EXPECT_EQ(Host::PostKeyBytes(keys.get(), many), 0u);
    // Moving the head up to the tail empties the queue, as a reader that took everything would.
    keys->uHead = keys->uTail;
    EXPECT_EQ(Host::PostKeyBytes(keys.get(), {0x1C}), 1u);
    // Adding HOST_QUEUE_BYTES - 1 steps back one slot without going below zero when the tail has
    // wrapped to 0.
    EXPECT_EQ(keys->aBytes[(keys->uTail + HOST_QUEUE_BYTES - 1) % HOST_QUEUE_BYTES], 0x1C);

    auto mouse = std::make_unique<MouReq>();
    ASSERT_TRUE(Host::PostMouseMove(mouse.get(), 5, -3, 1));
    ASSERT_TRUE(Host::PostMouseMove(mouse.get(), -300, 300, 6, -1));
    EXPECT_EQ(mouse->uTail, 8u);
    // The first byte of a group is 0x08 plus the buttons, 0x10 for a negative X and 0x20 for a
    // negative Y: 0x08 + 1 + 0x20 = 0x29. Movement is limited to 255 either way, so -300 becomes
    // -255, low byte 0x01, and 300 becomes 0xFF. The wheel's -1 keeps four bits, 0x0F.
    EXPECT_EQ(Bytes(mouse->aBytes, mouse->aBytes + 8), (Bytes{0x29, 0x05, 0xFD, 0x00, 0x1E, 0x01, 0xFF, 0x0F}));
    EXPECT_EQ(mouse->uButtons, 6u);
    // Posts until one is refused. A move goes in as a whole group of four or not at all, so the
    // tail stays a multiple of 4.
    while (Host::PostMouseMove(mouse.get(), 1, 1, 0)) {
    }
    EXPECT_LE((mouse->uTail - mouse->uHead) % HOST_QUEUE_BYTES, HOST_QUEUE_BYTES - 4);
    EXPECT_EQ(mouse->uTail % 4, 0u);
}

// Joins a SerialEnd to two pipes: the test reads from out_[0] what the guest sent and writes to
// in_[1] what the guest is to receive.
class HostSerialEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        block_ = std::make_unique<UartSharedBlock>();
        ElementRingInit(&block_->TxRing, UART_RING_BYTES, 1);
        ElementRingInit(&block_->RxRing, UART_RING_BYTES, 1);
        // The pipes don't block, so a Receive with nothing waiting can return 0 instead of hanging
        // the test.
        ASSERT_EQ(pipe2(out_, O_NONBLOCK), 0);
        ASSERT_EQ(pipe2(in_, O_NONBLOCK), 0);
        end_ = std::make_unique<Host::SerialEnd>(out_[1], in_[0], true);
        end_->Attach(block_.get());
    }
    void TearDown() override
    {
        // Only the test's own pipe ends are closed here; the other two were handed to the
        // SerialEnd.
        end_.reset();
        close(out_[0]);
        close(in_[1]);
    }
    std::unique_ptr<UartSharedBlock> block_;
    std::unique_ptr<Host::SerialEnd> end_;
    int out_[2], in_[2];
};

TEST_F(HostSerialEnd, MovesTheRingsBytes)
{
    EXPECT_EQ(block_->bHostAttached, 1u);
    EXPECT_EQ(block_->uTransferEndDelay, Host::kSerialTransferEndUsec);
    EXPECT_EQ(end_->Transmit(), 0u) << "nothing queued, no room event";
    const Bytes sent = {'h', 'i', '\n'};
    ElementRingPut(&block_->TxRing, sent.data(), 3);
    // The test plays the monitor's part: it queues the bytes, then marks the change, which
    // Transmit clears once it has moved them.
    block_->uChanged = UART_CHANGED_TX_DATA;
    EXPECT_EQ(end_->Transmit(), UART_EVENT_TX_ROOM);
    EXPECT_EQ(block_->uChanged, 0u);
    char buffer[8] = {};
    EXPECT_EQ(read(out_[0], buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer), "hi\n");

    EXPECT_EQ(end_->Receive(), 0u);
    ASSERT_EQ(write(in_[1], "ok", 2), 2);
    EXPECT_EQ(end_->Receive(), UART_EVENT_RX_DATA);
    EXPECT_EQ(block_->LSR & UART_LSR_DR, UART_LSR_DR);
    uint8_t got[2];
    EXPECT_EQ(ElementRingGet(&block_->RxRing, got, 2), 2u);
    EXPECT_EQ(Bytes(got, got + 2), (Bytes{'o', 'k'}));
    // Posted events add up as bits, so the second must not overwrite the first.
    end_->Post(UART_EVENT_TX_ROOM);
    end_->Post(UART_EVENT_RX_DATA);
    EXPECT_EQ(block_->uHostEvents, UART_EVENT_TX_ROOM | UART_EVENT_RX_DATA);
    // The block outlives the end here, so the detach can be seen; the reset in TearDown then finds
    // an empty pointer.
    end_.reset();
    EXPECT_EQ(block_->bHostAttached, 0u) << "a closed end detaches";
}

TEST(HostDeviceEnds, OpenFailuresSayWhy)
{
    std::string error;
    EXPECT_FALSE(Host::SerialEnd::Open("file:/nonexistent-dir/com1", &error));
    EXPECT_NE(error.find("cannot open '/nonexistent-dir/com1'"), std::string::npos) << error;
    EXPECT_FALSE(Host::SerialEnd::Open("tty", &error));
    EXPECT_FALSE(Host::ParallelEnd::Open("/nonexistent-dir/lpt1", &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
    // A system may have no pseudo-terminal to give, so failing to open one is accepted and the
    // name is checked only on success.
    auto pty = Host::SerialEnd::Open("pty", &error);
    if (pty) {
        EXPECT_EQ(pty->PtyName().rfind("/dev/pts/", 0), 0u);
    }
}

TEST(HostDeviceEnds, ThePrinterWritesTheStrobedBytesToItsFile)
{
    // The process number keeps test runs at the same time from sharing a file.
    const std::string path = ::testing::TempDir() + "printer-" + std::to_string(getpid()) + ".out";
    std::string error;
    auto printer = Host::ParallelEnd::Open(path, &error);
    ASSERT_TRUE(printer) << error;
    auto slot = std::make_unique<LptSharedSlot>();
    ElementRingInit(&slot->OutRing, LPT_RING_BYTES, 1);
    // Set beforehand so that the check below shows Attach clearing it.
    slot->bPassThrough = 1;
    printer->Attach(slot.get());
    EXPECT_EQ(slot->bAttached, 1u);
    EXPECT_EQ(slot->bPassThrough, 0u);
    ElementRingPut(&slot->OutRing, "PRN", 3);
    slot->uPending = 1;
    EXPECT_EQ(printer->Drain(), 3u);
    EXPECT_EQ(slot->uPending, 0u);
    // The printer is destroyed before the file is read, so the check sees what is left once its
    // end is closed.
    printer.reset();
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    char text[8] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, f), 3u);
    std::fclose(f);
    std::remove(path.c_str());
    EXPECT_EQ(std::string(text), "PRN");
}

} // namespace
