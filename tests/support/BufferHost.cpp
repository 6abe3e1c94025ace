#include "support/BufferHost.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "Core/HostLink/AppCall.h"
#include "Core/PhysMem/HostMem.h"
#include "Core/Paging/EM64Paging.h"
#include "Core/HostLink/HostRet.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Hw.h"
#include "Platform.h"
#include "Core/Pool/Dmm.h"
#include "Core/Pool/Lookaside.h"
#include "support/TestHost.h"

namespace TestHost {

namespace {

std::vector<uint64_t> NewArea(uint32_t capacity)
{
    std::vector<uint64_t> area((sizeof(Mon::MonBufRegistry) + capacity * sizeof(Mon::MonBufEntry)) / 8, 0);
    auto* r = reinterpret_cast<Mon::MonBufRegistry*>(area.data());
    r->uCapacity = capacity;
    return area;
}

Mon::MonBufRegistry* ProcessRegistry()
{
    static std::vector<uint64_t> area = NewArea(1024);
    return reinterpret_cast<Mon::MonBufRegistry*>(area.data());
}

uint64_t ReadWord(const uint8_t* area, uint32_t offset)
{
    uint64_t v;
    std::memcpy(&v, area + offset, 8);
    return v;
}

void WriteWord(uint8_t* area, uint32_t offset, uint64_t v) { std::memcpy(area + offset, &v, 8); }

Mon::MonBufEntry* FindEntry(uint32_t type, uint32_t index)
{
    Mon::MonBufRegistry* r = Mon::g_pMonBufRegistry;
    uint32_t n = std::min(uint32_t(r->uCount), r->uCapacity);
    for (uint32_t i = 0; i < n; i++) {
        Mon::MonBufEntry* e = &Mon::MonBufEntries(r)[i];
        if (e->uType == type && e->uIndex == index)
            return e;
    }
    return nullptr;
}

} // namespace

BufferRegistry::BufferRegistry(uint32_t capacity) : m_area(NewArea(capacity)), m_previous(Mon::g_pMonBufRegistry)
{
    Mon::g_pMonBufRegistry = Get();
}

BufferRegistry::~BufferRegistry() { Mon::g_pMonBufRegistry = m_previous; }

std::vector<Mon::MonBufEntry*> BufferRegistry::Walk()
{
    std::vector<Mon::MonBufEntry*> entries;
    for (uint32_t i = 0; i < std::min(uint32_t(Get()->uCount), Get()->uCapacity); i++)
        entries.push_back(&Entries()[i]);
    return entries;
}

void ProvideBuffer(uint32_t type, uint32_t index, void* address, uint32_t size)
{
    if (!Mon::g_pMonBufRegistry)
        Mon::g_pMonBufRegistry = ProcessRegistry();
    Mon::MonBufEntry* e = FindEntry(type, index);
    Mon::MonBufRegistry* r = Mon::g_pMonBufRegistry;
    if (!address) {
        // Forgotten, not left behind empty: an entry without an address is
        // one the monitor asks the host to allocate.
        if (e) {
            *e = Mon::MonBufEntries(r)[r->uCount - 1];
            r->uCount = r->uCount - 1;
        }
        return;
    }
    if (!e) {
        if (r->uCount >= r->uCapacity) {
            std::fprintf(stderr, "ProvideBuffer: the registry in use is full\n");
            std::abort();
        }
        e = &Mon::MonBufEntries(r)[r->uCount];
        r->uCount = r->uCount + 1;
        e->uType = type;
        e->uIndex = uint16_t(index);
    }
    e->uMonAddr = reinterpret_cast<uintptr_t>(address);
    e->uHostKernelAddr = reinterpret_cast<uintptr_t>(address);
    e->uSize = size;
}

bool FilledWith(const void* p, uint8_t value, size_t n)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [value](uint8_t x) { return x == value; });
}

void InstallPagePool(uint32_t generalPages, uint64_t generalBase)
{
    constexpr uint32_t maxGeneral = 4096;
    constexpr uint32_t maxPages = maxGeneral + Mon::DMM_L4GB_PAGES;
    static uint8_t* pool = static_cast<uint8_t*>(std::aligned_alloc(Mon::PAGE_SIZE, maxPages * Mon::PAGE_SIZE));
    static std::vector<Mon::DmmPageDesc> descs(maxPages);
    if (generalPages > maxGeneral)
        std::abort();
    for (uint32_t j = 0; j < generalPages; j++)
        Mon::DMM.uGeneralPhyPages[j] = generalBase + j;
    for (uint32_t i = 0; i < Mon::DMM_L4GB_PAGES; i++)
        Mon::DMM.uL4gbPhyPages[i] = POOL_LOW_PAGE_BASE + i;
    ProvideBuffer(Mon::DYN_MON_MEMORY, 0, pool, generalPages * Mon::PAGE_SIZE);
    ProvideBuffer(Mon::DYN_MON_L4GB_MEMORY, 0, pool + generalPages * Mon::PAGE_SIZE, Mon::DMM_L4GB_SIZE);
    ProvideBuffer(Mon::DMM_DESC_MEMORY, 0, descs.data(), uint32_t(descs.size() * sizeof descs[0]));
    if (Mon::DmmInit() != 1)
        std::abort();
}

