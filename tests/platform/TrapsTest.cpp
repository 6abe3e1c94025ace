// Faults that the monitor does not handle keep their normal course.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include "Platform.h"

namespace {

TEST(Traps, AFaultOutsideAGuardedAccessCrashesAsUsual)
{
    Plat::InstallFaultHandler();
    auto* hole = static_cast<volatile int*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE((void*)hole, MAP_FAILED);
    EXPECT_DEATH(*hole = 1, "SEGV");
    munmap((void*)hole, 4096);
}

} // namespace
