// FXSAVE, FXRSTOR, XSAVE, XSAVEOPT and XRSTOR: the guest's image moves
// between guest memory and g_FxGuestSave, and the processor does the work
// on the loaded state. An image a guest hands over is checked whole before
// any of it reaches a restore, which faults on the host for what the
// architecture refuses with #GP.
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Diag/IrqOff.h"
#include "Core/MonStateRecord.h"
#include "Core/HostCpuState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Cpu.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Core/Vcpu/FpuState.h"
#include "Emulation/Fpu/FpuX87.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {

// The legacy region moved with CR4.OSFXSR set, and without (no XMM). The
// processor leaves the reserved bytes after XMM15 alone, so the saves do
// too (LEGACY_WRITTEN).
constexpr u32 LEGACY_MOVED = 0x1D0;
constexpr u32 LEGACY_WRITTEN = 0x1A0;
constexpr u32 LEGACY_NO_XMM = 0xA0;
constexpr u32 CPUIDD1_EAX_XSAVEOPT = 0x1;

u32 Get32(const u8* p) { u32 v; memcpy(&v, p, sizeof v); return v; }
u64 Get64(const u8* p) { u64 v; memcpy(&v, p, sizeof v); return v; }

const DcOperand* MemOperand(DcInstruction* instr) { return &instr->aOperands[0]; }

void FxCr0Checks(const char* udText)
{
    const u64 cr0 = g_pRegsVTable->GetCr0(GetCurrentVcpuNumber());
    if (cr0 & CR0_EM) {
        OutputToLog(1, "%s", udText);
        RaiseException(VEC_UD, 0);
    }
    if (cr0 & CR0_TS) {
        OutputToLog(1, "#NM Exception cause Ts=1!");
        RaiseException(VEC_NM, 0);
    }
}

u32 LegacySize(u32 vcpu)
{
    return (g_pRegsVTable->GetCr4(vcpu) & CR4_OSFXSR) ? LEGACY_MOVED : LEGACY_NO_XMM;
}

// The x87 pointers an image gives the guest's state (FXSAVE layout, the
// 32-bit form).
void LoadFxPointers(u32 vcpu, const u8* image)
{
    MON_ALIGNED(16) u8 env[28] = {};
    memcpy(env + 12, image + FPU_AREA_FIP, 4);
    const u32 fcsFop = (u32)(image[FPU_AREA_FCS] | image[FPU_AREA_FCS + 1] << 8) |
                       (u32)(image[FPU_AREA_FOP] | (image[FPU_AREA_FOP + 1] & 7) << 8) << 16;
    memcpy(env + 16, &fcsFop, 4);
    memcpy(env + 20, image + FPU_AREA_FDP, 4);
    env[24] = image[FPU_AREA_FDS];
    env[25] = image[FPU_AREA_FDS + 1];
    FpuLoadPointers(vcpu, env);
}

struct XsaveChecks {
    const char* pszCpuid;
    const char* pszCr4;
    const char* pszHost;
    const char* pszPrefix;
    const char* pszAlign;
};

constexpr XsaveChecks kXsaveTexts = {
    "[XSAVE] Not supported by CPUID -> #UD", "[XSAVE] Prohibited by CR4.OSXSAVE -> #UD",
    "[XSAVE] Not supported by host CPU -> #UD", "[XSAVE] Prefix 0x66 not supported -> #UD",
    "[XSAVE] buffer at %p not aligned on 64-byte boundary -> #GP"};
constexpr XsaveChecks kXrstorTexts = {
    "[XRSTOR] Not supported by CPUID -> #UD", "[XRSTOR] Prohibited by CR4.OSXSAVE -> #UD",
    "[XRSTOR] Not supported by host CPU -> #UD", "[XRSTOR] Prefix 0x66 not supported -> #UD",
    "[XRSTOR] buffer at %p not aligned on 64-byte boundary -> #GP"};

