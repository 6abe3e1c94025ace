// The end of a machine in a test process: the timers its devices queued
// are not left queued for the next test's machine, save or load, which
// would fire them or unlink them from a list that is gone.
#include <string>
#include <vector>

#include "Core/Time/VirtTimeState.h"
#include "host/RunningMonitor.h"

using namespace Mon;
using namespace RunningMonitorTest;

namespace {

class VirtualMachineEnd : public RunningMonitor {};

TEST_F(VirtualMachineEnd, LeavesNoDeviceTimerQueued)
{
    ASSERT_NO_FATAL_FAILURE(Open(1));
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u) << driver.Log();
    Plat::GuestScriptReset();
    ASSERT_NO_FATAL_FAILURE(Start());
    app.reset();
    ListLink* list = &MonState.SystemTimers.TimerList;
    ASSERT_NE(list->pNext, nullptr) << "time never started";
    std::vector<SysTimer*> queued;
    for (ListLink* l = list->pNext; l != list; l = l->pNext)
        queued.push_back(LIST_ELEMENT(l, SysTimer, QueueLink));
    ASSERT_FALSE(queued.empty()) << "the machine queued no timer";

    StopQueuedTimers();   // as every machine's end does
    EXPECT_EQ(list->pNext, list);
    for (SysTimer* t : queued) {
        SCOPED_TRACE(std::string(t->name));
        EXPECT_EQ(t->Flags & SYSTIMER_QUEUED, 0u);
        EXPECT_TRUE(ListIsPoisoned(&t->QueueLink));
    }
}

} // namespace
