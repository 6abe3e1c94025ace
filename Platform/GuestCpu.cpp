// The guest processor on unicorn (GuestCpu.h).
//
// What the library (Debian's 2.0.1) gets wrong as a processor, and the cover:
// - Hidden segment state cannot be written, and a selector written through
//   its interface does not change the code size or the privilege level:
//   the state is loaded by a few loader instructions run inside the library
//   (from a saved 32- or 64-bit loader context) with descriptors written
//   into a scratch GDT outside guest memory, a far jump or IRET into the
//   guest, then the guest's GDTR, LDTR and control registers. Real mode is
//   entered by clearing CR0.PE inside it, V86 mode by an IRET.
// - Hidden state cannot be read either: at a stop, a selector the guest
//   changed gets its hidden part from the guest's own tables.
// - RDTSC, RDMSR, HLT, MOV CR and the virtualisation instructions have no
//   hooks (an RDMSR runs natively as 0): each new block is decoded once, an
//   address-exact code hook goes on every instruction of GuestInsn, and the
//   block's translation is dropped and the block run again.
// - A stop requested from outside, by a timeout or by an instruction count
//   repeats read-modify-write instructions: runs stop only in code hooks
//   (before an instruction), at the start of a block (slices counted by
//   decoded instructions, the poll) and in the interrupt hook.
// - Page faults come without an error code: it is built from a walk of the
//   guest's tables and the faulting instruction's accesses.
// - Exceptions and INT n are never delivered through the guest's IDT: they
//   stop the run, and the owner delivers them.
// - Unclaimed physical memory is not memory at all: it reads as all ones.
// - Translated blocks go stale when the host writes guest code: they are
//   dropped at every load, with the library's TLB.
// - The code hook's stop leaves EIP holding the linear address when the CS
//   base is not 0: the stop's RIP is recomputed from the CS base.
#include "GuestCpu.h"

#include <unicorn/unicorn.h>
#include <Zydis/Zydis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "PhysMem.h"

