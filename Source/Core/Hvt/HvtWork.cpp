// Hardware-assisted virtualisation, the common work: whether VT-x or AMD-V
// is used, the buffers both back ends share, leaving hardware-assisted
// execution, and the routines both back ends and their neighbours use.
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Hvt/Hvt.h"
#include "Diag.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/PhysMem/HostMem.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/Guest/HyperV.h"
#include "Core/Guest/Kvm.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Time/TscState.h"
#include "Core/MonSmp.h"
#include "Core/Diag/MonSym.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/IoPortCalls.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Core/Hvt/MsrBitmap.h"

namespace Mon {

const HVT_OPS* g_HvtOps;
HvtVcpuStatistics g_HvtVcpuStatistics[MAX_VCPUS];
u32 g_HvtMovDrEmulate;
const NESTED_PAGING_HOOKS* NestedPagingHooks;
const GUEST_TLB_FLUSH_OPS* GuestTlbFlushOps;
volatile u32 NestedPagingVcpuMask;

namespace {

constexpr u32 CPUID_HYPERVISOR = 1u << 31;        // leaf 1 ECX
constexpr u32 CPUID_SVM = 1u << 2;                // leaf 0x80000001 ECX
// CPUID 0x40000001 EAX of an outer monitor of this system's own kind.
constexpr u32 OWN_KIND_SIGNATURE = 'v' | 'n' << 8 | 't' << 16 | '1' << 24;

// One bit for each of 65536 ports takes 0x2000 bytes. The AMD-V permission map is 12 KB by
// architecture, so the one size serves both technologies.
constexpr u32 IOPM_BYTES = 0x3000;
// Delay ports the guest may reach without an exit.
constexpr u16 kPassThroughPorts[] = {0x80, 0xEB, 0xEC, 0xED};

constexpr u32 EVENT_HISTORY_RECORDS = EVENT_TRACE_RECORDS;


// The host memory of the shared maps: monitor-visible through their
// buffers, freed by the host address.
struct HvtBuffers {
    // Zero means not allocated, which is what HvtFreeBuffers tests before it frees either map.
    u64 uIopmHostAddr;
    u64 uMsrpmHostAddr;
};
HvtBuffers g_HvtBuffers;

bool HostHasSvm()
{
    u32 r[4];
    HwCpuid(0x80000001, 0, r);
    return (r[2] & CPUID_SVM) != 0;
}

// Allocates one physically contiguous block and derives the frame numbers of its pages by counting
// up from the first: a block at physical 0x12345000 with three pages gives 0x12345, 0x12346 and
// 0x12347. The caller's byte and page counts must describe the same size. On failure the host's
// code is returned and frames is left unwritten.
u32 AllocContiguous(u32 bytes, u64* hostAddr, u64* frames, u32 pages)
{
    u64 phys = 0;
    if (i32 r = HostAllocContMem(bytes, hostAddr, &phys))
        return (u32)r;
    for (u32 i = 0; i < pages; i++)
        frames[i] = (phys >> PAGE_SHIFT) + i;
    return 0;
}

// The first word of the hypervisor vendor signature: characters of the
// name in big-endian order within each register.
constexpr u32 SignatureWord(const char (&s)[13], u32 i)
{
    // Word 0 of "vnt hyperv  " is 0x766E7420: 'v' in the top byte, the blank in the lowest. With
    // twelve characters before the terminator, i runs from 0 to 2.
    return (u32)(u8)s[4 * i] << 24 | (u32)(u8)s[4 * i + 1] << 16 | (u32)(u8)s[4 * i + 2] << 8 | (u8)s[4 * i + 3];
}

// Hyper-V feature bits this interface offers.
constexpr u32 HV_RECOMMENDATIONS = 0x2F;
// Used once NestedPagingHooks is installed; against 0x2F it withholds bits 0 to 2.
constexpr u32 HV_RECOMMENDATIONS_NESTED = 0x28;
constexpr u32 HV_PRIVILEGES = 0x72;
constexpr u32 HV_PRIVILEGE_REFERENCE_TSC = 0x200;
constexpr u32 HV_HIGHEST_LEAF = 0x40000006;
constexpr u32 HV_INTERFACE_ID = 0x31237648;     // "Hv#1"
constexpr u32 HV_BUILD_NUMBER = 0x1770;
constexpr u32 HV_VIRTUAL_PROCESSORS = 0x20;
constexpr char HV_VENDOR[13] = "vnt hyperv  ";

} // namespace

void HvtDetectSupport()
{
    // Everything is cleared first, so the early return below leaves hardware assistance fully off.
    MonParamData& p = MonState.Param;
    p.bHvtSupport = p.bVtxUsed = p.bSvmUsed = 0;
    p.bNestedPagingAllowed = p.bUnrestrictedGuest = 0;
    const u64 cap = p.uHvtCapabilityWord;
    // Bit 0 must be set and bit 1 clear. A word of 0x805 passes and also grants nested paging (bit
    // 2) and unrestricted guest (bit 11); a word ending in binary 11 is refused.
    if ((cap & HVT_CAP_ENABLE_MASK) != HVT_CAP_ENABLE)
        return;
    // These two are set before a technology is chosen and stay set if none is found, so they mean
    // something only together with bHvtSupport.
    p.bNestedPagingAllowed = (u32)(cap >> HVT_CAP_NESTED_PAGING_BIT) & 1;
    p.bUnrestrictedGuest = (u32)(cap >> HVT_CAP_UNRESTRICTED_BIT) & 1;
    if (MonState.CpuFeatures.uVendorCode == CPU_VENDOR_INTEL) {
        p.bVtxUsed = p.bHvtSupport = 1;
        return;
    }
    u32 r[4];
    HwCpuid(1, 0, r);
    // The 0x40000000 leaves are meaningful only when a hypervisor announces itself in leaf 1.
    // Under an outer monitor of the same kind VT-x is taken even though the CPU vendor is not
    // Intel, and the SVM bit is not consulted.
    if (r[2] & CPUID_HYPERVISOR) {
        HwCpuid(0x40000001, 0, r);
        if (r[0] == OWN_KIND_SIGNATURE) {
            p.bVtxUsed = p.bHvtSupport = 1;
            return;
        }
    }
    if (HostHasSvm())
        p.bSvmUsed = 1;
    p.bHvtSupport = p.bVtxUsed | p.bSvmUsed;
}

u32 HvtAllocBuffers()
{
    if (!MonState.Param.bHvtSupport)
        return 0;
    if (u32 r = AllocContiguous(IOPM_BYTES, &g_HvtBuffers.uIopmHostAddr, g_HvtIopmPhyPages, HVT_IOPM_PAGES))
        return r;
    // The test is the CPU's SVM bit, not bSvmUsed, so the MSR map is also allocated on a host with
    // SVM where VT-x was chosen.
    if (!HostHasSvm())
        return 0;
    if (u32 r = AllocContiguous(SVM_MSRPM.uBytes, &g_HvtBuffers.uMsrpmHostAddr, g_HvtMsrPhyPages, HVT_MSR_PAGES)) {
        // A failure leaves nothing allocated: the I/O map goes back to the host, and its address
        // is zeroed so that HvtFreeBuffers does not free it a second time.
        HostFreeContinMem(g_HvtBuffers.uIopmHostAddr, IOPM_BYTES);
        g_HvtBuffers.uIopmHostAddr = 0;
        return r;
    }
    return 0;
}

u32 HvtFreeBuffers()
{
    if (g_HvtBuffers.uIopmHostAddr)
        HostFreeContinMem(g_HvtBuffers.uIopmHostAddr, IOPM_BYTES);
    if (g_HvtBuffers.uMsrpmHostAddr)
        HostFreeContinMem(g_HvtBuffers.uMsrpmHostAddr, SVM_MSRPM.uBytes);
    // With both addresses zero again, a repeated call frees nothing.
    g_HvtBuffers = {};
    return 0;
}

void HvtInit()
{
    VtxReadSwitchSetting();
    // The register table over the VMCB keeps an AMD host's guest registers
    // in the VCPUs' VMCBs in every engine.
    if (MonState.CpuFeatures.uVendorCode == CPU_VENDOR_AMD)
        SvmAllocRegisterVmcbs();
    if (!MonState.Param.bHvtSupport)
        return;
    g_HvtMovDrEmulate = SystemFlagGetU32("kernel.hvt.mov_dr.emulate", 0);
    // The table is published only after the technology's start-up has returned. Without hardware
    // assistance g_HvtOps stays null.
    if (MonState.Param.bVtxUsed) {
        VtxInit();
        g_HvtOps = &HvtOpsVtx;
    } else if (MonState.Param.bSvmUsed) {
        SvmInit();
        g_HvtOps = &HvtOpsSvm;
    }
}

void HvtInitIoBitmap()
{
    u8* map = static_cast<u8*>(MonBufGetAddr(HVT_IOPM_MEM, 0));
    if (!map)
        return;
    // A set bit makes the port exit. Port 0xEB, for instance, is bit 3 of byte 0x1D. If the
    // current VCPU is not hardware-assisted, the delay ports stay intercepted too.
    memset(map, 0xFF, IOPM_BYTES);
    if (VcpuExecFlags[GetCurrentVcpuNumber()].uFlags & VCPU_EXEC_HW_ASSIST)
        for (u16 port : kPassThroughPorts)
            map[port / 8] &= (u8)~(1u << (port % 8));
}

void HvtStop()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    // Finish comes first because it puts the guest state in memory, where the steps after it can
    // rely on it. The request is ORed in so that other pending mode checks survive.
    g_HvtOps->Finish();
    PagingCacheMapModeMads(vcpu);
    MonState.Vcpu[vcpu].uModeCheckReq |= MODE_CHECK_RECOMPUTE;
}

