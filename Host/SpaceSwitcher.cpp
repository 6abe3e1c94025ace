// The C++ side of the space switcher: the stack bookkeeping of the
// sanitizers around each switch, and the request itself.
#include "SpaceSwitcher.h"

#include "Driver.h"

#include "AsanBuild.h"
#if PLAT_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace Host {

namespace {

// The sanitizer keeps a stack's bounds per thread; each switch of stacks is
// announced before it and confirmed after it.
void StartSwitch(SwitchHostContext* ctx, const void* bottom, size_t size)
{
#if PLAT_ASAN
    void* save = nullptr;
    __sanitizer_start_switch_fiber(&save, bottom, size);
    ctx->fiberSave = save;
#else
    (void)ctx, (void)bottom, (void)size;
#endif
}

void FinishSwitch(SwitchHostContext* ctx, bool learnOld)
{
#if PLAT_ASAN
    const void* oldBottom = nullptr;
    size_t oldSize = 0;
    __sanitizer_finish_switch_fiber(ctx->fiberSave, &oldBottom, &oldSize);
    if (learnOld && !ctx->hostStack) {
        ctx->hostStack = oldBottom;
        ctx->hostStackSize = oldSize;
    }
#else
    (void)ctx, (void)learnOld;
#endif
}

} // namespace

void SwitchToMonitorStack(SwitchHostContext* ctx) { StartSwitch(ctx, ctx->monStack, ctx->monStackSize); }

void ForgetMonitorStack(SwitchHostContext* ctx)
{
#if PLAT_ASAN
    __asan_unpoison_memory_region(ctx->monStack, ctx->monStackSize);
#else
    (void)ctx;
#endif
}

} // namespace Host

using Host::SwitchHostContext;

// On the monitor stack, just arrived; the first arrival learns the bounds of
// the thread's own stack.
extern "C" __attribute__((visibility("hidden"))) void HostSwitchArrivedMonitor(SwitchHostContext* ctx)
{
    Host::FinishSwitch(ctx, true);
}

extern "C" __attribute__((visibility("hidden"))) void HostSwitchLeavingMonitor(SwitchHostContext* ctx)
{
    Host::StartSwitch(ctx, ctx->hostStack, ctx->hostStackSize);
}

// On the thread's own stack: answers the request; non-zero resumes the
// monitor, 0 leaves the VCPU for good.
extern "C" __attribute__((visibility("hidden"))) uint32_t HostSwitchServe(SwitchHostContext* ctx)
{
    Host::FinishSwitch(ctx, false);
    if (!ctx->driver->ServeSwitch(ctx->vcpu, ctx->page))
        return 0;
    Host::SwitchToMonitorStack(ctx);
    return 1;
}
