// The PIT calibration guest program (tests/guest/PitCalibrate.s), run by
// EmulateInstruction alone from the reset vector, with the PIT and port
// 0x61 on the port table and virtual time following the host's clock: the
// delay loop it calibrates against counter 2's 10 ms takes passes and
// virtual time, and counter 0 moves on across the calibrated delay.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Core/Time/VirtTime.h"
#include "Emulation/Mainboard/Pit.h"
#include "support/GuestBoard.h"
#include "support/GuestMachine.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pic.h"

extern "C" const uint8_t GuestPitCalibrate[], GuestPitCalibrateEnd[];

using namespace Mon;

namespace {

class PitCalibrateGuest : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        StartAtResetVector(GuestPitCalibrate, GuestPitCalibrateEnd, 0x7000);
        board_.Start({});
    }

    void TearDown() override
    {
        board_.Stop();
        GuestMachine::TearDown();
    }

    struct Checkpoint {
        uint32_t value;
        uint64_t virtualTime;
    };

    // Runs until the guest halts.
    std::vector<Checkpoint> Run(uint32_t limit)
    {
        std::vector<Checkpoint> stream;
        RunProgram(limit, [&](uint32_t value, uint32_t) { stream.push_back({value, GetVirtTime()}); });
        return stream;
    }

    GuestBoard board_;
};

TEST_F(PitCalibrateGuest, TheDelayLoopIsCalibratedAgainstCounter2)
{
    const uint64_t start = GetVirtTime();
    const std::vector<Checkpoint> stream = Run(50000000);
    ASSERT_EQ(stream.size(), 3u);
    const uint32_t passes = stream[0].value;
    EXPECT_GE(passes, 1u);
    EXPECT_GE(stream[0].virtualTime - start, 10000u) << "counter 2 ran its 10 ms of virtual time";
    EXPECT_LE(stream[1].value, 0xFFFFu);
    EXPECT_LE(stream[2].value, 0xFFFFu);
    // Counter 0 counts down, wrapping at 0x10000, by the virtual time the
    // delay took.
    const uint32_t counted = (stream[1].value - stream[2].value) & 0xFFFF;
    const uint64_t elapsed = stream[2].virtualTime - stream[1].virtualTime;
    EXPECT_GT(elapsed, 0u);
    if (elapsed < 50000) {
        EXPECT_NEAR((double)counted, elapsed * 1.193182, 1200.0) << passes << " passes, " << elapsed << " us";
    }
    EXPECT_EQ(g_PitState.aPitChannel[2].Flags & PIT_OUT, PIT_OUT);
}

} // namespace