// The checks XSAVE and XRSTOR share; the requested-feature mask ANDed with
// the guest's XCR0.
u64 XsaveCommon(DcInstruction* instr, const XsaveChecks& t)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const CPU_FEATURES_INFO& f = MonState.CpuFeatures;
    if (!(f.Masks.EXT_FEATURES_MASK & CPUID1_ECX_XSAVE)) {
        OutputToLog(1, "%s", t.pszCpuid);
        RaiseException(VEC_UD, 0);
    }
    if (!(g_pRegsVTable->GetCr4(vcpu) & CR4_OSXSAVE)) {
        OutputToLog(1, "%s", t.pszCr4);
        RaiseException(VEC_UD, 0);
    }
    if (!HostHasXsave()) {
        OutputToLog(1, "%s", t.pszHost);
        RaiseException(VEC_UD, 0);
    }
    if (instr->uPrefixes & DC_PFX_OPSIZE) {
        OutputToLog(1, "%s", t.pszPrefix);
        RaiseException(VEC_UD, 0);
    }
    if (g_pRegsVTable->GetCr0(vcpu) & CR0_TS) {
        OutputToLog(1, "#NM Exception cause Ts=1!");
        RaiseException(VEC_NM, 0);
    }
    const u64 offset = MemOperand(instr)->uOffset;
    if (offset & 63) {
        (OutputToLog)(1, t.pszAlign, (void*)(uptr)offset);   // formats of this file only
        RaiseException(VEC_GP, 0);
    }
    const u64 rax = GetGuestGprOf(vcpu, 0, 4), rdx = GetGuestGprOf(vcpu, 2, 4);
    return (rax | (rdx & 0x7FFFFFFF) << 32) & MonState.Vcpu[vcpu].XcrState.Guest.XFEATURE_ENABLED_MASK;
}

} // namespace

void Em_FXSAVE_func(DcInstruction* instr)
{
    FxCr0Checks("[Fxsave]\t\t#UD Exception (Em=1)!");
    const u32 vcpu = GetCurrentVcpuNumber();
    FpuSaveArea* area = &g_FxGuestSave[vcpu];
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "Em_FXSAVE_func", __LINE__);
    FpuLoadGuestState();
    FxSaveRaw(area);
    IrqOffRegionEnd(&region);
    FpuPatchFxPointers(vcpu, area->abBytes);
    const DcOperand* op = MemOperand(instr);
    const u32 size = LegacySize(vcpu);
    WriteSegMem(op->uSegment, op->uOffset, area->abBytes, size == LEGACY_MOVED ? LEGACY_WRITTEN : size);
}

void Em_FXRSTOR_func(DcInstruction* instr)
{
    FxCr0Checks("[Fxrstor]\t\t#UD Exception (Em=1)!");
    const u32 vcpu = GetCurrentVcpuNumber();
    const u32 size = LegacySize(vcpu);
    u8 image[LEGACY_MOVED];
    const DcOperand* op = MemOperand(instr);
    ReadSegMem(op->uSegment, op->uOffset, image, size);
    if (Get32(image + FPU_AREA_MXCSR) >> 16)
        RaiseException(VEC_GP, 0);
    FpuSaveArea* area = &g_FxGuestSave[vcpu];
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "Em_FXRSTOR_func", __LINE__);
    // The bytes the image leaves out keep the live values.
    FpuLoadGuestState();
    FpuSyncGuestSave(vcpu);
    memcpy(area->abBytes, image, size);
    FxRstorRaw(area);
    IrqOffRegionEnd(&region);
    LoadFxPointers(vcpu, image);
}

