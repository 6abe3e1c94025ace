// Least form until the control-register instructions: the CR3 load of the
// monitor calls, without its statistics.
#include "Emulation/Cpu-64/SystemRegs.h"
#include "Core/ExceptionEngine.h"
#include "Core/ModeControl.h"
#include "Core/MonitorState.h"
#include "Core/RegsVTable.h"

namespace Mon {

void SetGuestCr3(u64 value, u32 vcpu)
{
    const RegsVTable* r = g_pRegsVTable;
    if (r->GetCr0(vcpu) & CR0_PG) {
        MonState.Emulate.Cpu[vcpu].uPrevCr3 = r->GetCr3(vcpu);
        MonState.Vcpu[vcpu].uModeCheckReq |= MODE_CHECK_CR3_LOADED;
    }
    r->SetCr3(vcpu, value);
}

} // namespace Mon
