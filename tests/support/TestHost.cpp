#include "support/TestHost.h"

#include <csetjmp>
#include <mutex>

#include "Core/Abort.h"
#include "Core/HostRet.h"
#include "Core/MonStateShare.h"
#include "Platform.h"

namespace TestHost {

namespace {
std::mutex g_Mutex;
std::function<void(uint32_t, uint32_t)> g_Handler;
thread_local sigjmp_buf* t_AbortJump;
thread_local uint32_t t_AbortMessages;
thread_local uint32_t t_AbortMessagesWanted;

void SwitchEntry(Mon::u32 vcpu, Mon::u32 reason)
{
    if (reason == Mon::HOST_RET_ABORT && t_AbortJump) {
        if (++t_AbortMessages >= t_AbortMessagesWanted)
            siglongjmp(*t_AbortJump, 1);
        return;
    }
    std::function<void(uint32_t, uint32_t)> h;
    {
        std::lock_guard<std::mutex> g(g_Mutex);
        h = g_Handler;
    }
    if (h)
        h(vcpu, reason);
}
} // namespace

void SetRequestHandler(std::function<void(uint32_t, uint32_t)> handler)
{
    std::lock_guard<std::mutex> g(g_Mutex);
    g_Handler = std::move(handler);
}

void Install()
{
    SetRequestHandler(nullptr);
    Mon::g_HostSwitchEntry = &SwitchEntry;
}

AbortResult RunCatchingAbort(const std::function<void()>& fn, uint32_t abortMessages)
{
    Mon::g_HostSwitchEntry = &SwitchEntry;
    AbortResult r;
    sigjmp_buf jump;
    sigjmp_buf* saved = t_AbortJump;
    uint32_t savedCount = t_AbortMessages, savedWanted = t_AbortMessagesWanted;
    t_AbortMessages = 0;
    t_AbortMessagesWanted = abortMessages;
    if (sigsetjmp(jump, 1) == 0) {
        t_AbortJump = &jump;
        fn();
    } else {
        r.aborted = true;
        r.message = Mon::g_AbortMessage;
        r.abortMessages = t_AbortMessages;
    }
    t_AbortJump = saved;
    t_AbortMessages = savedCount;
    t_AbortMessagesWanted = savedWanted;
    return r;
}

void BecomeVcpu(uint32_t vcpu)
{
    MonStateShare[vcpu].uVcpuNumber = vcpu;
    Plat::SetPerVcpuGs(vcpu * sizeof(Mon::MON_STATE_SHARE));
}

} // namespace TestHost
