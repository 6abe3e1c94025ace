// Host processor identification and the guest feature masks.
#pragma once

#include "Core/HostCpuState.h"

namespace Mon {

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
