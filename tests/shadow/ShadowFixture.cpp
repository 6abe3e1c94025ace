/*
 * Backs a test guest's CR0, CR3 and CR4 with a static array and routes the register table's
 * accessors to it, so paging code that goes through the table sees what a test stored. StartShadow
 * must run first, since the other helpers work on the paging state and the current root it sets
 * up. Tests then build guest tables with MapLong, switch mode through EnterLongMode, and let
 * Access alternate between walking the shadow tables and calling the fault handler.
 */
#include "shadow/ShadowFixture.h"

#include <cstring>

#include "Core/MonLinSpace.h"
#include "Core/Paging/Paging.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Paging/ShadowTree.h"
#include "Core/Pool/Dmm.h"
#include "support/MonitorPaging.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Paging/PagingCacheState.h"

using namespace Mon;

// Static because the captureless lambdas in StartShadow have no fixture pointer; the contents
// therefore outlive a test and are reset at each start.
ShadowFixture::GuestCpu ShadowFixture::s_Cpu[MAX_VCPUS];

void ShadowFixture::StartShadow(uint32_t vcpus, const char* settings)
{
    PhyMemFixture::Guest g;
    g.vcpus = vcpus;
    g.settings = settings;
    g.physicalArea = true;
    Start(g);
    started_ = true;
    for (uint32_t v = 0; v < MAX_VCPUS; v++) {
        s_Cpu[v] = GuestCpu{};
        MonState.Emulate.Cpu[v].Efer = 0;
        MonState.Emulate.Cpu[v].uPrevCr3 = 0;
    }
    table_.GetCr0 = [](u32 v) { return s_Cpu[v].cr0; };
    table_.SetCr0 = [](u32 v, u64 x) { s_Cpu[v].cr0 = x; };
    table_.GetCr3 = [](u32 v) { return s_Cpu[v].cr3; };
    table_.SetCr3 = [](u32 v, u64 x) { s_Cpu[v].cr3 = x; };
    table_.GetCr4 = [](u32 v) { return s_Cpu[v].cr4; };
    table_.SetCr4 = [](u32 v, u64 x) { s_Cpu[v].cr4 = x; };
    g_pRegsVTable = &table_;

    MonParamData& p = MonState.Param;
    p.uPatParam = 0;
    p.uReRingComp = 0;
    p.uSmartAppAccel = 0;
    p.bReEnable = 0;
    TestHost::StartMonitorPaging(vcpus);
    EnterAddressSpace(0);
}

void ShadowFixture::TearDown()
{
    // VCPU threads may still be running on the shadow roots, so they must end before paging is
    // stopped.
    JoinVcpus();
    if (started_)
        TestHost::StopMonitorPaging();
    PhyMemFixture::TearDown();
}

void ShadowFixture::EnterAddressSpace(uint32_t v)
{
    ShadowTreeActivate(MonState.PagingCache.Vcpu[v].pCurrentRoot->pNodes);
}

void ShadowFixture::SetEfer(uint32_t v, uint64_t efer) { MonState.Emulate.Cpu[v].Efer = efer; }

void ShadowFixture::SwitchMode()
{
    PagingCacheLockAcquire("test");
    PagingCacheSwitchMode(GetCurrentVcpuNumber());
    PagingCacheLockRelease("test");
}

void ShadowFixture::LoadCr3(uint64_t cr3)
{
    uint32_t v = GetCurrentVcpuNumber();
    // The old CR3 has to be saved before the next line overwrites it.
    MonState.Emulate.Cpu[v].uPrevCr3 = s_Cpu[v].cr3;
    s_Cpu[v].cr3 = cr3;
    PagingCacheLoadCr3();
}

uint32_t ShadowFixture::Fault(uint64_t linear, uint32_t access, uint32_t* error, uint32_t* page)
{
    u64 guestPage = 0;
    u32 flags = 0;
    u32 r = PagingCacheHandleFault(linear, &guestPage, access, &flags);
    if (error)
        *error = flags;
    if (page)
        *page = (u32)guestPage;
    return r;
}

uint32_t ShadowFixture::Access(uint64_t linear, uint32_t access, uint32_t* error)
{
    // A handled fault is not taken as success: the tables are walked again, and only a walk that
    // allows the access returns PF_RESULT_WAS_MAPPED. Eight rounds bound a handler that never
    // makes progress. If the first walk succeeds, *error is left untouched.
    for (int i = 0; i < 8; i++) {
        if (ShadowAllows(linear, access))
            return PF_RESULT_WAS_MAPPED;
        uint32_t r = Fault(linear, access, error);
        if (r != PF_RESULT_SUCCESSFUL && r != PF_RESULT_WAS_MAPPED)
            return r;
    }
    ADD_FAILURE() << std::hex << "no resolution for " << linear << " access " << access;
    return ~0u;
}

