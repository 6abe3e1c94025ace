// The host-call channel from the inside: call-outs made while a call is in
// progress, and the bounded stack dump of the exception report.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <cstring>
#include <vector>

#include "Core/HostLink/HostCall.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Diag/LogState.h"
#include "support/LogCapture.h"

using namespace Mon;

extern "C" {
void CallOnStack(void (*fn)(), void* stackTop);
void TestCallbackTrampoline();
void TestCallOut(void* context);
}

namespace {

struct CallOutLog {
    void* context = nullptr;
    bool active = false;
    uint64_t nestedCommand = 0;
    uint32_t nestedResults[2] = {};
    int depth = 0;
};
CallOutLog g_CallOuts;
const uint64_t kHostResults[2] = {0xFFFFFFFF00000000ull, 0x123456789ABCDEF0ull};

// Command 3 on a monitor that is not open logs its state line; a log state
// that asks for synchronous flushing turns the line into call-out 14, and
// from inside it the host's callback makes two call-outs of its own.
TEST(HostCallChannel, ACallOutReturnsTheLowHalfOfTheHostsResult)
{
    std::vector<uint64_t> params(HPC_PARAMS_SIZE / 8 + 1);
    HpcContext ctx{};
    ctx.uMagic = HPC_CONTEXT_MAGIC;
    ctx.uParams = reinterpret_cast<uint64_t>(params.data());
    LogCapture log;
    log.State()->bSyncFlush = 1;
    MonState.Log.pOpenState = log.State();
    MonState.SmpData.uMonitorState = MON_STATE_CLOSED;
    HpcSetCallback(reinterpret_cast<uint64_t>(&TestCallbackTrampoline));
    g_CallOuts = {};

    auto* p = reinterpret_cast<HpcParams*>(params.data());
    p->uCommand = HPC_CMD_INIT;
    ProcessRemoteHPCCall(&ctx);

    EXPECT_EQ(p->uResult, 0x00000000FFFFFFFFu);
    EXPECT_EQ(g_CallOuts.context, &ctx);
    EXPECT_TRUE(g_CallOuts.active);
    EXPECT_EQ(g_CallOuts.nestedCommand, (uint64_t)HPC_CALLOUT_ALLOC_MEM);
    EXPECT_EQ(g_CallOuts.nestedResults[0], 0u);
    EXPECT_EQ(g_CallOuts.nestedResults[1], 0x9ABCDEF0u);
    EXPECT_TRUE(log.Contains("[HpcMonitorInit] Incorrect monitor state = 0\n"));

    MonState.Log.pOpenState = nullptr;
    HpcSetCallback(0);
}

// The stack dump on a stack of its own whose last page is followed by an
// inaccessible one: the scan must stop at the page end.
class StackDump : public ::testing::Test {
protected:
    static constexpr size_t kStack = 64 * 1024;
    static constexpr uint64_t kBase = 0x12000000, kValue = 0x12345678;

    void SetUp() override
    {
        m_region = static_cast<uint8_t*>(mmap(nullptr, kStack + 4096, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(m_region, MAP_FAILED);
        ASSERT_EQ(mprotect(m_region + kStack, 4096, PROT_NONE), 0);
        m_saved = MonState.Param;
        MonState.Param.uMonBase = kBase;
        MonState.Param.uMonAreaPages = 0x1000;
    }

    void TearDown() override
    {
        MonState.Param = m_saved;
        munmap(m_region, kStack + 4096);
    }

    uint8_t* Top() { return m_region + kStack; }

    size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

    uint8_t* m_region = nullptr;
    MonParamData m_saved;
};

TEST_F(StackDump, TheScanReachesTheLastWholeWordOfThePageAndNoFurther)
{
    std::memcpy(Top() - 8, &kValue, 8);
    LogCapture log;
    CallOnStack(HpcDumpStack, Top() - 64);
    char range[64];
    snprintf(range, sizeof range, "..%016llx\n", (unsigned long long)(reinterpret_cast<uint64_t>(Top()) - 1));
    EXPECT_TRUE(log.Contains(std::string("Hpc Stack: ")));
    EXPECT_TRUE(log.Contains(range)) << log.Text();
    EXPECT_EQ(Count(log.Text(), "mon.stack: "), 1u) << log.Text();
    EXPECT_TRUE(log.Contains("mon.stack: <0000000012345678> [<00345678>]\n")) << log.Text();
}

TEST_F(StackDump, TheScanLogsAtMostSixteenValues)
{
    uint8_t* page = Top() - 4096;
    for (uint8_t* q = page + 256; q < Top(); q += 8)
        std::memcpy(q, &kValue, 8);
    LogCapture log;
    CallOnStack(HpcDumpStack, page + 256);
    EXPECT_EQ(Count(log.Text(), "mon.stack: <0000000012345678> [<00345678>]\n"), 16u) << log.Text();
    EXPECT_EQ(Count(log.Text(), "mon.stack: "), 16u);
}

} // namespace

extern "C" void TestCallOut(void* context)
{
    g_CallOuts.context = context;
    g_CallOuts.active = HpcIsActive();
    HpcParams* p = HpcGetParams();
    if (p->uCommand == HPC_CALLOUT_ALLOC_MEM) {
        g_CallOuts.nestedCommand = p->uCommand;
        p->uResult = kHostResults[g_CallOuts.depth - 1];
        return;
    }
    if (g_CallOuts.depth == 0) {
        for (int i = 0; i < 2; i++) {
            g_CallOuts.depth = i + 1;
            p->uCommand = ~0ull;
            g_CallOuts.nestedResults[i] = HpcCallHost(HPC_CALLOUT_ALLOC_MEM);
        }
    }
    p->uResult = 0;
}
