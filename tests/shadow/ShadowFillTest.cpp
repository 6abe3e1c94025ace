#include <gtest/gtest.h>

#include "shadow/ShadowFixture.h"

using namespace Mon;

namespace {

constexpr u64 P = 1, RW = 2, US = 4, A = 0x20, D = 0x40, PS = 0x80;
constexpr u64 CR0_PE = 1;

class ShadowFill : public ShadowFixture {
protected:
    // Long-mode guest tables with one 4 KB page at linear.
    u64 LongTables(u64 linear, u64 page, u64 leafBits, u64 dirBits = P | RW | US)
    {
        u64 pml4 = NewGuestPage(), pdpt = NewGuestPage(), pd = NewGuestPage(), pt = NewGuestPage();
        WriteGuest(pml4 + ((linear >> 39) & 511) * 8, pdpt | dirBits, 8);
        WriteGuest(pdpt + ((linear >> 30) & 511) * 8, pd | dirBits, 8);
        WriteGuest(pd + ((linear >> 21) & 511) * 8, pt | dirBits, 8);
        WriteGuest(pt + ((linear >> 12) & 511) * 8, page | leafBits, 8);
        ptes_ = pt + ((linear >> 12) & 511) * 8;
        return pml4;
    }
    void LongMode(u64 cr3)
    {
        Guest().cr0 = CR0_PE | GUEST_CR0_PG | GUEST_CR0_WP;
        Guest().cr4 = GUEST_CR4_PAE;
        Guest().cr3 = cr3;
        SetEfer(0, GUEST_EFER_LME | GUEST_EFER_LMA);
        SwitchMode();
    }
    u64 ptes_ = 0;
};

TEST_F(ShadowFill, AReadMapsACleanPageReadOnlyAndTheFirstWriteSetsDirty)
{
    StartShadow();
    constexpr u64 L = 0x7F1234567000;
    u64 data = NewGuestPage();
    LongMode(LongTables(L, data, P | RW | US));
    u32 page = 0;
    EXPECT_EQ(Fault(L, 0, nullptr, &page), PF_RESULT_SUCCESSFUL);
    EXPECT_EQ(page, data >> 12);
    Plat::MmuWalk w = ShadowWalk(L);
    ASSERT_TRUE(w.present);
    EXPECT_EQ(w.page, HostPage(u32(data >> 12)));
    EXPECT_FALSE(w.rights & Plat::MMU_WRITABLE) << "clean: read-only";
    EXPECT_EQ(ReadGuest(ptes_, 8), data | P | RW | US | A);

    EXPECT_EQ(Fault(L, PF_ACCESS_WRITE), PF_RESULT_SUCCESSFUL);
    EXPECT_EQ(ReadGuest(ptes_, 8), data | P | RW | US | A | D);
    EXPECT_TRUE(ShadowWalk(L).rights & Plat::MMU_WRITABLE);
    EXPECT_EQ(Fault(L, 0), PF_RESULT_WAS_MAPPED) << "the entry allows it already";
}

} // namespace
