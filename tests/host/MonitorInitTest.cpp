// Monitor initialisation and close as a host driver drives them, and the
// VCPU threads that enter the monitor through the world switch and make
// their requests to the host application. The guest is the host program's
// default machine: VCPU 0 starts the others and every VCPU ends up halted
// at the host.
#include <set>

#include "Core/HostLink/AppCall.h"
#include "Core/Paging/EM64Paging.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/MonLinSpace.h"
#include "Core/MonitorMisc.h"
#include "Core/MonitorStructures.h"
#include "Core/Paging/PagingCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "BackEnd.h"
#include "Hw.h"
#include "Core/Pool/Dmm.h"
#include "host/RunningMonitor.h"
#include "Core/Vcpu/VcpuState.h"
#include "Emulation/Input/KbdMouState.h"
#include "Emulation/Storage/IdeState.h"
#include "Emulation/VTd/VTd.h"
#include "Emulation/Video/VideoState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/PhysMem/PhyMemTypes.h"

using namespace Mon;
using namespace RunningMonitorTest;

namespace {

constexpr uint64_t kFailed = 0x00000000FFFFFFFF;

class MonitorInit : public RunningMonitor {};

class InitAndClose : public MonitorInit, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(InitAndClose, EveryVcpuEntersAndTheHostAnswers)
{
    const uint32_t vcpus = GetParam();
    // What an earlier machine with pass-through left, and this one, without,
    // does not set up.
    static API_VTD earlierVtd;
    VTd.pApiVtd = &earlierVtd;
    Open(vcpus);
    MonBufEntry* appBuffer = GiveAppMemory(APP_EXCH_BUFF_MEMORY);
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u) << driver.Log();
    EXPECT_EQ(MonState.SmpData.uMonitorState, (u32)MON_STATE_INITIALISED);
    EXPECT_NE(appBuffer->uLockDesc, 0u);
    HypmonData* hyp = driver.Hypmon();
    EXPECT_EQ(hyp->uIpiVector, Host::kMonitorIpiVector);
    for (uint32_t v = 0; v < vcpus; v++)
        EXPECT_EQ(hyp->Vcpu[v].uRunState, (u32)VCPU_RUN_AT_HOST) << v;

    Start();
    EXPECT_TRUE(WaitFor([&] { return driver.Log().find("FirstStartInit is OK\n") != std::string::npos; }));
    EXPECT_GE(Plat::GuestEntryCount(0), Host::kDefaultPassesBeforeHalt);
    for (uint32_t v = 0; v < vcpus; v++) {
        SCOPED_TRACE(v);
        EXPECT_TRUE(app->Started(v));
        EXPECT_EQ(hyp->Vcpu[v].uHostApicId, Host::HostApicIdOf(v));
        EXPECT_EQ(MonStateShare[v].uVcpuMpState, (u32)VCPU_MP_STARTED);
    }

    // The host reads each VCPU's returns in the counter storage it set up.
    auto* counters = reinterpret_cast<PerfCounterStorage*>(driver.HostView(PERF_COUNTERS_BUFFER, 0));
    ASSERT_NE(counters, nullptr);
    for (uint32_t v = 0; v < vcpus; v++) {
        std::string name = "I@vcpu" + std::to_string(v) + ".mon_ret_to_host";
        const PerfCounter* found = nullptr;
        for (uint64_t i = 0; i < counters->uCount; i++)
            if (name == counters->Entries[i].szName)
                found = &counters->Entries[i];
        ASSERT_NE(found, nullptr) << name;
        EXPECT_GE(found->uValue, 1u) << name;
    }

    app->StopVcpus();
    for (uint32_t v = 0; v < vcpus; v++) {
        SCOPED_TRACE(v);
        EXPECT_EQ(app->Count(v, APP_CMD_STOP), 1u);
        EXPECT_FALSE(app->Running(v));
        EXPECT_EQ(MonStateShare[v].uVcpuMpState, (u32)VCPU_MP_STOPPED);
    }
    EXPECT_EQ(MonState.SmpData.uRunningMask, 0u);
    EXPECT_EQ(driver.Log().find("PANIC"), std::string::npos) << driver.Log();

