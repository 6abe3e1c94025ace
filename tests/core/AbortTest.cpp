#include <gtest/gtest.h>

#include "Core/Abort.h"
#include "Core/AppCall.h"
#include "Core/MonitorState.h"
#include "support/TestHost.h"

TEST(Abort, EndsInTheAbortMessageToTheHost)
{
    auto r = TestHost::RunCatchingAbort([] { Mon::AbortRaw("Core\\Test", 7, "PANIC@1.2"); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "PANIC@1.2");
    EXPECT_EQ(Mon::MonState.SmpData.uMonitorState, Mon::MON_STATE_ABORTED);
    EXPECT_EQ(Mon::AppMessageOf(0)->uCommand, Mon::APP_CMD_ABORT);
}
