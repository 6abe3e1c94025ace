// Host processor identification at open, the checks that refuse processors
// the monitor cannot run on, the guest CR4 mask, the names of the CPUID
// feature bits, and the comparison of two processors' feature sets.
#include "Core/HostCpu.h"

#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Hw.h"
#include "Std/Runtime.h"

namespace Mon {

// The values index the array HwCpuid fills. The order EAX, EBX, ECX, EDX is also the byte order of
// the brand string, which HostCpuValidate copies whole.
enum CpuidReg : u32 { CPUID_EAX = 0, CPUID_EBX = 1, CPUID_ECX = 2, CPUID_EDX = 3 };

constexpr u32 CPUID_EXT_BASE = 0x80000000;
// Part of CPU_FEATURES_INFO that identification fills; the masks follow.
constexpr u32 CPU_ID_PART_SIZE = 0x86;

constexpr u32 Bit(u32 n) { return 1u << n; }

// Leaf 1 EDX.
constexpr u32 CPUID_EDX1_VME = Bit(1);
constexpr u32 CPUID_EDX1_TSC = Bit(4);
constexpr u32 CPUID_EDX1_SEP = Bit(11);
constexpr u32 CPUID_EDX1_PAT = Bit(16);
constexpr u32 CPUID_EDX1_MMX = Bit(23);
constexpr u32 CPUID_EDX1_FXSR = Bit(24);
constexpr u32 CPUID_EDX1_SSE = Bit(25);
constexpr u32 CPUID_EDX1_SSE2 = Bit(26);
// Leaf 1 ECX.
constexpr u32 CPUID_ECX1_PCID = Bit(17);
constexpr u32 CPUID_ECX1_SIMD_EXCEPTIONS = 0x980201;   // SSE3, SSSE3, SSE4.1, SSE4.2, POPCNT
constexpr u32 CPUID_ECX1_XSAVE_OR_AVX = 0x14000000;
// Leaf 0x80000001 EDX.
constexpr u32 CPUID_EXT_EDX_SYSCALL = Bit(11);
// Leaf 7 EBX.
constexpr u32 CPUID_7EBX_FSGSBASE = Bit(0);
constexpr u32 CPUID_7EBX_SMEP = Bit(7);

// CR4 bits.
constexpr u32 CR4_VME_PVI_VMXE = 0x2003;  // granted or refused together, with VME
constexpr u32 CR4_MASK_BASE = 0xFFFFFE01;   // the guest may set bits 1-8

static void CpuidRead(u32 leaf, u32 regs[4])
{
    // Subleaf 0 is fixed here, which matters for leaf 7, whose result depends on ECX; a reader of
    // another subleaf must call HwCpuid itself.
    HwCpuid(leaf, 0, regs);
}

// ----------------------------------------------------------------------------
// Identification and checks

static u32 CpuVendorCode(const char* vendor)
{
    if (memcmp(vendor, "GenuineIntel", 12) == 0)
        return CPU_VENDOR_INTEL;
    if (memcmp(vendor, "AuthenticAMD", 12) == 0)
        return CPU_VENDOR_AMD;
    return CPU_VENDOR_UNKNOWN;
}

// Decodes family and model from words already in info, so HostCpuValidate calls it only after
// uLeaf1Eax and uVendorCode are set. Intel's 0x000306C3 has base family 6, base model 0xC and
// extended model 3, which gives family 6, model 0x3C.
static void CpuComputeFamilyModel(CPU_FEATURES_INFO* info)
{
    u32 eax = info->uLeaf1Eax;
    u32 baseModel = (eax >> 4) & 0xF;
    u32 baseFamily = (eax >> 8) & 0xF;
    u32 extModel = (eax >> 16) & 0xF;
    u32 extFamily = (eax >> 20) & 0xFF;

    // The extended family counts only when the base field is full at 15: 0x00800F12 gives family
    // 15 + 8 = 23 and model (0 << 4) + 1 = 1.
    if (baseFamily == 15) {
        info->uFamily = baseFamily + extFamily;
        info->uModel = (extModel << 4) + baseModel;
    } else {
        info->uFamily = baseFamily;
        bool extended = info->uVendorCode == CPU_VENDOR_INTEL && baseFamily == 6;
        info->uModel = extended ? (extModel << 4) + baseModel : baseModel;
    }
}

// Returns 0 only when there is no standard leaf above 0 or the vendor is unknown, and info is then
// partly filled. Lacking features are not judged here but in HostCpuCheckFeatures, which reads the
// words stored by this function.
u32 HostCpuValidate(CPU_FEATURES_INFO* info)
{
    u32 r[4];

    // Clears up to Masks but not into it, so a mask block already set in info survives. The zeros
    // also stand for leaves that are not read below, and later checks rely on that.
    memset(info, 0, CPU_ID_PART_SIZE);

    CpuidRead(0, r);
    if (r[CPUID_EAX] == 0) {
        OutputToLog(0, "CPUID validation error: Insufficient capabilities (0x%x)", r[CPUID_EAX]);
        return 0;
    }
    info->uMaxCount = r[CPUID_EAX];
    // The vendor text lies in the order EBX, EDX, ECX: "Genu", "ineI", "ntel".
    memcpy(info->szVendor + 0, &r[CPUID_EBX], 4);
    memcpy(info->szVendor + 4, &r[CPUID_EDX], 4);
    memcpy(info->szVendor + 8, &r[CPUID_ECX], 4);
    info->szVendor[12] = 0;

    info->uVendorCode = CpuVendorCode(info->szVendor);
    if (info->uVendorCode == CPU_VENDOR_UNKNOWN) {
        OutputToLog(0, "Unsupported CPU vendor uEBX=0x%x, uEDX=0x%x, uECX=0x%x",
                    r[CPUID_EBX], r[CPUID_EDX], r[CPUID_ECX]);
        return 0;
    }

    CpuidRead(1, r);
    info->uLeaf1Eax = r[CPUID_EAX];
    info->uLeaf1Ebx = r[CPUID_EBX];
    info->uLeaf1Ecx = r[CPUID_ECX];
    info->uLeaf1Edx = r[CPUID_EDX];

    CpuidRead(0xA, r);
    info->uLeafAEax = r[CPUID_EAX];
    info->uLeafAEbx = r[CPUID_EBX];
    // The low byte is the leaf's version; EDX is kept only from version 2 on and otherwise stays
    // 0.
    if ((r[CPUID_EAX] & 0xFF) > 1)
        info->uLeafAEdx = r[CPUID_EDX];

    if (info->uMaxCount >= 7) {
        CpuidRead(7, r);
        info->uLeaf7Ebx = r[CPUID_EBX];
    }
    if (info->uMaxCount >= 0xD) {
        CpuidRead(0xD, r);
        info->uLeafDEax = r[CPUID_EAX];
    }

    CpuidRead(CPUID_EXT_BASE, r);
    // EAX is the highest extended leaf. If it is below 0x80000001, each of the range tests that
    // follow fails and the extended words, widths and brand string stay 0.
    info->uMaxExtCount = r[CPUID_EAX];
    u32 maxExt = info->uMaxExtCount;
    if (maxExt >= 0x80000001) {
        CpuidRead(0x80000001, r);
        info->uExtEcx = r[CPUID_ECX];
        info->uExtEdx = r[CPUID_EDX];
    }
    if (maxExt >= 0x80000004) {
        for (u32 i = 0; i < 3; i++) {
            CpuidRead(0x80000002 + i, r);
            // Each leaf gives 16 bytes, so the three fill offsets 0 to 47; byte 48 keeps the NUL
            // from the memset.
            memcpy(info->szBrand + 16 * i, r, 16);
        }
    }
    if (maxExt >= 0x80000007) {
        CpuidRead(0x80000007, r);
        info->uPowerEdx = r[CPUID_EDX];
    }
    if (maxExt >= 0x80000008) {
        CpuidRead(0x80000008, r);
        info->uPhysAddrWidth = (u8)r[CPUID_EAX];
        info->uLinAddrWidth = (u8)(r[CPUID_EAX] >> 8);
        info->uLeaf80000008Hi = (u16)(r[CPUID_EAX] >> 16);
    }

    CpuComputeFamilyModel(info);
    return 1;
}

// Works only on the words HostCpuValidate stored, so that must have succeeded first. The first
// lacking capability is logged and ends the check; later ones go unreported.
u32 HostCpuCheckFeatures(CPU_FEATURES_INFO* info)
{
    u32 edx = info->uLeaf1Edx;

    if (!(edx & CPUID_EDX1_TSC)) {
        OutputToLog(0, "CPUID validation error: Time Stamp Counter (TSC) is not supported (0x%x)", edx);
        return 0;
    }
    if (!(edx & CPUID_EDX1_FXSR)) {
        OutputToLog(0, "CPUID validation error: FXSAVE/FXRSTOR instructions are not supported (0x%x)", edx);
        return 0;
    }
    if (!(edx & CPUID_EDX1_PAT)) {
        OutputToLog(0, "CPUID validation error: PAT is not supported (0x%x)", edx);
        return 0;
    }
    // Without leaf 0x80000008 both widths are 0, meaning unknown. They are then not tested, or the
    // processor would be refused for a width it never reported.
    if (info->uMaxExtCount >= 0x80000008) {
        if (info->uPhysAddrWidth < 32) {
            OutputToLog(0, "CPUID validation error: physical address width is less than 4GB (0x%x)",
                        (u32)info->uPhysAddrWidth);
            return 0;
        }
        if (info->uLinAddrWidth < 32) {
            OutputToLog(0, "CPUID validation error: virtual address width is less than 4GB (0x%x)",
                        (u32)info->uLinAddrWidth);
            return 0;
        }
    }
    if (!(edx & CPUID_EDX1_SEP) && !(info->uExtEdx & CPUID_EXT_EDX_SYSCALL)) {
        OutputToLog(0, "CPUID validation error: SYSENTER/SYSEXIT and SYSCALL/SYSRET are not supported (0x%x, 0x%x)",
                    edx, info->uExtEdx);
        return 0;
    }
    return 1;
}

// Starts with most CR4 bits forbidden and opens those whose feature the block offers, so the
// feature words must be final before the call. The default masks for mode 5 (long mode and PCID)
// open OSFXSR, OSXMMEXCPT, OSXSAVE, PCIDE, FSGSBASE, SMEP and the VME group, which turns
// 0xFFFFFE01 into 0xFFE8D800.
void CpuFeaturesComputeCr4Mask(CpuFeatureMasks* masks)
{
    u32 edx = masks->FEATURES_MASK;
    u32 ecx = masks->EXT_FEATURES_MASK;
    u32 leaf7 = masks->uLeaf7EbxMask;

    u32 forbidden = CR4_MASK_BASE;
    if (edx & (CPUID_EDX1_MMX | CPUID_EDX1_FXSR))
        forbidden &= ~CR4_OSFXSR;
    if ((edx & (CPUID_EDX1_SSE | CPUID_EDX1_SSE2)) || (ecx & CPUID_ECX1_SIMD_EXCEPTIONS))
        forbidden &= ~CR4_OSXMMEXCPT;
    if (ecx & CPUID_ECX1_XSAVE_OR_AVX)
        forbidden &= ~CR4_OSXSAVE;
    if (ecx & CPUID_ECX1_PCID)
        forbidden &= ~CR4_PCIDE;

    // The else arm is needed for bit 1, which CR4_MASK_BASE leaves open: without VME, PVI has to
    // be closed as well.
    if (edx & CPUID_EDX1_VME)
        forbidden &= ~CR4_VME_PVI_VMXE;
    else
        forbidden |= CR4_VME_PVI_VMXE;
    if (leaf7 & CPUID_7EBX_FSGSBASE)
        forbidden &= ~CR4_FSGSBASE;
    else
        forbidden |= CR4_FSGSBASE;
    if (leaf7 & CPUID_7EBX_SMEP)
        forbidden &= ~CR4_SMEP;
    else
        forbidden |= CR4_SMEP;

    masks->CR4_MASK = forbidden;
}

// ----------------------------------------------------------------------------
// Feature-bit names; a null entry reads "UNK".

using CpuBitNames = const char* const[32];

// Indexed by bit number, so an entry must keep its position. The shorter tables below end early,
// and their remaining entries are null by initialization.
static CpuBitNames s_Edx1Names = {
    "FPU", "VME", "DE", "PSE", "TSC", "MSR", "PAE", "MCE",                      // 0-7
    "CX8", "APIC", nullptr, "SEP", "MTRR", "PGE", "MCA", "CMOV",                // 8-15
    "PAT", "PSE36", "PN", "CFLUSH", nullptr, nullptr, "AMD_MMX", "MMX",         // 16-23
    "FXSR", "SSE", "SSE2", "SS", "MTT", nullptr, nullptr, nullptr,              // 24-31
};

static CpuBitNames s_Ecx1Names = {
    "SSE3", "PCLMULQDQ", nullptr, "MONITOR_MWAIT", nullptr, "VMX", nullptr, nullptr,   // 0-7
    nullptr, "SSSE3", nullptr, nullptr, nullptr, "CX16", nullptr, nullptr,             // 8-15
    nullptr, "PCID", nullptr, "SSE41", "SSE42", "X2APIC", "MOVBE", "POPCNT",           // 16-23
    nullptr, "AES", "XSAVE", "OSXSAVE", "AVX", "F16C", "RDRAND", nullptr,              // 24-31
};

static CpuBitNames s_ExtEdxNames = {
    "FPU", "VME", "DE", "PSE", "TSC", "MSR", "PAE", "MCE",                      // 0-7
    "CX8", "APIC", nullptr, "SYSCALL", nullptr, "PGE", "MCA", "CMOV",           // 8-15
    "PAT", nullptr, nullptr, nullptr, "NX", nullptr, "AMD_MMX", "MMX",          // 16-23
    "FXSR", "FFXSR", "1GBPG", "RDTSCP", nullptr, "EM64T", "AMD_3DNOW_EXT", "AMD_3DNOW",  // 24-31
};

static CpuBitNames s_ExtEcxNames = {
    "LAHF_64", nullptr, "SVM", nullptr, nullptr, "ABM", "SSE4A", nullptr,       // 0-7
    nullptr, nullptr, nullptr, nullptr, nullptr, "WDT", nullptr, nullptr,       // 8-15
};

static CpuBitNames s_PowerEdxNames = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,     // 0-7
    "TSC_INVARIANT",                                                            // 8
};

