// The guest processor's parts among themselves (GuestCpu.h): the instance
// on unicorn that each VCPU thread runs, its constants, and the functions
// its files share. GuestCpu.cpp says what the library gets wrong and how
// each part covers it.
#pragma once

#include <unicorn/unicorn.h>
#include <Zydis/Zydis.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ArchBits.h"
#include "Descriptors.h"
#include "Fpu.h"
#include "GuestCpu.h"
#include "GuestInsn.h"
#include "GuestSpace.h"
#include "GuestWalk.h"
#include "PhysMem.h"

namespace Plat::Uc {

constexpr u64 PAGE = 0x1000;
// The bits of CR0 that decide which FPU instructions fault: MP, EM, TS.
constexpr u64 CR0_FPU = 0xE;
// Guest CR4 bits the library does not get: the shadow tables decide
// translation (SMAP and protection keys are not modelled).
constexpr u64 CR4_LIBRARY_CLEARS = CR4_PSE | CR4_PGE | (1ull << 12) | (1ull << 17) | (1ull << 21) | (1ull << 22);
// Guest register bits whose change empties the TLB, global pages included.
// Not PE: with paging on before and after (paged real mode and protected
// mode), the walk and so every entry are the same either side of the switch.
constexpr u64 CR0_TRANSLATION = CR0_WP | CR0_PG;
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
              OFF_LEAVE64 = 0x180, OFF_STUB = 0x200, OFF_REAL = 0x400, OFF_DIVIDE = 0x600, OFF_SELECTORS = 0x700,
              OFF_LOADER_DATA = 0xF00;
// The scratch GDT's slots for the hidden state of null selectors are
// taken from its top down, past the guest's own selectors.
constexpr u64 SPARE_TOP = 16 * PAGE;

struct BlockInfo {
    u32 count = 0;          // instructions
    u32 size = 0;           // bytes, as the library translated them
    u8 lastShadow = 0;      // 1: the last is STI, 2: a load of SS
    u8 machine = 0;         // the ZydisMachineMode it was decoded in
    bool changesIf = true;  // may change RFLAGS.IF (or was not decoded whole)
    // Each decoded instruction's length, and its shadow (as lastShadow)
    // above INSN_SHADOW_SHIFT: a stop inside the block counts them
    // without decoding again.
    std::vector<u8> insns;
};
constexpr u32 INSN_SHADOW_SHIFT = 4;

// A block the hook saw lately, by its address: looked at before the map.
struct BlockSlot {
    u64 address = ~0ull;
    BlockInfo* info = nullptr;
};
constexpr u32 BLOCK_SLOTS = 1024;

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
    BlockSlot blockSlots[BLOCK_SLOTS];
    // The blocks' addresses by each page they lie on: a set, since a block
    // the library translates again is noted again.
    std::unordered_map<u64, std::unordered_set<u64>> pageBlocks;
    // A linear page's bytes when blocks were first made from it, and the
    // pages the run compared with them.
    std::unordered_map<u64, std::vector<u8>> codeCopies;
    std::vector<u64> verified;
    // Set once the library's stores to a page without blocks skip its
    // self-modifying-code check (UnicornStoreLocks.cpp): its processor, and
    // how a page's entry leaves its TLB when the page gets its first block.
    void* libraryCpu = nullptr;
    void (*libraryFlushPage)(void* cpu, u64 page) = nullptr;
    // The page the last block lay on, when it passed the fetch and
    // code-change checks of this run: its next blocks skip them.
    u64 checkedPage = NEVER;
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
    // The library takes EFER.NXE (see GuestCpu.cpp).
    bool libraryNx = false;
    bool scratchMapped = false;                 // at its linear address, for the loader
    // The loader's run ends in the block hook at the guest's first block.
    u64 loaderTarget = NEVER;
    bool loaderReached = false;
    // A run of one instruction to the block after it: the only block that
    // may begin before the target (NEVER: any may, as in the loader).
    u64 loaderFirst = NEVER;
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
    bool segmentStore = false;  // in front of a store SegmentStore names
    // A fault raised in a code hook, in front of its instruction (the
    // library leaves RIP where the hook found it).
    bool faultInHook = false;
    bool stopAtSysenter = false;
    GuestCpuState held;     // what the library holds (segments as loaded or rebuilt)
    bool segmentsHeld = false;
    u64 cr0Fpu = 0;         // CR0's MP, EM and TS as the library's FPU follows them
    // Selectors the loader put in place of a null one whose segment is
    // usable (a real-mode leftover in protected mode), by register; 0: none.
    u16 alias[GSEG_COUNT] = {};
    // The thread's XSAVE image as a stay began (GuestCpuLoadFpu), and the
    // x87, SSE and AVX registers the library holds, as an image.
    u8 fpuImage[FPU_IMAGE_SIZE];
    u8 fpuHeld[FPU_IMAGE_SIZE];
    bool fpuLoaded = false, fpuHeldKnown = false;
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
    // RFLAGS.IF as the block hook last read it, while no instruction since
    // could have changed it: reading the library's flags costs more than
    // most blocks run.
    bool lastBlockChangesIf = true;
    bool ifKnown = false;
    bool ifValue = false;
    // The shadow in front of the first block (no last block): the loaded
    // state's, or after a miss the faulting instruction's.
    u8 firstShadow = 0;
    // Debug-register breakpoints (GuestCpuDebugRegs.cpp): the armed ones
    // of this run, the data hits the last instruction made, the hooks
    // that watch data accesses while any is armed, and the address an
    // execute breakpoint does not fault at (RFLAGS.RF).
    u64 drExec[4] = {}, drDataLo[4] = {}, drDataHi[4] = {};
    u32 drExecMask = 0, drDataMask = 0, drWriteOnly = 0, drHits = 0;
    bool drHooked = false;
    uc_hook drHooks[2] = {};
    u64 drResumeLinear = NEVER;
};

