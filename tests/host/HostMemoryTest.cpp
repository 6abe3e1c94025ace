// The host driver's memory services: real page numbers of the memory file,
// locks, mappings, and the call-outs and requests that reach them.
#include <sys/mman.h>

#include <algorithm>

#include "Application.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/HostCall.h"
#include "Core/HostLink/HostRet.h"
#include "Dbg/Debugger.h"
#include "Emulation/Video/VgaState.h"
#include "Hw.h"
#include "Platform.h"
#include "host/MonitorHost.h"
#include "support/TestHost.h"
#include "Core/MonStateRecord.h"
#include "Core/HostLink/AppCallState.h"

extern "C" void HostCallbackTrampoline();

using namespace Mon;

namespace {

uint64_t Word(const void* area, int i)
{
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(area) + 8 * i, sizeof v);
    return v;
}

void SetWord(void* area, int i, uint64_t v) { std::memcpy(static_cast<uint8_t*>(area) + 8 * i, &v, sizeof v); }

std::vector<uint64_t> Pages(Host::HostMemory& m, uint64_t handle, uint64_t count)
{
    std::vector<uint64_t> pages(count);
    EXPECT_TRUE(m.PageNumbers(handle, 0, count, pages.data()));
    return pages;
}

TEST(HostMemory, BuffersAreMemoryFilePagesThatLocksKeep)
{
    Host::HostMemory m;
    uint64_t a = m.Alloc(3 * 4096);
    ASSERT_NE(a, 0u);
    std::vector<uint64_t> pages = Pages(m, a, 3);
    std::memset(reinterpret_cast<void*>(a + 4096), 0x5A, 4096);
    EXPECT_EQ(*static_cast<uint8_t*>(Host::HostMemory::PagePtr(pages[1])), 0x5A);

    // A lock of the middle part lists its pages and outlives the buffer.
    uint64_t lock = m.Lock(a + 4096 + 100, 4096);
    ASSERT_NE(lock, 0u);
    EXPECT_EQ(m.PageCount(lock), 2u);
    EXPECT_EQ(Pages(m, lock, 2), std::vector<uint64_t>(pages.begin() + 1, pages.end()));
    uint64_t past;
    EXPECT_FALSE(m.PageNumbers(lock, 1, 2, &past));
    EXPECT_EQ(m.Lock(a + 3 * 4096 - 1, 2), 0u);   // passes the buffer's end

    ASSERT_TRUE(m.Free(a));
    EXPECT_FALSE(Plat::PhysMemIsAllocated(pages[0]));
    EXPECT_TRUE(Plat::PhysMemIsAllocated(pages[1]));
    ASSERT_TRUE(m.Unlock(lock));
    EXPECT_FALSE(Plat::PhysMemIsAllocated(pages[1]));
    EXPECT_FALSE(m.Unlock(lock));
}

TEST(HostMemory, ContiguousBuffersHaveConsecutivePages)
{
    Host::HostMemory m;
    uint64_t a = m.Alloc(3 * 4096, true);
    ASSERT_NE(a, 0u);
    std::vector<uint64_t> pages = Pages(m, a, 3);
    EXPECT_EQ(pages[1], pages[0] + 1);
    EXPECT_EQ(pages[2], pages[0] + 2);
}

TEST(HostMemory, MappingsAliasThePagesAndNeverReplaceForeignMemory)
{
    Host::HostMemory m;
    uint64_t a = m.Alloc(2 * 4096);
    std::vector<uint64_t> pages = Pages(m, a, 2);
    void* region = Plat::ReserveLinear(1 << 20, 4096);
    uint64_t at = reinterpret_cast<uint64_t>(region) + 0x3000;
    m.AddMappableRegion(reinterpret_cast<uint64_t>(region), 1 << 20);

    ASSERT_TRUE(m.MapAt(at, pages.data(), 2));
    *reinterpret_cast<volatile uint32_t*>(a + 4096) = 0xC0FFEE;
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(at + 4096), 0xC0FFEEu);
    EXPECT_TRUE(m.MapAt(at, pages.data(), 2));        // the same again
    EXPECT_FALSE(m.MapAt(at + 4096, pages.data(), 1));  // overlaps

    // Outside the host's regions only unused addresses are taken.
    std::vector<uint8_t> heap(2 * 4096);
    uint64_t busy = (reinterpret_cast<uint64_t>(heap.data()) + 4095) & ~4095ull;
    EXPECT_FALSE(m.MapAt(busy, pages.data(), 1));

    ASSERT_TRUE(m.Free(a));
    EXPECT_TRUE(Plat::PhysMemIsAllocated(pages[0]));   // the mapping holds it
    m.UnmapAt(at);
    EXPECT_FALSE(Plat::PhysMemIsAllocated(pages[0]));
    Plat::ReleaseLinear(region, 1 << 20);
}

