// The guest processor's reads of guest memory: guest-physical through the
// nested translation, guest-linear through the guest's tables, and the
// bytes the library runs.
#include "GuestCpuInternal.h"

namespace Plat::Uc {

namespace {

// Reads through the pages the TLB holds; false where it holds none.
bool ReadMapped(u64 linear, void* data, u32 size)
{
    const Instance& c = *t_Cpu;
    u8* out = static_cast<u8*>(data);
    while (size) {
        const auto m = c.mapped.find(linear & ~(PAGE - 1));
        const u32 chunk = static_cast<u32>(std::min<u64>(size, PAGE - (linear & (PAGE - 1))));
        if (m == c.mapped.end())
            return false;
        std::memcpy(out, m->second.host + (linear & (PAGE - 1)), chunk);
        linear += chunk;
        out += chunk;
        size -= chunk;
    }
    return true;
}

} // namespace

// A guest-physical address on the host (the same without a nested
// translation); a refusal met while resolving a miss stops the run.
bool ToHost(const GuestNestedAccess& a, u64* hostPhys, u32* rights)
{
    Instance& c = *t_Cpu;
    *hostPhys = a.guestPhys;
    *rights = GUEST_RIGHT_READ | GUEST_RIGHT_WRITE | GUEST_RIGHT_FETCH;
    if (!c.nested || c.nested(c.nestedContext, a, hostPhys, rights))
        return true;
    if (c.nestedReport && !c.nestedFailed) {
        c.nestedFailed = true;
        c.nestedFault = a;
    }
    return false;
}

// The guest's page tables in guest-physical memory, for GuestWalk.
bool CpuPhys(void*, u64 pa, void* data, u32 size, bool write)
{
    Instance& c = *t_Cpu;
    GuestNestedAccess a;
    a.guestPhys = pa;
    a.linear = c.walkLinear;
    a.linearValid = a.guestTable = true;
    a.access = write ? GUEST_ACCESS_WRITE : 0;
    u64 host;
    u32 rights;
    if (!ToHost(a, &host, &rights))
        return false;
    if (host + size > c.total || host + size < host)
        return false;
    // Entries are naturally aligned; other VCPUs may be setting their bits.
    const u64 bits = *static_cast<const u64*>(data);
    if (size == 8) {
        u64* entry = reinterpret_cast<u64*>(Phys(host));
        if (write)
            __atomic_fetch_or(entry, bits, __ATOMIC_SEQ_CST);
        else
            *static_cast<u64*>(data) = __atomic_load_n(entry, __ATOMIC_RELAXED);
    } else {
        u32* entry = reinterpret_cast<u32*>(Phys(host));
        if (write)
            __atomic_fetch_or(entry, static_cast<u32>(bits), __ATOMIC_SEQ_CST);
        else
            *static_cast<u64*>(data) = __atomic_load_n(entry, __ATOMIC_RELAXED);
    }
    return true;
}

// Reads within one page of guest-physical memory.
bool PhysRead(u64 pa, void* out, u32 size)
{
    Instance& c = *t_Cpu;
    GuestNestedAccess a;
    a.guestPhys = pa;
    u32 rights;
    if (!ToHost(a, &pa, &rights))
        return false;
    if (pa + size > c.total) {
        std::memset(out, 0xFF, size);
        return pa < c.total;   // a read beyond the file is all ones, not memory
    }
    std::memcpy(out, Phys(pa), size);
    return true;
}

// Guest-linear reads as the supervisor, through the guest's tables as held
// (no accessed bits set).
bool ReadLinear(u64 linear, void* data, u32 size)
{
    u8* out = static_cast<u8*>(data);
    while (size) {
        t_Cpu->walkLinear = linear;
        const GuestWalkResult w = GuestWalk(Paging(t_Cpu->held), linear, 0, CpuPhys, nullptr, false);
        const u32 chunk = static_cast<u32>(std::min<u64>(size, PAGE - (linear & (PAGE - 1))));
        if (!w.allowed || !PhysRead(w.pa, out, chunk))
            return false;
        linear += chunk;
        out += chunk;
        size -= chunk;
    }
    return true;
}

// The bytes the library runs at a linear address: its own mapping of the
// page, which stays while another VCPU changes the tables the guest runs
// on (the monitor's shadow tables among them); through those tables where
// it has none, and for the page of HLTs a branch landed on.
bool ReadRunning(u64 linear, void* data, u32 size)
{
    const Instance& c = *t_Cpu;
    const u64 last = (linear + size - 1) & ~(PAGE - 1);
    if ((linear & ~(PAGE - 1)) != c.trapPage && last != c.trapPage && ReadMapped(linear, data, size))
        return true;
    return ReadLinear(linear, data, size);
}

} // namespace Plat::Uc