static CpuBitNames s_Leaf7EbxNames = {
    "RDFSGSBASE", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "SMEP", // 0-7
};

static CpuBitNames s_LeafDEaxNames = {
    "SAVEOPT",                                                                  // 0
};

// Never returns null: an unnamed bit and a number past 31 both give "UNK", so CpuTextAppend can
// take the result unchecked.
static const char* CpuBitName(CpuBitNames& names, u32 bit)
{
    const char* name = bit < 32 ? names[bit] : nullptr;
    return name ? name : "UNK";
}

const char* CpuidEdx1BitName(u32 bit) { return CpuBitName(s_Edx1Names, bit); }
const char* CpuidEcx1BitName(u32 bit) { return CpuBitName(s_Ecx1Names, bit); }
const char* CpuidExtEdxBitName(u32 bit) { return CpuBitName(s_ExtEdxNames, bit); }
const char* CpuidExtEcxBitName(u32 bit) { return CpuBitName(s_ExtEcxNames, bit); }
const char* CpuidPowerEdxBitName(u32 bit) { return CpuBitName(s_PowerEdxNames, bit); }
const char* CpuidLeaf7EbxBitName(u32 bit) { return CpuBitName(s_Leaf7EbxNames, bit); }
const char* CpuidLeafDEaxBitName(u32 bit) { return CpuBitName(s_LeafDEaxNames, bit); }

