// Low-level processor routines: the guarded accesses' entry points, the
// guest segment loads and the descriptor-table loads. The register-exact
// parts are in LowLevel.S.
#include "Core/LowLevel.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/DescrTab/DescrTab.h"

namespace Mon {

// Layouts that LowLevel.S relies on.
MON_CHECK_OFFSET(MonJmpCtx, uRsp, 8);
MON_CHECK_OFFSET(MonJmpCtx, uRbp, 16);
MON_CHECK_OFFSET(MonJmpCtx, uR8, 56);
MON_CHECK_OFFSET(MonJmpCtx, uR15, 112);
MON_CHECK_OFFSET(MonJmpCtx, uValue, 120);
MON_CHECK_OFFSET(GuardedAccessRecovery, uVector, 0);
MON_CHECK_OFFSET(GuardedAccessRecovery, uResumeRip, 8);
MON_CHECK_OFFSET(GuardedAccessRecovery, uMarker, 16);
MON_CHECK_OFFSET(FpuCopyRecovery, uRsp, 8);
MON_CHECK_OFFSET(FpuCopyRecovery, uArmed, 16);
MON_CHECK_OFFSET(FpuCopyRecovery, uVector, 20);
MON_CHECK_OFFSET(CallRegFrame, uRsi, 40);
MON_CHECK_OFFSET(CallRegFrame, uRflags, 48);

extern "C" {
i64 GuardedCmpXchgRaw(GuardedAccessRecovery* rec, void* addr, const void* expected, const void* newValue, u64 size);
u64 GuardedRepMovsRaw(GuardedAccessRecovery* rec, void* dst, const void* src, u32 count, u64 unit);
}

static GuardedAccessRecovery* CurrentRecovery()
{
    return &MonState.Vcpu[GetCurrentVcpuNumber()].GuardedRecovery;
}

i64 GuardedCmpXchg(void* guestAddr, const void* expected, const void* newValue, u64 size)
{
    return GuardedCmpXchgRaw(CurrentRecovery(), guestAddr, expected, newValue, size);
}

u64 GuardedRepMovs(void* dst, const void* src, u32 count, u64 unit)
{
    if (unit != 1 && unit != 2 && unit != 4)
        return count;
    return GuardedRepMovsRaw(CurrentRecovery(), dst, src, count, unit);
}

u32 RdpmcBackdoor(u64 a, u64 b, u64 c, u64 d)
{
    return HwRdpmcBackdoor(a, b, c, d);
}

namespace {

enum SegLoadKind : u32 {
    SEG_LOAD_PLAIN,       // load only
    SEG_LOAD_NOTE_NULL,   // and note a null selector with RPL in the VCPU's mask
};

// Loads one guest selector through the VCPU's monitor tables. The load
// happens at CPL 0 with whatever RPL the guest chose, so the descriptor is
// given DPL 3 for the load; a descriptor that has no shadow is also made
// present just for the load.
void LoadGuestSeg(u32 vcpu, HwSegReg reg, u32 maskBit, u64 slot, SegLoadKind kind)
{
    DESCR_TAB_STATE* dts = g_apDescrTabState[vcpu];
    // The processor takes the low 16 bits; its 13-bit index stays inside
    // the 8192-entry tables and the mirror.
    u16 sel = (u16)slot;
    u32 index = sel >> 3;
    u32 ldt = (sel >> 2) & 1;
    u64* table = ldt ? dts->pCurMonTables->pLdt : dts->pCurMonTables->pGdt;
    u64* descr = &table[index];

    u64 dplBits = *descr & DESCR_DPL_MASK;
    *descr |= DESCR_DPL_MASK;
    if (dts->aShadow[index][ldt] == nullptr) {
        *descr |= DESCR_PRESENT;
        HwLoadSeg(reg, sel);
        *descr &= ~DESCR_PRESENT;
        *descr = (*descr & ~DESCR_DPL_MASK) | dplBits;
        return;
    }
    HwLoadSeg(reg, sel);
    *descr = (*descr & ~DESCR_DPL_MASK) | dplBits;
    if (kind == SEG_LOAD_NOTE_NULL && (sel & 0xFFFC) == 0 && (sel & 3) != 0)
        MonState.Vcpu[vcpu].uNullRplSegMask |= maskBit;
}

void LoadGuestSegs(u32 vcpu, const GuestSegFrame* frame, u64 mask, SegLoadKind kind)
{
    LoadGuestSeg(vcpu, HW_ES, 1u << 0, frame->uEs, kind);
    LoadGuestSeg(vcpu, HW_DS, 1u << 1, frame->uDs, kind);
    if (mask & LOAD_SEG_FS)
        LoadGuestSeg(vcpu, HW_FS, 1u << 2, frame->uFs, kind);
    if (mask & LOAD_SEG_GS)
        LoadGuestSeg(vcpu, HW_GS, 1u << 3, frame->uGs, kind);
}

} // namespace

void LoadGuestSegments(u32 vcpu, const GuestSegFrame* frame, u64 mask)
{
    LoadGuestSegs(vcpu, frame, mask, SEG_LOAD_NOTE_NULL);
}

void LoadGuestSegmentsPlain(u32 vcpu, const GuestSegFrame* frame, u64 mask)
{
    LoadGuestSegs(vcpu, frame, mask, SEG_LOAD_PLAIN);
}

void LoadGuestGs(u32 vcpu, const u64* selector)
{
    LoadGuestSeg(vcpu, HW_GS, 1u << 3, *selector, SEG_LOAD_PLAIN);
}

void LoadGdtAndSegments(const DescTableReg* gdtr, u16 ldtSelector)
{
    HwLoadGdt(gdtr);
    u16 ss = HwReadSeg(HW_SS);
    HwLoadSeg(HW_SS, ss);
    HwLoadSeg(HW_DS, ss);
    HwLoadSeg(HW_ES, ss);
    HwLoadSeg(HW_GS, MON_PER_VCPU_SELECTOR);
    HwLoadLdt(ldtSelector);
}

void LoadGdt(const DescTableReg* gdtr)
{
    HwLoadGdt(gdtr);
}

void LoadLdt(u16 selector)
{
    HwLoadLdt(selector);
}

} // namespace Mon
