// A guest with physical memory for tests: the monitor buffers of guest
// memory in process memory, the page-cache window inside a monitor area
// whose slots the test keeps mapped as the monitor's page tables say, the
// host's memory-manager worker answering the lock and release requests,
// and the memory map of PhyMemInit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/HostLink/CheckAsyncState.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/MonitorMiscState.h"
#include "Core/PhysMem/PhysicalMemoryManagerState.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Time/RealTimeState.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhysicalMemoryManager.h"
#include "Core/Paging/SystemFlags.h"
#include "PhysMemWorker.h"
#include "support/BufferHost.h"
#include "support/Saved.h"
#include "support/SmpFixture.h"

class PhyMemFixture : public SmpFixture {
protected:
    struct Guest {
        uint32_t ramPages = 0x4000;     // 64 MB
        uint32_t extraPages = 0;
        uint32_t vcpus = 1;
        uint32_t firmware = 0;
        uint32_t platformFlags = 0;
        int64_t limit = 1ll << 30;
        const char* settings = "";
        bool physicalArea = false;   // the monitor area is a window of the simulated MMU
        uint32_t poolPages = 64;       // general pages of a process-memory area's pool
        bool lockAll = false;          // "kernel.lock_all_mem"
        uint32_t resume = 0;           // the open request's resume word
        // RAM pages a memory hot-add may grow to: the per-page buffers are
        // registered inside the monitor area with room for them, the room
        // already mapped, as the host lays out a machine with memory
        // hot-plug. 0: fixed buffers of process memory.
        uint32_t growPages = 0;
        // Called with the shared header before the manager starts.
        std::function<void(Mon::PmmSharedHeader&)> header = nullptr;
    };

    // Builds everything and runs PhyPageCacheInit, PhyMemInit and the
    // manager's start on VCPU 0.
    void Start(const Guest& guest);
    void TearDown() override;

    // The host grows its side of guest memory to ramPages of RAM (the
    // swap pages behind RAM move along).
    void HostGrowsRam(uint32_t ramPages);

    // Replaces the worker for API requests (return true when handled).
    using ApiHook = std::function<bool(uint32_t vcpu, uint32_t api, uint8_t* payload)>;
    void SetApiHook(ApiHook hook);
    // The API codes the monitor sent, in order, and the GUI message codes.
    std::vector<uint32_t> Apis();
    std::vector<uint32_t> GuiCodes();

    Mon::SwapPageInfo& Record(uint32_t swap)
    {
        return static_cast<Mon::SwapPageInfo*>(Mon::g_MonBufPtrs.pSwapPageDescr)[swap];
    }
    Mon::PhyPageInfo& PageInfo(uint32_t index)
    {
        return static_cast<Mon::PhyPageInfo*>(Mon::g_MonBufPtrs.pPhyPageInfo)[index];
    }
    Mon::PmmSharedHeader& Header() { return *static_cast<Mon::PmmSharedHeader*>(Mon::g_MonBufPtrs.pPhyMemMan); }
    Mon::PmmRequestBlock& Block(uint32_t k);
    volatile uint32_t* InFlight() { return static_cast<volatile uint32_t*>(Mon::g_MonBufPtrs.pPmmReqSync); }
    // The host's view of the memory-file page locked for a swap index.
    uint8_t* HostBytes(uint32_t swap);
    // The window slot address of the current VCPU's n-th slot.
    uint8_t* Window() { return static_cast<uint8_t*>(Mon::g_MonBufPtrs.pPhyPageCache); }
    uint32_t* ProtectionBitmap() { return const_cast<uint32_t*>(Mon::MonState.GuestPhyMem.pProtectionBitmap); }
    uint64_t& AsyncEvents()
    {
        return *reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(Mon::g_MonBufPtrs.pAsync) +
                                            Mon::ASYNC_EVENT_WORD_OFFSET);
    }
    uint32_t* WsBitmap() { return static_cast<uint32_t*>(Mon::g_MonBufPtrs.pWsBitmap); }
    uint32_t* MigrateBitmap() { return static_cast<uint32_t*>(Mon::g_MonBufPtrs.pMigrateBitmap); }
    uint32_t* MigrateList() { return migrateList_.data(); }
    static bool Bit(const uint32_t* bitmap, uint32_t i) { return (bitmap[i / 32] >> (i % 32)) & 1; }
    Mon::ByteRing* DirtyRing() { return reinterpret_cast<Mon::ByteRing*>(dirtyRing_.data()); }

    std::unique_ptr<Host::PhysMemWorker> worker_;
    TestHost::MonitorArea& Area() { return *area_; }

private:
    struct Mapping {
        void* p = nullptr;
        size_t bytes = 0;
    };
    void* Anonymous(size_t bytes);
    // Registers a buffer of `bytes` that may grow to `reserve` bytes, at the
    // next free place of the monitor area; returns its address.
    void* Growable(uint32_t type, uint32_t flags, uint32_t bytes, uint32_t reserve);

    Saved<Mon::MonParamData> param_{Mon::MonState.Param};
    Saved<Mon::MonSystemState> system_{Mon::MonState.System};
    Saved<Mon::MonBufPointers> pointers_{Mon::g_MonBufPtrs};
    Saved<Mon::SystemFlagsStore> flags_{Mon::g_SystemFlags};
    Saved<Mon::PhyMemManState> manager_{Mon::MonState.PhyMemMan};
    Saved<Mon::PagingCacheState> paging_{Mon::MonState.PagingCache};
    Saved<int32_t> freeing_{const_cast<int32_t&>(Mon::g_PpFreeingVcpu)};
    Saved<Mon::RTimersState> rtimers_{Mon::MonState.RTimers};
    Saved<uint32_t> largePages_{Mon::PmmLargePages};
    std::unique_ptr<TestHost::BufferRegistry> registry_;
    std::unique_ptr<TestHost::MonitorArea> area_;
    uint64_t growableOffset_ = 0;
    Host::PhysMemWorker::Shared shared_;
    std::vector<Mapping> mappings_;
    std::vector<uint64_t> protection_;
    std::vector<uint64_t> dirtyRing_;
    std::vector<uint32_t> migrateList_;
    std::mutex mutex_;
    ApiHook hook_;
    std::vector<uint32_t> apis_;
    std::vector<uint32_t> gui_;
    bool started_ = false;
};