// ----------------------------------------------------------------------------
// Feature sets: the eight words in the order of the mask block.

enum CpuFeatureWord : u32 {
    // This order is shared by s_FeatureWordNames, both CpuFeatureSetOf functions and the words[8]
    // arrays callers receive, so a change here must be made in all of them. FW_COUNT must stay 8,
    // since that many words are copied out.
    FW_LEAF1_EDX, FW_LEAF1_ECX, FW_EXT_ECX, FW_EXT_EDX, FW_POWER_EDX,
    FW_ADDR_WIDTHS, FW_LEAF7_EBX, FW_LEAFD_EAX, FW_COUNT
};

struct CpuFeatureSet {
    u32 uWord[FW_COUNT];
};

// Names of each word's bits; the address widths have none.
static CpuBitNames* const s_FeatureWordNames[FW_COUNT] = {
    &s_Edx1Names, &s_Ecx1Names, &s_ExtEcxNames, &s_ExtEdxNames,
    &s_PowerEdxNames, nullptr, &s_Leaf7EbxNames, &s_LeafDEaxNames,
};

// Rebuilds the EAX word of leaf 0x80000008 from its parts: widths 39 and 48 with a high half of 0
// give 0x3027.
static u32 CpuWidthsWord(u8 phys, u8 lin, u16 high)
{
    return (u32)phys | ((u32)lin << 8) | ((u32)high << 16);
}