namespace Plat {

namespace {

constexpr u64 PAGE = 0x1000;
constexpr u64 CR0_PE = 1, CR0_PG = 1ull << 31;
constexpr u64 CR4_PSE = 1ull << 4, CR4_PAE = 1ull << 5, CR4_PGE = 1ull << 7;
constexpr u64 EFER_LME = 1ull << 8, EFER_LMA = 1ull << 10;
constexpr u64 RFLAGS_VM = 1ull << 17;
constexpr u32 AR_DPL_SHIFT = 5, AR_P = 0x80, AR_L = 0x2000, AR_DB = 0x4000, AR_G = 0x8000;
constexpr u64 NEVER = ~0ull;

// The scratch area, in pages: GDT (also the scratch LDT), loader code,
// loader stack, the loader's 4-level tables (identity below 4 GB with 2 MB
// pages, and a path for a target above).
constexpr u64 SCR_GDT = 0, SCR_CODE = 16, SCR_STACK = 17, SCR_PML4 = 18, SCR_PDPT0 = 19, SCR_PD0 = 20,
              SCR_PDPT1 = 24, SCR_PD_HIGH = 25, SCR_PAGES = 26;
// Loader selectors: flat 32-bit code and data, 64-bit code, 16-bit code
// based at the loader code page.
constexpr u16 SEL_CODE32 = 0x08, SEL_DATA = 0x10, SEL_CODE64 = 0x18, SEL_CODE16 = 0x20;
// Offsets in the loader code page.
constexpr u64 OFF_INIT64 = 0x000, OFF_FARPTR = 0x0F0, OFF_INIT32 = 0x100, OFF_TO64 = 0x140, OFF_AT64 = 0x160,
              OFF_STUB = 0x200, OFF_REAL = 0x400;

struct BlockInfo {
    u32 count = 0;          // instructions
    u8 lastShadow = 0;      // 1: the last is STI, 2: a load of SS
};

struct Instance {
    uc_engine* uc = nullptr;
    u64 scratch = 0;        // physical address
    uc_context* ctx32 = nullptr;
    uc_context* ctx64 = nullptr;
    std::unordered_map<u64, BlockInfo> blocks;
    std::unordered_set<u64> hooked;
    std::vector<std::unique_ptr<u8[]>> onesPages;
    GuestCpuState held;     // what the library holds (segments as loaded or rebuilt)
    bool segmentsHeld = false;
    u64 total = 0;
    u64 instructions = 0;
    bool loading = false;
    // The run in progress.
    const GuestRunLimits* limits = nullptr;
    GuestStop stop;
    bool stopped = false;
    bool restart = false;
    u64 restartLinear = 0;
    u32 restartSize = 0;
    std::vector<u64> pendingHooks;
    u64 stopLinear = 0;
    u64 passOnceLinear = NEVER;
    u64 runExecuted = 0;
    u64 lastBlock = NEVER;
    u8 shadowAtBlock = 0;
    u8 lastBlockShadow = 0;
};

thread_local Instance* t_Cpu = nullptr;

[[noreturn]] void Fail(const char* what, int err)
{
    std::fprintf(stderr, "guest processor: %s (%d: %s)\n", what, err, err >= 0 ? uc_strerror(static_cast<uc_err>(err)) : "");
    std::abort();
}

void Check(uc_err e, const char* what)
{
    if (e != UC_ERR_OK)
        Fail(what, e);
}

u64 RegRead(uc_engine* uc, int reg)
{
    u64 v = 0;
    Check(uc_reg_read(uc, reg, &v), "register read");
    return v;
}

void RegWrite(uc_engine* uc, int reg, u64 v) { Check(uc_reg_write(uc, reg, &v), "register write"); }

u64 MsrRead(uc_engine* uc, u32 msr)
{
    uc_x86_msr m{msr, 0};
    Check(uc_reg_read(uc, UC_X86_REG_MSR, &m), "MSR read");
    return m.value;
}

void MsrWrite(uc_engine* uc, u32 msr, u64 v)
{
    uc_x86_msr m{msr, v};
    Check(uc_reg_write(uc, UC_X86_REG_MSR, &m), "MSR write");
}

void TableWrite(uc_engine* uc, int reg, u16 sel, u64 base, u32 limit, u32 flags)
{
    uc_x86_mmr m{sel, base, limit, flags};
    Check(uc_reg_write(uc, reg, &m), "table register write");
}

u8* Phys(u64 pa) { return static_cast<u8*>(PhysMemPtr(0)) + pa; }

const int kGprRegs[16] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX, UC_X86_REG_RSP, UC_X86_REG_RBP,
                          UC_X86_REG_RSI, UC_X86_REG_RDI, UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                          UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
const int kSegRegs[GSEG_COUNT] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS};

u64 Descriptor(const GuestSegment& s)
{
    u32 limit = s.limit;
    if (s.accessRights & AR_G)
        limit >>= 12;
    const u64 ar = (s.accessRights & 0xF0FF) | AR_P | 0x1;   // present; accessed, so the library writes nothing back
    return (limit & 0xFFFF) | ((s.base & 0xFFFFFF) << 16) | (ar << 40) | (static_cast<u64>((limit >> 16) & 0xF) << 48) |
           (((s.base >> 24) & 0xFF) << 56);
}

// Dropping the library's TLB: a change of CR4.PGE flushes it.
void FlushTlb(uc_engine* uc)
{
    const u64 cr4 = RegRead(uc, UC_X86_REG_CR4);
    RegWrite(uc, UC_X86_REG_CR4, cr4 ^ CR4_PGE);
    RegWrite(uc, UC_X86_REG_CR4, cr4);
}

// --- the guest's paging -------------------------------------------------------

struct WalkResult {
    bool present = false;     // every level present
    bool writable = true, user = true;
    u64 pa = 0;
};

bool PhysRead(u64 pa, void* out, u32 size)
{
    Instance& c = *t_Cpu;
    if (pa + size > c.total) {
        std::memset(out, 0xFF, size);
        return pa < c.total;   // a read beyond the file is all ones, not memory
    }
    std::memcpy(out, Phys(pa), size);
    return true;
}

WalkResult Walk(u64 cr0, u64 cr3, u64 cr4, u64 efer, u64 linear)
{
    WalkResult r;
    if (!(cr0 & CR0_PG)) {
        r.present = true;
        r.pa = (efer & EFER_LMA) ? linear : static_cast<u32>(linear);
        return r;
    }
    const bool pae = (cr4 & CR4_PAE) != 0, lma = (efer & EFER_LMA) != 0;
    u32 levels = lma ? 4 : pae ? 3 : 2;
    u32 shift = lma ? 39 : pae ? 30 : 22;
    const u32 size = pae ? 8 : 4;
    u64 table = pae && !lma ? (cr3 & 0xFFFFFFE0) : (cr3 & 0x000FFFFFFFFFF000ull);
    for (u32 level = levels; level; level--) {
        const u32 bits = size == 4 ? 10 : (levels == 3 && level == 3) ? 2 : 9;
        const u64 index = (linear >> shift) & ((1ull << bits) - 1);
        u64 entry = 0;
        if (!PhysRead(table + index * size, &entry, size) || !(entry & 1))
            return r;
        if (!(levels == 3 && level == 3)) {
            r.writable = r.writable && (entry & 2);
            r.user = r.user && (entry & 4);
        }
        const bool large = (level == 2 || (level == 3 && lma)) && (entry & 0x80) && (pae || (cr4 & CR4_PSE));
        const u64 frame = size == 4 ? (entry & 0xFFFFF000) : (entry & 0x000FFFFFFFFFF000ull);
        if (level == 1 || large) {
            const u64 mask = (1ull << shift) - 1;
            r.present = true;
            r.pa = (frame & ~mask) | (linear & mask);
            return r;
        }
        table = frame;
        shift -= bits;
    }
    return r;
}

WalkResult WalkNow(u64 linear)
{
    uc_engine* uc = t_Cpu->uc;
    return Walk(RegRead(uc, UC_X86_REG_CR0), RegRead(uc, UC_X86_REG_CR3), RegRead(uc, UC_X86_REG_CR4),
                MsrRead(uc, 0xC0000080), linear);
}

bool ReadLinear(u64 linear, void* data, u32 size)
{
    u8* out = static_cast<u8*>(data);
    while (size) {
        const WalkResult w = WalkNow(linear);
        const u32 chunk = static_cast<u32>(std::min<u64>(size, PAGE - (linear & (PAGE - 1))));
        if (!w.present || !PhysRead(w.pa, out, chunk))
            return false;
        linear += chunk;
        out += chunk;
        size -= chunk;
    }
    return true;
}

// --- decoding ------------------------------------------------------------------

// The code size of the running code: from the mode and CS as the guest's
// tables describe it.
struct Mode {
    ZydisMachineMode machine;
    ZydisStackWidth stack;
    u64 csBase;
};

bool ReadDescriptorRaw(u16 selector, u64* raw)
{
    uc_engine* uc = t_Cpu->uc;
    uc_x86_mmr table{};
    Check(uc_reg_read(uc, (selector & 4) ? UC_X86_REG_LDTR : UC_X86_REG_GDTR, &table), "table register read");
    if ((selector | 7u) > table.limit)
        return false;
    return ReadLinear(table.base + (selector & ~7u), raw, 8);
}

GuestSegment FromRaw(u16 selector, u64 raw)
{
    GuestSegment s;
    s.selector = selector;
    s.base = ((raw >> 16) & 0xFFFFFF) | (((raw >> 56) & 0xFF) << 24);
    u32 limit = static_cast<u32>((raw & 0xFFFF) | ((raw >> 32) & 0xF0000));
    s.accessRights = static_cast<u32>((raw >> 40) & 0xF0FF);
    if (s.accessRights & AR_G)
        limit = (limit << 12) | 0xFFF;
    s.limit = limit;
    return s;
}

// A segment register the guest loaded, rebuilt from the mode and its
// tables.
GuestSegment Rebuild(u32 index, u16 selector, u64 cr0, u64 rflags)
{
    GuestSegment s;
    s.selector = selector;
    if (!(cr0 & CR0_PE) || (rflags & RFLAGS_VM)) {
        s.base = static_cast<u64>(selector) << 4;
        s.limit = 0xFFFF;
        s.accessRights = (rflags & RFLAGS_VM) ? 0xF3 : index == GSEG_CS ? 0x9B : 0x93;
        return s;
    }
    u64 raw = 0;
    if ((selector & ~3u) == 0 || !ReadDescriptorRaw(selector, &raw)) {
        s.accessRights = GUEST_AR_UNUSABLE;
        return s;
    }
    return FromRaw(selector, raw);
}

Mode CurrentMode()
{
    Instance& c = *t_Cpu;
    uc_engine* uc = c.uc;
    const u64 cr0 = RegRead(uc, UC_X86_REG_CR0), rflags = RegRead(uc, UC_X86_REG_EFLAGS);
    const u16 cs = static_cast<u16>(RegRead(uc, UC_X86_REG_CS));
    GuestSegment seg = cs == c.held.seg[GSEG_CS].selector ? c.held.seg[GSEG_CS] : Rebuild(GSEG_CS, cs, cr0, rflags);
    const bool lma = (MsrRead(uc, 0xC0000080) & EFER_LMA) != 0;
    if (lma && (seg.accessRights & AR_L))
        return {ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64, 0};
    if ((cr0 & CR0_PE) && !(rflags & RFLAGS_VM) && (seg.accessRights & AR_DB))
        return {lma ? ZYDIS_MACHINE_MODE_LONG_COMPAT_32 : ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32, seg.base};
    return {lma ? ZYDIS_MACHINE_MODE_LONG_COMPAT_16 : ZYDIS_MACHINE_MODE_LEGACY_16, ZYDIS_STACK_WIDTH_16, seg.base};
}

struct Decoded {
    bool ok = false;
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
};

Decoded Decode(const Mode& m, const u8* bytes, size_t size)
{
    Decoded d;
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, m.machine, m.stack);
    d.ok = ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, bytes, size, &d.insn, d.ops));
    return d;
}

