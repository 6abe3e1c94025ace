// Instructions the guest processor stopped in front of (GuestInsn.h).
#include "ArchBits.h"
#include "GuestInsn.h"

#include <cstring>

#include "Cpuid.h"
#include "Ports.h"

namespace Plat {

namespace {

// Bits 13 (L) and 14 (D/B) of a code segment's access rights tell 64-bit, 32-bit and 16-bit code
// apart; GuestSysenterCarryOut also builds its CS from them.
constexpr u32 AR_L = 0x2000, AR_DB = 0x4000;

bool IsPrefix(u8 b)
{
    // Operand size, address size, REPNE, REP, the six segment overrides and LOCK. REX is matched
    // apart, because its low four bits carry data.
    return b == 0x66 || b == 0x67 || b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x3E || b == 0x26 || b == 0x36 ||
           b == 0x64 || b == 0x65 || b == 0xF0;
}

// The index of the first byte after the legacy and REX prefixes.
u32 OpcodeIndex(const GuestStop& st, u8* rex)
{
    u32 i = 0;
    *rex = 0;
    // The walk is bounded by st.length, so bytes that are all prefixes give st.length itself. For
    // 48 0F 22 D8 it stops at index 1 with *rex 0x48.
    while (i < st.length && (IsPrefix(st.bytes[i]) || (st.bytes[i] & 0xF0) == 0x40)) {
        if ((st.bytes[i] & 0xF0) == 0x40)
            *rex = st.bytes[i];
        i++;
    }
    return i;
}

// Looks only at the bytes before the opcode: a ModRM or immediate byte that happens to be 0x66 or
// 0xF3 must not count as a prefix.
bool HasPrefix(const GuestStop& st, u8 prefix)
{
    u8 rex;
    const u32 end = OpcodeIndex(st, &rex);
    for (u32 i = 0; i < end; i++)
        if (st.bytes[i] == prefix)
            return true;
    return false;
}

bool Code32(const GuestCpuState& s) { return (s.seg[GSEG_CS].accessRights & AR_DB) != 0; }

} // namespace

bool GuestCode64(const GuestCpuState& s) { return (s.efer & EFER_LMA) && (s.seg[GSEG_CS].accessRights & AR_L); }

void GuestSkip(GuestCpuState* s, const GuestStop& st)
{
    s->rip += st.length;
    // In 16-bit code RIP 0xFFFF and a two-byte instruction give 0x0001; 32-bit code wraps at 4 GB
    // in the same way.
    if (!GuestCode64(*s))
        s->rip = Code32(*s) ? static_cast<u32>(s->rip) : static_cast<u16>(s->rip);
    s->stiShadow = s->movSsShadow = false;
}

u8 GuestModRm(const GuestStop& st, u8* rex)
{
    const u32 i = OpcodeIndex(st, rex);
    // The two opcode bytes come first, hence i + 2. An instruction too short for a ModRM byte
    // gives 0, which decodes as register 0 in both fields.
    return i + 2 < st.length ? st.bytes[i + 2] : 0;
}

GuestMovCr GuestMovCrDecode(const GuestStop& st)
{
    u8 rex;
    const u8 modrm = GuestModRm(st, &rex);
    // The reg field names the control register and rm the general one; REX.R and REX.B add 8. 0F
    // 22 D8 gives CR3 and RAX, 44 0F 20 C0 gives CR8 and RAX.
    return {static_cast<u32>(((modrm >> 3) & 7) | ((rex & 4) ? 8 : 0)), static_cast<u32>((modrm & 7) | ((rex & 1) ? 8 : 0))};
}

// RIP is moved only on the path that returns true, so GuestSkip belongs after false and would skip
// a second instruction after true. Other register numbers change nothing.
bool GuestControlWrite(GuestCpuState* s, u32 cr, u64 value)
{
    switch (cr) {
    case 0: {
        const u64 old = s->cr0;
        // Into or out of protected mode: the segments keep their hidden
        // state, which no loader could give them.
        if (((old ^ value) & CR0_PE) && !(s->efer & EFER_LME) && GuestCpuMoveToCr0(value)) {
            GuestCpuSave(s);
            return true;
        }
        // Also reached when GuestCpuMoveToCr0 declines. The old value is kept because LMA comes on
        // only as PG goes from 0 to 1 with LME set, while it goes off whenever PG ends up 0.
        s->cr0 = value;
        if (!(old & CR0_PG) && (value & CR0_PG) && (s->efer & EFER_LME))
            s->efer |= EFER_LMA;
        else if (!(value & CR0_PG))
            s->efer &= ~EFER_LMA;
        break;
    }
    case 2: s->cr2 = value; break;
    case 3:
        s->cr3 = value;
        GuestCpuFlushTlb(false);
        break;
    case 4: s->cr4 = value; break;
    default: break;
    }
    return false;
}

GuestIo GuestIoDecode(const GuestCpuState& s, const GuestStop& st)
{
    u8 rex;
    const u8 op = st.bytes[OpcodeIndex(st, &rex)];
    const bool code64 = GuestCode64(s);
    // 64-bit code runs with D clear yet has 32-bit operands by default, so it has to be counted as
    // wide explicitly.
    const bool wide = code64 || Code32(s);
    GuestIo io{};
    io.immediate = op == 0xE4 || op == 0xE5 || op == 0xE6 || op == 0xE7;
    io.in = st.insn == GuestInsn::In || st.insn == GuestInsn::Ins;
    io.string = st.insn == GuestInsn::Ins || st.insn == GuestInsn::Outs;
    io.rep = HasPrefix(st, 0xF3) || HasPrefix(st, 0xF2);
    // Even opcodes move one byte; odd ones take the default size, which 0x66 flips. In 32-bit code
    // E5 60 reads 4 bytes from port 0x60 and 66 E5 60 reads 2.
    io.size = (op & 1) ? (wide != HasPrefix(st, 0x66) ? 4 : 2) : 1;
    // The immediate port is the instruction's last byte, so this relies on st.length being exact.
    io.port = io.immediate ? st.bytes[st.length - 1] : static_cast<u16>(s.gpr[GPR_RDX]);
    const bool addr67 = HasPrefix(st, 0x67);
    io.addressSize = code64 ? (addr67 ? 4 : 8) : (wide != addr67 ? 4 : 2);
    // The order must follow the segment numbers, since the index found becomes io.segment: 0x26
    // gives 0 (ES), 0x65 gives 5 (GS).
    static const u8 kSegPrefix[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65};
    io.segment = GSEG_DS;
    for (u32 i = 0; i < 6; i++)
        if (HasPrefix(st, kSegPrefix[i]))
            io.segment = i;
    return io;
}

void GuestIoCarryOut(GuestCpuState* s, const GuestIo& io)
{
    const u64 mask = io.size == 4 ? 0xFFFFFFFFull : io.size == 2 ? 0xFFFF : 0xFF;
    if (io.in) {
        const u64 v = PortBusRead(io.port, io.size) & mask;
        // A 4-byte IN clears the upper half of RAX, narrower ones keep the rest: RAX 0x11223344
        // and a byte 0xAB give 0x112233AB.
        s->gpr[GPR_RAX] = io.size == 4 ? v : (s->gpr[GPR_RAX] & ~mask) | v;
    } else {
        PortBusWrite(io.port, io.size, static_cast<u32>(s->gpr[GPR_RAX] & mask));
    }
}

u64 GuestInvlpgAddress(const GuestCpuState& s, const GuestStop& st)
{
    u8 rex;
    const u8 modrm = GuestModRm(st, &rex);
    // Past the two opcode bytes and ModRM, at the SIB byte or the displacement if there is one.
    const u8* p = st.bytes + OpcodeIndex(st, &rex) + 3;
    const u32 mod = modrm >> 6, rm = modrm & 7;
    const bool wide = GuestCode64(s);
    const auto gpr = [&](u32 n) { return s.gpr[n & 15]; };
    u64 ea = 0;
    u32 base = rm | ((rex & 1) ? 8 : 0);
    bool noBase = false;
    // An rm of 4 means a SIB byte follows. Index 4 means no index, tested with REX.X included so
    // that R12 still works as one; base 5 with mod 0 means a displacement instead of a base,
    // tested without REX.B so that R13 is covered too.
    if (rm == 4) {
        const u8 sib = *p++;
        const u32 index = ((sib >> 3) & 7) | ((rex & 2) ? 8 : 0);
        if (index != 4)
            ea += gpr(index) << (sib >> 6);
        base = (sib & 7) | ((rex & 1) ? 8 : 0);
        noBase = (sib & 7) == 5 && mod == 0;
    } else if (rm == 5 && mod == 0) {
        int32_t disp;
        std::memcpy(&disp, p, 4);
        // In 64-bit code this form counts from the next instruction: RIP 0x1000, length 7 and
        // displacement 0x10 give 0x1017.
        return wide ? s.rip + st.length + static_cast<u64>(static_cast<int64_t>(disp)) : static_cast<u32>(disp);
    }
    if (!noBase)
        ea += gpr(base);
    if (mod == 1) {
        ea += static_cast<u64>(static_cast<int64_t>(static_cast<int8_t>(*p)));
    } else if (mod == 2 || noBase) {
        int32_t disp;
        std::memcpy(&disp, p, 4);
        ea += static_cast<u64>(static_cast<int64_t>(disp));
    }
    return wide ? ea : static_cast<u32>(ea + s.seg[GSEG_DS].base);
}

void GuestMsrCarryOut(GuestCpuState* s, bool write)
{
    const u32 msr = static_cast<u32>(s->gpr[GPR_RCX]);
    const u64 value = (s->gpr[GPR_RDX] << 32) | static_cast<u32>(s->gpr[GPR_RAX]);
    if (msr == MSR_FS_BASE || msr == MSR_GS_BASE || msr == MSR_EFER) {
        // A reference into the guest state, so these three MSRs never reach ReadMsr or WriteMsr
        // below.
        u64& held = msr == MSR_EFER ? s->efer : s->seg[msr == MSR_FS_BASE ? GSEG_FS : GSEG_GS].base;
        // LMA is the processor's to change.
        if (write)
            held = msr == MSR_EFER ? (value & ~EFER_LMA) | (held & EFER_LMA) : value;
        else {
            s->gpr[GPR_RAX] = static_cast<u32>(held);
            s->gpr[GPR_RDX] = held >> 32;
        }
        return;
    }
    if (write) {
        WriteMsr(msr, value);
    } else {
        const u64 v = ReadMsr(msr);
        s->gpr[GPR_RAX] = static_cast<u32>(v);
        s->gpr[GPR_RDX] = v >> 32;
    }
}

// Each fault is returned before s is changed, so the caller can raise it at the instruction
// itself. On success RIP is already the target and GuestSkip must not follow.
u32 GuestSystemCallCarryOut(GuestCpuState* s, const GuestStop& st, bool sysret)
{
    constexpr u32 GPR_R11 = 11;
    // Legacy and compatibility mode: Intel's #UD (the profiles' SYSCALL
    // bits are those of long mode).
    if (!(s->efer & EFER_SCE) || !GuestCode64(*s))
        return 6;
    const u64 star = ReadMsr(0xC0000081);
    if (!sysret) {
        // The return address and flags have to be saved before RIP and RFLAGS are overwritten
        // below.
        s->gpr[GPR_RCX] = s->rip + st.length;
        s->gpr[GPR_R11] = s->rflags & ~RFLAGS_RF;
        s->rflags = (s->rflags & ~(ReadMsr(0xC0000084) | RFLAGS_RF)) | 2;
        s->rip = ReadMsr(0xC0000082);
        const u16 cs = static_cast<u16>(star >> 32) & 0xFFFC;
        s->seg[GSEG_CS] = {cs, 0, 0xFFFFFFFF, 0xA09B};
        s->seg[GSEG_SS] = {static_cast<u16>(cs + 8), 0, 0xFFFFFFFF, 0xC093};
    } else {
        // The DPL of SS serves as the CPL here.
        if ((s->seg[GSEG_SS].accessRights >> 5) & 3)
            return 13;
        u8 rex;
        OpcodeIndex(st, &rex);
        const bool to64 = (rex & 8) != 0;
        const u64 rcx = s->gpr[GPR_RCX];
        // Shifting up and back copies bit 47 into the top 16 bits. 0x0000800000000000 turns into
        // 0xFFFF800000000000, differs from RCX and faults as non-canonical.
        if (to64 && static_cast<u64>(static_cast<int64_t>(rcx << 16) >> 16) != rcx)
            return 13;
        s->rip = to64 ? rcx : static_cast<u32>(rcx);
        // The mask drops RF and VM along with reserved bits; bit 1 is fixed at one, so it is put
        // back.
        s->rflags = (s->gpr[GPR_R11] & 0x3C7FD7) | 2;
        const u16 base = static_cast<u16>(star >> 48);
        // With 0x23 in the top 16 bits of STAR, a 64-bit return loads CS 0x33 and a 32-bit one CS
        // 0x23; SS is 0x2B for both.
        s->seg[GSEG_CS] = {static_cast<u16>((to64 ? base + 16 : base) | 3), 0, 0xFFFFFFFF, to64 ? 0xA0FBu : 0xC0FBu};
        s->seg[GSEG_SS] = {static_cast<u16>((base + 8) | 3), 0, 0xFFFFFFFF, 0xC0F3};
    }
    s->stiShadow = s->movSsShadow = false;
    return 0;
}

u32 GuestSysenterCarryOut(GuestCpuState* s, const GuestStop& st, bool sysexit)
{
    constexpr u32 MSR_SYSENTER_CS = 0x174, MSR_SYSENTER_ESP = 0x175, MSR_SYSENTER_EIP = 0x176;
    constexpr u32 AR_CODE0 = 0x809B, AR_DATA0 = 0xC093, AR_DPL3 = 0x60;
    const bool longMode = (s->efer & EFER_LMA) != 0;
    // AMD has neither in long mode, compatibility mode included.
    if (longMode && CpuidVendorIsAmd())
        return 6;
    const u16 cs = static_cast<u16>(ReadMsr(MSR_SYSENTER_CS)) & 0xFFFC;
    // The RPL bits were masked off above, so a SYSENTER_CS of 1 to 3 counts as null too.
    if (!(s->cr0 & 1) || !cs)
        return 13;
    if (!sysexit) {
        s->rflags &= ~(RFLAGS_IF | RFLAGS_VM | RFLAGS_RF);
        const u64 esp = ReadMsr(MSR_SYSENTER_ESP), eip = ReadMsr(MSR_SYSENTER_EIP);
        s->gpr[GPR_RSP] = longMode ? esp : static_cast<u32>(esp);
        s->rip = longMode ? eip : static_cast<u32>(eip);
        // SYSENTER_CS 0x10 gives CS 0x10 and SS 0x18, with rights 0xA09B for CS in long mode and
        // 0xC09B otherwise.
        s->seg[GSEG_CS] = {cs, 0, 0xFFFFFFFF, AR_CODE0 | (longMode ? AR_L : AR_DB)};
        s->seg[GSEG_SS] = {static_cast<u16>(cs + 8), 0, 0xFFFFFFFF, AR_DATA0};
    } else {
        if ((s->seg[GSEG_CS].accessRights >> 5) & 3)
            return 13;
        u8 rex;
        OpcodeIndex(st, &rex);
        const bool to64 = (rex & 8) != 0;
        const u64 rcx = s->gpr[GPR_RCX], rdx = s->gpr[GPR_RDX];
        if (to64 && (static_cast<u64>(static_cast<int64_t>(rcx << 16) >> 16) != rcx ||
                     static_cast<u64>(static_cast<int64_t>(rdx << 16) >> 16) != rdx))
            return 13;
        // RCX carries the stack pointer and RDX the instruction pointer, unlike SYSRET, which
        // takes RIP from RCX.
        s->gpr[GPR_RSP] = to64 ? rcx : static_cast<u32>(rcx);
        s->rip = to64 ? rdx : static_cast<u32>(rdx);
        // SYSENTER_CS 0x10 gives CS 0x23 and SS 0x2B, or CS 0x33 and SS 0x3B for a 64-bit return.
        s->seg[GSEG_CS] = {static_cast<u16>((cs + (to64 ? 32 : 16)) | 3), 0, 0xFFFFFFFF,
                           AR_CODE0 | AR_DPL3 | (to64 ? AR_L : AR_DB)};
        s->seg[GSEG_SS] = {static_cast<u16>((cs + (to64 ? 40 : 24)) | 3), 0, 0xFFFFFFFF, AR_DATA0 | AR_DPL3};
    }
    s->stiShadow = s->movSsShadow = false;
    return 0;
}

GuestMovDr GuestMovDrDecode(const GuestStop& st)
{
    u8 rex;
    const u8 modrm = GuestModRm(st, &rex);
    // The second opcode byte gives the direction: 0x21 reads the debug register.
    return {static_cast<u32>((modrm >> 3) & 7), static_cast<u32>((modrm & 7) | ((rex & 1) ? 8 : 0)),
            st.bytes[OpcodeIndex(st, &rex) + 1] == 0x21};
}

void GuestMovDrCarryOut(GuestCpuState* s, const GuestMovDr& mov)
{
    // Bound by reference so that one assignment serves either direction. Outside 64-bit code the
    // value is cut to 32 bits, which clears the destination's upper half.
    u64& gpr = s->gpr[mov.gpr];
    u64& dr = mov.dr == 7 ? s->dr7 : CurrentCpu().dr[mov.dr == 4 ? 6 : mov.dr == 5 ? 7 : mov.dr];
    if (mov.read)
        gpr = GuestCode64(*s) ? dr : static_cast<u32>(dr);
    else
        dr = GuestCode64(*s) ? gpr : static_cast<u32>(gpr);
}

} // namespace Plat
