#include "support/HvtOps.h"

#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ExecutionEngine.h"

namespace TestHvt {

namespace {

using namespace Mon;

void None() {}
void NoneVector(u32) {}
void NoneVcpu(u32) {}
void NoneExiting(u32, u32) {}
void NoneIntercepts(u32, u32, u32) {}
void NoneValue(u32, u64) {}
u32 NoEvent(u32) { return EVENT_NONE; }
u32 NoError() { return 0xFFFFFFFF; }
__attribute__((noreturn)) void RestartOnException(u32, u32, u32) { JumpToPrepareStartGuest(); }

constexpr HVT_OPS kInertOps = {
    .InjectInterrupt = NoneVector,
    .InjectNmi = None,
    .InjectException = RestartOnException,
    .InjectSoftwareInterrupt = NoneVector,
    .TakePendingEvent = NoEvent,
    .RequestNmiWindow = NoneVcpu,
    .RequestInterruptWindow = NoneVcpu,
    .SetRdtscExiting = NoneExiting,
    .SetDrAccessExiting = NoneExiting,
    .SetExceptionIntercepts = NoneIntercepts,
    .LoadShadowCr3 = nullptr,
    .SetGuestEfer = NoneValue,
    .SetTscOffset = NoneValue,
    .LoadGuestSegment = nullptr,
    .Activate = None,
    .Deactivate = None,
    .SaveGuestState = None,
    .Finish = None,
    .GetLastError = NoError,
    .Reserved19 = nullptr,
};

} // namespace

OpsInstalled::OpsInstalled() : ops_(kInertOps), saved_(Mon::g_HvtOps) { Mon::g_HvtOps = &ops_; }

OpsInstalled::~OpsInstalled() { Mon::g_HvtOps = saved_; }

} // namespace TestHvt