GuestInsn Classify(const Decoded& d)
{
    switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_IN: return GuestInsn::In;
    case ZYDIS_MNEMONIC_OUT: return GuestInsn::Out;
    case ZYDIS_MNEMONIC_INSB: case ZYDIS_MNEMONIC_INSW: case ZYDIS_MNEMONIC_INSD: return GuestInsn::Ins;
    case ZYDIS_MNEMONIC_OUTSB: case ZYDIS_MNEMONIC_OUTSW: case ZYDIS_MNEMONIC_OUTSD: return GuestInsn::Outs;
    case ZYDIS_MNEMONIC_CPUID: return GuestInsn::Cpuid;
    case ZYDIS_MNEMONIC_HLT: return GuestInsn::Hlt;
    case ZYDIS_MNEMONIC_MOV:
        if (d.ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER && d.ops[0].reg.value >= ZYDIS_REGISTER_CR0 &&
            d.ops[0].reg.value <= ZYDIS_REGISTER_CR15)
            return GuestInsn::MovToCr;
        if (d.ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER && d.ops[1].reg.value >= ZYDIS_REGISTER_CR0 &&
            d.ops[1].reg.value <= ZYDIS_REGISTER_CR15)
            return GuestInsn::MovFromCr;
        for (u32 i = 0; i < 2; i++)
            if (d.ops[i].type == ZYDIS_OPERAND_TYPE_REGISTER && d.ops[i].reg.value >= ZYDIS_REGISTER_DR0 &&
                d.ops[i].reg.value <= ZYDIS_REGISTER_DR15)
                return GuestInsn::MovDr;
        return GuestInsn::None;
    case ZYDIS_MNEMONIC_CLTS: return GuestInsn::Clts;
    case ZYDIS_MNEMONIC_LMSW: return GuestInsn::Lmsw;
    case ZYDIS_MNEMONIC_RDMSR: return GuestInsn::Rdmsr;
    case ZYDIS_MNEMONIC_WRMSR: return GuestInsn::Wrmsr;
    case ZYDIS_MNEMONIC_RDTSC: return GuestInsn::Rdtsc;
    case ZYDIS_MNEMONIC_RDTSCP: return GuestInsn::Rdtscp;
    case ZYDIS_MNEMONIC_RDPMC: return GuestInsn::Rdpmc;
    case ZYDIS_MNEMONIC_INVLPG: return GuestInsn::Invlpg;
    case ZYDIS_MNEMONIC_VMCALL: return GuestInsn::Vmcall;
    case ZYDIS_MNEMONIC_VMMCALL: return GuestInsn::Vmmcall;
    case ZYDIS_MNEMONIC_INVD: return GuestInsn::Invd;
    case ZYDIS_MNEMONIC_WBINVD: return GuestInsn::Wbinvd;
    case ZYDIS_MNEMONIC_PAUSE: return GuestInsn::Pause;
    case ZYDIS_MNEMONIC_MWAIT: return GuestInsn::Mwait;
    case ZYDIS_MNEMONIC_MONITOR: return GuestInsn::Monitor;
    case ZYDIS_MNEMONIC_XSETBV: return GuestInsn::Xsetbv;
    case ZYDIS_MNEMONIC_GETSEC: return GuestInsn::Getsec;
    case ZYDIS_MNEMONIC_VMCLEAR: return GuestInsn::Vmclear;
    case ZYDIS_MNEMONIC_VMLAUNCH: return GuestInsn::Vmlaunch;
    case ZYDIS_MNEMONIC_VMPTRLD: return GuestInsn::Vmptrld;
    case ZYDIS_MNEMONIC_VMPTRST: return GuestInsn::Vmptrst;
    case ZYDIS_MNEMONIC_VMREAD: return GuestInsn::Vmread;
    case ZYDIS_MNEMONIC_VMRESUME: return GuestInsn::Vmresume;
    case ZYDIS_MNEMONIC_VMWRITE: return GuestInsn::Vmwrite;
    case ZYDIS_MNEMONIC_VMXOFF: return GuestInsn::Vmxoff;
    case ZYDIS_MNEMONIC_VMXON: return GuestInsn::Vmxon;
    case ZYDIS_MNEMONIC_INVEPT: return GuestInsn::Invept;
    case ZYDIS_MNEMONIC_INVVPID: return GuestInsn::Invvpid;
    case ZYDIS_MNEMONIC_VMFUNC: return GuestInsn::Vmfunc;
    case ZYDIS_MNEMONIC_INT: return GuestInsn::Int;
    case ZYDIS_MNEMONIC_INT3: return GuestInsn::Int3;
    case ZYDIS_MNEMONIC_INTO: return GuestInsn::Into;
    case ZYDIS_MNEMONIC_INT1: return GuestInsn::Int1;
    default: return GuestInsn::None;
    }
}

