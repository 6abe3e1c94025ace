// The guest workarounds on synthetic guest code placed in guest memory:
// the default flag word by guest OS type, the zero-page loops, the
// release of VCPUs in the Windows sleep path, the INT 1Ah answer, the TEB
// descriptor stored at once and the watch-page list a load rebuilds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Core/Guest/GuestHacks.h"
#include "Core/HostLink/Dpc.h"
#include "AtomicOps.h"
#include "Core/MonSmp.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostLink/CheckAsyncState.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/GuestGprs.h"
#include "dc/DcTestEnv.h"
#include "support/GuestMachine.h"
#include "support/GuestRegs.h"
#include "support/LogCapture.h"
#include "support/Saved.h"

using namespace Mon;
using DcTest::Bytes;

namespace {

constexpr u32 RAX = 0, RCX = 1, RDX = 2, RDI = 7;

TEST(GuestHacks, DefaultFlagsFollowTheGuestType)
{
    const struct {
        i32 osType;
        u32 vcpus;
        u32 flags;
    } cases[] = {
        {0x809, 1, 0xD0}, {0x809, 2, 0xF0}, {0x805, 1, 0x5044}, {0x806, 1, 0x44},  {0x808, 1, 0x54},
        {0x80C, 4, 0xD0}, {0x80F, 1, 0x1D0}, {0x801, 1, 0x40},  {0x703, 1, 0x8},   {0x905, 1, 0x4},
        {0xB01, 1, 0x7},  {0xC01, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GuestHacksDefaultFlags(c.osType, c.vcpus), c.flags) << std::hex << c.osType << " " << c.vcpus;
}

class GuestHacksMachine : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        std::memset(g_auZptStat, 0, sizeof g_auZptStat);
        R().rip = kCode;
        R().rsp = kStack;
        R().rflags = 0x2;
    }

    void Code(uint64_t at, const char* hex)
    {
        const auto b = Bytes(hex);
        Poke(at, b.data(), (uint32_t)b.size());
    }
    uint64_t& Gpr(uint32_t n) { return env.Gpr(n); }

    static constexpr uint64_t kCode = 0x20000;
    static constexpr uint64_t kStack = 0x30000;
    // Never written: its pages have no host page yet and read as zeros.
    static constexpr uint64_t kZeros = 0x800000;

    Saved<MonParamData> param_{MonState.Param};
    Saved<GuestHacksState> hacks_{g_GuestHacks};
    Saved<AsyncEventsState> async_{MonState.AsyncEvents};
};

