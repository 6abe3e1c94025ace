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
// - A usable data or stack segment may carry a null selector (what a
//   real-mode selector leaves behind after the switch to protected mode,
//   until the guest reloads it): the library refuses a null SS outside
//   64-bit code and makes any other null segment unusable with base 0. Such
//   a segment is loaded through a spare slot of the scratch GDT with its
//   hidden state, and the selector field of the library's context (found
//   once, like the exception state) then gets the guest's selector back.
// - RDTSC, RDMSR, HLT, MOV CR and the virtualisation instructions have no
//   hooks (an RDMSR runs natively as 0): each new block is decoded once, an
//   address-exact code hook goes on every instruction of GuestInsn, and the
//   block's translation is dropped and the block run again.
// - A stop requested from outside, by a timeout or by an instruction count
//   repeats read-modify-write instructions: runs stop only in code hooks
//   (before an instruction), at the start of a block (slices counted by
//   decoded instructions, the poll) and in the interrupt hook.
// - Its page walk decides presence and rights only: the access then goes
//   to the physical address equal to the linear one, and a page table is
//   read at its physical address in that same space. So its address space
//   is the guest's linear space (GuestSpace.h): each guest page the guest
//   touches is mapped there at its linear address onto the physical page
//   the guest's tables name (walked here), and the library walks tables of
//   our own in a window above 4 GB (SHADOW_BASE) with the guest's rights
//   per page. Those are the TLB: filled on the library's faults, emptied
//   on the guest's CR3 loads, INVLPG and changes of the paging controls.
// - Its own TLB is emptied by none of its interface (register writes,
//   context restores) but by a change of its memory map, which rebuilds the
//   map and costs about a hundred microseconds: a MOV to CR3 run inside it
//   (from a page of the shadow window) empties it when a translation went
//   or narrowed.
// - Its register interface stores CR0, CR3, CR4 and EFER without their
//   effects (no mode change, no TLB flush, EFER.LMA never changes, LME is
//   refused in 16- and 32-bit instances): the library keeps paging on over
//   the shadow with CR0.WP set (a clean page is read-only until its first
//   write sets the dirty bit); the guest's own control registers are kept
//   here and change only by the instructions the owner carries out.
// - Its EFER.NXE cannot be set (no processor model of 2.0.1 has NX), so
//   NX is a reserved bit of its tables: the shadow leaves carry none, and
//   a block or instruction that would fetch from a page the guest may not
//   execute stops as the library's own page faults do.
// - A 64-bit instance starts in long mode and its register interface cannot
//   leave it, so 32-bit code would run in compatibility mode (16-byte
//   system descriptors, long-mode gates and task rules). A MOV to CR0 that
//   clears PG inside it does leave long mode, and a context saved then
//   keeps the mode: the loader has a context of each, and a guest without
//   EFER.LMA (real, protected and virtual-8086 mode) is loaded from the
//   legacy one, where the library walks the shadow tables as PAE tables
//   (their low directory-pointer table is the root; CR3's upper bits are
//   kept).
// - A data access to an address it has nothing mapped at goes to the
//   unmapped-memory hook before the walk, and a stop from there is not
//   precise: the address's window is mapped, so the walk faults precisely.
// - Page faults come without an error code: it is built from a walk of the
//   guest's tables and the access of the faulting instruction (a fetch
//   when the page holds its bytes, a write when it writes memory, the
//   same miss twice at one instruction a write).
// - A near branch whose target page faults is undone (RIP at the branch,
//   nothing pushed): the target page gets a page of HLTs, and the #PF is
//   raised when the branch has landed there.
// - It keeps the number of the last exception until it delivers one, which
//   it never does, and a fault in a block that a stop request ended counts
//   too: the next exception is reported as a double fault, the one after
//   not at all; and a run started after such a stop (a single instruction
//   stepped by the owner) returns at once having run nothing. The bytes of
//   its context that hold this are found once (from a #DE) and cleared
//   before every run, steps included.
// - Exceptions and INT n are never delivered through the guest's IDT: they
//   stop the run, and the owner delivers them.
// - A task switch (a far CALL or JMP through a TSS or task gate, an IRET
//   with NT set) would load the new task's CR3 over the shadow root: the
//   far transfers and IRETs of legacy code get code hooks, and those that
//   switch tasks stop in front (GuestTask.h).
// - Locked read-modify-write instructions (LOCK prefix, XCHG with memory)
//   are not atomic: it builds for one processor, so another thread's
//   instance may run between the read and the write, and a plain store of
//   another thread (a spin lock's release) may fall between them and be
//   lost. Each such instruction gets a code hook that has it run alone:
//   the other instances wait at their next block start (or outside a run)
//   until the instruction after it, whose hook lets them go (so does any
//   stop).
// - Unclaimed physical memory is not memory at all: it reads as all ones.
// - Translated blocks go stale when the host writes guest code (the
//   library sees only the guest's own writes), and are found by linear
//   address (another page mapped there would run the old one's): a linear
//   page that blocks were made from keeps a copy of its bytes, and the
//   first block a run enters on it compares the copy with the bytes mapped
//   there now; a page that differs loses the blocks its changed bytes
//   touch, and the block is run again. Blocks so outlive exits, loads and
//   the page's translation.
// - The end address of a run stops it only in a block translated in that
//   run, and a run with an end costs tens of microseconds: the loader
//   stops in the block hook at the guest's first block when that page is
//   mapped, and other runs to an end (an instruction run alone) drop the
//   blocks that cover it before and after.
// - A block that ends at an instruction faulting as it is translated (an
//   x87 one with CR0.TS) is translated again at the same address, longer,
//   once it no longer faults: a block's record keeps the size it was
//   decoded at, and a translation of another size is decoded again.
// - The code hook's stop leaves EIP holding the linear address when the CS
//   base is not 0: the stop's RIP is recomputed from the CS base.
// - Protected mode cannot load a null CS or (at CPL 0) a null SS, which a
//   real-mode leftover may hold after the switch: the loader uses a
//   selector of its own scratch GDT for them, and reads map it back.
// - Its register interface stores CR0 without the effect of MP, EM and TS
//   on the FPU instructions (a MOV to CR0 inside it has it): a change of
//   those bits reruns the segment loader, whose stub moves them into the
//   library's CR0 first. CR0.EM does not make x87 instructions fault there.
// - In real mode a segment's base is its selector x 16, set by a load
//   only: the reset's CS base (FFFF0000h) cannot be had. The loaded state
//   keeps selector x 16 as the base (the firmware's tail is mapped again
//   below 1 MB), so that a far jump to the same selector does not leave
//   the old base in the state.
// - A real-mode load keeps the segment's size and limit (as a processor
//   does), so the real-mode loader left the loader's 32-bit SS in place
//   (pushes through ESP): it gives each data segment the guest's size and
//   limit in protected mode before it clears PE.
// - No model of it takes EFER.NXE or EFER.SCE: an NX bit in its tables is
//   reserved (the shadow has none; the block hook refuses a block on a page
//   the guest may not fetch from), its SYSCALL skips the instruction and
//   its SYSRET raises #UD (both stop in front and are carried out here).
#include "GuestCpuInternal.h"