// 1: STI, 2: a load of SS (MOV SS or POP SS).
u8 ShadowOf(const Decoded& d)
{
    if (d.insn.mnemonic == ZYDIS_MNEMONIC_STI)
        return 1;
    if ((d.insn.mnemonic == ZYDIS_MNEMONIC_MOV || d.insn.mnemonic == ZYDIS_MNEMONIC_POP) &&
        d.ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER && d.ops[0].reg.value == ZYDIS_REGISTER_SS)
        return 2;
    return 0;
}

// The instruction at a linear address (its bytes as far as readable).
Decoded DecodeAt(const Mode& m, u64 linear, u8* bytes, u32* got)
{
    *got = 0;
    for (u32 n = 15; n; n--)
        if (ReadLinear(linear, bytes, n)) {
            *got = n;
            break;
        }
    if (!*got)
        return {};
    return Decode(m, bytes, *got);
}

// --- hooks -----------------------------------------------------------------------

void StopHere(Instance& c) { Check(uc_emu_stop(c.uc), "stop"); }

void OnCode(uc_engine* uc, u64 address, u32 size, void* user)
{
    Instance& c = *t_Cpu;
    if (c.loading || c.stopped || c.restart)
        return;
    const Mode m = CurrentMode();
    u8 bytes[15];
    u32 got;
    const Decoded d = DecodeAt(m, address, bytes, &got);
    if (!d.ok)
        return;
    const GuestInsn kind = Classify(d);
    if (kind == GuestInsn::None)
        return;
    if (address == c.passOnceLinear) {
        c.passOnceLinear = NEVER;
        return;
    }
    c.stopped = true;
    c.stopLinear = address;
    c.stop.kind = GuestStopKind::Instruction;
    c.stop.insn = kind;
    c.stop.length = d.insn.length;
    std::memcpy(c.stop.bytes, bytes, d.insn.length);
    // The instructions of the block after this one did not run.
    auto it = c.blocks.find(c.lastBlock);
    if (it != c.blocks.end() && address >= c.lastBlock) {
        u64 at = c.lastBlock;
        u32 before = 0;
        u8 prevShadow = c.shadowAtBlock;
        while (at < address && before < it->second.count) {
            u8 b[15];
            u32 n;
            const Decoded x = DecodeAt(m, at, b, &n);
            if (!x.ok)
                break;
            prevShadow = ShadowOf(x);
            at += x.insn.length;
            before++;
        }
        c.runExecuted -= it->second.count - before;
        c.shadowAtBlock = prevShadow;
    }
    StopHere(c);
}

void OnBlock(uc_engine* uc, u64 address, u32 size, void* user)
{
    Instance& c = *t_Cpu;
    if (c.loading || c.stopped || c.restart)
        return;
    auto it = c.blocks.find(address);
    if (it == c.blocks.end()) {
        // A new block: decode it once and hook its instructions of interest.
        const Mode m = CurrentMode();
        std::vector<u8> bytes(size);
        BlockInfo info;
        bool added = false;
        if (size && ReadLinear(address, bytes.data(), size)) {
            u64 off = 0;
            while (off < size) {
                const Decoded d = Decode(m, bytes.data() + off, size - off);
                if (!d.ok)
                    break;
                info.count++;
                info.lastShadow = ShadowOf(d);
                if (Classify(d) != GuestInsn::None && !c.hooked.count(address + off)) {
                    c.pendingHooks.push_back(address + off);
                    added = true;
                }
                off += d.insn.length;
            }
        }
        if (!info.count)
            info.count = 1;
        it = c.blocks.emplace(address, info).first;
        if (added) {
            // Translated before its hooks: hooks go on outside the run (the
            // library mishandles hooks added from a callback), then the
            // block is translated again and run from its start.
            c.restartSize = size;
            c.restart = true;
            c.restartLinear = address;
            StopHere(c);
            return;
        }
    }
    const u8 shadow = c.lastBlock != NEVER ? c.lastBlockShadow : c.held.stiShadow ? 1 : c.held.movSsShadow ? 2 : 0;
    const GuestRunLimits& l = *c.limits;
    bool stop = false;
    if (c.runExecuted >= l.instructions) {
        c.stop.kind = GuestStopKind::SliceEnd;
        stop = true;
    } else if (l.poll) {
        GuestCpuState partial;
        partial.rip = address;
        partial.rflags = RegRead(uc, UC_X86_REG_EFLAGS);
        partial.stiShadow = shadow == 1;
        partial.movSsShadow = shadow == 2;
        if (l.poll(l.pollContext, partial)) {
            c.stop.kind = GuestStopKind::Poll;
            stop = true;
        }
    }
    if (stop) {
        c.stopped = true;
        c.stopLinear = address;
        c.shadowAtBlock = shadow;
        StopHere(c);
        return;
    }
    c.lastBlock = address;
    c.shadowAtBlock = shadow;
    c.lastBlockShadow = it->second.lastShadow;
    c.runExecuted += it->second.count;
}

