// The stand-in's interrupt delivery: at the 0 to 1 transition of the
// interrupt flag and at PAUSE and HLT while it is set, never while clear.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "HaltStop.h"
#include "Hw.h"
#include "Platform.h"

using namespace Mon;

namespace {

std::vector<int> g_Delivered;
std::vector<bool> g_FlagInHandler;
thread_local int t_Stops;

void Record(u8 vector)
{
    g_Delivered.push_back(vector);
    g_FlagInHandler.push_back(HwIrqEnabled());
}

class Interrupts : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Delivered.clear();
        g_FlagInHandler.clear();
        Plat::SetInterruptHandler(Record);
        cpu_ = Plat::CurrentCpuId();
    }
    void TearDown() override
    {
        HwIrqEnable();
        Plat::SetInterruptHandler(nullptr);
    }
    u32 cpu_ = 0;
};

TEST_F(Interrupts, HeldWhileDisabledAndDeliveredWhenEnabled)
{
    HwIrqDisable();
    ASSERT_TRUE(Plat::PostInterrupt(cpu_, 0x30));
    HwPause();
    // A halt with the flag clear stops the processor: a stop handler that
    // returns lets the test go on.
    t_Stops = 0;
    Plat::SetStopHandler([] { t_Stops++; });
    HwHalt();
    Plat::SetStopHandler(nullptr);
    EXPECT_EQ(t_Stops, 1);
    EXPECT_TRUE(g_Delivered.empty());

    HwIrqEnable();
    EXPECT_EQ(g_Delivered, std::vector<int>{0x30});
    EXPECT_EQ(g_FlagInHandler, std::vector<bool>{false});
    EXPECT_TRUE(HwIrqEnabled());

    // Enabling again is no transition.
    Plat::PostInterrupt(cpu_, 0x31);
    HwIrqEnable();
    EXPECT_EQ(g_Delivered.size(), 1u);
    HwPause();
    EXPECT_EQ(g_Delivered, (std::vector<int>{0x30, 0x31}));
}

TEST_F(Interrupts, RestoreDeliversOnlyWhenItSetsTheFlag)
{
    u64 flags = HwIrqSave();
    Plat::PostInterrupt(cpu_, 0x41);
    HwIrqRestore(0);
    EXPECT_TRUE(g_Delivered.empty());
    HwIrqRestore(flags);
    EXPECT_EQ(g_Delivered, std::vector<int>{0x41});
}

TEST_F(Interrupts, HighestFirstAndCoalesced)
{
    HwIrqDisable();
    for (u8 v : {0x20, 0xF0, 0x20, 0x81, 0x40})
        Plat::PostInterrupt(cpu_, v);
    HwIrqEnable();
    EXPECT_EQ(g_Delivered, (std::vector<int>{0xF0, 0x81, 0x40, 0x20}));
}

TEST_F(Interrupts, AnotherThreadWakesAHalt)
{
    std::atomic<bool> started{false};
    std::thread poster([&] {
        while (!started)
            std::this_thread::yield();
        Plat::PostInterrupt(cpu_, 0x55);
    });
    started = true;
    for (int i = 0; i < 1000 && g_Delivered.empty(); i++)
        HwHalt();
    poster.join();
    EXPECT_EQ(g_Delivered, std::vector<int>{0x55});
    EXPECT_FALSE(Plat::PostInterrupt(0xFFFFFF, 0x55));
}

// A host that blocks a VCPU's thread: a kick ends the wait once, even one
// sent before it; a pending vector ends every wait until it is taken.
TEST_F(Interrupts, AHostWaitEndsOnAKickOrAPendingVector)
{
    HwIrqDisable();
    EXPECT_FALSE(Plat::WaitForInterrupt(1000));
    ASSERT_TRUE(Plat::KickCpu(cpu_));
    EXPECT_TRUE(Plat::WaitForInterrupt(10000000));
    EXPECT_FALSE(Plat::WaitForInterrupt(1000));

    std::thread kicker([this] { Plat::KickCpu(cpu_); });
    EXPECT_TRUE(Plat::WaitForInterrupt(10000000));
    kicker.join();

    Plat::PostInterrupt(cpu_, 0x40);
    EXPECT_TRUE(Plat::InterruptPending());
    EXPECT_TRUE(Plat::WaitForInterrupt(10000000));
    EXPECT_TRUE(Plat::WaitForInterrupt(10000000));
    HwIrqEnable();
    EXPECT_FALSE(Plat::InterruptPending());
    EXPECT_EQ(g_Delivered, std::vector<int>{0x40});
    EXPECT_FALSE(Plat::KickCpu(0xFFFFFF));
}

} // namespace
