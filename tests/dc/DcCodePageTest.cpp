// The decoder keeps the guest page its last fetch read and takes the next
// fetch from it directly. Whatever changes which bytes a linear address
// fetches without a flush of the VCPU's translations must drop that page on
// every VCPU: the A20 gate, and a page handler that starts claiming reads.
#include <gtest/gtest.h>

#include <cstdint>

#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonitorMiscState.h"
#include "Core/Paging/PagingCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "support/GuestMachine.h"
#include "support/Saved.h"

using namespace Mon;

namespace {

constexpr uint8_t kMovAl1[] = {0xB0, 0x01}, kMovAl2[] = {0xB0, 0x02};

class DcCodePage : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        UsePaging(Paging::Off);
        env.SetMode(DcTest::Mode::Real);
        for (uint32_t seg : {SEG_DS, SEG_ES, SEG_SS, SEG_FS, SEG_GS})
            env.SetSegment(seg, 0, 0, 0xFFFF);
        // An empty shadow cache for the flush an A20 change makes.
        PagingCacheState& pc = MonState.PagingCache;
        for (ListLink* list : {&pc.Roots, &pc.Directories, &pc.Leaves, &pc.Release})
            ListInit(list);
    }

    Saved<PagingCacheState> pagingCache_{MonState.PagingCache};
    Saved<MonSystemState> system_{MonState.System};

    // Runs the instruction at CS:IP and returns AL.
    uint8_t RunAt(uint16_t cs, uint16_t ip)
    {
        env.SetSegment(SEG_CS, cs, (uint64_t)cs << 4, 0xFFFF);
        R().rip = ip;
        env.Gpr(0) = 0;
        EXPECT_FALSE(Catch([] { EmulateInstruction(EMULATE_REASON_RESTART, 0); }).raised);
        return (uint8_t)env.Gpr(0);
    }
};

TEST_F(DcCodePage, TurningA20OffFetchesFromTheWrappedAddress)
{
    // FFFF:0010 is linear 0x100000, which wraps to 0 with A20 off.
    Poke(0x100000, kMovAl1, sizeof kMovAl1);
    Poke(0x000000, kMovAl2, sizeof kMovAl2);
    SetLineA20(1);
    EXPECT_EQ(RunAt(0xFFFF, 0x10), 1);
    EXPECT_EQ(RunAt(0xFFFF, 0x10), 1) << "from the kept page";
    SetLineA20(0);
    EXPECT_EQ(RunAt(0xFFFF, 0x10), 2);
    SetLineA20(1);
    EXPECT_EQ(RunAt(0xFFFF, 0x10), 1);
}

u32 FetchFromTheHandler(u32, u32 offset, void* data, u32 length, u32, void*)
{
    // Every byte of the page reads as "mov al, 7".
    uint8_t* bytes = (uint8_t*)data;
    for (u32 i = 0; i < length; i++)
        bytes[i] = (offset + i) % 2 ? 0x07 : 0xB0;
    return 0;
}

TEST_F(DcCodePage, AHandlerRegisteredOnTheCodePageSeesTheNextFetch)
{
    constexpr u32 kPage = 0x20;
    Poke((uint64_t)kPage << 12, kMovAl1, sizeof kMovAl1);
    EXPECT_EQ(RunAt(kPage << 8, 0), 1);
    EXPECT_EQ(RunAt(kPage << 8, 0), 1) << "from the kept page";
    ASSERT_NE(PhyMemRegisterPageHandler(kPage, IOMEM_TYPE_DESCR_TABLE, 1, PHY_PAGE_NO_ACCESS, FetchFromTheHandler, 0,
                                        PHY_HANDLER_ARMED, 0, 0x1000),
              nullptr);
    EXPECT_EQ(RunAt(kPage << 8, 0), 7);
    PhyMemUnregisterPageHandler(kPage, IOMEM_TYPE_DESCR_TABLE, 1, 0, 0x1000);
    EXPECT_EQ(RunAt(kPage << 8, 0), 1);
}

} // namespace
