// Every test starts from the monitor state a freshly loaded image has, as
// when it runs in a process of its own, though many share one process: what
// lives as long as the image and no fixture owns is forgotten after each
// test. Fixtures give back what they change; this is for state that links
// records a fixture may copy back or clear (the lookaside lists' chain runs
// through records the fixtures save whole, so a restored record would chain
// in a stale list or close the chain into a loop; so does the list of
// interrupt sources, through the device records), and pointers into buffers
// a test gave for its own machine (the keyboard controller's host queues,
// read by any later abort report's device dump; the test statistics'
// per-VCPU records, counted into at every host call; the profiler's
// buffer, timed at every host call; the monitor debugger's host channel;
// the emulator's kept code and data pages, whose page records lay in a
// test's own guest memory).
#include <gtest/gtest.h>

#include <cstring>

#include "Core/Diag/Abort.h"
#include "Core/Diag/TestStat.h"
#include "Core/MonitorMisc.h"
#include "Dbg/Debugger.h"
#include "Dc/Dc.h"
#include "Core/MonStateRecord.h"
#include "Core/Diag/LogState.h"
#include "Emulation/Input/KbdMou.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Profiling/Profiler.h"
#include "Core/Pool/Lookaside.h"

namespace {

class FreshMonitorState : public ::testing::EmptyTestEventListener {
    // After the fixture is gone, so after it gave back what it saved. An
    // abort ends the monitor for good, its report's log copy still open:
    // the next abort reports again only in a freshly loaded image.
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        Mon::LookasideForgetAll();
        Mon::DevIrqLinesReset();
        Mon::KbdMouClose();
        Mon::TestStatClose();
        Mon::PrflClose();
        Mon::DcDropCodePages();
        std::memset(static_cast<void*>(&Mon::MonitorDebugger), 0, sizeof Mon::MonitorDebugger);
        Mon::g_uFirstAborter = 0;
        for (volatile Mon::u32& entries : Mon::g_auAbortEntries)
            entries = 0;
        Mon::MonState.Log.uAbortCopyRefs = 0;
        Mon::MonState.Log.pAbortCopy = nullptr;
        Mon::MachineResetEnd();
    }
};

const bool g_Installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshMonitorState);
    return true;
}();

} // namespace
