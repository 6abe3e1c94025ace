// The CPU emulator library as an independent reference for page tables in
// the memory file: its physical memory is the memory file, and it runs in
// 64-bit mode at CPL 0 with CR0.WP on a given CR3, one load or store
// instruction at a time.
//
// What this version of the library was seen to do with paging on: its walk
// reads the tables from physical memory, sets the accessed and dirty bits
// and raises #PF as the entries say, but the bytes of the access come from
// its memory region at the linear address, not at the physical one. So the
// walk's decision (fault or not) is compared directly, and the page it
// chose through the accessed and dirty bits it set in the leaf entry. It
// keeps EFER at LME|LMA (no NXE: bit 63 of an entry is reserved to it).
#pragma once

#include <cstdint>
#include <set>

#include <unicorn/unicorn.h>

namespace TestHost {

class UcPaging {
public:
    // codeLinear: a page above the memory file that the tables map for the
    // supervisor, executable (the probe's bytes are the library's own).
    UcPaging(uint64_t cr3, uint64_t codeLinear);
    ~UcPaging();
    UcPaging(const UcPaging&) = delete;
    UcPaging& operator=(const UcPaging&) = delete;

    // A byte read, or a byte read and written back, at the linear address
    // on the tables of CR3, with the library's TLB emptied first: true when
    // the walk raised #PF.
    bool ReadFaults(uint64_t linear);
    bool WriteFaults(uint64_t linear);
    void SetCr3(uint64_t cr3) { m_cr3 = cr3; }

private:
    bool Run(uint64_t linear, uint64_t count);
    static void OnInterrupt(uc_engine* uc, uint32_t vector, void* self);

    uc_engine* m_uc = nullptr;
    uc_context* m_start = nullptr;
    uint64_t m_cr3;
    uint64_t m_code;
    uint64_t m_physBytes;
    std::set<uint64_t> m_regions;
    uint64_t m_faultAddress = 0;
    bool m_fault = false;
};

} // namespace TestHost