    EXPECT_GT(driver.Memory().LockCount(), locksBefore);
    EXPECT_NE(g_VideoState.pVga, nullptr);
    EXPECT_NE(g_MonBufPtrs.pAsync, nullptr);
    EXPECT_NE(g_PciIde.Channel[0].pMaster, nullptr);
    EXPECT_NE(g_KbdMouState.pAsyncReq, nullptr);
    EXPECT_EQ(driver.Close().result, 0u);
    EXPECT_EQ(driver.Memory().LockCount(), locksBefore);
    EXPECT_EQ(appBuffer->uLockDesc, 0u);
    // The unlocked buffers are no longer the video state's.
    EXPECT_EQ(g_VideoState.pVga, nullptr);
    EXPECT_EQ(g_VideoState.pPlanes, nullptr);
    EXPECT_EQ(g_VideoState.pDirtyPages, nullptr);
    EXPECT_EQ(g_MonBufPtrs.pAsync, nullptr);
    EXPECT_EQ(g_MonBufPtrs.pPerfCounters, nullptr);
    EXPECT_EQ(g_MonBufPtrs.pShadowApic[0], nullptr);
    for (const IDE_CHANNEL& c : g_PciIde.Channel) {
        EXPECT_EQ(c.pMaster, nullptr);
        EXPECT_EQ(c.pSlave, nullptr);
    }
    EXPECT_EQ(g_KbdMouState.pAsyncReq, nullptr);
    EXPECT_EQ(VTd.pApiVtd, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Vcpus, InitAndClose, ::testing::Values(1u, 4u));

// The first start clears the execution word (technology, debugger and
// async-work bits) of all 32 VCPU records, whatever an earlier machine in
// the same image left there.
TEST_F(MonitorInit, TheFirstStartClearsEveryVcpusExecutionWord)
{
    for (VCPU_EXEC_FLAGS& f : VcpuExecFlags) {
        f.uFlags = VCPU_EXEC_TOOLS_GATE_CHECK;
        f.uAsyncWork = VCPU_ASYNC_DPC;
    }
    Open(1);
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u) << driver.Log();
    Start();
    EXPECT_EQ(VcpuExecFlags[0].uFlags, 0u);
    for (uint32_t v = 1; v < MAX_VCPUS; v++) {
        EXPECT_EQ(VcpuExecFlags[v].uFlags, 0u) << v;
        EXPECT_EQ(VcpuExecFlags[v].uAsyncWork, 0u) << v;
    }
    app->StopVcpus();
}

// Each failing step leaves the state at 1 with every buffer unlocked, after
// the Part's lines.
TEST_F(MonitorInit, ASwitcherHeaderOfSize237FailsInit)
{
    Open(2);
    MonBufEntry* appBuffer = GiveAppMemory(APP_EXCH_BUFF_MEMORY);
    reinterpret_cast<HyperswitchHeader*>(driver.HostView(SPACE_SWITCHER_MEMORY, 1))->uSize = 237;
    EXPECT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, kFailed);
    EXPECT_TRUE(LogHasInOrder({"Sw: incorrect size of hyperswitch 237 vs 238",
                               "[InitMonitorStructures]\tSpace switcher initialization error",
                               "[HpcMonitorInit]\tInitMonitorStructures failed! ffffffff"}))
        << driver.Log();
    EXPECT_EQ(MonState.SmpData.uMonitorState, (u32)MON_STATE_OPEN);
    EXPECT_EQ(appBuffer->uLockDesc, 0u);
    EXPECT_EQ(driver.Memory().LockCount(), locksBefore);
}

TEST_F(MonitorInit, SwitcherContextsOfTheWrongSizeFailInit)
{
    Open(1);
    uint8_t* page = driver.HostView(SPACE_SWITCHER_MEMORY, 0);
    reinterpret_cast<HyperswitchMonContext*>(page + Host::kSwitchMonContextOffset)->uSize = 85;
    EXPECT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, kFailed);
    EXPECT_TRUE(LogHasInOrder({"SW: Incorrect size of structures 85 vs 86, 133 vs 133",
                               "[InitMonitorStructures]\tSpace switcher initialization error"}))
        << driver.Log();
    EXPECT_EQ(driver.Memory().LockCount(), locksBefore);
}

// With hardware assistance allowed, init asks the host for the I/O
// permission map (and on AMD-V the MSR map) as contiguous memory, and close
// gives them back.
struct HvtMapsCase {
    const char* name;
    const Plat::CpuidProfile* cpuid;
    uint64_t capability;
    uint32_t iopmPages, msrpmPages;
};

class HvtMaps : public MonitorInit, public ::testing::WithParamInterface<HvtMapsCase> {
protected:
    void TearDown() override
    {
        Plat::SetCpuidProfile(profile_);
        std::fill(std::begin(g_HvtIopmPhyPages), std::end(g_HvtIopmPhyPages), 0);
        std::fill(std::begin(g_HvtMsrPhyPages), std::end(g_HvtMsrPhyPages), 0);
        MonitorInit::TearDown();
    }
    const Plat::CpuidProfile* profile_ = Plat::GetCpuidProfile();
};

