// The monitor buffer registry, outside host calls: the host's side is
// played by the test registry and the memory host of support/BufferHost.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/HostRet.h"
#include "Core/MonLinSpace.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/HostCpuState.h"
#include "Hw.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/MonFormat.h"
#include "support/Saved.h"
#include "support/TestHost.h"

using namespace Mon;
using TestHost::MemoryHost;

namespace {

// Builds the line the monitor's own log prints for an entry. The fields are read when this runs,
// so a test calls it once the entry is in the state the log line was written in; an entry changed
// afterwards would no longer match.
std::string Text(const MonBufEntry* e)
{
    return TestHost::MonFormat("Buf(%u,%s,%u). sz(%u,%u), addr(%llx,%llx,%llx) desc=%llx flg=%x", e->uType,
                               MonBufTypeName(e->uType), e->uIndex, e->uSize, e->uReserve, e->uMonAddr,
                               e->uHostAppAddr, e->uHostKernelAddr, e->uLockDesc, e->uFlags);
}

// Counts matches that do not overlap, since the search resumes after the whole match. `what` must
// not be empty: the position would then never advance and the loop would not end.
size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

TEST(MonBufNames, EveryTypeHasItsName)
{
    // The unknown cases include 101 and 610, right beside the named types 102 and 609, so a lookup
    // that is off by one at either place shows up here.
    struct Case {
        u32 type;
        const char* name;
    } cases[] = {{102, "MON_ABORT_BUFFER"},      {137, "DYN_MON_MEMORY"},
                 {523, "MAP_BRIGHT_SUNNY"},      {609, "MONEVENT_SHAREDINFO_BUFFER"},
                 {10000, "STATS_PER_CPU_MEMORY"}, {101, "unknown memory type"},
                 {610, "unknown memory type"},    {0xFFFFFFFE, "unknown memory type"}};
    for (const Case& c : cases)
        EXPECT_STREQ(MonBufTypeName(c.type), c.name) << c.type;
    // Counts the named types over the whole range 0 to 10000, both ends included. Giving a name to
    // another type in that range changes the total, so 73 has to be raised with it.
    u32 named = 0;
    for (u32 t = 0; t <= 10000; t++)
        named += std::strcmp(MonBufTypeName(t), "unknown memory type") != 0;
    EXPECT_EQ(named, 73u);
}

// The host maps the temporary page-index buffer of init at its fixed
// address, here in the test process.
class TempIndexBuffer {
public:
    // MAP_FIXED_NOREPLACE makes mmap fail when something already occupies the range, where plain
    // MAP_FIXED would silently replace that mapping in the test process.
    TempIndexBuffer()
        : m_p(mmap((void*)MONBUF_TEMP_PHY_IDX_ADDR, SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0))
    {
    }
    ~TempIndexBuffer()
    {
        if (Mapped())
            munmap(m_p, SIZE);
    }
    // Comparing with the wanted address covers a failed mmap too, because MAP_FAILED is a
    // different value. A test has to ask this before use and skip itself when the answer is false.
    bool Mapped() const { return m_p == (void*)MONBUF_TEMP_PHY_IDX_ADDR; }

private:
    // Room for 8192 page indices of eight bytes; the tests that use the buffer need three and
    // five.
    static constexpr size_t SIZE = 0x10000;
    void* m_p;
};

// Building a BufferRegistry makes it the one MonBufRegister fills, so a test that declares its own
// registry leaves registry_ behind from that point on. Members are destroyed in reverse order, so
// the Saved ones, declared first, go last, after the test registry, host and area.
class MonBufT : public ::testing::Test {
protected:
    // A buffer laid out in the test's monitor area at `offset`, as the
    // layout and the host would leave it.
    MonBufEntry* Laid(u32 type, u32 size, u32 reserve, u32 flags, u64 offset)
    {
        MonBufRegister(type, 1, size, reserve, flags, nullptr, 0);
        // The new entry is taken to be the last one, which holds only if the registration
        // succeeded. The registry must have a free place, otherwise this would pick up an older
        // entry.
        MonBufEntry* e = &MonBufEntries(g_pMonBufRegistry)[g_pMonBufRegistry->uCount - 1];
        // The address lies in real memory of the test process. The same `offset` therefore serves
        // twice: added to area_.Base() it reaches the bytes, and given to MadGetPte it reaches the
        // page's table entry.
        e->uMonAddr = (uptr)area_.Base() + offset;
        return e;
    }
    void TearDown() override { HwIrqEnable(); }   // an abort leaves with interrupts off

