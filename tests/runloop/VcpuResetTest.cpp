// VCPU reset and the VCPU control services: the reset state at the
// firmware entry, the INIT sequence, the A20 line, the capability getters
// and the pause rendezvous.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Core/HostLink/Dpc.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonitorMisc.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Paging/SystemFlags.h"
#include "Emulation/Cpu-64/Apic.h"
#include "runloop/RunLoopVcpu.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "Emulation/Mainboard/Power/PowerManState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"
#include "Core/MonitorMiscState.h"
#include "Core/Vcpu/InterVcpuSignalState.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Time/TscState.h"

using namespace Mon;

namespace RunLoopTest {

namespace {

class VcpuReset : public RunLoopVcpu {
protected:
    void TearDown() override
    {
        MonState.Param.uFirmwareImage = 0;
        MonState.CpuFeatures = savedCpu_;
        MonState.System.bLineA20 = 1;
        MonState.System.uLineA20PhyPageAddrMask = 0xFFFFFFFFFF;
        MonState.System.uLineA20PhyPageIndexMask = 0x0FFFFFFF;
        g_PowerManState.uSleepingState = 0;
        MonStateShare[1].uVcpuMpState = 0;
        MonState.InterVcpuSignal.uPausedMask = 0;
        RunLoopVcpu::TearDown();
    }