TEST_P(HvtMaps, TheHardwareMapsComeFromTheHostAndGoBackAtClose)
{
    const HvtMapsCase& c = GetParam();
    Plat::SetCpuidProfile(c.cpuid);
    Host::VmConfig config;
    config.settings = "kernel.dmm_size_mb=4";
    config.hvtCapabilityWord = c.capability;
    ASSERT_EQ(driver.Open(config).result, 0u) << driver.Log();
    const uint64_t heldBefore = driver.Memory().HeldPages();
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u) << driver.Log();
    // Each map is one contiguous buffer: consecutive page numbers.
    for (u32 i = 0; i < HVT_IOPM_PAGES; i++)
        EXPECT_EQ(g_HvtIopmPhyPages[i], c.iopmPages ? g_HvtIopmPhyPages[0] + i : 0) << i;
    for (u32 i = 0; i < HVT_MSR_PAGES; i++)
        EXPECT_EQ(g_HvtMsrPhyPages[i], c.msrpmPages ? g_HvtMsrPhyPages[0] + i : 0) << i;
    EXPECT_EQ(g_HvtIopmPhyPages[0] != 0, c.iopmPages != 0);
    EXPECT_EQ(g_HvtMsrPhyPages[0] != 0, c.msrpmPages != 0);
    const uint64_t held = driver.Memory().HeldPages();
    EXPECT_GE(held - heldBefore, c.iopmPages + c.msrpmPages);
    EXPECT_EQ(driver.Close().result, 0u);
    EXPECT_LE(driver.Memory().HeldPages() + c.iopmPages + c.msrpmPages, held);
}

INSTANTIATE_TEST_SUITE_P(Hvt, HvtMaps,
                         ::testing::Values(HvtMapsCase{"VtX", &Plat::kCpuidProfileIntel, 1, HVT_IOPM_PAGES, 0},
                                           HvtMapsCase{"AmdV", &Plat::kCpuidProfileAmd, 1, HVT_IOPM_PAGES,
                                                       HVT_MSR_PAGES},
                                           HvtMapsCase{"NotAllowed", &Plat::kCpuidProfileIntel, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<HvtMapsCase>& i) { return std::string(i.param.name); });

// The host side of a machine on AMD-V: on an AMD processor (this kind of
// machine hides SVM from processes) the set-up shows SVM in CPUID, turns
// on the execution mode for the machine's VCPUs, and its capability word
// makes the monitor choose AMD-V; on an Intel processor it offers nothing.
class AmdVHost : public MonitorInit {
protected:
    void TearDown() override
    {
        Plat::SetCpuidProfile(profile_);
        Plat::SetCpuidGuestCpuLimit(false);   // the back end's set-up turns it on
        Plat::SvmScriptReset();
        MonitorInit::TearDown();
    }
    // Two VCPUs and a small monitor heap.
    static Host::VmConfig Machine()
    {
        Host::VmConfig config;
        config.settings = "kernel.dmm_size_mb=4";
        config.vcpuCount = 2;
        return config;
    }
    // The monitor opens and initialises on AMD-V, and closes.
    void OpensOnAmdV(const Host::VmConfig& config)
    {
        ASSERT_EQ(driver.Open(config).result, 0u) << driver.Log();
        ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u) << driver.Log();
        EXPECT_EQ(MonState.Param.bSvmUsed, 1u);
        EXPECT_EQ(MonState.Param.bVtxUsed, 0u);
        EXPECT_EQ(g_HvtOps, &HvtOpsSvm);
        EXPECT_EQ(driver.Close().result, 0u);
    }
    const Plat::CpuidProfile* profile_ = Plat::GetCpuidProfile();
};

TEST_F(AmdVHost, TheSetUpMakesTheMonitorChooseAmdV)
{
    Plat::SetCpuidProfile(&Plat::kCpuidProfileIntel);
    EXPECT_EQ(Plat::SvmHostSetUp(2), 0u);
    EXPECT_FALSE(Plat::SvmExecution(0));

    Plat::SetCpuidProfile(nullptr);
    u32 r[4];
    Plat::CpuidQuery(0, 0, r);
    if (r[1] != 0x68747541)
        GTEST_SKIP() << "the set-up is for an AMD processor";
    const uint64_t capability = Plat::SvmHostSetUp(2);
    ASSERT_NE(capability, 0u);
    Plat::CpuidQuery(0x80000001, 0, r);
    EXPECT_NE(r[2] & 0x4, 0u) << "CPUID shows SVM";
    Plat::CpuidQuery(0x8000000A, 0, r);
    EXPECT_EQ(r[3] & 0x88, 0x88u) << "NRIP save and decode assists, as the profile offers";
    EXPECT_TRUE(Plat::SvmExecution(0));
    EXPECT_TRUE(Plat::SvmExecution(1));
    EXPECT_FALSE(Plat::SvmExecution(2));

    Host::VmConfig config = Machine();
    config.hvtCapabilityWord = capability;
    OpensOnAmdV(config);
}

