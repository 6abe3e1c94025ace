// The VMCB of AMD-V: the control area (intercepts, exit information, event
// injection, decode assists) and the guest's state save area, at the
// offsets of the AMD manual.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct VMCB_SEGMENT {
    u16 uSelector;
    u16 uAttrib;     // descriptor access byte in bits 0-7, AVL/L/D/G in bits 8-11
    u32 uLimit;      // in bytes
    u64 uBase;
};
MON_CHECK_SIZE(VMCB_SEGMENT, 16);

// VMCB attribute bits.
constexpr u16 VMCB_ATTRIB_TSS_BUSY = 0x2;
constexpr u16 VMCB_ATTRIB_PRESENT = 0x80;
constexpr u16 VMCB_ATTRIB_G = 0x800;

struct VMCB_CONTROL_AREA {
    u16 uInterceptCrRead;          // 0x000
    u16 uInterceptCrWrite;
    u16 uInterceptDrRead;          // 0x004
    u16 uInterceptDrWrite;
    u32 uInterceptExceptions;      // 0x008
    u32 uInterceptMisc1;           // 0x00C INTR, NMI, ... FERR_FREEZE
    u32 uInterceptMisc2;           // 0x010 VMRUN, VMMCALL, ... XSETBV
    u8 _rsv014[0x03C - 0x014];
    u16 uPauseFilterThreshold;     // 0x03C
    u16 uPauseFilterCount;         // 0x03E
    u64 uIopmBasePa;               // 0x040
    u64 uMsrpmBasePa;              // 0x048
    u64 uTscOffset;                // 0x050
    u32 uGuestAsid;                // 0x058
    u8 uTlbControl;                // 0x05C
    u8 _rsv05D[3];
    u64 uVIntr;                    // 0x060 V_TPR, V_IRQ, V_INTR_PRIO, V_IGN_TPR, V_INTR_MASKING, V_INTR_VECTOR
    u64 uInterruptShadow;          // 0x068
    u64 uExitCode;                 // 0x070
    u64 uExitInfo1;                // 0x078
    u64 uExitInfo2;                // 0x080
    u64 uExitIntInfo;              // 0x088
    u64 uNestedPagingEnable;       // 0x090 bit 0
    u8 _rsv098[0x0A8 - 0x098];
    u64 uEventInj;                 // 0x0A8
    u64 uNCr3;                     // 0x0B0
    u64 uLbrVirtualizationEnable;  // 0x0B8
    u32 uVmcbClean;                // 0x0C0
    u32 _rsv0C4;
    u64 uNextRip;                  // 0x0C8
    u8 uNumBytesFetched;           // 0x0D0 low four bits: valid bytes of abGuestInstrBytes
    u8 abGuestInstrBytes[15];      // 0x0D1 the instruction bytes of the intercept
    u8 _rsv0E0[0x400 - 0x0E0];
};
MON_CHECK_OFFSET(VMCB_CONTROL_AREA, uPauseFilterThreshold, 0x03C);
MON_CHECK_OFFSET(VMCB_CONTROL_AREA, uIopmBasePa, 0x040);
MON_CHECK_OFFSET(VMCB_CONTROL_AREA, uVIntr, 0x060);
MON_CHECK_OFFSET(VMCB_CONTROL_AREA, uExitCode, 0x070);
MON_CHECK_OFFSET(VMCB_CONTROL_AREA, uEventInj, 0x0A8);
MON_CHECK_OFFSET(VMCB_CONTROL_AREA, uNextRip, 0x0C8);
MON_CHECK_OFFSET(VMCB_CONTROL_AREA, uNumBytesFetched, 0x0D0);
MON_CHECK_OFFSET(VMCB_CONTROL_AREA, abGuestInstrBytes, 0x0D1);
MON_CHECK_SIZE(VMCB_CONTROL_AREA, 0x400);

// Offsets below are from the start of the VMCB.
struct VMCB_SAVE_AREA {
    VMCB_SEGMENT Es, Cs, Ss, Ds, Fs, Gs;   // 0x400
    VMCB_SEGMENT Gdtr;             // 0x460 selector and attrib unused
    VMCB_SEGMENT Ldtr;             // 0x470
    VMCB_SEGMENT Idtr;             // 0x480 selector and attrib unused
    VMCB_SEGMENT Tr;               // 0x490
    u8 _rsv4A0[0x4CB - 0x4A0];
    u8 uCpl;                       // 0x4CB
    u32 _rsv4CC;
    u64 uEfer;                     // 0x4D0
    u8 _rsv4D8[0x548 - 0x4D8];
    u64 uCr4;                      // 0x548
    u64 uCr3;                      // 0x550
    u64 uCr0;                      // 0x558
    u64 uDr7;                      // 0x560
    u64 uDr6;                      // 0x568
    u64 uRflags;                   // 0x570
    u64 uRip;                      // 0x578
    u8 _rsv580[0x5D8 - 0x580];
    u64 uRsp;                      // 0x5D8
    u8 _rsv5E0[0x5F8 - 0x5E0];
    u64 uRax;                      // 0x5F8
    u64 uStar;                     // 0x600
    u64 uLstar;                    // 0x608
    u64 uCstar;                    // 0x610
    u64 uSfmask;                   // 0x618
    u64 uKernelGsBase;             // 0x620
    u64 uSysenterCs;               // 0x628
    u64 uSysenterEsp;              // 0x630
    u64 uSysenterEip;              // 0x638
    u64 uCr2;                      // 0x640
    u8 _rsv648[0x668 - 0x648];
    u64 uGPat;                     // 0x668
    u64 uDbgCtl;                   // 0x670
    u64 uBrFrom;                   // 0x678
    u64 uBrTo;                     // 0x680
    u64 uLastExcpFrom;             // 0x688
    u64 uLastExcpTo;               // 0x690
};

struct VMCB {
    VMCB_CONTROL_AREA Ctrl;
    VMCB_SAVE_AREA Save;
    u8 _rsv698[0x1000 - 0x698];
};
MON_CHECK_OFFSET(VMCB, Save.Es, 0x400);
MON_CHECK_OFFSET(VMCB, Save.Gdtr, 0x460);
MON_CHECK_OFFSET(VMCB, Save.Ldtr, 0x470);
MON_CHECK_OFFSET(VMCB, Save.Idtr, 0x480);
MON_CHECK_OFFSET(VMCB, Save.Tr, 0x490);
MON_CHECK_OFFSET(VMCB, Save.uCpl, 0x4CB);
MON_CHECK_OFFSET(VMCB, Save.uEfer, 0x4D0);
MON_CHECK_OFFSET(VMCB, Save.uCr4, 0x548);
MON_CHECK_OFFSET(VMCB, Save.uDr7, 0x560);
MON_CHECK_OFFSET(VMCB, Save.uRflags, 0x570);
MON_CHECK_OFFSET(VMCB, Save.uRip, 0x578);
MON_CHECK_OFFSET(VMCB, Save.uRsp, 0x5D8);
MON_CHECK_OFFSET(VMCB, Save.uRax, 0x5F8);
MON_CHECK_OFFSET(VMCB, Save.uKernelGsBase, 0x620);
MON_CHECK_OFFSET(VMCB, Save.uSysenterCs, 0x628);
MON_CHECK_OFFSET(VMCB, Save.uCr2, 0x640);
MON_CHECK_OFFSET(VMCB, Save.uGPat, 0x668);
MON_CHECK_OFFSET(VMCB, Save.uLastExcpTo, 0x690);
MON_CHECK_SIZE(VMCB, 0x1000);

} // namespace Mon