void HvtStopAndRestart()
{
    HvtStop();
    JumpToPrepareStartGuest();
}

void HvtPrintEventsHistory(u32 vcpu, u32 count)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "Events history for VCPU %u:", vcpu);
    const EventTraceRing& ring = MonState.EventTrace[vcpu];
    const u64 written = ring.uCount;
    if (written == 0) {
        OutputToLog(LOG_NO_VCPU_PREFIX, "(none)");
        return;
    }
    // The count is limited by the ring's size and by what was ever written. uCount is a running
    // total, reduced to a slot only when indexing: with 10 written and 4 wanted, records 6 to 9
    // are printed.
    u64 shown = count < EVENT_HISTORY_RECORDS ? count : EVENT_HISTORY_RECORDS;
    if (shown > written)
        shown = written;
    for (u64 i = written - shown; i < written; i++) {
        const EventTraceRecord& r = ring.aRecords[i % EVENT_TRACE_RECORDS];
        OutputToLog(LOG_NO_VCPU_PREFIX | LOG_NO_LINE_END, "- ");
        if (r.pfnFormat)
            r.pfnFormat(r.uArg1, r.uArg2);
    }
}

void HvtTraceInterrupt(u64 vector, u64)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "VM-exit: Int #%x", (u32)vector);
}