static CpuFeatureSet CpuFeatureSetOfInfo(const CPU_FEATURES_INFO* cpu)
{
    return {{cpu->uLeaf1Edx, cpu->uLeaf1Ecx, cpu->uExtEcx, cpu->uExtEdx, cpu->uPowerEdx,
             CpuWidthsWord(cpu->uPhysAddrWidth, cpu->uLinAddrWidth, cpu->uLeaf80000008Hi),
             cpu->uLeaf7Ebx, cpu->uLeafDEax}};
}

static CpuFeatureSet CpuFeatureSetOfMasks(const CpuFeatureMasks* m)
{
    return {{m->FEATURES_MASK, m->EXT_FEATURES_MASK, m->AMD_EXT_MASK, m->uExtEdxMask, m->uPowerEdxMask,
             CpuWidthsWord(m->uPhysAddrWidth, m->uLinAddrWidth, m->_rsv1A),
             m->uLeaf7EbxMask, m->uLeafDEaxMask}};
}

void CpuFeatureWords(const CPU_FEATURES_INFO* cpu, u32 words[8])
{
    CpuFeatureSet set = CpuFeatureSetOfInfo(cpu);
    memcpy(words, set.uWord, sizeof set.uWord);
}

void CpuMaskWords(const CpuFeatureMasks* masks, u32 words[8])
{
    CpuFeatureSet set = CpuFeatureSetOfMasks(masks);
    memcpy(words, set.uWord, sizeof set.uWord);
}