// The call-outs as the monitor issues them: the code in word 0 of the
// request block, the callback reached with the context in RBX.
class CallOuts : public MonitorHost {
protected:
    uint32_t CallOut(uint32_t code, std::initializer_list<uint64_t> args)
    {
        HpcParams* p = driver.Params();
        p->uCommand = code;
        int i = 0;
        for (uint64_t a : args)
            p->uArg[i++] = a;
        CallHostWithContext(reinterpret_cast<uint64_t>(&HostCallbackTrampoline), reinterpret_cast<uint64_t>(driver.Context()));
        return static_cast<uint32_t>(p->uResult);
    }
    uint64_t Reply(int i) { return driver.Params()->uArg[i]; }
    uint64_t ReplyPage(int i) { return Word(reinterpret_cast<uint8_t*>(driver.Params()) + HPC_PARAMS_PAGES_OFFSET, i); }
};

TEST_F(CallOuts, LockMapAndAllocateHostMemory)
{
    Host::HostMemory& m = driver.Memory();

    // Allocate (no place in the host-call context), get its page numbers.
    ASSERT_EQ(CallOut(HPC_CALLOUT_ALLOC_MEM, {8192, 0}), 0u);
    uint64_t kernel = Reply(2), descriptor = Reply(3);
    ASSERT_NE(kernel, 0u);
    ASSERT_EQ(CallOut(HPC_CALLOUT_GET_PHY_IDX, {descriptor, 0, 1, 1}), 0u);
    EXPECT_EQ(ReplyPage(0), Pages(m, kernel, 2)[1]);
    EXPECT_EQ(CallOut(HPC_CALLOUT_GET_PHY_IDX, {0, kernel, 0, 3}), Host::HOST_ERR_BAD_HANDLE);
    EXPECT_EQ(CallOut(HPC_CALLOUT_GET_PHY_IDX, {descriptor, 0, 0, HPC_PARAMS_MAX_PAGES + 1}),
              Host::HOST_ERR_BAD_REQUEST);

    // Map it in the monitor's area and lock it once more.
    uint64_t at = driver.MonitorBase() + 0x40000000;
    ASSERT_EQ(CallOut(HPC_CALLOUT_MAP_TO_HPC, {descriptor, 0, 2, at}), 0u);
    *reinterpret_cast<volatile uint64_t*>(kernel + 8) = 0x1122334455667788;
    EXPECT_EQ(*reinterpret_cast<volatile uint64_t*>(at + 8), 0x1122334455667788u);
    ASSERT_EQ(CallOut(HPC_CALLOUT_LOCK_MEM, {kernel, 8192}), 0u);
    uint64_t second = Reply(2);
    EXPECT_EQ(CallOut(HPC_CALLOUT_UNLOCK_MEM, {second}), 0u);
    EXPECT_EQ(CallOut(HPC_CALLOUT_UNLOCK_MEM, {second}), Host::HOST_ERR_BAD_HANDLE);
    EXPECT_EQ(CallOut(HPC_CALLOUT_LOCK_MEM, {0, 4096}), Host::HOST_ERR_BAD_HANDLE);
    EXPECT_EQ(Reply(2), 0u);

    EXPECT_EQ(CallOut(HPC_CALLOUT_FREE_MEM, {8192, 0, kernel, descriptor}), 0u);
    EXPECT_EQ(m.PageCount(kernel), 0u);

    // Contiguous memory: the reply's second word is the first page number.
    ASSERT_EQ(CallOut(HPC_CALLOUT_ALLOC_CONT_MEM, {0x3000}), 0u);
    uint64_t cont = Reply(1);
    EXPECT_EQ(Pages(m, cont, 3), (std::vector<uint64_t>{Reply(2), Reply(2) + 1, Reply(2) + 2}));
    EXPECT_EQ(CallOut(HPC_CALLOUT_FREE_CONT_MEM, {0x3000, cont}), 0u);

    EXPECT_EQ(CallOut(11, {}), HPC_STATUS_BAD_COMMAND);
    EXPECT_EQ(driver.CallOuts(HPC_CALLOUT_ALLOC_MEM), 1u);
}