void HvtTracePageFault(u64 packed, u64)
{
    // The page address leaves the low 12 bits free for the other two values: 0x7FFE1302 prints cr2
    // 0x7FFE1000, error code 2 and outcome 3.
    OutputToLog(LOG_NO_VCPU_PREFIX, "VM-exit: #PF cr2=%p. err=%x. MapGuestLinPg returned = %u",
                (void*)(uptr)(packed & ~0xFFFull), (u32)(packed & 0xFF), (u32)((packed >> 8) & 0xF));
}

void HvtTraceMovCr(u64 packed, u64 rip)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "VM-exit: Mov %s cr#%u: @%p", (packed & 0x10) ? "from" : "to",
                (u32)(packed & 0xF), (void*)(uptr)rip);
}

void HvtTraceIo(u64 packed, u64 rip)
{
    const bool read = (packed & 0x10000) != 0;
    const u16 port = (u16)packed;
    // The trace record holds only port and RIP, so the handler shown is the one registered at
    // printing time. A packed value of 0x103F8 is a read from port 0x3F8.
    const IoPortHandler handler = read ? IoPortGetReadHandler(port) : IoPortGetWriteHandler(port);
    char symbol[128];
    OutputToLog(LOG_NO_VCPU_PREFIX, "VM-exit: I/O request: %s port#%x @%p handler <%p> %s",
                read ? "read from" : "write to", (u32)port, (void*)(uptr)rip, (void*)handler,
                GetMonSymByAddr((u64)(uptr)handler, symbol, sizeof symbol));
}

u64 g_HvtInstrTime[MAX_VCPUS];

void HvtSkipInstruction(u32 length)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 rip = g_pRegsVTable->GetRip(vcpu);
    const u64 next = rip + length;
    // From RIP 0xFFFFFFFE, a three-byte instruction leads to 0x100000001 in 64-bit code and to 1
    // otherwise.
    g_pRegsVTable->SetRip(vcpu, GuestIn64BitCode(vcpu) ? next : (rip & ~0xFFFFFFFFull) | (u32)next);
    // An STI or MOV SS shadow covered the skipped instruction alone: kept,
    // it would hold off the interrupt that ends a HLT right after STI.
    MonState.Emulate.Cpu[vcpu].Interruptibility &= ~INTERRUPTIBILITY_SHADOWS;
}

