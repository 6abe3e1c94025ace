// Part of the platform stand-in: the simulated processor of each VCPU
// thread (register file, descriptor model, interrupt flag and pending
// interrupts), its MSR file and its time-stamp counter.
//
// The simulated processor runs the monitor at CPL 0 in 64-bit mode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SimCpu.h"

namespace Plat {

// --- the simulated processor of the calling thread --------------------------
SimCpu& CurrentCpu();
// Whether a linear address is canonical for 48 address bits.
inline bool Canonical(u64 v) { return static_cast<u64>(static_cast<int64_t>(v << 16) >> 16) == v; }
void ResetCurrentCpu();

// Gives the calling thread the monitor's per-VCPU GS: the selector and the
// base (as a write of IA32_GS_BASE would). The monitor reaches its own
// MON_STATE_SHARE record at GS base + the address of record 0, so VCPU v's
// base is v x sizeof(MON_STATE_SHARE).
void SetPerVcpuGs(u64 base);
// The VCPU whose thread this is: its per-VCPU GS base names its record.
u32 CurrentVcpuIndex();

// Called with the linear address of every INVLPG the monitor executes, on
// the executing thread; null removes it. For tests that keep the monitor's
// mappings of memory-file pages in step with its page tables themselves.
void SetInvlpgHook(void (*hook)(u64 linear));
void ClearPerVcpuGs();

// Guest linear memory the monitor may touch directly in this process: the
// monitor's guarded accesses reach only [base, base + size) (none while
// size is 0). A guest linear address elsewhere would be this process's own
// memory.
void SetGuestLinearWindow(u64 base, u64 size);
bool InGuestLinearWindow(u64 linear, u64 size);

// --- the space switcher's entry into the monitor -----------------------------------
// What a space switcher loads into the processor on its way into the
// monitor.
struct SwitchContext {
    TableReg gdtr, idtr;
    u16 ldtr, tr, cs, ss, gs;
    u64 cr0, cr4;
    u64 gsBase;         // written through IA32_GS_BASE after GS is loaded
    u64 cr3;            // the monitor's page tables; 0 keeps the host's
};

// Loads it into the calling thread's processor, with interrupts off. The
// loads make the processor's checks (Segments.cpp), and TR and CS must name
// an available 64-bit TSS and a 64-bit code segment of privilege 0; when
// one fails the processor is left as it was and the result is false.
bool LoadSwitchContext(const SwitchContext& context);

// --- descriptor model -----------------------------------------------------------
// Descriptors are read from the simulated GDTR and LDTR, which hold real
// addresses. A load makes the processor's checks for CPL 0 in 64-bit mode;
// a failing load raises its exception to the monitor (Traps.h).
//
// The per-VCPU selector: the host sets each VCPU thread's GS base through
// IA32_GS_BASE, which cannot point into a 32-bit descriptor base in a
// process. So a load of GS with 0xFF70 whose GDT slot is beyond the GDT
// limit or all zero gives GS the base last written through IA32_GS_BASE
// (a flat writable data segment) instead of faulting; with a descriptor in
// that slot the load is an ordinary one.

struct SegLoadResult {
    bool fault;
    u32 vector;            // 6 #UD, 11 #NP, 12 #SS, 13 #GP
    u32 errorCode;
    SegmentState state;    // the register after the load
    u64* descriptor;       // the descriptor read, whose accessed bit the load sets
};

// What a MOV to segment register reg (Mon::HwSegReg) would do on the
// calling thread's processor; changes nothing.
SegLoadResult CheckSegmentLoad(u32 reg, u16 selector);
// The same for LLDT.
SegLoadResult CheckLdtLoad(u16 selector);

// --- interrupts -----------------------------------------------------------------
// Each VCPU thread has a request register of 256 vectors that any thread
// may post to. A vector posted twice before it is delivered is delivered
// once; the highest vector goes first. Pending vectors are delivered on the
// thread when its interrupt flag goes from 0 to 1 (HwIrqEnable,
// HwIrqRestore) and at HwPause and HwHalt while it is 1. Delivery clears
// the flag for the handler and sets it again afterwards, as an interrupt
// gate and its IRET would. HwHalt with the flag set waits a little for a
// vector when none is pending; with the flag clear it returns at once.

using InterruptHandler = void (*)(u8 vector);
// The host's delivery function (null: vectors stay pending).
void SetInterruptHandler(InterruptHandler handler);

// The calling thread's processor number for PostInterrupt (registered on
// first use, forgotten when the thread ends).
u32 CurrentCpuId();
// Thread-safe; false when no thread has that number.
bool PostInterrupt(u32 cpuId, u8 vector);

// Delivers what is pending on the calling thread if its flag is set.
void DeliverPendingInterrupts();
// Takes the highest vector pending on the calling thread without
// delivering it (the guest executor delivers it as an exit); -1 when none.
int TakePendingInterrupt();

// For a host that blocks a VCPU thread while the VCPU waits: whether a
// vector is pending on the calling thread; a wait until one is, until
// another thread kicks it or until timeoutUsec have passed (false then),
// which takes the kick; and the kick of the thread with that processor
// number (false when there is none), kept until its next wait.
bool InterruptPending();
bool WaitForInterrupt(u64 timeoutUsec);
bool KickCpu(u32 cpuId);

// --- MSR file -----------------------------------------------------------------
// Each thread's processor has its own MSR file, seeded on first use with
// what a 64-bit host kernel leaves in it (EFER with long mode, NX and
// SYSCALL, its system-call entry points, the power-on PAT). A write the
// processor refuses (reserved EFER bits, a reserved PAT type, a
// non-canonical base or entry point, TSC_AUX above 32 bits) is a #GP in
// monitor code, which the monitor does not expect: the process stops.
constexpr u32 MSR_EFER = 0xC0000080;
constexpr u32 MSR_FS_BASE = 0xC0000100;
constexpr u32 MSR_GS_BASE = 0xC0000101;
constexpr u32 MSR_KERNEL_GS_BASE = 0xC0000102;

u64 ReadMsr(u32 msr);
void WriteMsr(u32 msr, u64 value);
// The seeded value of an MSR of a fresh processor (0 for unseeded ones).
u64 HostMsrSeed(u32 msr);
// Forgets the calling thread's MSR file: the next access sees the seeds.
void ResetMsrFile();

// XCR0 of the calling thread's processor (x87, SSE and AVX state until
// written); XSETBV of another register or of a value without x87 is a #GP.
u64 ReadXcr(u32 n);
void WriteXcr(u32 n, u64 value);

// --- XCR0 and the performance counters ---------------------------------------
// The calling thread's processor offers x87, SSE and AVX state in XCR0, and
// four general performance counters; XSETBV of another value and RDPMC of
// another index raise #GP in the monitor, as the processor would.
constexpr u64 XCR0_SUPPORTED = 0x7;
constexpr u32 PMC_COUNT = 4;

// --- the outer hypervisor's RDPMC backdoor ---------------------------------------
struct RdpmcBackdoorCall {
    u64 rbx, rdx, rsi, rdi;
};
// EAX that the backdoor answers (0 until set).
void SetRdpmcBackdoor(u32 eax);
// Calls so far and the arguments of the last one.
u32 RdpmcBackdoorCalls();
RdpmcBackdoorCall LastRdpmcBackdoorCall();

// --- RDRAND ---------------------------------------------------------------------
// RDRAND runs for real unless the calling thread has set what it returns:
// the carry flag (valid) and the value.
void SetRdrandResult(bool valid, u64 value);
void ClearRdrandResult();

// --- time-stamp counter --------------------------------------------------------
void TscUseReal();
void TscSetVirtual(u64 value, u64 stepPerRead = 0);
void TscAdvance(u64 ticks);
u64 TscRead();

} // namespace Plat