// The host program's AMD-V row: its set-up opens the monitor on AMD-V with
// nested paging, and auto takes it on this AMD processor.
TEST_F(AmdVHost, TheBackEndRowOpensTheMonitorOnAmdVWithNestedPaging)
{
    Plat::SetCpuidProfile(nullptr);
    u32 r[4];
    Plat::CpuidQuery(0, 0, r);
    if (r[1] != 0x68747541)
        GTEST_SKIP() << "the set-up is for an AMD processor";
    const Host::BackEnd* svm = Host::FindBackEnd("svm");
    ASSERT_NE(svm, nullptr);
    EXPECT_STREQ(svm->title, "AMD-V");
    EXPECT_EQ(Host::FindBackEnd("auto"), svm);
    Host::VmConfig config = Machine();
    svm->setUp(&config);
    EXPECT_NE(config.hvtCapabilityWord & 1ull << HVT_CAP_NESTED_PAGING_BIT, 0u);
    OpensOnAmdV(config);
    EXPECT_EQ(MonState.Param.bNestedPagingAllowed, 1u);
}

// auto: AMD-V on an AMD processor, also one that does not show SVM to the
// process (as this kind of machine does); VT-x on an Intel one.
TEST_F(AmdVHost, AutoTakesAmdVOnAnAmdProcessorAndVtxOnAnIntelOne)
{
    const Host::BackEnd* svm = Host::FindBackEnd("svm");
    const Host::BackEnd* vtx = Host::FindBackEnd("vtx");
    Plat::SetCpuidProfile(&Plat::kCpuidProfileIntel);
    EXPECT_EQ(Host::FindBackEnd("auto"), vtx);
    Plat::SetCpuidProfile(&Plat::kCpuidProfileAmd);
    EXPECT_EQ(Host::FindBackEnd("auto"), svm);
    u32 r[4];
    Plat::CpuidQuery(0x80000001, 0, r);
    Plat::OverrideCpuidLeaf({0x80000001, Plat::kCpuidAnySubleaf, r[0], r[1], r[2] & ~0x4u, r[3]});
    EXPECT_EQ(Host::FindBackEnd("auto"), svm) << "SVM hidden";
}

// The first buffer is locked before the second fails; both end unlocked.
TEST_F(MonitorInit, AFailedBufferLockFailsInit)
{
    Open(1);
    MonBufEntry* locked = GiveAppMemory(APP_EXCH_BUFF_MEMORY);
    uint64_t nowhere = 0x1000;
    GiveAppMemory(CPU_STATE_BUF, nowhere);
    EXPECT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, kFailed);
    EXPECT_TRUE(LogHasInOrder({"[InitMonitorStructures]\t Can't get host physical pages",
                               "[HpcMonitorInit]\tInitMonitorStructures failed! ffffffff"}))
        << driver.Log();
    EXPECT_EQ(LogCount("[MonBufLock] GatherPhyPages failed ffffffff Buf(586,CPU_STATE_BUF,0)"), 1u);
    EXPECT_EQ(MonState.SmpData.uMonitorState, (u32)MON_STATE_OPEN);
    EXPECT_EQ(locked->uLockDesc, 0u);
    EXPECT_EQ(driver.Memory().LockCount(), locksBefore);
}

TEST_F(MonitorInit, ARefusedIpiVectorFailsInit)
{
    Open(1);
    GiveAppMemory(APP_EXCH_BUFF_MEMORY);
    EXPECT_EQ(driver.Init(0x10, 0).result, kFailed);
    EXPECT_TRUE(LogHasInOrder({"Invalid IPI vector 0x10", "Ipi initialization failed"})) << driver.Log();
    EXPECT_EQ(MonState.SmpData.uMonitorState, (u32)MON_STATE_OPEN);
    EXPECT_EQ(driver.Memory().LockCount(), locksBefore);
}

// A second init finds the state 3 and asks the host for nothing.
TEST_F(MonitorInit, ASecondInitIsRefusedUntouched)
{
    Open(1);
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u);
    uint32_t lockCalls = driver.CallOuts(HPC_CALLOUT_LOCK_MEM) + driver.CallOuts(HPC_CALLOUT_GET_PHY_IDX) +
                         driver.CallOuts(HPC_CALLOUT_MAP_TO_HPC) + driver.CallOuts(HPC_CALLOUT_ALLOC_MEM);
    u8* switcher = g_apSpaceSwitcher[0];
    EXPECT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, kFailed);
    EXPECT_EQ(LogCount("[HpcMonitorInit] Incorrect monitor state = 3\n"), 1u);
    EXPECT_EQ(MonState.SmpData.uMonitorState, (u32)MON_STATE_INITIALISED);
    EXPECT_EQ(driver.CallOuts(HPC_CALLOUT_LOCK_MEM) + driver.CallOuts(HPC_CALLOUT_GET_PHY_IDX) +
                  driver.CallOuts(HPC_CALLOUT_MAP_TO_HPC) + driver.CallOuts(HPC_CALLOUT_ALLOC_MEM),
              lockCalls);
    EXPECT_EQ(g_apSpaceSwitcher[0], switcher);
}

TEST_F(MonitorInit, CloseWithoutInitReturnsZero)
{
    Open(1);
    EXPECT_EQ(driver.Close().result, 0u);
    EXPECT_EQ(MonState.SmpData.uMonitorState, (u32)MON_STATE_OPEN);
    EXPECT_EQ(driver.Memory().LockCount(), locksBefore);
}