bool HvtGuestOsKeepsIntercepts()
{
    const u32 type = (u32)MonState.Param.iOsType;
    return (type >= 0x801 && type <= 0x804) || type == 0x8FF;
}

void HvtSaveDescriptorTables(u32 v)
{
    const RegsVTable* r = g_pRegsVTable;
    MON_STATE_SHARE& share = MonStateShare[v];
    share.uGuestGdtBase = r->GetGdtrBase(v);
    share.uGuestLdtBase = r->GetLdtrBase(v);
    share.uGuestGdtLimit = (u32)r->GetGdtrLimit(v);
    share.uGuestLdtLimit = (u32)r->GetLdtrLimit(v);
}

void HvtPrintFeatures(const char* technology, u32 count, const HvtFeatureName* features)
{
    OutputToLog(LOG_NO_LINE_END, "mon.info.%s_features: ", technology);
    // The separator doubles as a flag: it is still empty after the loop only if no feature was
    // printed, and then "(base)" appears. The last call also ends the line.
    const char* separator = "";
    for (u32 i = 0; i < count; i++) {
        if (!(u32)features[i].uFlag)
            continue;
        OutputToLog(LOG_NO_VCPU_PREFIX | LOG_NO_LINE_END, "%s%s", separator, features[i].pszName);
        separator = ", ";
    }
    OutputToLog(LOG_NO_VCPU_PREFIX, "%s", *separator ? "" : "(base)");
}

u32 HvtGetHypervFeatureBits(u32 out[2])
{
    out[0] = out[1] = 0;
    const u32 offered = NestedPagingHooks ? HV_RECOMMENDATIONS_NESTED : HV_RECOMMENDATIONS;
    // Only bits that are both offered here and set in the configured word reach the guest: a
    // configured 0x0C stays 0x0C under shadow paging and becomes 0x08 with nested paging.
    out[0] = offered & g_uHvLeaf4Features;
    out[1] = g_uHvLeaf6Features & 1;
    return out[1];
}

void HvtCpuidHypervisorLeaf(u32 leaf)
{
    // Here and for a leaf outside the switch the guest's registers are left as the caller had
    // them. A handled leaf overwrites all four, with zero where it sets nothing.
    if (!g_bHvEnabled)
        return;
    const u32 vcpu = GetCurrentVcpuNumber();
    u32 r[4] = {};
    u32 features[2];
    switch (leaf) {
    case 0x40000000:
        // Must equal the last leaf handled below; a new leaf needs this raised as well.
        r[0] = HV_HIGHEST_LEAF;
        r[1] = SignatureWord(HV_VENDOR, 0);
        r[2] = SignatureWord(HV_VENDOR, 1);
        r[3] = SignatureWord(HV_VENDOR, 2);
        break;
    case 0x40000001:
        r[0] = HV_INTERFACE_ID;
        break;
    case 0x40000002:
        r[0] = HV_BUILD_NUMBER;
        break;
    case 0x40000003:
        r[0] = HV_PRIVILEGES;
        // With either condition met the guest reads 0x272, otherwise 0x72.
        if (MonState.Tsc.bInvariantTsc || MonState.SmpData.uVcpuCount == 1)
            r[0] |= HV_PRIVILEGE_REFERENCE_TSC;
        // The flag word is shared by all VCPUs, any of which may execute this leaf, hence the
        // atomic OR.
        AtomicOr32(&g_Kvm.uFlags, KVM_FLAG_HYPERV_FEATURES_READ);
        break;
    case 0x40000004:
        HvtGetHypervFeatureBits(features);
        r[0] = features[0];
        break;
    case 0x40000005:
        r[0] = HV_VIRTUAL_PROCESSORS;
        break;
    case 0x40000006:
        r[0] = HvtGetHypervFeatureBits(features);
        break;
    default:
        return;
    }
    GuestSwitchStack* frame = MonState.Vcpu[vcpu].pGuestFrame;
    frame->uEax = r[0];
    frame->uEbx = r[1];
    frame->uEcx = r[2];
    frame->uEdx = r[3];
}

} // namespace Mon