static u8 CpuMinWidth(u8 a, u8 b)
{
    return a < b ? a : b;
}

// Each field is computed from its own counterparts alone, so result may be the same block as
// masks. CR4_MASK is carried over, not derived: features dropped here close no CR4 bits until
// CpuFeaturesComputeCr4Mask runs on result.
void CpuApplyFeatureMasks(const CPU_FEATURES_INFO* cpu, const CpuFeatureMasks* masks, CpuFeatureMasks* result)
{
    result->CR4_MASK = masks->CR4_MASK;
    result->FEATURES_MASK = cpu->uLeaf1Edx & masks->FEATURES_MASK;
    result->EXT_FEATURES_MASK = cpu->uLeaf1Ecx & masks->EXT_FEATURES_MASK;
    result->AMD_EXT_MASK = cpu->uExtEcx & masks->AMD_EXT_MASK;
    result->uExtEdxMask = cpu->uExtEdx & masks->uExtEdxMask;
    result->uPowerEdxMask = cpu->uPowerEdx & masks->uPowerEdxMask;
    result->uPhysAddrWidth = CpuMinWidth(cpu->uPhysAddrWidth, masks->uPhysAddrWidth);
    result->uLinAddrWidth = CpuMinWidth(cpu->uLinAddrWidth, masks->uLinAddrWidth);
    result->_rsv1A = 0;
    result->uLeaf7EbxMask = cpu->uLeaf7Ebx & masks->uLeaf7EbxMask;
    result->uLeafDEaxMask = cpu->uLeafDEax & masks->uLeafDEaxMask;
}