// The host finds the page through the page number the registry entry of
// the pool's buffer names.
TEST_F(MonitorInit, APoolPageTheMonitorFillsIsReadByTheHost)
{
    Open(1);
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u);
    Start();
    uint8_t* page = nullptr;
    RunInMonitor(0, [&] {
        page = static_cast<uint8_t*>(DmmAllocPage(DMM_POOL_GENERAL));
        for (u32 i = 0; i < PAGE_SIZE; i++)
            page[i] = uint8_t(i * 7 + 1);
    });
    MonBufEntry* pool = driver.FindEntry(DYN_MON_MEMORY, 0);
    uint64_t k = (reinterpret_cast<uint64_t>(page) - pool->uMonAddr) / PAGE_SIZE;
    ASSERT_LT(k, (pool->uSize + PAGE_SIZE - 1) / PAGE_SIZE);
    uint64_t number = reinterpret_cast<const uint64_t*>(pool->uPhyPagesAddr)[k];
    auto* seen = static_cast<const uint8_t*>(Host::HostMemory::PagePtr(number));
    for (u32 i = 0; i < PAGE_SIZE; i++)
        ASSERT_EQ(seen[i], uint8_t(i * 7 + 1)) << i;
}

// Init lays out every VCPU's address space: its monitor CR3 in the switcher
// page maps the image, the shared area and the page pool where the host
// put them.
TEST_F(MonitorInit, EveryVcpuGetsAnAddressSpaceWithTheMonitorArea)
{
    Open(2);
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u) << driver.Log();
    MonBufEntry* pool = driver.FindEntry(DYN_MON_MEMORY, 0);
    std::set<uint64_t> roots;
    for (uint32_t v = 0; v < 2; v++) {
        SCOPED_TRACE(v);
        uint8_t* page = driver.HostView(SPACE_SWITCHER_MEMORY, v);
        auto* header = reinterpret_cast<HyperswitchHeader*>(page);
        auto* mon = reinterpret_cast<HyperswitchMonContext*>(page + header->uMonContextOffset);
        ASSERT_NE(mon->uFlags & SWITCHER_FLAG_CR3_SET, 0u);
        roots.insert(mon->uCr3);
        for (uint64_t at : {driver.MonitorBase(), driver.MmShAddress()}) {
            uint64_t host = 0;
            bool writable = false;
            ASSERT_TRUE(driver.Memory().Translate(at, &host, &writable));
            Plat::MmuWalk w = Plat::MmuWalkTables(mon->uCr3, at);
            ASSERT_TRUE(w.present);
            EXPECT_EQ(w.page, host);
            EXPECT_TRUE(w.rights & Plat::MMU_GLOBAL);
            EXPECT_FALSE(w.rights & Plat::MMU_USER);
        }
        EXPECT_EQ(Plat::MmuWalkTables(mon->uCr3, pool->uMonAddr).page,
                  reinterpret_cast<const uint64_t*>(pool->uPhyPagesAddr)[0]);
    }
    EXPECT_EQ(roots.size(), 2u) << "a root of its own for each";
    EXPECT_NE(MonState.PagingCache.Vcpu[0].pHomeRoot->pLowMad, nullptr);
}

// MonBufAlloc asks the host application for the memory, locks it, gathers
// its pages and maps them; MonBufFree gives it back the same way.
TEST_F(MonitorInit, AnOnDemandBufferComesFromTheHostApplicationAndGoesBack)
{
    Open(1);
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u);
    Start();
    MonBufEntry* e = driver.FindEntry(NET_STATE_MEMORY, 3);
    ASSERT_EQ(e->uHostAppAddr | e->uHostKernelAddr, 0u);
    void* at = nullptr;
    RunInMonitor(0, [&] { at = MonBufAlloc(NET_STATE_MEMORY, 3); });
    EXPECT_EQ(app->ApiCount(API_DYN_BUF_ALLOC), 1u);
    ASSERT_EQ(at, reinterpret_cast<void*>(e->uMonAddr));
    ASSERT_NE(e->uHostAppAddr, 0u);
    EXPECT_NE(e->uLockDesc, 0u);
    uint32_t pages = (e->uSize + PAGE_SIZE - 1) / PAGE_SIZE;
    std::vector<uint64_t> numbers(pages);
    ASSERT_TRUE(driver.Memory().PageNumbers(e->uHostAppAddr, 0, pages, numbers.data()));
    for (uint32_t k = 0; k < pages; k++) {
        u64* pte = MadGetPte(MonLayout.pMonitorMad, e->uMonAddr - MonBase() + uint64_t(k) * PAGE_SIZE);
        ASSERT_NE(pte, nullptr);
        EXPECT_EQ((*pte & MON_PTE_P) ? (*pte >> PAGE_SHIFT) & (MON_PTE_FRAME_LIMIT - 1) : ~0ull, numbers[k]) << k;
    }

    uint64_t appAddr = e->uHostAppAddr;
    RunInMonitor(0, [&] { MonBufFree(NET_STATE_MEMORY, 3); });
    EXPECT_EQ(app->ApiCount(API_DYN_BUF_FREE), 1u);
    EXPECT_EQ(e->uHostAppAddr | e->uLockDesc, 0u);
    EXPECT_EQ(driver.Memory().PageCount(appAddr), 0u);
}

