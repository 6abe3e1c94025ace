// Walks of the monitor's own page tables from a CR3 value, without the TLB;
// the monitor PTEs behind shadow mappings of guest pages; and monitor
// pointers to guest linear addresses.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct ShadowTableTree;

struct PagingMonitorWalkRecord {
    u32 uLevelCount;
    u64 uRoot;
    u32 uWalked;
    struct {
        u32 uIndex;
        u64 uEntry;
    } Levels[5];                 // top level first
};

// 1 when every level's entry is present, 0 when the walk stopped at a
// non-present one. A CR3 of 0 walks the current address space.
u32 PagingMonitorWalk(PagingMonitorWalkRecord* record, u64 linear, u64 cr3);
// 1 when the address is mapped (and, with write, writable at every level).
u32 PagingMonitorTranslate(u64 linear, u32 write, u64 cr3);
char* PagingMonitorFormatWalk(char* buffer, u32 size, u64 linear, u64 cr3);
void PagingMonitorLogWalk(const char* prefix, u64 linear, u64 cr3);

// The monitor PTE that maps a guest page at a guest linear address for a
// shadow table's node run; null when the page has no host page now.
volatile u64* PagingMonitorMapGuestPage(ShadowTableTree* run, u32 guestPage, u64 linear, u32 rights, u32 user,
                                        u64 extraBits);

// A monitor pointer to the guest byte at a linear address, or null.
void* GuestLinToMonPtr(u64 linear);

struct NameSearch {
    const char* pszWanted;
    const char* pszFound;
};
u32 NameMatchCallback(void* unused, const char* name, NameSearch* search);

} // namespace Mon
