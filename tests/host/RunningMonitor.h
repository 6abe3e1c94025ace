// A monitor opened and initialised by the host driver whose VCPU threads
// run under the host application: the tests that run the virtual machine.
// Work for a VCPU reaches it the monitor's own way: as a deferred procedure
// call that its run loop (or its halt loop) runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "Core/Diag/Abort.h"
#include "Core/HostLink/Dpc.h"
#include "Core/MonitorOpen.h"
#include "Core/MonitorStructures.h"
#include "DefaultMachine.h"
#include "Core/DescrTab/DescrTab.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Platform.h"
#include "SpaceSwitcher.h"
#include "host/MonitorHost.h"
#include "Core/Vcpu/VcpuState.h"
#include "Dbg/Debugger.h"

namespace RunningMonitorTest {

using namespace Mon;

// The bound only keeps a hung monitor from stalling the run: a loaded
// machine, a two-core CI runner under the sanitizers or a ThreadSanitizer
// build can take many times as long as an idle one, so it is generous.
inline bool WaitFor(const std::function<bool()>& done)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A routine for a VCPU to run inside the monitor.
struct MonitorWork {
    DpcRecord dpc;
    std::function<void()> fn;
    std::atomic<bool> done{false};
};

inline void RunWork(u64 argument)
{
    auto* work = reinterpret_cast<MonitorWork*>(argument);
    work->fn();
    work->done = true;
}

class RunningMonitor : public MonitorHost {
protected:
    void TearDown() override
    {
        app.reset();
        Plat::GuestScriptReset();
        g_uFirstAborter = 0;
        for (volatile u32& entries : g_auAbortEntries)
            entries = 0;
        for (VCPU_EXEC_FLAGS& f : VcpuExecFlags)
            f = {};
        for (EmulationCalls& c : g_EmulationCalls)
            c = {};
        // The guest debugger's host channel was this machine's buffer.
        std::memset(static_cast<void*>(&GuestDebugger), 0, sizeof GuestDebugger);
    }

    // Opens a PC with local APICs and `vcpus` VCPUs, and a small page pool.
    void Open(uint32_t vcpus, const std::string& settings = "", uint32_t guestMemMb = 256, bool memHotPlug = false)
    {
        Host::VmConfig config;
        config.vcpuCount = vcpus;
        config.platformFlags = Mon::PLATFORM_FLAG_X2APIC;
        config.guestMemMb = guestMemMb;
        config.memHotPlug = memHotPlug;
        config.settings = "kernel.dmm_size_mb=4;" + settings;
        ASSERT_EQ(driver.Open(config).result, 0u) << driver.Log();
        ASSERT_EQ(driver.Error(), "");
        locksBefore = driver.Memory().LockCount();
    }

    // The host gives a buffer application memory instead, which init locks.
    MonBufEntry* GiveAppMemory(uint32_t type, uint64_t appAddr = 0)
    {
        MonBufEntry* e = driver.FindEntry(type, 0);
        driver.Memory().Free(e->uHostKernelAddr);
        e->uHostKernelAddr = 0;
        e->uHostAppAddr = appAddr ? appAddr : driver.Memory().Alloc(e->uSize);
        return e;
    }

    // Runs the VCPU threads of the default machine until each has waited
    // at the host once.
    void Start()
    {
        Host::ScriptDefaultMachine(driver.VcpuCount());
        ASSERT_NO_FATAL_FAILURE(StartScripted());
        for (uint32_t v = 0; v < driver.VcpuCount(); v++)
            ASSERT_TRUE(WaitFor([&] { return app->Count(v, APP_CMD_HALT) > 0; })) << "VCPU " << v << driver.Log();
    }

    // Runs the VCPU threads with the guest script as the test left it.
    void StartScripted()
    {
        app = std::make_unique<Host::Application>(driver);
        ASSERT_TRUE(app->StartVcpus()) << app->Error();
    }

    // Hands fn to VCPU vcpu as deferred work and wakes the VCPU.
    MonitorWork* Queue(uint32_t vcpu, std::function<void()> fn)
    {
        work.push_back(std::make_unique<MonitorWork>());
        MonitorWork* w = work.back().get();
        w->fn = std::move(fn);
        DpcInit(&w->dpc, RunWork, reinterpret_cast<u64>(w));
        DpcEnqueueToVcpu(&w->dpc, vcpu);
        app->Wake(vcpu);
        return w;
    }

    void RunInMonitor(uint32_t vcpu, std::function<void()> fn)
    {
        MonitorWork* w = Queue(vcpu, std::move(fn));
        ASSERT_TRUE(WaitFor([w] { return w->done.load(); })) << driver.Log();
    }

    // Whether the log holds these lines in this order.
    bool LogHasInOrder(const std::vector<std::string>& lines)
    {
        std::string log = driver.Log();
        size_t at = 0;
        for (const std::string& line : lines) {
            at = log.find(line + "\n", at);
            if (at == std::string::npos)
                return false;
            at += line.size();
        }
        return true;
    }

    size_t locksBefore = 0;
    std::unique_ptr<Host::Application> app;
    std::vector<std::unique_ptr<MonitorWork>> work;
};

} // namespace RunningMonitorTest
