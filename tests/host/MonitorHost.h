// A test that plays the host driver: a fresh monitor state and a driver
// with its areas placed, ready to call ProcessRemoteHPCCall. The monitor's
// globals come back as they were when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Hvt/Hvt.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateShare.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonitorStructures.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Diag/TestStat.h"
#include "Core/DescrTab/DescrTab.h"
#include "Core/Guest/FastSysctl.h"
#include "Core/Time/VirtTimeState.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Devices.h"
#include "Driver.h"
#include "support/Saved.h"
#include "support/SavedMonState.h"

// The state records of the device table's rows, put back as they were:
// a machine leaves pointers into its buffers there.
struct SavedDeviceStates {
    SavedDeviceStates()
    {
        for (uint32_t r = 0; r < Mon::g_uDeviceCount; r++) {
            const Mon::DeviceDesc& row = Mon::g_DeviceTable[r];
            const auto* state = static_cast<const uint8_t*>(row.pState);
            copies.emplace_back(state, state + (state ? row.uStateSize : 0));
        }
    }
    ~SavedDeviceStates()
    {
        for (uint32_t r = 0; r < Mon::g_uDeviceCount; r++)
            if (Mon::g_DeviceTable[r].pState)
                std::memcpy(Mon::g_DeviceTable[r].pState, copies[r].data(), copies[r].size());
    }
    SavedDeviceStates(const SavedDeviceStates&) = delete;
    SavedDeviceStates& operator=(const SavedDeviceStates&) = delete;
    std::vector<std::vector<uint8_t>> copies;
};

class MonitorHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test starts from a monitor that was never opened.
        ClearMonState();
        std::memset(static_cast<void*>(&Mon::MonLayout), 0, sizeof Mon::MonLayout);
        std::memset(static_cast<void*>(MonStateShare), 0, sizeof MonStateShare);
        Mon::g_MonBufPtrs = {};
        Clear(Mon::g_apSpaceSwitcher);
        Clear(Mon::g_auSwitcherEntry);
        Clear(Mon::g_apHostContext);
        Clear(Mon::g_apMonContext);
        Clear(Mon::g_auGsBaseOffset);
        Clear(Mon::g_apMonIdt);
        Clear(Mon::g_apIntHandlers);
        Clear(Mon::g_apSegLoadStubPage);
        Clear(Mon::g_apDescrTabState);
        Mon::VcpuCountHot = 0;
        // Counters an earlier test registered in storage that is gone: open
        // counts the host pages it locks before first start registers anew.
        Mon::g_PerfCounters = {};
        Mon::TestStatClose();
        // The back end an earlier machine chose, with its nested tables.
        Mon::g_HvtOps = nullptr;
        Mon::NestedPagingHooks = nullptr;
        Mon::GuestTlbFlushOps = nullptr;
        Mon::NestedPagingVcpuMask = 0;
        Clear(Mon::g_HvtIopmPhyPages);
        Clear(Mon::g_HvtMsrPhyPages);
        ASSERT_TRUE(driver.Setup()) << driver.Error();
    }

    // The machine's end, after its VCPU threads stopped: MonState's timer
    // list comes back as it was, but the timers queued on it live on in
    // the devices' state, still marked queued and linked to the old list,
    // where a later test would fire or unlink them. They are stopped here.
    ~MonitorHost() override { StopQueuedTimers(); }

    static void StopQueuedTimers()
    {
        using namespace Mon;
        ListLink* list = &MonState.SystemTimers.TimerList;
        if (!list->pNext)
            return;   // time was never started
        while (list->pNext != list) {
            SysTimer* t = LIST_ELEMENT(list->pNext, SysTimer, QueueLink);
            ListRemove(&t->QueueLink);
            t->Flags = t->Flags & ~SYSTIMER_QUEUED;
        }
    }

    // Occurrences of text in the host's log output.
    size_t LogCount(const std::string& text)
    {
        const std::string& log = driver.Log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    }

    template <typename T, size_t N>
    static void Clear(T (&records)[N])
    {
        std::fill(records, records + N, T{});
    }

    template <typename T>
    void Poke(uint32_t offset, T value)
    {
        std::memcpy(reinterpret_cast<uint8_t*>(driver.Params()) + offset, &value, sizeof value);
    }

    SavedDeviceStates m_devices;
    SavedMonState m_state;
    Saved<Mon::MON_STATE_SHARE[Mon::MAX_VCPUS]> m_share{MonStateShare};
    Saved<Mon::MonLayoutRecord> m_layout{Mon::MonLayout};
    Saved<Mon::MonBufRegistry*> m_registry{Mon::g_pMonBufRegistry};
    Saved<Mon::MonBufPointers> m_pointers{Mon::g_MonBufPtrs};
    // What init keeps per VCPU: addresses in the areas of a driver that is
    // gone when the test ends.
    Saved<Mon::u8* [Mon::MAX_VCPUS]> m_switchers{Mon::g_apSpaceSwitcher};
    Saved<Mon::u64[Mon::MAX_VCPUS]> m_switcherEntries{Mon::g_auSwitcherEntry};
    Saved<Mon::HyperswitchHostContext* [Mon::MAX_VCPUS]> m_hostContexts{Mon::g_apHostContext};
    Saved<Mon::HyperswitchMonContext* [Mon::MAX_VCPUS]> m_monContexts{Mon::g_apMonContext};
    Saved<Mon::u64[Mon::MAX_VCPUS]> m_gsBaseOffsets{Mon::g_auGsBaseOffset};
    Saved<Mon::MonIdtGate* [Mon::MAX_VCPUS]> m_idts{Mon::g_apMonIdt};
    Saved<Mon::u8* [Mon::MAX_VCPUS]> m_intHandlers{Mon::g_apIntHandlers};
    Saved<void* [Mon::MAX_VCPUS]> m_stubPages{Mon::g_apSegLoadStubPage};
    Saved<Mon::DESCR_TAB_STATE* [Mon::MAX_VCPUS]> m_descrTabs{Mon::g_apDescrTabState};
    Saved<Mon::u32> m_vcpuCountHot{Mon::VcpuCountHot};
    Saved<Mon::PerfCounterSet> m_perf{Mon::g_PerfCounters};
    Saved<const Mon::HVT_OPS*> m_hvtOps{Mon::g_HvtOps};
    Saved<const Mon::NESTED_PAGING_HOOKS*> m_nestedHooks{Mon::NestedPagingHooks};
    Saved<const Mon::GUEST_TLB_FLUSH_OPS*> m_tlbFlushOps{Mon::GuestTlbFlushOps};
    Saved<volatile Mon::u32> m_nestedVcpus{Mon::NestedPagingVcpuMask};
    Saved<Mon::u64[Mon::HVT_IOPM_PAGES]> m_iopmPages{Mon::g_HvtIopmPhyPages};
    Saved<Mon::u64[Mon::HVT_MSR_PAGES]> m_msrPages{Mon::g_HvtMsrPhyPages};
    // The fast system calls as the first start sets them for this host: on
    // an AMD host the gates on and the table's host instruction SYSCALL,
    // which a later test's translated code would otherwise use.
    Saved<Mon::FastSysctlState> m_fastSysctl{Mon::g_FastSysctl};
    Saved<Mon::FastSysctlEntry[Mon::FAST_SYSCTL_ENTRIES]> m_fastSysctlTable{Mon::g_FastSysctlTable};
    Saved<Mon::SYSCTL_PATCHED[Mon::FAST_SYSCTL_CELLS]> m_fastSysctlCells{Mon::g_FastSysPatched};
    Saved<Mon::u32> m_sysctlOpt{Mon::bReSysctlOpt};
    Host::Driver driver;
};