uint64_t ShadowFixture::NewGuestPage()
{
    uint64_t physical = nextGuestPage_++ << PAGE_SHIFT;
    static const uint8_t zeros[PAGE_SIZE] = {};
    EXPECT_NE(PhyMemWrite(physical, PAGE_SIZE, zeros), 0u);
    return physical;
}

uint64_t ShadowFixture::NewGuestLargePage(uint64_t bytes)
{
    uint64_t pages = bytes >> PAGE_SHIFT;
    // Rounds up to the block's own size, which must be a power of two of at least one page. For 2
    // MB, pages is 512, so a next page of 0x1003 becomes 0x1200. Skipped pages are not handed out
    // later, and the block is not zeroed here.
    nextGuestPage_ = (nextGuestPage_ + pages - 1) & ~(pages - 1);
    uint64_t physical = nextGuestPage_ << PAGE_SHIFT;
    nextGuestPage_ += pages;
    return physical;
}

void ShadowFixture::WriteGuest(uint64_t physical, uint64_t value, uint32_t size)
{
    EXPECT_NE(PhyMemWrite(physical, size, &value), 0u);
}

uint64_t ShadowFixture::ReadGuest(uint64_t physical, uint32_t size)
{
    // Starting from zero makes a read shorter than 8 bytes come back zero-extended; size must not
    // exceed 8.
    uint64_t value = 0;
    PhyMemRead(physical, size, &value);
    return value;
}

uint64_t ShadowFixture::MapLong(uint64_t pml4, uint64_t linear, uint64_t leaf, uint64_t dirBits)
{
    uint64_t table = pml4 & ~0xFFFull;
    // Visits shifts 39, 30 and 21, leaving the leaf index at shift 12. For 0x7F0000000000 the
    // first index is 254, byte offset 0x7F0, and the rest are 0.
    for (uint32_t shift = 39; shift > 12; shift -= 9) {
        uint64_t at = table + ((linear >> shift) & 511) * 8;
        uint64_t e = ReadGuest(at, 8);
        // A present entry is reused with its own bits, so dirBits affects only new tables and
        // needs bit 0 set for later calls to find them.
        if (!(e & 1)) {
            e = NewGuestPage() | dirBits;
            WriteGuest(at, e, 8);
        }
        table = e & 0x000FFFFFFFFFF000ull;
    }
    uint64_t at = table + ((linear >> 12) & 511) * 8;
    WriteGuest(at, leaf, 8);
    return at;
}

void ShadowFixture::EnterLongMode(uint64_t pml4, bool wp)
{
    uint32_t v = GetCurrentVcpuNumber();
    s_Cpu[v].cr0 = 1 | GUEST_CR0_PG | (wp ? GUEST_CR0_WP : 0);
    s_Cpu[v].cr4 = GUEST_CR4_PAE;
    s_Cpu[v].cr3 = pml4;
    SetEfer(v, GUEST_EFER_LME | GUEST_EFER_LMA);
    // The switch is passed only the VCPU number, so registers and EFER must be in place
    // beforehand.
    SwitchMode();
}

uint64_t ShadowFixture::HostPage(uint32_t guestPage)
{
    return PhyMemGetHostPageChecked(guestPage, 0, PHY_HOST_PAGE_MAY_FAIL);
}

MonitorContext* ShadowFixture::Context(uint32_t v) { return ShadowTreeContext(Root(v)->pNodes); }

uint64_t ShadowFixture::ViewCr3(bool user, uint32_t v)
{
    MonitorContext* c = Context(v);
    return DmmCheckPage(user ? c->pUserPage : c->pSupPage) << PAGE_SHIFT;
}

Plat::MmuWalk ShadowFixture::ShadowWalk(uint64_t linear, uint32_t v, bool user)
{
    return Plat::MmuWalkTables(ViewCr3(user, v), linear);
}

bool ShadowFixture::ShadowAllows(uint64_t linear, uint32_t access, uint32_t v)
{
    // Walks the user view even for supervisor accesses.
    Plat::MmuWalk w = ShadowWalk(linear, v);
    if (!w.present)
        return false;
    if ((access & PF_ACCESS_WRITE) && !(w.rights & Plat::MMU_WRITABLE))
        return false;
    return !(access & PF_ACCESS_USER) || (w.rights & Plat::MMU_USER);
}