// The #PF error code: presence from a walk, the access from the faulting
// instruction (a fetch when its bytes are what is missing).
u32 PageFaultError(u64 cr2, u64 linearRip)
{
    Instance& c = *t_Cpu;
    uc_engine* uc = c.uc;
    const WalkResult w = WalkNow(cr2);
    const u32 cpl = static_cast<u32>(RegRead(uc, UC_X86_REG_CS) & 3);
    u32 error = (w.present ? 1u : 0u) | (cpl == 3 ? 4u : 0u);
    u8 bytes[15];
    u32 got;
    const Decoded d = DecodeAt(CurrentMode(), linearRip, bytes, &got);
    if (!d.ok)
        return error | ((MsrRead(uc, 0xC0000080) & (1ull << 11)) ? 0x10u : 0u);
    for (u32 i = 0; i < d.insn.operand_count; i++)
        if ((d.ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY) && (d.ops[i].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)) {
            // A write that the page allows is not what faulted, unless the
            // page is missing.
            if (!w.present || !w.writable || (cpl == 3 && !w.user))
                error |= 2;
        }
    return error;
}

void OnInterrupt(uc_engine* uc, u32 intno, void* user)
{
    Instance& c = *t_Cpu;
    if (c.loading) {
        std::fprintf(stderr, "guest processor: exception %u in the segment loader\n", intno);
        c.stopped = true;
        StopHere(c);
        return;
    }
    if (c.stopped)
        return;
    c.stopped = true;
    c.stop.kind = GuestStopKind::Exception;
    c.stop.vector = intno;
    const Mode m = CurrentMode();
    c.stopLinear = m.csBase + RegRead(uc, UC_X86_REG_RIP);
    if (intno == 14) {
        c.stop.cr2 = RegRead(uc, UC_X86_REG_CR2);
        c.stop.errorCode = PageFaultError(c.stop.cr2, c.stopLinear);
    }
    c.stop.hasErrorCode = intno == 8 || (intno >= 10 && intno <= 14) || intno == 17;
    StopHere(c);
}

bool OnUnmapped(uc_engine* uc, uc_mem_type type, u64 address, int size, int64_t value, void* user)
{
    Instance& c = *t_Cpu;
    auto page = std::make_unique<u8[]>(PAGE);
    std::memset(page.get(), 0xFF, PAGE);
    if (uc_mem_map_ptr(uc, address & ~(PAGE - 1), PAGE, UC_PROT_ALL, page.get()) != UC_ERR_OK)
        return false;
    c.onesPages.push_back(std::move(page));
    return true;
}

// --- the loader ------------------------------------------------------------------

u64 ScratchPa(u64 page) { return t_Cpu->scratch + page * PAGE; }

void PutGdt(u16 selector, u64 raw) { std::memcpy(Phys(ScratchPa(SCR_GDT)) + (selector & ~7u), &raw, 8); }

void RunLoader(u64 begin, u64 until)
{
    Instance& c = *t_Cpu;
    c.restart = c.stopped = false;
    c.loading = true;
    const uc_err e = uc_emu_start(c.uc, begin, until, 0, 0);
    c.loading = false;
    if (e != UC_ERR_OK || c.stopped)
        Fail("the segment loader did not reach the guest", e);
    // The stop translated the target under the loader's paging: that
    // block must not run as the guest's.
    Check(uc_ctl_remove_cache(c.uc, until, until + 1), "drop the loader's last block");
}

void Emit(std::vector<u8>& code, std::initializer_list<u8> bytes) { code.insert(code.end(), bytes); }
void Emit16(std::vector<u8>& code, u16 v) { Emit(code, {static_cast<u8>(v), static_cast<u8>(v >> 8)}); }
void Emit32(std::vector<u8>& code, u32 v)
{
    Emit16(code, static_cast<u16>(v));
    Emit16(code, static_cast<u16>(v >> 16));
}

// mov ax, sel; mov sreg, ax (the same bytes in 16-, 32- and 64-bit code
// but for the operand-size prefix).
void EmitLoad(std::vector<u8>& code, u32 index, u16 selector, bool code16)
{
    static const u8 kModRm[GSEG_COUNT] = {0xC0, 0xC8, 0xD0, 0xD8, 0xE0, 0xE8};
    if (!code16)
        Emit(code, {0x66});
    Emit(code, {0xB8});
    Emit16(code, selector);
    Emit(code, {0x8E, kModRm[index]});
}

bool Usable(const GuestSegment& s) { return !(s.accessRights & GUEST_AR_UNUSABLE); }

void PlaceDescriptors(const GuestCpuState& s)
{
    for (u32 i = 0; i < GSEG_COUNT; i++)
        if (Usable(s.seg[i]) && (s.seg[i].selector & ~3u))
            PutGdt(s.seg[i].selector, Descriptor(s.seg[i]));
}

void WriteStub(const std::vector<u8>& code) { std::memcpy(Phys(ScratchPa(SCR_CODE)) + OFF_STUB, code.data(), code.size()); }