// The calling thread's instance.
extern thread_local Instance* t_Cpu;

// A locked instruction runs while no other instance runs guest code:
// instances count themselves in while they run and wait at block starts
// while one asks to run alone.
struct RunAlone {
    std::mutex alone;               // held by the instance that runs alone
    std::atomic<bool> wanted{false};
    std::atomic<u32> running{0};
};
extern RunAlone g_RunAlone;

// The code size of the running code: from the mode and CS as the guest's
// tables describe it.
struct Mode {
    ZydisMachineMode machine;
    ZydisStackWidth stack;
    u64 csBase;
};

struct Decoded {
    bool ok = false;
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
};

[[noreturn]] void Fail(const char* what, int err);

inline void Check(uc_err e, const char* what)
{
    if (e != UC_ERR_OK)
        Fail(what, e);
}

inline u64 RegRead(uc_engine* uc, int reg)
{
    u64 v = 0;
    Check(uc_reg_read(uc, reg, &v), "register read");
    return v;
}

inline void RegWrite(uc_engine* uc, int reg, u64 v) { Check(uc_reg_write(uc, reg, &v), "register write"); }

inline u64 MsrRead(uc_engine* uc, u32 msr)
{
    uc_x86_msr m{msr, 0};
    Check(uc_reg_read(uc, UC_X86_REG_MSR, &m), "MSR read");
    return m.value;
}

inline void MsrWrite(uc_engine* uc, u32 msr, u64 v)
{
    uc_x86_msr m{msr, v};
    Check(uc_reg_write(uc, UC_X86_REG_MSR, &m), "MSR write");
}

inline void TableWrite(uc_engine* uc, int reg, u16 sel, u64 base, u32 limit, u32 flags)
{
    uc_x86_mmr m{sel, base, limit, flags};
    Check(uc_reg_write(uc, reg, &m), "table register write");
}

inline u8* Phys(u64 pa) { return static_cast<u8*>(PhysMemPtr(0)) + pa; }

inline constexpr int kGprRegs[16] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX, UC_X86_REG_RSP, UC_X86_REG_RBP,
                          UC_X86_REG_RSI, UC_X86_REG_RDI, UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                          UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};

inline constexpr int kSegRegs[GSEG_COUNT] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS};

inline u64 Descriptor(const GuestSegment& s)
{
    u32 limit = s.limit;
    if (s.accessRights & AR_G)
        limit >>= 12;
    const u64 ar = (s.accessRights & 0xF0FF) | AR_P | 0x1;   // present; accessed, so the library writes nothing back
    return (limit & 0xFFFF) | ((s.base & 0xFFFFFF) << 16) | (ar << 40) | (static_cast<u64>((limit >> 16) & 0xF) << 48) |
           (((s.base >> 24) & 0xFF) << 56);
}

inline GuestPagingRegs Paging(const GuestCpuState& s) { return {s.cr0, s.cr3, s.cr4, s.efer}; }

inline u8* ShadowPage(u64 address) { return t_Cpu->shadow + (address - SHADOW_BASE); }

inline bool InScratch(u64 page) { return page - t_Cpu->scratch < SCR_PAGES * PAGE; }

inline u64 ScratchPa(u64 page) { return t_Cpu->scratch + page * PAGE; }

inline void StopHere(Instance& c) { Check(uc_emu_stop(c.uc), "stop"); }

inline bool Usable(const GuestSegment& s) { return !(s.accessRights & GUEST_AR_UNUSABLE); }

// GuestCpu.cpp
Instance& Cpu();
void Load(const GuestCpuState& s);

// GuestCpuRunAlone.cpp
void EnterRun();
void LeaveRun();
void BeginAlone();
void ReleaseLocked(Instance& c);

// GuestCpuMemory.cpp
bool ToHost(const GuestNestedAccess& a, u64* hostPhys, u32* rights);
bool CpuPhys(void*, u64 pa, void* data, u32 size, bool write);
bool PhysRead(u64 pa, void* out, u32 size);
bool ReadLinear(u64 linear, void* data, u32 size);
bool ReadRunning(u64 linear, void* data, u32 size);

// GuestCpuShadow.cpp
void ResetShadow();
void DropPage(u64 page);
void FlushShadow(bool includeGlobal);
void RecheckNested(GuestNestedTranslate check, void* context);
u64* NewLeaf(u64 page);
void EmptyLibraryTlb();
bool FillPage(u64 page, const GuestWalkResult& w, u32 access, u32 cpl);
void ApplyPaging();

