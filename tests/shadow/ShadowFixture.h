// A guest under shadow paging for tests: guest memory as PhyMemFixture
// builds it, over a monitor area that is a window of the simulated MMU, the
// monitor's paging operations and the shadow page cache started as
// monitor initialisation does, MonitorMad installed, and the test's VCPU
// threads running on their roots. Guest control registers live in the
// fixture; guest tables are written into guest memory.
#pragma once

#include <cstdint>
#include <map>

#include "Core/Paging/EM64Paging.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Platform.h"
#include "phymem/PhyMemFixture.h"
#include "support/MonitorPaging.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/Vcpu/ExceptionEngineState.h"

class ShadowFixture : public PhyMemFixture {
protected:
    static constexpr uint64_t kLowZone = TestHost::kPagingLowZone;

    struct GuestCpu {
        uint64_t cr0 = 0x11, cr3 = 0, cr4 = 0;
    };

    void StartShadow(uint32_t vcpus = 1, const char* settings = "");
    void TearDown() override;

    // The calling thread, VCPU v, runs on its current root.
    void EnterAddressSpace(uint32_t v);
    GuestCpu& Guest(uint32_t v = 0) { return s_Cpu[v]; }
    void SetEfer(uint32_t v, uint64_t efer);
    // The paging-mode switch as the mode controller makes it.
    void SwitchMode();
    // A guest CR3 load as the CR3 write emulation makes it.
    void LoadCr3(uint64_t cr3);

    // The shadow page-fault handler; the guest page and fault flags come
    // back through the pointers.
    uint32_t Fault(uint64_t linear, uint32_t access, uint32_t* error = nullptr, uint32_t* page = nullptr);
    // Faults until the shadow tables allow the access or the handler says
    // why they cannot: the last status.
    uint32_t Access(uint64_t linear, uint32_t access, uint32_t* error = nullptr);

    // Guest memory: a fresh zeroed guest page (its physical address), and
    // entries of guest tables.
    uint64_t NewGuestPage();
    uint64_t NewGuestLargePage(uint64_t bytes);
    void WriteGuest(uint64_t physical, uint64_t value, uint32_t size);
    uint64_t ReadGuest(uint64_t physical, uint32_t size);
    // Long-mode guest tables under a PML4 page: the entries down to the
    // leaf of linear are made where missing (with dirBits), the leaf is
    // written; its guest-physical address comes back.
    uint64_t MapLong(uint64_t pml4, uint64_t linear, uint64_t leaf, uint64_t dirBits = 7);
    // The current VCPU enters long mode with paging on this PML4 (CR0.WP
    // as asked).
    void EnterLongMode(uint64_t pml4, bool wp = true);
    // The host page backing a guest page now.
    uint64_t HostPage(uint32_t guestPage);

    Mon::ShadowTable* Root(uint32_t v = 0) { return Mon::MonState.PagingCache.Vcpu[v].pCurrentRoot; }
    Mon::MonitorContext* Context(uint32_t v = 0);
    // The CR3 of a view of the VCPU's current root: the user view is the
    // one guest code runs on in software mode.
    uint64_t ViewCr3(bool user = true, uint32_t v = 0);
    Plat::MmuWalk ShadowWalk(uint64_t linear, uint32_t v = 0, bool user = true);
    // Whether the shadow tables allow an access the way the processor
    // would (user accesses need the U bit at every level).
    bool ShadowAllows(uint64_t linear, uint32_t access, uint32_t v = 0);

private:
    static GuestCpu s_Cpu[Mon::MAX_VCPUS];

    Saved<Mon::RegsVTable*> regs_{Mon::g_pRegsVTable};
    Saved<Mon::MonEmulateState> emulate_{Mon::MonState.Emulate};
    Saved<const Mon::MonPagingOps*> ops_{Mon::g_pMonPagingOps};
    Mon::RegsVTable table_{};
    uint64_t nextGuestPage_ = 0x1000;
    bool started_ = false;
};
