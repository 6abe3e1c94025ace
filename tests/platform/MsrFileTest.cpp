// The simulated processor's MSR file: each thread's own, seeded with the
// host's values, every MSR keeping what was last written to it.
#include <gtest/gtest.h>

#include <thread>

#include "Platform.h"

namespace {

using Plat::u32;
using Plat::u64;

// The MSRs a world switch moves (SYSENTER, STAR and its kin, EFER, the
// host save area) and two others, written with values the processor
// takes: each reads back its own after all were written, and another
// thread's file is untouched by them.
TEST(MsrFile, EachMsrKeepsItsOwnValueInItsThreadsFile)
{
    std::thread([] {
        Plat::ResetMsrFile();
        const u32 msrs[] = {0x174,      0x175,      0x176,      0xC0000080, 0xC0000081, 0xC0000082,
                            0xC0000083, 0xC0000084, 0xC0010117, 0xC0000103, 0x1D9};
        auto value = [](u32 i) { return i == 3 ? u64{0x501} : i == 9 ? u64{0x2A} : 0xFFFF800000001000 + 0x10 * i; };
        for (u32 i = 0; i < std::size(msrs); i++)
            Plat::WriteMsr(msrs[i], value(i));
        for (u32 i = 0; i < std::size(msrs); i++)
            EXPECT_EQ(Plat::ReadMsr(msrs[i]), value(i)) << std::hex << msrs[i];

        std::thread([] {
            Plat::ResetMsrFile();
            EXPECT_EQ(Plat::ReadMsr(0xC0000082), Plat::HostMsrSeed(0xC0000082)) << "LSTAR as the host set it";
            EXPECT_EQ(Plat::ReadMsr(0xC0000080), Plat::HostMsrSeed(0xC0000080));
            EXPECT_EQ(Plat::ReadMsr(0xC0010117), 0u);
            EXPECT_EQ(Plat::ReadMsr(0x1D9), 0u);
        }).join();

        Plat::ResetMsrFile();
        EXPECT_EQ(Plat::ReadMsr(0x176), Plat::HostMsrSeed(0x176)) << "a reset seeds the file again";
        EXPECT_EQ(Plat::ReadMsr(0x1D9), 0u);
    }).join();
}

} // namespace
