// The APIC page on the MMIO dispatcher: the guest's accesses reach the
// register file through the claim, and the page's trapping follows the
// protection mode the VT-x back end asks for, at the default base even when
// the guest moved the base MSR (the page never moves with it).
#include <gtest/gtest.h>

#include "Core/MonStateRecord.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Cpu-64/ApicRow.h"
#include "Emulation/Mmio.h"
#include "phymem/PhyMemFixture.h"
#include "support/TestLapic.h"
#include "Core/MonitorOpenState.h"

using namespace Mon;

namespace {

class LapicPage : public PhyMemFixture {
protected:
    void SetUp() override
    {
        Start({.platformFlags = PLATFORM_FLAG_X2APIC});
        MonState.SystemTimers = {};
        ListInit(&MonState.SystemTimers.TimerList);
        SpinLockInit(&MonState.SystemTimers.TimersLock, "&MonState.SystemTimers.TimersLock @ Core\\VirtTime:1745");
        MmioTableReset();
        APICInit();
    }
    void TearDown() override
    {
        TestLapic::Clear();
        PhyMemFixture::TearDown();
    }

    static u32 Read(u32 offset)
    {
        u32 v = 0;
        PhyMemRead(APIC_DEFAULT_BASE + offset, 4, &v);
        return v;
    }
};

TEST_F(LapicPage, TheClaimServesThePageAndItsTrappingFollowsTheMode)
{
    EXPECT_STREQ(MmioOwnerOf(APIC_DEFAULT_BASE + 0xFFF), APIC_OWNER);
    EXPECT_EQ(Read(0x30), 0x00050014u) << "the version register through the claim";
    u32 tpr = 0x40;
    PhyMemWrite(APIC_DEFAULT_BASE + 0x80, 4, &tpr);
    EXPECT_EQ(Read(0x80), 0x40u);
    EXPECT_EQ(PhyMemPageHasArmedHandler(APIC_PAGE), 1u);

    // The guest moves the base; the page stays where it is, and so does
    // the claim whose trapping the back end switches.
    ASSERT_EQ(APICWriteBaseMsr(0, 0xFED00000ull | APIC_BASE_ENABLE | APIC_BASE_BSP), 1u);
    APICSetMmioProtection(0, APIC_MMIO_VIRTUALIZED);
    EXPECT_EQ(PhyMemPageHasArmedHandler(APIC_PAGE), 0u) << "the guest's own accesses no longer trap";
    EXPECT_EQ(Read(0x30), 0x00050014u) << "the monitor's accesses still reach the registers";
    APICSetMmioProtection(0, APIC_MMIO_TRAPPED);
    EXPECT_EQ(PhyMemPageHasArmedHandler(APIC_PAGE), 1u);
}

} // namespace