// Each row of loops, on four zero pages: counter and address as the loop
// leaves them, RIP past the loop; a page with data in the range, or a
// counter that is not the pages' worth, leaves the guest to fault.
TEST_F(GuestHacksMachine, ZeroPageLoopsAreSteppedOverOnZeroPages)
{
    struct Row {
        const char* name;
        const char* code;
        uint32_t write;
        uint32_t counter;           // register, or ~0u for none
        uint64_t counterValue;
        uint32_t addr;
        uint32_t skip;
    } const rows[] = {
        {"movntps [ecx+0], counter EAX", "0F 2B 41 00", 1, RAX, 4 * 64, RCX, 22},
        {"movntps [ecx], counter EDX", "0F 2B 01", 1, RDX, 4 * 64, RCX, 21},
        {"or eax, [ecx] up to EDX", "0B 01", 1, ~0u, 0, RCX, 54},
        {"repe scasd", "F3 AF", 0, RCX, 4 * 0x400, RDI, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> zeros(96, 0x90);
        Poke(kCode, zeros.data(), (uint32_t)zeros.size());
        Code(kCode, r.code);
        if (r.skip == 22) {
            Code(kCode + 22, "0F AE F8");
            Code(kCode + 19, "48");
        } else if (r.skip == 21) {
            Code(kCode + 21, "0F AE F8");
            Code(kCode + 18, "4A");
        } else if (r.skip == 54) {
            Code(kCode + 54, "C3");
        }
        for (uint32_t n : {RAX, RCX, RDX, RDI})
            Gpr(n) = 0;
        Gpr(r.addr) = kZeros;
        if (r.counter != ~0u)
            Gpr(r.counter) = r.counterValue;
        else
            Gpr(RDX) = kZeros + 4 * 4096;
        R().rip = kCode;
        R().rflags = 0x2;

        const uint64_t fault = kZeros;
        ASSERT_EQ(GuestHacksZptPageFault(&fault, nullptr, r.write), 1u);
        EXPECT_EQ(R().rip, kCode + r.skip);
        EXPECT_EQ(Gpr(r.addr), kZeros + 4 * 4096);
        if (r.counter != ~0u) {
            EXPECT_EQ(Gpr(r.counter), 0u);
        }
        if (!r.write) {
            EXPECT_EQ(R().rflags & 0x8D5, 0x44u) << "the flags of a scan that found only zeros";
        }

        // The wrong kind of fault, a counter of three and a half pages and
        // a page of data in the range each leave everything as it was.
        R().rip = kCode;
        Gpr(r.addr) = kZeros;
        if (r.counter != ~0u)
            Gpr(r.counter) = r.counterValue;
        EXPECT_EQ(GuestHacksZptPageFault(&fault, nullptr, !r.write), 0u);
        if (r.counter != ~0u) {
            Gpr(r.counter) = r.counterValue - r.counterValue / 8;
            EXPECT_EQ(GuestHacksZptPageFault(&fault, nullptr, r.write), 0u);
            EXPECT_EQ(Gpr(r.counter), r.counterValue - r.counterValue / 8);
            Gpr(r.counter) = r.counterValue;
        }
        const uint64_t other = kZeros + 4096;
        EXPECT_EQ(GuestHacksZptPageFault(&other, nullptr, r.write), 0u) << "the loop starts elsewhere";
        EXPECT_EQ(R().rip, kCode);
    }
    Poke<uint32_t>(kZeros + 2 * 4096, 1);
    Code(kCode, "0B 01");
    Code(kCode + 54, "C3");
    Gpr(RAX) = 0;
    Gpr(RCX) = kZeros;
    Gpr(RDX) = kZeros + 4 * 4096;
    const uint32_t notZero = g_auZptStat[3];
    EXPECT_EQ(GuestHacksZptPageFault(nullptr, nullptr, 1), 0u);
    EXPECT_EQ(g_auZptStat[3], notZero + 1);
    EXPECT_EQ(Gpr(RCX), kZeros);
}

// The TEB descriptor written in three stores is written at once.
TEST_F(GuestHacksMachine, TheTebDescriptorIsStoredWhole)
{
    constexpr uint64_t gdt = 0x10000;
    SetGdt(gdt, 0xFF);
    Poke<uint64_t>(gdt + 0x38, 0x0040F30000000FFFull);
    Code(kCode, "66 89 41 3A C1 E8 10 88 41 3C 88 61 3F");
    Gpr(RCX) = gdt;
    Gpr(RAX) = 0x7FFDE000;
    EXPECT_EQ(GuestHacksTebDescriptorWrite(gdt + 0x3C), 0u) << "another address";
    ASSERT_EQ(GuestHacksTebDescriptorWrite(gdt + 0x3A), 1u);
    EXPECT_EQ(Peek<uint64_t>(gdt + 0x38), 0x7F40F3FDE0000FFFull);
    EXPECT_EQ(R().rip, kCode + 13);
}

// The Windows sleep path: VCPU 0's write to the PIC's mask port from the
// sleep routine's known bytes (called from one of two known places) moves
// a VCPU spinning just short of the wake-up code onto it. Fault mended:
// the release's record was never made ready, so it read as queued and no
// release ever ran.
class GuestHacksTwoVcpus : public GuestHacksMachine {
protected:
    GuestHacksTwoVcpus() { vcpus_ = 2; }
    void SetUp() override
    {
        GuestHacksMachine::SetUp();
        MonState.SmpData.uVcpuCount = 2;
        MonState.Param.iOsType = 0x809;
        // VCPU 1's thread does not run: the blocking DPCs wait for started
        // VCPUs alone.
        SetVcpuMpState(1, VCPU_MP_STOPPED);
        DpcInitQueues();
        GuestHacksInit();
    }
    void TearDown() override
    {
        DpcInitQueues();
        AtomicAnd32(&MonState.MonPendingWork, ~MON_WORK_BLOCKING_DPC);
        GuestHacksMachine::TearDown();
    }
    Saved<u32> vcpuCount_{MonState.SmpData.uVcpuCount};
    Saved<u32> mpState_{MonStateShare[1].uVcpuMpState};
};

TEST_F(GuestHacksTwoVcpus, TheSleepingVcpuIsMovedOntoTheWakeUpCode)
{
    // Past the OUT of the sleep routine's 32-bit bytes; the wake-up code
    // 0x10427 bytes on.
    const uint64_t rip0 = kCode + 8, target = rip0 + 0x10427;
    Code(kCode, "54 24 04 8A 44 24 08 EE C2 08 00 8B 54 24 04 8B 44 24 08 66 EF");
    Code(target, "64 A1 1C 00 00 00");
    const struct {
        const char* what;
        uint32_t vcpu, port, value;
        uint32_t ret;       // the sleep routine's return address, from RIP
        uint64_t spinning;  // VCPU 1's RIP, from the target
        bool moved;
    } cases[] = {
        {"called from the first place", 0, 0x21, 1, 0x6628, 3, true},
        {"called from the second place", 0, 0x21, 1, 0x6BCA, 7, true},
        {"spinning further back", 0, 0x21, 1, 0x6628, 8, false},
        {"another caller", 0, 0x21, 1, 0x6000, 3, false},
        {"another port", 0, 0x20, 1, 0x6628, 3, false},
        {"an unmasking write", 0, 0x21, 0, 0x6628, 3, false},
        {"from VCPU 1", 1, 0x21, 1, 0x6628, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        R().rip = rip0;
        Poke<uint32_t>(kStack, (uint32_t)(rip0 - c.ret));
        TestRegs::Of(1).rip = target - c.spinning;
        LogCapture log;
        GuestHacksDetectVistaSleep(c.vcpu, c.port, c.value);
        DpcProcessBlocking();
        EXPECT_EQ(TestRegs::Of(1).rip, c.moved ? target : target - c.spinning);
        EXPECT_EQ(log.Contains("[Vistax32SleepDpc] rip of cpu1 patched to"), c.moved) << log.Text();
        EXPECT_EQ(R().rip, rip0) << "VCPU 0 stays where it is";
    }
}

// INT 1Ah (read the clock counter) inside the boot code's real-mode switch
// is answered from the BIOS data area; the code then returns as the
// switch back to protected mode would.
TEST_F(GuestHacksMachine, TheInt1aCallIsAnsweredFromTheBiosTicks)
{
    MonState.Param.iOsType = 0x809;
    const uint64_t rip = kCode + 0x100;
    std::vector<uint8_t> fill(0x120, 0x90);
    Poke(rip - 0xDB, fill.data(), (uint32_t)fill.size());
    Code(rip - 0x13, "C7 06 10 15 00 00 0F 20 C0 66 A3 14 15 66 25 FE FF FF 7F 0F 22 C0");
    const uint64_t back = rip - 0xDB + 0x10;
    Code(back, "66 81 CA 00 00 00 80 FA 0F 01 16 F8 14 0F 01 1E 00 15 0F 20 C0 66 0B C2 0F 22 C0");
    const uint64_t leave = rip - 0xDB + 0x60;
    Code(leave, "C9 C3");
    constexpr uint32_t request = 0x40000;
    Poke<uint32_t>(kStack + 0x0E, request);
    Poke<uint32_t>(request, 0x1A);
    Poke<uint32_t>(request + 4, 0);
    Poke<uint32_t>(0x46C, 0x00123456);
    Poke<uint8_t>(0x470, 1);
    R().rip = rip;
    Gpr(3) = 0xABCD1234;

    LogCapture log;
    ASSERT_EQ(GuestHacksPatchInt1a(DcTest::VCPU), 1u);
    EXPECT_TRUE(log.Contains("Int 1a patch applied, start 20100, end " ));
    EXPECT_EQ(Peek<uint32_t>(request + 4), 1u) << "the midnight flag in AL";
    EXPECT_EQ(Peek<uint8_t>(0x470), 0u);
    EXPECT_EQ(Peek<uint16_t>(request + 0x0C), 0x12u);
    EXPECT_EQ(Peek<uint16_t>(request + 0x10), 0x3456u);
    EXPECT_EQ(Peek<uint16_t>(request + 0x3C), 0x256u);
    EXPECT_EQ(R().rip, back + 27);
    EXPECT_EQ(R().rflags, 0x2u);
    EXPECT_EQ(R().rsp, kStack + 10 - 4);
    EXPECT_EQ(Peek<uint16_t>(R().rsp + 2), (uint16_t)leave);
    EXPECT_EQ(Peek<uint16_t>(R().rsp), (uint16_t)(kStack + 12));
    EXPECT_EQ(Gpr(RAX), 0x13u);
    EXPECT_EQ(Gpr(RDX), 1u);
    EXPECT_EQ(Gpr(3), 0x1234u);

    // Another function of INT 1Ah goes to the BIOS.
    R().rip = rip;
    R().rsp = kStack;
    Poke<uint32_t>(request + 4, 2);
    EXPECT_EQ(GuestHacksPatchInt1a(DcTest::VCPU), 0u);
    MonState.Param.iOsType = 0x806;
    Poke<uint32_t>(request + 4, 0);
    EXPECT_EQ(GuestHacksPatchInt1a(DcTest::VCPU), 0u) << "a type before 0x809";
}

// Kernel stacks above 2 GB: the lowest page of each is watched, up to 100;
// the 101st replaces the oldest record. A stack already recorded within
// two pages adds nothing.
TEST_F(GuestHacksMachine, TheHundredAndFirstStackPageReplacesTheOldest)
{
    UsePaging(Paging::Legacy);
    MonState.Param.uHackParam = 0x100;
    g_GuestHacks.ControlStack.uWatchPagesCounter = 0;
    ListInit(&g_GuestHacks.ControlStack.List);
    const auto stack = [](uint32_t i) { return 0x80000000ull + i * 0x10000ull; };
    for (uint32_t i = 0; i <= WATCH_PAGES; i++) {
        Map(stack(i), 0x400000 + i * 4096ull, GPTE_P | GPTE_RW);
        R().rsp = stack(i) + 0x800;
        GuestHacksControlStackScan();
        if (i == 0) {
            R().rsp = stack(0) + 0xF00;
            GuestHacksControlStackScan();
        }
    }
    const GuestHacksControlStack& cs = g_GuestHacks.ControlStack;
    EXPECT_EQ(cs.uWatchPagesCounter, WATCH_PAGES);
    EXPECT_EQ(cs.WatchPagesListElem[0].uPage, stack(WATCH_PAGES) >> 12) << "the oldest record reused";
    EXPECT_EQ(cs.WatchPagesListElem[1].uPage, stack(1) >> 12);
    const auto* first = (const WatchPageRecord*)((const u8*)cs.List.pNext - offsetof(WatchPageRecord, Link));
    const auto* last = (const WatchPageRecord*)((const u8*)cs.List.pPrev - offsetof(WatchPageRecord, Link));
    EXPECT_EQ(first, &cs.WatchPagesListElem[1]);
    EXPECT_EQ(last, &cs.WatchPagesListElem[0]);
}

// A saved count beyond the array fails the load; one within it rebuilds
// the list in index order.
TEST(GuestHacks, TheWatchPageListIsRebuiltOnlyWithinItsArray)
{
    Saved<GuestHacksState> hacks{g_GuestHacks};
    GuestHacksControlStack& cs = g_GuestHacks.ControlStack;
    for (u32 i = 0; i < WATCH_PAGES; i++)
        cs.WatchPagesListElem[i].uPage = 0x80000 + i;
    for (u32 count : {WATCH_PAGES + 1, 0xFFFFFFFFu}) {
        cs.uWatchPagesCounter = count;
        EXPECT_EQ(GuestHacksControlStackAfterLoad(), 0u) << count;
    }
    cs.uWatchPagesCounter = 3;
    ASSERT_EQ(GuestHacksControlStackAfterLoad(), 1u);
    std::vector<u32> pages;
    for (ListLink* l = cs.List.pNext; l != &cs.List; l = l->pNext)
        pages.push_back(((WatchPageRecord*)((u8*)l - offsetof(WatchPageRecord, Link)))->uPage);
    EXPECT_EQ(pages, (std::vector<u32>{0x80000, 0x80001, 0x80002}));
}

} // namespace
