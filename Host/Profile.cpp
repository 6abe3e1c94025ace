/*
 * Drain empties the monitor's ring into a pending buffer, cuts that into records and passes each
 * to Count. Count tallies monitor samples by function name and guest samples by context, selector
 * and address. Text sorts those tallies and adds rates and times read straight from the shared
 * memory, so it shows only the samples drained before it was called. No lock is taken here, so
 * calls on one reader must not overlap.
 */
#include "Profile.h"
#include "MonSymbols.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>

#include "Core/Diag/Backtrace.h"
#include "Core/HostLink/ByteRing.h"
#include "Profiling/ProfilerState.h"

namespace Host {

namespace {

std::string Line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* fmt, ...)
{
    // Text past 511 characters is cut, but the newline is added afterwards and so survives.
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return std::string(text) + "\n";
}

} // namespace

ProfileReader::ProfileReader(uint8_t* prflMemory) : m_memory(reinterpret_cast<Mon::PrflMemory*>(prflMemory)) {}

void ProfileReader::Drain()
{
    if (!m_memory || !m_memory->uFlags || !m_memory->Ring.uSize)
        return;
    uint8_t chunk[64 * 1024];
    uint32_t n;
    // The ring is read until it gives nothing, so records larger than one chunk, or split between
    // two, are joined in m_pending.
    while ((n = Mon::ByteRingRead(&m_memory->Ring, chunk, sizeof chunk)) != 0)
        m_pending.insert(m_pending.end(), chunk, chunk + n);
    size_t at = 0;
    while (m_pending.size() - at >= sizeof(Mon::PrflSampleHeader)) {
        Mon::PrflSampleHeader h;
        // Records start at any byte offset in the buffer, so the header is copied out instead of
        // being read in place.
        std::memcpy(&h, m_pending.data() + at, sizeof h);
        const uint32_t bytes = Mon::PrflSampleBytes(h);
        // The tail of a record that has not fully arrived stays in m_pending, and the next Drain
        // completes it.
        if (m_pending.size() - at < bytes)
            break;
        Count(m_pending.data() + at, Mon::PrflSampleValues(h));
        at += bytes;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + at);
}

// Names are cached by address, so each address is looked up once. The returned reference stays
// valid as the cache grows, because unordered_map does not move its elements.
const std::string& ProfileReader::FunctionOf(uint64_t address)
{
    auto it = m_names.find(address);
    if (it != m_names.end())
        return it->second;
    std::string name = ProgramSymbol(address);
    // Cutting at the last plus turns a name like Foo+0x1c into Foo, so all addresses in a function
    // share one entry.
    const size_t plus = name.rfind('+');
    if (plus != std::string::npos)
        name.resize(plus);
    if (name.empty()) {
        char text[32];
        std::snprintf(text, sizeof text, "?? %#" PRIx64, address);
        name = text;
    }
    return m_names.emplace(address, name).first->second;
}

void ProfileReader::Count(const uint8_t* record, uint32_t values)
{
    Mon::PrflSampleHeader h;
    std::memcpy(&h, record, sizeof h);
    std::vector<uint64_t> v(values);
    std::memcpy(v.data(), record + sizeof h, values * sizeof(uint64_t));
    if (h.uCountFlags & Mon::PRFL_SAMPLE_UNCALIBRATED)
        m_uncalibrated++;
    if (h.uCtxId != 0) {
        m_guestSamples++;
        // A guest sample without values still counts in the total but has no address to list.
        if (values)
            m_guest[{h.uCtxId, h.uSelector, v[0]}]++;
        return;
    }
    m_monitorSamples++;
    // A function that recurs on the stack is counted once in total: for A, B, A from the innermost
    // out, A gets self 1 and total 1, and B gets total 1.
    std::set<std::string> seen;
    for (uint32_t i = 0; i < values; i++) {
        // The interrupted address is exact; a return address is counted
        // in its call instruction's function.
        const uint64_t a = Mon::MonBacktraceRestore(v[i]);
        // A call that ends its function leaves a return address at the start of the next one;
        // subtracting 1 lands back inside the call.
        const std::string& name = FunctionOf(i == 0 ? a : a - 1);
        if (i == 0)
            m_functions[name].self++;
        if (seen.insert(name).second)
            m_functions[name].total++;
    }
}

std::string ProfileReader::Text() const
{
    std::string out = "profile of the monitor and the guest, sampled at the host's timer interrupts\n";
    if (!m_memory || !m_memory->uFlags)
        return out + "the profiler was off (vm.profiler=0)\n";
    // Finds the first host CPU with a measured rate; when there is none, the search stops at the
    // last index, still inside the array.
    uint32_t cpu = 0;
    while (cpu + 1 < Mon::PRFL_HOST_CPUS && !m_memory->auExactRate[cpu])
        cpu++;
    if (m_memory->auTimerVector[0])
        out += Line("timer vector %#x, about %u a second (measured %u)", m_memory->auTimerVector[0],
                    m_memory->auApproxRate[cpu], m_memory->auExactRate[cpu]);
    else
        out += "timer vector not calibrated\n";
    out += Line("samples: %" PRIu64 " monitor, %" PRIu64 " guest, %" PRIu64 " before calibration%s", m_monitorSamples,
                m_guestSamples, m_uncalibrated, m_memory->uOverflowReported ? "; some were lost (full ring)" : "");
    for (uint32_t v = 0; v < Mon::MAX_VCPUS; v++)
        if (m_memory->auVcpuMonTime[v])
            out += Line("vcpu %u: %" PRIu64 " TSC ticks in the monitor", v, m_memory->auVcpuMonTime[v]);

    out += "\nmonitor functions\n    self   total  function\n";
    std::vector<std::pair<std::string, FunctionCount>> fs(m_functions.begin(), m_functions.end());
    // Ties on self are ordered by total, and the stable sort leaves full ties in the map's name
    // order.
    std::stable_sort(fs.begin(), fs.end(), [](const auto& a, const auto& b) {
        return a.second.self != b.second.self ? a.second.self > b.second.self : a.second.total > b.second.total;
    });
    for (const auto& f : fs)
        out += Line("%8" PRIu64 " %7" PRIu64 "  %s", f.second.self, f.second.total, f.first.c_str());

    // Context ids name the guest's address spaces by CR3.
    std::map<uint16_t, uint64_t> cr3;
    const uint32_t contexts = std::min<uint32_t>(m_memory->uCtxCount, Mon::PRFL_CTX_ELEM_MAX_COUNT);
    for (uint32_t i = 0; i < contexts; i++)
        cr3[m_memory->aCtx[i].uId] = Mon::PrflCtxKey(m_memory->aCtx[i]);
    out += "\nguest code\n samples  address space     cs:rip\n";
    std::vector<std::pair<std::tuple<uint16_t, uint16_t, uint64_t>, uint64_t>> gs(m_guest.begin(), m_guest.end());
    std::stable_sort(gs.begin(), gs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& g : gs) {
        auto it = cr3.find(std::get<0>(g.first));
        char space[32];
        // A context id missing from the shared table is printed as the raw id.
        if (it != cr3.end())
            std::snprintf(space, sizeof space, "cr3=%#" PRIx64, it->second);
        else
            std::snprintf(space, sizeof space, "ctx=%#x", std::get<0>(g.first));
        out += Line("%8" PRIu64 "  %-16s %04x:%016" PRIx64, g.second, space, std::get<1>(g.first), std::get<2>(g.first));
    }
    return out;
}

} // namespace Host
