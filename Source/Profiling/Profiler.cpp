// The sampling profiler: samples where a VCPU was at each of the host's
// periodic timer interrupts, whose vector it learns per host CPU from two
// seconds of monitor time, and accounts each VCPU's time in the monitor.
#include "Profiling/Profiler.h"
#include "Core/Diag/Backtrace.h"
#include "Diag.h"
#include "Core/HostLink/ByteRing.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/MonStateShare.h"
#include "Core/MonitorState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Hw.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Profiling\\Profiler"

namespace Mon {

namespace {

constexpr u64 CALIBRATION_USEC = 2000000;
// A preferred vector wins when it came more often than this in the
// calibration time.
constexpr u32 PREFERRED_MIN_COUNT = 89;

u32 g_Histogram[PRFL_HOST_CPUS][PRFL_VECTORS];
u64 g_CpuFirstTsc[PRFL_HOST_CPUS];
u64 g_CpuMonTime[PRFL_HOST_CPUS];
u64 g_VcpuStamp[MAX_VCPUS];

// The buffer that init prepared, while vm.profiler asks for samples. A
// laid-out buffer is not yet mapped before init, nor after a failed one,
// and HostRet runs in either case: its head is never read then.
PrflMemory* g_pPrflOn;

PrflMemory* Active() { return AtomicReadRelaxed(&g_pPrflOn); }

u32 HostCpuOf(u32 vcpu)
{
    const HypmonData* h = MonState.pHypmonData;
    return h && vcpu < MAX_VCPUS ? AtomicRead32(&h->Vcpu[vcpu].uHostCpuIndex) : 0;
}

u16 CtxMonitor(u16, u64, u16, u16) { return 0; }
u16 CtxFixed(u16, u64, u16, u16) { return 1u << PRFL_CTX_KIND_SHIFT; }

using PrflCtxFn = u16 (*)(u16 kind, u64 key, u16 extra1, u16 extra2);
const PrflCtxFn g_PrflCallbacks[4] = {CtxMonitor, CtxFixed, PrflFindAndAllocCtxDescr, PrflFindAndAllocCtxDescr};
constexpr u32 CTX_FOR_MONITOR = 0;
constexpr u32 CTX_FOR_GUEST = 2;

// The host timer vectors of the host OS, most likely first.
u32 PreferredVectors(const u32** list)
{
    static const u32 windows[] = {0xD1, 0x30};
    static const u32 linuxHost[] = {0xDF, 0x30};
    switch (MonState.PrimaryOsInfo.iPrimaryOsType) {
    case 0:
        *list = windows;
        return 2;
    case 1:
        *list = linuxHost;
        return 2;
    default:
        *list = nullptr;
        return 0;
    }
}

u32 ChooseVector(const u32* counts)
{
    const u32* preferred;
    const u32 n = PreferredVectors(&preferred);
    for (u32 i = 0; i < n; i++)
        if (counts[preferred[i]] > PREFERRED_MIN_COUNT)
            return preferred[i];
    u32 best = 0;
    for (u32 v = 1; v < PRFL_VECTORS; v++)
        if (counts[v] > counts[best])
            best = v;
    return best;
}

// Calibrates on c or filters: true when the interrupt goes on to a sample.
bool CalibrateOrFilter(PrflMemory* m, u32 vcpu, u32 c, u32 v)
{
    const u32 timer = AtomicRead32(&m->auTimerVector[c]);
    if (timer)
        return timer == v;
    g_Histogram[c][v]++;
    const u64 now = HwReadTsc();
    if (!g_VcpuStamp[vcpu])
        g_VcpuStamp[vcpu] = now;
    const u64 elapsed = TscToUsec(now - g_VcpuStamp[vcpu] + g_CpuMonTime[c]);
    if (elapsed < CALIBRATION_USEC)
        return true;

    const u32 vector = ChooseVector(g_Histogram[c]);
    const u32 count = g_Histogram[c][vector];
    const u32 exact = (u32)((u64)count * 1000000 / elapsed);
    m->auExactRate[c] = exact;
    m->auApproxRate[c] = PrflApproxRate(exact);
    for (u32 i = 0; i < PRFL_HOST_CPUS; i++)
        AtomicWrite32(&m->auTimerVector[i], vector);
    OutputToLog(0, "Profiler timer is calibrated for Rcpu=%u (cnt=%u, %I64u mksek) >>>>>>>>>>>>>>>>>>>>>>>>>>>>", c,
                count, elapsed);
    OutputToLog(0, "Interrupt number: 0x%x, Timer aproximate resolution: %u (exact=%u) per second", vector,
                m->auApproxRate[c], exact);
    OutputToLog(0, "Start: %llu, MonTime=%llu, VcpuMonTime=%llu", g_CpuFirstTsc[c], g_CpuMonTime[c],
                m->auVcpuMonTime[vcpu]);
    return true;
}

void Append(PrflMemory* m, u64* record, u32 c, u32 v)
{
    PrflSampleHeader* h = reinterpret_cast<PrflSampleHeader*>(record);
    if (!AtomicRead32(&m->auTimerVector[c])) {
        h->uCountFlags |= PRFL_SAMPLE_UNCALIBRATED;
        h->uHostCpu = (u8)c;
        h->uVector = (u8)v;
        AtomicAdd32(&m->auUncalibratedSamples[c], 1);
    }
    if (ByteRingWrite(&m->Ring, record, PrflSampleBytes(*h)))
        return;
    if (AtomicCmpXchg32(&m->uOverflowReported, 0, 1) == 0)
        OutputToLog(0, "[PrflReserveInt] Not enough free cells for new prfl. event (0x%x)", PRFL_MEMORY_BYTES);
}

void GuestSample(PrflMemory* m, u32 vcpu, u32 c, u32 v)
{
    const u16 selector = (SegCacheGet(vcpu, SEG_CS), MonStateShare[vcpu].aSegRegSels[SEG_CS]);
    const u16 ctx = g_PrflCallbacks[CTX_FOR_GUEST](PRFL_CTX_GUEST_CR3, g_pRegsVTable->GetCr3(vcpu), 0, 0);
    // Every descriptor is taken: the sample has no context to name.
    if (ctx == PRFL_CTX_NONE)
        return;
    u64 record[2] = {};
    PrflSampleHeader* h = reinterpret_cast<PrflSampleHeader*>(record);
    h->uCountFlags = 1 << PRFL_SAMPLE_COUNT_SHIFT;
    h->uVcpu = (u8)vcpu;
    h->uSelector = selector;
    h->uCtxId = ctx;
    record[1] = g_pRegsVTable->GetRip(vcpu);
    Append(m, record, c, v);
}

void MonitorSample(PrflMemory* m, u32 vcpu, u32 c, u32 v, const GuestSwitchStack* frame)
{
    u64 record[1 + PRFL_MAX_FRAMES] = {};
    const u32 n = MonBacktraceFrames(vcpu, frame, record + 1, PRFL_MAX_FRAMES);
    PrflSampleHeader* h = reinterpret_cast<PrflSampleHeader*>(record);
    h->uCountFlags = (u8)(n << PRFL_SAMPLE_COUNT_SHIFT);
    h->uVcpu = (u8)vcpu;
    h->uSelector = (u16)frame->Cs;
    h->uCtxId = g_PrflCallbacks[CTX_FOR_MONITOR](PRFL_CTX_MONITOR, 0, 0, 0);
    Append(m, record, c, v);
}

} // namespace

u32 PrflApproxRate(u32 exact)
{
    const u32 scale = exact > 1 ? exact : 1;
    static const u32 mantissas[] = {1, 2, 3, 5};
    u32 best = 1, bestError = ~0u;
    for (u32 k = 0, power = 1; k <= 6; k++, power *= 10) {
        for (u32 mantissa : mantissas) {
            const u32 candidate = mantissa * power;
            const u32 diff = candidate > exact ? candidate - exact : exact - candidate;
            const u32 error = (u32)((u64)diff * 100 / scale);
            if (error < bestError) {
                best = candidate;
                bestError = error;
            }
        }
    }
    return best;
}

void PrflInit()
{
    PrflClose();
    PrflMemory* m = static_cast<PrflMemory*>(g_MonBufPtrs.pPrfl);
    if (!m)
        return;
    memset(m, 0, PRFL_HEAD_BYTES);
    m->uFlags = SystemFlagGetU32("vm.profiler", PRFL_SAMPLE_MONITOR);
    if (!m->uFlags)
        return;
    memset(g_Histogram, 0, sizeof g_Histogram);
    memset(g_CpuFirstTsc, 0, sizeof g_CpuFirstTsc);
    memset(g_CpuMonTime, 0, sizeof g_CpuMonTime);
    memset(g_VcpuStamp, 0, sizeof g_VcpuStamp);
    ByteRingInit(&m->Ring, PRFL_RING_BYTES);
    g_pPrflOn = m;
}

void PrflClose() { g_pPrflOn = nullptr; }

void PrflTimeStart(u64 tsc)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 c = HostCpuOf(vcpu);
    if (!Active() || vcpu >= MAX_VCPUS || c >= PRFL_HOST_CPUS)
        return;
    if (!g_CpuFirstTsc[c])
        g_CpuFirstTsc[c] = tsc;
    g_VcpuStamp[vcpu] = tsc;
}

