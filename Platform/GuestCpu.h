// Part of the platform stand-in; see Platform.h. The guest processor: an
// x86 processor that runs guest code, on the CPU emulator library unicorn
// (one instance per thread). The simulated VMX and SVM load a guest's
// state into it, run it until something their controls ask for, and read
// the state back; it knows nothing of either.
//
// Physical memory is the memory file (the simulated host-physical space);
// what lies beyond it reads as all ones. The guest's paging is walked here
// and kept in a TLB of the processor's own, emptied only by the flushes
// below and by changes of the translation's control registers at a load;
// segments and privilege levels are the library's, with the covers listed
// at the top of GuestCpu.cpp.
#pragma once

#include "Cpu.h"
#include "GuestWalk.h"

namespace Plat {

// A segment register with its hidden part: the access rights are the
// descriptor's bits 40-55 moved to bits 0-15, bit 16 marks an unusable
// (null) segment.
struct GuestSegment {
    u16 selector = 0;
    u64 base = 0;
    u32 limit = 0;
    u32 accessRights = 0;
};
constexpr u32 GUEST_AR_UNUSABLE = 1u << 16;

enum GuestSegIndex : u32 { GSEG_ES, GSEG_CS, GSEG_SS, GSEG_DS, GSEG_FS, GSEG_GS, GSEG_COUNT };

struct GuestCpuState {
    u64 gpr[16] = {};   // RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8-R15
    u64 rip = 0, rflags = 2;
    u64 cr0 = 0, cr2 = 0, cr3 = 0, cr4 = 0, efer = 0, dr7 = 0x400;
    GuestSegment seg[GSEG_COUNT];
    GuestSegment ldtr, tr;
    u64 gdtrBase = 0, idtrBase = 0;
    u32 gdtrLimit = 0, idtrLimit = 0;
    // The instruction before the stop blocks interrupts for one
    // instruction (STI, or a load of SS).
    bool stiShadow = false, movSsShadow = false;
};
constexpr u32 GPR_RAX = 0, GPR_RCX = 1, GPR_RDX = 2, GPR_RBX = 3, GPR_RSP = 4, GPR_RSI = 6, GPR_RDI = 7;

// The instructions the processor stops in front of, so that their owner
// decides whether they exit, run, or are carried out for the guest.
enum class GuestInsn : u8 {
    None, In, Out, Ins, Outs, Cpuid, Hlt, MovToCr, MovFromCr, Clts, Lmsw, MovDr, Rdmsr, Wrmsr, Rdtsc,
    Rdtscp, Rdpmc, Invlpg, Vmcall, Vmmcall, Invd, Wbinvd, Pause, Mwait, Monitor, Xsetbv, Getsec, Vmclear,
    Vmlaunch, Vmptrld, Vmptrst, Vmread, Vmresume, Vmwrite, Vmxoff, Vmxon, Invept, Invvpid, Vmfunc,
    Int, Int3, Into, Int1,
    // A far CALL or JMP through a TSS or a task gate, or an IRET with NT
    // set, in legacy protected mode: a task switch (GuestTask.h).
    TaskSwitch,
    // SYSENTER and SYSCALL, only while the instance stops at them
    // (GuestCpuStopAtSysenter).
    Sysenter, Syscall, Count
};

enum class GuestStopKind : u8 {
    SliceEnd,        // the slice's instructions ran; at a block boundary
    Poll,            // the poll callback asked for a stop at a block boundary
    Instruction,     // in front of an instruction of GuestInsn
    Exception,       // a fault or trap raised by the instruction at rip
    Nested,          // the nested translation refused an access of the instruction at rip
};

// An access to guest-physical memory, as the nested translation sees it.
struct GuestNestedAccess {
    u64 guestPhys = 0;
    u64 linear = 0;
    bool linearValid = false;   // it translates a guest-linear address
    bool guestTable = false;    // it reads or writes the guest's own page tables
    u32 access = 0;             // GUEST_ACCESS_WRITE or GUEST_ACCESS_FETCH (GuestWalk.h); 0 reads
};
constexpr u32 GUEST_RIGHT_READ = 1, GUEST_RIGHT_WRITE = 2, GUEST_RIGHT_FETCH = 4;

// Guest-physical memory behind a nested translation: the host-physical
// address and the rights of the page, or false to stop the run in front of
// the instruction.
using GuestNestedTranslate = bool (*)(void* context, const GuestNestedAccess& access, u64* hostPhys, u32* rights);

struct GuestStop {
    GuestStopKind kind = GuestStopKind::SliceEnd;
    GuestInsn insn = GuestInsn::None;
    u8 length = 0;              // of the instruction in front of which it stopped
    u8 bytes[15] = {};
    u32 vector = 0;
    u32 errorCode = 0;          // #PF: built from a walk of the guest's tables
    bool hasErrorCode = false;
    u64 cr2 = 0;
    // #DB of a debug-register breakpoint: its B0-B3 bits (DR6).
    u32 dr6 = 0;
    GuestNestedAccess nested;   // Nested: the refused access
    // TaskSwitch: how it starts (GuestTaskSource) and the far pointer's
    // selector (none for IRET).
    u8 taskSource = 0;
    u16 taskSelector = 0;
    u64 executed = 0;           // instructions this run executed
};

// What a poll sees of the processor at a block boundary. RFLAGS is read
// from the processor only when asked for: most polls never need it, and
// the read costs as much as the rest of a block boundary.
struct GuestPollState {
    u64 rip = 0;
    bool stiShadow = false, movSsShadow = false;
    bool (*readIf)() = nullptr;     // RFLAGS.IF
    bool InterruptFlag() const { return readIf && readIf(); }
};

// Called at every block boundary (a safe point: no instruction is half
// done); true stops the run there.
using GuestPoll = bool (*)(void* context, const GuestPollState& partial);

struct GuestRunLimits {
    u64 instructions = ~0ull;   // the slice
    GuestPoll poll = nullptr;
    void* pollContext = nullptr;
    // Runs a stopped-at instruction of these kinds once, as the library
    // executes it, instead of stopping in front of it again.
    GuestInsn passOnce = GuestInsn::None;
};

// The calling thread's instance (created on first use).
// Loads the state: general registers, control registers, EFER, the
// descriptor-table registers, and the segment registers with their hidden
// parts (the CPL is the SS DPL, V86 mode from RFLAGS.VM).
void GuestCpuLoad(const GuestCpuState& s);
// Runs from the loaded state until a stop.
GuestStop GuestCpuRun(const GuestRunLimits& limits);
// The state after a run. Hidden segment parts of selectors the guest
// loaded come from its descriptor tables.
void GuestCpuSave(GuestCpuState* s);

// The calling thread's x87, SSE and AVX registers (Fpu.h) are the guest
// processor's while guest code runs: the first puts them onto it before
// the runs of an entry, the second takes them back after (what the guest
// changed). The loaded state's CR0 (MP, EM, TS) decides which FPU
// instructions fault with #NM.
void GuestCpuLoadFpu();
void GuestCpuSaveFpu();

// Carries out the MOV to CR0 the run stopped in front of, loading cr0 (the
// guest's new CR0, PE changing, long mode not) by the library's own
// instruction: the hidden segment state stays as it is, as a processor
// keeps the real-mode segments until they are loaded again. RIP is past
// the instruction afterwards; GuestCpuSave reads the state. False, with
// nothing done, when the stop is not in front of a MOV to CR0 from a
// general register (LMSW).
bool GuestCpuMoveToCr0(u64 cr0);

// The size in bytes of the one memory operand of the instruction the run
// stopped in front of; 0 when it has none or accesses memory more than
// once (stack, string).
u32 GuestCpuMemoryOperandSize();

// Runs the instruction the run stopped in front of with the guest-linear
// page of `linear` mapped onto host-physical page `hostPage` for that
// instruction alone (a register the hardware virtualises in another page).
// False, with RIP at the instruction, when it did not complete there.
bool GuestCpuStepAliased(u64 linear, u64 hostPage);

// Puts guest-physical memory behind a nested translation (nullptr: the
// guest-physical space is the host's). A new translation or tag (the root
// it walks) empties the TLB.
void GuestCpuSetNested(GuestNestedTranslate translate, void* context, u64 tag);

// The TLB: a MOV to CR3 empties it but for global pages, INVLPG forgets
// one page.
void GuestCpuFlushTlb(bool includeGlobal);
void GuestCpuInvalidatePage(u64 linear);
// The nested translation dropped cached entries: a page the TLB holds
// stays while `check` still gives its guest-physical page the same page,
// with the rights its entry uses, and goes otherwise. With the guest's
// paging on the TLB is emptied instead, since its walks read the guest's
// tables through translations that may have gone.
void GuestCpuRecheckNested(GuestNestedTranslate check, void* context);

// Guest-linear reads through the guest's paging as loaded (false: not
// mapped); the page-table walk the stand-in's error codes come from.
bool GuestCpuReadLinear(u64 linear, void* data, u32 size);
// Physical memory as the guest processor sees it (all ones beyond the
// memory file).
bool GuestCpuReadPhys(u64 pa, void* data, u32 size);

// Whether runs stop in front of SYSENTER and SYSCALL (GuestInsn::Sysenter
// and ::Syscall stops) instead of carrying them out; for code whose fast
// calls enter the monitor.
void GuestCpuStopAtSysenter(bool on);

// Drops the calling thread's instance.
void GuestCpuClose();

} // namespace Plat
