// Direct guest-linear access: the guarded copy when every condition holds,
// the emulated access otherwise or when the copy faults.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/mman.h>

#include "Core/PhysMem/DirectMem.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/ShadowFill.h"
#include "Core/Vcpu/VcpuState.h"
#include "Dc/Dc.h"
#include "Platform.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

// Guest linear memory the test places: one page, then an inaccessible one.
// The guest's own tables map nothing, so the emulated path faults at once,
// and so does the shadow page-fault handler that a faulting copy reaches:
// the VCPU runs on a root that was never filled.
class DirectMemT : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        UsePaging(Paging::Long);
        ShadowFillInit();
        VcpuPagingState& p = MonState.PagingCache.Vcpu[VCPU];
        p.pMode = root_.pMode = &GuestPagingModeLong;
        p.pModeInfo = root_.pModeInfo = &g_GuestPagingModeInfo[GUEST_PAGING_LONG];
        p.pCurrentRoot = &root_;
        root_.uLevel = 4;
        root_.uFlags = SHADOW_ROOT | SHADOW_NO_HANDLER;
        root_.uGuestAddr = R().cr3;
        HandleException_Init();
        mem_ = (u8*)mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem_, MAP_FAILED);
        // An access that starts near the end of the first page gets partway before it faults: 16
        // bytes at PAGE_SIZE - 8 have 8 readable bytes and 8 inaccessible ones.
        ASSERT_EQ(mprotect(mem_ + PAGE_SIZE, PAGE_SIZE, PROT_NONE), 0);
        // Each byte holds the low 8 bits of its offset, so the pattern repeats every 256 bytes and
        // a copy from a slightly wrong offset fails the comparison.
        for (u32 k = 0; k < PAGE_SIZE; k++)
            mem_[k] = u8(k);
        Plat::SetGuestLinearWindow(Linear(), 2 * PAGE_SIZE);
        Reset();
    }
    // Every condition of the direct path holds.
    void Reset()
    {
        VcpuExecFlags[VCPU].uFlags = 0;
        // All ones matches no page of the window, so no shadow fault counts as being handled.
        ShadowFaultKey[VCPU] = ~0ull;
        g_DcContext[VCPU].uFlags = 0;
        MonLayout.Zone[0] = {0x7FFF00000000ull, 0x400000, ~0ull};
        MonLayout.Zone[1] = {0, 0, 0};
        MonLayout.uFramesBase = MonLayout.uFramesEnd = 0;
    }
    void TearDown() override
    {
        // The window is closed before the pages are unmapped, so it never covers memory that is
        // gone.
        Plat::SetGuestLinearWindow(0, 0);
        munmap(mem_, 2 * PAGE_SIZE);
        GuestMachine::TearDown();
    }
    // The host address of the buffer doubles as the guest linear address, which lets the tests
    // check guest memory through plain pointers.
    u64 Linear(u32 offset = 0) { return (u64)(uptr)mem_ + offset; }

    // 0: read directly; otherwise the emulated path reported a fault.
    u32 Read16(u64 linear, u32 access, GuestFaultInfo* fault)
    {
        u8 out[16] = {};
        u32 r = DirectMemRead(linear, 16, access, out, fault);
        if (r == 0) {
            // The bytes are compared only after a complete read; after a fault the caller checks
            // the fault record instead.
            EXPECT_EQ(std::memcmp(out, (const void*)(uptr)linear, 16), 0);
        }
        return r;
    }

    u8* mem_ = nullptr;
    ShadowTable root_{};
    // Members are constructed before SetUp runs, so these take the globals before Reset overwrites
    // them.
    Saved<MonLayoutRecord> layout_{MonLayout};
    Saved<VCPU_EXEC_FLAGS> exec_{VcpuExecFlags[VCPU]};
    Saved<volatile u64> key_{ShadowFaultKey[VCPU]};
    Saved<u32> dcFlags_{g_DcContext[VCPU].uFlags};
};

