// The hardware task switch. The checks that need nothing of the new task,
// and probes of every write the switch makes, come before any change;
// faults of the new task's LDT and segments are raised with the new task's
// registers, TR and CR3 in place, while RIP, RSP, CS and SS return to their
// values from before through the register cache, as on the processor.
#include "Emulation/Cpu-64/TaskSwitch.h"
#include "Emulation/Cpu-64/DataBp.h"
#include "Diag.h"
#include "Core/PhysMem/DirectMem.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Emulation/Cpu-64/ControlOps.h"
#include "Core/DescrTab/DescrTab.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/EmHandlers.h"
#include "Emulation/Cpu-64/SegmentOps.h"

namespace Mon {

namespace {

// Performs a hardware task switch for a jump, call or return through a TSS. SwitchTask validates
// the new TSS and reads it whole into a TaskImage, probes the writes to come, and then saves the
// old task, updates the busy bits and back link, and loads TR, CR3 and the registers from the
// image. LDTR and the segment registers come last, because their descriptors are read through the
// new task's address space and LDT. The order of these steps decides which task a fault is charged
// to, so it must be kept.
constexpr u32 TSS16_SIZE = 0x2C;
constexpr u32 TSS32_SIZE = 0x68;
constexpr u32 TSS_BUSY_BIT = 1u << 9;           // in the descriptor's high dword
// The EFLAGS bits taken from the new TSS. VIF and VIP (bits 19 and 20) and the reserved bits are
// outside the mask and keep the guest's current values.
constexpr u64 TSS_NEW_RFLAGS_MASK = 0x277FD5;
// L0 to L3 (bits 0, 2, 4 and 6) and LE (bit 8); the global enables survive a task switch.
constexpr u64 DR7_LOCAL_ENABLES = 0x155;

// The 32-bit TSS's image of one task; a 16-bit TSS fills it widened.
struct TaskImage {
    u32 uEip;
    u32 uEflags;
    u32 aGpr[8];        // EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI
    u16 aSel[6];        // by SegRegIndex
    u16 uLdt;
    // Stays 0 for a 16-bit TSS or with paging off; SwitchTask does not load it in either case.
    u32 uCr3;
    // The T bit of a 32-bit TSS; it stays 0 for a 16-bit one.
    u32 bTrap;
};

// TSS segment-register order: ES, CS, SS, DS, FS, GS, as SegRegIndex.
constexpr u32 kTssSegOrder[6] = {SEG_ES, SEG_CS, SEG_SS, SEG_DS, SEG_FS, SEG_GS};

inline u16 Word(const u8* p) { return (u16)(p[0] | p[1] << 8); }
inline u32 Dword(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// Copies the TSS in one read and then decodes it, so a fault can come only from that read, before
// t is filled. The caller has already checked that the limit covers the size read.
void ReadTaskImage(u64 base, bool is32, bool paging, TaskImage* t)
{
    u8 b[TSS32_SIZE] = {};
    DirectMemRead(base, is32 ? TSS32_SIZE : TSS16_SIZE, 0, b, nullptr);
    *t = {};
    if (is32) {
        t->uCr3 = paging ? Dword(b + 0x1C) : 0;
        t->uEip = Dword(b + 0x20);
        t->uEflags = Dword(b + 0x24);
        for (u32 i = 0; i < 8; i++)
            t->aGpr[i] = Dword(b + 0x28 + 4 * i);
        for (u32 i = 0; i < 6; i++)
            t->aSel[kTssSegOrder[i]] = Word(b + 0x48 + 4 * i);
        t->uLdt = Word(b + 0x60);
        t->bTrap = b[0x64] & 1;
        return;
    }
    t->uEip = Word(b + 0x0E);
    t->uEflags = Word(b + 0x10);
    // The upper halves are filled with ones: AX 0x1234 in the TSS becomes EAX 0xFFFF1234.
    for (u32 i = 0; i < 8; i++)
        t->aGpr[i] = 0xFFFF0000u | Word(b + 0x12 + 2 * i);
    // A 16-bit TSS has only ES, CS, SS and DS; FS and GS stay 0 and are later loaded as null
    // selectors.
    for (u32 i = 0; i < 4; i++)
        t->aSel[kTssSegOrder[i]] = Word(b + 0x22 + 2 * i);
    t->uLdt = Word(b + 0x2A);
}

// Builds sixteen dwords in TSS order: EIP, EFLAGS, eight registers, six selectors. A 32-bit TSS
// takes all 0x40 bytes at 0x20; a 16-bit one takes the first fourteen as words, 0x1C bytes at
// 0x0E, which drops FS and GS. The probes in SwitchTask use the same offsets and sizes and must
// change with these. CR3 and the LDT selector are not written.
void SaveCurrentTask(u32 vcpu, u64 base, bool is32, u64 rflags)
{
    const RegsVTable* r = g_pRegsVTable;
    const u16* sels = MonStateShare[vcpu].aSegRegSels;
    u32 v[16];
    v[0] = (u32)r->GetRip(vcpu);
    v[1] = (u32)rflags;
    for (u32 i = 0; i < 8; i++)
        v[2 + i] = (u32)GuestGprRead(vcpu, i);
    for (u32 i = 0; i < 6; i++)
        v[10 + i] = sels[kTssSegOrder[i]];
    if (is32) {
        DirectMemWrite(base + 0x20, sizeof v, ACCESS_WRITE, v, nullptr);
        return;
    }
    u16 w[14];
    for (u32 i = 0; i < 14; i++)
        w[i] = (u16)v[i];
    DirectMemWrite(base + 0x0E, sizeof w, ACCESS_WRITE, w, nullptr);
}

// Linear address of the high dword, which holds the busy bit: selector 0x2B gives GDT base + 0x28
// + 4. It looks only in the GDT, so selectors with TI set must be refused beforehand.
u64 TssDescriptorHigh(u32 vcpu, u16 selector) { return g_pRegsVTable->GetGdtrBase(vcpu) + (selector & 0xFFF8) + 4; }

// Reads and writes back the same bytes, so that a write the switch makes
// later faults here, before anything has changed.
void ProbeWrite(u64 linear, u32 size)
{
    // Bounds the size a caller may probe.
    u8 b[TSS32_SIZE];
    DirectMemRead(linear, size, 0, b, nullptr);
    DirectMemWrite(linear, size, ACCESS_WRITE, b, nullptr);
}

void SetTssBusy(u32 vcpu, u16 selector, bool busy)
{
    const u64 at = TssDescriptorHigh(vcpu, selector);
    u32 high = 0;
    DirectMemRead(at, 4, 0, &high, nullptr);
    high = busy ? high | TSS_BUSY_BIT : high & ~TSS_BUSY_BIT;
    DirectMemWrite(at, 4, ACCESS_WRITE, &high, nullptr);
}

MON_NORETURN void RefuseTss(const char* text, u16 selector, u32 vector)
{
    // The error code below is the selector without its RPL bits; TI stays in.
    if (LogLevelOn(1))
        (OutputToLog)(1, text);
    RaiseException(vector, selector & 0xFFFC);
}

void LoadTaskSegments(u32 vcpu, const TaskImage& t)
{
    // Virtual-8086 segments have no descriptors to check, so the selectors are simply set. The
    // caller has already loaded the flags with VM set.
    if (t.uEflags & RFLAGS_VM) {
        static const u32 kV86Order[] = {SEG_CS, SEG_SS, SEG_DS, SEG_ES, SEG_FS, SEG_GS};
        RegCacheLoadCs(&MonState.Emulate.Cpu[vcpu].RegCache, vcpu);
        RegCacheLoadSs(&MonState.Emulate.Cpu[vcpu].RegCache, vcpu);
        for (u32 seg : kV86Order)
            SetSegReg(seg, t.aSel[seg]);
        return;
    }
    const u16 cs = t.aSel[SEG_CS];
    DESCRIPTOR_INFO d = {};
    CheckDescriptor(23, cs, &d, DCF_FETCH | DCF_NOT_NULL | DCF_CODE | DCF_RETURN_PRIV, cs & 3, VEC_TS, VEC_NP);
    LoadCsDescriptor(cs, &d, DescrDpl(d.Descr64[0]));
    // The RPL of the new CS is the new task's privilege level, against which SS and the data
    // segments are checked.
    const u32 level = cs & 3;
    const u16 ss = t.aSel[SEG_SS];
    d = {};
    // SS must match that level in both RPL and DPL. A stack segment that is not present gives #SS,
    // where the other segments give #NP.
    CheckDescriptor(24, ss, &d,
                    DCF_FETCH | DCF_NOT_NULL | DCF_DPL_EQ_RPL | DCF_DPL_EQ_LEVEL | DCF_WRITABLE_DATA, level, VEC_TS,
                    VEC_SS);
    LoadSsDescriptor(ss, &d, DescrDpl(d.Descr64[0]));
    static const struct {
        u32 uSeg;
        u32 uSite;
    } kData[] = {{SEG_DS, 25}, {SEG_ES, 26}, {SEG_FS, 27}, {SEG_GS, 28}};
    for (const auto& k : kData) {
        const u16 sel = t.aSel[k.uSeg];
        // A null selector (0 to 3) is legal in the data segment registers, unlike in CS and SS.
        if (!(sel & 0xFFFC)) {
            InstallNullSegReg(k.uSeg, sel);
            continue;
        }
        d = {};
        CheckDescriptor(k.uSite, sel, &d,
                        DCF_FETCH | DCF_NOT_NULL | DCF_DATA_OR_READABLE_CODE | DCF_DPL_GE_LEVEL | DCF_DPL_GE_RPL,
                        level, VEC_TS, VEC_NP);
        CommitSegReg(k.uSeg, sel, &d);
    }
}

} // namespace

void SwitchTask(u16 selector, const DESCRIPTOR_INFO* d, u32 kind)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    const u64 cr0 = r->GetCr0(vcpu);
    if (!d->bValid)
        RefuseTss("[SwitchTask]\t\tTSS descriptor not valid!", selector, VEC_TS);
    if (!(d->Descr64[0] & DESCR_PRESENT))
        RefuseTss("[SwitchTask]\t\tTSS descriptor not present!", selector, VEC_NP);
    for (u32 seg = 0; seg < SEG_COUNT; seg++)
        SegCacheGet(vcpu, seg);
    u64 rflags = r->GetRflags(vcpu);
    const u64 curBase = r->GetTrBase(vcpu);
    // System types 9 and 11 are 32-bit TSSs, 1 and 3 are 16-bit ones.
    const bool is32 = DescrType(d->Descr64[0]) >= 8;
    const u32 smallest = is32 ? TSS32_SIZE : TSS16_SIZE;
    // A TSS must be in the GDT and hold the full image: a 32-bit one with limit 0x66 has 0x67
    // bytes, under 0x68, and gives #TS.
    if ((selector & 4) || d->uLimitInBytes + 1 < smallest) {
        if (LogLevelOn(1))
            OutputToLog(1, "[SwitchTask]\t\tTSS descriptor valid %u, TI %hu, limit %u < %u", d->bValid,
                        (u16)((selector >> 2) & 1), (u32)d->uLimitInBytes + 1, smallest);
        RaiseException(VEC_TS, selector & 0xFFFC);
    }
    const u64 newBase = (u32)d->uBase;
    TaskImage t;
    ReadTaskImage(newBase, is32, (cr0 & CR0_PG) != 0, &t);

