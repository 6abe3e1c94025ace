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
//   there now; a page that differs loses its blocks and the block is run
//   again. Blocks so outlive exits, loads and the page's translation.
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
#include "ArchBits.h"
#include "GuestCpu.h"

#include <unicorn/unicorn.h>
#include <Zydis/Zydis.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Fpu.h"
#include "GuestInsn.h"
#include "GuestSpace.h"
#include "GuestTask.h"
#include "GuestWalk.h"
#include "PhysMem.h"

namespace Plat {

namespace {

constexpr u64 PAGE = 0x1000;
// The bits of CR0 that decide which FPU instructions fault: MP, EM, TS.
constexpr u64 CR0_FPU = 0xE;
// Guest CR4 bits the library does not get: the shadow tables decide
// translation (SMAP and protection keys are not modelled).
constexpr u64 CR4_LIBRARY_CLEARS = CR4_PSE | CR4_PGE | (1ull << 12) | (1ull << 17) | (1ull << 21) | (1ull << 22);
// Guest register bits whose change empties the TLB, global pages included.
constexpr u64 CR0_TRANSLATION = CR0_PE | CR0_WP | CR0_PG;
constexpr u64 CR4_TRANSLATION = CR4_PSE | CR4_PAE | CR4_PGE | (1ull << 20) | (1ull << 17);
constexpr u64 PTE_P = 1, PTE_W = 2, PTE_U = 4, PTE_NX = 1ull << 63, PTE_ADDRESS = 0x000FFFFFFFFFF000ull;
// The shadow tables' window in the library's address space: above what
// 32-bit guests reach, below the library's physical-address width. The
// page after the tables holds the stub that empties the library's TLB.
constexpr u64 SHADOW_BASE = 0xFF00000000ull;
// The shadow's directory-pointer table of the low 512 GB: the root of a
// legacy-mode guest's translation, whose linear addresses are 32-bit.
constexpr u64 SHADOW_LEGACY_ROOT = SHADOW_BASE + 0x1000;
constexpr u64 SHADOW_MAX = 4096;
constexpr u64 FLUSH_LINEAR = SHADOW_BASE + SHADOW_MAX * PAGE;
constexpr u64 SHADOW_REGION = (SHADOW_MAX + 1) * PAGE;
// Mappings into the windows (each may be a mapping of this process: the
// kernel allows about 65,000) and windows, past which the TLB is emptied
// and the windows with it.
constexpr u64 SPACE_MAPPINGS_MAX = 8192;
constexpr u32 SPACE_WINDOWS_MAX = 64;
constexpr u32 NO_PRIVATE = ~0u;
constexpr u32 MISS_RESOLVED = ~0u, MISS_NESTED = ~1u;
constexpr u32 AR_DPL_SHIFT = 5, AR_P = 0x80, AR_L = 0x2000, AR_DB = 0x4000, AR_G = 0x8000;
// A TSS's busy type bit: the library keeps TR's hidden type available (its
// LTR leaves it so, and its gates and task switches refuse a busy one),
// where a processor has it busy. Loads clear the bit, reads set it.
constexpr u32 TSS_BUSY = 0x2;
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
              OFF_LEAVE64 = 0x180, OFF_STUB = 0x200, OFF_REAL = 0x400, OFF_DIVIDE = 0x600, OFF_SELECTORS = 0x700;
// The scratch GDT's slots for the hidden state of null selectors are
// taken from its top down, past the guest's own selectors.
constexpr u64 SPARE_TOP = 16 * PAGE;

struct BlockInfo {
    u32 count = 0;          // instructions
    u32 size = 0;           // bytes, as the library translated them
    u8 lastShadow = 0;      // 1: the last is STI, 2: a load of SS
    u8 machine = 0;         // the ZydisMachineMode it was decoded in
};

struct Mapping {
    u8* host = nullptr;
    // Beyond physical memory: a page of all ones of the stand-in's own.
    u32 privateIndex = NO_PRIVATE;
    bool global = false, executable = true;
    u64 guestPhys = 0;
};

struct Instance {
    uc_engine* uc = nullptr;
    u64 scratch = 0;        // physical address
    uc_context* ctx32 = nullptr;    // legacy protected mode, EFER.LMA clear
    uc_context* ctx64 = nullptr;
    std::unordered_map<u64, BlockInfo> blocks;
    // The blocks' addresses by each page they lie on.
    std::unordered_map<u64, std::vector<u64>> pageBlocks;
    // A linear page's bytes when blocks were first made from it, and the
    // pages the run compared with them.
    std::unordered_map<u64, std::vector<u8>> codeCopies;
    std::vector<u64> verified;
    u64 changedPage = NEVER;    // a restart drops its blocks
    u8 seenMachine = 0;     // the mode of the code last seen: at a load, at a block
    std::unordered_set<u64> hooked;
    bool lockHeld = false;                      // a locked instruction runs
    bool counted = false;                       // in g_RunAlone.running
    // Pages the nested translation refused an access to since the last load.
    std::vector<u64> refused;
    u8* shadow = nullptr;                       // the shadow window's pages
    u64 shadowUsed = 0;
    std::unordered_map<u64, Mapping> mapped;    // guest-linear page -> its mapping
    GuestSpace* space = nullptr;
    // A translation went or narrowed since the library's TLB was emptied.
    bool tlbStale = false;
    // The library takes EFER.NXE (see the top of the file).
    bool libraryNx = false;
    bool scratchMapped = false;                 // at its linear address, for the loader
    // The loader's run ends in the block hook at the guest's first block.
    u64 loaderTarget = NEVER;
    bool loaderReached = false;
    // The bytes of the library's context that keep the last exception, and
    // a context where they are clear.
    std::vector<size_t> exceptionState;
    uc_context* clean = nullptr;
    uc_context* patch = nullptr;   // for edits of the context, allocated once
    uc_context* aside = nullptr;   // the guest's, while the TLB is emptied
    // The offset of each segment register's selector in a context.
    size_t selectorField[GSEG_COUNT] = {};
    bool calibrating = false;
    bool missPending = false;
    // The nested translation, and the refusal a miss's resolution met.
    GuestNestedTranslate nested = nullptr;
    void* nestedContext = nullptr;
    u64 nestedTag = 0;
    bool nestedReport = false, nestedFailed = false;
    GuestNestedAccess nestedFault;
    u64 walkLinear = 0;
    u64 missRip = NEVER, missPage = NEVER;
    // A branch to a page the guest cannot fetch from: the library undoes
    // the branch when its target faults, so the page gets a page of HLTs
    // and the #PF is raised when the branch has landed there.
    u64 trapPage = NEVER;
    u32 trapError = 0;
    // A mapped page that blocks may start on (the last one looked at).
    u32 missRepeats = 0;
    // The run stopped in front of SYSCALL or SYSRET (ZYDIS_MNEMONIC_INVALID: not).
    ZydisMnemonic systemCall = ZYDIS_MNEMONIC_INVALID;
    GuestCpuState held;     // what the library holds (segments as loaded or rebuilt)
    bool segmentsHeld = false;
    u64 cr0Fpu = 0;         // CR0's MP, EM and TS as the library's FPU follows them
    // Selectors the loader put in place of a null one whose segment is
    // usable (a real-mode leftover in protected mode), by register; 0: none.
    u16 alias[GSEG_COUNT] = {};
    u64 total = 0;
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
    // The shadow in front of the first block (no last block): the loaded
    // state's, or after a miss the faulting instruction's.
    u8 firstShadow = 0;
};

thread_local Instance* t_Cpu = nullptr;
// A locked instruction runs while no other instance runs guest code:
// instances count themselves in while they run and wait at block starts
// while one asks to run alone.
struct RunAlone {
    std::mutex alone;               // held by the instance that runs alone
    std::atomic<bool> wanted{false};
    std::atomic<u32> running{0};
};
RunAlone g_RunAlone;

void EnterRun()
{
    for (;;) {
        while (g_RunAlone.wanted.load())
            std::this_thread::yield();
        g_RunAlone.running.fetch_add(1);
        if (!g_RunAlone.wanted.load())
            return;
        g_RunAlone.running.fetch_sub(1);
    }
}

void LeaveRun() { g_RunAlone.running.fetch_sub(1); }

// From a running instance: the others are out of guest code when it returns.
void BeginAlone()
{
    LeaveRun();
    g_RunAlone.alone.lock();
    g_RunAlone.wanted.store(true);
    while (g_RunAlone.running.load() != 0)
        std::this_thread::yield();
    g_RunAlone.running.fetch_add(1);
}

void EndAlone()
{
    g_RunAlone.wanted.store(false);
    g_RunAlone.alone.unlock();
}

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

// --- the guest's paging ------------------------------------------------------

GuestPagingRegs Paging(const GuestCpuState& s) { return {s.cr0, s.cr3, s.cr4, s.efer}; }

// A guest-physical address on the host (the same without a nested
// translation); a refusal met while resolving a miss stops the run.
bool ToHost(const GuestNestedAccess& a, u64* hostPhys, u32* rights)
{
    Instance& c = *t_Cpu;
    *hostPhys = a.guestPhys;
    *rights = GUEST_RIGHT_READ | GUEST_RIGHT_WRITE | GUEST_RIGHT_FETCH;
    if (!c.nested || c.nested(c.nestedContext, a, hostPhys, rights))
        return true;
    if (c.nestedReport && !c.nestedFailed) {
        c.nestedFailed = true;
        c.nestedFault = a;
    }
    return false;
}

// The guest's page tables in guest-physical memory, for GuestWalk.
bool CpuPhys(void*, u64 pa, void* data, u32 size, bool write)
{
    Instance& c = *t_Cpu;
    GuestNestedAccess a;
    a.guestPhys = pa;
    a.linear = c.walkLinear;
    a.linearValid = a.guestTable = true;
    a.access = write ? GUEST_ACCESS_WRITE : 0;
    u64 host;
    u32 rights;
    if (!ToHost(a, &host, &rights))
        return false;
    if (host + size > c.total || host + size < host)
        return false;
    // Entries are naturally aligned; other VCPUs may be setting their bits.
    const u64 bits = *static_cast<const u64*>(data);
    if (size == 8) {
        u64* entry = reinterpret_cast<u64*>(Phys(host));
        if (write)
            __atomic_fetch_or(entry, bits, __ATOMIC_SEQ_CST);
        else
            *static_cast<u64*>(data) = __atomic_load_n(entry, __ATOMIC_RELAXED);
    } else {
        u32* entry = reinterpret_cast<u32*>(Phys(host));
        if (write)
            __atomic_fetch_or(entry, static_cast<u32>(bits), __ATOMIC_SEQ_CST);
        else
            *static_cast<u64*>(data) = __atomic_load_n(entry, __ATOMIC_RELAXED);
    }
    return true;
}

// Reads within one page of guest-physical memory.
bool PhysRead(u64 pa, void* out, u32 size)
{
    Instance& c = *t_Cpu;
    GuestNestedAccess a;
    a.guestPhys = pa;
    u32 rights;
    if (!ToHost(a, &pa, &rights))
        return false;
    if (pa + size > c.total) {
        std::memset(out, 0xFF, size);
        return pa < c.total;   // a read beyond the file is all ones, not memory
    }
    std::memcpy(out, Phys(pa), size);
    return true;
}

// Guest-linear reads as the supervisor, through the guest's tables as held
// (no accessed bits set).
bool ReadLinear(u64 linear, void* data, u32 size)
{
    u8* out = static_cast<u8*>(data);
    while (size) {
        t_Cpu->walkLinear = linear;
        const GuestWalkResult w = GuestWalk(Paging(t_Cpu->held), linear, 0, CpuPhys, nullptr, false);
        const u32 chunk = static_cast<u32>(std::min<u64>(size, PAGE - (linear & (PAGE - 1))));
        if (!w.allowed || !PhysRead(w.pa, out, chunk))
            return false;
        linear += chunk;
        out += chunk;
        size -= chunk;
    }
    return true;
}

// --- the shadow tables ------------------------------------------------------------
//
// The library runs with paging on over tables of our own in a window of its
// address space: 4-level, 4 KB leaves carrying the rights the guest's walk
// gave, filled when the library faults on a page it has no entry for. The
// guest-linear page is mapped in the library's address space at its own
// address (the library accesses the linear address itself) onto the
// physical page the guest's walk found. So the shadow is the processor's
// TLB: filled on use, emptied by the flushes the guest makes.

u8* ShadowPage(u64 address) { return t_Cpu->shadow + (address - SHADOW_BASE); }

// A fresh table page (0 when the window is full).
u64 NewShadowPage()
{
    Instance& c = *t_Cpu;
    if (c.shadowUsed == SHADOW_MAX)
        return 0;
    std::memset(c.shadow + c.shadowUsed * PAGE, 0, PAGE);
    return SHADOW_BASE + PAGE * c.shadowUsed++;
}

// An empty shadow: the root, and under it the directory-pointer table of
// the low 512 GB (a legacy-mode guest's root).
void ResetShadow()
{
    Instance& c = *t_Cpu;
    c.shadowUsed = 0;
    u64* root = reinterpret_cast<u64*>(ShadowPage(NewShadowPage()));
    root[0] = NewShadowPage() | PTE_P | PTE_W | PTE_U;
}

u64* ShadowLeaf(u64 linear, bool create)
{
    u64* table = reinterpret_cast<u64*>(ShadowPage(SHADOW_BASE));
    for (u32 shift = 39; shift > 12; shift -= 9) {
        u64& e = table[(linear >> shift) & 511];
        if (!(e & PTE_P)) {
            if (!create)
                return nullptr;
            const u64 page = NewShadowPage();
            if (!page)
                return nullptr;
            e = page | PTE_P | PTE_W | PTE_U;
        }
        table = reinterpret_cast<u64*>(ShadowPage(e & PTE_ADDRESS));
    }
    return &table[(linear >> 12) & 511];
}

// What is known of the blocks on a page (the library's own go separately).
void ForgetBlocks(u64 page)
{
    Instance& c = *t_Cpu;
    auto it = c.pageBlocks.find(page);
    if (it == c.pageBlocks.end())
        return;
    for (u64 block : it->second)
        c.blocks.erase(block);
    c.pageBlocks.erase(it);
}

// Drops one page from the shadow. Its blocks stay (the bytes they were
// made from decide), and so does its mapping in the window, which the
// library no longer reaches once its TLB is emptied.
void DropPage(u64 page)
{
    Instance& c = *t_Cpu;
    auto it = c.mapped.find(page);
    if (it == c.mapped.end())
        return;
    if (u64* leaf = ShadowLeaf(page, false))
        *leaf = 0;
    if (it->second.privateIndex != NO_PRIVATE)
        GuestSpaceFreePrivate(c.space, it->second.privateIndex);
    c.mapped.erase(it);
    c.tlbStale = true;
    c.verified.clear();
}

void FlushShadow(bool includeGlobal)
{
    Instance& c = *t_Cpu;
    std::vector<u64> drop;
    for (const auto& m : c.mapped)
        if (includeGlobal || !m.second.global)
            drop.push_back(m.first);
    for (u64 page : drop)
        DropPage(page);
    if (c.mapped.empty())
        ResetShadow();
    c.tlbStale = true;
}

// Past the bounds of the windows: the TLB and the windows' pages go, and
// the windows too when there are too many (a change of the library's map).
void EmptySpace()
{
    Instance& c = *t_Cpu;
    FlushShadow(true);
    GuestSpaceUnmapAll(c.space);
    if (GuestSpaceWindows(c.space) > SPACE_WINDOWS_MAX)
        GuestSpaceDropWindows(c.space);
    c.scratchMapped = false;
}

bool InScratch(u64 page) { return page - t_Cpu->scratch < SCR_PAGES * PAGE; }

// A shadow leaf for a page, the shadow emptied first when it is full.
u64* NewLeaf(u64 page)
{
    u64* leaf = ShadowLeaf(page, true);
    if (!leaf) {
        FlushShadow(true);
        leaf = ShadowLeaf(page, true);
    }
    return leaf;
}

void ClearException(Instance& c);

// Empties the library's TLB when a translation went or narrowed: a MOV to
// CR3 run from the flush page in the 64-bit loader context over the shadow
// tables (its own fetch leaves a translation of that page alone, which no
// guest reaches), the guest's context put aside meanwhile.
void EmptyLibraryTlb()
{
    Instance& c = *t_Cpu;
    if (!c.tlbStale)
        return;
    *NewLeaf(FLUSH_LINEAR) = PTE_P;
    c.tlbStale = false;
    uc_engine* uc = c.uc;
    Check(uc_context_save(uc, c.aside), "context");
    Check(uc_context_restore(uc, c.ctx64), "loader context");
    RegWrite(uc, UC_X86_REG_CR3, SHADOW_BASE);
    RegWrite(uc, UC_X86_REG_RAX, SHADOW_BASE);
    ClearException(c);
    c.stopped = false;
    c.loading = true;
    const uc_err e = uc_emu_start(uc, FLUSH_LINEAR, NEVER, 0, 0);
    c.loading = false;
    if (e != UC_ERR_OK || c.stopped)
        Fail("the library's TLB was not emptied", e);
    Check(uc_context_restore(uc, c.aside), "context");
}

// Maps a guest page the walk allowed: the library's address space gets
// the physical page, the shadow a leaf with the guest's rights. A clean
// page is mapped read-only so that its first write comes back to set the
// dirty bit.
bool FillPage(u64 page, const GuestWalkResult& w, u32 access, u32 cpl)
{
    Instance& c = *t_Cpu;
    if (page >= SHADOW_BASE && page < SHADOW_BASE + SHADOW_REGION)
        Fail("the guest uses the linear window of the shadow tables", -1);
    GuestNestedAccess a;
    a.guestPhys = w.pa;
    a.linear = c.walkLinear;
    a.linearValid = true;
    a.access = access & (GUEST_ACCESS_WRITE | GUEST_ACCESS_FETCH);
    u64 host;
    u32 rights;
    if (!ToHost(a, &host, &rights))
        return false;
    if (GuestSpaceMappings(c.space) >= SPACE_MAPPINGS_MAX || GuestSpaceWindows(c.space) > SPACE_WINDOWS_MAX)
        EmptySpace();
    const u64 pa = host & ~(PAGE - 1);
    const bool file = pa < c.total && pa + PAGE <= c.total;
    // The same page again (a clean page's first write, say) keeps its
    // mapping in the window.
    auto old = c.mapped.find(page);
    const bool same = old != c.mapped.end() && file && old->second.privateIndex == NO_PRIVATE && old->second.host == Phys(pa);
    u64* leaf = ShadowLeaf(page, false);
    const u64 was = same && leaf ? *leaf : 0;
    if (!same)
        DropPage(page);
    leaf = NewLeaf(page);
    Mapping m;
    if (same) {
        m.host = Phys(pa);
    } else if (file) {
        if (!GuestSpaceMapFile(c.space, page, pa / PAGE))
            Fail("a guest page cannot be mapped", -1);
        m.host = Phys(pa);
    } else {
        m.host = GuestSpaceMapPrivate(c.space, page, &m.privateIndex);
        if (!m.host) {
            EmptySpace();
            leaf = NewLeaf(page);
            m.host = GuestSpaceMapPrivate(c.space, page, &m.privateIndex);
            if (!m.host)
                Fail("a page beyond physical memory cannot be mapped", -1);
        }
        std::memset(m.host, 0xFF, PAGE);
    }
    if (InScratch(page))
        c.scratchMapped = false;
    m.global = w.global;
    m.guestPhys = w.pa & ~(PAGE - 1);
    m.executable = w.executable && (rights & GUEST_RIGHT_FETCH);
    c.mapped[page] = m;
    c.verified.clear();
    const bool supervisorWrites = cpl < 3 && !(c.held.cr0 & CR0_WP);
    const bool writable = (w.writable || supervisorWrites) && w.dirty && (rights & GUEST_RIGHT_WRITE);
    *leaf = PTE_P | (writable ? PTE_W : 0) | (w.user ? PTE_U : 0) | (m.executable || !c.libraryNx ? 0 : PTE_NX);
    // Rights taken away must leave the library's TLB as well.
    if ((was & ~*leaf & (PTE_W | PTE_U)) || (*leaf & ~was & PTE_NX))
        c.tlbStale = true;
    return true;
}

// The library's paging registers: the shadow tables under the guest's
// other control bits (write protection always on, for the dirty bits).
void ApplyPaging()
{
    Instance& c = *t_Cpu;
    uc_engine* uc = c.uc;
    RegWrite(uc, UC_X86_REG_CR4, (c.held.cr4 & ~CR4_LIBRARY_CLEARS) | CR4_PAE);
    RegWrite(uc, UC_X86_REG_CR3, (c.held.efer & EFER_LMA) ? SHADOW_BASE : SHADOW_LEGACY_ROOT);
    RegWrite(uc, UC_X86_REG_CR0, c.held.cr0 | CR0_PG | CR0_WP);
}

// --- decoding ------------------------------------------------------------------

// Reads through the pages the TLB holds; false where it holds none.
bool ReadMapped(u64 linear, void* data, u32 size)
{
    const Instance& c = *t_Cpu;
    u8* out = static_cast<u8*>(data);
    while (size) {
        const auto m = c.mapped.find(linear & ~(PAGE - 1));
        const u32 chunk = static_cast<u32>(std::min<u64>(size, PAGE - (linear & (PAGE - 1))));
        if (m == c.mapped.end())
            return false;
        std::memcpy(out, m->second.host + (linear & (PAGE - 1)), chunk);
        linear += chunk;
        out += chunk;
        size -= chunk;
    }
    return true;
}

// The bytes the library runs at a linear address: its own mapping of the
// page, which stays while another VCPU changes the tables the guest runs
// on (the monitor's shadow tables among them); through those tables where
// it has none, and for the page of HLTs a branch landed on.
bool ReadRunning(u64 linear, void* data, u32 size)
{
    const Instance& c = *t_Cpu;
    const u64 last = (linear + size - 1) & ~(PAGE - 1);
    if ((linear & ~(PAGE - 1)) != c.trapPage && last != c.trapPage && ReadMapped(linear, data, size))
        return true;
    return ReadLinear(linear, data, size);
}

// The code size of the running code: from the mode and CS as the guest's
// tables describe it.
struct Mode {
    ZydisMachineMode machine;
    ZydisStackWidth stack;
    u64 csBase;
};

// The descriptor as the running code's load read it: through the library's
// own mappings first, which a change of the guest's tables (or a shadow
// entry the monitor dropped) leaves until the next load, as a processor
// keeps hidden state whatever becomes of the tables.
bool ReadDescriptorRaw(u16 selector, u64* raw)
{
    uc_engine* uc = t_Cpu->uc;
    uc_x86_mmr table{};
    Check(uc_reg_read(uc, (selector & 4) ? UC_X86_REG_LDTR : UC_X86_REG_GDTR, &table), "table register read");
    if ((selector | 7u) > table.limit)
        return false;
    return ReadRunning(table.base + (selector & ~7u), raw, 8);
}

// A code or data segment the guest loaded: the processor marks its
// descriptor accessed as it loads it (the library does not).
GuestSegment FromRaw(u16 selector, u64 raw)
{
    const GuestDescriptor d = GuestDescriptorDecode(raw);
    const u32 accessed = (d.accessRights & 0x10) ? 1 : 0;
    return {selector, d.base, d.limit, d.accessRights | accessed};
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

// TR as a processor holds it: LTR and task switches leave the TSS busy,
// while the library keeps the descriptor's type from before it set the
// busy bit.
u32 BusyTss(u32 accessRights)
{
    constexpr u32 SYSTEM_TYPE = 0x17, AVAILABLE_TSS = 0x01, BUSY = 0x02;
    return (accessRights & SYSTEM_TYPE) == AVAILABLE_TSS ? accessRights | BUSY : accessRights;
}

// The guest's selector of a segment register as the library holds it.
u16 GuestSelector(u32 index, u16 held)
{
    const Instance& c = *t_Cpu;
    return c.alias[index] && held == c.alias[index] ? c.held.seg[index].selector : held;
}

// A segment register as the running code has it: the running code may
// have loaded another since the state was loaded.
GuestSegment CurrentSegment(u32 index)
{
    Instance& c = *t_Cpu;
    uc_engine* uc = c.uc;
    const u16 sel = GuestSelector(index, static_cast<u16>(RegRead(uc, kSegRegs[index])));
    if (sel == c.held.seg[index].selector)
        return c.held.seg[index];
    return Rebuild(index, sel, RegRead(uc, UC_X86_REG_CR0), RegRead(uc, UC_X86_REG_EFLAGS));
}

u64 CurrentBase(u32 index) { return CurrentSegment(index).base; }

Mode CurrentMode()
{
    Instance& c = *t_Cpu;
    uc_engine* uc = c.uc;
    const u64 cr0 = RegRead(uc, UC_X86_REG_CR0), rflags = RegRead(uc, UC_X86_REG_EFLAGS);
    const u16 cs = GuestSelector(GSEG_CS, static_cast<u16>(RegRead(uc, UC_X86_REG_CS)));
    GuestSegment seg = cs == c.held.seg[GSEG_CS].selector ? c.held.seg[GSEG_CS] : Rebuild(GSEG_CS, cs, cr0, rflags);
    const bool lma = (c.held.efer & EFER_LMA) != 0;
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
    case ZYDIS_MNEMONIC_CALL: case ZYDIS_MNEMONIC_JMP: case ZYDIS_MNEMONIC_IRET: case ZYDIS_MNEMONIC_IRETD:
        // Task switches exist outside long mode only.
        if (d.insn.machine_mode != ZYDIS_MACHINE_MODE_LEGACY_16 && d.insn.machine_mode != ZYDIS_MACHINE_MODE_LEGACY_32)
            return GuestInsn::None;
        if (d.insn.mnemonic != ZYDIS_MNEMONIC_IRET && d.insn.mnemonic != ZYDIS_MNEMONIC_IRETD &&
            d.insn.meta.branch_type != ZYDIS_BRANCH_TYPE_FAR)
            return GuestInsn::None;
        return GuestInsn::TaskSwitch;
    default: return GuestInsn::None;
    }
}

// The library has no EFER.SCE: its SYSCALL skips the instruction and its
// SYSRET raises #UD. Both are carried out here (GuestInsn.h) instead.
bool SystemCall(const Decoded& d)
{
    return d.insn.mnemonic == ZYDIS_MNEMONIC_SYSCALL || d.insn.mnemonic == ZYDIS_MNEMONIC_SYSRET;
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
        if (ReadRunning(linear, bytes, n)) {
            *got = n;
            break;
        }
    if (!*got)
        return {};
    return Decode(m, bytes, *got);
}

// --- hooks -----------------------------------------------------------------------

// A stop in front of the instruction at address: the instructions of the
// block from it on did not run (the block hook counted them all).
void Uncount(Instance& c, const Mode& m, u64 address)
{
    auto it = c.blocks.find(c.lastBlock);
    if (it == c.blocks.end() || address < c.lastBlock)
        return;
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

void StopHere(Instance& c) { Check(uc_emu_stop(c.uc), "stop"); }

bool Locked(const Decoded& d)
{
    if (d.insn.attributes & ZYDIS_ATTRIB_HAS_LOCK)
        return true;
    return d.insn.mnemonic == ZYDIS_MNEMONIC_XCHG &&
           (d.ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY || d.ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY);
}

void ReleaseLocked(Instance& c)
{
    if (!c.lockHeld)
        return;
    c.lockHeld = false;
    EndAlone();
}

// The first page of [address, address + size) that is mapped but may not
// be executed; NEVER when none is.
u64 NotExecutable(u64 address, u32 size)
{
    const Instance& c = *t_Cpu;
    const u64 last = (address + (size ? size - 1 : 0)) & ~(PAGE - 1);
    for (u64 page = address & ~(PAGE - 1); page <= last; page += PAGE) {
        const auto m = c.mapped.find(page);
        if (m != c.mapped.end() && !m->second.executable)
            return page;
    }
    return NEVER;
}

// A fetch at cr2 by the instruction at rip that the library would run
// though the guest may not: a miss, resolved as the library's own faults.
void FetchFault(Instance& c, u64 rip, u64 cr2)
{
    c.stopped = true;
    c.stopLinear = rip;
    c.stop.kind = GuestStopKind::Exception;
    c.stop.vector = 14;
    c.stop.cr2 = cr2;
    c.stop.hasErrorCode = true;
    c.missPending = true;
    StopHere(c);
}

u64 MemoryOperandLinear(const Decoded& d, const ZydisDecodedOperand& op, u64 linearRip);

// Whether the far transfer or IRET at linearRip switches tasks: protected
// mode outside V86 mode, and an IRET with NT set or a far CALL or JMP whose
// selector names a TSS or a task gate. The library would carry the switch
// out itself, over the shadow tables' root. The selector's other faults
// are the library's.
bool TaskSwitchAhead(const Decoded& d, u64 linearRip, u8* source, u16* selector)
{
    Instance& c = *t_Cpu;
    constexpr u64 DESCRIPTOR_S = 1ull << 44;
    const u64 rflags = RegRead(c.uc, UC_X86_REG_EFLAGS);
    if (!(c.held.cr0 & CR0_PE) || (rflags & RFLAGS_VM))
        return false;
    *selector = 0;
    if (d.insn.mnemonic == ZYDIS_MNEMONIC_IRET || d.insn.mnemonic == ZYDIS_MNEMONIC_IRETD) {
        *source = GUEST_TASK_IRET;
        return (rflags & RFLAGS_NT) != 0;
    }
    const ZydisDecodedOperand& op = d.ops[0];
    if (op.type == ZYDIS_OPERAND_TYPE_POINTER)
        *selector = op.ptr.segment;
    else if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.size < 32 ||
             !ReadRunning(MemoryOperandLinear(d, op, linearRip) + op.size / 8 - 2, selector, 2))
        return false;
    u64 raw;
    if (!(*selector & ~3u) || !ReadDescriptorRaw(*selector, &raw) || (raw & DESCRIPTOR_S))
        return false;
    const u32 type = (raw >> 40) & 0xF;
    // TSS (16- or 32-bit, available or busy) or task gate.
    if (type != 1 && type != 3 && type != 5 && type != 9 && type != 11)
        return false;
    *source = d.insn.mnemonic == ZYDIS_MNEMONIC_CALL ? GUEST_TASK_CALL : GUEST_TASK_JMP;
    return true;
}

void OnCode(uc_engine* uc, u64 address, u32 size, void* user)
{
    Instance& c = *t_Cpu;
    if (c.loading || c.stopped || c.restart)
        return;
    // The locked instruction before this one is done.
    ReleaseLocked(c);
    const Mode m = CurrentMode();
    u8 bytes[15];
    u32 got;
    const Decoded d = DecodeAt(m, address, bytes, &got);
    if (!d.ok)
        return;
    if (!c.libraryNx) {
        const u64 page = NotExecutable(address, d.insn.length);
        if (page != NEVER) {
            Uncount(c, m, address);
            FetchFault(c, address, std::max(address, page));
            return;
        }
    }
    if (Locked(d) && c.hooked.count(address + d.insn.length)) {
        BeginAlone();
        c.lockHeld = true;
        return;
    }
    const GuestInsn kind = Classify(d);
    const bool systemCall = SystemCall(d);
    if (kind == GuestInsn::None && !systemCall)
        return;
    u8 taskSource = 0;
    u16 taskSelector = 0;
    if (kind == GuestInsn::TaskSwitch && !TaskSwitchAhead(d, address, &taskSource, &taskSelector))
        return;
    if (address == c.passOnceLinear) {
        c.passOnceLinear = NEVER;
        return;
    }
    if (systemCall)
        c.systemCall = d.insn.mnemonic;
    c.stopped = true;
    c.stopLinear = address;
    c.stop.kind = GuestStopKind::Instruction;
    c.stop.insn = kind;
    c.stop.length = d.insn.length;
    c.stop.taskSource = taskSource;
    c.stop.taskSelector = taskSelector;
    std::memcpy(c.stop.bytes, bytes, d.insn.length);
    Uncount(c, m, address);
    StopHere(c);
}

// A block was made from the bytes of the pages it lies on: they keep a
// copy, against which a later run finds writes the library did not see.
void NoteBlockPages(u64 address, u32 size)
{
    Instance& c = *t_Cpu;
    const u64 last = (address + (size ? size - 1 : 0)) & ~(PAGE - 1);
    for (u64 page = address & ~(PAGE - 1); page <= last; page += PAGE) {
        c.pageBlocks[page].push_back(address);
        auto m = c.mapped.find(page);
        if (m != c.mapped.end() && !c.codeCopies.count(page))
            c.codeCopies[page].assign(m->second.host, m->second.host + PAGE);
    }
}

// Whether the pages of a block hold the bytes its page's blocks were made
// from (each page compared once a run); else *changed is the first that
// does not.
bool CodeUnchanged(u64 address, u32 size, u64* changed)
{
    Instance& c = *t_Cpu;
    const u64 last = (address + (size ? size - 1 : 0)) & ~(PAGE - 1);
    for (u64 page = address & ~(PAGE - 1); page <= last; page += PAGE) {
        if (std::find(c.verified.begin(), c.verified.end(), page) != c.verified.end())
            continue;
        const auto copy = c.codeCopies.find(page);
        const auto m = c.mapped.find(page);
        if (copy != c.codeCopies.end() && m != c.mapped.end() && std::memcmp(copy->second.data(), m->second.host, PAGE)) {
            *changed = page;
            return false;
        }
        c.verified.push_back(page);
    }
    return true;
}

// A page whose bytes changed loses its blocks: the library's (found
// through the page's translation, which the run that entered it has) and
// what is known of them here.
void DropPageBlocks(u64 page)
{
    Instance& c = *t_Cpu;
    Check(uc_ctl_remove_cache(c.uc, page, page + PAGE), "drop a changed page's blocks");
    ForgetBlocks(page);
    c.codeCopies.erase(page);
}

// A processor forgets what it cached of a guest-physical page whose
// access the nested translation refused: a page still mapped since goes
// unless the translation still gives the same page.
void ForgetRefused()
{
    Instance& c = *t_Cpu;
    for (u64 page : c.refused) {
        auto it = c.mapped.find(page);
        if (it == c.mapped.end())
            continue;
        GuestNestedAccess a;
        a.guestPhys = it->second.guestPhys;
        a.linear = page;
        a.linearValid = true;
        u64 host;
        u32 rights;
        bool same = ToHost(a, &host, &rights);
        host &= ~(PAGE - 1);
        if (same)
            same = host < c.total && host + PAGE <= c.total ? it->second.host == Phys(host)
                                                            : it->second.privateIndex != NO_PRIVATE;
        if (!same)
            DropPage(page);
    }
    c.refused.clear();
}

// Puts a hook (outside the run) on the block's first instruction whose
// bytes reach a later page; false when it has one.
bool HookReachingPage(u64 address, u32 size, u64 page)
{
    Instance& c = *t_Cpu;
    const Mode m = CurrentMode();
    std::vector<u8> bytes(size);
    if (!ReadRunning(address, bytes.data(), size))
        return false;
    for (u64 off = 0; off < size;) {
        const Decoded d = Decode(m, bytes.data() + off, size - off);
        if (!d.ok)
            return false;
        const u64 at = address + off;
        if (at + d.insn.length > page) {
            if (c.hooked.count(at))
                return false;
            c.pendingHooks.push_back(at);
            return true;
        }
        off += d.insn.length;
    }
    return false;
}

void OnBlock(uc_engine* uc, u64 address, u32 size, void* user)
{
    Instance& c = *t_Cpu;
    if (c.loading && address == c.loaderTarget && !c.loaderReached) {
        // The loader is done: the guest's first block runs in the guest's run.
        c.loaderReached = true;
        StopHere(c);
        return;
    }
    if (c.loading || c.stopped || c.restart)
        return;
    if (!c.libraryNx) {
        const u64 page = NotExecutable(address, size);
        if (page == (address & ~(PAGE - 1))) {
            FetchFault(c, address, address);
            return;
        }
        if (page != NEVER && HookReachingPage(address, size, page)) {
            // The instruction that reaches the page gets a hook first.
            c.restartSize = size;
            c.restart = true;
            c.restartLinear = address;
            StopHere(c);
            return;
        }
    }
    u64 changed;
    if (!CodeUnchanged(address, size, &changed)) {
        // Dropped outside the run, and the block translated again.
        c.changedPage = changed;
        c.restartSize = size;
        c.restart = true;
        c.restartLinear = address;
        StopHere(c);
        return;
    }
    // Another instance's locked instruction runs alone: wait here, before
    // this block's first instruction.
    if (c.counted && !c.lockHeld && g_RunAlone.wanted.load(std::memory_order_relaxed)) {
        LeaveRun();
        EnterRun();
    }
    auto it = c.blocks.find(address);
    // A block of another mode than the last one seen: the mode is looked
    // at, and a block decoded in another one is decoded again.
    if (it != c.blocks.end() && it->second.machine != c.seenMachine) {
        c.seenMachine = static_cast<u8>(CurrentMode().machine);
        if (it->second.machine != c.seenMachine)
            it = c.blocks.end();
    }
    // Another translation at the same address (the library ends a block at
    // an instruction that faults at translation, such as an x87 one with
    // CR0.TS, and makes a longer one once it no longer does): its
    // instructions were not all decoded.
    if (it != c.blocks.end() && it->second.size != size)
        it = c.blocks.end();
    if (it == c.blocks.end()) {
        // A new block: decode it once and hook its instructions of interest.
        const Mode m = CurrentMode();
        std::vector<u8> bytes(size);
        BlockInfo info;
        info.machine = c.seenMachine = static_cast<u8>(m.machine);
        info.size = size;
        bool added = false;
        if (size && ReadRunning(address, bytes.data(), size)) {
            u64 off = 0;
            while (off < size) {
                const Decoded d = Decode(m, bytes.data() + off, size - off);
                if (!d.ok)
                    break;
                info.count++;
                info.lastShadow = ShadowOf(d);
                if ((Classify(d) != GuestInsn::None || SystemCall(d)) && !c.hooked.count(address + off)) {
                    c.pendingHooks.push_back(address + off);
                    added = true;
                }
                if (Locked(d)) {
                    for (u64 at : {address + off, address + off + d.insn.length})
                        if (!c.hooked.count(at)) {
                            c.pendingHooks.push_back(at);
                            added = true;
                        }
                }
                off += d.insn.length;
            }
        }
        if (!info.count)
            info.count = 1;
        const auto known = c.blocks.find(address);
        const bool grew = known == c.blocks.end() || known->second.size < size;
        it = c.blocks.insert_or_assign(address, info).first;
        if (grew)
            NoteBlockPages(address, size);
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
    const u8 shadow = c.lastBlock != NEVER ? c.lastBlockShadow : c.firstShadow;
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

void OnInterrupt(uc_engine* uc, u32 intno, void* user)
{
    Instance& c = *t_Cpu;
    if (c.calibrating) {
        c.stopped = true;
        StopHere(c);
        return;
    }
    if (c.loading) {
        std::fprintf(stderr, "guest processor: exception %u in the segment loader at %#llx\n", intno,
                     static_cast<unsigned long long>(RegRead(uc, UC_X86_REG_RIP)));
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
    Uncount(c, m, c.stopLinear);
    if (intno == 14) {
        // A page the shadow has no entry for, or refuses: resolved after
        // the stop.
        c.stop.cr2 = RegRead(uc, UC_X86_REG_CR2);
        c.missPending = true;
    }
    c.stop.hasErrorCode = intno == 8 || (intno >= 10 && intno <= 14) || intno == 17;
    StopHere(c);
}

// The library looks for memory at a data access's linear address before
// it walks the tables: the address's window is mapped (once), the walk of
// the shadow then faults precisely, and the miss is resolved like any
// other. (So too the guest's target a loader's run ends at.)
bool OnUnmapped(uc_engine* uc, uc_mem_type type, u64 address, int size, int64_t value, void* user)
{
    return GuestSpaceCover(t_Cpu->space, address);
}

// --- the loader ------------------------------------------------------------------

u64 ScratchPa(u64 page) { return t_Cpu->scratch + page * PAGE; }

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

// The loader runs on the scratch pages. Its run ends in the block hook at
// the guest's first block when the guest's page there is mapped (the
// block is read from it and kept), else by an end address. Its
// translations leave the library's TLB before the guest runs.
void RunLoader(u64 begin, u64 until)
{
    Instance& c = *t_Cpu;
    MapScratch();
    // The stubs are written afresh for each load.
    Check(uc_ctl_remove_cache(c.uc, ScratchPa(SCR_CODE), ScratchPa(SCR_CODE) + PAGE), "drop the loader's blocks");
    c.restart = c.stopped = false;
    c.loading = true;
    uc_err e;
    bool reached;
    if (c.mapped.count(until & ~(PAGE - 1))) {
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

void WriteStub(const std::vector<u8>& code) { std::memcpy(Phys(ScratchPa(SCR_CODE)) + OFF_STUB, code.data(), code.size()); }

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
    const u64 stub = ScratchPa(SCR_CODE) + OFF_STUB;
    const u64 stackTop = ScratchPa(SCR_STACK) + PAGE - 0x100;
    std::vector<u8> code;
    const u32 cpl = (s.seg[GSEG_SS].accessRights >> AR_DPL_SHIFT) & 3;
    const bool lma = (s.efer & EFER_LMA) != 0;
    for (u16& a : c.alias)
        a = 0;
    TableWrite(uc, UC_X86_REG_LDTR, 0x28, ScratchPa(SCR_GDT), 0xFFFF, 0x8200);
    // mov eax, cr0; and eax, ~0xE; or eax, bits; mov cr0, eax (the same
    // bytes in 32- and 64-bit code): the guest's FPU bits, which the
    // loader's CR0 carries on into the guest.
    Emit(code, {0x0F, 0x20, 0xC0, 0x83, 0xE0, 0xF1, 0x83, 0xC8, static_cast<u8>(s.cr0 & CR0_FPU), 0x0F, 0x22, 0xC0});
    c.cr0Fpu = s.cr0 & CR0_FPU;

    if (!(s.cr0 & CR0_PE)) {
        // Real mode: into 16-bit code, CR0.PE off, then the real-mode loads.
        Check(uc_context_restore(uc, c.ctx32), "loader context");
        PutGdt(SEL_CODE16, Descriptor({SEL_CODE16, ScratchPa(SCR_CODE), 0xFFFF, 0x9B}));
        Emit(code, {0xEA});
        Emit32(code, OFF_REAL);
        Emit16(code, SEL_CODE16);
        WriteStub(code);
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
        for (u32 i : {GSEG_SS, GSEG_DS, GSEG_ES, GSEG_FS, GSEG_GS})
            if (!keep[i])
                EmitLoad(real, i, s.seg[i].selector, true);
        const GuestSegment& cs = s.seg[GSEG_CS];
        loaded[GSEG_CS] = KeepsRealModeBase(GSEG_CS, cs) ? static_cast<u16>(cs.base >> 4) : cs.selector;
        Emit(real, {0xEA});
        Emit16(real, static_cast<u16>(s.rip));
        Emit16(real, loaded[GSEG_CS]);
        std::memcpy(Phys(ScratchPa(SCR_CODE)) + OFF_REAL, real.data(), real.size());
        RunLoader(stub, (static_cast<u64>(loaded[GSEG_CS]) << 4) + static_cast<u16>(s.rip));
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
        Emit(code, {0xCF});
        WriteStub(code);
        RunLoader(stub, (static_cast<u64>(s.seg[GSEG_CS].selector) << 4) + static_cast<u16>(s.rip));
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
        for (u32 i : {GSEG_ES, GSEG_DS, GSEG_FS, GSEG_GS})
            EmitLoad(code, i, sel[i], false);
        if (!Usable(s.seg[GSEG_SS]))
            sel[GSEG_SS] = static_cast<u16>(cpl);
        const u64 frame[5] = {s.rip, sel[GSEG_CS], s.rflags, s.gpr[GPR_RSP], sel[GSEG_SS]};
        std::memcpy(Phys(stackTop), frame, sizeof frame);
        RegWrite(uc, UC_X86_REG_RSP, stackTop);
        Emit(code, {0x48, 0xCF});
        WriteStub(code);
        RunLoader(stub, target);
        RestoreSelectors(s, sel);
        return;
    }
    Check(uc_context_restore(uc, c.ctx32), "loader context");
    for (u32 i : {GSEG_ES, GSEG_DS, GSEG_FS, GSEG_GS})
        EmitLoad(code, i, sel[i], false);
    if (cpl == 0) {
        // An unusable SS keeps the loader's flat one.
        if (Usable(s.seg[GSEG_SS]))
            EmitLoad(code, GSEG_SS, sel[GSEG_SS], false);
        else
            sel[GSEG_SS] = SEL_DATA;
        Emit(code, {0xEA});
        Emit32(code, static_cast<u32>(s.rip));
        Emit16(code, sel[GSEG_CS]);
    } else {
        if (!Usable(s.seg[GSEG_SS]))
            sel[GSEG_SS] = s.seg[GSEG_SS].selector;
        const u32 frame[5] = {static_cast<u32>(s.rip), sel[GSEG_CS], static_cast<u32>(s.rflags),
                              static_cast<u32>(s.gpr[GPR_RSP]), sel[GSEG_SS]};
        std::memcpy(Phys(stackTop), frame, sizeof frame);
        RegWrite(uc, UC_X86_REG_ESP, stackTop);
        Emit(code, {0xCF});
    }
    WriteStub(code);
    RunLoader(stub, target);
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

// The library keeps the number of the last exception until it delivers an
// event itself, which it never does; a fault inside a block that a stop
// request ended counts too. The next exception is then reported as a
// double fault and the one after not at all. The bytes of its context that
// keep this are found once, from a #DE: they are the ones that differ from
// the context before it.
void FindExceptionState(Instance& c)
{
    uc_engine* uc = c.uc;
    MapScratch();
    Check(uc_context_restore(uc, c.ctx32), "loader context");
    const u64 at = ScratchPa(SCR_CODE) + OFF_DIVIDE;
    const u8 divide[] = {0xF7, 0xF1, 0xEB, 0xFE};   // div ecx; jmp $
    std::memcpy(Phys(at), divide, sizeof divide);
    RegWrite(uc, UC_X86_REG_RCX, 0);
    RegWrite(uc, UC_X86_REG_RIP, at);
    const size_t size = uc_context_size(uc);
    uc_context* after = nullptr;
    Check(uc_context_alloc(uc, &c.clean), "context");
    Check(uc_context_alloc(uc, &after), "context");
    Check(uc_context_save(uc, c.clean), "context");
    c.calibrating = c.loading = true;
    Check(uc_emu_start(uc, at, NEVER, 0, 0), "the #DE probe");
    c.calibrating = c.loading = false;
    Check(uc_context_save(uc, after), "context");
    for (size_t i = 0; i < size; i++)
        if (reinterpret_cast<const u8*>(after)[i] != reinterpret_cast<const u8*>(c.clean)[i])
            c.exceptionState.push_back(i);
    uc_context_free(after);
    if (!c.stopped || c.exceptionState.empty() || RegRead(uc, UC_X86_REG_RIP) != at)
        Fail("the library's exception state was not found", -1);
    c.stopped = false;
    c.tlbStale = true;
}

// The selector fields of the library's context: the loader's context
// loads each segment register with a selector of its own (flat
// descriptors; CS by a far jump), and a field is where the loader's
// selector became that one.
void FindSelectorFields(Instance& c)
{
    uc_engine* uc = c.uc;
    const u64 at = ScratchPa(SCR_CODE) + OFF_SELECTORS;
    u16 probe[GSEG_COUNT] = {};
    std::vector<u8> code;
    u16 next = 0x30;
    for (u32 i : {GSEG_ES, GSEG_SS, GSEG_DS, GSEG_FS, GSEG_GS}) {
        probe[i] = next;
        next += 8;
        PutGdt(probe[i], Descriptor({probe[i], 0, 0xFFFFFFFF, 0xC093}));
        EmitLoad(code, i, probe[i], false);
    }
    probe[GSEG_CS] = next;
    PutGdt(probe[GSEG_CS], Descriptor({probe[GSEG_CS], 0, 0xFFFFFFFF, 0xC09B}));
    Emit(code, {0x90, 0xEA});   // nop (after the SS load's shadow); jmp far to the next instruction
    Emit32(code, static_cast<u32>(at + code.size() + 6));
    Emit16(code, probe[GSEG_CS]);
    Emit(code, {0xEB, 0xFE});   // jmp $
    std::memcpy(Phys(at), code.data(), code.size());
    Check(uc_context_restore(uc, c.ctx32), "loader context");
    RegWrite(uc, UC_X86_REG_RIP, at);
    const u64 rax = RegRead(uc, UC_X86_REG_RAX);
    const size_t size = uc_context_size(uc);
    uc_context* before = nullptr;
    uc_context* after = nullptr;
    Check(uc_context_alloc(uc, &before), "context");
    Check(uc_context_alloc(uc, &after), "context");
    Check(uc_context_save(uc, before), "context");
    RunLoader(at, at + code.size() - 2);
    RegWrite(uc, UC_X86_REG_RAX, rax);
    RegWrite(uc, UC_X86_REG_RIP, at);
    Check(uc_context_save(uc, after), "context");
    const u8* b = reinterpret_cast<const u8*>(before);
    const u8* a = reinterpret_cast<const u8*>(after);
    for (u32 i = 0; i < GSEG_COUNT; i++) {
        const u16 was = i == GSEG_CS ? SEL_CODE32 : SEL_DATA;
        u32 found = 0;
        for (size_t j = 0; j + 1 < size; j++)
            if (b[j] == was && b[j + 1] == 0 && a[j] == probe[i] && a[j + 1] == 0) {
                c.selectorField[i] = j;
                found++;
            }
        if (found != 1)
            Fail("the library's selector fields were not found", -1);
    }
    uc_context_free(before);
    uc_context_free(after);
}

void ClearException(Instance& c)
{
    uc_context* now = c.patch;
    Check(uc_context_save(c.uc, now), "context");
    for (size_t i : c.exceptionState)
        reinterpret_cast<u8*>(now)[i] = reinterpret_cast<const u8*>(c.clean)[i];
    Check(uc_context_restore(c.uc, now), "context");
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
    Check(uc_hook_add(c.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(OnBlock), nullptr, 1, 0), "hook");
    Check(uc_hook_add(c.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(OnInterrupt), nullptr, 1, 0), "hook");
    FindExceptionState(c);
    FindSelectorFields(c);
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

namespace {

// Loads a state into the library; translated blocks stay unless their
// bytes changed.
void Load(const GuestCpuState& s)
{
    Instance& c = Cpu();
    uc_engine* uc = c.uc;
    ForgetRefused();
    // A change of the translation's controls empties the TLB, a new CR3
    // all but its global pages.
    if (((s.cr0 ^ c.held.cr0) & CR0_TRANSLATION) || ((s.cr4 ^ c.held.cr4) & CR4_TRANSLATION) ||
        ((s.efer ^ c.held.efer) & (EFER_LMA | EFER_NXE)))
        FlushShadow(true);
    else if (s.cr3 != c.held.cr3)
        FlushShadow(false);
    if (c.trapPage != NEVER) {
        DropPage(c.trapPage);
        c.trapPage = NEVER;
    }
    if (!c.segmentsHeld || !SameSegments(s, c.held) || (s.cr0 & CR0_FPU) != c.cr0Fpu) {
        LoadSegments(s);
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
    const u32 trType = (s.tr.accessRights & 0x15) == 0x1 ? s.tr.accessRights & ~TSS_BUSY : s.tr.accessRights;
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

u32 CurrentCpl()
{
    Instance& c = *t_Cpu;
    if (!(c.held.cr0 & CR0_PE))
        return 0;
    if (RegRead(c.uc, UC_X86_REG_EFLAGS) & RFLAGS_VM)
        return 3;
    return static_cast<u32>(RegRead(c.uc, UC_X86_REG_CS) & 3);
}

// Whether a page holds part of the descriptor tables or the TSS: the
// processor reads them as the supervisor at any CPL.
bool SystemTablePage(u64 page)
{
    uc_engine* uc = t_Cpu->uc;
    for (int reg : {UC_X86_REG_GDTR, UC_X86_REG_IDTR, UC_X86_REG_LDTR, UC_X86_REG_TR}) {
        uc_x86_mmr t{};
        Check(uc_reg_read(uc, reg, &t), "table register read");
        if (t.limit && page + PAGE > t.base && page <= t.base + t.limit)
            return true;
    }
    return false;
}

// The base of the segment a memory operand names (DS without a prefix);
// in 64-bit code only FS and GS have one.
u64 OperandSegmentBase(const Decoded& d, ZydisRegister r)
{
    const u32 seg = r == ZYDIS_REGISTER_ES   ? GSEG_ES
                    : r == ZYDIS_REGISTER_CS ? GSEG_CS
                    : r == ZYDIS_REGISTER_SS ? GSEG_SS
                    : r == ZYDIS_REGISTER_FS ? GSEG_FS
                    : r == ZYDIS_REGISTER_GS ? GSEG_GS
                                             : GSEG_DS;
    uc_engine* uc = t_Cpu->uc;
    if (d.insn.machine_mode == ZYDIS_MACHINE_MODE_LONG_64)
        return seg == GSEG_FS ? RegRead(uc, UC_X86_REG_FS_BASE) : seg == GSEG_GS ? RegRead(uc, UC_X86_REG_GS_BASE) : 0;
    return CurrentBase(seg);
}

// The source operand of a string instruction lies on the page: its read
// comes first.
bool StringSourceOn(const Decoded& d, u64 page)
{
    if (d.insn.mnemonic != ZYDIS_MNEMONIC_MOVSB && d.insn.mnemonic != ZYDIS_MNEMONIC_MOVSW &&
        d.insn.mnemonic != ZYDIS_MNEMONIC_MOVSD && d.insn.mnemonic != ZYDIS_MNEMONIC_MOVSQ)
        return false;
    u64 si = RegRead(t_Cpu->uc, UC_X86_REG_RSI);
    if (d.insn.address_width == 32)
        si = static_cast<u32>(si);
    else if (d.insn.address_width == 16)
        si = static_cast<u16>(si);
    ZydisRegister seg = ZYDIS_REGISTER_DS;
    for (u32 i = 0; i < d.insn.operand_count; i++)
        if (d.ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY && (d.ops[i].actions & ZYDIS_OPERAND_ACTION_MASK_READ))
            seg = d.ops[i].mem.segment;
    return ((OperandSegmentBase(d, seg) + si) & ~(PAGE - 1)) == page;
}

// The linear address of an explicit memory operand.
u64 MemoryOperandLinear(const Decoded& d, const ZydisDecodedOperand& op, u64 linearRip)
{
    uc_engine* uc = t_Cpu->uc;
    auto value = [&](ZydisRegister r) -> u64 {
        if (r == ZYDIS_REGISTER_NONE)
            return 0;
        if (r == ZYDIS_REGISTER_RIP || r == ZYDIS_REGISTER_EIP)
            return linearRip - OperandSegmentBase(d, ZYDIS_REGISTER_CS) + d.insn.length;
        const ZydisRegister full = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, r);
        if (full < ZYDIS_REGISTER_RAX || full > ZYDIS_REGISTER_R15)
            return 0;
        return RegRead(uc, kGprRegs[full - ZYDIS_REGISTER_RAX]);
    };
    const u64 addressMask = d.insn.address_width == 64 ? ~0ull : (1ull << d.insn.address_width) - 1;
    const u64 offset = (value(op.mem.base) + value(op.mem.index) * op.mem.scale + static_cast<u64>(op.mem.disp.value)) &
                       addressMask;
    return OperandSegmentBase(d, op.mem.segment) + offset;
}

// The actions (ZYDIS_OPERAND_ACTION_*) of the explicit memory operands that
// touch the page (a branch's pointer, a load or a store); 0: none does.
u32 MemoryOperandOn(const Decoded& d, u64 page, u64 linearRip)
{
    u32 actions = 0;
    for (u32 i = 0; i < d.insn.operand_count_visible; i++) {
        const ZydisDecodedOperand& op = d.ops[i];
        if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.type != ZYDIS_MEMOP_TYPE_MEM)
            continue;
        const u64 first = MemoryOperandLinear(d, op, linearRip);
        const u64 last = first + (op.size ? op.size / 8 : 1) - 1;
        if ((first & ~(PAGE - 1)) == page || (last & ~(PAGE - 1)) == page)
            actions |= op.actions;
    }
    return actions;
}

// A near branch whose target's page faulted (not the stack it uses, nor
// the pointer an indirect branch reads).
bool BranchTargetFault(const Decoded& d, u64 page, u64 linearRip, u64 last)
{
    if (d.insn.meta.branch_type == ZYDIS_BRANCH_TYPE_NONE || d.insn.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR ||
        page == (linearRip & ~(PAGE - 1)) || page == (last & ~(PAGE - 1)) || MemoryOperandOn(d, page, linearRip) != 0)
        return false;
    // The stack's bytes below and at SP, which wraps at the stack
    // segment's size (SP with SS.B clear, as in real mode).
    const GuestSegment stack = CurrentSegment(GSEG_SS);
    const bool ss32 = (stack.accessRights & AR_DB) != 0;
    const u64 wrap = CurrentMode().machine == ZYDIS_MACHINE_MODE_LONG_64 ? NEVER : ss32 ? 0xFFFFFFFF : 0xFFFF;
    const u64 sp = RegRead(t_Cpu->uc, UC_X86_REG_RSP), ss = stack.base;
    const u64 below = ss + ((sp - 8) & wrap), at = ss + (sp & wrap);
    return page != (below & ~(PAGE - 1)) && page != (at & ~(PAGE - 1));
}

// The library translates a block on into the next page before any of it
// runs, and a fault of that fetch is reported at the block's first
// instruction: a fault on the page after the instruction that none of its
// memory operands reaches is a fetch.
bool FetchAhead(const Decoded& d, u64 page, u64 linearRip, u64 last)
{
    if (page != (last & ~(PAGE - 1)) + PAGE || MemoryOperandOn(d, page, linearRip) != 0)
        return false;
    for (u32 i = d.insn.operand_count_visible; i < d.insn.operand_count; i++)
        if (d.ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY)
            return false;
    return true;
}

void TrapPage(u64 page, u32 error)
{
    Instance& c = *t_Cpu;
    GuestWalkResult w;
    w.present = w.writable = w.user = w.executable = w.dirty = true;
    w.pa = NEVER & ~(PAGE - 1);   // beyond physical memory: a page of its own
    FillPage(page, w, 0, 0);
    std::memset(c.mapped[page].host, 0xF4, PAGE);
    c.trapPage = page;
    c.trapError = error;
}

// A page fault of the library: a page the guest may reach gets its
// mapping (MISS_RESOLVED); otherwise the guest's own #PF error code. The
// access comes from the instruction: a fetch when the page holds its bytes
// and was not executable, a write when it writes memory (a string move's
// source read comes first). The same miss again at the same instruction is
// taken as the write a clean page refused.
u32 ResolveMiss(u64 cr2, u64 linearRip)
{
    Instance& c = *t_Cpu;
    const u64 page = cr2 & ~(PAGE - 1);
    auto prev = c.mapped.find(page);
    const bool wasExecutable = prev != c.mapped.end() && prev->second.executable;
    if (c.missRip == linearRip && c.missPage == page) {
        if (++c.missRepeats > 2)
            Fail("a page keeps faulting after its mapping", -1);
    } else {
        c.missRepeats = 0;
    }
    c.missRip = linearRip;
    c.missPage = page;
    const u32 cpl = CurrentCpl();
    u32 access = cpl == 3 ? GUEST_ACCESS_USER : 0;
    u8 bytes[15];
    u32 got;
    const Decoded d = DecodeAt(CurrentMode(), linearRip, bytes, &got);
    const u64 last = linearRip + (d.ok ? d.insn.length : 15) - 1;
    const bool target = d.ok && BranchTargetFault(d, page, linearRip, last);
    // The code after the instruction, when the guest may fetch it (else, or
    // when the same miss came back, the instruction's own access decides).
    bool ahead = d.ok && !c.missRepeats && FetchAhead(d, page, linearRip, last);
    if (ahead)
        ahead = GuestWalk(Paging(c.held), cr2, access | GUEST_ACCESS_FETCH, CpuPhys, nullptr, false).allowed;
    if (target || ahead || (!wasExecutable && (page == (linearRip & ~(PAGE - 1)) || page == (last & ~(PAGE - 1))))) {
        access |= GUEST_ACCESS_FETCH;
    } else if (c.missRepeats) {
        access |= GUEST_ACCESS_WRITE;
    } else if (const u32 on = d.ok ? MemoryOperandOn(d, page, linearRip) : 0) {
        // The operand on the page decides (a call's pointer is read, not
        // its pushed return address).
        if (on & ZYDIS_OPERAND_ACTION_MASK_WRITE)
            access |= GUEST_ACCESS_WRITE;
    } else if (d.ok && !StringSourceOn(d, page)) {
        for (u32 i = 0; i < d.insn.operand_count; i++)
            if (d.ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY && (d.ops[i].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
                access |= GUEST_ACCESS_WRITE;
    }
    if ((access & GUEST_ACCESS_USER) && !(access & GUEST_ACCESS_FETCH) && SystemTablePage(page))
        access &= ~GUEST_ACCESS_USER;
    c.walkLinear = cr2;
    c.nestedReport = true;
    c.nestedFailed = false;
    const GuestWalkResult w = GuestWalk(Paging(c.held), cr2, access, CpuPhys, nullptr, true);
    // A fill replaces the page's mapping once the nested translation allows it.
    const bool filled = w.allowed && !c.nestedFailed && FillPage(page, w, access, cpl);
    c.nestedReport = false;
    if (c.nestedFailed) {
        // The exit's owner usually discards or emulates the access and the
        // translation stays as it was: the page stays mapped until the
        // next load looks at it again, instead of an unmapping and a
        // mapping per exit.
        c.refused.push_back(page);
        c.missRip = c.missPage = NEVER;
        return MISS_NESTED;
    }
    if (!filled) {
        DropPage(page);   // the processor forgets a page that faulted
        c.missRip = c.missPage = NEVER;
        if (!target)
            return w.errorCode;
        TrapPage(page, w.errorCode);
    }
    return MISS_RESOLVED;
}

} // namespace

void GuestCpuLoad(const GuestCpuState& s) { Load(s); }

GuestStop GuestCpuRun(const GuestRunLimits& limits)
{
    Instance& c = Cpu();
    uc_engine* uc = c.uc;
    c.limits = &limits;
    c.stop = GuestStop{};
    c.runExecuted = 0;
    c.lastBlock = NEVER;
    c.lastBlockShadow = 0;
    c.firstShadow = c.held.stiShadow ? 1 : c.held.movSsShadow ? 2 : 0;
    c.shadowAtBlock = c.firstShadow;
    c.stopped = false;
    c.passOnceLinear = NEVER;
    c.missRip = c.missPage = NEVER;
    if (limits.passOnce != GuestInsn::None)
        c.passOnceLinear = CurrentMode().csBase + RegRead(uc, UC_X86_REG_RIP);
    c.verified.clear();
    for (;;) {
        c.restart = false;
        EmptyLibraryTlb();
        ClearException(c);
        EnterRun();
        c.counted = true;
        const uc_err e = uc_emu_start(uc, RegRead(uc, UC_X86_REG_RIP), NEVER, 0, 0);
        ReleaseLocked(c);
        c.counted = false;
        LeaveRun();
        if (c.restart && !c.stopped) {
            for (u64 at : c.pendingHooks) {
                if (!c.hooked.insert(at).second)
                    continue;
                uc_hook h;
                Check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(OnCode), nullptr, at, at), "code hook");
            }
            c.pendingHooks.clear();
            if (c.changedPage != NEVER) {
                DropPageBlocks(c.changedPage);
                c.changedPage = NEVER;
            }
            Check(uc_ctl_remove_cache(uc, c.restartLinear, c.restartLinear + c.restartSize), "drop a block");
            c.blocks.erase(c.restartLinear);
            // The block may lie in a code segment the run jumped to.
            RegWrite(uc, UC_X86_REG_RIP, c.restartLinear - CurrentMode().csBase);
            continue;
        }
        if (c.stopped && c.systemCall != ZYDIS_MNEMONIC_INVALID) {
            const bool sysret = c.systemCall == ZYDIS_MNEMONIC_SYSRET;
            c.systemCall = ZYDIS_MNEMONIC_INVALID;
            RegWrite(uc, UC_X86_REG_RIP, c.stopLinear - CurrentMode().csBase);
            GuestCpuState s;
            GuestCpuSave(&s);
            if (const u32 fault = GuestSystemCallCarryOut(&s, c.stop, sysret)) {
                c.stop.kind = GuestStopKind::Exception;
                c.stop.vector = fault;
                c.stop.hasErrorCode = fault == 13;
                c.stop.errorCode = 0;
                break;
            }
            Load(s);
            c.runExecuted++;
            c.stopped = false;
            c.stop = GuestStop{};
            c.lastBlock = NEVER;
            c.firstShadow = 0;
            continue;
        }
        if (c.stopped && c.missPending) {
            c.missPending = false;
            // A fetch refused in a hook stops with RIP elsewhere.
            RegWrite(uc, UC_X86_REG_RIP, c.stopLinear - CurrentMode().csBase);
            const u32 error = ResolveMiss(c.stop.cr2, c.stopLinear);
            if (error == MISS_RESOLVED) {
                // Again from the faulting instruction, in the shadow it
                // was in (not the one the run began in).
                c.stopped = false;
                c.stop = GuestStop{};
                c.lastBlock = NEVER;
                c.firstShadow = c.shadowAtBlock;
                continue;
            }
            if (error == MISS_NESTED) {
                c.stop.kind = GuestStopKind::Nested;
                c.stop.vector = 0;
                c.stop.cr2 = 0;
                c.stop.nested = c.nestedFault;
            } else {
                c.stop.errorCode = error;
            }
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
        const u64 linear = CurrentMode().csBase + RegRead(uc, UC_X86_REG_RIP) - 1;
        if (c.trapPage != NEVER && (linear & ~(PAGE - 1)) == c.trapPage) {
            // A branch landed on a page it cannot fetch from.
            RegWrite(uc, UC_X86_REG_RIP, RegRead(uc, UC_X86_REG_RIP) - 1);
            DropPage(c.trapPage);
            c.trapPage = NEVER;
            c.stop.kind = GuestStopKind::Exception;
            c.stop.vector = 14;
            c.stop.cr2 = linear;
            c.stop.errorCode = c.trapError;
            c.stop.hasErrorCode = true;
            break;
        }
        // HLT that nobody stopped in front of ran: it is an instruction
        // stop after the fact.
        u8 before = 0;
        if (!ReadRunning(CurrentMode().csBase + RegRead(uc, UC_X86_REG_RIP) - 1, &before, 1) || before != 0xF4)
            Fail("the library stopped without a reason", -1);
        c.stop.kind = GuestStopKind::Instruction;
        c.stop.insn = GuestInsn::Hlt;
        c.stop.length = 1;
        RegWrite(uc, UC_X86_REG_RIP, RegRead(uc, UC_X86_REG_RIP) - 1);
        break;
    }
    c.stop.executed = c.runExecuted;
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

namespace {

// The instruction the run stopped in front of, and its RIP.
Decoded DecodeStopped(const Mode& m, u64* rip)
{
    *rip = RegRead(t_Cpu->uc, UC_X86_REG_RIP);
    u8 bytes[15];
    u32 got;
    return DecodeAt(m, m.csBase + *rip, bytes, &got);
}

// Runs that instruction with the hooks off; false when the library did not
// complete it.
bool RunStoppedUnhooked(const Mode& m, u64 rip, const Decoded& d)
{
    Instance& c = *t_Cpu;
    EmptyLibraryTlb();
    // After an exception stop the library would run nothing at all.
    ClearException(c);
    c.stopped = c.restart = false;
    c.loading = true;
    const u64 next = (rip + d.insn.length) & (m.stack == ZYDIS_STACK_WIDTH_64   ? ~0ull
                                              : m.stack == ZYDIS_STACK_WIDTH_32 ? 0xFFFFFFFFull
                                                                                : 0xFFFFull);
    const uc_err e = RunTo(rip, m.csBase + next);
    c.loading = false;
    return e == UC_ERR_OK && !c.stopped;
}

} // namespace

bool GuestCpuMoveToCr0(u64 cr0)
{
    Instance& c = Cpu();
    uc_engine* uc = c.uc;
    const Mode m = CurrentMode();
    u64 rip;
    const Decoded d = DecodeStopped(m, &rip);
    if (!d.ok || Classify(d) != GuestInsn::MovToCr || d.ops[1].type != ZYDIS_OPERAND_TYPE_REGISTER)
        return false;
    const ZyanI8 id = ZydisRegisterGetId(d.ops[1].reg.value);
    if (id < 0 || id > 15)
        return false;
    const int reg = kGprRegs[id];
    // The library's CR0 is the guest's with paging and write protection on
    // (the shadow tables); its mode follows PE.
    const u64 kept = RegRead(uc, reg);
    RegWrite(uc, reg, cr0 | CR0_PG | CR0_WP);
    if (!RunStoppedUnhooked(m, rip, d))
        Fail("the MOV to CR0 did not complete", -1);
    RegWrite(uc, reg, kept);
    c.held.cr0 = cr0;
    c.cr0Fpu = cr0 & CR0_FPU;
    return true;
}

// The XSAVE image and the library's registers: its FP0-FP7 are the
// physical x87 registers (the image holds ST0-ST7 from TOP on), its tag
// word the full one (11 empty), its YMM registers whole.
void GuestCpuLoadFpu()
{
    uc_engine* uc = Cpu().uc;
    alignas(64) u8 image[FPU_IMAGE_SIZE];
    FpuReadImage(image);
    u16 fcw, fsw;
    u32 mxcsr;
    std::memcpy(&fcw, image + 0, 2);
    std::memcpy(&fsw, image + 2, 2);
    std::memcpy(&mxcsr, image + 24, 4);
    const u32 top = (fsw >> 11) & 7;
    u16 tag = 0;
    for (u32 i = 0; i < 8; i++)
        if (!(image[4] & (1u << i)))
            tag = static_cast<u16>(tag | 3u << (2 * i));
    RegWrite(uc, UC_X86_REG_FPCW, fcw);
    RegWrite(uc, UC_X86_REG_FPSW, fsw);
    RegWrite(uc, UC_X86_REG_FPTAG, tag);
    RegWrite(uc, UC_X86_REG_MXCSR, mxcsr);
    for (u32 i = 0; i < 8; i++) {
        u8 reg[16] = {};
        std::memcpy(reg, image + 32 + 16 * ((i - top) & 7), 10);
        Check(uc_reg_write(uc, UC_X86_REG_FP0 + static_cast<int>(i), reg), "x87 register write");
    }
    for (u32 i = 0; i < 16; i++) {
        u8 ymm[32];
        std::memcpy(ymm, image + 160 + 16 * i, 16);
        std::memcpy(ymm + 16, image + 576 + 16 * i, 16);
        Check(uc_reg_write(uc, UC_X86_REG_YMM0 + static_cast<int>(i), ymm), "vector register write");
    }
}

void GuestCpuSaveFpu()
{
    uc_engine* uc = Cpu().uc;
    alignas(64) u8 image[FPU_IMAGE_SIZE];
    FpuReadImage(image);
    const u16 fcw = static_cast<u16>(RegRead(uc, UC_X86_REG_FPCW));
    const u16 fsw = static_cast<u16>(RegRead(uc, UC_X86_REG_FPSW));
    const u16 tag = static_cast<u16>(RegRead(uc, UC_X86_REG_FPTAG));
    // The library takes reserved MXCSR bits, which the processor's own
    // restore would refuse.
    const u32 mxcsr = static_cast<u32>(RegRead(uc, UC_X86_REG_MXCSR)) & 0xFFFF;
    std::memcpy(image + 0, &fcw, 2);
    std::memcpy(image + 2, &fsw, 2);
    std::memcpy(image + 24, &mxcsr, 4);
    u8 ftw = 0;
    for (u32 i = 0; i < 8; i++)
        if (((tag >> (2 * i)) & 3) != 3)
            ftw = static_cast<u8>(ftw | 1u << i);
    image[4] = ftw;
    const u32 top = (fsw >> 11) & 7;
    for (u32 i = 0; i < 8; i++) {
        u8 reg[16] = {};
        Check(uc_reg_read(uc, UC_X86_REG_FP0 + static_cast<int>(i), reg), "x87 register read");
        u8* st = image + 32 + 16 * ((i - top) & 7);
        std::memset(st, 0, 16);
        std::memcpy(st, reg, 10);
    }
    for (u32 i = 0; i < 16; i++) {
        u8 ymm[32];
        Check(uc_reg_read(uc, UC_X86_REG_YMM0 + static_cast<int>(i), ymm), "vector register read");
        std::memcpy(image + 160 + 16 * i, ymm, 16);
        std::memcpy(image + 576 + 16 * i, ymm + 16, 16);
    }
    FpuWriteImage(image);
}

u32 GuestCpuMemoryOperandSize()
{
    Cpu();
    u64 rip;
    const Decoded d = DecodeStopped(CurrentMode(), &rip);
    if (!d.ok)
        return 0;
    u32 size = 0, count = 0;
    for (u32 i = 0; i < d.insn.operand_count_visible; i++)
        if (d.ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY && d.insn.mnemonic != ZYDIS_MNEMONIC_LEA) {
            size = d.ops[i].size / 8;
            count++;
        }
    // Stack and string operands are implicit: such instructions have more
    // than one access.
    for (u32 i = d.insn.operand_count_visible; i < d.insn.operand_count; i++)
        if (d.ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY)
            count++;
    return count == 1 ? size : 0;
}

bool GuestCpuStepAliased(u64 linear, u64 hostPage)
{
    Instance& c = Cpu();
    uc_engine* uc = c.uc;
    const Mode m = CurrentMode();
    u64 rip;
    const Decoded d = DecodeStopped(m, &rip);
    const u64 page = linear & ~(PAGE - 1);
    if (!d.ok || (hostPage + 1) * PAGE > c.total)
        return false;
    DropPage(page);
    u64* leaf = NewLeaf(page);
    if (!GuestSpaceMapFile(c.space, page, hostPage))
        Fail("an aliased page cannot be mapped", -1);
    if (InScratch(page))
        c.scratchMapped = false;
    Mapping alias;
    alias.host = Phys(hostPage * PAGE);
    alias.executable = false;
    c.mapped[page] = alias;
    *leaf = PTE_P | PTE_W | PTE_U;
    const bool ran = RunStoppedUnhooked(m, rip, d);
    // The page is the alias's for this instruction alone.
    DropPage(page);
    if (!ran) {
        // It reached beyond the page: RIP goes back and the owner decides.
        RegWrite(uc, UC_X86_REG_RIP, rip);
        c.stopped = false;
        return false;
    }
    return true;
}

void GuestCpuSetNested(GuestNestedTranslate translate, void* context, u64 tag)
{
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