// Each case starts from a state where the direct path is open and breaks one condition. Since the
// guest's tables map nothing, a page fault for the full length shows that the emulated path was
// taken.
TEST_F(DirectMemT, EachConditionSendsTheAccessToTheEmulatedPath)
{
    struct Case {
        const char* what;
        std::function<void(u64 base)> set;   // base: the window's first byte
        u32 access;
        u32 offset;
    } cases[] = {
        {"EPT", [](u64) { VcpuExecFlags[VCPU].uFlags = VCPU_EXEC_EPT; }, 0, 0x100},
        {"RVI", [](u64) { VcpuExecFlags[VCPU].uFlags = VCPU_EXEC_RVI; }, 0, 0x100},
        {"the page whose shadow fault is handled", [](u64 base) { ShadowFaultKey[VCPU] = base | 0x10; },
         0x10, 0x100},
        {"the decoder", [](u64) { g_DcContext[VCPU].uFlags = DC_FLAG_EMULATED_ACCESS; }, 0, 0x100},
        {"a user access", [](u64) {}, ACCESS_USER, 0x100},
        {"the monitor area's first byte", [](u64 base) { MonLayout.Zone[0] = {base + 0x10F, 0x1000, 0}; }, 0,
         0x100},
        {"the monitor area's last byte", [](u64 base) { MonLayout.Zone[0] = {base + 0xF0, 0x11, 0}; }, 0,
         0x100},
        {"a span inside the monitor area", [](u64 base) { MonLayout.Zone[0] = {base, 0x1000, 0}; }, 0,
         0x100},
        {"the frames area this VCPU maps",
         [](u64 base) {
             // The read covers 0x100 to 0x10F and the frames start at 0x108, so only its second
             // half overlaps. The mask bit makes the area count for this VCPU.
             MonLayout.Zone[1].uVcpuMask = 1u << VCPU;
             MonLayout.uFramesBase = base + 0x108;
             MonLayout.uFramesEnd = base + 0x200;
         },
         0, 0x100},
        {"a fault on the second page", [](u64) {}, 0, PAGE_SIZE - 8},
    };
    for (const Case& c : cases) {
        // Without this, the condition set by the previous case would remain and could be what
        // sends the access to the emulated path.
        Reset();
        c.set(Linear());
        GuestFaultInfo fault{};
        EXPECT_EQ(Read16(Linear(c.offset), c.access, &fault), 16u) << c.what;
        EXPECT_EQ(fault.uVector, 14u) << c.what;
        // In the last case 8 bytes are readable before the fault, yet the reported address is the
        // start of the access and not the page boundary.
        EXPECT_EQ(fault.uFaultAddress, Linear(c.offset)) << "repeated whole: " << c.what;
    }
    Reset();
    // Frames that another VCPU maps, an instruction fetch and a clear key
    // leave the direct path open.
    MonLayout.Zone[1].uVcpuMask = 1u << (VCPU + 1);
    MonLayout.uFramesBase = Linear(0x108);
    MonLayout.uFramesEnd = Linear(0x200);
    // The key names the same page as in the table, but its low bits are 0x2 while the access is
    // 0x10; in the table both are 0x10.
    ShadowFaultKey[VCPU] = Linear() | 0x2;
    EXPECT_EQ(Read16(Linear(0x100), 0x10, nullptr), 0u);
    // A non-canonical address, or one outside guest linear memory, is never
    // touched directly.
    GuestFaultInfo fault{};
    EXPECT_EQ(DirectMemRead(0x0000800000000000ull, 4, 0, mem_, &fault), 4u);
    // The address of a local variable is readable by the host, so a direct copy would succeed; the
    // 4 returned shows that the window is checked first.
    EXPECT_EQ(DirectMemRead((u64)(uptr)&fault, 4, 0, mem_, &fault), 4u);
}

TEST_F(DirectMemT, WritesAndCompareExchange)
{
    const u8 data[7] = {1, 2, 3, 4, 5, 6, 7};
    // An odd length at an odd offset: bytes 0x21 to 0x27 change and 0x20 keeps its pattern value.
    EXPECT_EQ(DirectMemWrite(Linear(0x21), 7, ACCESS_WRITE, data, nullptr), 0u);
    EXPECT_EQ(std::memcmp(mem_ + 0x21, data, 7), 0);
    GuestFaultInfo fault{};
    // Two of the four bytes would fit in the page, but the whole length is reported as not
    // written.
    EXPECT_EQ(DirectMemWrite(Linear(PAGE_SIZE - 2), 4, ACCESS_WRITE, data, &fault), 4u);
    EXPECT_EQ(fault.uErrorCode & ACCESS_WRITE, ACCESS_WRITE);

    u64 expected = 0x2726252423222120ull, fresh = 0x1111111111111111ull, wrong = 0;
    EXPECT_EQ(DirectMemCmpXchg(Linear(0x20), 8, ACCESS_WRITE, &wrong, &fresh), 0u);
    // The write above replaced seven of these eight bytes, so the pattern value no longer matches;
    // the current contents are read back for the exchange to succeed.
    std::memcpy(&expected, mem_ + 0x20, 8);
    EXPECT_EQ(DirectMemCmpXchg(Linear(0x20), 8, ACCESS_WRITE, &expected, &fresh), 1u);
    EXPECT_EQ(std::memcmp(mem_ + 0x20, &fresh, 8), 0);
    // A length of 3 panics instead of returning a result.
    EXPECT_EQ(TestHost::RunCatchingAbort([&] { DirectMemCmpXchg(Linear(0x20), 3, ACCESS_WRITE, &expected, &fresh); })
                  .message,
              "PANIC@71.13");
}

TEST_F(DirectMemT, CopyReportsTheBytesLeft)
{
    u8 out[8];
    EXPECT_EQ(DirectMemCopy(out, mem_ + 0x40, 8), 0u);
    EXPECT_EQ(std::memcmp(out, mem_ + 0x40, 8), 0);
    // The first 4 bytes lie in the readable page and the next 4 in the inaccessible one, so 4 are
    // left.
    EXPECT_EQ(DirectMemCopy(out, mem_ + PAGE_SIZE - 4, 8), 4u) << "two 4-byte units, one copied";
    u8 local[8] = {};
    EXPECT_EQ(DirectMemCopy(out, local, 8), 8u) << "no guest memory on either side";
    EXPECT_EQ(DirectMemIsAvailable(), 1u);
}

} // namespace
