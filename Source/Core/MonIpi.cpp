// Provisional: no IPIs are sent or handled until the IPI module is built.
#include "Core/MonIpi.h"

namespace Mon {

u64 g_uHostApicBasePage;

u32 SendMonIPI(u32, u32, u32) { return 0; }
void SendMonIPIEptFlushAll() {}
void KickVcpu(u32, u32) {}
void SendMonIPIAbortAll() {}
void ClearMonIPIAbort() {}
void ProcessMonIPIOnSwitch(u32) {}
void ProcessMonIPI(u32) {}
u32 IpiInit(u32, u32) { return 1; }
void IpiDetectHostApic() {}
void IpiMapHostApic() {}

} // namespace Mon