// The registry's temporary page-index buffer: allocated at a fixed monitor
// address that the host maps in the host-call context.
TEST_F(CallOuts, AllocationAtAMonitorAddressIsMappedThere)
{
    constexpr uint64_t kAt = 0x89000;
    ASSERT_EQ(CallOut(HPC_CALLOUT_ALLOC_MEM, {3 * 8, kAt}), 0u);
    uint64_t kernel = Reply(2), descriptor = Reply(3);
    *reinterpret_cast<volatile uint64_t*>(kAt + 16) = 0xABCD;
    EXPECT_EQ(*reinterpret_cast<volatile uint64_t*>(kernel + 16), 0xABCDu);
    ASSERT_EQ(CallOut(HPC_CALLOUT_FREE_MEM, {3 * 8, kAt, kernel, descriptor}), 0u);
    // The address is free again: mapping something there works.
    uint64_t page = Pages(driver.Memory(), driver.Memory().Alloc(4096), 1)[0];
    EXPECT_TRUE(driver.Memory().MapAt(kAt, &page, 1));
    driver.Memory().UnmapAt(kAt);
}

// Outside host calls the same services arrive as returns to the host, and
// the host application allocates buffers on request.
TEST_F(MonitorHost, BufferRequestsThroughTheExchangeArea)
{
    ASSERT_EQ(driver.Open(Host::VmConfig{}).result, 0u);
    Host::Application application(driver);
    // The exchange areas as monitor initialisation sets them up; the
    // driver answers the returns to the host.
    TestHost::Install();
    TestHost::SetRequestHandler([&](uint32_t vcpu, uint32_t reason) { driver.ServeReturn(vcpu, reason); });
    struct ForgetHandler {
        ~ForgetHandler() { TestHost::SetRequestHandler(nullptr); }
    } forgetHandler;
    TestHost::BecomeVcpu(0);
    MonBufEntry* e = driver.FindEntry(NET_STATE_MEMORY, 3);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->uHostAppAddr, 0u);
    auto idx = reinterpret_cast<uint64_t>(driver.HostView(MON_DYN_PHY_IDX_BUF, 0));
    ASSERT_NE(idx, 0u);
    uint64_t reservePages = (std::max(e->uSize, e->uReserve) + 4095) / 4096;

    uint32_t request[2] = {NET_STATE_MEMORY, 3};
    SendApiRequest(API_DYN_BUF_ALLOC, request, sizeof request, 0);
    uint64_t app = e->uHostAppAddr;
    ASSERT_NE(app, 0u);
    EXPECT_EQ(driver.Memory().PageCount(app), reservePages);   // the reserve, so extensions follow

    // Lock and page numbers, as HostRet requests with the data area.
    AppMessage* m = AppMessageOf(0);
    HwIrqDisable();
    SetWord(m->Data, 0, app);
    SetWord(m->Data, 1, 8192);
    HostRet(HOST_RET_LOCK_MEM);
    uint64_t descriptor = Word(m->Data, 2);
    ASSERT_NE(descriptor, 0u);
    SetWord(m->Data, 0, descriptor);
    SetWord(m->Data, 1, 0);
    SetWord(m->Data, 2, 0);
    SetWord(m->Data, 3, 2);
    HostRet(HOST_RET_GET_PHY_IDX);
    std::vector<uint64_t> pages = Pages(driver.Memory(), app, 2);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(idx), pages.data(), 16), 0);
    SetWord(m->Data, 0, descriptor);
    HostRet(HOST_RET_UNLOCK_MEM);
    HwIrqEnable();
    EXPECT_EQ(driver.Memory().PageCount(descriptor), 0u);

    SendApiRequest(API_DYN_BUF_FREE, request, sizeof request, 0);
    EXPECT_EQ(driver.Memory().PageCount(app), 0u);
    e->uHostAppAddr = 0;   // as the monitor leaves it

    // After a failed lock the monitor hands back the whole entry.
    SendApiRequest(API_DYN_BUF_ALLOC, request, sizeof request, 0);
    ASSERT_EQ(driver.Memory().PageCount(e->uHostAppAddr), reservePages);
    MonBufEntry copy = *e;
    e->uHostAppAddr = 0;
    SendApiRequest(API_DYN_BUF_FREE, &copy, sizeof copy, 0);
    EXPECT_EQ(driver.Memory().PageCount(copy.uHostAppAddr), 0u);
    EXPECT_EQ(application.ApiCount(API_DYN_BUF_ALLOC), 2u);
    Plat::ClearPerVcpuGs();
}

} // namespace

