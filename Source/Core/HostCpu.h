// Host processor identification and the guest feature masks.
#pragma once

#include "Core/HostCpuState.h"

namespace Mon {

// Leaf 1 ECX and EDX.
constexpr u32 CPUID1_ECX_VMX = 1u << 5;
constexpr u32 CPUID1_ECX_X2APIC = 1u << 21;
constexpr u32 CPUID1_ECX_XSAVE = 1u << 26;
constexpr u32 CPUID1_ECX_OSXSAVE = 1u << 27;
constexpr u32 CPUID1_ECX_AVX = 1u << 28;
constexpr u32 CPUID1_ECX_HYPERVISOR = 1u << 31;
constexpr u32 CPUID1_EDX_SEP = 1u << 11;
constexpr u32 CPUID1_EDX_PAT = 1u << 16;
constexpr u32 CPUID1_EDX_HTT = 1u << 28;
// Leaf 0x80000001 EDX.
constexpr u32 CPUIDX_EDX_SYSCALL = 1u << 11;
constexpr u32 CPUIDX_EDX_PAT = 1u << 16;
constexpr u32 CPUIDX_EDX_NX = 1u << 20;
constexpr u32 CPUIDX_EDX_FFXSR = 1u << 25;
constexpr u32 CPUIDX_EDX_RDTSCP = 1u << 27;
constexpr u32 CPUIDX_EDX_LM = 1u << 29;

// Host and guest feature tests on the words CPU_FEATURES_INFO keeps.
bool HostHasSep();
bool HostHasPat();
bool HostHasSyscall();
bool HostHasNx();
bool HostHasXsave();
// The guest's leaf 0x80000001 EDX: the host's under the guest mask.
u32 GuestExtEdx();
// RDTSCP is offered to the guest.
bool GuestHasRdtscp();
bool HostIsAmd();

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
