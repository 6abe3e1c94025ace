// Part of the platform stand-in; see Platform.h. The guest executor: what
// runs when the monitor's entry paths IRETQ into guest code in the hosted
// build. It takes the guest state the entry path left (the interrupt frame,
// the general registers, the segment registers), lets the VCPU's guest run
// one step of its script, and hands the monitor the exit that ends the step
// as the processor and the monitor IDT's stub would: the interrupt frame
// and the stub's three words on the VCPU's trap frame, then the common
// entry of the vector's stub with the guest's registers.
//
// This executor is scripted: no guest instruction runs. A step names the
// exit (an exception, an external interrupt, a software interrupt through
// a gate) and may change the guest state before it, as the guest's
// instructions would. While a VCPU's script is empty its guest spins until
// a host interrupt reaches the VCPU's thread (the host's timer thread, a
// wake-up, a monitor IPI); the interrupt is the exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Cpu.h"
#include "HwAsm.h"

namespace Plat {

// The guest's general registers, in the order the entry path's IRETQ
// leaves them on the stack (R15 lowest).
struct GuestRegs {
    u64 r15, r14, r13, r12, r11, r10, r9, r8;
    u64 rdi, rsi, rbp, rbx, rdx, rcx, rax;
};

// The entry path that entered guest code.
enum class GuestEntryPath : u32 {
    WithSegs = HW_ENTRY_WITH_SEGS,
    FsDsEs = HW_ENTRY_FS_DS_ES,
    Regs = HW_ENTRY_REGS,
    RegsAlt = HW_ENTRY_REGS_ALT,
    AfterInterrupt = HW_ENTRY_AFTER_INTERRUPT,
};

// The guest state at an entry into guest code, as the processor took it;
// a step may change it before its exit.
struct GuestState {
    u32 vcpu = 0;
    GuestEntryPath path = GuestEntryPath::Regs;
    u64 rip = 0, rsp = 0, rflags = 0;
    u16 cs = 0, ss = 0, es = 0, ds = 0, fs = 0, gs = 0;
    GuestRegs regs{};
};

enum class GuestExitKind : u8 {
    HostInterrupt,       // the guest spins until a host interrupt arrives
    Interrupt,           // an external interrupt with the step's vector
    Exception,           // a fault at the current RIP (error code where the vector has one)
    SoftwareInterrupt,   // INT n of the given length through the vector's gate
};

// What a step's guest code does before its exit. It runs on the VCPU's
// thread in monitor context (interrupts disabled, the monitor's per-VCPU
// GS), so it may also play the part of a device, or of an instruction's
// emulation, that is not built yet, and then leaves the VCPU as that part
// would (the run state a request to the host changed is the step's to put
// back). While guest code runs, the part of the
// VCPU's trap frame below the interrupt frame is the executor's stack (the
// exit writes it anew, as the processor and the stub do): a step works on
// the guest through its GuestState and the monitor's records, and nothing
// it calls may load a stale segment register from the frame.
using GuestRun = std::function<void(GuestState&)>;

struct GuestStep {
    GuestExitKind kind = GuestExitKind::HostInterrupt;
    u8 vector = 0;
    u32 errorCode = 0;
    u8 length = 2;       // SoftwareInterrupt: the instruction's length
    u64 faultAddress = 0;   // #PF: CR2
    GuestRun run;
};

GuestStep HostInterruptStep(GuestRun run = {});
GuestStep InterruptStep(u8 vector, GuestRun run = {});
GuestStep ExceptionStep(u8 vector, u32 errorCode = 0, GuestRun run = {});
GuestStep SoftwareInterruptStep(u8 vector, u8 length = 2, GuestRun run = {});

// Empties every VCPU's script and forgets what was recorded.
void GuestScriptReset();
// Adds a step to the end of the VCPU's script.
void GuestScriptAppend(u32 vcpu, GuestStep step);
// Steps not taken yet.
size_t GuestScriptPending(u32 vcpu);

// Entries into guest code of a VCPU: how many there were, and the last
// kGuestEntryHistory of them, oldest first.
constexpr size_t kGuestEntryHistory = 256;
u64 GuestEntryCount(u32 vcpu);
std::vector<GuestState> GuestEntries(u32 vcpu);

// Called on the VCPU's thread at each entry into guest code through the
// monitor's IRETQ (translated code, script steps), in monitor context,
// before the guest runs (null: none): the host claims what it serves once
// the monitor's devices have started, also for a machine whose first guest
// code runs from the translation cache and never enters VMX or SVM.
using GuestEntryHook = void (*)(u32 vcpu);
void GuestSetEntryHook(GuestEntryHook hook);

} // namespace Plat
