// The processor layer: every instruction the monitor needs that requires
// ring 0 or hardware the build machines lack. In monitor.img these are the
// real instructions (Source/Core/Hw/HwImpl.h); in the hosted build they are
// calls into the platform stand-in (Platform/Include/HwImpl.h). The
// integer arithmetic the emulator takes its flags from runs in line in
// both (Source/Core/Hw/HwArith.h). No other monitor file uses inline
// assembly.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Image of GDTR or IDTR as SGDT/LGDT see it.
struct MON_PACKED DescTableReg {
    u16 uLimit;
    u64 uBase;
};

// Segment register numbers, in the order the monitor indexes them.
enum HwSegReg : u32 { HW_ES = 0, HW_CS = 1, HW_SS = 2, HW_DS = 3, HW_FS = 4, HW_GS = 5 };

constexpr u64 RFLAGS_CF = 1ull << 0;
constexpr u64 RFLAGS_PF = 1ull << 2;
constexpr u64 RFLAGS_AF = 1ull << 4;
constexpr u64 RFLAGS_ZF = 1ull << 6;
constexpr u64 RFLAGS_SF = 1ull << 7;
constexpr u64 RFLAGS_TF = 1ull << 8;
constexpr u64 RFLAGS_IF = 1ull << 9;
constexpr u64 RFLAGS_DF = 1ull << 10;
constexpr u64 RFLAGS_OF = 1ull << 11;
constexpr u64 RFLAGS_RF = 1ull << 16;

constexpr u64 CR4_PVI = 1ull << 1;
constexpr u64 CR4_DE = 1ull << 3;
constexpr u64 CR4_PSE = 1ull << 4;
constexpr u64 CR4_PAE = 1ull << 5;
constexpr u64 CR4_PGE = 1ull << 7;
constexpr u64 CR4_PCE = 1ull << 8;
constexpr u64 CR4_OSFXSR = 1ull << 9;
constexpr u64 CR4_OSXMMEXCPT = 1ull << 10;
constexpr u64 CR4_VMXE = 1ull << 13;
constexpr u64 CR4_FSGSBASE = 1ull << 16;
constexpr u64 CR4_PCIDE = 1ull << 17;
constexpr u64 CR4_OSXSAVE = 1ull << 18;
constexpr u64 CR4_SMEP = 1ull << 20;

// What a VMX instruction reports: CF in bit 0 (VMfailInvalid, no current
// VMCS) and ZF in bit 8 (VMfailValid, the reason is in the current VMCS's
// VM-instruction error field); 0 is VMsucceed.
constexpr u32 HW_VMX_FAIL_INVALID = 0x1;
constexpr u32 HW_VMX_FAIL_VALID = 0x100;

// Each VCPU's executable buffer for the generated copies of guest FPU and
// SIMD instructions.
constexpr u32 HW_FPU_CODE_BUFFER_SIZE = 64;

struct CallRegFrame;
struct FpuCopyRecovery;
using FpuCodeFn = void (*)();

extern "C" {
// Runs fn as CallWithRegFrame does, with the recovery record armed: a fault
// of the code in the VCPU's FPU code buffer returns here with its vector
// (0: none). Core/LowLevel.S.
u32 FpuCallCopy(FpuCodeFn fn, CallRegFrame* frame, FpuCopyRecovery* rec);
}

} // namespace Mon

#include "HwImpl.h"

// Every implementation provides, in namespace Mon:
//   void HwCpuid(u32 leaf, u32 subleaf, u32 regs[4]);     EAX, EBX, ECX, EDX
//   u64  HwReadTsc();
//   u64  HwReadFlags();
//   void HwIrqDisable();  void HwIrqEnable();
//   u64  HwIrqSave();                  RFLAGS before CLI
//   void HwIrqRestore(u64 flags);      sets IF as it was in flags
//   bool HwIrqEnabled();
//   void HwPause();  void HwHalt();
//   u8/u16/u32 HwIn8/16/32(u16 port);  void HwOut8/16/32(u16 port, value);
//   u64  HwReadMsr(u32 msr);  void HwWriteMsr(u32 msr, u64 value);
//   u64  HwReadXcr(u32 n);    void HwWriteXcr(u32 n, u64 value);  XGETBV, XSETBV
//   u64  HwReadCr(u32 n);     void HwWriteCr(u32 n, u64 value);   n = 0, 2, 3, 4, 8
//   u64  HwReadDr(u32 n);     void HwWriteDr(u32 n, u64 value);   n = 0..7
//   void HwLoadGdt(const DescTableReg*);  void HwStoreGdt(DescTableReg*);
//   void HwLoadIdt(const DescTableReg*);  void HwStoreIdt(DescTableReg*);
//   void HwLoadLdt(u16 sel);  u16 HwStoreLdt();
//   void HwLoadTr(u16 sel);   u16 HwStoreTr();
//   void HwLoadSeg(HwSegReg reg, u16 sel);  u16 HwReadSeg(HwSegReg reg);
//   u32  HwGsRead32(uptr address); u64 HwGsRead64(uptr address);   GS base + address
//   void HwInvlpg(u64 linear);  void HwFlushTlb();
//   bool HwGuestLinearReachable(u64 linear, u64 size);   the span of guest linear
//                                      memory can be touched directly (guarded)
//   u32  HwMmioRead32(volatile u32* reg);  void HwMmioWrite32(volatile u32* reg, u32 value);
//                                       uncached device registers (the host local APIC page)
//   u64  HwRdpmc(u32 index);            performance-monitoring counter index
//   u32  HwRdpmcBackdoor(u64 rbx, u64 rdx, u64 rsi, u64 rdi);
//   void HwBreakpoint();                INT3
//   void HwCodeWrite(void* code, const void* bytes, u32 size);
//                                       bytes into the monitor's own code
//   u32  HwRdrand(u32 size, u64* value); RDRAND of 2, 4 or 8 bytes; returns CF
//   u32  HwVmread(u64 encoding, u64* value);    VMX instructions; each returns
//   u32  HwVmwrite(u64 encoding, u64 value);    the HW_VMX_FAIL_* status word
//   u32  HwVmptrld(u64 vmcsPa);  u32 HwVmclear(u64 vmcsPa);  u32 HwVmptrst(u64* vmcsPa);
//   u32  HwVmxon(u64 regionPa);  void HwVmxoff();
//   u32  HwInvept(u32 type, u64 eptPointer);  u32 HwInvvpid(u32 type, u16 vpid, u64 linear);
//   void HwInvlpga(u64 linear, u32 asid);       AMD-V
//   void HwFxSave(void* area);  void HwFxRstor(const void* area);   FXSAVE64, FXRSTOR64
//   void HwXSave(void* area, u64 mask);  void HwXRstor(const void* area, u64 mask);
//                                       XSAVE64, XRSTOR64 with EDX:EAX = mask
//   u8*  HwFpuCodeBuffer(u32 vcpu);     the VCPU's FPU code buffer (executable)
//   u32  HwFpuCall(FpuCodeFn fn, CallRegFrame* frame, FpuCopyRecovery* rec);
//                                       FpuCallCopy on the processor's FPU state
// and for the entry paths' assembly (HwAsm.h) HW_VMX_ENTER: VMLAUNCH or
// VMRESUME with the guest's registers loaded.
