// A processor halted with its interrupt flag clear is stopped for good: only
// NMI, INIT or reset would wake it. The stand-in's HwHalt calls the calling
// thread's stop handler there when one is set (a test leaves by a long
// jump); without one it returns at once, and the caller's loop spins.
#pragma once

namespace Plat {

using StopHandler = void (*)();
void SetStopHandler(StopHandler handler);

} // namespace Plat
