// The host side of the monitor buffers for unit tests: a registry area as
// the host hands it over, buffers the host provides, a page pool over
// process memory, and a host that answers the host-memory requests and the
// buffer API requests made through HostRet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "Core/MonLinSpace.h"
#include "Core/HostLink/MonitorBuffersState.h"
#include "Core/Pool/DmmState.h"

namespace TestHost {

// A registry with all entries zero and the given capacity; the monitor uses
// it while the object lives (the previous one comes back afterwards).
class BufferRegistry {
public:
    explicit BufferRegistry(uint32_t capacity = 256);
    ~BufferRegistry();
    BufferRegistry(const BufferRegistry&) = delete;
    BufferRegistry& operator=(const BufferRegistry&) = delete;

    Mon::MonBufRegistry* Get() { return reinterpret_cast<Mon::MonBufRegistry*>(m_area.data()); }
    Mon::MonBufEntry* Entries() { return Mon::MonBufEntries(Get()); }
    // The entries a walk sees.
    std::vector<Mon::MonBufEntry*> Walk();

private:
    std::vector<uint64_t> m_area;
    Mon::MonBufRegistry* m_previous;
};

// Registers or updates a buffer the host provides, resident at `address`
// (its monitor and host kernel address); a null address forgets it. Uses
// the registry in force, or a process-wide one when there is none.
void ProvideBuffer(uint32_t type, uint32_t index, void* address, uint32_t size);

// Whether all n bytes at p hold value.
bool FilledWith(const void* p, uint8_t value, size_t n);

// Host page numbers of the test pool: general pages from generalBase on,
// the 288 below-4-GB pages from 0x1000 on.
constexpr uint64_t POOL_GENERAL_PAGE_BASE = 0x200000;
constexpr uint64_t POOL_LOW_PAGE_BASE = 0x1000;

// Builds the page pool (DmmInit) from `generalPages` general pages and the
// 288 below 4 GB, in process memory that stays valid for the whole run.
void InstallPagePool(uint32_t generalPages = 64, uint64_t generalBase = POOL_GENERAL_PAGE_BASE);

// A monitor area for a test: 4 MB-aligned process memory as the monitor
// base, over a fresh page pool, with MonitorMad created and installed at the
// base as the initial mapping leaves it. The layout comes back afterwards.
//
// A physical area is a window of the simulated MMU instead: its page pool
// is memory-file pages at the start of the area, which MonitorMad maps as
// well, and a thread without a monitor CR3 sees the area as MonitorMad
// maps it (the host's mapping of the monitor). MonitorMad is then left
// uninstalled, for the test to install into address spaces.
class MonitorArea {
public:
    static constexpr uint32_t PHYSICAL_POOL_PAGES = 1536;

    // A process-memory area comes with a pool of poolPages general pages.
    explicit MonitorArea(size_t bytes = 16u << 20, bool physical = false, uint32_t poolPages = 64);
    ~MonitorArea();
    MonitorArea(const MonitorArea&) = delete;
    MonitorArea& operator=(const MonitorArea&) = delete;

    uint8_t* Base() { return m_base; }
    Mon::MAD* Mad() { return Mon::MonLayout.pMonitorMad; }
    // The end of the physical pool within the area.
    size_t PoolBytes() const { return m_poolBytes; }

private:
    void BuildPhysicalPool();
    static bool HostView(void*, uint64_t linear, uint64_t* page, bool* writable);

    Mon::MonLayoutRecord m_saved;
    uint8_t* m_mapping;
    size_t m_mappingSize;
    uint8_t* m_base;
    bool m_physical;
    std::vector<uint64_t> m_poolPages;
    std::vector<Mon::DmmPageDesc> m_descs;
    size_t m_poolBytes = 0;
};

// Lookaside lists a test leaves behind go with its page pool: out of the
// chain of lists, whatever they still hold. The monitor paging operations'
// lists as MonPagingInit creates them, likewise.
void ForgetLookaside(Mon::Lookaside* list);
void ForgetMonPagingLists();

// Answers the returns to the host of the host-memory requests (lock, page
// indices, unlock, allocate, free) and the API requests API_DYN_BUF_ALLOC
// and API_DYN_BUF_FREE, and records them. Provides MON_DYN_PHY_IDX_BUF of
// VCPU 0. One at a time.
class MemoryHost {
public:
    MemoryHost();
    ~MemoryHost();
    MemoryHost(const MemoryHost&) = delete;
    MemoryHost& operator=(const MemoryHost&) = delete;

    struct Request {
        uint32_t reason;
        uint64_t word[4];     // the request area's first four words
        uint32_t api;         // API code of an API request
        std::vector<uint8_t> payload;
        bool irqEnabled;      // the monitor's interrupt flag while at the host
    };

    // Host page number of page k of a locked or resident buffer.
    static uint64_t PageNumber(uint64_t handle, uint64_t k) { return 0x300000 + (handle & 0xFFF) * 0x1000 + k; }

    uint32_t Count(uint32_t reason) const;
    // The descriptor of the last lock the host granted.
    uint64_t LastLockDesc() const { return m_nextDesc - 1; }
    uint32_t ApiCount(uint32_t api) const;
    const std::vector<Request>& Requests() const { return m_requests; }
    void Clear() { m_requests.clear(); }

    // Lock replies carry descriptor 0 (refused).
    bool refuseLocks = false;
    // API_DYN_BUF_ALLOC is answered without writing a host address.
    bool allocWithoutAddress = false;
    // Added to every page number the host reports.
    uint64_t pageNumberBias = 0;
    // Host application address written for a buffer allocated on demand.
    uint64_t nextAppAddress = 0x7F0000000000;

private:
    void Answer(uint32_t vcpu, uint32_t reason);

    std::vector<uint64_t> m_phyIdx;
    std::vector<Request> m_requests;
    uint64_t m_nextDesc = 0xD000;
};

} // namespace TestHost