    CPU_FEATURES_INFO savedCpu_ = MonState.CpuFeatures;
};

// The reset state at the firmware entry point: the BIOS default, a setting,
// or the EFI entry; the debug registers by processor family.
TEST_F(VcpuReset, TheResetStateStartsAtTheFirmwareEntry)
{
    struct Case {
        const char* name;
        const char* settings;
        u32 efi, family, model;
        u16 cs;
        u64 base, rip, rdx, dr6, dr7;
    } cases[] = {
        {"BIOS", "", 0, 6, 0x3A, 0xF000, 0xF0000, 0xFFF0, 0x60A, 0xFFFF0FF0, 0x400},
        {"EFI", "", 1, 0x1A, 0x21, 0xF000, 0xFFFF0000, 0xFFF0, 0xA01, 0xFFFF0FF0, 0x400},
        {"setting", "vm.bios.entrypoint=0xE1234", 0, 4, 3, 0xE000, 0xE0000, 0x1234, 0x403, 0xFFFF1FF0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SystemFlagsSet(c.settings, (u32)std::strlen(c.settings));
        MonState.Param.uFirmwareImage = c.efi;
        MonState.CpuFeatures.uFamily = c.family;
        MonState.CpuFeatures.uModel = c.model;
        VcpuRegisterRecord record;
        BuildResetRecord(&record);
        EXPECT_EQ(record.Seg[SEG_CS].uSelector, c.cs);
        EXPECT_EQ(record.uRip, c.rip);
        EXPECT_EQ(record.uRdx, c.rdx);
        EXPECT_EQ(record.uDr6, c.dr6);
        EXPECT_EQ(record.uDr7, c.dr7);
        EXPECT_EQ(record.uCr0, 0x10u);
        EXPECT_EQ(record.uRflags, 2u);
        EXPECT_EQ(record.uIdtrLimit, 0x3FFu);

        Vs().uModeCheckReq = 0;
        ApplyRegisterRecord(&record, VCPU);
        const DESCRIPTOR_INFO& cs = Share().aSegRegDescrs[SEG_CS];
        EXPECT_EQ(Share().aSegRegSels[SEG_CS], c.cs);
        EXPECT_EQ(cs.uBase, c.base);
        EXPECT_EQ(cs.uLimitInBytes, 0xFFFFu);
        EXPECT_EQ(R().rip, c.rip);
        EXPECT_EQ(R().rflags, 2u);
        EXPECT_EQ(R().cr0, 0x10u);
        EXPECT_EQ(Frame().uEdx, c.rdx);
        EXPECT_EQ(Frame().Eflags, 0x202u);
        EXPECT_EQ(MonState.Emulate.Cpu[VCPU].uSegModifiedMask, 0x3Fu);
        EXPECT_EQ(Vs().uModeCheckReq, (u32)MODE_CHECK_COMPARE);
    }
    g_SystemFlags = {};
}

TEST_F(VcpuReset, EfiIsLoggedAtLevelTwo)
{
    LogCapture log;
    MonState.Param.uFirmwareImage = 1;
    g_LogLevel = 2;
    VcpuRegisterRecord record;
    BuildResetRecord(&record);
    g_LogLevel = 0;
    EXPECT_TRUE(log.Contains("Force entry-point 0xfffffff0 due to efi\n")) << log.Text();
}

// A VCPU resets itself, its devices' state with it; resetting another one
// while it runs is a consistency failure.
TEST_F(VcpuReset, TheInitSequenceResetsOnlyAVcpuThatIsNotRunning)
{
    R().rip = 0x1234;
    MonState.Emulate.Cpu[VCPU].uDebugFlags = DEBUG_FLAGS_HALT;
    MonState.System.Vcpu[VCPU].uReqFlags = VCPU_REQ_INIT | VCPU_REQ_NMI;
    APIC_REGISTERS& apic = g_Lapic[VCPU].Registers;
    apic.IRR[1] = 0x10;
    apic.SVR = 0x1FF;
    VcpuInitReset(VCPU);
    EXPECT_EQ(apic.IRR[1], 0u) << "the devices' reset reached the local APIC";
    EXPECT_EQ(apic.SVR, 0xFFu);
    EXPECT_EQ(R().rip, 0xFFF0u);
    EXPECT_EQ(Vs().uGuestCodeExecMode, (u32)CPU_MODE_RM);
    EXPECT_EQ(MonState.System.Vcpu[VCPU].uReqFlags, (u32)VCPU_REQ_NMI) << "INIT taken";
    EXPECT_EQ(MonState.Emulate.Cpu[VCPU].uDebugFlags, 0u) << "the reset ends a halt";

    MonStateShare[1].uVcpuMpState = VCPU_MP_STARTED;
    EventTest::Outcome out = Run([] { VcpuInitReset(1); });
    EXPECT_TRUE(out.aborted);
    EXPECT_EQ(out.abortMessage, "PANIC@111.2");
}

// An INIT to all but self reaches every other VCPU, up to the last one of
// the largest machine.
TEST_F(VcpuReset, AnInitToAllButSelfReachesEveryOtherVcpu)
{
    const u32 count = MonState.SmpData.uVcpuCount;
    MonState.SmpData.uVcpuCount = MAX_VCPUS;
    g_Lapic[0].Registers.ICR = 0xC4500;     // INIT, assert, all but self
    ProcessIPI(0);
    EXPECT_EQ(MonState.System.Vcpu[0].uReqFlags & VCPU_REQ_INIT, 0u);
    for (u32 v = 1; v < MAX_VCPUS; v++) {
        EXPECT_NE(MonState.System.Vcpu[v].uReqFlags & VCPU_REQ_INIT, 0u) << v;
        MonState.System.Vcpu[v].uReqFlags = 0;
        MonStateShare[v].uVcpuMpState = 0;
    }
    g_Lapic[0] = {};
    g_Lapic[VCPU] = {};
    MonState.SmpData.uVcpuCount = count;
}

// Turning A20 off twice changes the wrap masks and flushes paging once (the
// nested tables are told; the shadow cache, empty here, is emptied); with
// guest paging on the change is logged and made all the same.
TEST_F(VcpuReset, A20ChangesFlushShadowPagingOnce)
{
    LogCapture log;
    Saved<PagingCacheState> cache{MonState.PagingCache};
    PagingCacheState& pc = MonState.PagingCache;
    for (ListLink* l : {&pc.Roots, &pc.Directories, &pc.Leaves, &pc.Release})
        ListInit(l);
    static std::vector<u32> flushes;
    flushes.clear();
    NESTED_PAGING_HOOKS hooks{};
    hooks.FlushAll = [](u32, u32 a20) { flushes.push_back(a20); };
    Saved<const NESTED_PAGING_HOOKS*> installed{NestedPagingHooks};
    NestedPagingHooks = &hooks;

    SetLineA20(0);
    SetLineA20(0);
    EXPECT_EQ(flushes, std::vector<u32>{0});
    EXPECT_EQ(MonState.System.bLineA20, 0u);
    EXPECT_EQ(MonState.System.uLineA20PhyPageAddrMask, 0xFFFFEFFFFFu);
    EXPECT_EQ(MonState.System.uLineA20PhyPageIndexMask, 0x0FFFFEFFu);
    SetLineA20(1);
    EXPECT_EQ(MonState.System.uLineA20PhyPageAddrMask, 0xFFFFFFFFFFu);
    EXPECT_EQ(flushes, (std::vector<u32>{0, 1}));
    EXPECT_FALSE(log.Contains("Try to turn off line A20"));

    R().cr0 |= 0x80000000;
    SetLineA20(0);
    EXPECT_TRUE(log.Contains("Try to turn off line A20 while use paging translation!\n"));
    EXPECT_EQ(MonState.System.bLineA20, 0u);
}

TEST_F(VcpuReset, ThePhysicalAddressWidthNeedsItsLeaf)
{
    MonState.CpuFeatures.uPhysAddrWidth = 48;
    MonState.CpuFeatures.uMaxExtCount = 0x80000008;
    EXPECT_EQ(GetPhysAddrWidth(), 48);
    MonState.CpuFeatures.uMaxExtCount = 0x80000004;
    EXPECT_EQ(GetPhysAddrWidth(), 36);
}

// A pause in S0 waits at the host and comes back, the last VCPU out
// queueing the TSC rebase; a sleep state beyond S3 is a consistency failure.
TEST_F(VcpuReset, ThePauseRendezvousOfOneVcpu)
{
    LogCapture log;
    DpcInitQueues();
    DpcInit(&MonState.Tsc.TscRebaseDpc, [](u64) {}, 0);
    const u32 savedRunning = MonState.SmpData.uRunningMask;
    MonState.SmpData.uRunningMask = 1u << VCPU;
    g_PowerManState.uSleepingState = 0;
    g_PowerManState.uPrevSleepingState = 3;
    EventTest::Outcome s0 = Run([] { VcpuPauseRendezvous(PAUSE_NO_PAGE_CACHE_FLUSH); });
    EXPECT_FALSE(s0.aborted) << s0.abortMessage << log.Text();
    EXPECT_TRUE(log.Contains("Pause: S0\n"));
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [](const EventTest::HostRequest& r) { return r.command == APP_CMD_PAUSE; }));
    EXPECT_EQ(MonState.InterVcpuSignal.uPausedMask, 0u);
    EXPECT_EQ(g_PowerManState.uPrevSleepingState, 0u);
    EXPECT_TRUE(MonState.MonPendingWork & MON_WORK_BLOCKING_DPC) << "the TSC rebase is queued";
    DpcInitQueues();
    AtomicAnd32(&MonState.MonPendingWork, ~MON_WORK_BLOCKING_DPC);
    MonState.SmpData.uRunningMask = savedRunning;

    g_PowerManState.uSleepingState = 4;
    EventTest::Outcome s4 = Run([] { VcpuPauseRendezvous(PAUSE_NO_PAGE_CACHE_FLUSH); });
    EXPECT_TRUE(s4.aborted);
    EXPECT_EQ(s4.abortMessage, "PANIC@111.1 0x4");
}

} // namespace

} // namespace RunLoopTest