    LogCapture cap_;
    Saved<MonSmpData> smp_{MonState.SmpData};
    Saved<MonParamData> param_{MonState.Param};
    Saved<MonBufPointers> pointers_{g_MonBufPtrs};
    Saved<HypmonData*> hypmon_{MonState.pHypmonData};
    TestHost::BufferRegistry registry_{1024};
    MemoryHost host_;
    TestHost::MonitorArea area_;
};

TEST_F(MonBufT, TheHostsCapacityMakesTheRegistry)
{
    // A registry with capacity 0 stands for a host that offered no room; init has to refuse it
    // before it declares anything.
    TestHost::BufferRegistry none(0);
    MonState.Param.uMmShAddr = (uptr)none.Get();
    EXPECT_EQ(MonBufInit(), -1);
    EXPECT_TRUE(cap_.Contains("Failed to init mmsh\n"));
    TestHost::BufferRegistry shared(1024);
    MonState.Param.uMmShAddr = (uptr)shared.Get();
    MonState.SmpData.uVcpuCount = 1;
    EXPECT_EQ(MonBufInit(), 0);
    EXPECT_EQ(g_pMonBufRegistry, shared.Get());
    EXPECT_EQ(shared.Entries()[0].uType, MON_ABORT_BUFFER) << "the declarations follow";

    // The vector gives 4096 zeroed bytes with the alignment of a u64. The zeros matter, as they
    // are what makes the header count as not yet set up.
    std::vector<u64> area(4096 / 8);
    auto* r = reinterpret_cast<MonBufRegistry*>(area.data());
    EXPECT_EQ(MonBufRegistryInit(r, 4095), 0u);
    EXPECT_EQ(MonBufRegistryInit(r, 4096), 63u);
    r->uCount = 5;
    // The claimed size of 1 MB is far above the 4096 bytes really there. Were the capacity
    // computed again, later entries could be placed past the end of the vector.
    EXPECT_EQ(MonBufRegistryInit(r, 1 << 20), 63u) << "a set-up header stays";
    EXPECT_EQ(r->uCount, 5u);
}

TEST_F(MonBufT, RegistrationWithinTheCapacity)
{
    TestHost::BufferRegistry small(5);
    u64 pages[6];
    // Six page slots are shared out two per buffer, as 7936 bytes need two pages. Entries 0, 1 and
    // 2 therefore point at pages[0], pages[2] and pages[4].
    MonBufRegister(SYSSEG3_MEMORY, 3, 7936, 0, 0x3E20, pages, 2);
    ASSERT_EQ(small.Get()->uCount, 3u);
    for (u16 i = 0; i < 3; i++) {
        const MonBufEntry& e = small.Entries()[i];
        EXPECT_EQ(e.uType, SYSSEG3_MEMORY);
        EXPECT_EQ(e.iPart, 0);
        EXPECT_EQ(e.uIndex, i);
        EXPECT_EQ(e.uSize, 7936u);
        EXPECT_EQ(e.uFlags, 0x3E20u);
        EXPECT_EQ(e.uPhyPagesAddr, (uptr)&pages[2 * i]);
    }
    // Three entries are in use, so three more would make six in a registry of five. The request is
    // refused as a whole; the next one, for two, fills the registry exactly.
    MonBufRegister(DEBUGGER_BUFFER, 3, 8192, 0, 0x3E01, nullptr, 0);
    EXPECT_TRUE(cap_.Contains("Failed to register DEBUGGER_BUFFER\n"));
    EXPECT_EQ(small.Get()->uCount, 3u) << "nothing registered";
    MonBufRegister(DEBUGGER_BUFFER, 2, 8192, 0, 0x3E01, nullptr, 0);
    EXPECT_EQ(small.Get()->uCount, 5u);

    // A count the host left above the capacity: walks stop at the capacity.
    small.Get()->uCount = 7;
    // The log may already hold dumped entries from earlier steps, so only the difference across
    // this dump is compared.
    size_t before = Occurrences(cap_.Text(), "Buf {Buf(");
    MonBufDumpBuffers();
    EXPECT_EQ(Occurrences(cap_.Text(), "Buf {Buf(") - before, 5u);

    small.Get()->uCount = 0;
    // Four page indices cover 16384 bytes, one byte less than the reserve of 16385, and
    // registration aborts. The size of 8192 alone would need just two, so it is the reserve that
    // has to be covered. The count was set to 0 first so that a full registry cannot be the cause.
    auto r = TestHost::RunCatchingAbort([&] { MonBufRegister(NPT_PAGETABLE, 1, 8192, 16385, 0xBE01, pages, 4); });
    EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@317.88(%u,%u,%u,%u)", 4u, 8192u, 16385u, 522u));
}

TEST_F(MonBufT, LookupsThatMissSayWhat)
{
    EXPECT_EQ(MonBufFindEntry(VGA_MEMORY, 2), nullptr);
    EXPECT_TRUE(cap_.Contains("Failed to get 104(VGA_MEMORY), 2\n[MonBufDumpBuffers]\tMonitor buffers dump\nBuf {"));

    EXPECT_EQ(MonBufGetAddr(SOUND_BUFF_MEMORY, 0), nullptr);
    // Empty braces mean there is no such entry at all. Further down the entry exists but has no
    // address yet, and the same message then carries the entry's text.
    EXPECT_TRUE(cap_.Contains("GetAddr for unitialized buffer SOUND_BUFF_MEMORY,0 {}\n"));

    // Registration leaves uMonAddr at 0 and the layout fills it in, so the entry can be found
    // while its address still comes back as null.
    MonBufRegister(PRFL_MEMORY, 1, 1061312, 0, 0x3E01, nullptr, 0);
    MonBufEntry* e = MonBufFindEntry(PRFL_MEMORY, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(MonBufGetAddr(PRFL_MEMORY, 0), nullptr);
    EXPECT_TRUE(cap_.Contains("GetAddr for unitialized buffer PRFL_MEMORY,0 {" + Text(e) + "}\n"));
}

TEST_F(MonBufT, LayoutGivesLaidOutBuffersTheirPlacesAndCountsTheirPages)
{
    TestHost::BufferRegistry fresh(16);
    MonBufRegister(SARE_DATA_BUF, 1, 5000, 0, 0x808, nullptr, 0);
    MonBufRegister(DEBUGGER_BUFFER, 1, 4096, 0, 0x800, nullptr, 0);
    MonBufRegister(CPU_STATE_BUF, 1, 6144, 0, 0x3005, nullptr, 0);   // not laid out
    MonBufRegister(WS_BITMAP_BUF, 1, 8192, 16384, 0x8800, nullptr, 0);
    // From 0x20000, the 5000 byte buffer takes two pages and a guard page, up to 0x23000. The next
    // takes one page, up to 0x24000. CPU_STATE_BUF lacks flag 0x800 and takes nothing, and the
    // reserve of 16384 takes four pages, which ends the layout at 0x28000.
    u64 offset = 0x20000;
    MonBufLayout(&offset, 0x7F0000000000);
    MonBufEntry* e = fresh.Entries();
    EXPECT_EQ(e[0].uMonAddr, 0x7F0000020000u);
    EXPECT_EQ(e[1].uMonAddr, 0x7F0000023000u) << "two pages and the guard page";
    EXPECT_EQ(e[2].uMonAddr, 0u);
    EXPECT_EQ(e[3].uMonAddr, 0x7F0000024000u);
    EXPECT_EQ(offset, 0x28000u) << "the reserve counts in the layout";
    EXPECT_EQ(g_MonBufPtrs.pDebugger, (void*)0x7F0000023000) << "pointers are fetched";
    EXPECT_EQ(g_MonBufPtrs.pCpuState, nullptr);

    // 3 + 1 + 2 pages (only the size of the 0x8000 buffer) and a page of indices.
    EXPECT_EQ(MonBufGetTotalVmmPageCount(), 7u);
    EXPECT_TRUE(cap_.Contains("[MonBufGetTotalVmmPageCount]\ttotal page count=7\n"));
    EXPECT_EQ(MonBufCountMappedPages(), 8u);
    // With VT-d the total grows by eight bytes per guest page: 262144 pages make 2 MB, which is
    // 512 pages more.
    MonState.Param.uVtdParam = 1;
    MonState.Param.uGuestMemPages = 262144;
    EXPECT_EQ(MonBufGetTotalVmmPageCount(), 7u + 512);
}

// The declarations of a configuration, checked against Part of what they
// must hold, and the page total against the entries they made.
struct DeclConfig {
    // Also becomes the suffix of the generated test name, so in the parameter list it must be
    // unique, not empty and made of letters, digits and underscores.
    const char* what;
    u32 vcpus, ramMb, extraMb, hotPlug, vtd, hvt, vtx, svm, nested, vendor, reEnable;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of DeclConfig.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const DeclConfig& c, std::ostream* os) { *os << c.what; }

class MonBufDecl : public MonBufT {
protected:
    // Every input is set before MonBufDeclareAll runs, since the declarations are derived from
    // them. Clearing the whole parameter block first keeps values of an earlier test out of the
    // sizes. Megabytes become 4 KB pages by a factor of 256, so 1024 MB are 262144 pages.
    void Declare(const DeclConfig& c)
    {
        MonState.SmpData.uVcpuCount = c.vcpus;
        MonParamData& p = MonState.Param;
        p = {};
        p.uGuestMemPages = c.ramMb * 256;
        p.uGuestMem2Pages = c.extraMb * 256;
        p.uGuestMemTotalPages = p.uGuestMemPages + p.uGuestMem2Pages;
        p.uMemHotPlug = c.hotPlug;
        p.uVtdParam = c.vtd;
        p.bHvtSupport = c.hvt;
        p.bVtxUsed = c.vtx;
        p.bSvmUsed = c.svm;
        p.bNestedPagingAllowed = c.nested;
        p.bReEnable = c.reEnable;
        MonState.CpuFeatures.uVendorCode = c.vendor;
        MonBufDeclareAll();
    }
    // Returns null quietly on a miss, unlike MonBufFindEntry, which logs and dumps the registry.
    // That lets a test ask for absent buffers without filling the captured log.
    const MonBufEntry* Find(u32 type, u32 index = 0)
    {
        for (MonBufEntry* e : fresh_.Walk())
            if (e->uType == type && e->uIndex == index)
                return e;
        return nullptr;
    }
    Saved<CPU_FEATURES_INFO> cpu_{MonState.CpuFeatures};
    // Constructed after registry_ of the base class, so the declarations land here.
    TestHost::BufferRegistry fresh_{1024};
};

class MonBufDeclT : public MonBufDecl, public ::testing::WithParamInterface<DeclConfig> {};

TEST_P(MonBufDeclT, PageTotalMatchesTheDeclarations)
{
    const DeclConfig& c = GetParam();
    Declare(c);
    // Works the total out again from the entries themselves. Flag 0x800 marks a buffer that is
    // laid out, 0x8000 one whose reserve is left out of the count, and 0x8 adds a guard page.
    u32 pages = 0;
    for (const MonBufEntry* e : fresh_.Walk()) {
        if (!(e->uFlags & 0x800))
            continue;
        u32 bytes = (e->uFlags & 0x8000) ? e->uSize : std::max(e->uSize, e->uReserve);
        pages += (bytes + 4095) / 4096 + ((e->uFlags & 0x8) ? 1 : 0);
    }
    // The indices take eight bytes per counted page, rounded up to whole pages: 512 pages need one
    // page of indices, 513 need two.
    u32 expected = pages + (8 * pages + 4095) / 4096;
    // The VT-d table covers the main guest memory but not the extra memory. For 4096 MB it holds
    // 1048576 indices of eight bytes, which is 2048 pages.
    if (c.vtd)
        expected += (8 * c.ramMb * 256 + 4095) / 4096;
    EXPECT_EQ(MonBufGetTotalVmmPageCount(), expected);

    // Present in every configuration, one per VCPU.
    for (u32 type : {APP_MESSAGE_MEMORY, MONITOR_STACK_MEMORY, MON_DYN_PHY_IDX_BUF, MAP_BRIGHT_SUNNY}) {
        EXPECT_NE(Find(type, c.vcpus - 1), nullptr) << MonBufTypeName(type);
        EXPECT_EQ(Find(type, c.vcpus), nullptr) << MonBufTypeName(type);
    }
    EXPECT_EQ(Find(NET_STATE_MEMORY, 15)->uFlags, 0x805u);
    EXPECT_EQ(Find(VIRTIO_RING_MEMORY, 63)->uSize, 0x8000u);
    // 128 bytes for each VCPU and one block more, rounded up to a page. One VCPU needs 256 bytes
    // and gets 4096; 32 VCPUs need 4224 and get 8192.
    EXPECT_EQ(Find(PV_SHARE_MEMORY)->uSize, (128 * (c.vcpus + 1) + 4095) / 4096 * 4096);
    // A single VCPU gets one block, while several get one block beyond their number: three VCPUs
    // make 4 * 24488 = 97952 bytes.
    EXPECT_EQ(Find(STATS_PER_CPU_MEMORY)->uSize, 24488 * (c.vcpus <= 1 ? 1 : c.vcpus + 1));
    for (u32 type : {VTD_API_MEMORY, VTD_PMI_MEMORY, RAM_INDX_MEMORY, VTD_PCI_CONFIG})
        EXPECT_EQ(Find(type) != nullptr, c.vtd != 0) << MonBufTypeName(type);
    EXPECT_EQ(Find(HVT_MSR_MEM) != nullptr, c.svm != 0);
    EXPECT_EQ(Find(SHADOW_APIC_MEMORY) != nullptr, c.vtx != 0);
    EXPECT_EQ(Find(NPT_PAGETABLE) != nullptr, c.nested != 0);
    // AMD-V rules these buffers out even when re-enabling is asked for, as in SvmVtdHotPlug. VT-x
    // does not, as VtxOneVcpu shows.
    bool re = !c.svm && c.reEnable;
    for (u32 type : {RE_FRAME_MEMORY, RE_IBCACHE_MEMORY, RE_RECOV_TABLE_MEMORY})
        EXPECT_EQ(Find(type) != nullptr, re) << MonBufTypeName(type);
    if (re) {
        // The frame buffer gives up two pages per VCPU: 0x37D000 remain with one VCPU, 0x33F000
        // with 32.
        EXPECT_EQ(Find(RE_FRAME_MEMORY)->uSize, 0x37F000 - 8192 * c.vcpus);
    }

    // Hardware virtualisation gives one of two sizes, depending on VT-x. Without it, vendor code 2
    // still gets a single page, and otherwise the buffer is not declared, so null is a valid
    // result here.
    const MonBufEntry* hvt = Find(PHY_PAGES_HVT_MEMORY);
    if (c.hvt) {
        EXPECT_EQ(hvt->uSize, c.vtx ? 0x120000u : 0x60000u);
    } else if (c.vendor == 2) {
        EXPECT_EQ(hvt->uSize, 4096u);
    } else {
        EXPECT_EQ(hvt, nullptr);
    }

    // The pool's two parts lie back to back, the descriptors cover both.
    const MonBufEntry* dyn = Find(DYN_MON_MEMORY);
    const MonBufEntry* low = Find(DYN_MON_L4GB_MEMORY);
    EXPECT_EQ(low, dyn + 1);
    EXPECT_EQ(low->uFlags, 0x3F07u);
    // One descriptor of 24 bytes for each page of the first part, rounded up, and a fixed 6912
    // bytes more, the size of 288 further descriptors.
    EXPECT_EQ(Find(DMM_DESC_MEMORY)->uSize, 24 * ((dyn->uSize + 4095) / 4096) + 6912);

    u32 g = c.ramMb * 256, t = g + c.extraMb * 256;
    EXPECT_EQ(Find(PHY_PAGE_INFO_MEMORY)->uSize, 16 * t);
    EXPECT_EQ(Find(PHY_PAGE_INFO_MEMORY)->uReserve, c.hotPlug ? 0x20400000u : 0u);
    EXPECT_EQ(Find(SWAP_RMAP_MEMORY)->uSize, 32 * c.extraMb * 256);
    // One bit per page, rounded up to whole 32-bit words: 33 pages would need 8 bytes. This bitmap
    // and the next cover main memory only, whereas the dirty page bitmap covers the extra memory
    // too. With 4096 + 64 MB that is 131072 bytes against 133120.
    EXPECT_EQ(Find(WS_BITMAP_BUF)->uSize, ((g + 31) >> 3) & ~3u);
    EXPECT_EQ(Find(PROTECTION_BITMAP_MEMORY)->uSize, ((g + 31) >> 3) & ~3u);
    EXPECT_EQ(Find(DIRTY_PAGES_IDXS)->uSize, ((t + 31) >> 3) & ~3u);
}

// The first two differ only in the last field, which isolates the RE_ buffers. The 32 VCPUs push
// the shared area past one page, and the two software configurations show the vendor code deciding
// on the HVT buffer.
INSTANTIATE_TEST_SUITE_P(
    Configurations, MonBufDeclT,
    ::testing::Values(
        // what, vcpus, ram MB, extra MB, hot-plug, VT-d, HVT, VT-x, AMD-V, nested, vendor, re.enable
        DeclConfig{"VtxOneVcpu", 1, 1024, 0, 0, 0, 1, 1, 0, 1, 1, 1},
        DeclConfig{"VtxNoTranslator", 1, 1024, 0, 0, 0, 1, 1, 0, 1, 1, 0},
        DeclConfig{"SvmVtdHotPlug", 2, 4096, 64, 1, 1, 1, 0, 1, 1, 2, 1},
        DeclConfig{"SoftwareIntel32", 32, 512, 16, 0, 0, 0, 0, 0, 0, 1, 1},
        DeclConfig{"SoftwareAmd", 3, 2048, 0, 1, 0, 0, 0, 0, 0, 2, 1}),
    [](const ::testing::TestParamInfo<DeclConfig>& info) { return std::string(info.param.what); });

TEST_F(MonBufDecl, FetchedPointersFollowTheLayout)
{
    Declare({"", 2, 1024, 0, 0, 0, 0, 0, 0, 0, 1, 1});
    u64 offset = 0x20000;
    MonBufLayout(&offset, 0x7F0000000000);
    EXPECT_EQ(g_MonBufPtrs.pPhyPagesHvt, nullptr) << "not declared without hardware virtualisation on Intel";
    EXPECT_TRUE(cap_.Contains("GetAddr for unitialized buffer PHY_PAGES_HVT_MEMORY,0 {}\n"));
    EXPECT_EQ((void*)MonState.pHypmonData, (void*)Find(HYPMON_DATA_TYPE)->uMonAddr);
    EXPECT_EQ(g_MonBufPtrs.pMonitorStack[1], (void*)Find(MONITOR_STACK_MEMORY, 1)->uMonAddr);
    EXPECT_EQ(g_MonBufPtrs.MapBrightSunny[1].pPage, (void*)Find(MAP_BRIGHT_SUNNY, 1)->uMonAddr);
    EXPECT_EQ(g_MonBufPtrs.pMonitorStack[2], nullptr);
    EXPECT_EQ(g_MonBufPtrs.pPhyMemMan, (void*)Find(PHY_MEM_MAN_MEMORY)->uMonAddr);
    EXPECT_NE(g_MonBufPtrs.pPhyMemMan, nullptr);
    EXPECT_EQ(g_MonBufPtrs.pAsync, nullptr) << "the host registers it";
}

TEST_F(MonBufT, ExtensionWithinThePageAndByANewPart)
{
    MonBufEntry* e = Laid(SWAP_PAGE_DESCR_MEMORY, 5000, 16384, 0xBE00, 0x100000);
    e->uHostAppAddr = 0x7E0000000000;
    e->uLockDesc = 0xD0;
    // Only the two pages behind the first 5000 bytes are mapped. The page at 0x102000 has no entry
    // yet, so the entry found there later comes from the extension.
    u64 frames[] = {0x501, 0x502};
    MadMapPages(area_.Mad(), 0x100000, frames, 2, MAD_MAP_WRITABLE);

    // 5000 + 3000 = 8000 bytes still fit the two pages already mapped, so only the size changes
    // and the host is not asked.
    EXPECT_EQ(MonBufExtend(SWAP_PAGE_DESCR_MEMORY, 3000, 0), 1u);
    EXPECT_EQ(e->uSize, 8000u);
    EXPECT_TRUE(host_.Requests().empty());
    EXPECT_TRUE(cap_.Contains("extend within page SWAP_PAGE_DESCR_MEMORY\n"));

    // Back to 5000, so that 5000 more cross the page end at 8192. The first part is filled up to
    // 8192 and the remaining 1808 bytes go to a new part, which also takes the remaining 8192 of
    // the 16384 reserved.
    e->uSize = 5000;
    // A pattern other than zero, so that the clearing of the new page can be seen.
    std::memset(area_.Base() + 0x102000, 0xAA, PAGE_SIZE);
    EXPECT_EQ(MonBufExtend(SWAP_PAGE_DESCR_MEMORY, 5000, 0), 1u);
    MonBufEntry* part = e + 1;
    EXPECT_EQ(e->uSize, 8192u);
    EXPECT_EQ(part->uType, SWAP_PAGE_DESCR_MEMORY);
    EXPECT_EQ(part->iPart, 1);
    EXPECT_EQ(part->uMonAddr, e->uMonAddr + 8192);
    EXPECT_EQ(part->uHostAppAddr, e->uHostAppAddr + 8192);
    EXPECT_EQ(part->uSize, 1808u);
    EXPECT_EQ(part->uReserve, 8192u);
    EXPECT_EQ(part->uFlags, e->uFlags);
    EXPECT_EQ(MonBufGetSize(SWAP_PAGE_DESCR_MEMORY, 0), 10000u);
    // The new part is locked by its own descriptor, mapped, and cleared.
    ASSERT_EQ(host_.Count(HOST_RET_LOCK_MEM), 1u);
    EXPECT_EQ(host_.Requests()[0].word[0], part->uHostAppAddr);
    EXPECT_EQ(host_.Requests()[0].word[1], 4096u);
    EXPECT_EQ(part->uLockDesc, host_.LastLockDesc());
    EXPECT_EQ(*MadGetPte(area_.Mad(), 0x102000), MemoryHost::PageNumber(part->uLockDesc, 0) << 12 | 0x103);
    EXPECT_EQ(area_.Base()[0x102000], 0);
    EXPECT_EQ(area_.Base()[0x102FFF], 0);
    EXPECT_TRUE(cap_.Contains("Extend +4kb " + Text(part) + "\nExtend: prev buf " + Text(e) + "\n"));

    // The second part's reserve ends where the buffer's does.
    EXPECT_EQ(MonBufExtend(SWAP_PAGE_DESCR_MEMORY, 8192, 0), 0u);
    EXPECT_TRUE(cap_.Contains("extend has failed SWAP_PAGE_DESCR_MEMORY,0, sz=8192\n[MonBufDumpBuffers]"));
    // 1808 + 2288 is exactly 4096, so the second part grows to the very end of its page without a
    // new lock. The 8192 refused above would have needed 10000 bytes of a reserve of 8192.
    EXPECT_EQ(MonBufExtend(SWAP_PAGE_DESCR_MEMORY, 2288, 0), 1u) << "within the second part's page";
    EXPECT_EQ(part->uSize, 4096u);
}

TEST_F(MonBufT, ExtensionKeepsThePagesOfBuffersThatAskForIt)
{
    // Flag 0x4 is what differs from the flags of the previous test; with it the new page keeps its
    // contents. A size of 4096 is a full page, so even 100 bytes more need a new part.
    MonBufEntry* e = Laid(PHY_PAGE_INFO_MEMORY, 4096, 8192, 0xBE04, 0x200000);
    e->uHostAppAddr = 0x7E0000000000;
    std::memset(area_.Base() + 0x201000, 0xAA, PAGE_SIZE);
    EXPECT_EQ(MonBufExtend(PHY_PAGE_INFO_MEMORY, 100, 0), 1u);
    EXPECT_EQ(area_.Base()[0x201000], 0xAA);
    EXPECT_EQ(e[1].uPhyPagesAddr, 0u) << "no page-index array to advance";

    MonBufEntry* resident = Laid(RAM_INDX_MEMORY, 4096, 8192, 0x8806, 0x300000);
    resident->uHostKernelAddr = 0xFFFF800000000000;
    EXPECT_EQ(MonBufExtend(RAM_INDX_MEMORY, 100, 0), 0u) << "a resident buffer cannot grow by parts";
}

TEST_F(MonBufT, OnDemandAllocation)
{
    MonBufEntry* e = Laid(SARE_DATA_BUF, 0x3000, 0, 0x805, 0x400000);
    // A descriptor other than 0 marks the buffer as locked, and allocation then returns its
    // address without asking the host.
    e->uLockDesc = 0xD7;
    EXPECT_EQ(MonBufAlloc(SARE_DATA_BUF, 0), area_.Base() + 0x400000) << "already locked";
    EXPECT_TRUE(host_.Requests().empty());

    e->uLockDesc = 0;
    host_.allocWithoutAddress = true;
    EXPECT_EQ(MonBufAlloc(SARE_DATA_BUF, 0), nullptr);
    ASSERT_EQ(host_.ApiCount(API_DYN_BUF_ALLOC), 1u);
    EXPECT_EQ(host_.Requests()[0].payload, (std::vector<u8>{0x08, 0x02, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(cap_.Contains("[MonBufAlloc] failed to alloc (" + Text(e) + ")\n"));

    host_.allocWithoutAddress = false;
    // Forgets the failed attempt, so that the counts below belong to the successful one alone.
    host_.Clear();
    EXPECT_EQ(MonBufAlloc(SARE_DATA_BUF, 0), area_.Base() + 0x400000);
    EXPECT_NE(e->uHostAppAddr, 0u);
    EXPECT_EQ(e->uLockDesc, host_.LastLockDesc());
    EXPECT_EQ(host_.Count(HOST_RET_GET_PHY_IDX), 1u);
    for (u64 k = 0; k < 3; k++)
        EXPECT_EQ(*MadGetPte(area_.Mad(), 0x400000 + k * PAGE_SIZE),
                  MemoryHost::PageNumber(e->uLockDesc, k) << 12 | 0x103);

    // Release: unmapped, unlocked, handed back.
    host_.Clear();
    // Kept aside because MonBufFree clears the field. The request order checked below matters as
    // well: the pages are unlocked first, and then the memory goes back to the host.
    u64 desc = e->uLockDesc;
    EXPECT_EQ(MonBufFree(SARE_DATA_BUF, 0), 0);
    EXPECT_EQ(*MadGetPte(area_.Mad(), 0x400000), 0u);
    ASSERT_EQ(host_.Count(HOST_RET_UNLOCK_MEM), 1u);
    EXPECT_EQ(host_.Requests()[0].word[0], desc);
    EXPECT_EQ(host_.ApiCount(API_DYN_BUF_FREE), 1u);
    EXPECT_EQ(host_.Requests()[1].payload.size(), 8u);
    EXPECT_EQ(e->uLockDesc, 0u);
    EXPECT_EQ(e->uHostAppAddr, 0u);
}

TEST_F(MonBufT, AnAllocationTheHostCannotLockIsHandedBack)
{
    MonBufEntry* e = Laid(NET_STATE_MEMORY, 318800, 0, 0x805, 0x400000);
    host_.refuseLocks = true;
    EXPECT_EQ(MonBufAllocRetry(NET_STATE_MEMORY, 0), nullptr);
    EXPECT_EQ(host_.ApiCount(API_DYN_BUF_ALLOC), 2u) << "one recovery attempt";
    // 318800 bytes round up to 78 pages, the amount the recovery tries to release before the
    // second attempt.
    EXPECT_TRUE(cap_.Contains("Trying to recover from MonBufAlloc failure. Releasing 78 pages\n"));
    EXPECT_EQ(Occurrences(cap_.Text(), "[MonBufAlloc] Failed to lock (NET_STATE_MEMORY), addr="), 2u);
    // The whole entry goes back with the free, host address still in it.
    std::vector<const MemoryHost::Request*> frees;
    for (const auto& r : host_.Requests())
        if (r.reason == HOST_RET_REQUEST && r.api == API_DYN_BUF_FREE)
            frees.push_back(&r);
    ASSERT_EQ(frees.size(), 2u);
    // A normal free sends eight bytes. Here the lock never succeeded, and the complete entry is
    // sent, which gives the host the address of the memory to take back.
    ASSERT_EQ(frees[0]->payload.size(), sizeof(MonBufEntry));
    MonBufEntry sent;
    std::memcpy(&sent, frees[0]->payload.data(), sizeof sent);
    EXPECT_EQ(sent.uType, NET_STATE_MEMORY);
    EXPECT_NE(sent.uHostAppAddr, 0u);
    EXPECT_EQ(e->uHostAppAddr, 0u);
    EXPECT_EQ(e->uHostKernelAddr, 0u);

    // A new capture, so that only messages of the next call are counted. An index without an entry
    // is tried twice as well, and the log shows 16 in hexadecimal as 10.
    LogCapture cap;
    EXPECT_EQ(MonBufAllocRetry(NET_STATE_MEMORY, 16), nullptr);
    EXPECT_EQ(Occurrences(cap.Text(), "Failed to get 151(NET_STATE_MEMORY), 10\n"), 2u);
}

TEST_F(MonBufT, ABufferLockedAtInitIsMappedAtStartAndUnlockedAtClose)
{
    TempIndexBuffer temp;
    if (!temp.Mapped())
        GTEST_SKIP() << "the temporary buffer's address is taken in this process";
    MonBufEntry* locked = Laid(DEBUGGER_BUFFER, 8192, 0, 0x3E01, 0x10000);
    locked->uHostAppAddr = 0x7E0000000000;
    MonBufEntry* resident = Laid(HYPMON_DATA_TYPE, 2340, 0, 0x3E03, 0x20000);
    resident->uHostKernelAddr = 0xFFFF800000010000;
    // Laid out, but with none of the flags 0x3600 that the first two buffers carry. It takes part
    // in neither the locking nor the mapping and just occupies its range of addresses.
    MonBufEntry* reserved = Laid(SARE_DATA_BUF, 0x5000, 0, 0x805, 0x40000);
    // This buffer brings its own page index, so it needs no room in the temporary buffer, and its
    // pointer must survive when that buffer is released.
    u64 given[] = {0xFEE00};
    MonBufRegister(HOST_APIC_MEM, 1, 4096, 0, 0x2804, given, 1);
    MonBufEntry* apic = &registry_.Entries()[registry_.Get()->uCount - 1];
    apic->uMonAddr = (uptr)area_.Base() + 0x30000;

    ASSERT_EQ(MonBufLock(), 0);
    ASSERT_EQ(host_.Count(HOST_RET_ALLOC_MEM), 1u);
    // Two pages for the locked buffer and one for the resident one, at eight bytes each. The first
    // therefore owns indices 0 and 1 and the second starts 16 bytes in, at index 2.
    EXPECT_EQ(host_.Requests()[0].word[0], 3u * 8) << "room for the pages of both";
    EXPECT_EQ(locked->uPhyPagesAddr, MONBUF_TEMP_PHY_IDX_ADDR);
    EXPECT_EQ(resident->uPhyPagesAddr, MONBUF_TEMP_PHY_IDX_ADDR + 16);
    EXPECT_EQ(host_.Count(HOST_RET_LOCK_MEM), 1u) << "the resident buffer is not locked";
    EXPECT_NE(locked->uLockDesc, 0u);
    auto* indices = (u64*)MONBUF_TEMP_PHY_IDX_ADDR;
    EXPECT_EQ(indices[1], MemoryHost::PageNumber(locked->uLockDesc, 1));
    EXPECT_EQ(indices[2], MemoryHost::PageNumber(resident->uHostKernelAddr, 0));

    host_.Clear();
    MonBufMapToLinSpace(area_.Mad());
    MAD* mad = area_.Mad();
    EXPECT_EQ(*MadGetPte(mad, 0x11000), MemoryHost::PageNumber(locked->uLockDesc, 1) << 12 | 0x103);
    EXPECT_EQ(*MadGetPte(mad, 0x20000), MemoryHost::PageNumber(resident->uHostKernelAddr, 0) << 12 | 0x103);
    EXPECT_EQ(*MadGetPte(mad, 0x30000), 0xFEE00000ull | 0x103);
    EXPECT_EQ(*MadGetPte(mad, 0x44000), 0u) << "reserved only";
    // The space reaches past the reserved buffer, 0x40000 + 0x5000, even though its pages have no
    // entries yet.
    EXPECT_GE(mad->uSize, 0x45000u);
    ASSERT_EQ(host_.Count(HOST_RET_FREE_MEM), 1u);
    EXPECT_EQ(host_.Requests()[0].word[1], MONBUF_TEMP_PHY_IDX_ADDR);
    EXPECT_EQ(locked->uPhyPagesAddr, 0u);
    EXPECT_EQ(resident->uPhyPagesAddr, 0u);
    EXPECT_EQ(apic->uPhyPagesAddr, (uptr)given);
    EXPECT_EQ(reserved->uLockDesc, 0u);

    host_.Clear();
    // Read before the unlock, which sets the field to 0.
    u64 desc = locked->uLockDesc;
    MonBufUnlockAll();
    ASSERT_EQ(host_.Count(HOST_RET_UNLOCK_MEM), 1u);
    EXPECT_EQ(host_.Requests()[0].word[0], desc);
    EXPECT_EQ(locked->uLockDesc, 0u);
}

// A buffer that asks for 2 MB chunks lies past the image, far beyond the
// first 2 MB of the monitor area: it is mapped there with one large entry
// per chunk.
TEST_F(MonBufT, AChunkBufferPastTheImageIsMappedInWholeChunks)
{
    // 1024 consecutive frames from 0x80000 are two chunks of 512. The first frame number is a
    // multiple of 512, so each chunk starts on a 2 MB boundary, which x86 requires of a large
    // page.
    std::vector<u64> given(1024);
    for (u32 i = 0; i < 1024; i++)
        given[i] = 0x80000 + i;
    MonBufRegister(VGA_MEMORY, 1, 0x400000, 0, MONBUF_MAP_AT_START | MONBUF_MAP_LOW | MONBUF_LAID_OUT, given.data(),
                   1024);
    MonBufEntry* e = &registry_.Entries()[registry_.Get()->uCount - 1];
    // 0x600000 divided by 2 MB is 3, so the buffer fills chunks 3 and 4 and leaves chunk 5 alone.
    e->uMonAddr = (uptr)area_.Base() + 0x600000;
    MonBufMapToLinSpace(area_.Mad());
    MAD* mad = area_.Mad();
    EXPECT_EQ((mad->LargeChunks[0] >> 3) & 3, 3u) << "chunks 3 and 4";
    // The flags 0x187 include bit 7, which marks a large page on x86. The small entry checked next
    // exists as well: 0x9FF000 is the last page of the buffer and leads to frame 1023 of the
    // array.
    EXPECT_EQ(MadPdeValue(mad, 3), 0x80000000ull | 0x187);
    EXPECT_EQ(*MadGetPte(mad, 0x9FF000), (0x80000ull + 1023) << 12 | 0x103);
}

TEST_F(MonBufT, AFailedLockAtInitUndoesTheLocksTaken)
{
    TempIndexBuffer temp;
    if (!temp.Mapped())
        GTEST_SKIP() << "the temporary buffer's address is taken in this process";
    MonBufEntry* first = Laid(DEBUGGER_BUFFER, 8192, 0, 0x3E01, 0x10000);
    first->uHostAppAddr = 0x7E0000000000;
    MonBufEntry* kept = Laid(APP_MESSAGE_MEMORY, 524, 0, 0x3E03, 0x20000);
    kept->uHostAppAddr = 0x7E0000100000;
    MonBufEntry* second = Laid(PRFL_MEMORY, 8192, 0, 0x3E01, 0x30000);
    second->uHostAppAddr = 0x7E0000200000;
    // The third lock is refused: the host stops granting after two.
    int granted = 0;
    TestHost::SetRequestHandler([&](uint32_t vcpu, uint32_t reason) {
        AppMessage* m = AppMessageOf(vcpu);
        // The counter moves on lock requests only, as && stops at any other reason. It is already
        // raised when the descriptor is formed, so the first two locks get 0xD101 and 0xD102, and
        // from the third on the reply is 0, a refusal.
        u64 reply = reason == HOST_RET_LOCK_MEM && granted++ < 2 ? 0xD100 + granted : 0;
        // The descriptor is returned in the message itself, 16 bytes into its data.
        if (reason == HOST_RET_LOCK_MEM)
            std::memcpy(m->Data + 16, &reply, 8);
    });
    i32 r = MonBufLock();
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(cap_.Contains(TestHost::MonFormat("[MonBufLock] GatherPhyPages failed %x ", 0xFFFFFFFFu) + "Buf(170,"));
    EXPECT_EQ(first->uLockDesc, 0u);
    EXPECT_EQ(kept->uLockDesc, 0xD102u) << "a buffer the monitor never unlocks keeps its lock";
    EXPECT_EQ(second->uLockDesc, 0u);
    EXPECT_EQ(first->uPhyPagesAddr, 0u) << "the temporary buffer is gone";
}

TEST_F(MonBufT, ReverseLookupAndPageQueries)
{
    MonBufEntry* e = Laid(WS_BITMAP_BUF, 0x2000, 0x8000, 0xBE05, 0x500000);
    e->uLockDesc = 0xD9;
    e->uHostKernelAddr = 0x55;
    // 0x5123 lies beyond the size of 0x2000 but within the reserve of 0x8000, so it still belongs
    // to the buffer, at page index 5. The end of the reserve itself, tried next, no longer does.
    u64 inside = e->uMonAddr + 0x5123;
    MonBufFindByAddr(inside);
    EXPECT_TRUE(cap_.Contains(TestHost::MonFormat("Address %p belongs \"%s\"=(%llx..%llx..%llx) at idx=0x%x\n",
                                                  (void*)inside, "WS_BITMAP_BUF", e->uMonAddr, e->uMonAddr + 0x2000,
                                                  e->uMonAddr + 0x8000, 5u) +
                              "Buf: " + Text(e) + "\n"));
    MonBufFindByAddr(e->uMonAddr + 0x8000);
    EXPECT_TRUE(cap_.Contains(TestHost::MonFormat("Address %p doesn't belong to any monitor buffer\n[MonBufDumpBuffers]",
                                                  (void*)(e->uMonAddr + 0x8000))));

    u64 pages[3] = {};
    EXPECT_EQ(MonBufGetPhyPages(WS_BITMAP_BUF, 0, pages, 3), 1u);
    // The request names the buffer by lock descriptor and host kernel address, followed by the
    // first page, 0, and the number of pages, 3.
    EXPECT_EQ((std::vector<u64>{host_.Requests()[0].word, host_.Requests()[0].word + 4}),
              (std::vector<u64>{0xD9, 0x55, 0, 3}));
    EXPECT_EQ(pages[2], MemoryHost::PageNumber(0xD9, 2));
    EXPECT_EQ(MonBufGetPhyPages(WS_BITMAP_BUF, 1, pages, 3), 0u);
    EXPECT_TRUE(cap_.Contains("GetPhyPages failed WS_BITMAP_BUF,1 {}\n"));
}

TEST_F(MonBufT, ReferenceOperations)
{
    TestHost::BufferRegistry fresh(4);
    // The entry starts with one reference, the caller's own, and its reserve equals its size.
    MonBufEntry* a = MonBufAddAnonymous(fresh.Get(), 0x7F0000001000, 0x3000, 0x800);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->uType, MONBUF_ANONYMOUS);
    EXPECT_EQ(a->uReserve, 0x3000u);
    EXPECT_EQ(a->iRefCount, 1);

    u64 addr = 0;
    EXPECT_EQ(MonBufGetRef(fresh.Get(), MONBUF_ANONYMOUS, 0, &addr), a);
    EXPECT_EQ(addr, 0x7F0000001000u) << "a caller without an address receives the entry's";
    // A refused lookup must not take a reference, so the count stays at the 2 left by the
    // successful one.
    addr = 0x7F0000009000;
    EXPECT_EQ(MonBufGetRef(fresh.Get(), MONBUF_ANONYMOUS, 0, &addr), nullptr) << "two different addresses";
    EXPECT_EQ(a->iRefCount, 2);

    MonBufRegister(DEBUGGER_BUFFER, 1, 8192, 0, 0x800, nullptr, 0);
    EXPECT_NE(MonBufGetRef(fresh.Get(), DEBUGGER_BUFFER, 0, &addr), nullptr);
    EXPECT_EQ(fresh.Entries()[1].uMonAddr, 0x7F0000009000u) << "an entry without one receives the caller's";

    // The first release brings the count from 2 to 1 and returns 0. The second drops the last
    // reference and returns 1, and -1 reports that no such entry exists.
    EXPECT_EQ(MonBufPutRef(fresh.Get(), MONBUF_ANONYMOUS, 0), 0);
    EXPECT_EQ(MonBufPutRef(fresh.Get(), MONBUF_ANONYMOUS, 0), 1);
    EXPECT_EQ(MonBufPutRef(fresh.Get(), VGA_MEMORY, 0), -1);
}

} // namespace