#include <sys/mman.h>

namespace Plat::Uc {

namespace {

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

thread_local Instance* t_Cpu = nullptr;

[[noreturn]] void Fail(const char* what, int err)
{
    std::fprintf(stderr, "guest processor: %s (%d: %s)\n", what, err, err >= 0 ? uc_strerror(static_cast<uc_err>(err)) : "");
    std::abort();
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
    const u64 efer = MsrRead(c.uc, 0xC0000080);
    MsrWrite(c.uc, 0xC0000080, efer | EFER_NXE);
    c.libraryNx = (MsrRead(c.uc, 0xC0000080) & EFER_NXE) != 0;
    MsrWrite(c.uc, 0xC0000080, efer);
    c.scratch = PhysMemAllocContiguous(SCR_PAGES, true);
    if (c.scratch == PHYS_NO_PAGE)
        Fail("no scratch pages", -1);
    c.scratch *= PAGE;
    uc_hook h;
    Check(uc_hook_add(c.uc, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(OnUnmapped), nullptr, 1, 0), "hook");
    void* shadow = mmap(nullptr, SHADOW_REGION, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (shadow == MAP_FAILED)
        Fail("no memory for the shadow tables", -1);
    c.shadow = static_cast<u8*>(shadow);
    Check(uc_mem_map_ptr(c.uc, SHADOW_BASE, SHADOW_REGION, UC_PROT_ALL, c.shadow), "map the shadow window");
    // mov cr3, rax; hlt
    const u8 flush[] = {0x0F, 0x22, 0xD8, 0xF4};
    std::memcpy(c.shadow + (FLUSH_LINEAR - SHADOW_BASE), flush, sizeof flush);
    c.space = GuestSpaceOpen(c.uc, SHADOW_BASE, SHADOW_REGION);
    ResetShadow();
    Check(uc_context_alloc(c.uc, &c.patch), "context");
    Check(uc_context_alloc(c.uc, &c.aside), "context");
    MakeLoaderContexts(c);
    Check(uc_hook_add(c.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(OnBlock), &c, 1, 0), "hook");
    Check(uc_hook_add(c.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(OnInterrupt), nullptr, 1, 0), "hook");
    FindExceptionState(c);
    FindSelectorFields(c);
    return c;
}

// Loads a state into the library; translated blocks stay unless their
// bytes changed.
void Load(const GuestCpuState& s)
{
    Instance& c = Cpu();
    uc_engine* uc = c.uc;
    ForgetRefused();
    // A change of the translation's controls empties the TLB, a new CR3
    // all but its global pages. Without paging before and after, the
    // translation is the identity whatever they say (real and protected
    // mode switch back and forth in firmware).
    const bool paging = ((s.cr0 | c.held.cr0) & CR0_PG) != 0;
    if (paging && (((s.cr0 ^ c.held.cr0) & CR0_TRANSLATION) || ((s.cr4 ^ c.held.cr4) & CR4_TRANSLATION) ||
                   ((s.efer ^ c.held.efer) & (EFER_LMA | EFER_NXE))))
        FlushShadow(true);
    else if (paging && s.cr3 != c.held.cr3)
        FlushShadow(false);
    if (c.trapPage != NEVER) {
        DropPage(c.trapPage);
        c.trapPage = NEVER;
    }
    const bool segments = !c.segmentsHeld || !SameSegments(s, c.held) || (s.cr0 & CR0_FPU) != c.cr0Fpu;
    // The translation from here on: the loader fills its target's page
    // under it.
    c.held.cr0 = s.cr0;
    c.held.cr3 = s.cr3;
    c.held.cr4 = s.cr4;
    c.held.efer = s.efer;
    if (segments) {
        // The loader starts from contexts of its own, whose x87, SSE and
        // AVX registers are not the guest's: those go back afterwards.
        alignas(64) u8 fpu[FPU_IMAGE_SIZE] = {};
        ReadFpuRegisters(uc, fpu);
        LoadSegments(s);
        WriteFpuRegisters(uc, fpu);
        c.segmentsHeld = true;
    }
    c.held = s;
    // Real and V86 mode: the library's segment bases are selector x 16
    // but where real mode keeps another (the reset's CS base FFFF0000h runs
    // at F0000h, where the firmware's tail is mapped again).
    const bool real = !(s.cr0 & CR0_PE);
    if (real || (s.rflags & RFLAGS_VM))
        for (u32 i = 0; i < GSEG_COUNT; i++)
            if (!real || !KeepsRealModeBase(i, c.held.seg[i]))
                c.held.seg[i].base = static_cast<u64>(c.held.seg[i].selector) << 4;
    const bool lma = (s.efer & EFER_LMA) != 0;
    TableWrite(uc, UC_X86_REG_GDTR, 0, s.gdtrBase, s.gdtrLimit, 0);
    TableWrite(uc, UC_X86_REG_IDTR, 0, s.idtrBase, s.idtrLimit, 0);
    TableWrite(uc, UC_X86_REG_LDTR, s.ldtr.selector, s.ldtr.base, s.ldtr.limit, (s.ldtr.accessRights & 0xF0FF) << 8);
    // The library keeps TR's hidden type available (its LTR leaves it so,
    // and its gates and task switches refuse a busy one), where a processor
    // has it busy: a load clears the bit, a read sets it (BusyTss).
    const u32 trType = DescriptorIsTss(s.tr.accessRights) ? s.tr.accessRights & ~DESC_TSS_BUSY : s.tr.accessRights;
    TableWrite(uc, UC_X86_REG_TR, s.tr.selector, s.tr.base, s.tr.limit, (trType & 0xF0FF) << 8);
    ApplyPaging();
    RegWrite(uc, UC_X86_REG_CR2, s.cr2);
    RegWrite(uc, UC_X86_REG_DR7, s.dr7);
    for (u32 i = 0; i < 16; i++)
        RegWrite(uc, kGprRegs[i], s.gpr[i]);
    RegWrite(uc, UC_X86_REG_RIP, s.rip);
    RegWrite(uc, UC_X86_REG_RFLAGS, s.rflags);
    if (lma) {
        RegWrite(uc, UC_X86_REG_FS_BASE, s.seg[GSEG_FS].base);
        RegWrite(uc, UC_X86_REG_GS_BASE, s.seg[GSEG_GS].base);
        // The thread's processor keeps KernelGSBase (VMLOAD and VMSAVE move
        // it); SWAPGS exchanges it with the GS base inside the library.
        MsrWrite(uc, MSR_KERNEL_GS_BASE, CurrentCpu().kernelGsBase);
    }
    c.seenMachine = static_cast<u8>(CurrentMode().machine);
}

} // namespace Plat::Uc

namespace Plat {

using namespace Uc;

void GuestCpuLoad(const GuestCpuState& s) { Load(s); }

void GuestCpuStopAtSysenter(bool on) { Cpu().stopAtSysenter = on; }

void GuestCpuSave(GuestCpuState* s)
{
    Instance& c = Cpu();
    uc_engine* uc = c.uc;
    for (u32 i = 0; i < 16; i++)
        s->gpr[i] = RegRead(uc, kGprRegs[i]);
    s->rip = RegRead(uc, UC_X86_REG_RIP);
    s->rflags = RegRead(uc, UC_X86_REG_RFLAGS);
    // Control registers change only by instructions the owner carries out.
    s->cr0 = c.held.cr0;
    s->cr2 = c.held.cr2;
    s->cr3 = c.held.cr3;
    s->cr4 = c.held.cr4;
    s->efer = c.held.efer;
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
    s->tr = {t.selector, t.base, t.limit, BusyTss((t.flags >> 8) & 0xF0FF)};
    const bool sameMode = ((s->cr0 ^ c.held.cr0) & CR0_PE) == 0 && ((s->rflags ^ c.held.rflags) & RFLAGS_VM) == 0;
    for (u32 i = 0; i < GSEG_COUNT; i++) {
        const u16 sel = GuestSelector(i, static_cast<u16>(RegRead(uc, kSegRegs[i])));
        s->seg[i] = sameMode && sel == c.held.seg[i].selector ? c.held.seg[i] : Rebuild(i, sel, s->cr0, s->rflags);
    }
    if (s->efer & EFER_LMA) {
        s->seg[GSEG_FS].base = RegRead(uc, UC_X86_REG_FS_BASE);
        s->seg[GSEG_GS].base = RegRead(uc, UC_X86_REG_GS_BASE);
        CurrentCpu().kernelGsBase = MsrRead(uc, MSR_KERNEL_GS_BASE);
    }
    s->stiShadow = c.shadowAtBlock == 1;
    s->movSsShadow = c.shadowAtBlock == 2;
    c.held = *s;
}

void GuestCpuSetNested(GuestNestedTranslate translate, void* context, u64 tag)
{
    // A thread without a processor has no translation to drop.
    if (!t_Cpu && !translate)
        return;
    Instance& c = Cpu();
    if (translate != c.nested || context != c.nestedContext || tag != c.nestedTag)
        FlushShadow(true);
    c.nested = translate;
    c.nestedContext = context;
    c.nestedTag = tag;
}

void GuestCpuFlushTlb(bool includeGlobal)
{
    Cpu();
    FlushShadow(includeGlobal);
}

void GuestCpuRecheckNested(GuestNestedTranslate check, void* context)
{
    Cpu();
    RecheckNested(check, context);
}

void GuestCpuInvalidatePage(u64 linear)
{
    Cpu();
    DropPage(linear & ~(PAGE - 1));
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

void GuestCpuClose()
{
    Instance* c = t_Cpu;
    if (!c)
        return;
    FpuSettle();   // the guest's registers the library still holds
    if (c->ctx32)
        uc_context_free(c->ctx32);
    if (c->ctx64)
        uc_context_free(c->ctx64);
    if (c->clean)
        uc_context_free(c->clean);
    uc_context_free(c->patch);
    uc_context_free(c->aside);
    uc_close(c->uc);
    GuestSpaceClose(c->space);
    munmap(c->shadow, SHADOW_REGION);
    for (u64 i = 0; i < SCR_PAGES; i++)
        PhysMemFreePage(c->scratch / PAGE + i);
    delete c;
    t_Cpu = nullptr;
}

} // namespace Plat
