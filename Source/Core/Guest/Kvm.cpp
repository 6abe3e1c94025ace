// The KVM paravirtual interface: its CPUID signature, the kvmclock records
// and the hypercalls. One clock record (pvclock_init) is the time base every
// VCPU's page starts from; each enabled VCPU's page is rewritten from the
// monitor's own copy of it, never read back from guest memory.
#include "Core/Guest/Kvm.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/AppCallState.h"
#include "Core/Hvt/Hvt.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/MonParam.h"
#include "Core/Time/TscState.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/PhysMem/DirectMem.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/VcpuState.h"
#include "RSpinLock.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\Kvm"

namespace Mon {

KvmState g_Kvm;

namespace {

constexpr u64 KVM_MSR_ENABLE = 1;
constexpr u64 KVM_EFAULT = (u64)-14;
constexpr u64 KVM_ENOSYS = (u64)-1000;
constexpr u64 KVM_EPERM = (u64)-1;
constexpr u32 KVM_HC_MMU_OP = 2;
constexpr u32 MMU_OP_WRITE_PTE = 1;
constexpr u32 MMU_OP_FLUSH_TLB = 2;
constexpr u32 MMU_OP_RELEASE_PT = 3;
constexpr u64 NSEC_PER_SEC = 1000000000ull;
constexpr u32 RDTSC_MODE_PER_VCPU = 2;

u32 VcpuCount() { return MonState.SmpData.uVcpuCount; }

bool ClockOffered() { return (g_Kvm.uFeatures & (KVM_FEATURE_CLOCKSOURCE | KVM_FEATURE_CLOCKSOURCE2)) != 0; }

GuestSwitchStack* Frame(u32 vcpu) { return MonState.Vcpu[vcpu].pGuestFrame; }

u64 RecordAddress(u64 msr) { return msr & ~KVM_MSR_ENABLE; }

bool InGuestRam(u64 address, u64 length) { return PhyMemIsGuestRam(address, length); }

// The largest guest TSC over all VCPUs: the clock never runs behind any.
u64 MaxGuestTsc()
{
    u64 max = 0;
    for (u32 v = 0; v < VcpuCount(); v++) {
        const u64 tsc = GetGuestTsc(v);
        if (tsc > max)
            max = tsc;
    }
    return max;
}

u64 ElapsedNsec(const PvClockRecord& r, u64 tsc)
{
    return tsc > r.uTscTimestamp ? KvmScaleDelta(tsc - r.uTscTimestamp, r.uTscMul, r.iTscShift) : 0;
}

// The guest reads the version, the record and the version again, and
// retries while they differ or the version is odd.
void WriteRecord(u64 address, const PvClockRecord& r)
{
    const u32 busy = r.uVersion - 1;
    PhyMemWrite(address, sizeof busy, &busy);
    StoreFence();
    PhyMemWrite(address + sizeof(u32), sizeof r - sizeof(u32), (const u8*)&r + sizeof(u32));
    StoreFence();
    PhyMemWrite(address, sizeof r.uVersion, &r.uVersion);
}

// The VCPU's page gets its record again. A page that is no longer guest
// RAM (an image from a machine with more memory) ends the clock of that
// VCPU, as a write to a missing page would.
void Publish(u32 vcpu)
{
    const u64 msr = g_Kvm.auSystemTimeMsr[vcpu];
    if (!(msr & KVM_MSR_ENABLE))
        return;
    const u64 address = RecordAddress(msr);
    if (!InGuestRam(address, sizeof(PvClockRecord))) {
        OutputToLog(0, "PANIC@555.1 (%#x)", (u32)(address >> PAGE_SHIFT));
        g_Kvm.auSystemTimeMsr[vcpu] = 0;
        return;
    }
    WriteRecord(address, g_Kvm.aVcpuClock[vcpu]);
}

void Rebase(PvClockRecord& r, u64 maxTsc, u64 newTsc)
{
    r.uSystemTime += ElapsedNsec(r, maxTsc);
    r.uTscTimestamp = newTsc;
    r.uVersion += 2;
}

void FirstClockInit(u32 vcpu)
{
    SpinLockAcquire(&g_Kvm.kvm_lock, "&kvm_lock @ Core\\Kvm:470");
    PvClockRecord& r = g_Kvm.pvclock_init;
    if (r.uVersion == 0) {
        KvmTimeScale(GetTscFrequency(), &r.uTscMul, &r.iTscShift);
        r.uTscTimestamp = GetGuestTsc(vcpu);
        r.uSystemTime = TscToUsec(r.uTscTimestamp) * 1000;
        r.uFlags = (g_Kvm.uFeatures & KVM_FEATURE_STABLE_TSC) ? PVCLOCK_TSC_STABLE : 0;
        g_Kvm.uAccumTsc = r.uTscTimestamp;
        r.uVersion = 2;
    }
    SpinLockRelease(&g_Kvm.kvm_lock, "&kvm_lock @ Core\\Kvm:485");
}

// Seconds and nanoseconds of the boot: now less the uptime in nanoseconds.
void WriteWallClock(u32 vcpu, u64 uptimeNsec)
{
    RtcHostTime t = {};
    t.uSet = RTC_HOST_TIME_READ;
    SendApiRequest(API_GET_SYSTEM_TIME, &t, sizeof t, sizeof t);
    const u64 usec = uptimeNsec / 1000;
    u32 sec = t.uTimeStamp - (u32)(usec / 1000000);
    u32 nsec = 0;
    if (usec % 1000000) {
        sec -= 1;
        nsec = (u32)(NSEC_PER_SEC - (usec % 1000000) * 1000);
    }
    const u64 address = g_Kvm.uWallClockMsr;
    u32 version = 0;
    PhyMemRead(address, sizeof version, &version);
    version++;
    PhyMemWrite(address, sizeof version, &version);
    StoreFence();
    PhyMemWrite(address + 4, sizeof sec, &sec);
    PhyMemWrite(address + 8, sizeof nsec, &nsec);
    StoreFence();
    version++;
    PhyMemWrite(address, sizeof version, &version);
    OutputToLog(1, "wall_clock: %u sec, %u nsec", sec, nsec);
    (void)vcpu;
}

// An MSR naming a record outside guest RAM: the WRMSR completes with
// -EFAULT in RAX and nothing stored.
bool RefuseAddress(u32 vcpu, u64 address, u64 length)
{
    if (InGuestRam(address, length))
        return false;
    OutputToLog(0, "wrong guest physical addr=0x%I64x", address);
    Frame(vcpu)->uEax = KVM_EFAULT;
    return true;
}

// Copies the operations from guest memory, a page at a time; the bytes
// copied.
u32 CopyMmuOps(u32 vcpu, u64 address, u32 length)
{
    u8* buffer = g_Kvm.aMmuOps[vcpu];
    u32 done = 0;
    while (done < length) {
        const u64 at = address + done;
        u32 chunk = PAGE_SIZE - (u32)(at & (PAGE_SIZE - 1));
        if (chunk > length - done)
            chunk = length - done;
        if (!InGuestRam(at, chunk))
            break;
        PhyMemRead(at, chunk, buffer + done);
        done += chunk;
    }
    return done;
}

u64 MmuOps(u32 vcpu, u64 address, u32 length)
{
    if (length > KVM_MMU_OP_BUFFER)
        length = KVM_MMU_OP_BUFFER;
    length = CopyMmuOps(vcpu, address, length);
    const u8* ops = g_Kvm.aMmuOps[vcpu];
    u32 at = 0;
    RSpinLock* paging = &MonState.PagingCache.PagingCacheLock;
    RSpinLockAcquire(paging, "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\Kvm:156");
    while (length - at >= 8) {
        u32 code;
        memcpy(&code, ops + at, sizeof code);
        const u32 left = length - at;
        if (code == MMU_OP_WRITE_PTE && left >= 24) {
            u64 pte, value;
            memcpy(&pte, ops + at + 8, 8);
            memcpy(&value, ops + at + 16, 8);
            GuestPagingWritePte(pte, value);
            at += 24;
        } else if (code == MMU_OP_FLUSH_TLB) {
            // Without shadow tables (paging off) there is nothing to drop.
            if (MonState.PagingCache.Vcpu[vcpu].pCurrentRoot)
                PagingFlushShadowRoot(nullptr, 1);
            if (GuestTlbFlushOps)
                GuestTlbFlushOps->FlushAll();
            LinPhysCacheFlush(vcpu);
            at += 8;
        } else if (code == MMU_OP_RELEASE_PT && left >= 16) {
            u64 table;
            memcpy(&table, ops + at + 8, 8);
            PagingSyncPageMappings((u32)(table >> PAGE_SHIFT));
            at += 16;
        } else {
            break;
        }
    }
    RSpinLockRelease(paging, "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\Kvm:168");
    return at;
}

} // namespace

void KvmTimeScale(u64 hz, u32* mul, i8* shift)
{
    i32 s = 0;
    u64 rate = hz;
    // No rate known: a clock that stands still rather than a loop.
    if (rate == 0) {
        *mul = 0;
        *shift = 0;
        return;
    }
    while (rate > 2 * NSEC_PER_SEC) {
        rate >>= 1;
        s--;
    }
    while (rate <= NSEC_PER_SEC) {
        rate <<= 1;
        s++;
    }
    *mul = (u32)((NSEC_PER_SEC << 32) / rate);
    *shift = (i8)s;
}

u64 KvmScaleDelta(u64 delta, u32 mul, i8 shift)
{
    if (shift < 0)
        delta >>= -shift;
    else
        delta <<= shift;
    return (u64)(((unsigned __int128)delta * mul) >> 32);
}

void KvmInit()
{
    memset(&g_Kvm, 0, sizeof g_Kvm);
    SpinLockInit(&g_Kvm.kvm_lock, "&kvm_lock @ Core\\Kvm:310");
    const u32 family = (u32)MonState.Param.iOsType >> 8 & 0xFF;
    if (family != KVM_OS_FAMILY_LINUX && family != KVM_OS_FAMILY_OTHER)
        return;
    g_Kvm.bEnabled = SystemFlagGetU32("kernel.kvm_paravirt", 1) != 0;
    u32 features = SystemFlagGetU32("kernel.kvm.features", 0xFFFFFFFF);
    // Under nested paging the guest's tables are its own: nothing to tell.
    if (NestedPagingHooks)
        features &= ~KVM_FEATURE_MMU_OP;
    if (VcpuCount() > 1 && (!MonState.Param.bSyncTsc || MonState.Tsc.uRdtscMode == RDTSC_MODE_PER_VCPU))
        features &= ~(KVM_FEATURE_CLOCKSOURCE | KVM_FEATURE_STABLE_TSC);
    g_Kvm.uFeatures = features;
    u32 mul;
    i8 shift;
    KvmTimeScale(GetTscFrequency(), &mul, &shift);
    OutputToLog(1, "tsc_hz %llu, tsc_shift %d, tsc_mul %u\n", GetTscFrequency(), shift, mul);
}

void KvmMachineReset()
{
    AtomicWrite32(&g_Kvm.uFlags, 0);
    g_Kvm.uWallClockMsr = 0;
    for (u64& msr : g_Kvm.auSystemTimeMsr)
        msr = 0;
    g_Kvm.pvclock_init = {};
    g_Kvm.uAccumTsc = 0;
}

u64 KvmReadWallClockMsr() { return ClockOffered() ? g_Kvm.uWallClockMsr : 0; }
u64 KvmReadSystemTimeMsr(u32 vcpu) { return ClockOffered() ? g_Kvm.auSystemTimeMsr[vcpu] : 0; }

void KvmWriteSystemTimeMsr(u32 vcpu, u64 value, u32 clockFlag)
{
    if (!ClockOffered())
        return;
    if (!(value & KVM_MSR_ENABLE)) {
        g_Kvm.auSystemTimeMsr[vcpu] = value;
        VirtTimeClearFlags(clockFlag);
        OutputToLog(1, "turn off kvm clocksource: addr=0x%I64x cpu=%u", value, vcpu);
        return;
    }
    OutputToLog(1, "turn on kvm clocksource: addr=0x%I64x cpu=%u", value, vcpu);
    if (RefuseAddress(vcpu, RecordAddress(value), sizeof(PvClockRecord)))
        return;
    g_Kvm.auSystemTimeMsr[vcpu] = value;
    VirtTimeSetFlags(clockFlag);
    FirstClockInit(vcpu);
    g_Kvm.aVcpuClock[vcpu] = g_Kvm.pvclock_init;
    Publish(vcpu);
}

void KvmWriteWallClockMsr(u32 vcpu, u64 address)
{
    if (!ClockOffered())
        return;
    // version, seconds, nanoseconds
    if (address && RefuseAddress(vcpu, address, 12))
        return;
    g_Kvm.uWallClockMsr = address;
    if (!address)
        return;
    WriteWallClock(vcpu, TscToUsec(GetGuestTsc(vcpu)) * 1000);
}

bool KvmCpuidSignature(u32 leaf, u32 r[4])
{
    switch (leaf) {
    case 0x40000000:
        r[0] = 0;
        memcpy(&r[1], "KVMKVMKVM\0\0\0", 12);
        AtomicOr32(&g_Kvm.uFlags, KVM_FLAG_DETECTED);
        return true;
    case 0x40000001:
        r[0] = g_Kvm.uFeatures & (KVM_FEATURE_CLOCKSOURCE | KVM_FEATURE_CLOCKSOURCE2 | KVM_FEATURE_STABLE_TSC);
        r[1] = r[2] = r[3] = 0;
        return true;
    }
    return false;
}

void KvmClockUpdateAll(u64 guestTsc)
{
    if (g_Kvm.pvclock_init.uVersion == 0)
        return;
    const u64 max = MaxGuestTsc();
    Rebase(g_Kvm.pvclock_init, max, guestTsc);
    g_Kvm.uAccumTsc = guestTsc;
    for (u32 v = 0; v < VcpuCount(); v++) {
        if (!(g_Kvm.auSystemTimeMsr[v] & KVM_MSR_ENABLE))
            continue;
        Rebase(g_Kvm.aVcpuClock[v], max, guestTsc);
        Publish(v);
    }
}

u64 KvmClockUpdateVcpu(u32 vcpu, u64 oldTsc, u64 newTsc)
{
    if (!(g_Kvm.auSystemTimeMsr[vcpu] & KVM_MSR_ENABLE))
        return 0;
    PvClockRecord& r = g_Kvm.aVcpuClock[vcpu];
    const u64 added = ElapsedNsec(r, oldTsc);
    Rebase(r, oldTsc, newTsc);
    Publish(vcpu);
    return added;
}

void KvmHypercall()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    GuestSwitchStack* f = Frame(vcpu);
    const bool wide = GuestIn64BitCode(vcpu);
    const u64 number = wide ? f->uEax : (u32)f->uEax;
    const u32 length = (u32)f->uEbx;
    const u64 address = wide ? f->uEcx : ((u64)(u32)f->uEdx << 32 | (u32)f->uEcx);
    if (GetGuestCpl(vcpu) != 0) {
        f->uEax = KVM_EPERM;
        return;
    }
    if (number != KVM_HC_MMU_OP) {
        OutputToLog(1, "Unsupported KVM hypercall 0x%llX", number);
        f->uEax = KVM_ENOSYS;
        return;
    }
    f->uEax = MmuOps(vcpu, address, length);
}