    // Every memory write of the switch is probed before the first one: a
    // fault in saving the old task leaves both descriptors and both TSSs
    // as they were.
    const u16 tr = (u16)r->GetTrSel(vcpu);
    const bool cur32 = ((r->GetTrAttr(vcpu) >> 40) & 0xF) >= 8;
    // A call leaves the old task busy, since it is now nested under the new one; a jump or return
    // frees it.
    const bool freeOld = kind == TASK_SWITCH_JUMP || kind == TASK_SWITCH_RETURN;
    if (cur32)
        ProbeWrite(curBase + 0x20, 0x40);
    else
        ProbeWrite(curBase + 0x0E, 0x1C);
    if (kind == TASK_SWITCH_CALL)
        ProbeWrite(newBase, 2);
    if (freeOld)
        ProbeWrite(TssDescriptorHigh(vcpu, tr), 4);
    if (kind != TASK_SWITCH_RETURN)
        ProbeWrite(TssDescriptorHigh(vcpu, selector), 4);

    if (freeOld)
        SetTssBusy(vcpu, tr, false);
    // Changes only the flags about to be saved: the task being left by a return is no longer
    // nested.
    if (kind == TASK_SWITCH_RETURN)
        rflags &= ~RFLAGS_NT;
    SaveCurrentTask(vcpu, curBase, cur32, rflags);
    r->SetDr7(vcpu, r->GetDr7(vcpu) & ~DR7_LOCAL_ENABLES);
    Dr7ClearLocalEnables();
    // The back link and NT let a later IRET in the new task find its way back. NT goes into the
    // image because the flags are loaded from there further down.
    if (kind == TASK_SWITCH_CALL) {
        DirectMemWrite(newBase, 2, ACCESS_WRITE, &tr, nullptr);
        t.uEflags |= (u32)RFLAGS_NT;
    }
    if (kind != TASK_SWITCH_RETURN)
        SetTssBusy(vcpu, selector, true);
    // With TS set, the new task's first FPU use raises #NM, so the guest can switch FPU state
    // lazily.
    SetGuestCr0(vcpu, cr0 | CR0_TS);

