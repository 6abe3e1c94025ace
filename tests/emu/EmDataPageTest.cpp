// The emulated memory access keeps the guest page each VCPU last read and
// last wrote. Each case reads or writes a dword at one linear address,
// changes what that address means (or what the page cache holds, or who
// handles the page), and accesses it again: the second access must reach
// where the guest now sees the address, not the page kept before.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Vcpu/DataBpState.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "support/GuestMachine.h"

using namespace Mon;

namespace {

constexpr uint64_t kCode = 0x10000, kData = 0x400000, kPageA = 0x300000, kPageB = 0x310000, kOther = 0x50000;
constexpr uint32_t kWritten = 0x5A5A5A5A;
// mov eax,[400000h] and mov [400000h],eax in 32-bit code.
const std::vector<uint8_t> kRead = {0x8B, 0x05, 0x00, 0x00, 0x40, 0x00};
const std::vector<uint8_t> kWrite = {0x89, 0x05, 0x00, 0x00, 0x40, 0x00};
// add [400000h],eax: a read-modify-write.
const std::vector<uint8_t> kAdd = {0x01, 0x05, 0x00, 0x00, 0x40, 0x00};

uint32_t g_HandlerCalls;
u32 FixedPattern(u32, u32, void* data, u32 length, u32 access, void*)
{
    g_HandlerCalls++;
    if (access == PHY_ACCESS_READ)
        memset(data, 0xC3, length);
    return 0;
}

class EmDataPage : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        env.SetMode(DcTest::Mode::Prot32);
        R().rflags = 0x2;
        g_HandlerCalls = 0;
    }

    // Runs the instruction at kCode; false when it raised a guest exception.
    bool Step()
    {
        R().rip = kCode;
        const Raised r = Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); });
        EXPECT_FALSE(r.raised) << "vector " << r.vector;
        return !r.raised;
    }

    void Paged()
    {
        UsePaging(Paging::Legacy);
        Map(kCode, kCode, GPTE_P | GPTE_RW);
        Map(kData, kPageA, GPTE_P | GPTE_RW);
    }
};

struct Change {
    const char* what;
    uint64_t first;    // guest-physical address the first access reaches
    uint64_t second;   // and the second, after the change
    std::function<void()> setup, change;
};

TEST_F(EmDataPage, TheNextAccessFollowsEveryChangeOfTheDataPage)
{
    const std::vector<Change> cases = {
        {"a CR3 load maps the data elsewhere", kPageA, kPageB, [this] { Paged(); },
         [this] {
             R().cr3 = NewPage();
             Map(kCode, kCode, GPTE_P | GPTE_RW);
             Map(kData, kPageB, GPTE_P | GPTE_RW);
             LinPhysCacheFlush(VCPU);   // as the load of CR3 does
         }},
        {"paging is turned off", kPageA, kData, [this] { Paged(); }, [this] { UsePaging(Paging::Off); }},
        // As a CR0 write the guest made under hardware-assisted execution
        // leaves it: nothing flushed on the way.
        {"paging comes on unannounced", kData, kPageA,
         [this] {
             Paged();
             R().cr0 &= ~(uint64_t)GUEST_CR0_PG;
             SetGuestPagingMode(VCPU);
         },
         [this] { R().cr0 |= GUEST_CR0_PG; }},
        {"the page cache gives the data's slot to another page", kData, kData, [this] { UsePaging(Paging::Off); },
         [this] {
             PhyPageCacheFlushVcpu(VCPU);
             Peek(kOther, 4);   // maps kOther into the first free slot
         }},
    };
    for (const std::vector<uint8_t>* code : {&kRead, &kWrite}) {
        const bool write = code == &kWrite;
        for (const Change& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (write ? ", a write" : ", a read"));
            c.setup();
            Poke(kCode, code->data(), (uint32_t)code->size());
            for (uint64_t page : {kData, kPageA, kPageB, kOther})
                Poke(page, (uint32_t)(page >> 12));
            env.Gpr(0) = kWritten;
            ASSERT_TRUE(Step());
            EXPECT_EQ((uint32_t)env.Gpr(0), write ? kWritten : (uint32_t)(c.first >> 12));
            c.change();
            Poke(c.first, (uint32_t)(c.first >> 12));
            ASSERT_TRUE(Step());
            if (write) {
                EXPECT_EQ(Peek<uint32_t>(c.second), kWritten);
                if (c.second != c.first) {
                    EXPECT_EQ(Peek<uint32_t>(c.first), (uint32_t)(c.first >> 12)) << "the page kept before";
                }
                EXPECT_EQ(Peek<uint32_t>(kOther), (uint32_t)(kOther >> 12));
            } else {
                EXPECT_EQ((uint32_t)env.Gpr(0), (uint32_t)(c.second >> 12));
            }
        }
    }
}

// A page that gains a handler after it was kept: both accesses go to the
// handler from then on.
TEST_F(EmDataPage, APageThatGainsAHandlerIsNoLongerCopiedDirectly)
{
    constexpr uint32_t kPage = (uint32_t)(kData >> 12);
    UsePaging(Paging::Off);
    for (const std::vector<uint8_t>* code : {&kRead, &kWrite}) {
        const bool write = code == &kWrite;
        SCOPED_TRACE(write ? "a write" : "a read");
        Poke(kCode, code->data(), (uint32_t)code->size());
        Poke(kData, (uint32_t)0x11223344);
        env.Gpr(0) = kWritten;
        ASSERT_TRUE(Step());
        PhyMemRegisterPageHandler(kPage, 0x7E57, 0, PHY_PAGE_NO_ACCESS | PHY_PAGE_WRITE_PROTECT, FixedPattern, 0,
                                  PHY_HANDLER_ARMED, 0, PAGE_SIZE);
        g_HandlerCalls = 0;
        env.Gpr(0) = 0x0BADF00D;
        ASSERT_TRUE(Step());
        EXPECT_EQ(g_HandlerCalls, 1u);
        if (!write) {
            EXPECT_EQ((uint32_t)env.Gpr(0), 0xC3C3C3C3u);
        }
        PhyMemUnregisterPageHandler(kPage, 0x7E57, 0, 0, PAGE_SIZE);
    }
}

// A data breakpoint armed after the page was kept: the next access copies
// nothing past the check, and it hits.
TEST_F(EmDataPage, ABreakpointArmedOnAKeptPageIsHit)
{
    UsePaging(Paging::Off);
    for (const std::vector<uint8_t>* code : {&kRead, &kWrite, &kAdd}) {
        SCOPED_TRACE(code == &kRead ? "a read" : code == &kWrite ? "a write" : "a read-modify-write");
        Poke(kCode, code->data(), (uint32_t)code->size());
        Poke(kData, (uint32_t)0x11223344);
        env.Gpr(0) = 1;
        ASSERT_TRUE(Step());
        // Breakpoint 0: read or write, the dword at kData, native.
        MonState.aGuestBreakPointInfo[0] = {3, 3, kData, kData, kData, 4};
        MonState.bIsGuestDRxNative[0] = 1;
        MonState.bIsAnyGuestDRxNative = 1;
        R().dr7 = 1u << 1;
        Cpu().uDebugFlags = 0;
        ASSERT_TRUE(Step());
        EXPECT_EQ(Cpu().uDebugFlags & 0xF, 0x1u);
        MonState.bIsAnyGuestDRxNative = 0;
        MonState.bIsGuestDRxNative[0] = 0;
        R().dr7 = 0;
    }
}

} // namespace
