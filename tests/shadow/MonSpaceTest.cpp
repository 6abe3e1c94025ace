// The monitor's own address spaces as a VCPU runs on them: MADs installed
// into contexts, the walks of the monitor's tables, the scratch window and
// the diagnostic dumps, and the shadow page cache's start-up.
#include <gtest/gtest.h>

#include <cstring>

#include "Core/Hvt/Hvt.h"
#include "Core/MonLinSpace.h"
#include "Core/Paging/PagingDump.h"
#include "Core/Paging/PagingMonitor.h"
#include "Core/Paging/ShadowTree.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Vcpu/VcpuState.h"
#include "shadow/ShadowFixture.h"
#include "support/LogCapture.h"
#include "support/MonFormat.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonParam.h"

using namespace Mon;

namespace {

class MonSpace : public ShadowFixture {
protected:
    void SetUp() override { StartShadow(); }
};

TEST_F(MonSpace, AMadIsInstalledOnceAndRemovedOnce)
{
    LogCapture cap;
    MAD* monitor = MonLayout.pMonitorMad;
    u64 at = monitor->uMappedAddr;
    MapMAD(Context(), monitor, at + 0x1000, 3, 6);
    EXPECT_TRUE(cap.Contains("[MapMAD] MAD ") && cap.Contains(" already mapped ")) << cap.Text();
    EXPECT_EQ(monitor->uMappedAddr, at);

    // A 2 MB MAD over the area's last chunk, installed and removed again.
    MAD* mad = MadCreate(0x200000, "TestMad", 1);
    u64 frame = HostPage(u32(NewGuestPage() >> 12));
    MadMapPages(mad, 0, &frame, 1, MAD_MAP_WRITABLE);
    u64 linear = MonBase() + MonLayout.Zone[0].uSize - 0x200000;
    MapMAD(Context(), mad, linear, 3, 6);
    EXPECT_EQ(ShadowWalk(linear, 0, false).page, frame);
    EXPECT_EQ(ShadowWalk(linear, 0, true).page, frame) << "both views";
    EXPECT_EQ(MonLayout.MappedMads.pPrev, &mad->Link) << "at the tail of the mapped list";
    UnmapMAD(Context(), mad, 3);
    EXPECT_FALSE(ShadowWalk(linear, 0, false).present);
    EXPECT_EQ(MonLayout.UnmappedMads.pPrev, &mad->Link);
    UnmapMAD(Context(), mad, 3);
    EXPECT_TRUE(cap.Contains("[UnmapMAD] MAD ") && cap.Contains(" had been unmapped"));
    MadDestroy(mad);
    g_pMonPagingOps->MapMad(monitor, Context(), at, 3);
}

TEST_F(MonSpace, TheWalksReadTheMonitorsOwnTables)
{
    // A frame page of the low zone, mapped everywhere, and made read-only
    // in this root's own MAD.
    MonLinSpaceMapPage(0, HostPage(u32(NewGuestPage() >> 12)), MAD_MAP_WRITABLE);
    MAD* low = Root()->pLowMad;
    ASSERT_NE(low, nullptr);
    MadSetWritable(low, 0, PAGE_SIZE, 0);
    u64 cr3 = ViewCr3(false);
    EXPECT_EQ(PagingMonitorTranslate(kLowZone, 1, cr3), 0u);
    EXPECT_EQ(PagingMonitorTranslate(kLowZone, 0, cr3), 1u);
    EXPECT_EQ(PagingMonitorTranslate(kLowZone + PAGE_SIZE, 0, cr3), 0u) << "not mapped";

    PagingMonitorWalkRecord w;
    EXPECT_EQ(PagingMonitorWalk(&w, MonBase(), 0), 1u) << "CR3 0 is the current one";
    EXPECT_EQ(w.uRoot, HwReadCr(3) & ~0xFFFull);
    EXPECT_EQ(w.uWalked, 4u);
    EXPECT_EQ(PagingMonitorWalk(&w, 0x700000000000, cr3), 0u);
    EXPECT_EQ(w.uWalked, 1u);
    char text[200];
    EXPECT_EQ(std::string(PagingMonitorFormatWalk(text, sizeof text, 0x700000000000, cr3)),
              TestHost::MonFormat("paging entries for la=0x%p, rpa=0x%llx: pml4(0xe0)=0x0", (void*)0x700000000000,
                                  (unsigned long long)cr3));
    std::string full = PagingMonitorFormatWalk(text, sizeof text, MonBase(), cr3);
    char small[80];
    std::string cut = PagingMonitorFormatWalk(small, sizeof small, MonBase(), cr3);
    EXPECT_EQ(full.compare(0, cut.size(), cut), 0);
    EXPECT_LT(cut.size(), sizeof small);
    EXPECT_EQ(full[cut.size()], ' ') << "ends after the last line that fitted: " << cut;
}

TEST_F(MonSpace, TheScratchWindowShowsTheLastPageMapped)
{
    u64 a = HostPage(u32(NewGuestPage() >> 12)), b = HostPage(u32(NewGuestPage() >> 12));
    std::memset(Plat::PhysMemPtr(a), 0xAA, 8);
    std::memset(Plat::PhysMemPtr(b), 0xBB, 8);
    u64 scratch = PagingMapTempPage(a);
    EXPECT_EQ(*(volatile u8*)scratch, 0xAA);
    EXPECT_EQ(PagingMapTempPage(b), scratch);
    EXPECT_EQ(*(volatile u8*)scratch, 0xBB);
}

// The lines a piece of monitor code logs.
template <typename Fn> std::string Logged(Fn fn)
{
    LogCapture cap;
    fn();
    return cap.Text();
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(MonSpace, TheDumpsSayWhereAnAddressLeads)
{
    // The monitor area taken out of the user view: the walk stops there.
    g_pMonPagingOps->MapMonitorArea(Context(), 0);
    std::string log = Logged([&] { PagingPrintShadowWalk(MonBase()); });
    EXPECT_TRUE(Has(log, "[pg] PXE idx="));
    EXPECT_TRUE(Has(log, "[pg] Next layer is not present (su=1,us=0)\n")) << log;
    g_pMonPagingOps->MapMonitorArea(Context(), 1);
    EXPECT_TRUE(ShadowWalk(MonBase()).present);
    log = Logged([&] { PagingPrintShadowWalk(MonBase()); });
    EXPECT_TRUE(Has(log, "[pg] PTE idx=000, ptbl={")) << log;

    char entry[80];
    EXPECT_STREQ(PagingFormatEntry(0x80000000012340E7ull, entry, sizeof entry),
                 TestHost::MonFormat("%.10I64x %s%s%s%s%s%s%s%s%s%s% .3x", 0x1234ull, "P ", "US ", "RW ", "", "",
                                     "A ", "D ", "PS ", "", "NX ", 0u)
                     .c_str());
    EXPECT_EQ(PagingFormatEntry(0x12340E7, entry, 8), nullptr) << "does not fit";

    // Paging off: the guest page, its range, its swap index and host page.
    Fault(0x123000, PF_ACCESS_WRITE);
    log = Logged([&] { PagingPrintLinearInfo(0x123456); });
    EXPECT_TRUE(Has(log, TestHost::MonFormat("linear %p -> phys 123..., range 10 100000-3fff000, swap 123..., real %llx.\n",
                                             (void*)0x123456, (unsigned long long)HostPage(0x123))))
        << log;
    log = Logged([&] { PagingPrintLinearInfo(0xF0000000); });
    EXPECT_TRUE(Has(log, " -> phys f0000..., no range.\n")) << log;

    log = Logged([&] { MonVAPrint(MonBase()); });
    EXPECT_TRUE(Has(log, TestHost::MonFormat("[MonVA] 0x%p belongs to mon_mad=(", (void*)MonBase())));
    EXPECT_TRUE(Has(log, " P SU RW ") && Has(log, "G ") && Has(log, "MonitorMad")) << log;
    log = Logged([&] { MonVAPrint(0x1000); });
    EXPECT_TRUE(Has(log, "[MonVA] unknown zone ") && Has(log, "[MonVA] no MAD for lin addr")) << log;
}

TEST_F(MonSpace, ThePagingCacheStartsWithOneRootPerVcpu)
{
    PagingCacheState& pc = MonState.PagingCache;
    ShadowTable* home = pc.Vcpu[0].pHomeRoot;
    EXPECT_EQ(pc.Vcpu[0].pCurrentRoot, home);
    EXPECT_EQ(home->uGuestAddr, SHADOW_NO_GUEST_TABLE);
    EXPECT_EQ(home->uModeKey, MODE_KEY_SOFTWARE);
    EXPECT_EQ(home->uLevel, 2u);
    EXPECT_TRUE(ListIsEmpty(&pc.Roots) && ListIsEmpty(&pc.Leaves));
    EXPECT_EQ(pc.auLiveTables[2], 0u) << "the initial roots are not counted";
    EXPECT_EQ(PagingCacheIsAvailable(), 1u);
}

// Hardware-assisted execution takes the MADs and the monitor's areas out of
// the view guest code runs on, and gives them back when it ends; the
// supervisor view, on which the monitor itself runs (this test included),
// keeps them throughout. The software mode's tables are freed both ways.
TEST_F(MonSpace, HardwareAssistedExecutionTakesTheMonitorOutOfTheGuestsView)
{
    Saved<VCPU_EXEC_FLAGS> exec{VcpuExecFlags[0]};
    // A back end with no operations: the roots' CR3s go nowhere.
    static const HVT_OPS kNoOps{};
    Saved<const HVT_OPS*> ops{g_HvtOps};
    g_HvtOps = &kNoOps;
    PagingCacheState& pc = MonState.PagingCache;
    const u64 pml4 = NewGuestPage(), data = NewGuestPage();
    MapLong(pml4, 0x400000, data | 7);
    // Both ways pin the guest CR3's page: one the test wrote, so that no
    // request goes to the host.
    Guest().cr3 = pml4;
    for (bool paging : {false, true}) {
        SCOPED_TRACE(paging ? "long mode" : "paging off");
        if (paging) {
            EnterLongMode(pml4);
            ASSERT_EQ(Access(0x400000, PF_ACCESS_WRITE), PF_RESULT_WAS_MAPPED);
            ASSERT_NE(pc.auLiveTables[1], 0u);
        }
        ASSERT_TRUE(ShadowWalk(MonBase()).present);

        VcpuExecFlags[0].uFlags = VcpuExecFlags[0].uFlags | VCPU_EXEC_VTX;
        PagingCacheUnmapModeMads(0);
        // Paging off, the guest runs on the home root.
        EXPECT_EQ(Root() == pc.Vcpu[0].pHomeRoot, !paging);
        EXPECT_EQ(Root()->uModeKey & MODE_KEY_SOFTWARE, paging ? 0u : MODE_KEY_SOFTWARE);
        EXPECT_EQ(pc.auLiveTables[1], 0u) << "the software mode's tables are gone";
        EXPECT_FALSE(ShadowWalk(MonBase()).present) << "the guest's view";
        EXPECT_TRUE(ShadowWalk(MonBase(), 0, false).present) << "the monitor's view";
        EXPECT_EQ(MonLayout.Zone[0].uVcpuMask & 1, 0u);
        EXPECT_EQ(MonLayout.Zone[1].uVcpuMask & 1, 0u);
        if (paging) {
            ASSERT_EQ(Access(0x400000, PF_ACCESS_WRITE), PF_RESULT_WAS_MAPPED);
            EXPECT_TRUE(ShadowAllows(0x400000, PF_ACCESS_WRITE));
        }

        VcpuExecFlags[0].uFlags = VcpuExecFlags[0].uFlags & ~VCPU_EXEC_VTX;
        PagingCacheMapModeMads(0);
        EXPECT_EQ(Root() == pc.Vcpu[0].pHomeRoot, !paging);
        EXPECT_NE(Root()->uModeKey & MODE_KEY_SOFTWARE, 0u);
        EXPECT_TRUE(ShadowWalk(MonBase()).present);
        EXPECT_TRUE(ShadowWalk(MonBase(), 0, false).present);
        EXPECT_NE(MonLayout.Zone[0].uVcpuMask & 1, 0u);
        EXPECT_NE(MonLayout.Zone[1].uVcpuMask & 1, 0u);
        EXPECT_EQ(pc.auLiveTables[1], 0u);
    }
}

class TwoVcpus : public ShadowFixture {};

TEST_F(TwoVcpus, EachVcpuHasARootAndAnAddressSpaceOfItsOwn)
{
    StartShadow(2);
    PagingCacheState& pc = MonState.PagingCache;
    EXPECT_NE(pc.Vcpu[0].pHomeRoot, pc.Vcpu[1].pHomeRoot);
    EXPECT_NE(Context(0), Context(1));
    // The monitor area is in both.
    EXPECT_EQ(ShadowWalk(MonBase(), 0).page, ShadowWalk(MonBase(), 1).page);
    EXPECT_TRUE(ShadowWalk(MonBase(), 1).present);
}

struct SchemeCase {
    i32 osType;
    const char* settings;
    u32 scheme;
};

class InvlpgScheme : public ShadowFixture, public ::testing::WithParamInterface<SchemeCase> {};

TEST_P(InvlpgScheme, FollowsTheGuestOsTypeUnlessSet)
{
    MonState.Param.iOsType = GetParam().osType;
    StartShadow(1, GetParam().settings);
    EXPECT_EQ(MonState.PagingCache.uInvlpgScheme, GetParam().scheme);
}

INSTANTIATE_TEST_SUITE_P(Cases, InvlpgScheme,
                         ::testing::Values(SchemeCase{0x80D, "", 2}, SchemeCase{0x808, "", 1},
                                           SchemeCase{0xB05, "", 0}, SchemeCase{0x80D, "kernel.paging.invlpg=1", 1}));

} // namespace