void Em_XSAVE_func(DcInstruction* instr)
{
    const u64 mask = XsaveCommon(instr, kXsaveTexts);
    const u32 vcpu = GetCurrentVcpuNumber();
    if (instr->uInstrId == DC_ID_XSAVEOPT) {
        u32 regs[4];
        HwCpuid(0xD, 1, regs);
        if (!(regs[0] & CPUIDD1_EAX_XSAVEOPT)) {
            OutputToLog(1, "[XSAVE] XSAVEOPT is not supported -> #UD");
            RaiseException(VEC_UD, 0);
        }
    }
    if (!mask)
        return;
    const DcOperand* op = MemOperand(instr);
    // XSTATE_BV keeps its bits outside the mask, as the processor leaves them.
    u64 oldBv = 0;
    ReadSegMemForWrite(op->uSegment, op->uOffset + FPU_AREA_XSTATE_BV, &oldBv, sizeof oldBv);
    FpuSaveArea* area = &g_FxGuestSave[vcpu];
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "Em_XSAVE_func", __LINE__);
    FpuLoadGuestState();
    XSaveRaw(area, mask);
    IrqOffRegionEnd(&region);
    FpuPatchFxPointers(vcpu, area->abBytes);
    const u8* b = area->abBytes;
    // Each component only where the mask asks for it; MXCSR with SSE or AVX.
    if (mask & XCR0_X87) {
        WriteSegMem(op->uSegment, op->uOffset, b, FPU_AREA_MXCSR);
        WriteSegMem(op->uSegment, op->uOffset + FPU_AREA_ST0, b + FPU_AREA_ST0, FPU_AREA_XMM0 - FPU_AREA_ST0);
    }
    if (mask & (XCR0_SSE | XCR0_YMM))
        WriteSegMem(op->uSegment, op->uOffset + FPU_AREA_MXCSR, b + FPU_AREA_MXCSR, 8);
    if (mask & XCR0_SSE)
        WriteSegMem(op->uSegment, op->uOffset + FPU_AREA_XMM0, b + FPU_AREA_XMM0, 256);
    const u64 bv = (oldBv & ~mask) | (Get64(b + FPU_AREA_XSTATE_BV) & mask);
    WriteSegMem(op->uSegment, op->uOffset + FPU_AREA_XSTATE_BV, &bv, sizeof bv);
    if (mask & XCR0_YMM)
        WriteSegMem(op->uSegment, op->uOffset + FPU_AREA_AVX, b + FPU_AREA_AVX, FPU_AREA_AVX_SIZE);
}

void Em_XRSTOR_func(DcInstruction* instr)
{
    const u64 mask = XsaveCommon(instr, kXrstorTexts);
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!mask)
        return;
    const DcOperand* op = MemOperand(instr);
    MON_ALIGNED(64) u8 image[FPU_AREA_SIZE] = {};
    ReadSegMem(op->uSegment, op->uOffset, image, LEGACY_MOVED);
    ReadSegMem(op->uSegment, op->uOffset + FPU_AREA_XSTATE_BV, image + FPU_AREA_XSTATE_BV, FPU_AREA_HEADER_SIZE);
    // The whole header past XSTATE_BV must be zero: the processor's restore
    // faults on any of it.
    for (u32 i = 8; i < FPU_AREA_HEADER_SIZE; i++) {
        if (image[FPU_AREA_XSTATE_BV + i]) {
            OutputToLog(1, "[XRSTOR] Reserved bytes in BV header are not zero -> #GP");
            RaiseException(VEC_GP, 0);
        }
    }
    const u64 bv = Get64(image + FPU_AREA_XSTATE_BV);
    if (bv & ~MonState.Vcpu[vcpu].XcrState.Guest.XFEATURE_ENABLED_MASK) {
        OutputToLog(1, "[XRSTOR] Unsupported value in BV (%x) -> #GP", (u32)bv);
        RaiseException(VEC_GP, 0);
    }
    const u32 mxcsr = Get32(image + FPU_AREA_MXCSR);
    if ((mask & (XCR0_SSE | XCR0_YMM)) && (mxcsr >> 16)) {
        OutputToLog(1, "[XRSTOR] Mxcsr=0x%x, reserved bits set -> #GP", mxcsr);
        RaiseException(VEC_GP, 0);
    }
    if (mask & XCR0_YMM)
        ReadSegMem(op->uSegment, op->uOffset + FPU_AREA_AVX, image + FPU_AREA_AVX, FPU_AREA_AVX_SIZE);

    // The restore runs on the image as the guest gave it: a component whose
    // XSTATE_BV bit is clear gets its initial state. Components outside the
    // mask keep their live values.
    FpuSaveArea* area = &g_FxGuestSave[vcpu];
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "Em_XRSTOR_func", __LINE__);
    FpuLoadGuestState();
    FpuSyncGuestSave(vcpu);
    memcpy(area->abBytes, image, LEGACY_MOVED);
    memcpy(area->abBytes + FPU_AREA_XSTATE_BV, image + FPU_AREA_XSTATE_BV, FPU_AREA_HEADER_SIZE);
    if (mask & XCR0_YMM)
        memcpy(area->abBytes + FPU_AREA_AVX, image + FPU_AREA_AVX, FPU_AREA_AVX_SIZE);
    HwXRstor(area->abBytes, mask);
    IrqOffRegionEnd(&region);
    if ((mask & XCR0_X87) && (bv & XCR0_X87))
        LoadFxPointers(vcpu, image);
    else if (mask & XCR0_X87)
        FpuLoadPointers(vcpu, nullptr);
}

} // namespace Mon
