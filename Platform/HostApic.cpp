// The host's local APICs: IPIs between VCPU threads.
#include "HostApic.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "Hw.h"

namespace Plat {

namespace {

constexpr u32 MSR_APIC_BASE = 0x1B;
constexpr u32 MSR_X2APIC_EOI = 0x80B;
constexpr u32 MSR_X2APIC_ICR = 0x830;
constexpr u64 APIC_BASE_X2APIC = 1ull << 10;
constexpr u64 APIC_BASE_ENABLE = 1ull << 11;

constexpr u32 REG_ID = 0x20;
constexpr u32 REG_EOI = 0xB0;
constexpr u32 REG_ICR_LOW = 0x300;
constexpr u32 REG_ICR_HIGH = 0x310;
constexpr u32 ICR_DELIVERY_PENDING = 1u << 12;
// Delivery mode, destination mode and shorthand: all zero for a fixed IPI
// to a physical destination.
constexpr u32 ICR_FORM_MASK = 0x700 | 0x800 | 0xC0000;

// One value for all CPUs, so a mode change reaches every thread at once. It and g_Page are atomic
// because they are read without g_Mutex.
std::atomic<u64> g_ApicBase{HOST_APIC_DEFAULT_BASE | APIC_BASE_ENABLE | APIC_BASE_X2APIC};
std::atomic<std::uintptr_t> g_Page{0};

struct ApicEntry {
    u32 cpuId;   // Cpu.h's processor number of the thread; 0 once it ended
    u64 received = 0;
    u64 eois = 0;
};

// Guards g_Apics and g_Dropped. The registers in ThreadApic belong to their own thread and need no
// lock.
std::mutex g_Mutex;
std::unordered_map<u32, ApicEntry> g_Apics;
u64 g_Dropped;

// The calling thread's CPU and its APIC registers.
struct ThreadApic {
    bool assigned = false;
    u32 cpuId = 0;
    u32 apicId = 0;
    u32 cpuIndex = 0;
    u32 icrLow = 0;
    u32 icrHigh = 0;
    u32 busyReads = 0;

