// A VCPU of the event tests with what the run loop and mode control reach
// besides: the monitor's descriptor tables with its own descriptors, the
// TSS, the monitor stack, the world-switch context record and the monitor's
// paging with the shadow page cache, as monitor init leaves them. The VCPU
// starts in real mode, checked once. RunLoopMemoryVcpu is the same VCPU
// over a GuestMachine's RAM, whose monitor area it shares.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Core/Vcpu/ModeControl.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonParam.h"
#include "Core/Time/TscState.h"
#include "Core/MonitorStructures.h"
#include "Core/Paging/EM64Paging.h"
#include "Core/Paging/PagingCache.h"
#include "core/GuestEventEnv.h"
#include "support/BufferHost.h"
#include "support/Saved.h"

namespace RunLoopTest {

constexpr uint32_t VCPU = EventTest::VCPU;

template <class Base>
class RunLoopVcpuOn : public Base {
protected:
    void SetUp() override;
    void TearDown() override;

    Mon::VCPU_MONITOR_STATE& Vs() { return Mon::MonState.Vcpu[VCPU]; }
    Mon::MON_STATE_SHARE& Share() { return MonStateShare[VCPU]; }
    Mon::GuestSwitchStack& Frame() { return this->env.Frame(); }
    // The VCPU's monitor GDT number gdt.
    uint64_t* MonGdt(uint32_t gdt);
    // The last record of the VCPU's event trace.
    const Mon::EventTraceRecord& LastTrace();

    // Real mode (RM), checked: segment model 0, GDT 0.
    void ResetToRealMode();
    // Protected mode at this CPL with flat segments: CS 0x08 | cpl, SS and
    // DS 0x10 | cpl, ES, FS and GS null, as the guest loads them.
    void EnterProtectedMode(uint32_t cpl);
    // CheckMode with the requests of a mode change.
    void CheckModeAfter(uint32_t requests);

    Mon::HyperswitchMonContext monContext{};

private:
    std::vector<uint8_t> tables_, native_, stack_;
    alignas(16) uint8_t tss_[4096] = {};
    Mon::u32 savedVcpuCount_ = 0;
    Saved<Mon::PagingCacheState> paging_{Mon::MonState.PagingCache};
    Saved<const Mon::MonPagingOps*> pagingOps_{Mon::g_pMonPagingOps};
    Saved<Mon::u32> reEnable_{Mon::MonState.Param.bReEnable};
    // The TSC mode a run switches (native RDTSC for a guest at CPL 3).
    Saved<Mon::TscState> tsc_{Mon::MonState.Tsc};
    // The segment selectors and descriptors the entry stage caches there.
    Saved<Mon::MON_STATE_SHARE> share_{MonStateShare[VCPU]};
    std::unique_ptr<TestHost::MonitorArea> area_;
    bool pagingStarted_ = false;
};

extern template class RunLoopVcpuOn<EventTest::GuestEvents>;
extern template class RunLoopVcpuOn<EventTest::GuestMemoryEvents>;

using RunLoopVcpu = RunLoopVcpuOn<EventTest::GuestEvents>;
using RunLoopMemoryVcpu = RunLoopVcpuOn<EventTest::GuestMemoryEvents>;

} // namespace RunLoopTest