u32 KvmFixHypercallInsn()
{
    if (!g_Kvm.bEnabled)
        return 0;
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 rip = g_pRegsVTable->GetRip(vcpu);
    const u64 linear = GuestIn64BitCode(vcpu) ? rip : SegCacheGet(vcpu, SEG_CS)->uBase + (u32)rip;
    u8 code[3];
    if (ReadGuestLinear(linear, code, sizeof code) != 0 || code[0] != 0x0F || code[1] != 0x01)
        return 0;
    const u32 exec = VcpuExecFlags[vcpu].uFlags;
    u8 wanted, found;
    if (exec & VCPU_EXEC_VTX) {
        found = 0xD9;     // VMMCALL
        wanted = 0xC1;    // VMCALL
    } else if (exec & VCPU_EXEC_SVM) {
        found = 0xC1;
        wanted = 0xD9;
    } else {
        MON_ABORT("PANIC@140.2");
    }
    if (code[2] != found)
        return 0;
    const u8 patched[3] = {0x0F, 0x01, wanted};
    const u32 access = ACCESS_WRITE | (GetGuestCpl(vcpu) == 3 ? ACCESS_USER : 0);
    GuestFaultInfo fault = {};
    // A page the guest cannot write keeps its instruction: the #UD stands.
    return DirectMemWrite(linear, sizeof patched, access, patched, &fault) == 0 ? 1 : 0;
}

