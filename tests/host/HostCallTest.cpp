// The host-call channel as a host driver sees it: the entry's checks and
// results, the host-call IDT, the fatal report, and the init and close
// commands.
#include <regex>
#include <vector>

#include "Core/HostLink/HostCall.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Platform.h"
#include "host/MonitorHost.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"

using namespace Mon;

namespace {

TEST_F(MonitorHost, AContextWithoutTheMagicIsIgnored)
{
    for (uint64_t magic : {0xC1ull, 0x1C2ull}) {
        SCOPED_TRACE(magic);
        driver.PrepareOpen(Host::VmConfig{});
        driver.Params()->uCommand = HPC_CMD_OPEN;
        driver.Params()->uResult = 0x1234;
        auto* block = reinterpret_cast<const uint8_t*>(driver.Params());
        std::vector<uint8_t> before(block, block + sizeof(MonitorOpenRequest));
        driver.Context()->uMagic = magic;

        Host::CallResult r = driver.Call(HPC_CMD_OPEN);
        EXPECT_FALSE(r.fatal);
        EXPECT_EQ(std::memcmp(before.data(), block, before.size()), 0);
        EXPECT_EQ(MonState.SmpData.uMonitorState, 0u);
    }
    EXPECT_EQ(driver.Log(), "");
}

TEST_F(MonitorHost, UnknownCommandsAnswer80000003)
{
    for (uint64_t command : {0ull, 2ull, 5ull, 0x100000001ull}) {
        SCOPED_TRACE(command);
        driver.Params()->uResult = ~0ull;
        Host::CallResult r = driver.Call(command);
        EXPECT_EQ(r.result, 0x0000000080000003u);
    }
    EXPECT_EQ(MonState.SmpData.uMonitorState, 0u);
}

TEST_F(MonitorHost, OpenReachesStateOneAndReportsThePageTotal)
{
    Host::VmConfig config;
    config.vcpuCount = 3;
    driver.PrepareOpen(config);
    driver.OpenRequest()->uTotalPages = 0xAAAAAAAAAAAAAAAA;
    MonState.SmpData.uRunningMask = ~0u;
    MonStateShare[3].uVcpuNumber = 0xEE;

    Host::CallResult r = driver.Call(HPC_CMD_OPEN);
    ASSERT_FALSE(r.fatal) << driver.Log();
    EXPECT_EQ(r.result, 0u) << driver.Log();
    EXPECT_EQ(MonState.SmpData.uMonitorState, (u32)MON_STATE_OPEN);
    EXPECT_EQ(uint32_t(driver.OpenRequest()->uBusy), 1u);
    EXPECT_EQ(driver.OpenRequest()->uTotalPages, (u64)MonBufGetTotalVmmPageCount());
    for (u32 v = 0; v < 3; v++) {
        EXPECT_EQ(MonStateShare[v].uVcpuNumber, v);
        EXPECT_EQ(MonStateShare[v].uVcpuMpState, (u32)VCPU_MP_NOT_STARTED);
    }
    EXPECT_EQ(MonStateShare[3].uVcpuNumber, 0xEEu);
    EXPECT_EQ(MonState.SmpData.uRunningMask, ~7u);
    EXPECT_FALSE(HpcIsActive());

    // The layout's pointer fetch asked the host for the page numbers of its
    // event buffer through the call-out.
    MonBufEntry* async = driver.FindEntry(ASYNC_MEMORY, 0);
    ASSERT_NE(async, nullptr);
    EXPECT_EQ(g_MonBufPtrs.pAsync, reinterpret_cast<void*>(async->uMonAddr));
    std::vector<uint64_t> pages(ASYNC_MEMORY_PAGES);
    ASSERT_TRUE(driver.Memory().PageNumbers(async->uHostKernelAddr, 0, pages.size(), pages.data()));
    EXPECT_EQ(std::vector<uint64_t>(g_MonBufPtrs.uAsyncPhyPages, g_MonBufPtrs.uAsyncPhyPages + ASYNC_MEMORY_PAGES),
              pages);
    EXPECT_GE(driver.CallOuts(HPC_CALLOUT_GET_PHY_IDX), 1u);
}

TEST_F(MonitorHost, AfterTheCallACallOutDoesNotReachTheHost)
{
    Host::VmConfig config;
    config.settings = "kernel.log.sync=1;vm.assert=0";   // lines inside the call are flushed
    ASSERT_EQ(driver.Open(config).result, 0u) << driver.Log();
    uint32_t flushes = driver.CallOuts(HPC_CALLOUT_LOG_FLUSH);
    EXPECT_GT(flushes, 0u);

    EXPECT_FALSE(HpcIsActive());
    EXPECT_EQ(HpcCallHost(HPC_CALLOUT_LOG_FLUSH), HPC_STATUS_BAD_COMMAND);
    EXPECT_EQ(driver.CallOuts(HPC_CALLOUT_LOG_FLUSH), flushes);
}

TEST_F(MonitorHost, OpenWritesTheExceptionGatesOfTheHostCallIdt)
{
    HpcIdtArea* area = driver.IdtArea();
    std::memset(area, 0xAA, sizeof(HpcIdtArea) + 16 * 4);
    ASSERT_EQ(driver.Open(Host::VmConfig{}).result, 0u) << driver.Log();

    auto* bytes = reinterpret_cast<const uint8_t*>(area);
    for (u32 i = 0; i < HPC_IDT_GATES_OFFSET; i++)
        ASSERT_EQ(bytes[i], 0xAA) << "header byte " << i;
    for (u32 v = 0; v < HPC_IDT_VECTORS + 4; v++) {
        SCOPED_TRACE(v);
        const uint8_t* g = bytes + HPC_IDT_GATES_OFFSET + 16 * v;
        if (v == 9 || v == 15 || v >= HPC_IDT_VECTORS) {
            EXPECT_EQ(std::vector<uint8_t>(g, g + 16), std::vector<uint8_t>(16, 0xAA));
            continue;
        }
        uint64_t entry = reinterpret_cast<uint64_t>(HpcExceptionVectors) + HPC_EXCEPTION_VECTOR_STRIDE * v;
        const HpcIdtGate& gate = area->Gates[v];
        EXPECT_EQ(gate.uOffsetLow | (u64)gate.uOffsetMid << 16 | (u64)gate.uOffsetHigh << 32, entry);
        EXPECT_EQ(gate.uSelector, 8u);
        EXPECT_EQ(gate.uIst, v == 8 ? 1u : 0u);
        EXPECT_EQ(gate.uTypeAttr, 0x8Eu);
        EXPECT_EQ(gate.uReserved, 0u);
    }
}

// A shared area the monitor cannot read: the buffer set-up faults inside
// the open, and the processor takes the host-call IDT's page-fault gate.
TEST_F(MonitorHost, AFaultInsideAHostCallEndsInTheFatalReport)
{
    driver.PrepareOpen(Host::VmConfig{});
    driver.OpenRequest()->uMmShAddr = driver.MonitorBase() + 0x10000000;   // reserved, not mapped
    // A monitor area around this stack, so that the stack dump finds values.
    uint64_t sp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    driver.OpenRequest()->Config.uMonBase = (sp & ~0x3FFFFFull) - 0x400000;
    driver.OpenRequest()->uMonAreaSize = 0x1000000;

    Host::CallResult r = driver.Call(HPC_CMD_OPEN);
    EXPECT_TRUE(r.fatal);
    const std::string& log = driver.Log();
    EXPECT_TRUE(std::regex_search(log, std::regex("Exception 14 \\(error 0x0\\) on HPC @[0-9a-f]{16}\n"))) << log;
    std::smatch range;
    ASSERT_TRUE(std::regex_search(log, range, std::regex("Hpc Stack: ([0-9a-f]{16})\\.\\.([0-9a-f]{16})\n")));
    EXPECT_EQ(std::stoull(range[2], nullptr, 16), std::stoull(range[1], nullptr, 16) | 0xFFF);
    EXPECT_LE(LogCount("mon.stack: <"), 16u);
    EXPECT_EQ(LogCount("the monitor reported a fatal error"), 1u);
    EXPECT_EQ(driver.CallOuts(HPC_CALLOUT_UNLOCK_MEM), 1u);
    EXPECT_EQ(driver.Context()->uFatalWord, HpcFatalMarker);
    EXPECT_EQ(MonState.SmpData.uMonitorState, 0u);
    // The host left the call in the report: the monitor holds no context of it.
    EXPECT_FALSE(HpcIsActive());
    EXPECT_EQ(HpcCallHost(HPC_CALLOUT_LOG_FLUSH), HPC_STATUS_BAD_COMMAND);

    // The host ended the call: its processor state is its own again, and
    // the next call works.
    EXPECT_TRUE(Plat::CurrentCpu().interruptsEnabled);
    EXPECT_FALSE(Plat::CurrentCpu().hostCallIdt);
    Host::CallResult again = driver.Open(Host::VmConfig{});
    EXPECT_FALSE(again.fatal);
    EXPECT_EQ(again.result, 0u) << driver.Log();
}

TEST_F(MonitorHost, WithoutALogStateALineInsideACallIsFatal)
{
    Host::VmConfig config;
    config.withLogState = false;
    config.vcpuCount = 0;   // logs its error line
    Host::CallResult r = driver.Open(config);
    EXPECT_TRUE(r.fatal);
    EXPECT_EQ(driver.Context()->uFatalWord, HpcFatalMarker);
    EXPECT_FALSE(HpcIsActive());
}

TEST_F(MonitorHost, InitRefusesAnyStateButOpen)
{
    for (u32 state : {0u, 3u}) {
        SCOPED_TRACE(state);
        ASSERT_EQ(driver.Open(Host::VmConfig{}).result, 0u);   // for the log state
        MonState.SmpData.uMonitorState = state;
        Host::CallResult r = driver.Init();
        EXPECT_EQ(r.result, 0x00000000FFFFFFFFu);
        EXPECT_EQ(uint32_t(driver.Params()->uBusy), 0u);
        EXPECT_EQ(LogCount("[HpcMonitorInit] Incorrect monitor state = " + std::to_string(state) + "\n"), 1u);
        EXPECT_EQ(MonState.SmpData.uMonitorState, state);
    }
}

// Before any open there is no host callback and no log state: the state
// line has nowhere to go, and nothing may jump to the missing callback.
TEST_F(MonitorHost, InitBeforeAnyOpenFailsQuietly)
{
    HpcSetCallback(0);
    Host::CallResult r = driver.Init();
    EXPECT_FALSE(r.fatal);
    EXPECT_EQ(r.result, 0x00000000FFFFFFFFu);
}

TEST_F(MonitorHost, CloseSucceedsInAnyState)
{
    EXPECT_EQ(driver.Close().result, 0u);
    ASSERT_EQ(driver.Open(Host::VmConfig{}).result, 0u);
    EXPECT_EQ(driver.Close().result, 0u);
    EXPECT_EQ(MonState.SmpData.uMonitorState, (u32)MON_STATE_OPEN);
}

} // namespace
