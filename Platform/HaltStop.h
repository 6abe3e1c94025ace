// A processor halted with its interrupt flag clear is stopped for good: only
// NMI, INIT or reset would wake it. The stand-in's HwHalt calls the calling
// thread's stop handler there when one is set (a test leaves by a long
// jump, or returns and the caller's loop halts again); without one the
// process ends with this status, pointing at the monitor's log.
#pragma once

namespace Plat {

constexpr int STOPPED_FOR_GOOD_STATUS = 1;

using StopHandler = void (*)();
void SetStopHandler(StopHandler handler);

} // namespace Plat
