// Recovery of guest state from translated code: every piece placed in the
// translation cache has an entry that ties it to the guest instruction it
// stands for, so that an interruption anywhere in the cache maps back to a
// guest state.
#pragma once

#include "MonTypes.h"
#include "Std/List.h"

namespace Mon {

struct ReRecovEntry {
    ListLink BlockLink;         // in the owner's list; self-linked without owner
    ListLink GranuleLink;       // start granule's Entries, or a lent page's AttachedEntries
    u64 GuestAddress;           // guest linear address minus the mode's code base
    ListLink* pOwner;           // the owner list head, null without owner
    u32 CacheOffset;            // from the cache's monitor-side base
    u8 IsReference;             // 1: an attachment, not a piece of code
    u8 Kind;                    // stub kind, RE_KIND_GUEST_CODE for copied guest code
    u16 Length;
    u16 uValue;                 // the allocating caller's value
};

// An owner of recovery entries (a block): its release callback is the word
// behind the list head and frees the owner with all its entries.
using ReOwnerReleaseFn = void (*)(ListLink* recovList);
struct ReRecovOwner {
    ListLink RecovList;
    ReOwnerReleaseFn pfnRelease;   // null: entries are freed one by one
};

// Stub kinds recovery treats apart.
constexpr u8 RE_KIND_SYSENTER_SITE = 19;
constexpr u8 RE_KIND_SYSEXIT_SITE = 20;
constexpr u8 RE_KIND_GUEST_CODE = 46;
constexpr u8 RE_KIND_FMCVEC = 50;

// ReRecoverGuestState's results.
enum ReRecoverResult : u32 {
    RE_RECOVER_EMULATE = 1,     // emulate the instruction
    RE_RECOVER_DONE = 2,        // nothing more to do
    RE_RECOVER_REBUILT = 3,     // guest state rebuilt; translated code may continue
};

// uExitRef values that carry no address.
constexpr u64 RE_EXIT_REF_NONE = 0xFFFFFFFF;
constexpr u64 RE_EXIT_REF_SPECIAL = 0xFFFFFFFE;

// The entry whose piece holds a monitor-side cache address; aborts when none.
ReRecovEntry* ReRecovFindBlock(u64 monAddress);
// Among the owning entries of a list whose monitor-side start is not
// `excluded`, the one with the greatest guest address not above guestIp.
ReRecovEntry* ReRecovFindEntry(ListLink* recovList, u64 excluded, u32 guestIp);
// Maps interrupted translated code at a guest-side cache address back to
// guest state on the current VCPU.
u32 ReRecoverGuestState(u64 guestAddress);
// The guest EIP a guest-side cache address stands for, without recovering
// anything: the same byte of copied guest code or of a rewritten SYSENTER or
// SYSEXIT, a stub's guest instruction; false outside the cache.
bool ReRecovGuestIp(u64 guestSideAddress, u32* guestIp);
u32 ReRecoverFastMonCall(u32 guestAddress);

} // namespace Mon
