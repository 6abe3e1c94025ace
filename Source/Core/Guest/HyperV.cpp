// The Hyper-V interface: its switch-on, the hypercall page's code and the
// mirror record that lets a restored guest's page describe the interface,
// and the reference TSC page. The synthetic MSRs are in HyperVMsr.cpp, the
// hypercalls in HyperVCall.cpp.
#include "Core/Guest/HyperV.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonSmp.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/Tsc.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\HyperV"

namespace Mon {

namespace {

// The guest OS family (high byte of the OS type) offered the interface.
constexpr u32 HV_OS_FAMILY_WINDOWS = 8;
// From this OS type on (but for the catch-all 0x8FF) the hypercall page
// carries no mirror record.
constexpr u32 HV_FIRST_TYPE_WITHOUT_MIRROR = 0x80C;
constexpr u32 HV_OS_TYPE_ANY_WINDOWS = 0x8FF;
// The tools gate's RDPMC command and its monitor-call sub-command.
constexpr u32 GATE_RDPMC_COMMAND = 0x7B6AF8E;
constexpr u32 GATE_MONITOR_CALL = 22;
constexpr u32 HV_ENTRY_SIZE = 8;
constexpr u64 HV_REF_UNITS_PER_SEC = 10000000;

u64 PageAddress(u64 page) { return page << PAGE_SHIFT; }

u32 Put(u8* at, const u8* bytes, u32 n)
{
    memcpy(at, bytes, n);
    return n;
}

u32 PutU32(u8* at, u32 value)
{
    memcpy(at, &value, sizeof value);
    return sizeof value;
}

} // namespace

u32 g_bHvEnabled;
u32 g_uHvLeaf4Features;
u32 g_uHvLeaf6Features;
HvRuntime g_HvRuntime;

void HvInit()
{
    g_HvState = {};
    g_HvRuntime = {};
    g_bHvEnabled = 0;
    g_uHvLeaf4Features = 0;
    g_uHvLeaf6Features = 0;
    const u32 type = (u32)MonState.Param.iOsType;
    // Only Windows guests look for the interface; others would see its
    // leaves in CPUID and may take the machine for that hypervisor.
    if ((type >> 8 & 0xFF) != HV_OS_FAMILY_WINDOWS)
        return;
    // The hypercall page calls the monitor through the tools gate's RDPMC.
    g_bHvEnabled = MonState.Param.bRdpmcTgDisable ? 0 : SystemFlagGetU32("kernel.hyperv", 1);
    if (g_bHvEnabled) {
        g_uHvLeaf4Features = SystemFlagGetU32("kernel.hyperv.features.leaf4", 0x2F);
        g_uHvLeaf6Features = SystemFlagGetU32("kernel.hyperv.features.leaf6", 1);
        g_HvRuntime.bNoMirrorRecord = type >= HV_FIRST_TYPE_WITHOUT_MIRROR && type != HV_OS_TYPE_ANY_WINDOWS;
    }
}

void HvMachineReset()
{
    g_HvState = {};
    g_HvRuntime.uHypercallPageLinear = 0;
    for (volatile u32& word : g_auHvApicAssist)
        word = 0;
}

u32 HvHypercallCode(bool wide, u8 code[HV_CODE_SIZE])
{
    static const u8 kSave64[] = {0xEB, 0x00, 0x53, 0x41, 0x50, 0x52, 0x51};          // push rbx, r8, rdx, rcx
    static const u8 kSave32[] = {0xEB, 0x00, 0xFF, 0xF7, 0xFF, 0xF6, 0x53, 0x51, 0x52, 0x50};
    static const u8 kLeave64[] = {0x5B, 0xC3};                                       // pop rbx; ret
    static const u8 kLeave32[] = {0xC3};
    u32 n = wide ? Put(code, kSave64, sizeof kSave64) : Put(code, kSave32, sizeof kSave32);
    code[n++] = 0x31;   // xor ecx, ecx: performance counter 0
    code[n++] = 0xC9;
    code[n++] = 0xB8;   // mov eax, the gate command
    n += PutU32(code + n, GATE_RDPMC_COMMAND);
    code[n++] = 0xBB;   // mov ebx, the monitor call
    n += PutU32(code + n, GATE_MONITOR_CALL);
    code[n++] = 0xBA;   // mov edx, the Hyper-V call
    n += PutU32(code + n, HV_KIND_GATE);
    code[n++] = 0x0F;   // rdpmc
    code[n++] = 0x33;
    n += wide ? Put(code + n, kLeave64, sizeof kLeave64) : Put(code + n, kLeave32, sizeof kLeave32);
    if (n > HV_CODE_SIZE)
        MON_ABORT("PANIC@115.7");
    return n;
}

bool HvWriteMirrorRecord()
{
    const u32 vcpus = MonState.SmpData.uVcpuCount;
    const u32 entries = HV_ENTRY_SIZE * vcpus;
    if (HV_MIRROR_OFFSET - entries <= HV_CODE_SIZE)
        MON_ABORT("PANIC@115.8");
    // The tail from below the entries of the most VCPUs to the page's end.
    constexpr u32 tailStart = HV_MIRROR_OFFSET - HV_ENTRY_SIZE * MAX_VCPUS;
    u8 tail[PAGE_SIZE - tailStart] = {};
    HvMirrorRecord r = {};
    r.uRefTscMsr = PageAddress(g_HvState.uRefTscPagePhyIdx) | g_HvState.bRefTscEnable;
    r.uGuestOsId = g_HvState.uGuestOsId;
    r.uHypercallPagePhyIdx = g_HvState.uHypercallPagePhyIdx;
    r.uCodeSize = HV_CODE_SIZE;
    r.uEntrySize = HV_ENTRY_SIZE;
    r.uVcpuCount = vcpus;
    r.uVersion = HV_MIRROR_VERSION;
    r.uRecordSize = HV_MIRROR_SIZE;
    r.uMagic = HV_MIRROR_MAGIC;
    memcpy(tail + (HV_MIRROR_OFFSET - tailStart), &r, sizeof r);
    const u32 written = PhyMemWrite(PageAddress(g_HvState.uHypercallPagePhyIdx) + tailStart, sizeof tail, tail);
    if (!written) {
        OutputToLog(0, "hv: w_back_comm=%u", written);
        return false;
    }
    for (u32 v = 0; v < vcpus; v++)
        if (!HvWriteMirrorEntry(v)) {
            OutputToLog(0, "hv: w_back_vcpu=%u", v);
            return false;
        }
    return true;
}

bool HvWriteMirrorEntry(u32 vcpu)
{
    const u64 value = g_HvState.uApicAssistPageMsr[vcpu];
    const u64 at = HV_MIRROR_OFFSET - HV_ENTRY_SIZE * (MonState.SmpData.uVcpuCount - vcpu);
    return PhyMemWrite(PageAddress(g_HvState.uHypercallPagePhyIdx) + at, sizeof value, &value) != 0;
}

bool HvPageInRam(u64 page) { return page < (1ull << 40) && PhyMemIsGuestRam(PageAddress(page), PAGE_SIZE); }

u64 HvRefTscScale(u64 hz) { return hz ? Div128By64(0, HV_REF_UNITS_PER_SEC, hz) : 0; }

void HvWriteRefTscPage()
{
    const HvRefTscPage p = {1, 0, HvRefTscScale(GetTscFrequency()), 0};
    PhyMemWrite(PageAddress(g_HvState.uRefTscPagePhyIdx), sizeof p, &p);
}

void HvRefTscBeforeSuspend()
{
    if (!g_HvState.bRefTscEnable)
        return;
    const u64 address = PageAddress(g_HvState.uRefTscPagePhyIdx);
    HvRefTscPage p;
    if (!HvPageInRam(g_HvState.uRefTscPagePhyIdx))
        return;
    PhyMemRead(address, sizeof p, &p);
    p.iOffset += (i64)MulHigh64(GetGuestTsc(0), p.uScale);
    p.uSequence = p.uSequence == 0xFFFFFFFF ? 1 : p.uSequence + 1;
    PhyMemWrite(address, sizeof p, &p);
}

void HvRefTscAfterResume()
{
    // The outstanding assisted EOIs come with the image; their fast marks
    // do not.
    for (u32 v = 0; v < MAX_VCPUS; v++)
        g_auHvApicAssist[v] = (u32)(g_HvState.uApicAssistPageMsr[v] & (HV_ASSIST_ENABLE | HV_ASSIST_EOI_PENDING));
    if (!g_HvState.bRefTscEnable)
        return;
    const u64 address = PageAddress(g_HvState.uRefTscPagePhyIdx);
    HvRefTscPage p;
    if (!HvPageInRam(g_HvState.uRefTscPagePhyIdx))
        return;
    PhyMemRead(address, sizeof p, &p);
    p.uScale = HvRefTscScale(GetTscFrequency());
    p.iOffset -= (i64)MulHigh64(GetGuestTsc(0), p.uScale);
    PhyMemWrite(address, sizeof p, &p);
}

void HvPrintInfo() { OutputToLogNoFlags("mon.info.hyperv %u", g_HvState.bHypercallEnable); }

volatile u32 g_auHvApicAssist[MAX_VCPUS];

// The assist page's first word: bit 0 tells the guest that the interrupt it
// takes needs no EOI write; the guest clears the bit instead, and the
// monitor then ends the interrupt itself. One mark at a time: an interrupt
// taken while one is outstanding needs its EOI as usual.
void HvApicAssistSetNoEoi(u32 vcpu, u32)
{
    u64& msr = g_HvState.uApicAssistPageMsr[vcpu];
    if (!g_HvState.bHypercallEnable || MonState.Param.uVtdParam || !(msr & HV_ASSIST_ENABLE) ||
        (msr & HV_ASSIST_EOI_PENDING) || !HvPageInRam(msr >> 12))
        return;
    const u32 noEoi = 1;
    PhyMemWrite(msr & ~(u64)(PAGE_SIZE - 1), sizeof noEoi, &noEoi);
    msr |= HV_ASSIST_EOI_PENDING;
    g_auHvApicAssist[vcpu] = HV_ASSIST_ENABLE | HV_ASSIST_EOI_PENDING;
}

u32 HvApicAssistCheckEoi(u32 vcpu)
{
    u64& msr = g_HvState.uApicAssistPageMsr[vcpu];
    if ((msr & (HV_ASSIST_ENABLE | HV_ASSIST_EOI_PENDING)) != (HV_ASSIST_ENABLE | HV_ASSIST_EOI_PENDING)) {
        g_auHvApicAssist[vcpu] = 0;
        return 0;
    }
    u32 word = 1;
    if (HvPageInRam(msr >> 12))
        PhyMemRead(msr & ~(u64)(PAGE_SIZE - 1), sizeof word, &word);
    if (word & 1)
        return 0;
    msr &= ~HV_ASSIST_EOI_PENDING;
    g_auHvApicAssist[vcpu] = 0;
    return 1;
}

} // namespace Mon
