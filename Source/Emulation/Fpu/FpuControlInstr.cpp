// LDMXCSR, STMXCSR, EMMS, FEMMS, VZEROUPPER and VZEROALL: the SIMD control
// word and the register clears. Each but the clears runs as a copy on the
// loaded guest state; the clears work on the saved image.
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Diag/IrqOff.h"
#include "Core/LowLevel.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Cpu-64/Media.h"
#include "Core/Vcpu/FpuState.h"
#include "Emulation/Fpu/FpuX87.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {

// The copies name their memory operand [RCX].
constexpr u8 kLdmxcsr[] = {0x0F, 0xAE, 0x11};
constexpr u8 kStmxcsr[] = {0x0F, 0xAE, 0x19};
constexpr u8 kEmms[] = {0x0F, 0x77};
constexpr u8 kFemms[] = {0x0F, 0x0E};

const DcOperand* MemOperand(DcInstruction* instr) { return &instr->aOperands[0]; }

} // namespace

void Em_LDMXCSR_func(DcInstruction* instr)
{
    SseCheckException(0);
    const DcOperand* op = MemOperand(instr);
    u32 value = 0;
    ReadSegMem(op->uSegment, op->uOffset, &value, sizeof value);
    if (value >> 16)
        RaiseException(VEC_GP, 0);
    CallRegFrame frame = {};
    frame.uRcx = (u64)(uptr)&value;
    FpuRunGuestCopy("Em_LDMXCSR_func", kLdmxcsr, sizeof kLdmxcsr, &frame);
}

void Em_STMXCSR_func(DcInstruction* instr)
{
    SseCheckException(0);
    u32 value = 0;
    CallRegFrame frame = {};
    frame.uRcx = (u64)(uptr)&value;
    FpuRunGuestCopy("Em_STMXCSR_func", kStmxcsr, sizeof kStmxcsr, &frame);
    const DcOperand* op = MemOperand(instr);
    WriteSegMem(op->uSegment, op->uOffset, &value, sizeof value);
}

void Em_EMMS_func(DcInstruction*)
{
    MmxCheckException();
    CallRegFrame frame = {};
    FpuRunGuestCopy("Em_EMMS_func", kEmms, sizeof kEmms, &frame);
}

void Em_FEMMS_func(DcInstruction*)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 cr0 = g_pRegsVTable->GetCr0(vcpu);
    if (cr0 & CR0_EM)
        RaiseException(VEC_UD, 0);
    if (cr0 & CR0_TS)
        RaiseException(VEC_NM, 0);
    FpuCheckException();
    CallRegFrame frame = {};
    FpuRunGuestCopy("Em_FEMMS_func", kFemms, sizeof kFemms, &frame);
}

// The processor refuses the clears as it refuses any VEX instruction, and
// raises #NM with CR0.TS set: a guest switching FPU owners lazily must not
// have the previous owner's registers cleared.
void Em_VZERO_func(DcInstruction* instr)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    MediaVexCheck(instr, MEDIA_NO_VVVV);
    if (g_pRegsVTable->GetCr0(vcpu) & CR0_TS)
        RaiseException(VEC_NM, 0);
    const u32 count = GuestIn64BitCode(vcpu) ? 16 : 8;
    const bool all = (instr->uVex2 & 4) != 0;
    u8* area = g_FxGuestSave[vcpu].abBytes;
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "Em_VZERO_func", __LINE__);
    FpuSaveGuestState();
    memset(area + FPU_AREA_AVX, 0, count * 16);
    if (all)
        memset(area + FPU_AREA_XMM0, 0, count * 16);
    IrqOffRegionEnd(&region);
}

} // namespace Mon
