// The guest processor's TLB: the shadow tables the library walks, the
// guest pages mapped into its address space, and the emptying of its own TLB.
//
// The library runs with paging on over tables of our own in a window of its
// address space: 4-level, 4 KB leaves carrying the rights the guest's walk
// gave, filled when the library faults on a page it has no entry for. The
// guest-linear page is mapped in the library's address space at its own
// address (the library accesses the linear address itself) onto the
// physical page the guest's walk found. So the shadow is the processor's
// TLB: filled on use, emptied by the flushes the guest makes.
#include "GuestCpuInternal.h"

namespace Plat::Uc {

namespace {

// A fresh table page (0 when the window is full).
u64 NewShadowPage()
{
    Instance& c = *t_Cpu;
    if (c.shadowUsed == SHADOW_MAX)
        return 0;
    std::memset(c.shadow + c.shadowUsed * PAGE, 0, PAGE);
    return SHADOW_BASE + PAGE * c.shadowUsed++;
}

u64* ShadowLeaf(u64 linear, bool create)
{
    u64* table = reinterpret_cast<u64*>(ShadowPage(SHADOW_BASE));
    for (u32 shift = 39; shift > 12; shift -= 9) {
        u64& e = table[(linear >> shift) & 511];
        if (!(e & PTE_P)) {
            if (!create)
                return nullptr;
            const u64 page = NewShadowPage();
            if (!page)
                return nullptr;
            e = page | PTE_P | PTE_W | PTE_U;
        }
        table = reinterpret_cast<u64*>(ShadowPage(e & PTE_ADDRESS));
    }
    return &table[(linear >> 12) & 511];
}

// Past the bounds of the windows: the TLB and the windows' pages go, and
// the windows too when there are too many (a change of the library's map).
void EmptySpace()
{
    Instance& c = *t_Cpu;
    FlushShadow(true);
    GuestSpaceUnmapAll(c.space);
    if (GuestSpaceWindows(c.space) > SPACE_WINDOWS_MAX)
        GuestSpaceDropWindows(c.space);
    c.scratchMapped = false;
}

} // namespace

// An empty shadow: the root, and under it the directory-pointer table of
// the low 512 GB (a legacy-mode guest's root).
void ResetShadow()
{
    Instance& c = *t_Cpu;
    c.shadowUsed = 0;
    u64* root = reinterpret_cast<u64*>(ShadowPage(NewShadowPage()));
    root[0] = NewShadowPage() | PTE_P | PTE_W | PTE_U;
}

// Drops one page from the shadow. Its blocks stay (the bytes they were
// made from decide), and so does its mapping in the window, which the
// library no longer reaches once its TLB is emptied.
void DropPage(u64 page)
{
    Instance& c = *t_Cpu;
    auto it = c.mapped.find(page);
    if (it == c.mapped.end())
        return;
    if (u64* leaf = ShadowLeaf(page, false))
        *leaf = 0;
    if (it->second.privateIndex != NO_PRIVATE)
        GuestSpaceFreePrivate(c.space, it->second.privateIndex);
    c.mapped.erase(it);
    c.tlbStale = true;
    ForgetVerifiedPages(c);
}

void FlushShadow(bool includeGlobal)
{
    Instance& c = *t_Cpu;
    std::vector<u64> drop;
    for (const auto& m : c.mapped)
        if (includeGlobal || !m.second.global)
            drop.push_back(m.first);
    for (u64 page : drop)
        DropPage(page);
    if (c.mapped.empty())
        ResetShadow();
    c.tlbStale = true;
}

namespace {

// Whether a page the TLB holds is still what the nested translation gives.
bool StillTranslated(u64 page, const Mapping& m, GuestNestedTranslate check, void* context)
{
    Instance& c = *t_Cpu;
    GuestNestedAccess a;
    a.guestPhys = m.guestPhys;
    a.linear = page;
    a.linearValid = true;
    // As ToHost asks it: the same page with every right unless it says otherwise.
    u64 host = a.guestPhys;
    u32 rights = GUEST_RIGHT_READ | GUEST_RIGHT_WRITE | GUEST_RIGHT_FETCH;
    const u64* leaf = ShadowLeaf(page, false);
    if (!leaf || !check(context, a, &host, &rights))
        return false;
    host &= ~(PAGE - 1);
    const bool same = host < c.total && host + PAGE <= c.total ? m.privateIndex == NO_PRIVATE && m.host == Phys(host)
                                                               : m.privateIndex != NO_PRIVATE;
    return same && (!(*leaf & PTE_W) || (rights & GUEST_RIGHT_WRITE)) && (!m.executable || (rights & GUEST_RIGHT_FETCH));
}

} // namespace

void RecheckNested(GuestNestedTranslate check, void* context)
{
    Instance& c = *t_Cpu;
    if (c.held.cr0 & CR0_PG) {
        FlushShadow(true);
        return;
    }
    std::vector<u64> drop;
    for (const auto& m : c.mapped)
        if (!StillTranslated(m.first, m.second, check, context))
            drop.push_back(m.first);
    for (u64 page : drop)
        DropPage(page);
}

// A shadow leaf for a page, the shadow emptied first when it is full.
u64* NewLeaf(u64 page)
{
    u64* leaf = ShadowLeaf(page, true);
    if (!leaf) {
        FlushShadow(true);
        leaf = ShadowLeaf(page, true);
    }
    return leaf;
}

// Empties the library's TLB when a translation went or narrowed: a MOV to
// CR3 run from the flush page in the 64-bit loader context over the shadow
// tables (its own fetch leaves a translation of that page alone, which no
// guest reaches), the guest's context put aside meanwhile.
void EmptyLibraryTlb()
{
    Instance& c = *t_Cpu;
    if (!c.tlbStale)
        return;
    *NewLeaf(FLUSH_LINEAR) = PTE_P;
    c.tlbStale = false;
    uc_engine* uc = c.uc;
    Check(uc_context_save(uc, c.aside), "context");
    Check(uc_context_restore(uc, c.ctx64), "loader context");
    RegWrite(uc, UC_X86_REG_CR3, SHADOW_BASE);
    RegWrite(uc, UC_X86_REG_RAX, SHADOW_BASE);
    ClearException(c);
    c.stopped = false;
    c.loading = true;
    const uc_err e = uc_emu_start(uc, FLUSH_LINEAR, NEVER, 0, 0);
    c.loading = false;
    if (e != UC_ERR_OK || c.stopped)
        Fail("the library's TLB was not emptied", e);
    Check(uc_context_restore(uc, c.aside), "context");
}

// Maps a guest page the walk allowed: the library's address space gets
// the physical page, the shadow a leaf with the guest's rights. A clean
// page is mapped read-only so that its first write comes back to set the
// dirty bit.
bool FillPage(u64 page, const GuestWalkResult& w, u32 access, u32 cpl)
{
    Instance& c = *t_Cpu;
    if (page >= SHADOW_BASE && page < SHADOW_BASE + SHADOW_REGION)
        Fail("the guest uses the linear window of the shadow tables", -1);
    GuestNestedAccess a;
    a.guestPhys = w.pa;
    a.linear = c.walkLinear;
    a.linearValid = true;
    a.access = access & (GUEST_ACCESS_WRITE | GUEST_ACCESS_FETCH);
    u64 host;
    u32 rights;
    if (!ToHost(a, &host, &rights))
        return false;
    if (GuestSpaceMappings(c.space) >= SPACE_MAPPINGS_MAX || GuestSpaceWindows(c.space) > SPACE_WINDOWS_MAX)
        EmptySpace();
    const u64 pa = host & ~(PAGE - 1);
    const bool file = pa < c.total && pa + PAGE <= c.total;
    // The same page again (a clean page's first write, say) keeps its
    // mapping in the window.
    auto old = c.mapped.find(page);
    const bool same = old != c.mapped.end() && file && old->second.privateIndex == NO_PRIVATE && old->second.host == Phys(pa);
    u64* leaf = ShadowLeaf(page, false);
    const u64 was = same && leaf ? *leaf : 0;
    if (!same)
        DropPage(page);
    leaf = NewLeaf(page);
    Mapping m;
    if (same) {
        m.host = Phys(pa);
    } else if (file) {
        if (!GuestSpaceMapFile(c.space, page, pa / PAGE))
            Fail("a guest page cannot be mapped", -1);
        m.host = Phys(pa);
    } else {
        m.host = GuestSpaceMapPrivate(c.space, page, &m.privateIndex);
        if (!m.host) {
            EmptySpace();
            leaf = NewLeaf(page);
            m.host = GuestSpaceMapPrivate(c.space, page, &m.privateIndex);
            if (!m.host)
                Fail("a page beyond physical memory cannot be mapped", -1);
        }
        std::memset(m.host, 0xFF, PAGE);
    }
    if (InScratch(page))
        c.scratchMapped = false;
    m.global = w.global;
    m.guestPhys = w.pa & ~(PAGE - 1);
    m.executable = w.executable && (rights & GUEST_RIGHT_FETCH);
    c.mapped[page] = m;
    ForgetVerifiedPages(c);
    const bool supervisorWrites = cpl < 3 && !(c.held.cr0 & CR0_WP);
    const bool writable = (w.writable || supervisorWrites) && w.dirty && (rights & GUEST_RIGHT_WRITE);
    *leaf = PTE_P | (writable ? PTE_W : 0) | (w.user ? PTE_U : 0) | (m.executable || !c.libraryNx ? 0 : PTE_NX);
    // Rights taken away must leave the library's TLB as well.
    if ((was & ~*leaf & (PTE_W | PTE_U)) || (*leaf & ~was & PTE_NX))
        c.tlbStale = true;
    return true;
}

// The library's paging registers: the shadow tables under the guest's
// other control bits (write protection always on, for the dirty bits).
void ApplyPaging()
{
    Instance& c = *t_Cpu;
    uc_engine* uc = c.uc;
    RegWrite(uc, UC_X86_REG_CR4, (c.held.cr4 & ~CR4_LIBRARY_CLEARS) | CR4_PAE);
    RegWrite(uc, UC_X86_REG_CR3, (c.held.efer & EFER_LMA) ? SHADOW_BASE : SHADOW_LEGACY_ROOT);
    RegWrite(uc, UC_X86_REG_CR0, c.held.cr0 | CR0_PG | CR0_WP);
}

} // namespace Plat::Uc
