// The clock-reading guest program (tests/guest/RtcRead.s), run by
// EmulateInstruction from the reset vector: its IN and OUT reach the
// real-time clock through the port table, the clock asks the host program's
// guest clock for the time, and the values the guest reads are the host's
// date and time in BCD, then the hours in binary and a minute it set.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "Emulation/Mainboard/CmosRow.h"
#include "Emulation/Mainboard/Devices.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Cmos.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "GuestClock.h"
#include "support/DebugPort.h"
#include "support/GuestMachine.h"
#include "Emulation/Mainboard/CmosState.h"

extern "C" const uint8_t GuestRtcRead[], GuestRtcReadEnd[];

using namespace Mon;

namespace {

// 2023-11-14 22:13:20 UTC, a Tuesday.
int64_t FixedNow() { return 1700000000; }

class RtcGuest : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        StartAtResetVector(GuestRtcRead, GuestRtcReadEnd, 0x7000);
        SetApiHook([this](uint32_t, uint32_t api, uint8_t* payload) {
            return clock_.Serve(api, payload, sizeof(RtcHostTime));
        });
        VirtTimeInit();
        DevIrqLinesReset();
        IoPortTableReset();
        DebugPort::Claim();
        DeviceClaimPorts(CMOS_ROW);
        CmosInit();
        CmosResetState();
    }

    void TearDown() override
    {
        CmosDisable();
        IoPortTableReset();
        DevIrqLinesReset();
        g_CmosState = {};
        GuestMachine::TearDown();
    }

    // Runs to the HLT; each checkpoint by its step.
    std::map<uint32_t, uint32_t> Run(uint32_t limit = 2000)
    {
        std::map<uint32_t, uint32_t> stream;
        const DebugPort::Writes& port = DebugPort::Of(VCPU);
        for (uint32_t n = 0; n < limit; n++) {
            if (AtHlt())
                break;
            const uint32_t before = port.count;
            Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
            if (port.count != before)
                stream[port.value] = (uint32_t)env.Gpr(3);
        }
        return stream;
    }

    Host::GuestClock clock_{FixedNow};
};

TEST_F(RtcGuest, TheGuestReadsTheHostsTimeThroughThePorts)
{
    const std::map<uint32_t, uint32_t> expected = {
        {0x18D, 0x80}, {0x10B, 0x02}, {0x100, 0x20}, {0x102, 0x13}, {0x104, 0x22}, {0x106, 0x03},
        {0x107, 0x14}, {0x108, 0x11}, {0x109, 0x23}, {0x132, 0x20}, {0x200, 22},   {0x201, 0x45},
    };
    EXPECT_EQ(Run(), expected);
}

} // namespace
