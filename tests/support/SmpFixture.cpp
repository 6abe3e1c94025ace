/*
 * Sets up the monitor's records for a number of VCPUs and runs each further VCPU as a thread of
 * the test process. StartVcpus fills the shared state and makes the caller VCPU 0; SpawnVcpu then
 * adds threads, which take their identity through BecomeVcpu before they run the test's function.
 * The pause counters published there let one thread wait for another to spin. TearDown joins the
 * threads first and then clears the state they used.
 */
#include "support/SmpFixture.h"

#include "Diag.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/MonIpiState.h"
#include "Core/Vcpu/InterVcpuSignalState.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/VcpuState.h"
#include "Platform.h"
#include "support/TestHost.h"

namespace {
void RouteInterrupt(uint8_t vector)
{
    Mon::HypmonData* h = Mon::MonState.pHypmonData;
    // Other vectors are ignored, and so is everything while no HypmonData is attached, as after
    // TearDown.
    if (h && vector == h->uIpiVector)
        Mon::ProcessMonIPI(1);
}
} // namespace

void SmpFixture::StartVcpus(uint32_t count)
{
    TestHost::Install();
    Plat::ResetCurrentCpu();
    Plat::SetInterruptHandler(RouteInterrupt);
    Plat::HostApicConfigure(Plat::HostApicMode::X2Apic);
    Plat::HostApicResetCounters();
    Mon::SetTscFrequency(kTscHz);
    Mon::MonState.Param.uMutexLoop = 16;
    Mon::MonState.SmpData.uVcpuCount = count;
    Mon::VcpuCountHot = count;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. A count of 3 gives (1
    // << 3) - 1 = 7, the bits of VCPUs 0 to 2.
    Mon::MonState.SmpData.uRunningMask = count >= 32 ? ~0u : (1u << count) - 1;
    Mon::MonState.Ipi = {};
    Mon::MonState.Ipi.bX2Apic = 1;
    // Set after Install, which zeroes this record.
    hyp.uIpiVector = kIpiVector;
    for (uint32_t v = 0; v < count; v++) {
        MonStateShare[v].uVcpuMpState = Mon::VCPU_MP_STARTED;
        hyp.Vcpu[v].uRunState = Mon::VCPU_RUN_IN_MONITOR;
        hyp.Vcpu[v].uHostApicId = ApicIdOf(v);
        hyp.Vcpu[v].uHostCpuIndex = v;
    }
    Mon::MonState.pHypmonData = &hyp;
    BecomeVcpu(0);
}

void SmpFixture::TearDown()
{
    // Waits for functions still running, so one that never returns hangs the test here.
    JoinVcpus();
    TestHost::Install();
    Plat::SetInterruptHandler(nullptr);
    Plat::TscUseReal();
    Plat::HostApicConfigure(Plat::HostApicMode::X2Apic);
    Plat::HostApicMapPage(nullptr);
    Plat::HostApicResetCounters();
    for (auto& s : MonStateShare)
        s.uVcpuMpState = 0;
    for (auto& f : Mon::VcpuExecFlags)
        f = {};
    Mon::MonState.pHypmonData = nullptr;
    Mon::MonState.MonPendingWork = 0;
    Mon::MonState.InterVcpuSignal = {};
    Mon::MonState.Ipi = {};
    Mon::MonState.SmpData = {};
    Mon::VcpuCountHot = 0;
    Plat::ResetCurrentCpu();
}

void SmpFixture::BecomeVcpu(uint32_t v)
{
    TestHost::BecomeVcpu(v);
    Plat::HostApicAssign(v, ApicIdOf(v));
    pauseCounts_[v] = &Plat::CurrentCpu().pauseCount;
}

void SmpFixture::SpawnVcpu(uint32_t v, std::function<void()> fn)
{
    // Cleared so that the loop below waits for the new thread's counter. Once SpawnVcpu returns,
    // PausesOf(v) has a valid pointer to read.
    pauseCounts_[v] = nullptr;
    threads_.emplace_back([this, v, fn = std::move(fn)] {
        BecomeVcpu(v);
        fn();
    });
    while (!pauseCounts_[v])
        std::this_thread::yield();
}

void SmpFixture::JoinVcpus()
{
    for (auto& t : threads_)
        t.join();
    threads_.clear();
}

void SmpFixture::WaitForPauses(uint32_t v, uint64_t from, uint64_t count) const
{
    // `from` must be an earlier PausesOf(v): a larger value would wrap the unsigned difference and
    // end the wait at once.
    while (PausesOf(v) - from < count)
        std::this_thread::yield();
}
