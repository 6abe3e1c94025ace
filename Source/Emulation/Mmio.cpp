// The MMIO dispatcher. A claim registers one handler area per page in the
// physical-memory handlers; the areas' callback finds the claim by its slot
// and hands the piece to the device in the sizes it declared.
//
// Accesses take no lock: a slot is read under the table's sequence, and a
// piece carries the slot's generation from its registration, so that a
// piece racing a release (the handler record outlives its removal for a
// grace period) is answered as unclaimed rather than by the next claim of
// the slot. Claims and releases come from start-up and the devices'
// reconfiguration, which serialise themselves.
#include "Emulation/Mmio.h"
#include "Emulation/AccessSplit.h"
#include "Diag.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Mmio"

namespace Mon {

namespace {

constinit MmioTable g_MmioTable{};

constexpr u8 SIZES_MASK = MMIO_SIZE_1 | MMIO_SIZE_2 | MMIO_SIZE_4 | MMIO_SIZE_8;
// The pages answer reads and writes alike, unless reads go to memory.
constexpr u32 AREA_FLAGS = PHY_PAGE_NO_ACCESS | PHY_PAGE_WRITE_PROTECT;
// A claim whose pages do not trap: it still takes the monitor's accesses.
constexpr u32 UNTRAPPED = PHY_HANDLER_ACTIVE & ~PHY_HANDLER_ARMED;

u64 Tag(u32 slot, u32 generation) { return (u64)generation << 32 | slot; }

bool SameOwner(const char* a, const char* b) { return a == b || strcmp(a, b) == 0; }

u64 LastOf(const MmioClaim& c) { return c.uBase + c.uSize - 1; }

bool Meets(const MmioClaim& c, u64 first, u64 last) { return c.uBase <= last && first <= LastOf(c); }

// The claim a piece was registered for, unless it was released since.
bool Current(u64 tag, MmioClaim* claim)
{
    const u32 slot = (u32)tag;
    if (slot >= MMIO_MAX_CLAIMS)
        return false;
    const MmioClaimSlot& s = g_MmioTable.aSlots[slot];
    for (;;) {
        const u32 seq = SeqLockReadBegin(&g_MmioTable.Seq);
        const bool current = s.pszOwner && s.uGeneration == (u32)(tag >> 32);
        if (current)
            *claim = s.Claim;
        if (!SeqLockReadRetry(&g_MmioTable.Seq, seq))
            return current;
    }
}

// A claim as the shared splitter sees it: one mask of sizes for all its
// bytes, and a wider element answered when it lies in the claim.
struct ClaimSpace {
    const MmioClaim& c;
    u8 Sizes(u64, bool write) const { return write ? c.uWriteSizes : c.uReadSizes; }
    bool Answers(u64 base, u32 wide) const { return base >= c.uBase && base + wide - 1 <= LastOf(c); }
    void Read(u64 address, u32 size, u8* data) const
    {
        if (c.pfnRead)
            c.pfnRead(address, size, data, c.pContext);
        else
            memset(data, 0xFF, size);
    }
    void Write(u64 address, u32 size, u8* data) const
    {
        if (c.pfnWrite)
            c.pfnWrite(address, size, data, c.pContext);
    }
};

// A piece of an access inside the claim, cut into naturally aligned
// elements of at most 8 bytes.
void Dispatch(const MmioClaim& c, u64 address, u32 length, u8* data, bool write)
{
    const u8 sizes = write ? c.uWriteSizes : c.uReadSizes;
    const MmioHandler handler = write ? c.pfnWrite : c.pfnRead;
    if (sizes == MMIO_SIZES_ANY) {
        if (handler)
            handler(address, length, data, c.pContext);
        else if (!write)
            memset(data, 0xFF, length);
        return;
    }
    while (length) {
        u32 size = ACCESS_WIDEST;
        while (size > length || (address & (size - 1)))
            size /= 2;
        if (write)
            AccessSplitWrite(ClaimSpace{c}, address, size, data);
        else
            AccessSplitRead(ClaimSpace{c}, address, size, data);
        address += size;
        data += size;
        length -= size;
    }
}

u32 MmioPageAccess(u32 page, u32 offset, void* data, u32 length, u32 access, void* ownerData)
{
    MmioClaim claim;
    const bool read = access == PHY_ACCESS_READ;
    if (!Current(*(const u64*)ownerData, &claim)) {
        if (read)
            memset(data, 0xFF, length);
        return 0;
    }
    if (read || access == PHY_ACCESS_WRITE)
        Dispatch(claim, (u64)page * PAGE_SIZE + offset, length, (u8*)data, !read);
    return 0;
}

void Release(u32 slot)
{
    MmioClaimSlot& s = g_MmioTable.aSlots[slot];
    const MmioClaim& c = s.Claim;
    PhyMemUnregisterPageHandler(PhyMemAddrToPage(c.uBase), PHY_HANDLER_MMIO | c.uKey, slot,
                                (u32)(c.uBase & (PAGE_SIZE - 1)), (u32)c.uSize);
    SeqLockWriteBegin(&g_MmioTable.Seq);
    s.pszOwner = nullptr;
    s.uGeneration++;
    SeqLockWriteEnd(&g_MmioTable.Seq);
}

} // namespace

void MmioTableReset()
{
    memset(&g_MmioTable, 0, sizeof g_MmioTable);
    SeqLockInit(&g_MmioTable.Seq);
}

bool MmioClaimRange(const char* owner, const MmioClaim& claim)
{
    const u64 last = claim.uBase + claim.uSize - 1;
    if (claim.uSize == 0 || claim.uSize > 0xFFFFFFFF || last < claim.uBase ||
        PhyMemAddrToPage(last) == PHY_NO_PAGE) {
        OutputToLog(0, "[MMIO] %#llx+%#llx of %s does not fit the address space: refused", claim.uBase, claim.uSize,
                    owner);
        return false;
    }
    u32 free = MMIO_MAX_CLAIMS;
    for (u32 i = 0; i < MMIO_MAX_CLAIMS; i++) {
        const MmioClaimSlot& s = g_MmioTable.aSlots[i];
        if (!s.pszOwner) {
            if (free == MMIO_MAX_CLAIMS)
                free = i;
            continue;
        }
        if (Meets(s.Claim, claim.uBase, last) && !SameOwner(s.pszOwner, owner)) {
            OutputToLog(0, "[MMIO] %#llx-%#llx of %s overlaps %#llx-%#llx of %s: refused", claim.uBase, last, owner,
                        s.Claim.uBase, LastOf(s.Claim), s.pszOwner);
            return false;
        }
    }
    MmioReleaseRange(owner, claim.uBase, claim.uSize);
    for (u32 i = 0; free == MMIO_MAX_CLAIMS && i < MMIO_MAX_CLAIMS; i++)
        if (!g_MmioTable.aSlots[i].pszOwner)
            free = i;
    if (free == MMIO_MAX_CLAIMS) {
        OutputToLog(0, "[MMIO] no room to record %#llx-%#llx of %s: refused", claim.uBase, last, owner);
        return false;
    }
    MmioClaimSlot& s = g_MmioTable.aSlots[free];
    SeqLockWriteBegin(&g_MmioTable.Seq);
    s.Claim = claim;
    s.Claim.uReadSizes &= SIZES_MASK;
    s.Claim.uWriteSizes &= SIZES_MASK;
    s.pszOwner = owner;
    s.uGeneration++;
    SeqLockWriteEnd(&g_MmioTable.Seq);
    const u32 flags = (claim.uFlags & MMIO_READS_MEMORY) ? PHY_PAGE_WRITE_PROTECT : AREA_FLAGS;
    PhyMemRegisterPageHandler(PhyMemAddrToPage(claim.uBase), PHY_HANDLER_MMIO | claim.uKey, free, flags,
                              MmioPageAccess, Tag(free, s.uGeneration), PHY_HANDLER_ARMED,
                              (u32)(claim.uBase & (PAGE_SIZE - 1)), (u32)claim.uSize);
    return true;
}

void MmioReleaseRange(const char* owner, u64 base, u64 size)
{
    if (size == 0)
        return;
    const u64 last = base + size - 1 < base ? ~0ull : base + size - 1;
    for (u32 i = 0; i < MMIO_MAX_CLAIMS; i++) {
        const MmioClaimSlot& s = g_MmioTable.aSlots[i];
        if (s.pszOwner && SameOwner(s.pszOwner, owner) && Meets(s.Claim, base, last))
            Release(i);
    }
}

void MmioReleaseOwner(const char* owner) { MmioReleaseRange(owner, 0, ~0ull); }

const char* MmioOwnerOf(u64 address)
{
    for (const MmioClaimSlot& s : g_MmioTable.aSlots)
        if (s.pszOwner && Meets(s.Claim, address, address))
            return s.pszOwner;
    return nullptr;
}

bool MmioMoveClaim(const char* owner, const MmioClaim& claim, u64 oldBase, u64 newBase)
{
    if (oldBase)
        MmioReleaseRange(owner, oldBase, claim.uSize);
    if (!newBase)
        return true;
    MmioClaim moved = claim;
    moved.uBase = newBase;
    return MmioClaimRange(owner, moved);
}

// Called beside other devices' claims and releases (a VCPU switching its
// APIC virtualisation): each slot is read under the table's sequence.
bool MmioSetTrapping(const char* owner, u64 base, bool trapped)
{
    for (u32 i = 0; i < MMIO_MAX_CLAIMS; i++) {
        const MmioClaimSlot& s = g_MmioTable.aSlots[i];
        const char* slotOwner;
        MmioClaim c;
        u32 seq;
        do {
            seq = SeqLockReadBegin(&g_MmioTable.Seq);
            slotOwner = s.pszOwner;
            c = s.Claim;
        } while (SeqLockReadRetry(&g_MmioTable.Seq, seq));
        if (!slotOwner || !SameOwner(slotOwner, owner) || c.uBase != base)
            continue;
        PhyMemProtChangeFlags(PhyMemAddrToPage(c.uBase), PHY_HANDLER_MMIO | c.uKey, i,
                              (u32)(c.uBase & (PAGE_SIZE - 1)), (u32)c.uSize,
                              trapped ? PHY_HANDLER_ARMED : UNTRAPPED);
        return true;
    }
    return false;
}

} // namespace Mon
