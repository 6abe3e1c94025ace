// Page migration: the host lists swap pages, the monitor write-protects
// their guest mappings and marks them in the bitmap, and a write clears
// the mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Diag.h"
#include "Core/Migrate.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Diag/TestStat.h"
#include "phymem/PhyMemFixture.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

class MigrateT : public PhyMemFixture {
protected:
    u32 Continued()
    {
        auto apis = Apis();
        return u32(std::count(apis.begin(), apis.end(), API_CONTINUE_PAGES_MIGRATION));
    }
};

TEST_F(MigrateT, ListedPagesAreProtectedUntilWritten)
{
    Start({});
    const u32 value = 0x5A5A5A5A;
    ASSERT_EQ(PhyMemWrite(0x2000000, 4, &value), 1u);
    u32 protectedBefore = TestStatMigrationProtected();

    worker_->StartMigration({0x2000, 0x2001, 0x2000});
    AsyncEventDispatch();
    EXPECT_EQ(AsyncEvents() & ASYNC_EVENT_MIGRATE_PAGES, 0u);
    EXPECT_EQ(worker_->MigrationsContinued(), 1u);
    EXPECT_EQ(TestStatMigrationProtected(), protectedBefore + 3);
    EXPECT_EQ(PageInfo(0x2000).uFlags & PHY_PAGE_PROTECT_MASK, PHY_PAGE_WP_MASK);
    EXPECT_TRUE(worker_->MigrationUnwritten(0x2000)) << "protected twice, still set";
    EXPECT_TRUE(worker_->MigrationUnwritten(0x2001)) << "present or not";
    EXPECT_FALSE(worker_->MigrationUnwritten(0x2002));

    // A write clears the mark and the protection; reads leave both.
    u32 read;
    PhyMemRead(0x2001000, 4, &read);
    EXPECT_TRUE(worker_->MigrationUnwritten(0x2001));
    ASSERT_EQ(PhyMemWrite(0x2000004, 4, &value), 1u);
    EXPECT_FALSE(worker_->MigrationUnwritten(0x2000));
    EXPECT_EQ(PageInfo(0x2000).uFlags & PHY_PAGE_PROTECT_MASK, 0u);
    EXPECT_TRUE(worker_->MigrationUnwritten(0x2001));
}

TEST_F(MigrateT, TheListEndsAtItsTerminatorOrAfter512Entries)
{
    Start({.extraPages = 0x100});
    Saved<i32> level{g_LogLevel};
    g_LogLevel = 3;
    LogCapture cap;
    // An empty list protects nothing and the host still hears back.
    MigratePages();
    EXPECT_EQ(Continued(), 1u);
    EXPECT_TRUE(cap.Contains("[MigratePages] Got request\n"));
    EXPECT_TRUE(cap.Contains("[MigratePages] Processed request\n"));
    EXPECT_TRUE(TestHost::FilledWith(MigrateBitmap(), 0, (0x4100 + 7) / 8));

    for (u32 k = 0; k < MIGRATE_LIST_ENTRIES; k++)
        MigrateList()[k] = 0x1000 + k;
    MigratePages();
    EXPECT_EQ(Continued(), 2u);
    EXPECT_TRUE(Bit(MigrateBitmap(), 0x1000) && Bit(MigrateBitmap(), 0x11FF));
    EXPECT_FALSE(Bit(MigrateBitmap(), 0x1200));

    // A video page that no guest page shows is only counted.
    u32 before = TestStatMigrationProtected();
    MigrateList()[0] = 0x4000;
    MigrateList()[1] = MIGRATE_LIST_END;
    MigratePages();
    EXPECT_EQ(TestStatMigrationProtected(), before + 1);
    EXPECT_FALSE(Bit(MigrateBitmap(), 0x4000));

    // A new range starts without protected pages: exactly its swap span.
    for (u32 w = 0x4000 / 32; w < 0x4100 / 32; w++)
        MigrateBitmap()[w] = ~0u;
    PhyMemCreateSwapBackedRange(0xE0000, 0x10, PHY_MEM_TYPE_VIDEO, 0x4000);
    EXPECT_FALSE(Bit(MigrateBitmap(), 0x4000) || Bit(MigrateBitmap(), 0x400F));
    EXPECT_TRUE(Bit(MigrateBitmap(), 0x4010));
}

TEST_F(MigrateT, ExtraPagesBeyond64KCannotBeMigrated)
{
    Start({.ramPages = 0x1000, .extraPages = 0x10001});
    MigrateList()[0] = 0x1000;
    EXPECT_EQ(TestHost::RunCatchingAbort([] { MigratePages(); }).message, "PANIC66@6 0x1000");
}

} // namespace