void PrflTimeAccount(u64 tsc)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 c = HostCpuOf(vcpu);
    PrflMemory* m = Active();
    if (!m || vcpu >= MAX_VCPUS || c >= PRFL_HOST_CPUS)
        return;
    if (!g_CpuFirstTsc[c]) {
        g_CpuFirstTsc[c] = tsc;
        g_VcpuStamp[vcpu] = tsc;
    }
    const u64 d = tsc - g_VcpuStamp[vcpu];
    m->auVcpuMonTime[vcpu] += d;
    g_CpuMonTime[c] += d;
}

void PrflSampleOnInterrupt(u32 vcpu, u32 monitorCode, const GuestSwitchStack* frame)
{
    PrflMemory* m = Active();
    const u32 c = HostCpuOf(vcpu);
    if (!m || vcpu >= MAX_VCPUS || c >= PRFL_HOST_CPUS)
        return;
    const u32 v = (u32)frame->uIntNo & 0xFF;
    bool guest = !monitorCode;
    if (monitorCode && AtomicRead32(&m->auSvmGuestPending[vcpu])) {
        // Under AMD-V the host interrupt that ended guest execution is
        // taken in monitor context right after the exit.
        AtomicWrite32(&m->auSvmGuestPending[vcpu], 0);
        guest = true;
    }
    if (!CalibrateOrFilter(m, vcpu, c, v))
        return;
    if (guest && (m->uFlags & PRFL_SAMPLE_GUEST))
        GuestSample(m, vcpu, c, v);
    else if (!guest && (m->uFlags & PRFL_SAMPLE_MONITOR))
        MonitorSample(m, vcpu, c, v, frame);
}

