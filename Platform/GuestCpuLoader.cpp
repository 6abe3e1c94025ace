// The segment loader: hidden segment state and the code's mode loaded by a
// few loader instructions run inside the library, from scratch
// descriptors outside guest memory.
#include "GuestCpuInternal.h"

namespace Plat::Uc {

namespace {

// A load's values (selectors, the target, CR0's FPU bits) are data the
// loader reads, so that the code of each kind of load stays the same bytes
// from one load to the next and the library keeps its translation:
// translating the loader again at each load was most of a load's cost.
enum StubKind : u32 { STUB_REAL, STUB_V86, STUB_PROT, STUB_PROT_USER, STUB_LONG };
constexpr u64 STUB_BYTES = 0x60;
static_assert(OFF_STUB + (STUB_LONG + 1) * STUB_BYTES <= OFF_REAL, "the loader's stubs overlap its real-mode part");
// The data in the loader's code page: CR0's FPU bits, the far pointers
// (16:16 and 16:32), a selector per segment register and, for real mode,
// a byte per segment register that keeps its base (not loaded).
constexpr u64 DATA_CR0 = OFF_LOADER_DATA, DATA_FAR16 = OFF_LOADER_DATA + 4, DATA_FAR32 = OFF_LOADER_DATA + 8,
              DATA_SELECTORS = OFF_LOADER_DATA + 0x10, DATA_KEEP = OFF_LOADER_DATA + 0x20;

u64 StubOffset(StubKind kind) { return OFF_STUB + kind * STUB_BYTES; }

void PutData(u64 offset, const void* data, size_t size) { std::memcpy(Phys(ScratchPa(SCR_CODE)) + offset, data, size); }

void PutSelector(u32 index, u16 selector) { PutData(DATA_SELECTORS + 2 * index, &selector, 2); }

// Loader code at its offset; the library's blocks of those bytes go only
// when they change (after the loader's context is restored, as the
// library finds blocks through the running mode's translation).
void WriteCode(u64 offset, const std::vector<u8>& code)
{
    const u64 pa = ScratchPa(SCR_CODE) + offset;
    u8* at = Phys(pa);
    if (!std::memcmp(at, code.data(), code.size()))
        return;
    std::memcpy(at, code.data(), code.size());
    Check(uc_ctl_remove_cache(t_Cpu->uc, pa, pa + code.size()), "drop the loader's changed blocks");
}

// Whether a load at CPL 0 takes the guest's own selector for the register:
// a usable segment's selector that is not null, with an RPL the load
// accepts (CS and SS: the CPL; a data segment: at most its DPL, unless it
// is conforming code).
bool OwnSelectorLoads(u32 index, const GuestSegment& g, u32 cpl)
{
    if (!(g.selector & ~3u))
        return false;
    const u32 rpl = g.selector & 3u, dpl = (g.accessRights >> AR_DPL_SHIFT) & 3;
    if (index == GSEG_CS || index == GSEG_SS)
        return rpl == cpl;
    return rpl <= dpl || (g.accessRights & 0x1C) == 0x1C;
}

// What the loader loads into each segment register, with the descriptors
// it loads them from in the scratch GDT (which is also the scratch LDT):
// the guest's selector over a descriptor of its hidden state; for a usable
// segment whose selector cannot carry it, a spare slot with that state (RPL
// = its DPL, or the CPL for CS and SS); null for an unusable one. Real-mode
// leftovers in protected mode are why: a null selector (which protected
// mode cannot load into CS, nor into SS at CPL 0), an RPL the load refuses
// (2207h: RPL 3 over DPL 0), and registers that share a selector with
// different hidden states (CS and DS of 1000h, code and data), which one
// slot cannot hold. CS goes first, so that it keeps its own selector where
// it can; a CS loaded through a spare slot reads back as the guest's
// selector through the alias, the others are written back afterwards
// (RestoreSelectors).
void LoaderSelectors(const GuestCpuState& s, u32 cpl, u16 out[GSEG_COUNT])
{
    Instance& c = *t_Cpu;
    u64 slot = SPARE_TOP;
    u64 placedSlot[GSEG_COUNT], placedRaw[GSEG_COUNT];
    u32 placed = 0;
    for (u32 i : {GSEG_CS, GSEG_SS, GSEG_DS, GSEG_ES, GSEG_FS, GSEG_GS}) {
        const GuestSegment& g = s.seg[i];
        out[i] = Usable(g) || i == GSEG_CS ? g.selector : 0;
        if (!Usable(g))
            continue;
        const u64 raw = Descriptor(g);
        bool own = OwnSelectorLoads(i, g, cpl);
        for (u32 k = 0; own && k < placed; k++)
            own = placedSlot[k] != (g.selector & ~7u) || placedRaw[k] == raw;
        if (own) {
            PutGdt(g.selector, raw);
            placedSlot[placed] = g.selector & ~7u;
            placedRaw[placed++] = raw;
            continue;
        }
        bool taken;
        do {
            slot -= 8;
            taken = false;
            for (const GuestSegment& other : s.seg)
                taken = taken || (other.selector & ~7u) == slot;
        } while (taken);
        PutGdt(static_cast<u16>(slot), raw);
        const bool privileged = i == GSEG_CS || i == GSEG_SS;
        out[i] = static_cast<u16>(slot | (privileged ? cpl : (g.accessRights >> AR_DPL_SHIFT) & 3));
        if (i == GSEG_CS)
            c.alias[i] = out[i];
    }
}

// The guest's selectors where the loader loaded others, written into the
// library's context (the hidden parts stay as loaded); CS too when asked
// (else a CS loaded so reads back through the alias).
void RestoreSelectors(const GuestCpuState& s, const u16 loaded[GSEG_COUNT], bool cs = false)
{
    Instance& c = *t_Cpu;
    bool differ = false;
    for (u32 i = 0; i < GSEG_COUNT; i++)
        differ = differ || ((i != GSEG_CS || cs) && loaded[i] != s.seg[i].selector);
    if (!differ)
        return;
    uc_context* now = c.patch;
    Check(uc_context_save(c.uc, now), "context");
    for (u32 i = 0; i < GSEG_COUNT; i++)
        if (i != GSEG_CS || cs)
            std::memcpy(reinterpret_cast<u8*>(now) + c.selectorField[i], &s.seg[i].selector, 2);
    Check(uc_context_restore(c.uc, now), "context");
}

} // namespace

void PutGdt(u16 selector, u64 raw) { std::memcpy(Phys(ScratchPa(SCR_GDT)) + (selector & ~7u), &raw, 8); }

// Runs from begin to a stop in front of until. The library stops there only
// in a block it translates in this very run: a block made in another run
// that covers until (from an earlier start, or at until itself) has no stop
// and carries the run on into the guest's code, and one made here (with the
// stop) would end a later run there. Both go: whatever covers until.
uc_err RunTo(u64 begin, u64 until)
{
    uc_engine* uc = t_Cpu->uc;
    Check(uc_ctl_remove_cache(uc, until, until + 1), "drop the block at the stop");
    const uc_err e = uc_emu_start(uc, begin, until, 0, 0);
    Check(uc_ctl_remove_cache(uc, until, until + 1), "drop the block at the stop");
    return e;
}

// The scratch pages at their physical addresses in the library's space
// (guest pages mapped there leave the shadow); they stay until a guest
// page takes their place.
void MapScratch()
{
    Instance& c = *t_Cpu;
    if (c.scratchMapped)
        return;
    for (u64 i = 0; i < SCR_PAGES; i++)
        DropPage(c.scratch + i * PAGE);
    if (!GuestSpaceMapFile(c.space, c.scratch, c.scratch / PAGE, SCR_PAGES))
        Fail("the scratch pages cannot be mapped", -1);
    c.scratchMapped = true;
}

namespace {

// The code size of the guest's code at the loader's target.
Mode TargetMode(const GuestCpuState& s)
{
    const GuestSegment& cs = s.seg[GSEG_CS];
    const bool lma = (s.efer & EFER_LMA) != 0;
    if (lma && (cs.accessRights & AR_L))
        return {ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64, 0};
    if ((s.cr0 & CR0_PE) && !(s.rflags & RFLAGS_VM) && (cs.accessRights & AR_DB))
        return {lma ? ZYDIS_MACHINE_MODE_LONG_COMPAT_32 : ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32, 0};
    return {lma ? ZYDIS_MACHINE_MODE_LONG_COMPAT_16 : ZYDIS_MACHINE_MODE_LEGACY_16, ZYDIS_STACK_WIDTH_16, 0};
}

// Whether the library's block at the target may run on into the next page:
// unless a branch, which ends every block, ends on the target's page.
bool FirstBlockMayCross(const GuestCpuState& s, u64 target)
{
    const Mode m = TargetMode(s);
    const u64 end = (target & ~(PAGE - 1)) + PAGE;
    for (u64 at = target; at < end;) {
        u8 bytes[15];
        u32 got;
        const Decoded d = DecodeAt(m, at, bytes, &got);
        if (!d.ok || at + d.insn.length > end)
            return true;
        switch (d.insn.meta.category) {
        case ZYDIS_CATEGORY_COND_BR:
        case ZYDIS_CATEGORY_UNCOND_BR:
        case ZYDIS_CATEGORY_CALL:
        case ZYDIS_CATEGORY_RET:
        case ZYDIS_CATEGORY_INTERRUPT:
            return false;
        default:
            break;
        }
        at += d.insn.length;
    }
    return true;
}

// Whether the guest's first block can be read from pages mapped in the
// window. A switch of modes under paging has emptied the shadow: the
// target's page is filled as the guest's fetch there fills it (that fetch
// comes next), and the next page is looked at only when the first block
// may reach it (its accessed bits are not the loader's to set).
bool TargetMapped(const GuestCpuState& s, u64 target)
{
    Instance& c = *t_Cpu;
    const u64 page = target & ~(PAGE - 1);
    if (!c.mapped.count(page)) {
        const u32 cpl = (s.seg[GSEG_SS].accessRights >> AR_DPL_SHIFT) & 3;
        const u32 access = GUEST_ACCESS_FETCH | (cpl == 3 ? GUEST_ACCESS_USER : 0);
        c.walkLinear = target;
        const GuestWalkResult w = GuestWalk(Paging(s), target, access, CpuPhys, nullptr, true);
        if (!w.allowed || !FillPage(page, w, access, cpl))
            return false;
    }
    return c.mapped.count(page + PAGE) || !FirstBlockMayCross(s, target);
}

} // namespace

// The loader runs on the scratch pages. Its run ends in the block hook at
// the guest's first block when that block can be read from mapped pages
// (the block is read from them and kept), else by an end address.
// The library translates that block under the loader's tables, which
// reach every page: a block running on into a page the guest has not
// mapped would be read from the unmapped part of its window. Its
// translations leave the library's TLB before the guest runs.
void RunLoader(u64 begin, u64 until, const GuestCpuState* guest)
{
    Instance& c = *t_Cpu;
    // Filled first: a fill may empty the windows, the scratch pages' too.
    bool stopInHook = guest && TargetMapped(*guest, until);
    // Scratch pages mapped again after a guest page held their place: no
    // block of that time stays for the loader's code.
    const bool remapped = !c.scratchMapped;
    MapScratch();
    if (remapped)
        Check(uc_ctl_remove_cache(c.uc, ScratchPa(SCR_CODE), ScratchPa(SCR_CODE) + PAGE), "drop the loader's blocks");
    c.restart = c.stopped = false;
    c.loading = true;
    uc_err e;
    bool reached;
    // The target on a scratch page has lost its mapping to the loader.
    stopInHook = stopInHook && c.mapped.count(until & ~(PAGE - 1));
    if (stopInHook) {
        c.loaderTarget = until;
        c.loaderReached = false;
        e = uc_emu_start(c.uc, begin, NEVER, 0, 0);
        reached = c.loaderReached;
        c.loaderTarget = NEVER;
    } else {
        e = RunTo(begin, until);
        reached = true;
    }
    c.loading = false;
    c.tlbStale = true;
    if (e != UC_ERR_OK || c.stopped || !reached)
        Fail("the segment loader did not reach the guest", e);
}

// Byte by byte: GCC 12 misreads a range insert into a vector that grows
// (-Wstringop-overflow), and the sequences are a few bytes long.
void Emit(std::vector<u8>& code, std::initializer_list<u8> bytes)
{
    for (u8 b : bytes)
        code.push_back(b);
}

void Emit16(std::vector<u8>& code, u16 v) { Emit(code, {static_cast<u8>(v), static_cast<u8>(v >> 8)}); }

void Emit32(std::vector<u8>& code, u32 v)
{
    Emit16(code, static_cast<u16>(v));
    Emit16(code, static_cast<u16>(v >> 16));
}

namespace {

// mov eax, cr0; and eax, ~0xE; or eax, [the FPU bits]; mov cr0, eax: the
// guest's FPU bits, which the loader's CR0 carries on into the guest. 32-bit
// code reads through CS (flat), 64-bit code relative to RIP.
void EmitCr0Bits(std::vector<u8>& code, u64 at, bool code64)
{
    const u64 data = ScratchPa(SCR_CODE) + DATA_CR0;
    Emit(code, {0x0F, 0x20, 0xC0, 0x83, 0xE0, 0xF1});
    if (code64) {
        Emit(code, {0x0B, 0x05});
        Emit32(code, static_cast<u32>(data - (at + code.size() + 4)));
    } else {
        Emit(code, {0x2E, 0x0B, 0x05});
        Emit32(code, static_cast<u32>(data));
    }
    Emit(code, {0x0F, 0x22, 0xC0});
}

// mov sreg, [its selector in the data]: 16-bit code through CS (based at
// the code page), 32-bit code through CS (flat), 64-bit code relative to
// RIP.
void EmitLoadData(std::vector<u8>& code, u32 index, u64 at, u32 bits)
{
    const u64 offset = DATA_SELECTORS + 2 * index;
    const u64 data = ScratchPa(SCR_CODE) + offset;
    const u8 reg = static_cast<u8>(index << 3);
    if (bits == 16) {
        Emit(code, {0x2E, 0x8E, static_cast<u8>(reg | 6)});
        Emit16(code, static_cast<u16>(offset));
    } else if (bits == 32) {
        Emit(code, {0x2E, 0x8E, static_cast<u8>(reg | 5)});
        Emit32(code, static_cast<u32>(data));
    } else {
        Emit(code, {0x8E, static_cast<u8>(reg | 5)});
        Emit32(code, static_cast<u32>(data - (at + code.size() + 4)));
    }
}

} // namespace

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

// Whether a real-mode segment keeps a base other than selector x 16 in the
// library: what protected mode left in it until the guest reloads it (a
// switch to real mode exits before its far jump). CS gets such a base only
// through a far jump to base / 16, so the reset's CS base (FFFF0000h) is
// not among them.
bool KeepsRealModeBase(u32 index, const GuestSegment& g)
{
    if (g.base == static_cast<u64>(g.selector) << 4)
        return false;
    return index != GSEG_CS || ((g.base & 0xF) == 0 && g.base <= 0xFFFF0);
}

void LoadSegments(const GuestCpuState& s)
{
    Instance& c = *t_Cpu;
    uc_engine* uc = c.uc;
    const u64 codePa = ScratchPa(SCR_CODE);
    const u64 stackTop = ScratchPa(SCR_STACK) + PAGE - 0x100;
    std::vector<u8> code;
    const u32 cpl = (s.seg[GSEG_SS].accessRights >> AR_DPL_SHIFT) & 3;
    const bool lma = (s.efer & EFER_LMA) != 0;
    for (u16& a : c.alias)
        a = 0;
    TableWrite(uc, UC_X86_REG_LDTR, 0x28, ScratchPa(SCR_GDT), 0xFFFF, 0x8200);
    const u32 fpuBits = static_cast<u32>(s.cr0 & CR0_FPU);
    PutData(DATA_CR0, &fpuBits, 4);
    c.cr0Fpu = s.cr0 & CR0_FPU;

    if (!(s.cr0 & CR0_PE)) {
        // Real mode: into 16-bit code, CR0.PE off, then the real-mode loads.
        Check(uc_context_restore(uc, c.ctx32), "loader context");
        PutGdt(SEL_CODE16, Descriptor({SEL_CODE16, codePa, 0xFFFF, 0x9B}));
        EmitCr0Bits(code, codePa + StubOffset(STUB_REAL), false);
        Emit(code, {0xEA});
        Emit32(code, OFF_REAL);
        Emit16(code, SEL_CODE16);
        WriteCode(StubOffset(STUB_REAL), code);
        // A segment that keeps its base is loaded from a descriptor of its
        // own while still in protected mode (the library keeps the hidden
        // part as CR0.PE goes), and its selector written in afterwards.
        std::vector<u8> real;
        // A real-mode load changes only a segment's selector and base: its
        // size and limit stay what protected mode gave it, here the guest's
        // (not the loader's 32-bit SS, which would make pushes use ESP).
        u16 loaded[GSEG_COUNT];
        bool keep[GSEG_COUNT] = {};
        for (u32 i : {GSEG_SS, GSEG_DS, GSEG_ES, GSEG_FS, GSEG_GS}) {
            const GuestSegment& g = s.seg[i];
            const u16 slot = static_cast<u16>(SPARE_TOP - 8 * (i + 1));
            keep[i] = KeepsRealModeBase(i, g);
            loaded[i] = keep[i] ? slot : g.selector;
            PutGdt(slot, Descriptor({slot, keep[i] ? g.base : 0, g.limit, 0x93 | (g.accessRights & (AR_DB | AR_G))}));
            EmitLoad(real, i, slot, true);
        }
        Emit(real, {0x0F, 0x20, 0xC0, 0x66, 0x83, 0xE0, 0xFE, 0x0F, 0x22, 0xC0});
        // cmp byte cs:[keep], 0; jnz past; mov sreg, cs:[selector]
        for (u32 i : {GSEG_SS, GSEG_DS, GSEG_ES, GSEG_FS, GSEG_GS}) {
            PutSelector(i, s.seg[i].selector);
            const u8 kept = keep[i];
            PutData(DATA_KEEP + i, &kept, 1);
            Emit(real, {0x2E, 0x80, 0x3E});
            Emit16(real, static_cast<u16>(DATA_KEEP + i));
            Emit(real, {0x00, 0x75, 0x05});
            EmitLoadData(real, i, 0, 16);
        }
        const GuestSegment& cs = s.seg[GSEG_CS];
        loaded[GSEG_CS] = KeepsRealModeBase(GSEG_CS, cs) ? static_cast<u16>(cs.base >> 4) : cs.selector;
        // jmp far cs:[the 16:16 pointer]
        const u16 far16[2] = {static_cast<u16>(s.rip), loaded[GSEG_CS]};
        PutData(DATA_FAR16, far16, sizeof far16);
        Emit(real, {0x2E, 0xFF, 0x2E});
        Emit16(real, static_cast<u16>(DATA_FAR16));
        WriteCode(OFF_REAL, real);
        RunLoader(codePa + StubOffset(STUB_REAL), (static_cast<u64>(loaded[GSEG_CS]) << 4) + static_cast<u16>(s.rip), &s);
        RestoreSelectors(s, loaded, true);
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
        EmitCr0Bits(code, codePa + StubOffset(STUB_V86), false);
        Emit(code, {0xCF});
        WriteCode(StubOffset(STUB_V86), code);
        RunLoader(codePa + StubOffset(STUB_V86), (static_cast<u64>(s.seg[GSEG_CS].selector) << 4) + static_cast<u16>(s.rip), &s);
        return;
    }
    u16 sel[GSEG_COUNT];
    LoaderSelectors(s, cpl, sel);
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
                pml4[i4] = ScratchPa(SCR_PDPT1) | 7;
                pdpt = pdpt1;
            }
            pdpt[i3] = ScratchPa(SCR_PD_HIGH) | 7;
            // The library also looks at the bytes before the target.
            for (u32 i = i2 ? i2 - 1 : 0; i <= i2 + 1 && i < 512; i++)
                pdHigh[i] = 0x87;
        }
        const u64 at = codePa + StubOffset(STUB_LONG);
        EmitCr0Bits(code, at, true);
        for (u32 i : {GSEG_ES, GSEG_DS, GSEG_FS, GSEG_GS}) {
            PutSelector(i, sel[i]);
            EmitLoadData(code, i, at, 64);
        }
        if (!Usable(s.seg[GSEG_SS]))
            sel[GSEG_SS] = static_cast<u16>(cpl);
        const u64 frame[5] = {s.rip, sel[GSEG_CS], s.rflags, s.gpr[GPR_RSP], sel[GSEG_SS]};
        std::memcpy(Phys(stackTop), frame, sizeof frame);
        RegWrite(uc, UC_X86_REG_RSP, stackTop);
        Emit(code, {0x48, 0xCF});
        WriteCode(StubOffset(STUB_LONG), code);
        RunLoader(at, target, &s);
        RestoreSelectors(s, sel);
        return;
    }
    Check(uc_context_restore(uc, c.ctx32), "loader context");
    const StubKind kind = cpl == 0 ? STUB_PROT : STUB_PROT_USER;
    EmitCr0Bits(code, codePa + StubOffset(kind), false);
    for (u32 i : {GSEG_ES, GSEG_DS, GSEG_FS, GSEG_GS}) {
        PutSelector(i, sel[i]);
        EmitLoadData(code, i, 0, 32);
    }
    if (cpl == 0) {
        // An unusable SS keeps the loader's flat one.
        if (Usable(s.seg[GSEG_SS])) {
            PutSelector(GSEG_SS, sel[GSEG_SS]);
            EmitLoadData(code, GSEG_SS, 0, 32);
        } else {
            sel[GSEG_SS] = SEL_DATA;
        }
        // jmp far cs:[the 16:32 pointer]
        const u32 eip = static_cast<u32>(s.rip);
        PutData(DATA_FAR32, &eip, 4);
        PutData(DATA_FAR32 + 4, &sel[GSEG_CS], 2);
        Emit(code, {0x2E, 0xFF, 0x2D});
        Emit32(code, static_cast<u32>(codePa + DATA_FAR32));
    } else {
        if (!Usable(s.seg[GSEG_SS]))
            sel[GSEG_SS] = s.seg[GSEG_SS].selector;
        const u32 frame[5] = {static_cast<u32>(s.rip), sel[GSEG_CS], static_cast<u32>(s.rflags),
                              static_cast<u32>(s.gpr[GPR_RSP]), sel[GSEG_SS]};
        std::memcpy(Phys(stackTop), frame, sizeof frame);
        RegWrite(uc, UC_X86_REG_ESP, stackTop);
        Emit(code, {0xCF});
    }
    WriteCode(StubOffset(kind), code);
    RunLoader(codePa + StubOffset(kind), target, &s);
    RestoreSelectors(s, sel);
}

