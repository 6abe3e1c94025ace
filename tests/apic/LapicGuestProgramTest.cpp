// A guest program run by emulation alone (tests/guest/LapicTimer.s) takes
// timer interrupts through its IDT: IRQ 0 of the PIT through the PIC and
// LINT0 in ExtINT mode, then its local APIC timer, programmed through the
// APIC page, in one-shot mode. The test plays the halted processor: at a
// HLT with interrupts on it steps past it and lets virtual time follow the
// host's clock until an interrupt is pending, then delivers it as the run
// loop does.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Core/Dpc.h"
#include "Core/ExceptionEngine.h"
#include "Core/MonitorMisc.h"
#include "Core/MonitorState.h"
#include "Core/TimeAdvance.h"
#include "Core/VirtTime.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/IoApic.h"
#include "Emulation/Mainboard/Pic.h"
#include "Emulation/Mainboard/Pit.h"
#include "support/DebugPort.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"
#include "support/TestLapic.h"
#include "Core/Tsc.h"

extern "C" const uint8_t GuestLapicTimer[], GuestLapicTimerEnd[];

using namespace Mon;

namespace {

class LapicGuestProgram : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        StartAtResetVector(GuestLapicTimer, GuestLapicTimerEnd, 0x7000);
        DpcInitQueues();
        VirtTimeInit();
        MonState.SystemTimers.LastSysTime = GetSystemTime(nullptr);
        InitTimer(&keepAlive_, [](u64, u64) { return 0u; }, 0, 0, "KeepAlive");
        StartTimer(&keepAlive_, 1000000, SYSTIMER_PERIODIC);
        IoPortTableReset();
        DevIrqLinesReset();
        MonState.Param.uBusSpeed = 100;
        // With the APIC page: the guest programs its APIC through it.
        MonState.SmpData.uVcpuCount = 1;
        MonState.Param.uPlatformFlags |= PLATFORM_FLAG_X2APIC;
        APICInit();
        PicInit();
        IOAPICInit();
        PitInit();
        DebugPort::Claim();
    }

    void TearDown() override
    {
        for (PIT_CHANNEL& ch : MonState.Emulate.PitState.aPitChannel)
            StopTimer(&ch.PitTimer);
        StopTimer(&keepAlive_);
        TestLapic::Clear();
        IoPortTableReset();
        DevIrqLinesReset();
        MonState.Emulate.PitState = {};
        MonState.Emulate.PicState = {};
        MonState.Emulate.IOAPIC = {};
        MonState.System.Vcpu[VCPU] = {};
        GuestMachine::TearDown();
    }

    struct Checkpoint {
        uint32_t step, observed;
        bool operator==(const Checkpoint&) const = default;
    };

    // Runs until the guest halts with interrupts off, or the limits.
    std::vector<Checkpoint> Run(uint32_t limit)
    {
        std::vector<Checkpoint> stream;
        const DebugPort::Writes& port = DebugPort::Of(VCPU);
        for (uint32_t n = 0; n < limit; n++) {
            if (AtHlt()) {
                if (!(R().rflags & RFLAGS_IF))
                    break;
                // HLT asks the run loop to halt; the wait here is that halt.
                EXPECT_FALSE(Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); }).raised);
                EXPECT_TRUE(Cpu().uDebugFlags & DEBUG_FLAGS_HALT);
                // At most a second of virtual time, which follows the host's clock.
                const uint64_t until = GetVirtTime() + 1000000;
                while (PeekPendingInterrupt(VCPU) < 0 && GetVirtTime() < until)
                    GetTimeUsec(TIME_UPDATE_FORCED);
                Cpu().uDebugFlags &= ~DEBUG_FLAGS_HALT;
            }
            if (MonState.System.Vcpu[VCPU].bInterruptRequest && (R().rflags & RFLAGS_IF)) {
                EXPECT_FALSE(Catch([] { DeliverPendingInterrupts(VCPU); }).raised);
            }
            const uint32_t before = port.count;
            const auto out = Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
            EXPECT_FALSE(out.raised) << "vector " << out.vector << " at " << std::hex << R().rip;
            if (out.raised)
                break;
            if (port.count != before)
                stream.push_back({port.value, (uint32_t)env.Gpr(3)});
        }
        return stream;
    }

    SysTimer keepAlive_{};
    Saved<u32> vcpuCount_{MonState.SmpData.uVcpuCount};
    Saved<u32> platformFlags_{MonState.Param.uPlatformFlags};
    Saved<u32> mpState0_{MonStateShare[0].uVcpuMpState};
    Saved<u32> busSpeed_{MonState.Param.uBusSpeed};
};

TEST_F(LapicGuestProgram, TheTimerInterruptsReachTheHandlersInTheGuestsIdt)
{
    const std::vector<Checkpoint> stream = Run(100000);
    ASSERT_EQ(stream.size(), 4u);
    EXPECT_EQ(stream[0].step, 1u);
    EXPECT_EQ(stream[1].step, 2u);
    EXPECT_EQ(stream[1].observed, 1u) << "one IRQ 0 woke the halt, with the PIC's vector 20h";
    EXPECT_EQ(stream[2].step, 3u);
    EXPECT_EQ(stream[2].observed, 1u) << "the one-shot APIC timer, vector 40h";
    EXPECT_EQ(stream[3].step, 4u);
    EXPECT_EQ(stream[3].observed, 0u) << "a one-shot count stays at 0 after its expiry";
    EXPECT_EQ(MonState.Emulate.Lapic[VCPU].Registers.ISR[0x40 / 32], 0u) << "the handler's EOI retired it";
    EXPECT_TRUE(AtHlt());
}

} // namespace
