// The clock-reading guest program (tests/guest/RtcRead.s), run by
// EmulateInstruction from the reset vector: its IN and OUT reach the
// real-time clock through the port table, the clock asks the host program's
// guest clock for the time, and the values the guest reads are the host's
// date and time in BCD, then the hours in binary and a minute it set.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "Core/MonitorState.h"
#include "Core/VirtTime.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Cmos.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "GuestClock.h"
#include "support/DebugPort.h"
#include "support/GuestMachine.h"

extern "C" const uint8_t GuestRtcRead[], GuestRtcReadEnd[];

using namespace Mon;

namespace {

constexpr uint64_t kSegment = 0xF0000;
// 2023-11-14 22:13:20 UTC, a Tuesday.
int64_t FixedNow() { return 1700000000; }

class RtcGuest : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        UsePaging(Paging::Off);
        env.SetMode(DcTest::Mode::Real);
        env.SetSegment(SEG_CS, 0xF000, kSegment, 0xFFFF);
        for (uint32_t seg : {SEG_ES, SEG_SS, SEG_DS, SEG_FS, SEG_GS})
            env.SetSegment(seg, 0, 0, 0xFFFF);
        R().rip = 0xFFF0;
        R().rsp = 0x7000;
        R().rflags = 0x2;
        Poke(kSegment, GuestRtcRead, (uint32_t)(GuestRtcReadEnd - GuestRtcRead));
        SetApiHook([this](uint32_t, uint32_t api, uint8_t* payload) {
            return clock_.Serve(api, payload, sizeof(RtcHostTime));
        });
        VirtTimeInit();
        DevIrqLinesReset();
        IoPortTableReset();
        DebugPort::Claim();
        CmosInit();
        CmosResetState();
    }

    void TearDown() override
    {
        CmosDisable();
        IoPortTableReset();
        DevIrqLinesReset();
        MonState.Emulate.CmosState = {};
        GuestMachine::TearDown();
    }

    // Runs to the HLT; each checkpoint by its step.
    std::map<uint32_t, uint32_t> Run(uint32_t limit = 2000)
    {
        std::map<uint32_t, uint32_t> stream;
        const DebugPort::Writes& port = DebugPort::Of(VCPU);
        for (uint32_t n = 0; n < limit; n++) {
            const uint64_t linear = MonStateShare[VCPU].aSegRegDescrs[SEG_CS].uBase + (uint32_t)R().rip;
            if (Peek<uint8_t>(linear) == 0xF4)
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
