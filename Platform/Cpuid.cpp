// CPUID of the hosted build: this machine's answers unless a test installs
// a profile. The two shipped profiles are composed from the processor
// manuals' bit definitions, one named bit at a time.
#include "Platform.h"

#include <atomic>
#include <cpuid.h>
#include <iterator>
#include <mutex>
#include <vector>

#include "Hw.h"

namespace Plat {

namespace {

constexpr u32 Bit(u32 n) { return 1u << n; }

// Four characters as CPUID returns them in a register (first in the low byte).
constexpr u32 Chars(const char* s)
{
    return (u32)(u8)s[0] | (u32)(u8)s[1] << 8 | (u32)(u8)s[2] << 16 | (u32)(u8)s[3] << 24;
}

// One of the three brand-string leaves: 16 bytes of the NUL-padded string.
constexpr CpuidLeaf BrandLeaf(u32 leaf, const char* brand)
{
    const char* p = brand;
    u32 skip = (leaf - 0x80000002) * 16;
    for (u32 i = 0; i < skip && *p; i++)
        p++;
    char part[16] = {};
    for (u32 i = 0; i < 16 && p[i]; i++)
        part[i] = p[i];
    return {leaf, kCpuidAnySubleaf, Chars(part), Chars(part + 4), Chars(part + 8), Chars(part + 12)};
}

// Leaf 1 EAX from family, model and stepping as software displays them.
constexpr u32 Signature(u32 family, u32 model, u32 stepping)
{
    u32 baseFamily = family < 15 ? family : 15;
    u32 extFamily = family - baseFamily;
    return extFamily << 20 | (model >> 4) << 16 | baseFamily << 8 | (model & 0xF) << 4 | stepping;
}

// Leaf 1 EDX.
constexpr u32 EDX1_FPU = Bit(0), EDX1_VME = Bit(1), EDX1_DE = Bit(2), EDX1_PSE = Bit(3), EDX1_TSC = Bit(4),
              EDX1_MSR = Bit(5), EDX1_PAE = Bit(6), EDX1_MCE = Bit(7), EDX1_CX8 = Bit(8), EDX1_APIC = Bit(9),
              EDX1_SEP = Bit(11), EDX1_MTRR = Bit(12), EDX1_PGE = Bit(13), EDX1_MCA = Bit(14),
              EDX1_CMOV = Bit(15), EDX1_PAT = Bit(16), EDX1_PSE36 = Bit(17), EDX1_CLFSH = Bit(19),
              EDX1_DS = Bit(21), EDX1_ACPI = Bit(22), EDX1_MMX = Bit(23), EDX1_FXSR = Bit(24),
              EDX1_SSE = Bit(25), EDX1_SSE2 = Bit(26), EDX1_SS = Bit(27), EDX1_HTT = Bit(28),
              EDX1_TM = Bit(29), EDX1_PBE = Bit(31);
// What every x86-64 processor of the last decade has in leaf 1 EDX.
constexpr u32 EDX1_COMMON = EDX1_FPU | EDX1_VME | EDX1_DE | EDX1_PSE | EDX1_TSC | EDX1_MSR | EDX1_PAE |
                            EDX1_MCE | EDX1_CX8 | EDX1_APIC | EDX1_SEP | EDX1_MTRR | EDX1_PGE | EDX1_MCA |
                            EDX1_CMOV | EDX1_PAT | EDX1_PSE36 | EDX1_CLFSH | EDX1_MMX | EDX1_FXSR |
                            EDX1_SSE | EDX1_SSE2 | EDX1_HTT;

// Leaf 1 ECX.
constexpr u32 ECX1_SSE3 = Bit(0), ECX1_PCLMULQDQ = Bit(1), ECX1_DTES64 = Bit(2), ECX1_MONITOR = Bit(3),
              ECX1_DSCPL = Bit(4), ECX1_VMX = Bit(5), ECX1_EIST = Bit(7), ECX1_TM2 = Bit(8),
              ECX1_SSSE3 = Bit(9), ECX1_SDBG = Bit(11), ECX1_FMA = Bit(12), ECX1_CX16 = Bit(13),
              ECX1_XTPR = Bit(14), ECX1_PDCM = Bit(15), ECX1_PCID = Bit(17), ECX1_SSE41 = Bit(19),
              ECX1_SSE42 = Bit(20), ECX1_X2APIC = Bit(21), ECX1_MOVBE = Bit(22), ECX1_POPCNT = Bit(23),
              ECX1_TSC_DEADLINE = Bit(24), ECX1_AES = Bit(25), ECX1_XSAVE = Bit(26), ECX1_OSXSAVE = Bit(27),
              ECX1_AVX = Bit(28), ECX1_F16C = Bit(29), ECX1_RDRAND = Bit(30);
constexpr u32 ECX1_COMMON = ECX1_SSE3 | ECX1_PCLMULQDQ | ECX1_MONITOR | ECX1_SSSE3 | ECX1_FMA | ECX1_CX16 |
                            ECX1_PCID | ECX1_SSE41 | ECX1_SSE42 | ECX1_MOVBE | ECX1_POPCNT | ECX1_AES |
                            ECX1_XSAVE | ECX1_OSXSAVE | ECX1_AVX | ECX1_F16C | ECX1_RDRAND;

// Leaf 7 sub-leaf 0 EBX, ECX, EDX.
constexpr u32 EBX7_FSGSBASE = Bit(0), EBX7_TSC_ADJUST = Bit(1), EBX7_BMI1 = Bit(3), EBX7_AVX2 = Bit(5),
              EBX7_FDP_EXCPTN_ONLY = Bit(6), EBX7_SMEP = Bit(7), EBX7_BMI2 = Bit(8), EBX7_ERMS = Bit(9),
              EBX7_INVPCID = Bit(10), EBX7_PQM = Bit(12), EBX7_FPU_CSDS_DEPRECATED = Bit(13),
              EBX7_PQE = Bit(15), EBX7_RDSEED = Bit(18), EBX7_ADX = Bit(19), EBX7_SMAP = Bit(20),
              EBX7_CLFLUSHOPT = Bit(23), EBX7_CLWB = Bit(24), EBX7_PT = Bit(25), EBX7_SHA = Bit(29);
constexpr u32 ECX7_UMIP = Bit(2), ECX7_PKU = Bit(3), ECX7_CET_SS = Bit(7), ECX7_VAES = Bit(9),
              ECX7_VPCLMULQDQ = Bit(10), ECX7_RDPID = Bit(22);
constexpr u32 EDX7_FSRM = Bit(4), EDX7_MD_CLEAR = Bit(10), EDX7_IBRS_IBPB = Bit(26), EDX7_STIBP = Bit(27),
              EDX7_L1D_FLUSH = Bit(28), EDX7_ARCH_CAPABILITIES = Bit(29), EDX7_SSBD = Bit(31);

// XSAVE state components (leaf 0xD) and leaf 0xD sub-leaf 1 EAX.
constexpr u32 XCR0_X87 = Bit(0), XCR0_SSE = Bit(1), XCR0_AVX = Bit(2), XCR0_PKRU = Bit(9);
constexpr u32 XSAVE_LEGACY_AND_HEADER = 512 + 64;
constexpr u32 XSAVE_AVX_SIZE = 256, XSAVE_PKRU_OFFSET = 0x980, XSAVE_PKRU_SIZE = 8;
constexpr u32 EAXD1_XSAVEOPT = Bit(0), EAXD1_XSAVEC = Bit(1), EAXD1_XGETBV1 = Bit(2), EAXD1_XSAVES = Bit(3);

// Leaf 0x80000001 ECX and EDX.
constexpr u32 ECXE_LAHF = Bit(0), ECXE_CMP_LEGACY = Bit(1), ECXE_SVM = Bit(2), ECXE_EXT_APIC_SPACE = Bit(3),
              ECXE_ALT_MOV_CR8 = Bit(4), ECXE_ABM = Bit(5), ECXE_SSE4A = Bit(6), ECXE_MISALIGN_SSE = Bit(7),
              ECXE_PREFETCHW = Bit(8), ECXE_OSVW = Bit(9), ECXE_IBS = Bit(10), ECXE_SKINIT = Bit(12),
              ECXE_WDT = Bit(13), ECXE_TCE = Bit(17), ECXE_TOPOLOGY_EXT = Bit(22),
              ECXE_PERF_CTR_EXT_CORE = Bit(23), ECXE_PERF_CTR_EXT_NB = Bit(24),
              ECXE_DATA_BKPT_EXT = Bit(26), ECXE_PERF_TSC = Bit(27), ECXE_PERF_CTR_EXT_LLC = Bit(28),
              ECXE_MONITORX = Bit(29);
constexpr u32 EDXE_SYSCALL = Bit(11), EDXE_NX = Bit(20), EDXE_MMX_EXT = Bit(22), EDXE_FFXSR = Bit(25),
              EDXE_PAGE1GB = Bit(26), EDXE_RDTSCP = Bit(27), EDXE_LM = Bit(29);
// AMD repeats most of leaf 1 EDX in leaf 0x80000001 EDX; Intel leaves them 0.
constexpr u32 EDXE_AMD_LEAF1_COPY = EDX1_FPU | EDX1_VME | EDX1_DE | EDX1_PSE | EDX1_TSC | EDX1_MSR | EDX1_PAE |
                                    EDX1_MCE | EDX1_CX8 | EDX1_APIC | EDX1_MTRR | EDX1_PGE | EDX1_MCA |
                                    EDX1_CMOV | EDX1_PAT | EDX1_PSE36 | EDX1_MMX | EDX1_FXSR;

// Leaf 0x80000007 EDX.
constexpr u32 EDXP_TS = Bit(0), EDXP_TTP = Bit(3), EDXP_TM = Bit(4), EDXP_HW_PSTATE = Bit(7),
              EDXP_TSC_INVARIANT = Bit(8), EDXP_CPB = Bit(9), EDXP_EFF_FREQ_RO = Bit(10);

// Leaf 0x80000008 EAX: physical address bits, linear address bits.
constexpr u32 AddressSizes(u32 phys, u32 lin) { return phys | lin << 8; }

// Leaf 0x8000000A EDX (SVM features).
constexpr u32 SVM_NP = Bit(0), SVM_LBR_VIRT = Bit(1), SVM_LOCK = Bit(2), SVM_NRIPS = Bit(3),
              SVM_TSC_RATE_MSR = Bit(4), SVM_VMCB_CLEAN = Bit(5), SVM_FLUSH_BY_ASID = Bit(6),
              SVM_DECODE_ASSISTS = Bit(7), SVM_PAUSE_FILTER = Bit(10), SVM_PAUSE_FILTER_THRESHOLD = Bit(12),
              SVM_AVIC = Bit(13), SVM_VMSAVE_VIRT = Bit(15), SVM_VGIF = Bit(16);

constexpr u32 ANY = kCpuidAnySubleaf;

constexpr const char* kIntelBrand = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";
constexpr u32 kIntelSignature = Signature(6, 0x9E, 0xA);

constexpr CpuidLeaf kIntelLeaves[] = {
    {0, ANY, 0xD, Chars("Genu"), Chars("ntel"), Chars("ineI")},
    // EBX: CLFLUSH line 8 quadwords, 16 logical processor ids, APIC id 0.
    {1, ANY, kIntelSignature, 0x00100800,
     ECX1_COMMON | ECX1_DTES64 | ECX1_DSCPL | ECX1_VMX | ECX1_EIST | ECX1_TM2 | ECX1_SDBG | ECX1_XTPR |
         ECX1_PDCM | ECX1_X2APIC | ECX1_TSC_DEADLINE,
     EDX1_COMMON | EDX1_DS | EDX1_ACPI | EDX1_SS | EDX1_TM | EDX1_PBE},
    {7, 0, 0,
     EBX7_FSGSBASE | EBX7_TSC_ADJUST | EBX7_BMI1 | EBX7_AVX2 | EBX7_FDP_EXCPTN_ONLY | EBX7_SMEP | EBX7_BMI2 |
         EBX7_ERMS | EBX7_INVPCID | EBX7_FPU_CSDS_DEPRECATED | EBX7_RDSEED | EBX7_ADX | EBX7_SMAP |
         EBX7_CLFLUSHOPT | EBX7_PT,
     0, EDX7_MD_CLEAR | EDX7_IBRS_IBPB | EDX7_STIBP | EDX7_L1D_FLUSH | EDX7_ARCH_CAPABILITIES | EDX7_SSBD},
    // Performance monitoring version 4: 4 counters of 48 bits, 7 architectural
    // events all available; 3 fixed counters of 48 bits.
    {0xA, ANY, 4 | 4 << 8 | 48 << 16 | 7 << 24, 0, 0, 3 | 48 << 5},
    {0xD, 0, XCR0_X87 | XCR0_SSE | XCR0_AVX, XSAVE_LEGACY_AND_HEADER + XSAVE_AVX_SIZE,
     XSAVE_LEGACY_AND_HEADER + XSAVE_AVX_SIZE, 0},
    {0xD, 1, EAXD1_XSAVEOPT | EAXD1_XSAVEC | EAXD1_XGETBV1 | EAXD1_XSAVES, 0, 0, 0},
    {0xD, 2, XSAVE_AVX_SIZE, XSAVE_LEGACY_AND_HEADER, 0, 0},
    {0x80000000, ANY, 0x80000008, 0, 0, 0},
    {0x80000001, ANY, 0, 0, ECXE_LAHF | ECXE_ABM | ECXE_PREFETCHW,
     EDXE_SYSCALL | EDXE_NX | EDXE_PAGE1GB | EDXE_RDTSCP | EDXE_LM},
    BrandLeaf(0x80000002, kIntelBrand),
    BrandLeaf(0x80000003, kIntelBrand),
    BrandLeaf(0x80000004, kIntelBrand),
    // L2: 256 KB, 8 ways, 64-byte lines.
    {0x80000006, ANY, 0, 0, 256 << 16 | 0x6 << 12 | 64, 0},
    {0x80000007, ANY, 0, 0, 0, EDXP_TSC_INVARIANT},
    {0x80000008, ANY, AddressSizes(39, 48), 0, 0, 0},
};

// An Intel processor from before XSAVE, AVX, x2APIC, RDTSCP and leaf 7.
constexpr const char* kIntelOldBrand = "Intel(R) Core(TM)2 Quad  CPU   Q9400  @ 2.66GHz";
constexpr u32 kIntelOldSignature = Signature(6, 0x17, 0xA);

constexpr CpuidLeaf kIntelOldLeaves[] = {
    {0, ANY, 0xA, Chars("Genu"), Chars("ntel"), Chars("ineI")},
    // EBX: CLFLUSH line 8 quadwords, 4 logical processor ids, APIC id 0.
    {1, ANY, kIntelOldSignature, 0x00040800,
     ECX1_SSE3 | ECX1_MONITOR | ECX1_DSCPL | ECX1_VMX | ECX1_EIST | ECX1_TM2 | ECX1_SSSE3 | ECX1_CX16 |
         ECX1_XTPR | ECX1_PDCM | ECX1_SSE41,
     EDX1_COMMON | EDX1_DS | EDX1_ACPI | EDX1_SS | EDX1_TM | EDX1_PBE},
    // Performance monitoring version 2: 2 counters of 40 bits; 3 fixed counters of 40 bits.
    {0xA, ANY, 2 | 2 << 8 | 40 << 16 | 7 << 24, 0, 0, 3 | 40 << 5},
    {0x80000000, ANY, 0x80000008, 0, 0, 0},
    {0x80000001, ANY, 0, 0, ECXE_LAHF, EDXE_SYSCALL | EDXE_NX | EDXE_LM},
    BrandLeaf(0x80000002, kIntelOldBrand),
    BrandLeaf(0x80000003, kIntelOldBrand),
    BrandLeaf(0x80000004, kIntelOldBrand),
    {0x80000006, ANY, 0, 0, 3072 << 16 | 0x8 << 12 | 64, 0},
    {0x80000008, ANY, AddressSizes(36, 48), 0, 0, 0},
};

constexpr const char* kAmdBrand = "AMD Ryzen 9 5900X 12-Core Processor";
constexpr u32 kAmdSignature = Signature(0x19, 0x21, 0);

constexpr CpuidLeaf kAmdLeaves[] = {
    {0, ANY, 0xD, Chars("Auth"), Chars("cAMD"), Chars("enti")},
    {1, ANY, kAmdSignature, 0x00100800, ECX1_COMMON, EDX1_COMMON},
    {7, 0, 0,
     EBX7_FSGSBASE | EBX7_BMI1 | EBX7_AVX2 | EBX7_SMEP | EBX7_BMI2 | EBX7_ERMS | EBX7_INVPCID | EBX7_PQM |
         EBX7_PQE | EBX7_RDSEED | EBX7_ADX | EBX7_SMAP | EBX7_CLFLUSHOPT | EBX7_CLWB | EBX7_SHA,
     ECX7_UMIP | ECX7_PKU | ECX7_CET_SS | ECX7_VAES | ECX7_VPCLMULQDQ | ECX7_RDPID, EDX7_FSRM},
    {0xD, 0, XCR0_X87 | XCR0_SSE | XCR0_AVX | XCR0_PKRU, XSAVE_LEGACY_AND_HEADER + XSAVE_AVX_SIZE,
     XSAVE_PKRU_OFFSET + XSAVE_PKRU_SIZE, 0},
    {0xD, 1, EAXD1_XSAVEOPT | EAXD1_XSAVEC | EAXD1_XGETBV1 | EAXD1_XSAVES, 0, 0, 0},
    {0xD, 2, XSAVE_AVX_SIZE, XSAVE_LEGACY_AND_HEADER, 0, 0},
    {0xD, 9, XSAVE_PKRU_SIZE, XSAVE_PKRU_OFFSET, 0, 0},
    {0x80000000, ANY, 0x8000000A, Chars("Auth"), Chars("cAMD"), Chars("enti")},
    {0x80000001, ANY, kAmdSignature, 0,
     ECXE_LAHF | ECXE_CMP_LEGACY | ECXE_SVM | ECXE_EXT_APIC_SPACE | ECXE_ALT_MOV_CR8 | ECXE_ABM | ECXE_SSE4A |
         ECXE_MISALIGN_SSE | ECXE_PREFETCHW | ECXE_OSVW | ECXE_IBS | ECXE_SKINIT | ECXE_WDT | ECXE_TCE |
         ECXE_TOPOLOGY_EXT | ECXE_PERF_CTR_EXT_CORE | ECXE_PERF_CTR_EXT_NB | ECXE_DATA_BKPT_EXT |
         ECXE_PERF_TSC | ECXE_PERF_CTR_EXT_LLC | ECXE_MONITORX,
     EDXE_AMD_LEAF1_COPY | EDXE_SYSCALL | EDXE_NX | EDXE_MMX_EXT | EDXE_FFXSR | EDXE_PAGE1GB | EDXE_RDTSCP |
         EDXE_LM},
    BrandLeaf(0x80000002, kAmdBrand),
    BrandLeaf(0x80000003, kAmdBrand),
    BrandLeaf(0x80000004, kAmdBrand),
    // L1 data and instruction: 32 KB, 8 ways, 1 line a tag, 64-byte lines.
    {0x80000005, ANY, 0, 0, 32u << 24 | 8 << 16 | 1 << 8 | 64, 32u << 24 | 8 << 16 | 1 << 8 | 64},
    // L2: 512 KB, 8 ways; L3: 32 MB (64 units of 512 KB), 16 ways.
    {0x80000006, ANY, 0, 0, 512 << 16 | 0x6 << 12 | 1 << 8 | 64, 64 << 18 | 0x8 << 12 | 1 << 8 | 64},
    {0x80000007, ANY, 0, 0, 0,
     EDXP_TS | EDXP_TTP | EDXP_TM | EDXP_HW_PSTATE | EDXP_TSC_INVARIANT | EDXP_CPB | EDXP_EFF_FREQ_RO},
    // EBX: CLZERO, retired-instruction MSR, FP error pointers, WBNOINVD.
    // ECX: 24 threads, APIC ids of 6 bits.
    {0x80000008, ANY, AddressSizes(48, 48), Bit(0) | Bit(1) | Bit(2) | Bit(9), 6 << 12 | 23, 0},
    // SVM revision 1, 32768 ASIDs.
    {0x8000000A, ANY, 1, 0x8000, 0,
     SVM_NP | SVM_LBR_VIRT | SVM_LOCK | SVM_NRIPS | SVM_TSC_RATE_MSR | SVM_VMCB_CLEAN | SVM_FLUSH_BY_ASID |
         SVM_DECODE_ASSISTS | SVM_PAUSE_FILTER | SVM_PAUSE_FILTER_THRESHOLD | SVM_AVIC | SVM_VMSAVE_VIRT |
         SVM_VGIF},
};

// What the guest processor (unicorn 2.0.1, each of its models alike) does
// not run, by leaf, sub-leaf and register: each bit was seen to raise #UD
// for its instructions, or names a control-register feature the library
// does not enforce. The XSAVE leaf goes with XSAVE.
enum : u32 { EAX = 0, EBX = 1, ECX = 2, EDX = 3 };
struct LackedBits {
    u32 leaf, subleaf, reg, bits;
};
constexpr u32 ALL = 0xFFFFFFFF;
constexpr u32 EBX7_HLE = Bit(4), EBX7_RTM = Bit(11), EBX7_MPX = Bit(14), EBX7_AVX512 = Bit(16) | Bit(17) | Bit(21) |
                                                                                 Bit(26) | Bit(27) | Bit(28) |
                                                                                 Bit(30) | Bit(31);
// AVX-512 forms, SERIALIZE, TSXLDTRK, PCONFIG, CET-IBT and AMX.
constexpr u32 EDX7_INSTRUCTIONS = Bit(2) | Bit(3) | Bit(8) | Bit(14) | Bit(16) | Bit(18) | Bit(20) | Bit(22) |
                                  Bit(23) | Bit(24) | Bit(25);
constexpr u32 ECXE_XOP = Bit(11), ECXE_FMA4 = Bit(16), ECXE_TBM = Bit(21);
// CLZERO, RDPRU, MCOMMIT, WBNOINVD.
constexpr u32 EBXE8_INSTRUCTIONS = Bit(0) | Bit(4) | Bit(8) | Bit(9);
constexpr LackedBits kGuestCpuLacks[] = {
    {1, ANY, ECX,
     ECX1_PCLMULQDQ | ECX1_FMA | ECX1_PCID | ECX1_MOVBE | ECX1_POPCNT | ECX1_XSAVE | ECX1_OSXSAVE | ECX1_AVX |
         ECX1_F16C | ECX1_RDRAND},
    // No sub-leaf of leaf 7 but the first.
    {7, 0, EAX, ALL},
    {7, 0, EBX,
     EBX7_FSGSBASE | EBX7_HLE | EBX7_AVX2 | EBX7_SMEP | EBX7_INVPCID | EBX7_RTM | EBX7_MPX | EBX7_AVX512 |
         EBX7_RDSEED | EBX7_CLFLUSHOPT | EBX7_CLWB | EBX7_PT | EBX7_SHA},
    {7, 0, ECX, ALL},
    {7, 0, EDX, EDX7_INSTRUCTIONS},
    {0xD, ANY, EAX, ALL}, {0xD, ANY, EBX, ALL}, {0xD, ANY, ECX, ALL}, {0xD, ANY, EDX, ALL},
    {0x80000001, ANY, ECX, ECXE_XOP | ECXE_SKINIT | ECXE_FMA4 | ECXE_TBM | ECXE_MONITORX},
    {0x80000008, ANY, EBX, EBXE8_INSTRUCTIONS},
};

std::atomic<bool> g_GuestCpuLimit{false};

// The profile's, the overrides' or this machine's answer.
void RawCpuidQuery(u32 leaf, u32 subleaf, u32 regs[4]);

void LimitToGuestCpu(u32 leaf, u32 subleaf, u32 regs[4])
{
    if (leaf == 7 && subleaf != 0) {
        regs[0] = regs[1] = regs[2] = regs[3] = 0;
        return;
    }
    for (const LackedBits& l : kGuestCpuLacks)
        if (l.leaf == leaf && (l.subleaf == ANY || l.subleaf == subleaf))
            regs[l.reg] &= ~l.bits;
}

std::atomic<const CpuidProfile*> g_Profile{nullptr};

std::mutex g_OverrideMutex;
std::vector<CpuidLeaf> g_Overrides;
std::atomic<bool> g_HaveOverrides{false};

// The physical-address width, asked for at every guest page walk: read once
// per installed profile or override, since a host CPUID may trap. The
// answer is kept with the generation it was read in (bits 32 up; 0: none).
std::atomic<u32> g_Generation{0};
std::atomic<u64> g_PhysAddrBits{0};

// An exact sub-leaf row wins over one that answers any sub-leaf.
const CpuidLeaf* FindRow(const CpuidLeaf* rows, size_t count, u32 leaf, u32 subleaf)
{
    const CpuidLeaf* any = nullptr;
    for (size_t i = 0; i < count; i++) {
        if (rows[i].leaf != leaf)
            continue;
        if (rows[i].subleaf == subleaf)
            return &rows[i];
        if (rows[i].subleaf == kCpuidAnySubleaf)
            any = &rows[i];
    }
    return any;
}

void Answer(const CpuidLeaf* row, u32 regs[4])
{
    regs[0] = row->eax;
    regs[1] = row->ebx;
    regs[2] = row->ecx;
    regs[3] = row->edx;
}

} // namespace

const CpuidProfile kCpuidProfileIntel = {"Intel family 6 model 0x9E", kIntelLeaves, std::size(kIntelLeaves)};
const CpuidProfile kCpuidProfileIntelOld = {"Intel family 6 model 0x17", kIntelOldLeaves,
                                            std::size(kIntelOldLeaves)};
const CpuidProfile kCpuidProfileAmd = {"AMD family 0x19 model 0x21", kAmdLeaves, std::size(kAmdLeaves)};

void SetCpuidProfile(const CpuidProfile* profile)
{
    std::lock_guard<std::mutex> lock(g_OverrideMutex);
    g_Overrides.clear();
    g_HaveOverrides = false;
    g_Profile = profile;
    g_Generation++;
}

const CpuidProfile* GetCpuidProfile()
{
    return g_Profile;
}

void OverrideCpuidLeaf(const CpuidLeaf& row)
{
    std::lock_guard<std::mutex> lock(g_OverrideMutex);
    bool replaced = false;
    for (CpuidLeaf& r : g_Overrides) {
        if (r.leaf == row.leaf && r.subleaf == row.subleaf) {
            r = row;
            replaced = true;
        }
    }
    if (!replaced)
        g_Overrides.push_back(row);
    g_HaveOverrides = true;
    g_Generation++;
}

void SetCpuidGuestCpuLimit(bool on) { g_GuestCpuLimit = on; }

void CpuidQuery(u32 leaf, u32 subleaf, u32 regs[4])
{
    RawCpuidQuery(leaf, subleaf, regs);
    if (g_GuestCpuLimit)
        LimitToGuestCpu(leaf, subleaf, regs);
}

bool CpuidVendorIsAmd()
{
    u32 r[4];
    CpuidQuery(0, 0, r);
    return r[1] == 0x68747541 && r[3] == 0x69746E65 && r[2] == 0x444D4163;
}

namespace {

void RawCpuidQuery(u32 leaf, u32 subleaf, u32 regs[4])
{
    if (g_HaveOverrides) {
        std::lock_guard<std::mutex> lock(g_OverrideMutex);
        if (const CpuidLeaf* row = FindRow(g_Overrides.data(), g_Overrides.size(), leaf, subleaf)) {
            Answer(row, regs);
            return;
        }
    }

    const CpuidProfile* profile = g_Profile;
    if (!profile) {
        __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
        return;
    }
    if (const CpuidLeaf* row = FindRow(profile->leaves, profile->count, leaf, subleaf)) {
        Answer(row, regs);
        return;
    }
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
}

} // namespace

u32 CpuidPhysAddrBits()
{
    const u32 generation = g_Generation.load();
    const u64 known = g_PhysAddrBits.load();
    if ((known >> 32) == generation && static_cast<u32>(known))
        return static_cast<u32>(known);
    u32 regs[4] = {};
    CpuidQuery(0x80000000, 0, regs);
    u32 bits = 36;
    if (regs[0] >= 0x80000008) {
        CpuidQuery(0x80000008, 0, regs);
        if (regs[0] & 0xFF)
            bits = regs[0] & 0xFF;
    }
    g_PhysAddrBits.store(static_cast<u64>(generation) << 32 | bits);
    return bits;
}

} // namespace Plat

namespace Mon {

void HwCpuid(u32 leaf, u32 subleaf, u32 regs[4])
{
    Plat::CpuidQuery(leaf, subleaf, regs);
}

} // namespace Mon
