// The guest's page walk and descriptor decode (GuestWalk.h).
#include "ArchBits.h"
#include "GuestWalk.h"

#include "Cpuid.h"

namespace Plat {

namespace {

constexpr u64 PTE_P = 0x1, PTE_W = 0x2, PTE_U = 0x4, PTE_A = 0x20, PTE_D = 0x40, PTE_PS = 0x80, PTE_G = 0x100;
constexpr u64 PTE_NX = 1ull << 63;
constexpr u64 ADDRESS_52 = 0x000FFFFFFFFFF000ull;
constexpr u32 AR_G = 0x8000;

} // namespace

GuestWalkResult GuestWalk(const GuestPagingRegs& regs, u64 linear, u32 access, GuestPhysAccess phys, void* context,
                          bool setBits)
{
    GuestWalkResult r;
    const bool lma = (regs.efer & EFER_LMA) != 0;
    // Without paging every access is allowed and linear is physical, cut to 32 bits outside long
    // mode.
    if (!(regs.cr0 & CR0_PG)) {
        r.allowed = r.present = r.writable = r.user = r.executable = r.dirty = true;
        r.pa = lma ? linear : static_cast<u32>(linear);
        return r;
    }
    const bool pae = (regs.cr4 & CR4_PAE) != 0;
    const bool nxe = pae && (regs.efer & EFER_NXE);
    const u32 levels = lma ? 4 : pae ? 3 : 2;
    const u32 size = pae ? 8 : 4;
    // The physical address bits the processor lacks, up to bit 51; with 40 address bits these are
    // bits 40 to 51, reserved in 8-byte entries.
    const u64 aboveWidth = ((1ull << 52) - 1) & ~((1ull << CpuidPhysAddrBits()) - 1);
    const bool write = access & GUEST_ACCESS_WRITE, user = access & GUEST_ACCESS_USER, fetch = access & GUEST_ACCESS_FETCH;
    // I/D is reported where execute rights exist.
    const u32 fetchBit = fetch && (nxe || (regs.cr4 & CR4_SMEP)) ? PF_ERROR_ID : 0;
    const u32 accessBits = (write ? PF_ERROR_W : 0) | (user ? PF_ERROR_U : 0) | fetchBit;
    u64 table = lma ? (regs.cr3 & ADDRESS_52) : pae ? (regs.cr3 & 0xFFFFFFE0) : (regs.cr3 & 0xFFFFF000);
    u32 shift = lma ? 39 : pae ? 30 : 22;
    bool w = true, u = true, x = true;
    // Addresses of the entries passed so far, kept because accessed and dirty bits may be set only
    // once the whole walk is known to succeed.
    u64 entryPa[4] = {};
    u32 used = 0;
    for (u32 level = levels; level; level--) {
        const bool pdpte = levels == 3 && level == 3;
        const u32 bits = size == 4 ? 10 : pdpte ? 2 : 9;
        // Example for 32-bit paging: linear 0x00401000 has index 1 at shift 22, so its entry is at
        // table + 4, and index 1 again at shift 12.
        const u64 at = table + ((linear >> shift) & ((1ull << bits) - 1)) * size;
        u64 entry = 0;
        if (!phys(context, at, &entry, size, false)) {
            r.physFailed = true;
            r.errorCode = accessBits;
            return r;
        }
        // Tested before the reserved bits, which do not count in an entry that is not present.
        if (!(entry & PTE_P)) {
            r.errorCode = accessBits;
            return r;
        }
        entryPa[used++] = at;
        // Large leaves exist at level 2, and at level 3 with four levels. CR4.PSE matters for
        // 32-bit paging alone.
        const bool large = (level == 2 || (level == 3 && lma)) && (entry & PTE_PS) && (pae || (regs.cr4 & CR4_PSE));
        u64 reserved = 0;
        if (pae) {
            reserved = (entry & aboveWidth) | (!nxe || pdpte ? (entry & PTE_NX) : 0);
            if (pdpte)
                reserved |= entry & 0x1E6;
            if (level == 4)
                reserved |= entry & PTE_PS;
            // Address bits below the large page's size must be zero: bits 13 to 20 for 2 MB, 13 to
            // 29 for 1 GB. Bit 12 is spared because it is the PAT bit there.
            if (large)
                reserved |= entry & (((1ull << shift) - 1) & ~0x1FFFull);
        } else if (large) {
            reserved = entry & (1ull << 21);
        }
        if (reserved) {
            r.errorCode = PF_ERROR_P | PF_ERROR_RSVD | accessBits;
            return r;
        }
        // A PAE PDPTE holds no rights, so it must not narrow those combined from the other levels.
        if (!pdpte) {
            w = w && (entry & PTE_W);
            u = u && (entry & PTE_U);
            x = x && !(nxe && (entry & PTE_NX));
        }
        if (level == 1 || large) {
            const u64 mask = (1ull << shift) - 1;
            // A 4 MB entry keeps physical bits 32 to 39 in its bits 13 to 20: 0x00C02083 gives
            // frame 0x100C02000, and masking below leaves the page base 0x100C00000.
            const u64 frame = size == 4 ? (entry & 0xFFFFF000) | (large ? ((entry >> 13) & 0xFFull) << 32 : 0)
                                        : (entry & ADDRESS_52);
            // The rights are filled in before the check, so a denied access still reports them.
            r.present = true;
            r.writable = w;
            r.user = u;
            r.executable = x;
            r.global = (regs.cr4 & CR4_PGE) && (entry & PTE_G);
            r.dirty = (entry & PTE_D) != 0;
            r.pa = (frame & ~mask) | (linear & mask);
            const bool supervisorWrite = !(regs.cr0 & CR0_WP);
            // A supervisor write passes a read-only page while CR0.WP is clear; a user write does
            // not. With SMEP a supervisor fetch from a user page is denied.
            const bool denied = (user && !u) || (write && !w && (user || !supervisorWrite)) || (fetch && !x) ||
                                (fetch && !user && u && (regs.cr4 & CR4_SMEP));
            if (denied) {
                r.errorCode = PF_ERROR_P | accessBits;
                return r;
            }
            r.allowed = true;
            if (setBits) {
                for (u32 i = 0; i < used; i++) {
                    const bool leaf = i + 1 == used;
                    if (levels == 3 && i == 0)
                        continue;   // a PAE PDPTE has no accessed bit the walk sets
                    u64 e = 0;
                    phys(context, entryPa[i], &e, size, false);
                    // The write hands over just the bits to set, not the whole entry, so
                    // concurrent changes to it stay. Dirty belongs to the leaf and to writes.
                    u64 set = PTE_A | (leaf && write ? PTE_D : 0);
                    if ((e & set) != set)
                        phys(context, entryPa[i], &set, size, true);
                }
                r.dirty = r.dirty || write;
            }
            return r;
        }
        table = size == 4 ? (entry & 0xFFFFF000) : (entry & ADDRESS_52);
        // A PDPTE index has 2 bits, yet the next index starts 9 bits lower: 30, 21, 12.
        shift -= pdpte ? 9 : bits;
    }
    return r;
}

// Decodes without judging type or presence. For raw 0x00CF9B000000FFFF the base is 0, the access
// rights are 0xC09B and the limit grows from 0xFFFFF to 0xFFFFFFFF because G is set.
GuestDescriptor GuestDescriptorDecode(u64 raw)
{
    GuestDescriptor d;
    d.base = ((raw >> 16) & 0xFFFFFF) | (((raw >> 56) & 0xFF) << 24);
    d.limit = static_cast<u32>((raw & 0xFFFF) | ((raw >> 32) & 0xF0000));
    d.accessRights = static_cast<u32>((raw >> 40) & 0xF0FF);
    if (d.accessRights & AR_G)
        d.limit = (d.limit << 12) | 0xFFF;
    return d;
}

} // namespace Plat
