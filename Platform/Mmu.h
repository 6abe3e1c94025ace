// Part of the platform stand-in: the simulated MMU of the monitor's own
// paging. The monitor's page tables are real data in memory-file pages; a
// page-table entry takes effect in this process only as a TLB entry would:
// an access to a page of a registered window that misses walks the calling
// thread's CR3 and maps the memory-file page there (or is the monitor's
// page fault), and only the monitor's INVLPG, CR3 loads and CR4.PGE flips
// take such mappings away again. A page-table change the monitor does not
// flush therefore shows up as a stale read.
//
// The process has one set of mappings, shared by every thread; each VCPU
// thread also keeps a software TLB of its own (MmuTranslate), which forgets
// only on that thread's own flushes, so that a flush missing on one VCPU
// shows up there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Plat {

// Bits of a translation's rights.
constexpr uint32_t MMU_WRITABLE = 0x1;
constexpr uint32_t MMU_USER = 0x2;
constexpr uint32_t MMU_NO_EXECUTE = 0x4;
constexpr uint32_t MMU_GLOBAL = 0x8;

// An independent 4-level walk (4 KB, 2 MB and 1 GB leaves) over the
// memory file: what the processor would find for a linear address.
struct MmuWalk {
    bool present = false;
    uint64_t page = 0;         // memory-file page of the linear page
    uint32_t rights = 0;       // MMU_* bits, as every level grants them
    uint32_t levels = 0;       // entries read
    uint64_t entry[4] = {};    // top level first
    volatile uint64_t* location[4] = {};   // where each entry lies in the memory file
};
MmuWalk MmuWalkTables(uint64_t cr3, uint64_t linear);

// How a thread that has not loaded a monitor CR3 (the host, or a test
// before the monitor's tables exist) translates window addresses: the
// host's own page tables. Null: such threads fault.
using MmuHostTranslate = bool (*)(void* context, uint64_t linear, uint64_t* page, bool* writable);

// A region of this process's linear space where the monitor's page tables
// take effect: it stays reserved, and the MMU maps and unmaps within it.
// At most 8 windows exist at a time.
void MmuAddWindow(uint64_t base, uint64_t bytes, MmuHostTranslate host = nullptr, void* context = nullptr);
void MmuRemoveWindow(uint64_t base);

// A range of a window that the kernel writes without taking the MMU's
// faults (a VCPU's monitor stack: signal frames, the sanitizers' stack
// bookkeeping): its pages come in now, by the calling thread's tables, and
// no flush takes them away. Its mappings must not change while it is
// resident. At most 64 ranges; removing the window forgets them.
void MmuKeepResident(uint64_t base, uint64_t bytes);

// The processor operations (the processor layer calls them).
void MmuLoadCr3(uint64_t cr3);       // drops the non-global entries
void MmuInvlpg(uint64_t linear);
void MmuFlushAll(bool global);       // CR4.PGE flip (global) or CR3 reload

// A fault at linear in a window on the calling thread: true when a walk
// of the thread's tables (or the host's) allows the access and the page
// is now mapped, so that the access can be retried.
bool MmuResolveFault(uint64_t linear, bool write);

// Translation through the calling thread's own software TLB, filled from
// its CR3 on a miss: the memory-file page, or false when the tables do not
// map the page for that access.
bool MmuTranslate(uint64_t linear, bool write, uint64_t* page);

// Forgets the calling thread's software TLB (a new processor).
void MmuResetThread();

// Misses resolved by a walk so far (for tests).
uint64_t MmuFaultsResolved();

} // namespace Plat
