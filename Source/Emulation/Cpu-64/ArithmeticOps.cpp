// Integer arithmetic, logic and flag instructions. So far: RDRAND.
#include "Core/Log.h"
#include "Core/MonitorState.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Hw.h"

namespace Mon {

constexpr u32 CPUID1_ECX_RDRAND = 1u << 30;

// RDRAND runs on the processor itself when the guest may see it: the
// guest gets the processor's value and its carry flag; OF, SF, ZF, AF and
// PF are cleared.
void Rdrand(DcInstruction* instr)
{
    const CPU_FEATURES_INFO* f = &MonState.CpuFeatures;
    if (!(f->uLeaf1Ecx & f->Masks.EXT_FEATURES_MASK & CPUID1_ECX_RDRAND)) {
        if (LogLevelOn(1))
            OutputToLog(1, "[Rdrand] Not supported by CPU -> #UD");
        RaiseException(VEC_UD, 0);
    }
    const DcOperand* dst = &instr->aOperands[0];
    u64 value;
    u32 valid = HwRdrand(dst->uSize, &value);
    DcArgWrite(dst, value);
    SetGuestRflagsMasked(valid ? RFLAGS_CF : 0,
                         RFLAGS_CF | RFLAGS_PF | RFLAGS_AF | RFLAGS_ZF | RFLAGS_SF | RFLAGS_OF,
                         GetCurrentVcpuNumber());
}

} // namespace Mon