// b is both input and result, so one call per processor narrows it to what all of them share: leaf
// 7 masks 0x281 and 0x81 leave 0x81.
void CpuIntersectFeatureMasks(const CpuFeatureMasks* a, CpuFeatureMasks* b)
{
    b->FEATURES_MASK &= a->FEATURES_MASK;
    b->EXT_FEATURES_MASK &= a->EXT_FEATURES_MASK;
    b->AMD_EXT_MASK &= a->AMD_EXT_MASK;
    b->uExtEdxMask &= a->uExtEdxMask;
    b->uPowerEdxMask &= a->uPowerEdxMask;
    b->uPhysAddrWidth = CpuMinWidth(a->uPhysAddrWidth, b->uPhysAddrWidth);
    b->uLinAddrWidth = CpuMinWidth(a->uLinAddrWidth, b->uLinAddrWidth);
    b->uLeaf7EbxMask &= a->uLeaf7EbxMask;
    b->uLeafDEaxMask &= a->uLeafDEaxMask;
}

// Appends text to a bounded buffer; what does not fit is cut, and the
// buffer stays terminated.
static void CpuTextAppend(char* buf, size_t size, size_t* pLen, const char* text)
{
    // Needs *pLen below size, or the closing NUL would land outside the buffer. One byte is held
    // back for it: with size 8, "FPU, VME" is cut to "FPU, VM".
    size_t len = *pLen;
    for (; *text && len + 1 < size; text++)
        buf[len++] = *text;
    buf[len] = 0;
    *pLen = len;
}

static void CpuFeatureSetToText(const CpuFeatureSet* set, char* buf, size_t size)
{
    // With size 0 there is no room even for the NUL, so nothing may be written.
    if (!size)
        return;
    size_t len = 0;
    buf[0] = 0;
    for (u32 w = 0; w < FW_COUNT; w++) {
        if (!s_FeatureWordNames[w])
            continue;
        for (u32 bit = 0; bit < 32; bit++) {
            if (!(set->uWord[w] & Bit(bit)))
                continue;
            if (len)
                CpuTextAppend(buf, size, &len, ", ");
            CpuTextAppend(buf, size, &len, CpuBitName(*s_FeatureWordNames[w], bit));
        }
    }
}

void CpuFeaturesToText(const CPU_FEATURES_INFO* cpu, char* buf, size_t size)
{
    CpuFeatureSet set = CpuFeatureSetOfInfo(cpu);
    CpuFeatureSetToText(&set, buf, size);
}

void CpuMasksToText(const CpuFeatureMasks* masks, char* buf, size_t size)
{
    CpuFeatureSet set = CpuFeatureSetOfMasks(masks);
    CpuFeatureSetToText(&set, buf, size);
}

// Room for every named feature bit of the lists, with separators.
constexpr u32 CPU_FEATURE_TEXT_SIZE = 640;