// GuestCpuSegments.cpp
bool ReadDescriptorRaw(u16 selector, u64* raw);
GuestSegment Rebuild(u32 index, u16 selector, u64 cr0, u64 rflags);
u32 BusyTss(u32 accessRights);
u16 GuestSelector(u32 index, u16 held);
GuestSegment CurrentSegment(u32 index);
u64 CurrentBase(u32 index);
Mode CurrentMode();
u32 CurrentCpl();
bool CodeSegmentRefuses(bool write);

// GuestCpuDecode.cpp
Decoded Decode(const Mode& m, const u8* bytes, size_t size);
GuestInsn Classify(const Decoded& d);
bool SystemCall(const Decoded& d);
bool SegmentStore(const Decoded& d);
bool CodeSegmentData(const Decoded& d, bool* write);
u8 ShadowOf(const Decoded& d);
bool ChangesIf(const Decoded& d);
Decoded DecodeAt(const Mode& m, u64 linear, u8* bytes, u32* got);
bool Locked(const Decoded& d);

// GuestCpuHooks.cpp
void Uncount(Instance& c, const Mode& m, u64 address);
void OnCode(uc_engine* uc, u64 address, u32 size, void* user);
void OnBlock(uc_engine* uc, u64 address, u32 size, void* user);
void OnInterrupt(uc_engine* uc, u32 intno, void* user);
bool OnUnmapped(uc_engine* uc, uc_mem_type type, u64 address, int size, int64_t value, void* user);

// GuestCpuCodePages.cpp
void NoteBlockPages(u64 address, u32 size);
inline BlockSlot& SlotOf(Instance& c, u64 address) { return c.blockSlots[(address ^ address >> 10) % BLOCK_SLOTS]; }
BlockInfo* FindBlockInMap(Instance& c, u64 address);
// What is known of the block at address (nullptr: nothing): the slot of a
// block seen lately, else the map. Inline, as the block hook asks at
// every block.
inline BlockInfo* FindBlock(Instance& c, u64 address)
{
    const BlockSlot& slot = SlotOf(c, address);
    return slot.address == address ? slot.info : FindBlockInMap(c, address);
}
// The block at address forgotten.
void EraseBlock(Instance& c, u64 address);
bool CodeUnchanged(u64 address, u32 size, u64* changed);
// A mapping changed or a run begins: every page is compared again.
void ForgetVerifiedPages(Instance& c);
// Whether the library's stores to a linear page may skip its
// self-modifying-code check, as it fills its TLB entry for them: not while
// any block was made from the page. True records the library's processor
// and its TLB-page flush, with which the page's first block puts the check
// back.
bool StoresUnchecked(void* libraryCpu, void (*flushPage)(void* cpu, u64 page), u64 page);
void DropPageBlocks(u64 page);

// GuestCpuTaskAhead.cpp
bool TaskSwitchAhead(const Decoded& d, u64 linearRip, u8* source, u16* selector);

// GuestCpuDebugRegs.cpp
// Arms the breakpoints of DR0-DR3 and DR7 for a run (outside the run);
// true with a #DB to take before any instruction runs.
bool ArmDebugBreaks(Instance& c);
// In front of the instruction at address: an execute breakpoint faults, a
// data access of the instruction before traps; true when it stopped.
bool DebugBreakStop(Instance& c, u64 address);
// After the run: RF survives a run that executed nothing.
void DebugBreaksRunEnd(Instance& c);

// GuestCpuFault.cpp
u64 MemoryOperandLinear(const Decoded& d, const ZydisDecodedOperand& op, u64 linearRip);
u32 ResolveMiss(u64 cr2, u64 linearRip);
// The segment store in front of which the run stopped, carried out: 0, or
// the #PF error code of the access (with cr2).
u32 SegmentStoreCarryOut(u64 linearRip, u32* length, u64* cr2);
void ForgetRefused();

// GuestCpuLoader.cpp
void PutGdt(u16 selector, u64 raw);
uc_err RunTo(u64 begin, u64 until);
void MapScratch();
// guest: the state loaded, whose first block the run may stop at (none: the
// loader's own code).
void RunLoader(u64 begin, u64 until, const GuestCpuState* guest = nullptr);
void Emit(std::vector<u8>& code, std::initializer_list<u8> bytes);
void Emit16(std::vector<u8>& code, u16 v);
void Emit32(std::vector<u8>& code, u32 v);
void EmitLoad(std::vector<u8>& code, u32 index, u16 selector, bool code16);
bool KeepsRealModeBase(u32 index, const GuestSegment& g);
void LoadSegments(const GuestCpuState& s);
void MakeLoaderContexts(Instance& c);

// GuestCpuFpu.cpp
void WriteFpuRegisters(uc_engine* uc, const u8* image);
void ReadFpuRegisters(uc_engine* uc, u8* image);

// GuestCpuProbes.cpp
void FindExceptionState(Instance& c);
void FindSelectorFields(Instance& c);
void ClearException(Instance& c);

} // namespace Plat::Uc
