// Host processor identification and the guest feature masks.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Mask block of the open request, embedded in CPU_FEATURES_INFO from CR4_MASK on.
struct MON_PACKED CpuFeatureMasks {
    u32 CR4_MASK;             // 0x00 CR4 bits the guest may not set
    u32 FEATURES_MASK;        // 0x04 leaf 1 EDX
    u32 EXT_FEATURES_MASK;    // 0x08 leaf 1 ECX
    u32 AMD_EXT_MASK;         // 0x0C leaf 0x80000001 ECX
    u32 uExtEdxMask;          // 0x10 leaf 0x80000001 EDX
    u32 uPowerEdxMask;        // 0x14 leaf 0x80000007 EDX
    u8 uPhysAddrWidth;        // 0x18 leaf 0x80000008 EAX
    u8 uLinAddrWidth;         // 0x19
    u16 _rsv1A;
    u32 uLeaf7EbxMask;        // 0x1C
    u32 uLeafDEaxMask;        // 0x20
};
MON_CHECK_SIZE(CpuFeatureMasks, 36);

enum CpuVendor : u32 { CPU_VENDOR_UNKNOWN = 0, CPU_VENDOR_INTEL = 1, CPU_VENDOR_AMD = 2 };

struct MON_PACKED CPU_FEATURES_INFO {
    u32 uMaxCount;            // 0x00 highest standard leaf
    char szVendor[13];        // 0x04
    char szBrand[49];         // 0x11 48 bytes and a NUL
    u32 uLeaf1Eax;            // 0x42
    u32 uLeaf1Ebx;
    u32 uLeaf1Ecx;
    u32 uLeaf1Edx;
    u32 uLeafAEax;            // 0x52
    u32 uLeafAEbx;
    u32 uLeafAEdx;
    u32 uMaxExtCount;         // 0x5E highest extended leaf
    u32 uExtEcx;              // 0x62 leaf 0x80000001
    u32 uExtEdx;              // 0x66
    u32 uPowerEdx;            // 0x6A leaf 0x80000007
    u8 uPhysAddrWidth;        // 0x6E leaf 0x80000008 EAX
    u8 uLinAddrWidth;         // 0x6F
    u16 uLeaf80000008Hi;      // 0x70
    u32 uLeaf7Ebx;            // 0x72
    u32 uLeafDEax;            // 0x76
    u32 uVendorCode;          // 0x7A
    u32 uFamily;              // 0x7E
    u32 uModel;               // 0x82
    CpuFeatureMasks Masks;    // 0x86
};
MON_CHECK_OFFSET(CPU_FEATURES_INFO, szBrand, 0x11);
MON_CHECK_OFFSET(CPU_FEATURES_INFO, uLeaf1Eax, 0x42);
MON_CHECK_OFFSET(CPU_FEATURES_INFO, uMaxExtCount, 0x5E);
MON_CHECK_OFFSET(CPU_FEATURES_INFO, uLeaf7Ebx, 0x72);
MON_CHECK_OFFSET(CPU_FEATURES_INFO, uVendorCode, 0x7A);
MON_CHECK_OFFSET(CPU_FEATURES_INFO, Masks, 0x86);

// The eight feature words of a processor, or of a mask block, in the order
// of the masks: leaf 1 EDX and ECX, leaf 0x80000001 ECX and EDX, leaf
// 0x80000007 EDX, leaf 0x80000008 EAX, leaf 7 EBX, leaf 0xD EAX.
void CpuFeatureWords(const CPU_FEATURES_INFO* cpu, u32 words[8]);
void CpuMaskWords(const CpuFeatureMasks* masks, u32 words[8]);

// Identifies the processor into the first 0x86 bytes of info; 0 when the
// monitor cannot run on it.
u32 HostCpuValidate(CPU_FEATURES_INFO* info);
// Checks the capabilities the monitor needs; 0 (after logging) when one lacks.
u32 HostCpuCheckFeatures(CPU_FEATURES_INFO* info);
// Recomputes CR4_MASK from the feature masks of the block.
void CpuFeaturesComputeCr4Mask(CpuFeatureMasks* masks);

const char* CpuidEdx1BitName(u32 bit);
const char* CpuidEcx1BitName(u32 bit);
const char* CpuidExtEdxBitName(u32 bit);
const char* CpuidExtEcxBitName(u32 bit);
const char* CpuidPowerEdxBitName(u32 bit);
const char* CpuidLeaf7EbxBitName(u32 bit);
const char* CpuidLeafDEaxBitName(u32 bit);

// Comparing the feature sets of two processors, the source and destination
// of a migration. A feature set is a mask block: its eight words after
// CR4_MASK hold the features.

// result = the CPU's features under masks (address widths: the smaller).
void CpuApplyFeatureMasks(const CPU_FEATURES_INFO* cpu, const CpuFeatureMasks* masks, CpuFeatureMasks* result);
// b = b AND a (address widths: the smaller); b's CR4_MASK is left alone.
void CpuIntersectFeatureMasks(const CpuFeatureMasks* a, CpuFeatureMasks* b);
// 1 when the destination has every source feature and address widths at
// least as wide; else logs the difference and returns 0.
u32 CpuCheckMigrationCompat(const CpuFeatureMasks* src, const CpuFeatureMasks* dst);
// Guest physical address width for memoryMb of guest RAM on this CPU.
u32 CpuGuestPhysWidth(u32 memoryMb, const CPU_FEATURES_INFO* cpu);
// The default masks for a mode word: bits 1:0 = 1 offer long mode (with VME,
// SYSCALL and LAHF/SAHF in 64-bit mode), bit 2 offers PCID.
void CpuDefaultFeatureMasks(u32 mode, const CPU_FEATURES_INFO* cpu, CpuFeatureMasks* result);

// The physical-address width the guest's CPUID leaf 0x80000008 reports.
u8 GetGuestPhysAddrWidth();

// Bounded, always NUL-terminated texts.
void CpuDescribe(const CPU_FEATURES_INFO* cpu, char* buf, size_t size);
void CpuFeaturesToText(const CPU_FEATURES_INFO* cpu, char* buf, size_t size);
void CpuMasksToText(const CpuFeatureMasks* masks, char* buf, size_t size);
void CpuMasksDescribe(const CpuFeatureMasks* masks, char* buf, size_t size);

} // namespace Mon