MonitorArea::MonitorArea(size_t bytes, bool physical, uint32_t poolPages)
    : m_saved(Mon::MonLayout), m_mappingSize(bytes + (4u << 20)), m_physical(physical)
{
    if (physical) {
        m_mapping = static_cast<uint8_t*>(Plat::ReserveLinear(bytes, 4u << 20));
        if (!m_mapping)
            std::abort();
        m_mappingSize = bytes;
        m_base = m_mapping;
        Plat::MmuAddWindow(reinterpret_cast<uintptr_t>(m_base), bytes, HostView, this);
        BuildPhysicalPool();
    } else {
        m_mapping = static_cast<uint8_t*>(
            mmap(nullptr, m_mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        if (m_mapping == MAP_FAILED)
            std::abort();
        m_base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(m_mapping) + (4u << 20) - 1) &
                                            ~uintptr_t((4u << 20) - 1));
        InstallPagePool(poolPages);
    }
    Mon::MonLinSpaceInit();
    Mon::MonLayout.Zone[0].uBase = reinterpret_cast<uintptr_t>(m_base);
    Mon::MonLayout.Zone[0].uSize = uint32_t(bytes);
    Mon::MAD* mad = Mon::MadCreate(0, "MonitorMad", 0);
    Mon::MonLayout.pMonitorMad = mad;
    if (physical) {
        Mon::MadMapPages(mad, 0, m_poolPages.data(), uint32_t(m_poolPages.size()), Mon::MAD_MAP_WRITABLE);
        Mon::MadGrow(mad, uint32_t(bytes));
        return;
    }
    mad->uMappedAddr = reinterpret_cast<uintptr_t>(m_base);
    mad->uModeMask = 6;
    mad->uViewFlags = 3;
}

// The host maps the pool where it put it, and the rest of the area as
// MonitorMad does. It reads MonitorMad through the memory file: the MAD's
// record and tables are pool pages of the area, which may be unmapped in
// the process just now.
bool MonitorArea::HostView(void* self, uint64_t linear, uint64_t* page, bool* writable)
{
    auto* area = static_cast<MonitorArea*>(self);
    uint64_t base = reinterpret_cast<uintptr_t>(area->m_base);
    auto poolPtr = [&](uint64_t address) -> uint8_t* {
        uint64_t offset = address - base;
        if (offset >= area->m_poolBytes)
            return nullptr;
        return static_cast<uint8_t*>(Plat::PhysMemPtr(area->m_poolPages[offset / Mon::PAGE_SIZE])) +
               offset % Mon::PAGE_SIZE;
    };
    uint64_t offset = linear - base;
    *writable = true;
    if (offset < area->m_poolBytes) {
        *page = area->m_poolPages[offset / Mon::PAGE_SIZE];
        return true;
    }
    auto* mad = reinterpret_cast<Mon::MAD*>(poolPtr(reinterpret_cast<uintptr_t>(Mon::MonLayout.pMonitorMad)));
    if (!mad || offset >= mad->uSize)
        return false;
    auto* dir = reinterpret_cast<uint64_t*>(poolPtr(reinterpret_cast<uintptr_t>(mad->pDir[offset >> 30])));
    auto* table = dir ? reinterpret_cast<uint64_t*>(poolPtr(dir[(offset >> 21) & 511])) : nullptr;
    uint64_t pte = table ? table[(offset >> 12) & 511] : 0;
    if (!(pte & Mon::MON_PTE_P))
        return false;
    *page = (pte >> 12) & (Mon::MON_PTE_FRAME_LIMIT - 1);
    *writable = (pte & Mon::MON_PTE_RW) != 0;
    return true;
}

// The pool's pages come from the memory file, at the start of the area,
// mapped there as the host maps the buffers the monitor locks at init.
void MonitorArea::BuildPhysicalPool()
{
    uint32_t total = PHYSICAL_POOL_PAGES + Mon::DMM_L4GB_PAGES;
    for (uint32_t i = 0; i < total; i++) {
        uint64_t p = Plat::PhysMemAllocPage(true);
        if (p == Plat::PHYS_NO_PAGE || !Plat::PhysMemMapAt(m_base + uint64_t(i) * Mon::PAGE_SIZE, p, true))
            std::abort();
        m_poolPages.push_back(p);
    }
    m_poolBytes = uint64_t(total) * Mon::PAGE_SIZE;
    m_descs.assign(total, {});
    for (uint32_t j = 0; j < PHYSICAL_POOL_PAGES; j++)
        Mon::DMM.uGeneralPhyPages[j] = m_poolPages[j];
    for (uint32_t i = 0; i < Mon::DMM_L4GB_PAGES; i++)
        Mon::DMM.uL4gbPhyPages[i] = m_poolPages[PHYSICAL_POOL_PAGES + i];
    ProvideBuffer(Mon::DYN_MON_MEMORY, 0, m_base, PHYSICAL_POOL_PAGES * Mon::PAGE_SIZE);
    ProvideBuffer(Mon::DYN_MON_L4GB_MEMORY, 0, m_base + PHYSICAL_POOL_PAGES * Mon::PAGE_SIZE, Mon::DMM_L4GB_SIZE);
    ProvideBuffer(Mon::DMM_DESC_MEMORY, 0, m_descs.data(), uint32_t(m_descs.size() * sizeof m_descs[0]));
    if (Mon::DmmInit() != 1)
        std::abort();
}

