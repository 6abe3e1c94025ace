// The guest code-pattern fast paths: a few fixed sequences with which a
// 64-bit guest kernel drives its local APIC are recognised by their bytes
// and carried out in one step, without decoding each instruction.
#include "Diag.h"
#include "Core/PhysMem/DirectMem.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonitorMisc.h"
#include "Core/MonitorState.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Paging/SystemFlags.h"
#include "Dc/DcInternal.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Emulation/Cpu-64/EmHostOps.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Dc\\DcFast"

namespace Mon {

namespace {

constexpr u32 FAST_MAX_PATTERN = 64;
constexpr u32 FAST_NOT_EMULATED = 0xFFFFFFFF;

constexpr u32 GPR_R8 = 8, GPR_R9 = 9, GPR_R10 = 10, GPR_R11 = 11;

constexpr u32 APIC_OFFSET_MASK = 0xFFF;
// The delivery-status bit clears as soon as the IPI is sent; a value the
// guest wrote could keep it set, so the poll gives up and the guest's own
// loop runs instead.
constexpr u32 ICR_BUSY_POLLS = 64;

u32 g_DcFastEnabled;

// --- what the handlers share ---------------------------------------------------------------

u32 ApicRead(u32 offset)
{
    u32 value = 0;
    APICReadWriteFunc(APIC_PAGE, offset & APIC_OFFSET_MASK, &value, 4, PHY_ACCESS_READ, nullptr);
    return value;
}

void ApicWrite(u32 offset, u32 value)
{
    APICReadWriteFunc(APIC_PAGE, offset & APIC_OFFSET_MASK, &value, 4, PHY_ACCESS_WRITE, nullptr);
}

u32 Gpr32(u32 vcpu, u32 n) { return (u32)GuestGprRead(vcpu, n); }
// A 32-bit result, zero-extended as in 64-bit code.
void SetGpr32(u32 vcpu, u32 n, u32 value) { GuestGprWrite(vcpu, n, value); }

bool PrintOn() { return g_DcPrintInstr != 0; }
u64 Rip(u32 vcpu) { return g_pRegsVTable->GetRip(vcpu); }

// RIP past length bytes, recorded first in the register cache.
void Advance(u32 vcpu, u32 length)
{
    const u64 rip = Rip(vcpu);
    RegCacheKeepRip(&MonState.Emulate.Cpu[vcpu], rip);
    const u64 next = GuestIn64BitCode(vcpu) ? rip + length : (rip & ~0xFFFFFFFFull) | (u32)(rip + length);
    g_pRegsVTable->SetRip(vcpu, next);
}

// The host's operation at a width, its arithmetic flags into the guest's.
u64 ArithWithFlags(u32 vcpu, u32 op, u32 size, u64 dst, u64 src)
{
    u64 flags;
    const u64 result = EmHostExec(op, size, dst, src, g_pRegsVTable->GetRflags(vcpu), &flags);
    SetGuestRflagsMasked(flags, EM_FLAGS_ARITH, vcpu);
    return result;
}

// TEST RCX, RDI; whether ZF came out set.
bool TestRcxRdi(u32 vcpu)
{
    ArithWithFlags(vcpu, EMH_AND, 8, GuestGprRead(vcpu, GPR_RCX), GuestGprRead(vcpu, GPR_RDI));
    return (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_ZF) != 0;
}

u32 MovIcr(u32 vcpu, const DcFastPattern* p, u32 reg, const char* name, const char* regName)
{
    const u32 value = Gpr32(vcpu, reg);
    ApicWrite(XAPIC_ICR_LOW, value);
    if (PrintOn())
        OutputToLog(0, "xx [%d] 0x%p@ %s %s %x", vcpu, (void*)Rip(vcpu), name, regName, value);
    Advance(vcpu, p->uLength);
    return 1;
}

// The APIC register at (RSI + RBX) AND 0xFFF into a register.
u32 MovRsiRbx(u32 vcpu, const DcFastPattern* p, u32 reg, const char* name, const char* regName)
{
    const u32 offset = (u32)(GuestGprRead(vcpu, GPR_RSI) + GuestGprRead(vcpu, GPR_RBX));
    SetGpr32(vcpu, reg, ApicRead(offset));
    if (PrintOn())
        OutputToLog(0, "xx [%d] 0x%p@ %s %s %llx", vcpu, (void*)Rip(vcpu), name, regName,
                    (unsigned long long)GuestGprRead(vcpu, reg));
    Advance(vcpu, p->uLength);
    return 1;
}

// The bytes at the current RIP, read as an instruction fetch at the CPL:
// the bytes not read.
u32 ReadCode(u32 vcpu, u8* bytes, u32 count)
{
    const u32 access = ACCESS_FETCH | (GetGuestCpl(vcpu) == 3 ? ACCESS_USER : 0);
    GuestFaultInfo fault = {};
    return DirectMemRead(Rip(vcpu), count, access, bytes, &fault);
}

bool Matches(const DcFastPattern* p, const u8* bytes) { return memcmp(p->pBytes, bytes, p->uLength) == 0; }

// --- the handlers ---------------------------------------------------------------------------

u32 func_w2k3_sp2_64_mov_ICR_edx(u32 vcpu, const DcFastPattern* p) { return MovIcr(vcpu, p, GPR_RDX, __func__, "EDX"); }
u32 func_w2k3_sp2_64_mov_ICR_eax(u32 vcpu, const DcFastPattern* p) { return MovIcr(vcpu, p, GPR_RAX, __func__, "EAX"); }
u32 func_w2k3_sp2_64_mov_ICR_ecx(u32 vcpu, const DcFastPattern* p) { return MovIcr(vcpu, p, GPR_RCX, __func__, "ECX"); }
u32 func_w2k3_sp2_64_mov_ICR_r8d(u32 vcpu, const DcFastPattern* p) { return MovIcr(vcpu, p, GPR_R8, __func__, "R8D"); }

// MOV EAX, [RDX*4 + window]: the offset stays within the APIC page, like
// the other reads through the window.
u32 func_w2k3_sp2_64_mov_eax_rdx4(u32 vcpu, const DcFastPattern* p)
{
    const u64 rdx = GuestGprRead(vcpu, GPR_RDX);
    SetGpr32(vcpu, GPR_RAX, ApicRead((u32)(rdx * 4)));
    if (PrintOn())
        OutputToLog(0, "xx [%d] 0x%p@ %s RAX %llx, RDX %llx", vcpu, (void*)Rip(vcpu), __func__,
                    (unsigned long long)GuestGprRead(vcpu, GPR_RAX), (unsigned long long)rdx);
    Advance(vcpu, p->uLength);
    return 1;
}

u32 func_w2k3_sp2_64_movd_EOI_0(u32 vcpu, const DcFastPattern* p)
{
    ApicWrite(XAPIC_EOI, 0);
    if (PrintOn())
        OutputToLog(0, "xx [%d] 0x%p@ %s EOI %x", vcpu, (void*)Rip(vcpu), __func__, 0u);
    Advance(vcpu, p->uLength);
    return 1;
}

// BT [ICR low], 12; JB back: waits for the delivery status to clear, for a
// bounded number of reads. Still busy, it declines and the instructions
// run one by one, so the guest's loop stays interruptible.
u32 func_w2k3_sp2_64_bt_d_ICR_0C(u32 vcpu, const DcFastPattern* p)
{
    u32 icr = 0;
    for (u32 i = 0; i < ICR_BUSY_POLLS; i++) {
        icr = ApicRead(XAPIC_ICR_LOW);
        if (!(icr & XAPIC_ICR_DELIVERY_PENDING))
            break;
    }
    if (icr & XAPIC_ICR_DELIVERY_PENDING)
        return 0;
    g_pRegsVTable->SetRflags(vcpu, g_pRegsVTable->GetRflags(vcpu) & ~RFLAGS_CF);
    if (PrintOn())
        OutputToLog(0, "xx [%d] 0x%p@ %s ICR %x", vcpu, (void*)Rip(vcpu), __func__, icr);
    Advance(vcpu, p->uLength);
    return 1;
}

// TEST RCX, RDI; JZ +15; BTS R8D, 19; MOV [ICR low], R8D; JMP +31;
// OR R8D, 0xC0000; MOV [ICR low], R8D -- each instruction's RIP in turn.
// Not taken, the guest is left at the JMP; taken, past the last MOV.
u32 func_w2k3_sp2_64_bt_d_ICR_0C_child1(u32 vcpu, const DcFastPattern*)
{
    constexpr u32 TEST_JZ = 5, BTS = 5, MOV = 8, OR = 7, JZ_SKIP = 15;
    const bool zero = TestRcxRdi(vcpu);
    Advance(vcpu, TEST_JZ);
    u32 r8d = Gpr32(vcpu, GPR_R8);
    if (!zero) {
        const u64 flags = g_pRegsVTable->GetRflags(vcpu) & ~RFLAGS_CF;
        g_pRegsVTable->SetRflags(vcpu, flags | (r8d & (1u << 19) ? RFLAGS_CF : 0));
        r8d |= 1u << 19;
        SetGpr32(vcpu, GPR_R8, r8d);
        Advance(vcpu, BTS);
    } else {
        Advance(vcpu, JZ_SKIP);
        r8d = (u32)ArithWithFlags(vcpu, EMH_OR, 4, r8d, 0xC0000);
        SetGpr32(vcpu, GPR_R8, r8d);
        Advance(vcpu, OR);
    }
    ApicWrite(XAPIC_ICR_LOW, r8d);
    if (PrintOn())
        OutputToLog(0, "xx [%d] 0x%p@ %s write ICR %x", vcpu, (void*)Rip(vcpu), __func__, r8d);
    Advance(vcpu, MOV);
    return 1;
}

u32 func_w2k3_sp2_64_bt_d_ICR_0C_child2(u32 vcpu, const DcFastPattern* p)
{
    const u32 high = Gpr32(vcpu, GPR_RAX), low = Gpr32(vcpu, GPR_RDX);
    ApicWrite(XAPIC_ICR_HIGH, high);
    ApicWrite(XAPIC_ICR_LOW, low);
    if (PrintOn())
        OutputToLog(0, "xx [%d] 0x%p@ %s write ICR LOW %x, HI %x", vcpu, (void*)Rip(vcpu), __func__, low, high);
    Advance(vcpu, p->uLength);
    return 1;
}

u32 func_w2k3_sp2_64_bt_d_ICR_0C_child3(u32 vcpu, const DcFastPattern* p)
{
    const bool zero = TestRcxRdi(vcpu);
    const u32 value = zero ? 0xC00E1 : 0x800E1;
    SetGpr32(vcpu, GPR_RCX, 0x800E1);
    SetGpr32(vcpu, GPR_RAX, value);
    ApicWrite(XAPIC_ICR_LOW, value);
    if (PrintOn())
        OutputToLog(0, "xx [%d] 0x%p@ %s Write ICR %x", vcpu, (void*)Rip(vcpu), __func__, value);
    Advance(vcpu, p->uLength);
    return 1;
}

u32 func_w2k3_sp2_64_mov_rcx_rsirbx(u32 vcpu, const DcFastPattern* p)
{
    return MovRsiRbx(vcpu, p, GPR_RCX, __func__, "RCX");
}
u32 func_w2k3_sp2_64_mov_r9d_rsirbx(u32 vcpu, const DcFastPattern* p)
{
    return MovRsiRbx(vcpu, p, GPR_R9, __func__, "R9D");
}
u32 func_w2k3_sp2_64_mov_r10d_rsirbx(u32 vcpu, const DcFastPattern* p)
{
    return MovRsiRbx(vcpu, p, GPR_R10, __func__, "R10D");
}
u32 func_w2k3_sp2_64_mov_r11d_rsirbx(u32 vcpu, const DcFastPattern* p)
{
    return MovRsiRbx(vcpu, p, GPR_R11, __func__, "R11D");
}

// --- the table: the guest's local-APIC window is at 0xFFFFFFFFFFFE0000 ------------------

constexpr u8 kMovIcrEdx[] = {0x89, 0x14, 0x25, 0x00, 0x03, 0xFE, 0xFF};
constexpr u8 kMovIcrEax[] = {0x89, 0x04, 0x25, 0x00, 0x03, 0xFE, 0xFF};
constexpr u8 kMovIcrEcx[] = {0x89, 0x0C, 0x25, 0x00, 0x03, 0xFE, 0xFF};
constexpr u8 kMovIcrR8d[] = {0x44, 0x89, 0x04, 0x25, 0x00, 0x03, 0xFE, 0xFF};
constexpr u8 kMovEaxRdx4[] = {0x8B, 0x04, 0x95, 0x00, 0x00, 0xFE, 0xFF};
constexpr u8 kMovEoi0[] = {0xC7, 0x04, 0x25, 0xB0, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x00};
constexpr u8 kBtIcr[] = {0x0F, 0xBA, 0x24, 0x25, 0x00, 0x03, 0xFE, 0xFF, 0x0C, 0x72, 0xF5};
constexpr u8 kBtChild1[] = {0x48, 0x85, 0xF9, 0x74, 0x0F, 0x41, 0x0F, 0xBA, 0xE8, 0x13, 0x44, 0x89,
                            0x04, 0x25, 0x00, 0x03, 0xFE, 0xFF, 0xEB, 0x1F, 0x41, 0x81, 0xC8, 0x00,
                            0x00, 0x0C, 0x00, 0x44, 0x89, 0x04, 0x25, 0x00, 0x03, 0xFE, 0xFF};
constexpr u8 kBtChild2[] = {0x89, 0x04, 0x25, 0x10, 0x03, 0xFE, 0xFF, 0x89, 0x14, 0x25, 0x00, 0x03, 0xFE, 0xFF};
constexpr u8 kBtChild3[] = {0x48, 0x85, 0xF9, 0xB8, 0xE1, 0x00, 0x0C, 0x00, 0xB9, 0xE1, 0x00, 0x08,
                            0x00, 0x0F, 0x45, 0xC1, 0x89, 0x04, 0x25, 0x00, 0x03, 0xFE, 0xFF};
constexpr u8 kMovEcxRsiRbx[] = {0x8B, 0x0C, 0x1E};
constexpr u8 kMovR9dRsiRbx[] = {0x44, 0x8B, 0x0C, 0x1E};
constexpr u8 kMovR10dRsiRbx[] = {0x44, 0x8B, 0x14, 0x1E};
constexpr u8 kMovR11dRsiRbx[] = {0x44, 0x8B, 0x1C, 0x1E};

#define FAST_PATTERN(bytes, handler, children) {sizeof bytes, handler, children, bytes, 0}

DcFastPattern g_MovIcrEdx = FAST_PATTERN(kMovIcrEdx, func_w2k3_sp2_64_mov_ICR_edx, nullptr);
DcFastPattern g_MovIcrEax = FAST_PATTERN(kMovIcrEax, func_w2k3_sp2_64_mov_ICR_eax, nullptr);
DcFastPattern g_MovIcrEcx = FAST_PATTERN(kMovIcrEcx, func_w2k3_sp2_64_mov_ICR_ecx, nullptr);
DcFastPattern g_MovIcrR8d = FAST_PATTERN(kMovIcrR8d, func_w2k3_sp2_64_mov_ICR_r8d, nullptr);
DcFastPattern g_MovEaxRdx4 = FAST_PATTERN(kMovEaxRdx4, func_w2k3_sp2_64_mov_eax_rdx4, nullptr);
DcFastPattern g_MovEoi0 = FAST_PATTERN(kMovEoi0, func_w2k3_sp2_64_movd_EOI_0, nullptr);
DcFastPattern g_BtChild1 = FAST_PATTERN(kBtChild1, func_w2k3_sp2_64_bt_d_ICR_0C_child1, nullptr);
DcFastPattern g_BtChild2 = FAST_PATTERN(kBtChild2, func_w2k3_sp2_64_bt_d_ICR_0C_child2, nullptr);
DcFastPattern g_BtChild3 = FAST_PATTERN(kBtChild3, func_w2k3_sp2_64_bt_d_ICR_0C_child3, nullptr);
DcFastPattern* const g_BtChildren[] = {&g_BtChild1, &g_BtChild2, &g_BtChild3, &g_MovIcrEdx, nullptr};
DcFastPattern g_BtIcr = FAST_PATTERN(kBtIcr, func_w2k3_sp2_64_bt_d_ICR_0C, g_BtChildren);
DcFastPattern g_MovEcxRsiRbx = FAST_PATTERN(kMovEcxRsiRbx, func_w2k3_sp2_64_mov_rcx_rsirbx, nullptr);
DcFastPattern g_MovR9dRsiRbx = FAST_PATTERN(kMovR9dRsiRbx, func_w2k3_sp2_64_mov_r9d_rsirbx, nullptr);
DcFastPattern g_MovR10dRsiRbx = FAST_PATTERN(kMovR10dRsiRbx, func_w2k3_sp2_64_mov_r10d_rsirbx, nullptr);
DcFastPattern g_MovR11dRsiRbx = FAST_PATTERN(kMovR11dRsiRbx, func_w2k3_sp2_64_mov_r11d_rsirbx, nullptr);

DcFastPattern* const g_Patterns64[] = {
    &g_MovIcrEdx, &g_MovIcrEax,    &g_MovIcrEcx,    &g_MovIcrR8d,     &g_MovEaxRdx4,    &g_MovEoi0,
    &g_BtIcr,     &g_MovEcxRsiRbx, &g_MovR9dRsiRbx, &g_MovR10dRsiRbx, &g_MovR11dRsiRbx, nullptr,
};
DcFastPattern* const g_PatternsEoi[] = {&g_MovEoi0, nullptr};

DcFastGroup g_DcFastGroups[] = {
    {g_Patterns64, DC_FLAG_FAST_PATH, 1, 0x808, 0},
    {g_PatternsEoi, DC_FLAG_FAST_PATH, 1, 0x807, 0},
    {nullptr, 0, 0, 0, 0},
};

// The longest of a list's patterns, their children's longest set on the way.
u32 LongestOf(DcFastPattern* const* list)
{
    u32 longest = 0;
    for (; *list; list++) {
        DcFastPattern* p = *list;
        if (p->uLength > FAST_MAX_PATTERN)
            MON_ABORT("PANIC@62.1");
        if (p->ppChildren)
            p->uLongestChild = LongestOf(p->ppChildren);
        if (p->uLength > longest)
            longest = p->uLength;
    }
    return longest;
}

} // namespace

void DcFastDecodeInit()
{
    g_DcFastEnabled = SystemFlagGetU32("kernel.fast_emu", 1);
    bool any = false;
    for (DcFastGroup* g = g_DcFastGroups; g->ppPatterns; g++) {
        g->uLongest = LongestOf(g->ppPatterns);
        if (g->uOsType == 0 || g->uOsType == (u32)MonState.Param.iOsType)
            any = true;
    }
    if (!any)
        g_DcFastEnabled = 0;
}

u32 DcFastMatchChildren(u32 vcpu, u32 count, DcFastPattern* const* children)
{
    u8 bytes[FAST_MAX_PATTERN];
    if (const u32 left = ReadCode(vcpu, bytes, count))
        return left;
    for (; *children; children++) {
        const DcFastPattern* p = *children;
        if (!Matches(p, bytes))
            continue;
        const u32 result = p->pfnHandler(vcpu, p);
        if (result && p->ppChildren)
            return DcFastMatchChildren(vcpu, p->uLongestChild, p->ppChildren);
        return result;
    }
    return 0;
}

u32 DcFastEmulate(u32 vcpu, u64 address, u32 source, u32 flags)
{
    if (!g_DcFastEnabled || source != DC_FETCH_GUEST)
        return FAST_NOT_EMULATED;
    g_DcContext[vcpu].uFlags = flags;
    if (!(flags & DC_FLAG_FAST_PATH))
        return FAST_NOT_EMULATED;
    const u64 start = Rip(vcpu);
    if (start != address)
        return FAST_NOT_EMULATED;
    const u32 longMode = GuestIn64BitCode(vcpu) ? 1 : 0;

    for (const DcFastGroup* g = g_DcFastGroups; g->ppPatterns; g++) {
        if (g->uFlagMask && !(g->uFlagMask & flags & DC_FLAG_FAST_PATH))
            continue;
        if (g->uLongMode != longMode || (g->uOsType && g->uOsType != (u32)MonState.Param.iOsType))
            continue;
        u8 bytes[FAST_MAX_PATTERN];
        if (ReadCode(vcpu, bytes, g->uLongest))
            continue;
        for (DcFastPattern* const* list = g->ppPatterns; *list; list++) {
            const DcFastPattern* p = *list;
            if (!Matches(p, bytes))
                continue;
            if (p->pfnHandler(vcpu, p) && p->ppChildren)
                DcFastMatchChildren(vcpu, p->uLongestChild, p->ppChildren);
            break;
        }
    }
    if (Rip(vcpu) == start)
        return FAST_NOT_EMULATED;
    // The instructions are complete: nothing of theirs is to be restored.
    MonState.Emulate.Cpu[vcpu].RegCache.uFlags = 0;
    return 0;
}

} // namespace Mon
