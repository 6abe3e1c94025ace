#include "support/RunLoop.h"

#include "Core/LowLevel.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"

namespace TestRunLoop {

// Not inlined: the restart returns into this frame, which must still be
// live.
__attribute__((noinline)) bool RunToRunLoop(uint32_t vcpu, const std::function<void()>& fn)
{
    Mon::VCPU_MONITOR_STATE& vs = Mon::MonState.Vcpu[vcpu];
    if (Mon::MonSetJmp(&vs.RunLoopJmpCtx, vs.uMonFrameChain) != 0)
        return true;
    fn();
    return false;
}

} // namespace TestRunLoop
