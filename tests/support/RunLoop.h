// The run loop's restart point for tests: monitor code that restarts the
// run loop (a delivered exception, a window request, JumpToPrepareStartGuest)
// long-jumps to the VCPU's run-loop context, which this arms as the run
// loop's first entry would.
#pragma once

#include <cstdint>
#include <functional>

namespace TestRunLoop {

// Runs fn on the calling thread, which is VCPU vcpu; true when fn ended by
// restarting the run loop, false when it returned.
bool RunToRunLoop(uint32_t vcpu, const std::function<void()>& fn);

} // namespace TestRunLoop
