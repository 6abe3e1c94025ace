// Loop emulation. The run loop asks at the start of a pass and again where
// it would enter guest code, so a change is seen by the first question and
// the decision it left answers the second.
#include "Dbg/LoopEmu.h"
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/MonitorState.h"
#include "Core/Paging/GuestPagingModes.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/TransitionTiming.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/RegsVTable.h"

#define MON_SOURCE_FILE "Dbg\\LoopEmu"

namespace Mon {

LoopEmuState g_LoopEmu;

namespace {

constexpr u32 EMULATE_REASON_LOOP_EMULATION = 0x58;

// Whether a noted change of class c starts emulation in mode m.
bool ClassMatches(u32 m, u32 c)
{
    if (m == LOOP_EMU_ON_CLASS_CHANGE)
        return true;
    if (m >= LOOP_EMU_ON_CPL && m < LOOP_EMU_ON_CPL + 4) {
        const u32 cpl = m - LOOP_EMU_ON_CPL;
        return c == cpl || c == LOOP_EMU_CLASS_COMPAT + cpl || c == LOOP_EMU_CLASS_LONG + cpl;
    }
    return m >= LOOP_EMU_ON_CLASS && m < LOOP_EMU_ON_CLASS + 16 && c == m - LOOP_EMU_ON_CLASS;
}

} // namespace

u32 LoopEmuModeClass(u32 vcpu)
{
    if (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_VM)
        return LOOP_EMU_CLASS_V86;
    if (!(GuestCr0(vcpu) & CR0_PE))
        return LOOP_EMU_CLASS_REAL;
    const u32 cpl = GetGuestCpl(vcpu);
    if (!(GuestEfer(vcpu) & EFER_LMA))
        return cpl;
    const bool code64 = (SegCacheGet(vcpu, SEG_CS)->Descr64[0] & DESCR_L_BIT) != 0;
    return (code64 ? LOOP_EMU_CLASS_LONG : LOOP_EMU_CLASS_COMPAT) + cpl;
}

void LoopEmuInit()
{
    const u32 mode = SystemFlagGetU32("kernel.emulation_loop", 0);
    LoopEmuState& s = g_LoopEmu;
    s.uMode = mode;
    s.uIcnt = SystemFlagGetU32("kernel.emu_loop_icnt", 0);
    s.bModeTracking = mode < 64 && ((LOOP_EMU_CLASS_MODES >> mode) & 1);
    s.bCr3Tracking = mode == LOOP_EMU_ON_CR3_CHANGE;
    for (LoopEmuVcpu& v : s.Vcpu)
        v = {.uEmulating = 0, .uLastClass = LOOP_EMU_CLASS_REAL, .uLastCr3 = 0, .uRemaining = s.uIcnt};
    if (mode == LOOP_EMU_OFF)
        return;
    AtomicOr32(&MonState.MonPendingWork, MON_WORK_LOOP_EMULATION);
    OutputToLog(0, "LOOP EMU: !!! Attention! Loop emulation mode (0x%x, icnt=0x%x) is enabled. This will degrade guest OS performance!",
                mode, s.uIcnt);
}

u32 LoopEmuCheck()
{
    const u32 mode = g_LoopEmu.uMode;
    if (mode == LOOP_EMU_OFF || mode == LOOP_EMU_OFF_TOO)
        return 0;
    const LoopEmuState& s = g_LoopEmu;
    const u32 n = GetCurrentVcpuNumber();
    LoopEmuVcpu& v = g_LoopEmu.Vcpu[n];
    if (mode != LOOP_EMU_ALWAYS) {
        bool classChanged = false, cr3Changed = false;
        u32 c = v.uLastClass;
        if (s.bModeTracking) {
            c = LoopEmuModeClass(n);
            classChanged = c != v.uLastClass;
            v.uLastClass = c;
        }
        if (s.bCr3Tracking) {
            const u64 cr3 = GuestCr3(n);
            cr3Changed = cr3 != v.uLastCr3;
            v.uLastCr3 = cr3;
        }
        if (classChanged || cr3Changed) {
            const u32 d = (classChanged && ClassMatches(mode, c)) || (cr3Changed && mode == LOOP_EMU_ON_CR3_CHANGE);
            if (d)
                v.uRemaining = s.uIcnt;
            v.uEmulating = d;
        }
        if (!v.uEmulating)
            return 0;
    }
    return s.uIcnt == 0 || v.uRemaining != 0;
}

void LoopEmuStep(u32 vcpu)
{
    LoopEmuVcpu& v = g_LoopEmu.Vcpu[vcpu];
    if (g_LoopEmu.uIcnt && v.uRemaining)
        v.uRemaining--;
    TimingGuestEnter(vcpu);
    EmulateInstruction(EMULATE_REASON_LOOP_EMULATION, 0);
    TimingGuestExit(vcpu);
}

} // namespace Mon