namespace {

// The buffers the host registers itself: their entries, page-index arrays
// and monitor addresses in the shared area, all on the same pages.
TEST_F(MonitorHost, TheHostRegistersItsOwnBuffers)
{
    MonBufRegistry* reg = driver.Registry();
    EXPECT_EQ(reg->uCapacity, Host::kRegistryCapacity);
    ASSERT_EQ(reg->uCount, 7u);
    const struct {
        uint32_t type, minBytes;
    } buffers[] = {{RING_LOG_BUFF_STATE, 4096},
                   {ASYNC_MEMORY, 0x11008},
                   {ASYNCDEV_SHAREDINFO_BUFFER, sizeof(AsyncDevTable)},
                   {MONEVENT_SHAREDINFO_BUFFER, 8 + 12 * 255},
                   {VGA_STATE_MEMORY, sizeof(VgaState)},
                   {VGA_MEMORY, VGA_MEMORY_BYTES},
                   {DEBUGGER_BUFFER, sizeof(DebuggerHostBuffer)}};
    for (const auto& b : buffers) {
        SCOPED_TRACE(MonBufTypeName(b.type));
        MonBufEntry* e = driver.FindEntry(b.type, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_GE(e->uSize, b.minBytes);
        EXPECT_EQ(e->uFlags, MONBUF_MAP_AT_START);
        EXPECT_EQ(e->uHostAppAddr, 0u);
        EXPECT_EQ(e->uLockDesc, 0u);
        uint64_t pages = (e->uSize + 4095) / 4096;
        EXPECT_GE(e->uMonAddr, driver.MonitorBase() + Host::kHostWindowOffset);
        EXPECT_LE(e->uMonAddr + e->uSize, driver.MmShAddress());
        EXPECT_GE(e->uPhyPagesAddr, driver.MmShAddress());
        EXPECT_LE(e->uPhyPagesAddr + 8 * pages, driver.MmShAddress() + Host::kMmShBytes);
        std::vector<uint64_t> array(pages);
        std::memcpy(array.data(), reinterpret_cast<void*>(e->uPhyPagesAddr), 8 * pages);
        EXPECT_EQ(array, Pages(driver.Memory(), e->uHostKernelAddr, pages));
        auto* last = reinterpret_cast<volatile uint8_t*>(e->uHostKernelAddr + e->uSize - 1);
        *last = 0x77;
        EXPECT_EQ(*reinterpret_cast<volatile uint8_t*>(e->uMonAddr + e->uSize - 1), 0x77);
    }

    // The monitor finds the log reader's device in the table.
    MonState.AppCall.pAsyncDevTable = reinterpret_cast<AsyncDevTable*>(driver.FindEntry(ASYNCDEV_SHAREDINFO_BUFFER, 0)->uMonAddr);
    EXPECT_EQ(AsyncDevGetIndex(ASYNC_DEV_TYPE_LOG, 0), 0);
    auto* log = reinterpret_cast<LogRingState*>(driver.FindEntry(RING_LOG_BUFF_STATE, 0)->uMonAddr);
    EXPECT_EQ(log->Ring.uSize, Host::kLogRingBytes);
}

} // namespace
