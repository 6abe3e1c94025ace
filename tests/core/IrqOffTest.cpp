// Interrupts-off regions: the marker the host reads in the space-switcher
// page and the per-site accounting of the statistics dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/Diag/IrqOff.h"
#include "Core/MonitorStructures.h"
#include "Hw.h"
#include "support/LogCapture.h"
#include "support/Saved.h"

using namespace Mon;

namespace {

class IrqOff : public ::testing::Test {
protected:
    void SetUp() override
    {
        page_.assign(4096, 0x5A);
        g_apSpaceSwitcher[0] = page_.data();
        PreemptionStatsInit();
        HwIrqEnable();
    }
    void TearDown() override { PreemptionStatsInit(); }

    HyperswitchHeader* Header() { return reinterpret_cast<HyperswitchHeader*>(page_.data()); }
    const PreemptionSlot& Slot(u32 i) { return StatsPreemption[0].aSlots[i]; }

    Saved<u8*[MAX_VCPUS]> switchers_{g_apSpaceSwitcher};
    std::vector<u8> page_;
};

TEST_F(IrqOff, ARegionMarksItsSiteForTheHostAndCountsItsTime)
{
    IrqOffRegion r;
    IrqOffRegionBegin(&r, "SendApiRequest", 197);
    EXPECT_FALSE(HwIrqEnabled());
    EXPECT_EQ(Header()->iIrqOffLine, 197);
    EXPECT_STREQ(Header()->szIrqOffName, "SendApiRequest");
    IrqOffRegionEnd(&r);
    EXPECT_TRUE(HwIrqEnabled());
    EXPECT_EQ(Header()->iIrqOffLine, -197) << "the negated line of the region left last";
    EXPECT_STREQ(Slot(0).pszName, "SendApiRequest");
    EXPECT_EQ(Slot(0).iLine, 197);
    EXPECT_EQ(Slot(0).uCount, 1u);
}

TEST_F(IrqOff, ARegionBegunWithInterruptsOffDoesNothing)
{
    HwIrqDisable();
    IrqOffRegion r;
    IrqOffRegionBegin(&r, "Inner", 5);
    IrqOffRegionEnd(&r);
    EXPECT_FALSE(HwIrqEnabled());
    EXPECT_EQ(Slot(0).pszName, nullptr);
    EXPECT_EQ(page_[0xAA], 0x5A) << "the marker is not touched";
    HwIrqEnable();
}

TEST_F(IrqOff, LongNamesAreCutToTheFieldWithoutATerminator)
{
    const std::string name(70, 'n');
    IrqDisableTagged(name.c_str(), 12);
    EXPECT_EQ(std::string(Header()->szIrqOffName, 64), name.substr(0, 64));
    EXPECT_EQ(page_[0xAE + 64], 0x5A) << "nothing written past the field";
    IrqEnableTagged(name.c_str(), 12);
    EXPECT_EQ(Header()->iIrqOffLine, -12);
}

TEST_F(IrqOff, SitesAreTheirNamePointerAndLine)
{
    static const char a[] = "Finit";
    static const char b[] = "Finit";
    TestStatPreemption(0, a, 40, 10, 1, 10);
    TestStatPreemption(0, a, 40, 30, 1, 30);
    TestStatPreemption(0, a, 40, 20, 1, 20);
    TestStatPreemption(0, b, 40, 5, 1, 5);
    EXPECT_EQ(Slot(0).uCount, 3u);
    EXPECT_EQ(Slot(0).uTotalTicks, 60u);
    EXPECT_EQ(Slot(0).uMaxTicks, 30u);
    EXPECT_EQ(Slot(1).pszName, b) << "the same text at another address is another site";

    LogCapture log;
    for (i32 line = 100; line < 100 + (i32)PREEMPTION_SLOTS - 2; line++)
        TestStatPreemption(0, a, line, 1, 1, 1);
    EXPECT_EQ(log.Text(), "");
    TestStatPreemption(0, a, 1000, 1, 1, 1);
    EXPECT_EQ(log.Text(), "[TestStatPreemption] Out of array (50 elements)\n");
    TestStatPreemption(0, a, 40, 1, 1, 1);
    EXPECT_EQ(Slot(0).uCount, 4u) << "the first 50 keep counting";
}

} // namespace
