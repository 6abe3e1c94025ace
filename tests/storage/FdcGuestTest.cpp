// The floppy guest program (tests/guest/FloppyDma.s), run by
// EmulateInstruction from the reset vector: its port accesses reach the
// controller and the DMA controller through the port table, each request
// goes to the host double, and the event word is served between
// instructions as the run loop serves it. What it read is the image's, and
// what it wrote is in the image.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "Emulation/Cpu-64/Emulate.h"
#include "storage/FloppyFixture.h"
#include "support/DebugPort.h"

extern "C" const uint8_t GuestFloppyDma[], GuestFloppyDmaEnd[];

using namespace Mon;

namespace {

class FloppyGuest : public FloppyFixture {
protected:
    void SetUp() override
    {
        FloppyFixture::SetUp();
        StartAtResetVector(GuestFloppyDma, GuestFloppyDmaEnd, 0x7000);
        DebugPort::Claim();
    }

    std::map<uint32_t, uint32_t> Run(uint32_t limit = 200000)
    {
        std::map<uint32_t, uint32_t> stream;
        const DebugPort::Writes& port = DebugPort::Of(VCPU);
        for (uint32_t n = 0; n < limit; n++) {
            if (AtHlt())
                break;
            const uint32_t before = port.count;
            Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
            ServeEvents();
            if (port.count != before)
                stream[port.value] = (uint32_t)env.Gpr(3);
        }
        return stream;
    }

    // The guest reads two sectors and writes one; what it read is the
    // image's, and what it wrote is in the image (image_[0] for the double,
    // the file for the host's worker) byte for byte.
    void ReadAndWrite(bool hostWorker)
    {
        if (hostWorker)
            UseHostWorker(false);
        const std::vector<uint8_t> before = image_[0];
        std::vector<uint8_t> written(512);
        for (uint32_t i = 0; i < written.size(); i++)
            written[i] = (uint8_t)(0xA5 ^ (i * 3));
        Poke(0x20000, written.data(), (uint32_t)written.size());

        const std::map<uint32_t, uint32_t> stream = Run();
        ASSERT_TRUE(AtHlt());
        const std::map<uint32_t, uint32_t> expected = {
            {0x300, 0xC0}, {0x301, 0xC1}, {0x302, 0xC2}, {0x303, 0xC3}, {0x310, 0x20},
            // Two sectors from sector 1 end before sector 3; one sector from
            // sector 4 before sector 5.
            {0x320, 0x03000000}, {0x330, 0x05000000},
        };
        EXPECT_EQ(stream, expected);
        EXPECT_EQ(Peek(0x10000, 1024), std::vector<uint8_t>(before.begin(), before.begin() + 1024));
        const uint32_t offset = ((1 * 2 + 0) * 18 + 4 - 1) * 512;
        std::vector<uint8_t> after = before;
        std::copy(written.begin(), written.end(), after.begin() + offset);
        EXPECT_EQ(hostWorker ? ImageFile() : image_[0], after);
        EXPECT_EQ(activations_, 3u) << "RECALIBRATE, the read and the write";
    }
};

TEST_F(FloppyGuest, TheGuestReadsAndWritesTheImageByDma) { ReadAndWrite(false); }

TEST_F(FloppyGuest, TheHostsDiskWorkerServesTheImageFile) { ReadAndWrite(true); }

} // namespace