    // The APIC's counters outlive its thread; IPIs to it are dropped.
    ~ThreadApic()
    {
        if (!assigned)
            return;
        std::lock_guard<std::mutex> g(g_Mutex);
        auto it = g_Apics.find(apicId);
        // The id may have been assigned to another thread meanwhile; its entry must then stay
        // alive.
        if (it != g_Apics.end() && it->second.cpuId == cpuId)
            it->second.cpuId = 0;
    }
};
thread_local ThreadApic t_Apic;

bool X2ApicMode()
{
    constexpr u64 bits = APIC_BASE_ENABLE | APIC_BASE_X2APIC;
    return (g_ApicBase & bits) == bits;
}

// The lock is held across PostInterrupt, so the destination thread cannot retire its entry between
// lookup and delivery. Each failure counts as dropped: 0x4041 sends vector 0x41, while 0xC0041
// carries a shorthand and is refused.
bool SendIpi(u32 icrLow, u32 destination)
{
    std::lock_guard<std::mutex> g(g_Mutex);
    auto it = g_Apics.find(destination);
    if ((icrLow & ICR_FORM_MASK) != 0 || it == g_Apics.end() ||
        !PostInterrupt(it->second.cpuId, static_cast<u8>(icrLow))) {
        g_Dropped++;
        return false;
    }
    it->second.received++;
    return true;
}

void CountEoi()
{
    std::lock_guard<std::mutex> g(g_Mutex);
    auto it = g_Apics.find(t_Apic.apicId);
    // A thread without an assigned id has apicId 0 by default, and its EOIs must not count for the
    // real APIC 0.
    if (t_Apic.assigned && it != g_Apics.end())
        it->second.eois++;
}

// The offset of reg in the mapped APIC page, or -1.
long PageOffset(volatile u32* reg)
{
    std::uintptr_t page = g_Page;
    std::uintptr_t a = reinterpret_cast<std::uintptr_t>(reg);
    // In x2APIC mode or with the APIC disabled the page is no register window, so accesses to it
    // fall through to plain memory.
    if (page == 0 || a < page || a - page >= 4096 || X2ApicMode() || !(g_ApicBase & APIC_BASE_ENABLE))
        return -1;
    return static_cast<long>(a - page);
}

} // namespace

void HostApicConfigure(HostApicMode mode, u64 base)
{
    switch (mode) {
    case HostApicMode::Disabled: g_ApicBase = base; break;
    case HostApicMode::XApic: g_ApicBase = base | APIC_BASE_ENABLE; break;
    case HostApicMode::X2Apic: g_ApicBase = base | APIC_BASE_ENABLE | APIC_BASE_X2APIC; break;
    }
}

void HostApicAssign(u32 cpuIndex, u32 apicId)
{
    u32 cpuId = CurrentCpuId();
    std::lock_guard<std::mutex> g(g_Mutex);
    // A thread that moves to another id gives up its old one, so that IPIs sent there do not still
    // reach it.
    if (t_Apic.assigned && t_Apic.apicId != apicId) {
        auto it = g_Apics.find(t_Apic.apicId);
        if (it != g_Apics.end() && it->second.cpuId == cpuId)
            it->second.cpuId = 0;
    }
    t_Apic.assigned = true;
    t_Apic.cpuId = cpuId;
    t_Apic.apicId = apicId;
    t_Apic.cpuIndex = cpuIndex;
    // Replaces any entry under this id: its counters restart at zero, and a thread that held it
    // before no longer receives its IPIs.
    g_Apics[apicId] = ApicEntry{cpuId};
}

// A bare vector has all form bits clear, so it passes as a fixed IPI to a physical destination.
bool HostApicRaise(u32 apicId, u8 vector) { return SendIpi(vector, apicId); }

u32 HostApicId() { return t_Apic.apicId; }
u32 HostCpuIndex() { return t_Apic.cpuIndex; }

void HostApicMapPage(void* page) { g_Page = reinterpret_cast<std::uintptr_t>(page); }

void HostApicSetIcrBusyReads(u32 reads) { t_Apic.busyReads = reads; }
u32 HostApicIcrBusyReads() { return t_Apic.busyReads; }

HostApicCounters HostApicCountersOf(u32 apicId)
{
    std::lock_guard<std::mutex> g(g_Mutex);
    auto it = g_Apics.find(apicId);
    return it == g_Apics.end() ? HostApicCounters{} : HostApicCounters{it->second.received, it->second.eois};
}

u64 HostApicDropped()
{
    std::lock_guard<std::mutex> g(g_Mutex);
    return g_Dropped;
}

void HostApicResetCounters()
{
    std::lock_guard<std::mutex> g(g_Mutex);
    // Entries stay in the map with their cpuId, so delivery goes on as before; just the counts
    // restart.
    for (auto& [id, e] : g_Apics)
        e.received = e.eois = 0;
    g_Dropped = 0;
}

bool HostApicReadMsr(u32 msr, u64* value)
{
    if (msr == MSR_APIC_BASE) {
        *value = g_ApicBase;
        return true;
    }
    return false;
}

bool HostApicWriteMsr(u32 msr, u64 value)
{
    if (msr == MSR_APIC_BASE)
        return true;   // the host configures it
    if (!X2ApicMode())
        return false;
    switch (msr) {
    case MSR_X2APIC_ICR:
        // The destination is the upper half: 0x0000000200000041 sends vector 0x41 to APIC id 2. A
        // dropped IPI still returns true, since the access was the APIC's.
        SendIpi(static_cast<u32>(value), static_cast<u32>(value >> 32));
        return true;
    case MSR_X2APIC_EOI:
        CountEoi();
        return true;
    }
    return false;
}

bool HostApicMmioRead(volatile u32* reg, u32* value)
{
    switch (PageOffset(reg)) {
    case -1: return false;
    // xAPIC keeps the id in bits 24 to 31, so id 3 reads as 0x03000000.
    case REG_ID: *value = t_Apic.apicId << 24; return true;
    case REG_ICR_HIGH: *value = t_Apic.icrHigh; return true;
    case REG_ICR_LOW:
        *value = t_Apic.icrLow;
        // Each read uses up one busy answer, so a loop waiting for the pending bit to clear ends
        // after the configured count.
        if (t_Apic.busyReads) {
            t_Apic.busyReads--;
            *value |= ICR_DELIVERY_PENDING;
        }
        return true;
    }
    *value = *reg;
    return true;
}

bool HostApicMmioWrite(volatile u32* reg, u32 value)
{
    switch (PageOffset(reg)) {
    case -1: return false;
    case REG_EOI: CountEoi(); return true;
    case REG_ICR_HIGH: t_Apic.icrHigh = value; return true;
    // Writing the low half sends the IPI, so ICR high must already hold the destination, in its
    // top 8 bits. The pending bit is dropped because reads produce it from busyReads.
    case REG_ICR_LOW:
        t_Apic.icrLow = value & ~ICR_DELIVERY_PENDING;
        SendIpi(t_Apic.icrLow, t_Apic.icrHigh >> 24);
        return true;
    }
    *reg = value;
    return true;
}

} // namespace Plat

namespace Mon {

// An address the APIC does not claim is read as ordinary memory; v is used only when the hook
// returned true and so has set it.
u32 HwMmioRead32(volatile u32* reg)
{
    u32 v;
    return Plat::HostApicMmioRead(reg, &v) ? v : *reg;
}

void HwMmioWrite32(volatile u32* reg, u32 v)
{
    if (!Plat::HostApicMmioWrite(reg, v))
        *reg = v;
}

} // namespace Mon
