// Part of the platform stand-in; see Platform.h. The nested translation of
// the simulated VMX and SVM: a guest-physical address through the EPT tables
// an EPT pointer names, or through the nested page tables an N_CR3 names,
// both read from simulated host-physical memory (the memory file), with the
// translations each simulated processor has cached.
//
// The walk: EPT entries with read, write and execute rights, 2-MB and 1-GB
// leaves as the VMX profile's EPT capabilities allow, and the entries the
// processor refuses as misconfigurations (write without read, execute-only
// without the capability, reserved bits, memory types 2, 3 and 7); NPT
// entries in the long-mode format, where every nested access is a user
// access, a reserved bit is a fault with the RSV bit, and the walk sets the
// accessed bits and, for a write, the leaf's dirty bit. A table page outside
// the memory file reads as all ones.
//
// The cache: each simulated processor (the calling thread) keeps what it
// translated, tagged with the root and the VPID or ASID, as the processor's
// TLB does. Only INVEPT, INVVPID and the SVM TLB flushes drop entries; a VM
// entry does not, so a flush the monitor forgets leaves the stale
// translation in use. An access that a cached entry does not allow, and a
// write through an NPT entry cached before its dirty bit was set, walk the
// tables again.
#pragma once

#include "Cpu.h"

namespace Plat {

enum class NestedFormat : u8 { EPT, NPT };

// The kind of access: one of read, write or fetch, plus where it comes from.
constexpr u32 NESTED_READ = 0x1;
constexpr u32 NESTED_WRITE = 0x2;
constexpr u32 NESTED_FETCH = 0x4;
// The access reads or writes an entry of the guest's own page tables.
constexpr u32 NESTED_GUEST_TABLE = 0x8;
// The access is to the translation of a guest linear address.
constexpr u32 NESTED_LINEAR = 0x10;

enum class NestedOutcome : u8 { MAPPED, VIOLATION, MISCONFIG };

struct NestedResult {
    NestedOutcome outcome = NestedOutcome::VIOLATION;
    // MAPPED: the host-physical address of the guest-physical one, the
    // rights of the whole path (NESTED_READ, NESTED_WRITE, NESTED_FETCH)
    // and the size of the leaf (12, 21 or 30).
    u64 hostPhys = 0;
    u32 rights = 0;
    u32 pageShift = 12;
    // VIOLATION: the EPT-violation exit qualification (bits 0-5, and 7-8
    // from the kind of access) or the nested #PF error code (EXITINFO1).
    u64 qualification = 0;
    // The level (4 to 1) of the entry that ended the walk, and the entry.
    u32 level = 0;
    u64 entry = 0;
};

// What a translation is cached under: the format, the root, and the VPID
// (0 when VPIDs are off; the processor drops VPID 0's translations at every
// entry and exit, which is the executor's to do) or the ASID.
struct NestedContext {
    NestedFormat format = NestedFormat::EPT;
    u64 root = 0;        // the EPT pointer, or N_CR3
    u16 tag = 0;
};

// Translates through the calling processor's cache, walking on a miss.
// linear is the guest linear address when access has NESTED_LINEAR.
NestedResult NestedTranslate(const NestedContext& ctx, u64 guestPhys, u32 access, u64 linear = 0);
// The walk alone, neither reading nor filling the cache.
NestedResult NestedWalk(NestedFormat format, u64 root, u64 guestPhys, u32 access);

// The flushes, on the calling processor. The INVEPT and INVVPID types
// (0 individual address, 1 single context, 2 all contexts, 3 single
// context keeping global translations) are the instructions'.
void NestedFlushEpt(u32 type, u64 eptPointer);
void NestedFlushVpid(u32 type, u16 vpid, u64 linear);
// TLB_CONTROL of a VMRUN (1 every ASID, 3 and 7 the guest's ASID), and
// INVLPGA.
void NestedFlushAsid(u32 tlbControl, u16 asid);
void NestedFlushAsidPage(u16 asid, u64 linear);

// How many translations the calling processor holds, and a count that
// moves whenever a flush drops any of them: an executor that mirrors the
// cache (its own mapped pages) re-reads it when the count has moved.
size_t NestedCachedCount();
u64 NestedFlushGeneration();
// Forgets the calling processor's cache (a test's fresh start).
void NestedCacheReset();

} // namespace Plat