MonitorArea::~MonitorArea()
{
    Mon::MadDestroy(Mon::MonLayout.pMonitorMad);
    Mon::LookasideDestroy(&Mon::MonLayout.MadList);
    Mon::MonLayout = m_saved;
    if (!m_physical) {
        munmap(m_mapping, m_mappingSize);
        return;
    }
    Plat::CurrentCpu().cr[3] = 0;
    Plat::MmuRemoveWindow(reinterpret_cast<uintptr_t>(m_base));
    Plat::ReleaseLinear(m_base, m_mappingSize);
    for (uint64_t p : m_poolPages)
        Plat::PhysMemFreePage(p);
}

void ForgetLookaside(Mon::Lookaside* list)
{
    if (!list->uSlotSize)
        return;
    Mon::ListInit(&list->LruPages);
    Mon::LookasideDestroy(list);
}

void ForgetMonPagingLists()
{
    Mon::EM64PagingLists& l = Mon::g_EM64Paging;
    for (Mon::Lookaside& list : l.Nodes)
        ForgetLookaside(&list);
    for (Mon::Lookaside& list : l.Records)
        ForgetLookaside(&list);
    ForgetLookaside(&l.PaePdpts);
    ForgetLookaside(&l.L4Index);
    ForgetLookaside(&l.L3Index);
    ForgetLookaside(&l.Trees);
    l = {};
}

MemoryHost::MemoryHost() : m_phyIdx(Mon::HOST_PHY_IDX_PACKAGE)
{
    ProvideBuffer(Mon::MON_DYN_PHY_IDX_BUF, 0, m_phyIdx.data(), uint32_t(m_phyIdx.size() * 8));
    Install();
    SetRequestHandler([this](uint32_t vcpu, uint32_t reason) { Answer(vcpu, reason); });
}

MemoryHost::~MemoryHost()
{
    SetRequestHandler(nullptr);
    ProvideBuffer(Mon::MON_DYN_PHY_IDX_BUF, 0, nullptr, 0);
}

uint32_t MemoryHost::Count(uint32_t reason) const
{
    uint32_t n = 0;
    for (const Request& r : m_requests)
        n += r.reason == reason;
    return n;
}

uint32_t MemoryHost::ApiCount(uint32_t api) const
{
    uint32_t n = 0;
    for (const Request& r : m_requests)
        n += r.reason == Mon::HOST_RET_REQUEST && r.api == api;
    return n;
}

void MemoryHost::Answer(uint32_t vcpu, uint32_t reason)
{
    Mon::AppMessage* m = Mon::AppMessageOf(vcpu);
    uint8_t* area = m->Data;
    Request rq{reason, {ReadWord(area, 0), ReadWord(area, 8), ReadWord(area, 16), ReadWord(area, 24)}, 0, {},
               Mon::HwIrqEnabled()};
    switch (reason) {
    case Mon::HOST_RET_LOCK_MEM:
        WriteWord(area, 16, refuseLocks ? 0 : m_nextDesc++);
        break;
    case Mon::HOST_RET_GET_PHY_IDX:
        for (uint64_t k = 0; k < rq.word[3]; k++)
            m_phyIdx[k] = PageNumber(rq.word[0], rq.word[2] + k) + pageNumberBias;
        break;
    case Mon::HOST_RET_ALLOC_MEM:
        WriteWord(area, 16, 0xA0000 + m_requests.size());
        WriteWord(area, 24, m_nextDesc++);
        break;
    case Mon::HOST_RET_REQUEST: {
        if (m->uCommand != Mon::APP_CMD_API_REQUEST)
            break;
        std::memcpy(&rq.api, area, 4);
        rq.payload.assign(area + 4, area + m->uLength);
        if (rq.api == Mon::API_DYN_BUF_ALLOC && !allocWithoutAddress) {
            uint32_t ref[2];
            std::memcpy(ref, area + 4, sizeof ref);
            if (Mon::MonBufEntry* e = FindEntry(ref[0], ref[1])) {
                e->uHostAppAddr = nextAppAddress;
                nextAppAddress += 0x100000;
            }
        }
        break;
    }
    default:
        break;
    }
    m_requests.push_back(std::move(rq));
}

} // namespace TestHost