void LoadSegments(const GuestCpuState& s)
{
    Instance& c = *t_Cpu;
    uc_engine* uc = c.uc;
    const u64 stub = ScratchPa(SCR_CODE) + OFF_STUB;
    const u64 stackTop = ScratchPa(SCR_STACK) + PAGE - 0x100;
    std::vector<u8> code;
    const u32 cpl = (s.seg[GSEG_SS].accessRights >> AR_DPL_SHIFT) & 3;
    const bool lma = (s.efer & EFER_LMA) != 0;
    TableWrite(uc, UC_X86_REG_LDTR, 0x28, ScratchPa(SCR_GDT), 0xFFFF, 0x8200);

    if (!(s.cr0 & CR0_PE)) {
        // Real mode: into 16-bit code, CR0.PE off, then the real-mode loads.
        Check(uc_context_restore(uc, c.ctx32), "loader context");
        PutGdt(SEL_CODE16, Descriptor({SEL_CODE16, ScratchPa(SCR_CODE), 0xFFFF, 0x9B}));
        Emit(code, {0xEA});
        Emit32(code, OFF_REAL);
        Emit16(code, SEL_CODE16);
        WriteStub(code);
        std::vector<u8> real;
        Emit(real, {0x0F, 0x20, 0xC0, 0x66, 0x83, 0xE0, 0xFE, 0x0F, 0x22, 0xC0});
        for (u32 i : {GSEG_SS, GSEG_DS, GSEG_ES, GSEG_FS, GSEG_GS})
            EmitLoad(real, i, s.seg[i].selector, true);
        Emit(real, {0xEA});
        Emit16(real, static_cast<u16>(s.rip));
        Emit16(real, s.seg[GSEG_CS].selector);
        std::memcpy(Phys(ScratchPa(SCR_CODE)) + OFF_REAL, real.data(), real.size());
        RunLoader(stub, (static_cast<u64>(s.seg[GSEG_CS].selector) << 4) + static_cast<u16>(s.rip));
        return;
    }
    if (s.rflags & RFLAGS_VM) {
        // V86 mode: an IRET with VM set loads every segment.
        Check(uc_context_restore(uc, c.ctx32), "loader context");
        const u32 frame[9] = {static_cast<u32>(s.rip), s.seg[GSEG_CS].selector, static_cast<u32>(s.rflags),
                              static_cast<u32>(s.gpr[GPR_RSP]), s.seg[GSEG_SS].selector, s.seg[GSEG_ES].selector,
                              s.seg[GSEG_DS].selector, s.seg[GSEG_FS].selector, s.seg[GSEG_GS].selector};
        std::memcpy(Phys(stackTop), frame, sizeof frame);
        RegWrite(uc, UC_X86_REG_ESP, stackTop);
        Emit(code, {0xCF});
        WriteStub(code);
        RunLoader(stub, (static_cast<u64>(s.seg[GSEG_CS].selector) << 4) + static_cast<u16>(s.rip));
        return;
    }
    PlaceDescriptors(s);
    const u64 target = lma && (s.seg[GSEG_CS].accessRights & AR_L) ? s.rip : static_cast<u32>(s.seg[GSEG_CS].base + s.rip);
    if (lma) {
        Check(uc_context_restore(uc, c.ctx64), "loader context");
        // The target's page must translate for the stop in front of it.
        u64* pml4 = reinterpret_cast<u64*>(Phys(ScratchPa(SCR_PML4)));
        u64* pdpt0 = reinterpret_cast<u64*>(Phys(ScratchPa(SCR_PDPT0)));
        u64* pdpt1 = reinterpret_cast<u64*>(Phys(ScratchPa(SCR_PDPT1)));
        u64* pdHigh = reinterpret_cast<u64*>(Phys(ScratchPa(SCR_PD_HIGH)));
        std::memset(pml4 + 1, 0, 511 * 8);
        std::memset(pdpt0 + 4, 0, 508 * 8);
        std::memset(pdpt1, 0, PAGE);
        std::memset(pdHigh, 0, PAGE);
        if (target >= (4ull << 30)) {
            const u32 i4 = (target >> 39) & 511, i3 = (target >> 30) & 511, i2 = (target >> 21) & 511;
            u64* pdpt = pdpt0;
            if (i4) {
                pml4[i4] = ScratchPa(SCR_PDPT1) | 3;
                pdpt = pdpt1;
            }
            pdpt[i3] = ScratchPa(SCR_PD_HIGH) | 3;
            pdHigh[i2] = 0x83;
        }
        FlushTlb(uc);
        for (u32 i : {GSEG_ES, GSEG_DS, GSEG_FS, GSEG_GS})
            EmitLoad(code, i, Usable(s.seg[i]) ? s.seg[i].selector : 0, false);
        const u64 frame[5] = {s.rip, s.seg[GSEG_CS].selector, s.rflags, s.gpr[GPR_RSP],
                              static_cast<u64>(Usable(s.seg[GSEG_SS]) ? s.seg[GSEG_SS].selector : cpl)};
        std::memcpy(Phys(stackTop), frame, sizeof frame);
        RegWrite(uc, UC_X86_REG_RSP, stackTop);
        Emit(code, {0x48, 0xCF});
        WriteStub(code);
        RunLoader(stub, target);
        return;
    }
    Check(uc_context_restore(uc, c.ctx32), "loader context");
    for (u32 i : {GSEG_ES, GSEG_DS, GSEG_FS, GSEG_GS})
        EmitLoad(code, i, Usable(s.seg[i]) ? s.seg[i].selector : 0, false);
    if (cpl == 0) {
        if (Usable(s.seg[GSEG_SS]))
            EmitLoad(code, GSEG_SS, s.seg[GSEG_SS].selector, false);
        Emit(code, {0xEA});
        Emit32(code, static_cast<u32>(s.rip));
        Emit16(code, s.seg[GSEG_CS].selector);
    } else {
        const u32 frame[5] = {static_cast<u32>(s.rip), s.seg[GSEG_CS].selector, static_cast<u32>(s.rflags),
                              static_cast<u32>(s.gpr[GPR_RSP]), s.seg[GSEG_SS].selector};
        std::memcpy(Phys(stackTop), frame, sizeof frame);
        RegWrite(uc, UC_X86_REG_ESP, stackTop);
        Emit(code, {0xCF});
    }
    WriteStub(code);
    RunLoader(stub, target);
}

