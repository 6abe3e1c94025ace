// Monitor IPIs: requests to other VCPUs, carried as kind bits in the
// target's pending word and an interrupt to its host CPU.
#pragma once

#include "Core/Vcpu/MonIpiState.h"

namespace Mon {

u32 SendMonIPI(u32 vcpuMask, u32 kinds, u32 acceptedRunStates);
void SendMonIPIEptFlushAll();
void SendMonIPIDebuggerStopAll();
void KickVcpu(u32 vcpu, u32 reason);
void SendMonIPIAbortAll();
void ClearMonIPIAbort();
// context 0: from HostRet, whose world switch already flushed the TLB.
void ProcessMonIPIOnSwitch(u32 context);
// The handler of the monitor IPI vector.
void ProcessMonIPI(u32 context);
u32 IpiInit(u32 defaultVector, u32 defaultShared);
void IpiDetectHostApic();
void IpiMapHostApic();

// One kind's flush on the current processor, when doFlush is non-zero.
void IpiFlushGlobalTlb(u32 doFlush);
void IpiFlushTlb(u32 doFlush);
void IpiFlushEpt(u32 doFlush);

} // namespace Mon
