// The processor layer of the hosted build: every operation acts on the
// platform stand-in's simulation of the calling VCPU thread's processor,
// most of them through a call into the stand-in.
#pragma once

#include "SimCpu.h"

namespace Mon {

void HwCpuid(u32 leaf, u32 subleaf, u32 regs[4]);
u64 HwReadTsc();
u64 HwReadFlags();
void HwIrqDisable();
void HwIrqEnable();
u64 HwIrqSave();
void HwIrqRestore(u64 flags);
bool HwIrqEnabled();
void HwPause();
void HwHalt();
u8 HwIn8(u16 port);
u16 HwIn16(u16 port);
u32 HwIn32(u16 port);
void HwOut8(u16 port, u8 v);
void HwOut16(u16 port, u16 v);
void HwOut32(u16 port, u32 v);
u64 HwReadMsr(u32 msr);
void HwWriteMsr(u32 msr, u64 v);
u64 HwReadXcr(u32 n);
void HwWriteXcr(u32 n, u64 v);
u64 HwReadCr(u32 n);
void HwWriteCr(u32 n, u64 v);
u64 HwReadDr(u32 n);
void HwWriteDr(u32 n, u64 v);
void HwLoadGdt(const DescTableReg* r);
void HwStoreGdt(DescTableReg* r);
void HwLoadIdt(const DescTableReg* r);
void HwStoreIdt(DescTableReg* r);
void HwLoadLdt(u16 sel);
u16 HwStoreLdt();
void HwLoadTr(u16 sel);
u16 HwStoreTr();
void HwLoadSeg(HwSegReg reg, u16 sel);
// Segment registers and GS-relative reads are single instructions on the
// processor: here they read the calling thread's register file inline.
inline u16 HwReadSeg(HwSegReg reg) { return Plat::t_SimCpu.seg[reg].selector; }
inline u32 HwGsRead32(uptr address) { return *(const u32*)(Plat::t_SimCpu.seg[HW_GS].base + address); }
inline u64 HwGsRead64(uptr address) { return *(const u64*)(Plat::t_SimCpu.seg[HW_GS].base + address); }
void HwInvlpg(u64 la);
void HwFlushTlb();
bool HwGuestLinearReachable(u64 linear, u64 size);
u32 HwMmioRead32(volatile u32* reg);
void HwMmioWrite32(volatile u32* reg, u32 v);
u64 HwRdpmc(u32 index);
u32 HwRdpmcBackdoor(u64 a, u64 b, u64 c, u64 d);
void HwBreakpoint();
void HwCodeWrite(void* code, const void* bytes, u32 size);
u32 HwRdrand(u32 size, u64* value);
u32 HwVmread(u64 encoding, u64* value);
u32 HwVmwrite(u64 encoding, u64 value);
u32 HwVmptrld(u64 vmcsPa);
u32 HwVmclear(u64 vmcsPa);
u32 HwVmptrst(u64* vmcsPa);
u32 HwVmxon(u64 regionPa);
void HwVmxoff();
u32 HwInvept(u32 type, u64 eptPointer);
u32 HwInvvpid(u32 type, u16 vpid, u64 linear);
void HwInvlpga(u64 linear, u32 asid);
void HwClgi();
void HwStgi();
void HwFxSave(void* area);
void HwFxRstor(const void* area);
void HwXSave(void* area, u64 mask);
void HwXRstor(const void* area, u64 mask);
u8* HwFpuCodeBuffer(u32 vcpu);
u32 HwFpuCall(FpuCodeFn fn, CallRegFrame* frame, FpuCopyRecovery* rec);

} // namespace Mon