// The loader contexts: 32-bit protected mode without paging, and 64-bit
// mode on the scratch tables, both at CPL 0 on flat scratch segments.
void MakeLoaderContexts(Instance& c)
{
    uc_engine* uc = c.uc;
    std::memset(Phys(c.scratch), 0, SCR_PAGES * PAGE);
    PutGdt(SEL_CODE32, Descriptor({SEL_CODE32, 0, 0xFFFFFFFF, 0xC09B}));
    PutGdt(SEL_DATA, Descriptor({SEL_DATA, 0, 0xFFFFFFFF, 0xC093}));
    PutGdt(SEL_CODE64, Descriptor({SEL_CODE64, 0, 0xFFFFFFFF, 0xA09B}));
    u64* pml4 = reinterpret_cast<u64*>(Phys(ScratchPa(SCR_PML4)));
    u64* pdpt0 = reinterpret_cast<u64*>(Phys(ScratchPa(SCR_PDPT0)));
    pml4[0] = ScratchPa(SCR_PDPT0) | 3;
    for (u32 i = 0; i < 4; i++) {
        pdpt0[i] = ScratchPa(SCR_PD0 + i) | 3;
        u64* pd = reinterpret_cast<u64*>(Phys(ScratchPa(SCR_PD0 + i)));
        for (u32 j = 0; j < 512; j++)
            pd[j] = ((static_cast<u64>(i) * 512 + j) << 21) | 0x83;
    }
    const u64 code = ScratchPa(SCR_CODE);
    u8* p = Phys(code);
    // 64-bit (the library's start): a far jump through a 16:32 pointer.
    const u8 init64[] = {0xFF, 0x2C, 0x25};
    std::memcpy(p + OFF_INIT64, init64, sizeof init64);
    const u32 farAddr = static_cast<u32>(code + OFF_FARPTR);
    std::memcpy(p + OFF_INIT64 + 3, &farAddr, 4);
    const u32 init32 = static_cast<u32>(code + OFF_INIT32);
    std::memcpy(p + OFF_FARPTR, &init32, 4);
    std::memcpy(p + OFF_FARPTR + 4, &SEL_CODE32, 2);
    std::vector<u8> s32;
    for (u32 i : {GSEG_SS, GSEG_DS, GSEG_ES, GSEG_FS, GSEG_GS})
        EmitLoad(s32, i, SEL_DATA, false);
    Emit(s32, {0xEB, 0xFE});
    std::memcpy(p + OFF_INIT32, s32.data(), s32.size());
    std::vector<u8> to64;
    Emit(to64, {0xEA});
    Emit32(to64, static_cast<u32>(code + OFF_AT64));
    Emit16(to64, SEL_CODE64);
    std::memcpy(p + OFF_TO64, to64.data(), to64.size());
    p[OFF_AT64] = 0xEB;
    p[OFF_AT64 + 1] = 0xFE;

    TableWrite(uc, UC_X86_REG_GDTR, 0, ScratchPa(SCR_GDT), 0xFFFF, 0);
    RegWrite(uc, UC_X86_REG_CR4, 0);
    MsrWrite(uc, 0xC0000080, 0);
    RegWrite(uc, UC_X86_REG_CR0, 0x11);
    RunLoader(code + OFF_INIT64, code + OFF_INIT32 + s32.size() - 2);
    Check(uc_context_alloc(uc, &c.ctx32), "context");
    Check(uc_context_save(uc, c.ctx32), "context");
    RegWrite(uc, UC_X86_REG_CR4, CR4_PAE);
    MsrWrite(uc, 0xC0000080, EFER_LME);
    RegWrite(uc, UC_X86_REG_CR3, ScratchPa(SCR_PML4));
    RegWrite(uc, UC_X86_REG_CR0, 0x80000011);
    RunLoader(code + OFF_TO64, code + OFF_AT64);
    Check(uc_context_alloc(uc, &c.ctx64), "context");
    Check(uc_context_save(uc, c.ctx64), "context");
}

Instance& Cpu()
{
    if (t_Cpu)
        return *t_Cpu;
    t_Cpu = new Instance;
    Instance& c = *t_Cpu;
    PhysMemInit();
    c.total = PhysMemTotalPages() * PAGE;
    Check(uc_open(UC_ARCH_X86, UC_MODE_64, &c.uc), "open");
    Check(uc_mem_map_ptr(c.uc, 0, c.total, UC_PROT_ALL, PhysMemPtr(0)), "map the memory file");
    c.scratch = PhysMemAllocContiguous(SCR_PAGES, true);
    if (c.scratch == PHYS_NO_PAGE)
        Fail("no scratch pages", -1);
    c.scratch *= PAGE;
    uc_hook h;
    Check(uc_hook_add(c.uc, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(OnUnmapped), nullptr, 1, 0), "hook");
    MakeLoaderContexts(c);
    Check(uc_hook_add(c.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(OnBlock), nullptr, 1, 0), "hook");
    Check(uc_hook_add(c.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(OnInterrupt), nullptr, 1, 0), "hook");
    return c;
}

bool SameSegments(const GuestCpuState& a, const GuestCpuState& b)
{
    for (u32 i = 0; i < GSEG_COUNT; i++)
        if (a.seg[i].selector != b.seg[i].selector || a.seg[i].base != b.seg[i].base ||
            a.seg[i].limit != b.seg[i].limit || a.seg[i].accessRights != b.seg[i].accessRights)
            return false;
    return ((a.cr0 ^ b.cr0) & CR0_PE) == 0 && ((a.rflags ^ b.rflags) & RFLAGS_VM) == 0 &&
           ((a.efer ^ b.efer) & EFER_LMA) == 0;
}

} // namespace

void GuestCpuLoad(const GuestCpuState& s)
{
    Instance& c = Cpu();
    uc_engine* uc = c.uc;
    Check(uc_ctl_flush_tlb(uc), "drop translated blocks");
    if (!c.segmentsHeld || !SameSegments(s, c.held)) {
        LoadSegments(s);
        c.segmentsHeld = true;
    }
    c.held = s;
    const bool lma = (s.efer & EFER_LMA) != 0;
    TableWrite(uc, UC_X86_REG_GDTR, 0, s.gdtrBase, s.gdtrLimit, 0);
    TableWrite(uc, UC_X86_REG_IDTR, 0, s.idtrBase, s.idtrLimit, 0);
    TableWrite(uc, UC_X86_REG_LDTR, s.ldtr.selector, s.ldtr.base, s.ldtr.limit, (s.ldtr.accessRights & 0xF0FF) << 8);
    TableWrite(uc, UC_X86_REG_TR, s.tr.selector, s.tr.base, s.tr.limit, (s.tr.accessRights & 0xF0FF) << 8);
    RegWrite(uc, UC_X86_REG_CR4, s.cr4);
    MsrWrite(uc, 0xC0000080, lma ? s.efer : s.efer & ~EFER_LMA);
    RegWrite(uc, UC_X86_REG_CR3, s.cr3);
    RegWrite(uc, UC_X86_REG_CR0, s.cr0);
    RegWrite(uc, UC_X86_REG_CR2, s.cr2);
    RegWrite(uc, UC_X86_REG_DR7, s.dr7);
    for (u32 i = 0; i < 16; i++)
        RegWrite(uc, kGprRegs[i], s.gpr[i]);
    RegWrite(uc, UC_X86_REG_RIP, s.rip);
    RegWrite(uc, UC_X86_REG_RFLAGS, s.rflags);
    if (lma) {
        RegWrite(uc, UC_X86_REG_FS_BASE, s.seg[GSEG_FS].base);
        RegWrite(uc, UC_X86_REG_GS_BASE, s.seg[GSEG_GS].base);
    }
    FlushTlb(uc);
    c.blocks.clear();
}

