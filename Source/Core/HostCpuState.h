// The types of HostCpu.h, by value in monitor state: the prototypes stay
// in HostCpu.h, so that a change to them rebuilds only their users.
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

} // namespace Mon
