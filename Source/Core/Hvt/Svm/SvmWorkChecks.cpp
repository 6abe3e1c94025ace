// The VMCB consistency rules that make VMRUN fail, checked before every
// VMRUN and logged only, so that a later VMEXIT_INVALID can be explained;
// the exit names and trace; the AMD-V statistics and their print-outs.
#include "Core/Hvt/Svm/Svm.h"
#include "Diag.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Std/Runtime.h"

// Compares the current VCPU's VMCB with the processor's entry rules, turns exit codes into
// readable names, and prints and resets the run counters. The check changes nothing and returns
// nothing: each broken rule becomes a log line, and one VMCB can produce several. Names come from
// tables indexed by exit code, so the order of the entries is itself the mapping. The two
// statistics printers read shared counters, print them and then zero them, so a print-out covers
// the time since the previous one, apart from one minimum that is kept.
#define MON_SOURCE_FILE "Core\\SvmWork"

namespace Mon {

// One record shared by all VCPUs: the injection functions raise its counters with atomic
// increments, and SvmPrintStatistics clears it after printing.
SVM_STATISTICS SvmStatistics;

namespace {

// Both masks apply to the packed VMCB attribute word, where descriptor bits 52-55 sit at bits
// 8-11; L is therefore bit 9 and D bit 10.
constexpr u16 ATTRIB_L = 0x200;
constexpr u16 ATTRIB_D = 0x400;
// Exception vectors EVENTINJ may carry: 0, 1, 3, 4, 6, 7, 8, 10-14, 16-19.
constexpr u32 INJECTABLE_EXCEPTIONS = 0xF7DDB;

// Sign-extends from bit 47 and compares, so bits 48-63 must all equal bit 47. For
// 0x0000800000000000 the left shift gives 0x8000000000000000, the arithmetic right shift gives
// 0xFFFF800000000000, and the mismatch makes the address non-canonical.
bool Canonical(u64 v) { return (u64)((i64)(v << 16) >> 16) == v; }

// The check loop reads eight bytes at the offset and passes them to the text as its single
// argument, so a new entry must name a u64 field and hold exactly one %llx.
struct CanonicalRule {
    u32 uOffset;        // of the u64 in the save area
    const char* pszRule;
};

#define SAVE_OFFSET(field) (u32) __builtin_offsetof(VMCB_SAVE_AREA, field)
const CanonicalRule kCanonicalRules[] = {
    {SAVE_OFFSET(Es.uBase), "PANIC@50.4.001 (0x%llx)"},   {SAVE_OFFSET(Cs.uBase), "PANIC@50.4.002 (0x%llx)"},
    {SAVE_OFFSET(Ss.uBase), "PANIC@50.4.003 (0x%llx)"},   {SAVE_OFFSET(Ds.uBase), "PANIC@50.4.004 (0x%llx)"},
    {SAVE_OFFSET(Fs.uBase), "PANIC@50.4.005 (0x%llx)"},   {SAVE_OFFSET(Gs.uBase), "PANIC@50.4.006 (0x%llx)"},
    {SAVE_OFFSET(Gdtr.uBase), "PANIC@50.4.007 (0x%llx)"}, {SAVE_OFFSET(Idtr.uBase), "PANIC@50.4.008 (0x%llx)"},
    {SAVE_OFFSET(Ldtr.uBase), "PANIC@50.4.009 (0x%llx)"}, {SAVE_OFFSET(Tr.uBase), "PANIC@50.4.010 (0x%llx)"},
    {SAVE_OFFSET(uSysenterEsp), "PANIC@50.4.011 (0x%llx)"}, {SAVE_OFFSET(uSysenterEip), "PANIC@50.4.012 (0x%llx)"},
    {SAVE_OFFSET(uRip), "PANIC@50.4.013 (0x%llx)"},       {SAVE_OFFSET(uRsp), "PANIC@50.4.014 (0x%llx)"},
};
#undef SAVE_OFFSET

// Going through %s keeps a percent sign in the rule text from being taken as a conversion.
void Broken(const char* rule) { OutputToLog(0, "%s", rule); }

// Indexed by exit code minus 0x60, covering 0x60 to 0x8C. Code 0x72 gives index 18, "CPUID"; an
// entry inserted or dropped in the middle would shift every name after it.
const char* const kExitNames0x60[] = {
    "physical interrupt", "NMI", "SMI", "INIT signal", "virtual interrupt", "CR0 selective write",
    "read of IDTR", "read of GDTR", "read of LDTR", "read of TR", "write of IDTR", "write of GDTR",
    "write of LDTR", "write of TR", "RDTSC", "RDPMC", "PUSHF", "POPF", "CPUID", "RSM", "IRET",
    "software interrupt", "INVD", "PAUSE", "HLT", "INVLPG", "INVLPGA", "IO instruction", "MSR access",
    "task switch", "processor frozen", "shutdown", "VMRUN", "VMMCALL", "VMLOAD", "VMSAVE", "STGI",
    "CLGI", "SKINIT", "RDTSCP", "ICEBP", "WBINVD", "MONITOR", "MWAIT", "MWAIT conditional",
};

// Indexed by exception vector, which is the exit code minus 0x40. Vector 15 has an empty entry
// only to keep #MF at 16 and those after it in place.
const char* const kExceptionNames[] = {
    "#DE exception", "#DB exception", "#NMI", "#BP exception", "#OF exception", "#BR exception",
    "#UD exception", "#NM exception", "#DF exception", "#SO exception", "#TS exception", "#NP exception",
    "#SS exception", "#GP exception", "#PF exception", "", "#MF exception", "#AC exception",
    "#MC exception", "#XF exception",
};

// The row is the register number, the column 0 for a read and 1 for a write.
const char* const kCrNames[16][2] = {
    {"CR0 read", "CR0 write"}, {"", ""}, {"CR2 read", "CR2 write"}, {"CR3 read", "CR3 write"},
    {"CR4 read", "CR4 write"}, {"", ""}, {"", ""}, {"", ""}, {"CR8 read", "CR8 write"},
};

const char* const kDrNames[8][2] = {
    {"DR0 read", "DR0 write"}, {"DR1 read", "DR1 write"}, {"DR2 read", "DR2 write"}, {"DR3 read", "DR3 write"},
    {"DR4 read", "DR4 write"}, {"DR5 read", "DR5 write"}, {"DR6 read", "DR6 write"}, {"DR7 read", "DR7 write"},
};

void PrintTriple(const char* name, const SvmTimeTriple& t)
{
    OutputToLog(0, "|Min %s=%llu", name, t.uMin);
    OutputToLog(0, "|Avg %s=%llu", name, t.uAvg);
    OutputToLog(0, "|Max %s=%llu", name, t.uMax);
    OutputToLog(0, "|-----------------------------");
}

// The format must take two unsigned values, first the index and then the count. Zero entries print
// nothing, which keeps the 256-vector style tables short.
void PrintVectors(const char* format, const u32* counts, u32 n)
{
    for (u32 i = 0; i < n; i++)
        if (counts[i])
            (OutputToLog)(0, format, i, counts[i]);
}

// Here uFlag is a mask for the capability word; SvmPrintFeatures hands on a copy in which the same
// field is 0 or 1.
const HvtFeatureName kSvmFeatures[] = {
    {"RVI", 0x4},
    {"LBR virtualization", 0x80},
    {"SVM lock", 0x100},
    {"NRIP save", 0x200},
    {"disable SSSE3 and SSE5", 0x400},
    {"erratum 383 workaround", 0x1000},
    {"TSC rate", 0x2000},
    {"clean bits", 0x4000},
    {"flush by ASID", 0x8000},
    {"decode assists", 0x10000},
    {"pause filter count", 0x20000},
};

} // namespace

// Picks the VMCB by the current VCPU number, so it has to run on the VCPU that is about to enter
// the guest, after the last change to its VMCB.
void SvmVmcbCheck()
{
    const VMCB* vmcb = SvmVcpu[GetCurrentVcpuNumber()].pVmcb;
    const VMCB_SAVE_AREA& s = vmcb->Save;
    const VMCB_CONTROL_AREA& c = vmcb->Ctrl;
    for (const CanonicalRule& r : kCanonicalRules) {
        u64 v;
        // The field is known only by its byte offset, and memcpy reads it without relying on
        // alignment or on the type found there.
        memcpy(&v, reinterpret_cast<const u8*>(&s) + r.uOffset, sizeof v);
        if (!Canonical(v))
            (OutputToLog)(0, r.pszRule, v);
    }
    const u64 efer = s.uEfer, cr0 = s.uCr0, cr3 = s.uCr3, cr4 = s.uCr4;
    if (!(efer & EFER_SVME))
        Broken("PANIC@50.4.101");
    // CD clear with NW set is the one combination of the two cache bits that the processor
    // forbids.
    if (!(cr0 & CR0_CD) && (cr0 & CR0_NW))
        Broken("PANIC@50.4.102");
    if (cr0 >> 32)
        Broken("PANIC@50.4.103");
    if (cr4 >> 19)
        Broken("PANIC@50.4.104");
    if (s.uDr6 >> 32)
        Broken("PANIC@50.4.105");
    if (s.uDr7 >> 32)
        Broken("PANIC@50.4.106");
    if (efer >> 15)
        Broken("PANIC@50.4.107");
    // Which low CR3 bits are reserved depends on the paging mode. Bits 5-11 must be clear in long
    // mode and in paging without PAE. Legacy PAE matches neither branch on purpose: its top table
    // is only 32-byte aligned, so a CR3 such as 0x12340 uses those bits as address bits.
    if ((efer & EFER_LMA) && (cr0 & CR0_PG)) {
        if (cr3 >> 52)
            Broken("PANIC@50.4.108");
        if (cr3 & 0xFE0)
            Broken("PANIC@50.4.109");
    } else if (!(cr4 & CR4_PAE) && (cr3 & 0xFE0)) {
        Broken("PANIC@50.4.110");
    }
    // Bits 3 and 4 are PWT and PCD and may be set, so only bits 0-2 are tested in every mode.
    if (cr3 & 0x7)
        Broken("PANIC@50.4.111");
    // Built from LME, the enable bit, and not from LMA as in the CR3 rule above: the rules below
    // concern what enabling paging with LME set requires.
    const bool longPaging = (efer & EFER_LME) && (cr0 & CR0_PG);
    if (longPaging) {
        if (!(cr4 & CR4_PAE))
            Broken("PANIC@50.4.112");
        if (!(cr0 & CR0_PE))
            Broken("PANIC@50.4.113");
        // L selects 64-bit code and D a 32-bit default size; both together are a reserved
        // combination.
        if ((cr4 & CR4_PAE) && (s.Cs.uAttrib & ATTRIB_L) && (s.Cs.uAttrib & ATTRIB_D))
            Broken("PANIC@50.4.114");
    }
    if (!(c.uInterceptMisc2 & SVM_INTERCEPT_VMRUN))
        Broken("PANIC@50.4.115");
    const u64 inj = c.uEventInj;
    const u32 type = SvmEventType(inj), vector = SvmEventVector(inj);
    if (type != SVM_EVENT_EXTERNAL && type != SVM_EVENT_NMI && type != SVM_EVENT_EXCEPTION && type != SVM_EVENT_SOFTWARE_INT)
        Broken("PANIC@50.4.116");
    if (type == SVM_EVENT_EXCEPTION) {
        if (vector == 2)
            Broken("PANIC@50.4.117");
        if (vector == 5 && longPaging)
            Broken("PANIC@50.4.118");
        // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
        // Vector 9 passes it but finds bit 9 clear and is reported; vector 2 is reported here as
        // well as by its own rule.
        if (vector >= 20 || !((INJECTABLE_EXCEPTIONS >> vector) & 1))
            Broken("PANIC@50.4.119");
    }
    // ASID 0 belongs to the host, so a guest needs a nonzero one.
    if (c.uGuestAsid == 0)
        Broken("PANIC@50.4.120");
}

const char* SvmExitName(u64 code)
{
    if (code == SVM_EXIT_INVALID)
        return "invalid guest state";
    if (code == SVM_EXIT_NPF)
        return "host-level page fault";
    // Codes 0x00-0x0F are CR reads and 0x10-0x1F CR writes. Code 0x13 takes row 3 and, being at
    // least 0x10, column 1: "CR3 write".
    if (code < 0x20)
        return kCrNames[code & 0xF][code >= 0x10];
    // The same scheme from 0x20, but the table has only eight rows, so a low digit of 8 or more
    // must be turned away before indexing. Code 0x37 gives "DR7 write".
    if (code < 0x40)
        return (code & 0xF) < 8 ? kDrNames[code & 7][code >= 0x30] : "";
    // This table ends at 0x53 and the next starts at 0x60; codes between them fall through to the
    // empty string.
    if (code < 0x40 + sizeof kExceptionNames / sizeof kExceptionNames[0])
        return kExceptionNames[code - 0x40];
    if (code >= 0x60 && code < 0x60 + sizeof kExitNames0x60 / sizeof kExitNames0x60[0])
        return kExitNames0x60[code - 0x60];
    return "";
}

void SvmExitTrace(u64 code, u64 rip)
{
    // The name is looked up with the full 64-bit code; only the printed number is cut to 32 bits.
    OutputToLog(LOG_NO_VCPU_PREFIX, "VM-exit %s (0x%x) at 0x%p", SvmExitName(code), (u32)code, (void*)(uptr)rip);
}

void SvmPrintStatistics()
{
    SVM_STATISTICS& st = SvmStatistics;
    OutputToLog(0, "|------- SVM STATISTIC -------");
    PrintTriple("Start", st.Start);
    OutputToLog(0, "|-----------------------------");
    PrintTriple("Stop ", st.Stop);
    PrintTriple("Guest", st.Guest);
    PrintTriple("PageF", st.PageF);
    PrintTriple("I/O  ", st.Io);
    OutputToLog(0, "|Start    =%u", st.uStart);
    OutputToLog(0, "|StartNext=%u", st.uStartNext);
    OutputToLog(0, "|Checks   =%u", st.uChecks);
    OutputToLog(0, "|ChangeCr3=%u", st.uChangeCr3);
    OutputToLog(0, "|Alloc CPU=%u", st.uAllocCpu);
    for (u32 i = 0; i < SEG_COUNT; i++) {
        OutputToLog(0, "|SelSync[%u] =%u", i, st.auSelSync[i]);
        OutputToLog(0, "|DescSync[%u]=%u", i, st.auDescSync[i]);
    }
    OutputToLog(0, "|Exception=%u", st.uException);
    PrintVectors("| H.Exception[%02x]=%u", st.auHostException, SVM_STAT_VECTORS);
    PrintVectors("| G.Exception[%02x]=%u", st.auGuestException, SVM_STAT_VECTORS);
    OutputToLog(0, "|H.Interrupt=%u", st.uHostInterrupt);
    PrintVectors("| G.Interrupt[%02x]=%u", st.auGuestInterrupt, SVM_STAT_VECTORS);
    OutputToLog(0, "|SMI   =%u", st.uSmi);
    OutputToLog(0, "|Task  =%u", st.uTask);
    OutputToLog(0, "|Cpuid =%u", st.uCpuid);
    OutputToLog(0, "|Hlt   =%u", st.uHlt);
    OutputToLog(0, "|Invd  =%u", st.uInvd);
    OutputToLog(0, "|Invlpg=%u", st.uInvlpg);
    OutputToLog(0, "|Rdpmc =%u", st.uRdpmc);
    OutputToLog(0, "|Rdtsc =%u", st.uRdtsc);
    OutputToLog(0, "|MovCr =%u", st.uMovCr);
    OutputToLog(0, "| CR0   =%u", st.uCr0);
    OutputToLog(0, "| CR3   =%u", st.uCr3);
    OutputToLog(0, "| CR4   =%u", st.uCr4);
    OutputToLog(0, "|MovDr =%u", st.uMovDr);
    OutputToLog(0, "|I/O   =%u", st.uIo);
    OutputToLog(0, "| I/O's =%u", st.uStringIo);
    for (u32 port = 0; port < SVM_STAT_PORTS - 1; port++) {
        const u64* v = st.aauPort[port];
        if (!v[0])
            continue;
        // The share is kept in tenths of a percent, so 25 out of 1000 gives 25 and prints as 2.5%.
        // The test avoids dividing by a zero total.
        u64 tenths = st.uPortTotal ? v[2] * 1000 / st.uPortTotal : 0;
        // A listed port shows at least 0.1%, even when its share rounds down to zero.
        if (tenths == 0)
            tenths = 1;
        OutputToLog(0, "| I/O[%04x]=%-8llu %10llu %10llu %2u.%u%%", port, v[0], v[1], v[2], (u32)(tenths / 10),
                    (u32)(tenths % 10));
    }
    OutputToLog(0, "|Msr =%u", st.uMsr);
    OutputToLog(0, "|Pause =%u", st.uPause);
    OutputToLog(0, "|NestedPageFault =%u", st.uNestedPageFault);
    // The memset would wipe this minimum too, so it is carried across; the minimums of the other
    // triples restart at zero.
    const u64 minGuest = st.Guest.uMin;
    memset(&st, 0, sizeof st);
    st.Guest.uMin = minGuest;
}

void SvmPrintVcpuStatistics()
{
    // The second bound keeps the index inside the array should the configured VCPU count exceed
    // MAX_VCPUS.
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount && v < MAX_VCPUS; v++) {
        const HvtVcpuStatistics& s = g_HvtVcpuStatistics[v];
        OutputToLog(0, "\n==== VCPU %u ====\n", v);
        OutputToLog(0, "|Start    =%u", s.uStart);
        OutputToLog(0, "|Checks   =%u", s.uChecks);
        OutputToLog(0, "|ChangeCr3=%u", s.uChangeCr3);
        OutputToLog(0, "|Alloc CPU=%u", s.uAllocCpu);
        OutputToLog(0, "|Launch   =%u", s.uLaunch);
        OutputToLog(0, "|Resume   =%u", s.uResume);
        // These counters are indexed by VMX exit reason, so their names come from the VT-x table
        // and not from SvmExitName.
        for (u32 r = 0; r < VMX_EXIT_REASONS; r++)
            if (s.auExitReason[r])
                OutputToLog(0, "| * %-20s =%u", VtxExitReasonName(r), s.auExitReason[r]);
        if (s.uStringIo)
            OutputToLog(0, "|String I/O =%u", s.uStringIo);
        for (u32 cr = 0; cr < HVT_STAT_CRS; cr++) {
            if (s.auCrRead[cr])
                OutputToLog(0, "|cr%u read   =%u", cr, s.auCrRead[cr]);
            if (s.auCrWrite[cr])
                OutputToLog(0, "|cr%u write  =%u", cr, s.auCrWrite[cr]);
        }
        PrintVectors("|SelSync[%u] =%u", s.auSelSync, SEG_COUNT);
        PrintVectors("|DescSync[%u]=%u", s.auDescSync, SEG_COUNT);
        PrintVectors("| H.Exception[%02x]=%u", s.auHostException, HVT_STAT_EXCEPTIONS);
        PrintVectors("| G.Exception[%02x]=%u", s.auGuestException, HVT_STAT_EXCEPTIONS);
        PrintVectors("| H.Interrupt[%02x]=%u", s.auHostInterrupt, HVT_STAT_VECTORS);
        PrintVectors("| G.Interrupt[%02x]=%u", s.auGuestInterrupt, HVT_STAT_VECTORS);
        if (s.uVmxTimer)
            OutputToLog(0, "|VmxTimer=%u", s.uVmxTimer);
    }
    // Clears all MAX_VCPUS records, including those beyond the running VCPU count that the loop
    // did not print.
    memset(g_HvtVcpuStatistics, 0, sizeof(HvtVcpuStatistics) * MAX_VCPUS);
}

void SvmPrintFeatures()
{
    const u64 cap = MonState.Param.uHvtCapabilityWord;
    HvtFeatureName present[sizeof kSvmFeatures / sizeof kSvmFeatures[0]];
    // Absent features are passed on too, with 0, so the list keeps its length and order. A word of
    // 0x204 gives 1 to "RVI" and "NRIP save" and 0 to the rest.
    for (u32 i = 0; i < sizeof kSvmFeatures / sizeof kSvmFeatures[0]; i++)
        present[i] = {kSvmFeatures[i].pszName, (cap & kSvmFeatures[i].uFlag) ? 1u : 0u};
    HvtPrintFeatures("svm", sizeof present / sizeof present[0], present);
}

} // namespace Mon