    // d was read before the busy bit was set in memory, so the bit is added here for TR's
    // attributes.
    const u64 busyRaw = d->Descr64[0] | (u64)TSS_BUSY_BIT << 32;
    r->SetTrSel(vcpu, selector);
    r->SetTrLimit(vcpu, d->uLimitInBytes);
    r->SetTrBase(vcpu, newBase);
    r->SetTrAttr(vcpu, busyRaw, d->bValid);
    // CR3 has to change before LDTR and the segments load, since their descriptors belong to the
    // new address space.
    if (is32 && (cr0 & CR0_PG))
        SetGuestCr3(t.uCr3, vcpu);

    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    RegCacheLoadRip(&cpu->RegCache, vcpu);
    r->SetRip(vcpu, (r->GetRip(vcpu) & ~0xFFFFFFFFull) | t.uEip);
    SetGuestRflagsMasked(t.uEflags, TSS_NEW_RFLAGS_MASK, vcpu);
    for (u32 i = 0; i < 8; i++) {
        // RSP is written after the loop, once its old value is in the register cache.
        if (i == GPR_RSP)
            continue;
        u64* slot = GuestGprSlot(vcpu, i);
        *slot = (*slot & ~0xFFFFFFFFull) | t.aGpr[i];
    }
    RegCacheLoadRsp(&cpu->RegCache, vcpu);
    r->SetRsp(vcpu, (r->GetRsp(vcpu) & ~0xFFFFFFFFull) | t.aGpr[GPR_RSP]);

    // The LDT comes before the segments because selectors with TI set refer to it.
    LoadLdtr(t.uLdt, VEC_TS, VEC_TS);
    LoadTaskSegments(vcpu, t);
    // Posted only after every load has succeeded; a fault in the segments above leaves the request
    // unset.
    if (t.bTrap)
        SetVcpuRequest(vcpu, VCPU_REQ_TASK_SWITCH);
}

} // namespace Mon