// A feature is absent when its bit is set in src and clear in dst: leaf 7 masks 0x281 and 0x1
// leave 0x280. The check is one-way, so extra destination features do not matter, and CR4_MASK
// takes no part.
u32 CpuCheckMigrationCompat(const CpuFeatureMasks* src, const CpuFeatureMasks* dst)
{
    CpuFeatureSet s = CpuFeatureSetOfMasks(src);
    CpuFeatureSet d = CpuFeatureSetOfMasks(dst);
    CpuFeatureSet absent = {};
    // Widths are compared as numbers because a bit test would mislead: a source of 40 (0x28)
    // against a wider 48 (0x30) would leave 0x08 as absent.
    bool compatible = dst->uPhysAddrWidth >= src->uPhysAddrWidth && dst->uLinAddrWidth >= src->uLinAddrWidth;
    for (u32 w = 0; w < FW_COUNT; w++) {
        if (!s_FeatureWordNames[w])
            continue;
        absent.uWord[w] = s.uWord[w] & ~d.uWord[w];
        if (absent.uWord[w])
            compatible = false;
    }
    if (compatible)
        return 1;

    char text[CPU_FEATURE_TEXT_SIZE];
    OutputToLog(0, "Destination CPU is incompatible with source one");
    CpuFeatureSetToText(&d, text, sizeof(text));
    OutputToLog(0, "Destination CPU features: %s", text);
    CpuFeatureSetToText(&s, text, sizeof(text));
    OutputToLog(0, "Source CPU features     : %s", text);
    CpuFeatureSetToText(&absent, text, sizeof(text));
    OutputToLog(0, "Absent CPU features     : %s", text);
    return 0;
}

// Guest RAM above 2.75 GB is placed from 4 GB on, past the 1.25 GB hole.
constexpr u64 GUEST_RAM_BELOW_HOLE = 0xB0000000;
constexpr u64 GUEST_PCI_HOLE_SIZE = 0x50000000;

u8 GetGuestPhysAddrWidth()
{
    // The guest is told the width of the mask block; without one, the
    // host's, and without that the width of the first processors with PAE.
    const CPU_FEATURES_INFO& f = MonState.CpuFeatures;
    const u8 width = f.Masks.uPhysAddrWidth ? f.Masks.uPhysAddrWidth : f.uPhysAddrWidth;
    return width ? width : 36;
}

// Counts the bits of the highest guest address, rounds up to a multiple of 4 and then applies the
// limits. For 131072 MB, 2^37 bytes plus the hole need 38 bits, rounded to 40. For 2048 MB the top
// is 4 GB, which needs 32 bits and is raised to 36.
u32 CpuGuestPhysWidth(u32 memoryMb, const CPU_FEATURES_INFO* cpu)
{
    u64 bytes = (u64)memoryMb << 20;
    u64 top = bytes <= GUEST_RAM_BELOW_HOLE ? 0x100000000ull : bytes + GUEST_PCI_HOLE_SIZE;

    // top - 1 is the last address, so a top of exactly 4 GB needs 32 bits and not 33. It is never
    // 0, for which the builtin is undefined.
    u32 width = 64 - (u32)__builtin_clzll(top - 1);
    width = (width + 3) & ~3u;
    if (width > 40)
        width = 40;
    if (width > cpu->uPhysAddrWidth)
        width = cpu->uPhysAddrWidth;
    // The floor comes last and so wins over the processor's width: the result is 36 even when cpu
    // reports less, or 0.
    if (width < 36)
        width = 36;
    return width;
}