// The loader contexts: legacy 32-bit protected mode without paging, and
// 64-bit mode on the scratch tables, both at CPL 0 on flat scratch
// segments.
void MakeLoaderContexts(Instance& c)
{
    uc_engine* uc = c.uc;
    std::memset(Phys(c.scratch), 0, SCR_PAGES * PAGE);
    PutGdt(SEL_CODE32, Descriptor({SEL_CODE32, 0, 0xFFFFFFFF, 0xC09B}));
    PutGdt(SEL_DATA, Descriptor({SEL_DATA, 0, 0xFFFFFFFF, 0xC093}));
    PutGdt(SEL_CODE64, Descriptor({SEL_CODE64, 0, 0xFFFFFFFF, 0xA09B}));
    u64* pml4 = reinterpret_cast<u64*>(Phys(ScratchPa(SCR_PML4)));
    u64* pdpt0 = reinterpret_cast<u64*>(Phys(ScratchPa(SCR_PDPT0)));
    // User pages: the loader's last IRET may go to CPL 3.
    pml4[0] = ScratchPa(SCR_PDPT0) | 7;
    for (u32 i = 0; i < 4; i++) {
        pdpt0[i] = ScratchPa(SCR_PD0 + i) | 7;
        u64* pd = reinterpret_cast<u64*>(Phys(ScratchPa(SCR_PD0 + i)));
        for (u32 j = 0; j < 512; j++)
            pd[j] = ((static_cast<u64>(i) * 512 + j) << 21) | 0x87;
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
    // mov eax, cr0; and eax, ~PG; mov cr0, eax (out of long mode); jmp INIT32
    std::vector<u8> leave;
    Emit(leave, {0x0F, 0x20, 0xC0, 0x25});
    Emit32(leave, ~static_cast<u32>(CR0_PG));
    Emit(leave, {0x0F, 0x22, 0xC0, 0xE9});
    Emit32(leave, static_cast<u32>(OFF_INIT32 - (OFF_LEAVE64 + leave.size() + 4)));
    std::memcpy(p + OFF_LEAVE64, leave.data(), leave.size());

    // Compatibility mode without paging, then 64-bit mode on the scratch
    // tables.
    TableWrite(uc, UC_X86_REG_GDTR, 0, ScratchPa(SCR_GDT), 0xFFFF, 0);
    RegWrite(uc, UC_X86_REG_CR4, 0);
    MsrWrite(uc, 0xC0000080, 0);
    RegWrite(uc, UC_X86_REG_CR0, 0x11);
    const u64 init32End = code + OFF_INIT32 + s32.size() - 2;
    RunLoader(code + OFF_INIT64, init32End);
    RegWrite(uc, UC_X86_REG_CR4, CR4_PAE);
    MsrWrite(uc, 0xC0000080, EFER_LME);
    RegWrite(uc, UC_X86_REG_CR3, ScratchPa(SCR_PML4));
    RegWrite(uc, UC_X86_REG_CR0, 0x80000011);
    RunLoader(code + OFF_TO64, code + OFF_AT64);
    Check(uc_context_alloc(uc, &c.ctx64), "context");
    Check(uc_context_save(uc, c.ctx64), "context");
    // From 64-bit mode into compatibility mode, where clearing PG leaves
    // long mode: legacy protected mode without paging.
    const u32 leaveAt = static_cast<u32>(code + OFF_LEAVE64);
    std::memcpy(p + OFF_FARPTR, &leaveAt, 4);
    RunLoader(code + OFF_INIT64, init32End);
    MsrWrite(uc, 0xC0000080, 0);
    RegWrite(uc, UC_X86_REG_CR4, 0);
    RegWrite(uc, UC_X86_REG_CR3, 0);
    RegWrite(uc, UC_X86_REG_CR0, 0x11);
    if (MsrRead(uc, 0xC0000080) & EFER_LMA)
        Fail("the library did not leave long mode", -1);
    Check(uc_context_alloc(uc, &c.ctx32), "context");
    Check(uc_context_save(uc, c.ctx32), "context");
}

} // namespace Plat::Uc