GuestStop GuestCpuRun(const GuestRunLimits& limits)
{
    Instance& c = Cpu();
    uc_engine* uc = c.uc;
    c.limits = &limits;
    c.stop = GuestStop{};
    c.runExecuted = 0;
    c.lastBlock = NEVER;
    c.lastBlockShadow = 0;
    c.shadowAtBlock = 0;
    c.stopped = false;
    c.passOnceLinear = NEVER;
    if (limits.passOnce != GuestInsn::None)
        c.passOnceLinear = CurrentMode().csBase + RegRead(uc, UC_X86_REG_RIP);
    for (;;) {
        c.restart = false;
        const Mode m = CurrentMode();
        const uc_err e = uc_emu_start(uc, RegRead(uc, UC_X86_REG_RIP), NEVER, 0, 0);
        if (c.restart && !c.stopped) {
            for (u64 at : c.pendingHooks) {
                uc_hook h;
                Check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(OnCode), nullptr, at, at), "code hook");
                c.hooked.insert(at);
            }
            c.pendingHooks.clear();
            Check(uc_ctl_remove_cache(uc, c.restartLinear, c.restartLinear + c.restartSize), "drop a block");
            c.blocks.erase(c.restartLinear);
            RegWrite(uc, UC_X86_REG_RIP, c.restartLinear - m.csBase);
            continue;
        }
        if (e == UC_ERR_INSN_INVALID && !c.stopped) {
            c.stopped = true;
            c.stop.kind = GuestStopKind::Exception;
            c.stop.vector = 6;
            break;
        }
        if (e != UC_ERR_OK && !c.stopped)
            Fail("guest code stopped the library", e);
        if (c.stopped && c.stop.kind != GuestStopKind::Exception)
            RegWrite(uc, UC_X86_REG_RIP, c.stopLinear - CurrentMode().csBase);
        if (c.stopped)
            break;
        // HLT that nobody stopped in front of ran: it is an instruction
        // stop after the fact.
        c.stop.kind = GuestStopKind::Instruction;
        c.stop.insn = GuestInsn::Hlt;
        c.stop.length = 1;
        RegWrite(uc, UC_X86_REG_RIP, RegRead(uc, UC_X86_REG_RIP) - 1);
        break;
    }
    c.stop.executed = c.runExecuted;
    c.instructions += c.runExecuted;
    c.limits = nullptr;
    return c.stop;
}

void GuestCpuSave(GuestCpuState* s)
{
    Instance& c = Cpu();
    uc_engine* uc = c.uc;
    for (u32 i = 0; i < 16; i++)
        s->gpr[i] = RegRead(uc, kGprRegs[i]);
    s->rip = RegRead(uc, UC_X86_REG_RIP);
    s->rflags = RegRead(uc, UC_X86_REG_RFLAGS);
    s->cr0 = RegRead(uc, UC_X86_REG_CR0);
    s->cr2 = RegRead(uc, UC_X86_REG_CR2);
    s->cr3 = RegRead(uc, UC_X86_REG_CR3);
    s->cr4 = RegRead(uc, UC_X86_REG_CR4);
    s->efer = MsrRead(uc, 0xC0000080);
    s->dr7 = RegRead(uc, UC_X86_REG_DR7);
    uc_x86_mmr t{};
    Check(uc_reg_read(uc, UC_X86_REG_GDTR, &t), "GDTR");
    s->gdtrBase = t.base;
    s->gdtrLimit = t.limit;
    Check(uc_reg_read(uc, UC_X86_REG_IDTR, &t), "IDTR");
    s->idtrBase = t.base;
    s->idtrLimit = t.limit;
    Check(uc_reg_read(uc, UC_X86_REG_LDTR, &t), "LDTR");
    s->ldtr = {t.selector, t.base, t.limit, (t.flags >> 8) & 0xF0FF};
    if (!(t.selector & ~3u))
        s->ldtr.accessRights = GUEST_AR_UNUSABLE;
    Check(uc_reg_read(uc, UC_X86_REG_TR, &t), "TR");
    s->tr = {t.selector, t.base, t.limit, (t.flags >> 8) & 0xF0FF};
    const bool sameMode = ((s->cr0 ^ c.held.cr0) & CR0_PE) == 0 && ((s->rflags ^ c.held.rflags) & RFLAGS_VM) == 0;
    for (u32 i = 0; i < GSEG_COUNT; i++) {
        const u16 sel = static_cast<u16>(RegRead(uc, kSegRegs[i]));
        s->seg[i] = sameMode && sel == c.held.seg[i].selector ? c.held.seg[i] : Rebuild(i, sel, s->cr0, s->rflags);
    }
    if (s->efer & EFER_LMA) {
        s->seg[GSEG_FS].base = RegRead(uc, UC_X86_REG_FS_BASE);
        s->seg[GSEG_GS].base = RegRead(uc, UC_X86_REG_GS_BASE);
    }
    s->stiShadow = c.shadowAtBlock == 1;
    s->movSsShadow = c.shadowAtBlock == 2;
    c.held = *s;
}

bool GuestCpuReadLinear(u64 linear, void* data, u32 size)
{
    Cpu();
    return ReadLinear(linear, data, size);
}

bool GuestCpuReadPhys(u64 pa, void* data, u32 size)
{
    Cpu();
    return PhysRead(pa, data, size);
}

u64 GuestCpuInstructions() { return Cpu().instructions; }

void GuestCpuClose()
{
    Instance* c = t_Cpu;
    if (!c)
        return;
    if (c->ctx32)
        uc_context_free(c->ctx32);
    if (c->ctx64)
        uc_context_free(c->ctx64);
    uc_close(c->uc);
    for (u64 i = 0; i < SCR_PAGES; i++)
        PhysMemFreePage(c->scratch / PAGE + i);
    delete c;
    t_Cpu = nullptr;
}

} // namespace Plat