// Apart from the vendor and the physical width, the block does not depend on cpu, so it may offer
// features this processor lacks; CpuApplyFeatureMasks cuts a block down to those present.
void CpuDefaultFeatureMasks(u32 mode, const CPU_FEATURES_INFO* cpu, CpuFeatureMasks* result)
{
    bool longMode = (mode & 3) == 1;
    bool amd = cpu->uVendorCode == CPU_VENDOR_AMD;

    // The base offers RDTSCP and NX, bits 27 and 20. Long mode adds EM64T and SYSCALL, bits 29 and
    // 11; an AMD processor gets SYSCALL without long mode too.
    u32 extEdx = 0x08100000;
    if (longMode)
        extEdx += 0x20000800;
    else if (amd)
        extEdx += 0x800;
    // This has to be an OR: the value shares bits 27 and 20 with the base, and adding would carry
    // into other bits.
    if (amd)
        extEdx |= 0xC9D1E3FD;

    result->FEATURES_MASK = longMode ? 0x0F8BFBFF : 0x0F8BFBFD;
    result->EXT_FEATURES_MASK = (mode & 4) ? 0x76FA222B : 0x76F8222B;
    result->AMD_EXT_MASK = (amd ? 0x60 : 0) + (longMode ? 1 : 0);
    result->uExtEdxMask = extEdx;
    result->uPowerEdxMask = 0x100;
    result->uPhysAddrWidth = (u8)CpuGuestPhysWidth(128 * 1024, cpu);
    result->uLinAddrWidth = 0;
    result->_rsv1A = 0;
    result->uLeaf7EbxMask = 0x281;
    result->uLeafDEaxMask = 1;
    // Must come after the assignments above, since it derives CR4_MASK from the feature words they
    // set.
    CpuFeaturesComputeCr4Mask(result);
}

// snprintf leaves a text that did not fit unterminated.
static void CpuTextTerminate(char* buf, size_t size, int written)
{
    if (size && written < 0)
        buf[size - 1] = 0;
}

void CpuDescribe(const CPU_FEATURES_INFO* cpu, char* buf, size_t size)
{
    CpuFeatureSet set = CpuFeatureSetOfInfo(cpu);
    const u32* w = set.uWord;
    // Family, model and stepping run together in hex: 6, 0x3C and 3 print as 063C3. The eight
    // words at the end follow the order of CpuFeatureWord.
    int n = snprintf(buf, size, "%s %02X%X%X [%s] (id=%u) max(%u, 0x%x) 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x",
                     cpu->szVendor, cpu->uFamily, cpu->uModel, cpu->uLeaf1Eax & 0xF,
                     cpu->szBrand[0] ? cpu->szBrand : "no brand string", cpu->uVendorCode,
                     cpu->uMaxCount, cpu->uMaxExtCount, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    CpuTextTerminate(buf, size, n);
}

void CpuMasksDescribe(const CpuFeatureMasks* masks, char* buf, size_t size)
{
    CpuFeatureSet set = CpuFeatureSetOfMasks(masks);
    const u32* w = set.uWord;
    int n = snprintf(buf, size, "0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x",
                     w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    CpuTextTerminate(buf, size, n);
}

bool HostIsAmd() { return MonState.CpuFeatures.uVendorCode == CPU_VENDOR_AMD; }
bool HostHasSep() { return (MonState.CpuFeatures.uLeaf1Edx & CPUID1_EDX_SEP) != 0; }
// PAT is bit 16 in both words, so one test on their OR covers either leaf.
bool HostHasPat() { return ((MonState.CpuFeatures.uLeaf1Edx | MonState.CpuFeatures.uExtEdx) & CPUID1_EDX_PAT) != 0; }
bool HostHasSyscall() { return (MonState.CpuFeatures.uExtEdx & CPUIDX_EDX_SYSCALL) != 0; }
bool HostHasNx() { return (MonState.CpuFeatures.uExtEdx & CPUIDX_EDX_NX) != 0; }
bool HostHasXsave() { return (MonState.CpuFeatures.uLeaf1Ecx & CPUID1_ECX_XSAVE) != 0; }
u32 GuestExtEdx() { return MonState.CpuFeatures.uExtEdx & MonState.CpuFeatures.Masks.uExtEdxMask; }
bool GuestHasRdtscp() { return (MonState.CpuFeatures.Masks.uExtEdxMask & CPUIDX_EDX_RDTSCP) != 0; }

} // namespace Mon