// The aborting VCPU reports once and is not resumed; the other one is
// stopped by the abort and ends with the rest.
TEST_F(MonitorInit, AnAbortOnAVcpuIsReportedAndEndsThatVcpu)
{
    Open(2);
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u);
    Start();
    Queue(1, [] { AbortRaw("Tests\\Host", 1, "PANIC@99.1 (%u)", 7u); });
    ASSERT_TRUE(WaitFor([&] { return !app->Running(1); })) << driver.Log();
    EXPECT_TRUE(app->Aborted());
    EXPECT_EQ(app->AbortVcpu(), 1u);
    EXPECT_EQ(app->Count(1, APP_CMD_ABORT), 1u);
    EXPECT_EQ(app->AbortMessage(), "PANIC@99.1 (7)");
    EXPECT_NE(app->AbortCopy().find("mon.abort.message = PANIC@99.1 (7)\n"), std::string::npos) << app->AbortCopy();
    EXPECT_EQ(LogCount("monhost: the monitor aborted on VCPU 1: PANIC@99.1 (7)\n"), 1u);
    EXPECT_EQ(MonState.SmpData.uMonitorState, (u32)MON_STATE_ABORTED);
    // VCPU 0 acknowledged the stop signal and waits at the host, unless a
    // loaded host kept it from answering within the signal's bounded wait:
    // the report says so and the host's stop ends it.
    if (driver.Log().find("deadlock have been occured") == std::string::npos) {
        EXPECT_TRUE(WaitFor([&] { return app->Count(0, APP_CMD_CLI_HALT) == 1; })) << driver.Log();
    }
    app->StopVcpus();
    EXPECT_EQ(driver.Close().result, 0u);
}

// VCPU 0 flushes VCPU 1's TLB while VCPU 1 works in the monitor: the IPI
// goes through the host APIC to VCPU 1's thread, and the sender returns
// only once VCPU 1 has handled it.
TEST_F(MonitorInit, ATlbFlushIpiWaitsForItsTarget)
{
    Open(2);
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u);
    Start();
    Plat::HostApicResetCounters();
    std::atomic<bool> working{false}, release{false};
    MonitorWork* target = Queue(1, [&] {
        working = true;
        while (!release)
            HwPause();
    });
    ASSERT_TRUE(WaitFor([&] { return working.load(); }));

    u32 signalled = 0, pendingAfter = ~0u;
    HypmonData* hyp = driver.Hypmon();
    RunInMonitor(0, [&] {
        signalled = SendMonIPI(1u << 1, MON_IPI_TLB_FLUSH, RUN_STATES_MONITOR_OR_GUEST);
        pendingAfter = hyp->Vcpu[1].uPendingIpiKinds;
    });
    release = true;
    ASSERT_TRUE(WaitFor([&] { return target->done.load(); }));
    EXPECT_EQ(signalled, 1u << 1);
    EXPECT_EQ(pendingAfter & MON_IPI_TLB_FLUSH, 0u);
    Plat::HostApicCounters counters = Plat::HostApicCountersOf(Host::HostApicIdOf(1));
    EXPECT_EQ(counters.received, 1u);
    EXPECT_EQ(counters.eois, 1u);
    EXPECT_EQ(LogCount("delivery timeout"), 0u);
}

// First start needs the host's clear-page device among at most 255.
class WithoutTheClearPagesDevice : public MonitorInit, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(WithoutTheClearPagesDevice, FirstStartAborts)
{
    Open(1);
    uint8_t* info = driver.HostView(MONEVENT_SHAREDINFO_BUFFER, 0);
    *reinterpret_cast<uint16_t*>(info) = GetParam();
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u);
    app = std::make_unique<Host::Application>(driver);
    ASSERT_TRUE(app->StartVcpus());
    ASSERT_TRUE(WaitFor([&] { return app->Aborted(); })) << driver.Log();
    EXPECT_EQ(app->AbortMessage(), "PANIC@26.29");
    EXPECT_EQ(LogCount("FirstStartInit is OK"), 0u);
}

// No entry at all, or the entry beyond a count of 256.
INSTANTIATE_TEST_SUITE_P(Counts, WithoutTheClearPagesDevice, ::testing::Values(0, 256));

