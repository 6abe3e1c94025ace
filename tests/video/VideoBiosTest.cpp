// The firmware package's VGA BIOS, run by the emulation as firmware would
// run it (tests/guest/VideoBios.s): its entry at C000:0003 returns, and the
// INT 10h service it installed sets mode 3 and writes text that lands in
// the VGA's text memory and on the rendered screen. Skipped where the
// package is not installed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Emulation/Cpu-64/Emulate.h"
#include "Screen.h"
#include "VideoRom.h"
#include "support/DebugPort.h"
#include "video/VgaFixture.h"

extern "C" const uint8_t GuestVideoBios[], GuestVideoBiosEnd[];

using namespace Mon;

namespace {

class VideoBiosGuest : public VgaMachine {
protected:
    void SetUp() override
    {
        std::string why;
        if (!Host::LoadVideoRom(Host::kDefaultVideoRom, &rom_, &why))
            GTEST_SKIP() << "no video BIOS to run: " << Host::kDefaultVideoRom << " " << why
                         << " (Debian's seabios package installs it)";
        VgaMachine::SetUp();
        Poke(0xC0000, rom_.data(), uint32_t(rom_.size()));
        StartAtResetVector(GuestVideoBios, GuestVideoBiosEnd, 0x7000);
    }
    std::vector<uint8_t> rom_;
};

TEST_F(VideoBiosGuest, ItsEntryReturnsAndItsTextServiceWritesTheScreen)
{
    ASSERT_EQ(Peek<uint16_t>(0xC0000), 0xAA55);
    const DebugPort::Writes& port = DebugPort::Of(VCPU);
    std::vector<uint32_t> steps;
    for (uint32_t n = 0; n < 20000000 && !AtHlt(); n++) {
        const uint32_t before = port.count;
        Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
        if (port.count != before)
            steps.push_back(port.value);
    }
    ASSERT_TRUE(AtHlt());
    EXPECT_EQ(steps, (std::vector<uint32_t>{1, 2}));

    auto row = [this](uint32_t r, uint32_t column, uint32_t n) {
        std::string text;
        for (uint32_t c = column; c < column + n; c++)
            text += char(Peek<uint8_t>(0xB8000 + (r * 80 + c) * 2));
        return text;
    };
    EXPECT_EQ(row(0, 0, 10), "Video BIOS");
    EXPECT_EQ(row(1, 0, 2), "ok");
    EXPECT_EQ(row(2, 5, 3), "AAA");
    EXPECT_EQ(Peek<uint8_t>(0xB8000 + (2 * 80 + 5) * 2 + 1), 0x1E);
}

} // namespace
