// Locked instructions of one instance run while no other instance runs
// guest code (the library's read-modify-write instructions are not atomic).
#include "GuestCpuInternal.h"

#include <thread>

namespace Plat::Uc {

namespace {

void EndAlone()
{
    g_RunAlone.wanted.store(false);
    g_RunAlone.alone.unlock();
}

} // namespace

RunAlone g_RunAlone;

void EnterRun()
{
    for (;;) {
        while (g_RunAlone.wanted.load())
            std::this_thread::yield();
        g_RunAlone.running.fetch_add(1);
        if (!g_RunAlone.wanted.load())
            return;
        g_RunAlone.running.fetch_sub(1);
    }
}

void LeaveRun() { g_RunAlone.running.fetch_sub(1); }

// From a running instance: the others are out of guest code when it returns.
void BeginAlone()
{
    LeaveRun();
    g_RunAlone.alone.lock();
    g_RunAlone.wanted.store(true);
    while (g_RunAlone.running.load() != 0)
        std::this_thread::yield();
    g_RunAlone.running.fetch_add(1);
}

void ReleaseLocked(Instance& c)
{
    if (!c.lockHeld)
        return;
    c.lockHeld = false;
    EndAlone();
}

} // namespace Plat::Uc