// The log reader is the host's asynchronous device: an activation drains
// the ring, and the host takes it so that the next one goes out again.
TEST_F(MonitorInit, TheLogDevicesActivationDrainsTheLogAndIsTakenAgain)
{
    Open(1);
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u);
    Start();
    auto* devices = reinterpret_cast<AsyncDevTable*>(driver.HostView(ASYNCDEV_SHAREDINFO_BUFFER, 0));
    for (uint32_t round = 1; round <= 2; round++) {
        RunInMonitor(0, [&] {
            OutputToLog(0, "line %u for the reader", round);
            SendAsyncProcessActivate3(AsyncDevGetIndex(ASYNC_DEV_TYPE_LOG, 0));
        });
        EXPECT_EQ(app->Count(0, APP_CMD_API_ACTIVATE3), round);
        EXPECT_EQ(devices->Entries[0].uFlags & ASYNC_DEV_ACTIVATION_PENDING, 0u);
    }
    EXPECT_EQ(LogCount("line 2 for the reader\n"), 1u);
}

// Each request reaches the host, which records it and resumes the VCPU.
TEST_F(MonitorInit, TheHostAnswersEveryRequest)
{
    Open(1);
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u);
    Start();
    const struct {
        uint32_t command;
        std::function<void()> send;
    } requests[] = {
        {APP_CMD_PAUSE, [] { SendPauseRequest(); }},
        {APP_CMD_FREEZE, [] { SendFreezeRequest(0); }},
        {APP_CMD_LOG_FLUSH, [] { SendLogFlush(); }},
        {APP_CMD_WAKEUP_TIMER_THREAD, [] { SendWakeupTimerThreadRequest(0); }},
        {APP_CMD_DISABLE_TIMER_THREAD, [] { SendDisableTimerThreadRequest(); }},
        {APP_CMD_WAIT_LOCK, [] { SendWaitLock(); }},
        {APP_CMD_SERIALIZATION, [] { SendSerializeRequest(); }},
        {APP_CMD_DBG_REQUEST, [] { SendDebuggerRequest(1, 2, 3); }},
        {APP_CMD_VCPU_GUEST_CTX, [] { SendGuestCtx(); }},
        {APP_CMD_SEND_MONDATA, [] { SendMonData(APP_CMD_SEND_MONDATA); }},
        {APP_CMD_IRQ_REDIRECT, [] {
             HwIrqDisable();
             SendIrqRedirect(0x30);
             HwIrqEnable();
         }},
        {APP_CMD_API_REQUEST, [] {
             const u32 values[2] = {5, 6};
             SendGuiMessage(0x80000380, 1, 2, values);
         }},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(AppCmdName(r.command));
        uint32_t before = app->Count(0, r.command);
        RunInMonitor(0, r.send);
        // The host's own interrupts, which wake the VCPU, are redirected too.
        if (r.command == APP_CMD_IRQ_REDIRECT) {
            EXPECT_GT(app->Count(0, r.command), before);
        } else {
            EXPECT_EQ(app->Count(0, r.command), before + 1);
        }
    }
    EXPECT_EQ(LogCount("monhost: GUI message 0x80000380 parameter 1 0x5 0x6\n"), 1u);
}

// A reset request pauses the machine in the monitor's rendezvous: the VCPU
// that sent it goes on into it, the application processor goes back to
// waiting for its STARTUP and VCPU 0 waits at the host until the host has
// placed what a power-on places, then goes on to the reset vector. A second
// request while the first is served is logged once only.
TEST_F(MonitorInit, AResetRequestParksTheVcpusUntilTheHostEndsTheReset)
{
    Open(2);
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u);
    Start();
    EXPECT_FALSE(app->ResetRequested());
    Queue(1, [] {
        SendResetRequest("test");
        SendResetRequest("test");
    });
    ASSERT_TRUE(WaitFor([&] { return app->PausedCount() == 1 && app->CliHalted(1); })) << driver.Log();
    EXPECT_TRUE(app->ResetRequested());
    EXPECT_TRUE(app->Running(0));
    EXPECT_TRUE(app->Running(1)) << "the VCPU that asked does not end";
    EXPECT_EQ(MonStateShare[1].uVcpuMpState, (u32)VCPU_MP_NOT_STARTED);
    EXPECT_TRUE(MachineResetMarked());
    app->EndReset();
    ASSERT_TRUE(WaitFor([&] { return LogCount("Machine reset: VCPU 0 at the reset vector\n") == 1; }))
        << driver.Log();
    EXPECT_FALSE(app->ResetRequested());
    EXPECT_FALSE(MachineResetMarked());
    EXPECT_EQ(LogCount("SystemReset by test\n"), 2u);
    EXPECT_EQ(LogCount("monhost: VCPU 1 asks for a reset of the machine\n"), 1u);
    EXPECT_EQ(LogCount("Pause: machine reset\n"), 1u);
    app->StopVcpus();
    EXPECT_EQ(driver.Close().result, 0u);
}

