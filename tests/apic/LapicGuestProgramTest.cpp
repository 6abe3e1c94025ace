// A guest program run by emulation alone (tests/guest/LapicTimer.s) takes
// timer interrupts through its IDT: IRQ 0 of the PIT through the PIC and
// LINT0 in ExtINT mode, then its local APIC timer, programmed through the
// APIC page, in one-shot mode. The test plays the halted processor: at a
// HLT with interrupts on it lets virtual time follow the host's clock
// until an interrupt is pending, then delivers it as the run loop does.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonitorMiscState.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/VirtTime.h"
#include "Emulation/Cpu-64/ApicState.h"
#include "support/DebugPort.h"
#include "support/GuestBoard.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"
#include "support/TestLapic.h"
#include "Core/Time/Tsc.h"

extern "C" const uint8_t GuestLapicTimer[], GuestLapicTimerEnd[];

using namespace Mon;

namespace {

class LapicGuestProgram : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        StartAtResetVector(GuestLapicTimer, GuestLapicTimerEnd, 0x7000);
        // With the APIC page: the guest programs its APIC through it.
        MonState.SmpData.uVcpuCount = 1;
        board_.Start({.lapic = true});
    }

    void TearDown() override
    {
        board_.Stop();
        MonState.System.Vcpu[VCPU] = {};
        GuestMachine::TearDown();
    }

    // Runs until the guest halts with interrupts off, or the limit. A halt
    // with interrupts on waits at most a second of virtual time, which
    // follows the host's clock, for an interrupt.
    std::vector<DebugPort::Checkpoint> Run(uint32_t limit)
    {
        std::vector<DebugPort::Checkpoint> stream;
        RunProgram(
            limit, [&](uint32_t step, uint32_t ebx) { stream.push_back({step, ebx}); },
            [] {
                const uint64_t until = GetVirtTime() + 1000000;
                while (PeekPendingInterrupt(VCPU) < 0 && GetVirtTime() < until)
                    GetTimeUsec(TIME_UPDATE_FORCED);
            });
        return stream;
    }

    Saved<u32> vcpuCount_{MonState.SmpData.uVcpuCount};
    GuestBoard board_;
};

TEST_F(LapicGuestProgram, TheTimerInterruptsReachTheHandlersInTheGuestsIdt)
{
    const std::vector<DebugPort::Checkpoint> stream = Run(100000);
    ASSERT_EQ(stream.size(), 4u);
    EXPECT_EQ(stream[0].step, 1u);
    EXPECT_EQ(stream[1].step, 2u);
    EXPECT_EQ(stream[1].observed, 1u) << "one IRQ 0 woke the halt, with the PIC's vector 20h";
    EXPECT_EQ(stream[2].step, 3u);
    EXPECT_EQ(stream[2].observed, 1u) << "the one-shot APIC timer, vector 40h";
    EXPECT_EQ(stream[3].step, 4u);
    EXPECT_EQ(stream[3].observed, 0u) << "a one-shot count stays at 0 after its expiry";
    EXPECT_EQ(g_Lapic[VCPU].Registers.ISR[0x40 / 32], 0u) << "the handler's EOI retired it";
    EXPECT_TRUE(AtHlt());
}

} // namespace
