// The nested translation of the simulated VMX and SVM: walks of the EPT and
// NPT formats over simulated host-physical memory, and each simulated
// processor's cache of their results.
#include "NestedWalk.h"

#include <vector>

#include "Cpuid.h"
#include "PhysMem.h"
#include "Vanderpool/Vmcs.h"
#include "Vmx.h"

namespace Plat {

namespace {

constexpr u64 EPT_READ = 0x1;
constexpr u64 EPT_WRITE = 0x2;
constexpr u64 EPT_EXEC = 0x4;
constexpr u64 EPT_RIGHTS = 0x7;
constexpr u64 EPT_LARGE = 0x80;
// Bits 12 to 51. The walk applies it to table and leaf addresses in the entries as well as to the
// root.
constexpr u64 EPTP_ROOT_MASK = 0x000FFFFFFFFFF000ull;

constexpr u64 NPT_P = 0x1;
constexpr u64 NPT_RW = 0x2;
constexpr u64 NPT_US = 0x4;
constexpr u64 NPT_A = 0x20;
constexpr u64 NPT_D = 0x40;
constexpr u64 NPT_PS = 0x80;
constexpr u64 NPT_NX = 1ull << 63;
constexpr u64 NCR3_ROOT_MASK = 0x000FFFFFFFFFF000ull;

// EPT capabilities that shape the walk.
constexpr u64 EPT_CAP_EXEC_ONLY = 1ull << 0;
constexpr u64 EPT_CAP_2MB = 1ull << 16;
constexpr u64 EPT_CAP_1GB = 1ull << 17;

// Nested #PF error code.
constexpr u64 NPF_P = 0x1;
constexpr u64 NPF_RW = 0x2;
constexpr u64 NPF_US = 0x4;
constexpr u64 NPF_RSV = 0x8;
constexpr u64 NPF_ID = 0x10;
// Tells a fault on the final guest-physical address from one on a guest page-table access, which
// sets NPF_TABLE instead.
constexpr u64 NPF_FINAL = 1ull << 32;
constexpr u64 NPF_TABLE = 1ull << 33;

// EPT-violation qualification: the access in bits 0-2, what the path
// allowed in bits 3-5, the linear-address bits 7 and 8.
constexpr u64 EPTQ_RIGHTS_SHIFT = 3;
constexpr u64 EPTQ_LINEAR_VALID = 1ull << 7;
constexpr u64 EPTQ_FINAL = 1ull << 8;

// Address bits of an entry above the physical-address width: reserved.
u64 AboveWidthMask() { return ((1ull << 52) - 1) & ~((1ull << CpuidPhysAddrBits()) - 1); }

// The table is a byte address. Null means that it lies beyond the simulated memory, and callers
// must not read through it.
u64* EntryPtr(u64 table, u32 index)
{
    const u64 page = table >> 12;
    if (page >= PhysMemTotalPages())
        return nullptr;
    return static_cast<u64*>(PhysMemPtr(page)) + index;
}

u64 ReadEntry(u64 table, u32 index)
{
    const u64* p = EntryPtr(table, index);
    // A table outside memory reads as all ones, which WalkEpt reports as a misconfiguration at
    // whichever level it happens.
    return p ? __atomic_load_n(p, __ATOMIC_ACQUIRE) : ~0ull;
}

// Nine bits per level above the 12-bit offset: address 0x40201000 has index 0 at level 4 and index
// 1 at levels 3, 2 and 1.
u32 IndexAt(u64 address, u32 level) { return (address >> (12 + 9 * (level - 1))) & 0x1FF; }

u32 RightsOfEpt(u64 e)
{
    return static_cast<u32>((e & EPT_READ ? NESTED_READ : 0) | (e & EPT_WRITE ? NESTED_WRITE : 0) |
                            (e & EPT_EXEC ? NESTED_FETCH : 0));
}

u32 AccessKind(u32 access) { return access & (NESTED_READ | NESTED_WRITE | NESTED_FETCH); }

// Whether an EPT entry the processor reads is one it refuses.
bool EptMisconfigured(u64 e, u32 level, bool leaf, u64 cap, u64 aboveWidth)
{
    if ((e & EPT_WRITE) && !(e & EPT_READ))
        return true;
    // An execute-only entry is valid only if the simulated processor's capabilities offer it.
    if ((e & EPT_RIGHTS) == EPT_EXEC && !(cap & EPT_CAP_EXEC_ONLY))
        return true;
    if (e & aboveWidth)
        return true;
    if (!leaf)
        return (e & 0xF8) != 0;    // bits 3-7 of a non-leaf entry
    // Bits 3-5 of a leaf hold the memory type, and 2, 3 and 7 are reserved encodings.
    const u64 type = (e >> 3) & 7;
    if (type == 2 || type == 3 || type == 7)
        return true;
    // A 1 GB leaf must have address bits 12-29 clear, and a 2 MB leaf below bits 12-20.
    if (level == 3)
        return (e & 0x3FFFF000ull) != 0;
    if (level == 2)
        return (e & 0x1FF000ull) != 0;
    return false;
}

// Rights are intersected on the way down and compared with the access only at the leaf. A
// misconfigured entry ends the walk at once, whatever the access, and returns no qualification.
NestedResult WalkEpt(u64 eptp, u64 gpa, u32 access)
{
    NestedResult r;
    const u64 cap = CurrentVmxProfile().eptVpidCap;
    const u64 aboveWidth = AboveWidthMask();
    u64 table = eptp & EPTP_ROOT_MASK;
    u32 rights = NESTED_READ | NESTED_WRITE | NESTED_FETCH;
    const u32 kind = AccessKind(access);
    for (u32 level = 4; level >= 1; level--) {
        const u64 e = ReadEntry(table, IndexAt(gpa, level));
        r.level = level;
        r.entry = e;
        if (!(e & EPT_RIGHTS)) {
            // A non-present entry reports no rights at all, even if the levels above granted some.
            rights = 0;
            break;
        }
        const bool large = (e & EPT_LARGE) && level <= 3;
        const bool largeAllowed = (level == 3 && (cap & EPT_CAP_1GB)) || (level == 2 && (cap & EPT_CAP_2MB));
        if ((e & EPT_LARGE) && (level == 4 || !largeAllowed)) {
            // A page-size bit where the processor knows none is reserved.
            r.outcome = NestedOutcome::MISCONFIG;
            return r;
        }
        const bool leaf = level == 1 || large;
        if (EptMisconfigured(e, level, leaf, cap, aboveWidth)) {
            r.outcome = NestedOutcome::MISCONFIG;
            return r;
        }
        rights &= RightsOfEpt(e);
        if (leaf) {
            r.pageShift = 12 + 9 * (level - 1);
            const u64 pageMask = (1ull << r.pageShift) - 1;
            if ((kind & rights) == kind) {
                r.outcome = NestedOutcome::MAPPED;
                r.rights = rights;
                // The leaf gives the high bits and the guest address the offset: a 2 MB leaf at
                // 0x80000000 takes guest-physical 0x345678 to 0x80145678.
                r.hostPhys = (e & EPTP_ROOT_MASK & ~pageMask) | (gpa & pageMask);
                return r;
            }
            break;
        }
        table = e & EPTP_ROOT_MASK;
    }
    r.outcome = NestedOutcome::VIOLATION;
    // The access bits go in unshifted, so the NESTED_ read, write and fetch values must match bits
    // 0-2 of the qualification.
    r.qualification = kind | static_cast<u64>(rights) << EPTQ_RIGHTS_SHIFT;
    // An access to a guest page table has a valid linear address but is not its final translation,
    // so bit 8 stays clear. Without a linear address both bits stay clear.
    if (access & NESTED_GUEST_TABLE)
        r.qualification |= EPTQ_LINEAR_VALID;
    else if (access & NESTED_LINEAR)
        r.qualification |= EPTQ_LINEAR_VALID | EPTQ_FINAL;
    return r;
}

// Bits of a present NPT entry that must be zero.
u64 NptReserved(u32 level, bool leaf, u64 aboveWidth)
{
    // The large-leaf masks start at bit 13, not 12, because bit 12 of a large leaf is its PAT bit.
    u64 mask = aboveWidth;
    if (level == 4)
        mask |= NPT_PS | 0x100;
    else if (leaf && level == 3)
        mask |= 0x3FFFE000ull;
    else if (leaf && level == 2)
        mask |= 0x1FE000ull;
    return mask;
}

NestedResult WalkNpt(u64 ncr3, u64 gpa, u32 access)
{
    NestedResult r;
    const u64 aboveWidth = AboveWidthMask();
    u64 table = ncr3 & NCR3_ROOT_MASK;
    bool writable = true, executable = true, user = true;
    const u32 kind = AccessKind(access);
    const bool write = kind & NESTED_WRITE;
    // Built up front as a user access, since nested walks count as such. The present bit is added
    // only when an entry was there but refused the access or had reserved bits set.
    u64 error = NPF_US | (write ? NPF_RW : 0) | (kind & NESTED_FETCH ? NPF_ID : 0) |
                (access & NESTED_GUEST_TABLE ? NPF_TABLE : NPF_FINAL);
    // Entries are collected here and marked only once the access is allowed, so a walk that faults
    // leaves accessed and dirty bits alone.
    u64* path[4] = {};
    for (u32 level = 4; level >= 1; level--) {
        u64* p = EntryPtr(table, IndexAt(gpa, level));
        const u64 e = p ? __atomic_load_n(p, __ATOMIC_ACQUIRE) : ~0ull;
        r.level = level;
        r.entry = e;
        if (!(e & NPT_P))
            break;
        const bool leaf = level == 1 || ((e & NPT_PS) && level <= 3);
        if (e & NptReserved(level, leaf, aboveWidth)) {
            error |= NPF_P | NPF_RSV;
            break;
        }
        path[level - 1] = p;
        writable = writable && (e & NPT_RW);
        user = user && (e & NPT_US);
        executable = executable && !(e & NPT_NX);
        if (leaf) {
            const bool denied = !user || (write && !writable) || ((kind & NESTED_FETCH) && !executable);
            if (denied) {
                error |= NPF_P;
                break;
            }
            // The walk marks what it used: accessed on the path, dirty on
            // the leaf of a write.
            for (u32 l = level; l <= 4; l++)
                if (path[l - 1])
                    __atomic_fetch_or(path[l - 1], NPT_A, __ATOMIC_ACQ_REL);
            if (write)
                __atomic_fetch_or(p, NPT_D, __ATOMIC_ACQ_REL);
            r.pageShift = 12 + 9 * (level - 1);
            const u64 pageMask = (1ull << r.pageShift) - 1;
            r.outcome = NestedOutcome::MAPPED;
            // NPT has no read bit: a present path that allows user access is readable.
            r.rights = NESTED_READ | (writable ? NESTED_WRITE : 0) | (executable ? NESTED_FETCH : 0);
            r.hostPhys = (e & NCR3_ROOT_MASK & ~pageMask) | (gpa & pageMask);
            // Dirty as the leaf now stands, for the cache.
            r.entry = __atomic_load_n(p, __ATOMIC_ACQUIRE);
            return r;
        }
        table = e & NCR3_ROOT_MASK;
    }
    r.outcome = NestedOutcome::VIOLATION;
    r.qualification = error;
    return r;
}

// --- the cache ------------------------------------------------------------------------

constexpr u64 NO_LINEAR = ~0ull;

// The first four fields are the lookup key; the tag is a VPID for EPT and an ASID for NPT. Entries
// cover 4 KB each even when the result comes from a large leaf, so one 2 MB leaf can fill up to
// 512 of them.
struct CachedTranslation {
    NestedFormat format;
    u64 root;
    u16 tag;
    u64 guestPage;     // guest-physical address >> 12
    u64 linearPage;    // NO_LINEAR for a guest-physical translation
    NestedResult result;
};

struct NestedCache {
    std::vector<CachedTranslation> entries;
    // Rises when translations leave the cache, not when one is added, so a changed value tells a
    // caller that something it relied on may be gone.
    u64 generation = 0;
};

thread_local NestedCache t_Cache;

u64 RootOf(NestedFormat format, u64 root)
{
    // Drops the attribute bits, so that roots differing only in those share their translations.
    return root & (format == NestedFormat::EPT ? EPTP_ROOT_MASK : NCR3_ROOT_MASK);
}

// Whether a cached translation serves the access.
bool Serves(const CachedTranslation& c, u32 access)
{
    const u32 kind = AccessKind(access);
    if ((c.result.rights & kind) != kind)
        return false;
    // A write through an NPT leaf cached clean walks again to set D.
    return !(c.format == NestedFormat::NPT && (kind & NESTED_WRITE) && !(c.result.entry & NPT_D));
}

template <typename Pred>
void Drop(Pred pred)
{
    auto& v = t_Cache.entries;
    const size_t before = v.size();
    for (size_t i = 0; i < v.size();) {
        if (pred(v[i])) {
            // The last entry takes the place of the dropped one, and the index stays put so that
            // the moved entry is tested too. Order in the cache therefore means nothing.
            v[i] = v.back();
            v.pop_back();
        } else {
            i++;
        }
    }
    if (v.size() != before)
        t_Cache.generation++;
}

} // namespace

NestedResult NestedWalk(NestedFormat format, u64 root, u64 guestPhys, u32 access)
{
    return format == NestedFormat::EPT ? WalkEpt(root, guestPhys, access) : WalkNpt(root, guestPhys, access);
}

// Looks in the calling thread's cache first and walks only when no entry serves the access. A
// cached result can be stale until a flush drops it, as on a processor.
NestedResult NestedTranslate(const NestedContext& ctx, u64 guestPhys, u32 access, u64 linear)
{
    const u64 root = RootOf(ctx.format, ctx.root);
    const u64 guestPage = guestPhys >> 12;
    auto& v = t_Cache.entries;
    for (size_t i = 0; i < v.size(); i++) {
        CachedTranslation& c = v[i];
        if (c.format != ctx.format || c.root != root || c.tag != ctx.tag || c.guestPage != guestPage)
            continue;
        if (Serves(c, access)) {
            NestedResult r = c.result;
            const u64 pageMask = (1ull << r.pageShift) - 1;
            // The cached address has the offset of the access that filled it. If 0x5010 was cached
            // as 0x9010, a later 0x5020 must give 0x9020.
            r.hostPhys = (r.hostPhys & ~pageMask) | (guestPhys & pageMask);
            return r;
        }
        // The processor drops a translation that faults and walks again.
        v[i] = v.back();
        v.pop_back();
        t_Cache.generation++;
        // One match is all there can be: a new entry for a key is added only after the old one was
        // dropped.
        break;
    }
    NestedResult r = NestedWalk(ctx.format, root, guestPhys, access);
    // Failed walks are not kept, so a table entry that is made valid takes effect without a flush.
    // The linear page is recorded only for accesses that have one, which decides whether INVVPID
    // can reach the entry.
    if (r.outcome == NestedOutcome::MAPPED)
        v.push_back({ctx.format, root, ctx.tag, guestPage, access & NESTED_LINEAR ? linear >> 12 : NO_LINEAR, r});
    return r;
}

void NestedFlushEpt(u32 type, u64 eptPointer)
{
    const u64 root = RootOf(NestedFormat::EPT, eptPointer);
    Drop([&](const CachedTranslation& c) {
        // The tag is not compared: a flush of one root removes its translations under every VPID.
        // Any type other than single-context drops all EPT entries.
        return c.format == NestedFormat::EPT && (type != Mon::VMX_INV_SINGLE_CONTEXT || c.root == root);
    });
}

void NestedFlushVpid(u32 type, u16 vpid, u64 linear)
{
    // INVVPID reaches linear and combined translations only; those of
    // guest-physical addresses alone stay until INVEPT.
    Drop([&](const CachedTranslation& c) {
        if (c.format != NestedFormat::EPT || c.linearPage == NO_LINEAR)
            return false;
        if (type == Mon::VMX_INV_ALL_CONTEXT)
            return true;
        if (c.tag != vpid)
            return false;
        // Apart from the single-address type, every remaining type drops all linear translations
        // of the VPID.
        return type != Mon::VMX_INVVPID_ADDRESS || c.linearPage == linear >> 12;
    });
}

void NestedFlushAsid(u32 tlbControl, u16 asid)
{
    // Control 1 empties the NPT entries of every ASID, 3 and 7 those of one. The cache does not
    // record which entries are global, so 7 does the same as 3; other values flush nothing.
    if (tlbControl == 1) {
        Drop([](const CachedTranslation& c) { return c.format == NestedFormat::NPT; });
    } else if (tlbControl == 3 || tlbControl == 7) {
        Drop([&](const CachedTranslation& c) { return c.format == NestedFormat::NPT && c.tag == asid; });
    }
}

void NestedFlushAsidPage(u16 asid, u64 linear)
{
    Drop([&](const CachedTranslation& c) {
        // Entries cached without a linear address stay, as a shifted address can never equal
        // NO_LINEAR.
        return c.format == NestedFormat::NPT && c.tag == asid && c.linearPage == linear >> 12;
    });
}

size_t NestedCachedCount() { return t_Cache.entries.size(); }
u64 NestedFlushGeneration() { return t_Cache.generation; }

void NestedCacheReset()
{
    t_Cache.entries.clear();
    // Advances even if the cache was already empty, unlike Drop.
    t_Cache.generation++;
}

} // namespace Plat