// A VCPU waiting at the host for ten seconds comes back at once when
// another wakes it or sends it an interrupt.
TEST_F(MonitorInit, AVcpuHaltedAtTheHostIsWokenEarly)
{
    const struct {
        const char* name;
        std::function<void()> wake;
    } ways[] = {
        {"wake-up signal", [] { WakeFromHlt(1u << 1); }},
        {"monitor IPI", [] { SendMonIPI(1u << 1, MON_IPI_KICK, RUN_STATES_ALL); }},
    };
    Open(2);
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u);
    Start();
    HypmonData* hyp = driver.Hypmon();
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        std::atomic<bool> asleep{false};
        auto start = std::chrono::steady_clock::now();
        MonitorWork* sleeper = Queue(1, [&] {
            asleep = true;
            DelayVcpuExecution(10000000);
        });
        ASSERT_TRUE(WaitFor([&] { return asleep && (__atomic_load_n(&hyp->uHaltedMask, __ATOMIC_ACQUIRE) & 2); }));
        uint32_t signals = app->Count(0, APP_CMD_VCPU_SIGNAL);
        RunInMonitor(0, way.wake);
        ASSERT_TRUE(WaitFor([&] { return sleeper->done.load(); }));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(app->Count(0, APP_CMD_VCPU_SIGNAL) - signals, way.name[0] == 'w' ? 1u : 0u);
    }
}

// Guest memory comes from the host application's memory worker: pages
// locked on demand, given back when the host asks, and protected for a
// migration that the host starts.
TEST_F(MonitorInit, TheHostsMemoryWorkerBacksGuestMemory)
{
    Open(2, "kernel.pp.prefetch_pages=16", 16);
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u);
    Start();
    Host::PhysMemWorker& memory = app->PhysMem();
    // The VCPUs' start pinned the page of their CR3 (0) with its neighbours.
    const uint64_t locked = memory.LockedCount();
    const uint32_t requests = app->ApiCount(API_PMM_LOCK_PAGE);
    RunInMonitor(1, [] { EXPECT_NE(PpLockSwapPageForAccess(0x800, PP_FETCH_DIRTY), PHY_NO_HOST_PAGE); });
    EXPECT_EQ(memory.LockedCount() - locked, 16u);
    EXPECT_EQ(app->ApiCount(API_PMM_LOCK_PAGE) - requests, 1u);

    memory.RequestShrink(4);
    app->Wake(0);
    ASSERT_TRUE(WaitFor([&] { return memory.Released().size() == 4; })) << driver.Log();
    for (uint32_t page : memory.Released())
        EXPECT_NE(page, 0x800u) << "the page used last stays";
    EXPECT_NE(memory.LockedPage(0x800), ~0ull);

    memory.StartMigration({0x80C});
    app->Wake(1);
    ASSERT_TRUE(WaitFor([&] { return memory.MigrationsContinued() == 1; })) << driver.Log();
    EXPECT_TRUE(memory.MigrationUnwritten(0x80C));
    EXPECT_FALSE(memory.MigrationUnwritten(0x80D));

    // A removed range is freed once both VCPUs have passed their run loops.
    RunInMonitor(0, [] {
        PhyMemCreateGuestPhyPagesRangeEx(0x300000, 1, 70, PHY_NO_SWAP, nullptr, MapGuestLinPageFor, nullptr, 0);
        PhyMemRemoveGuestPhyPagesRange(0x300000);
        EXPECT_FALSE(ListIsEmpty(&MonState.GuestPhyMem.Grace.Retired));
    });
    app->Wake(1);
    // Read under the list's lock, on a VCPU: the other may be freeing.
    auto retiredLeft = [&] {
        bool left = true;
        RunInMonitor(0, [&] {
            SpinLockAcquire(&MonState.GuestPhyMem.Grace.Lock, "test");
            left = !ListIsEmpty(&MonState.GuestPhyMem.Grace.Retired);
            SpinLockRelease(&MonState.GuestPhyMem.Grace.Lock, "test");
        });
        return left;
    };
    EXPECT_TRUE(WaitFor([&] { return !retiredLeft(); }));
    app->StopVcpus();
    EXPECT_EQ(driver.Close().result, 0u);
}

// The locking self-test at the first start brings every swap page in
// through the host and gives it back, then ends the machine. The page of
// the firmware mailbox, written by the device start-up before, stays.
TEST_F(MonitorInit, TheLockingSelfTestRunsAgainstTheHost)
{
    Open(1, "kernel.test.mem_locking=1", 4);
    ASSERT_EQ(driver.Init(Host::kMonitorIpiVector, 0).result, 0u);
    app = std::make_unique<Host::Application>(driver);
    ASSERT_TRUE(app->StartVcpus()) << app->Error();
    ASSERT_TRUE(WaitFor([&] { return app->Aborted(); })) << driver.Log();
    EXPECT_EQ(app->AbortMessage(), "PANIC@110.1");
    EXPECT_EQ(app->ApiCount(API_PMM_LOCK_PAGE), 1024u);
    EXPECT_EQ(app->PhysMem().Released().size(), 1023u);
    EXPECT_EQ(app->PhysMem().LockedCount(), 1u);
    app->StopVcpus();
}

} // namespace