void KvmBeforeSuspend()
{
    if (g_Kvm.pvclock_init.uVersion == 0)
        return;
    const u64 max = MaxGuestTsc();
    Rebase(g_Kvm.pvclock_init, max, max);
    g_Kvm.uAccumTsc = max;
}

void KvmAfterResume()
{
    PvClockRecord& r = g_Kvm.pvclock_init;
    if (r.uVersion == 0)
        return;
    KvmTimeScale(GetTscFrequency(), &r.uTscMul, &r.iTscShift);
    OutputToLog(1, "tsc_hz %llu, tsc_shift %d, tsc_mul %u\n", GetTscFrequency(), r.iTscShift, r.uTscMul);
    // A guest TSC behind the record's stamp would read as a clock gone back
    // by 2^64 ticks: the TSC goes on from the stamp.
    for (u32 v = 0; v < VcpuCount(); v++)
        if (GetGuestTsc(v) < r.uTscTimestamp)
            SetGuestTsc(v, r.uTscTimestamp);
    r.uVersion += 2;
    for (u32 v = 0; v < VcpuCount(); v++) {
        g_Kvm.aVcpuClock[v] = r;
        Publish(v);
    }
    const u64 wall = g_Kvm.uWallClockMsr;
    if (wall && InGuestRam(wall, 12))
        WriteWallClock(0, r.uSystemTime);
    else if (wall)
        g_Kvm.uWallClockMsr = 0;
}

} // namespace Mon