void PrflSampleOnVmExit(u32 vcpu, u32 vector)
{
    PrflMemory* m = Active();
    const u32 c = HostCpuOf(vcpu);
    if (!m || vcpu >= MAX_VCPUS || c >= PRFL_HOST_CPUS)
        return;
    const u32 v = vector & 0xFF;
    if (CalibrateOrFilter(m, vcpu, c, v) && (m->uFlags & PRFL_SAMPLE_GUEST))
        GuestSample(m, vcpu, c, v);
}

// The guest's code segment is current in the cache before interrupts come
// on after the exit, and the next sample is the guest's.
void PrflSvmReloadSegments(u32 vcpu)
{
    PrflMemory* m = Active();
    if (!m || !(m->uFlags & PRFL_SAMPLE_GUEST) || vcpu >= MAX_VCPUS)
        return;
    static const u32 segs[] = {SEG_CS, SEG_FS, SEG_GS};
    for (u32 seg : segs)
        SvmCopyGuestSegment(vcpu, seg);
    AtomicWrite32(&m->auSvmGuestPending[vcpu], 1);
}

// Searched without a lock: two VCPUs may create two descriptors for one
// key, and both stay valid. The count never passes the table: once it is
// full, new keys get no descriptor and their samples are dropped, where
// an abort would end a guest for running many processes.
u16 PrflFindAndAllocCtxDescr(u16 kind, u64 key, u16 extra1, u16 extra2)
{
    PrflMemory* m = Active();
    if (!m)
        return PRFL_CTX_NONE;
    u32 count = AtomicRead32(&m->uCtxCount);
    for (u32 i = 0; i < count && i < PRFL_CTX_ELEM_MAX_COUNT; i++) {
        const PrflCtxDescr& d = m->aCtx[i];
        if ((d.uId >> PRFL_CTX_KIND_SHIFT) == kind && PrflCtxKey(d) == key)
            return d.uId;
    }
    for (;;) {
        if (count >= PRFL_CTX_ELEM_MAX_COUNT)
            return PRFL_CTX_NONE;
        const u32 seen = AtomicCmpXchg32(&m->uCtxCount, count, count + 1);
        if (seen == count)
            break;
        count = seen;
    }
    PrflCtxDescr& d = m->aCtx[count];
    d.uKeyLow = (u32)key;
    d.uKeyHigh = (u32)(key >> 32);
    d.uExtra1 = extra1;
    d.uExtra2 = extra2;
    // The id last, whole: a search that sees it sees the key.
    const u16 id = (u16)((kind << PRFL_CTX_KIND_SHIFT) | count);
    AtomicOr16(&d.uId, id);
    return id;
}

} // namespace Mon
