// The monitor debugger through the host program's end: a break asked by
// the host arrives from HostRet's INT3 with that trap frame as the
// registers, and an INT3 breakpoint in monitor code is hit, reported,
// stepped over and hit again until it is removed.
#include <chrono>
#include <cstring>

#include "Core/Diag/Backtrace.h"
#include "MonSymbols.h"
#include "MonitorDebugEnd.h"
#include "host/RunningMonitor.h"

using namespace Mon;
using namespace RunningMonitorTest;

namespace {

constexpr std::chrono::milliseconds kWait{60000};

// Monitor code for the breakpoint: work that a VCPU runs.
__attribute__((noinline)) uint64_t BreakTarget(uint64_t x)
{
    asm volatile("" ::: "memory");
    return x * 3 + 1;
}
uint64_t (*volatile g_Target)(uint64_t) = BreakTarget;

class MonitorDebuggerEnd : public RunningMonitor {
protected:
    void SetUp() override
    {
        RunningMonitor::SetUp();
        Open(1);
        ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u) << driver.Log();
        Start();
        end = std::make_unique<Host::MonitorDebugEnd>(*app);
        end->SetBuffer(reinterpret_cast<DebuggerHostBuffer*>(driver.HostView(DEBUGGER_BUFFER, 0)));
        app->SetMonitorDebugEnd(end.get());
    }
    void TearDown() override
    {
        // The VCPU must not stop in the debugger any more.
        if (app)
            app->SetMonitorDebugEnd(nullptr);
        RunningMonitor::TearDown();
    }

    // Runs the target on VCPU 0 as deferred work; the result is in result.
    MonitorWork* RunTarget(uint64_t x)
    {
        return Queue(0, [this, x] { result = g_Target(x); });
    }

    std::unique_ptr<Host::MonitorDebugEnd> end;
    std::atomic<uint64_t> result{0};
};

TEST_F(MonitorDebuggerEnd, AHostBreakStopsInHostRetAndABreakpointIsSteppedOver)
{
    // The break: HostRet's INT3 on the way back from the host, the trap
    // frame of it in the registers.
    end->RequestBreak();
    DebuggerCmdBody stop;
    ASSERT_TRUE(end->WaitStop(&stop, kWait)) << driver.Log();
    EXPECT_EQ(stop.Type, DBG_CMD_NONE);
    Host::MonitorRegisters regs;
    ASSERT_TRUE(end->ReadRegisters(0, &regs, kWait));
    // Just past the INT3 (the stand-in's raise of it in HwBreakpoint).
    EXPECT_TRUE(MonCodeAddress(regs.rip - 1)) << Host::ProgramSymbol(regs.rip);
    EXPECT_FALSE(regs.rflags & RFLAGS_IF) << "the break runs with interrupts off";
    EXPECT_NE(regs.gpr[7], 0u) << "RSP";

    const uint64_t target = reinterpret_cast<uint64_t>(BreakTarget);
    ASSERT_EQ(end->SetBreakpoint(target, kWait), 0);
    ASSERT_EQ(end->Continue(1, kWait), 0);

    // Hit twice: the second hit shows the INT3 back after the step over it.
    for (uint64_t x : {5u, 7u}) {
        MonitorWork* w = RunTarget(x);
        ASSERT_TRUE(end->WaitStop(&stop, kWait)) << driver.Log();
        ASSERT_EQ(stop.Type, DBG_CMD_NOTIFY_BP);
        EXPECT_EQ(DbgMsgGet<uint64_t>(&stop, 13), target);
        const Host::MonitorRegisters hit = Host::MonitorDebugEnd::RegistersOf(stop);
        EXPECT_EQ(hit.rip, target) << "RIP is backed up onto the breakpoint";
        EXPECT_EQ(hit.gpr[5], x) << "RDI, the argument";
        EXPECT_FALSE(w->done.load());
        if (x == 7)
            ASSERT_EQ(end->RemoveBreakpoint(target, kWait), 0);
        ASSERT_EQ(end->Continue(1, kWait), 0);
        ASSERT_TRUE(WaitFor([w] { return w->done.load(); })) << driver.Log();
        EXPECT_EQ(result.load(), x * 3 + 1);
    }
    EXPECT_NE(*reinterpret_cast<const uint8_t*>(target), 0xCC) << "the code is whole again";

    // Removed: the target runs through.
    MonitorWork* w = RunTarget(9);
    ASSERT_TRUE(WaitFor([w] { return w->done.load(); })) << driver.Log();
    EXPECT_EQ(result.load(), 28u);
    EXPECT_FALSE(end->WaitStop(&stop, std::chrono::milliseconds(100)));
}

} // namespace
