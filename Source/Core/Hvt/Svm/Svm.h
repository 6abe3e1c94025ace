// The AMD-V back end: each VCPU's SVM record and VMCB, SVM enablement
// around every stay in the monitor, the VMCB set-up and the run loop, the
// #VMEXIT dispatch, event injection and register access, the VMCB checks
// and the statistics.
#pragma once

#include "MonTypes.h"
#include "Core/MonStateShare.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Hvt/Svm/Vmcb.h"

namespace Mon {

// --- the VMCB's words ---------------------------------------------------------

// EVENTINJ and EXITINTINFO: vector 0-7, type 8-10, error code valid 11,
// valid 31, error code 32-63.
constexpr u64 SVM_EVENTINJ_VALID = 1ull << 31;
constexpr u64 SVM_EVENT_ERROR_VALID = 1ull << 11;
constexpr u32 SVM_EVENT_TYPE_SHIFT = 8;
enum SvmEventType : u32 {
    SVM_EVENT_EXTERNAL = 0,
    SVM_EVENT_NMI = 2,
    SVM_EVENT_EXCEPTION = 3,
    SVM_EVENT_SOFTWARE_INT = 4,
};
inline u32 SvmEventType(u64 e) { return (u32)(e >> SVM_EVENT_TYPE_SHIFT) & 7; }
inline u32 SvmEventVector(u64 e) { return (u32)e & 0xFF; }

// The virtual-interrupt word.
constexpr u64 SVM_V_TPR_MASK = 0xFF;
constexpr u64 SVM_V_IRQ = 1ull << 8;
constexpr u32 SVM_V_INTR_PRIO_SHIFT = 16;
constexpr u64 SVM_V_INTR_PRIO_MASK = 0xFull << SVM_V_INTR_PRIO_SHIFT;
constexpr u64 SVM_V_IGN_TPR = 1ull << 20;
constexpr u64 SVM_V_INTR_MASKING = 1ull << 24;

// The first instruction-intercept word (exit codes 0x60-0x7F, bit = code
// - 0x60) and the second (0x80-0x8D).
constexpr u32 SVM_INTERCEPT_CR0_SEL_WRITE = 1u << 5;
constexpr u32 SVM_INTERCEPT_RDTSC = 1u << 14;
constexpr u32 SVM_INTERCEPT_IRET = 1u << 20;
constexpr u32 SVM_INTERCEPT_PAUSE = 1u << 23;
constexpr u32 SVM_INTERCEPT_VMRUN = 1u << 0;
constexpr u32 SVM_INTERCEPT_RDTSCP = 1u << 7;

constexpr u64 EFER_SVME = 0x1000;
constexpr u32 MSR_VM_HSAVE_PA = 0xC0010117;

// Exit codes.
enum SvmExitCode : u64 {
    SVM_EXIT_CR0_READ = 0x00,
    SVM_EXIT_CR0_WRITE = 0x10,
    SVM_EXIT_DR0_READ = 0x20,
    SVM_EXIT_DR0_WRITE = 0x30,
    SVM_EXIT_EXCEPTION_BASE = 0x40,
    SVM_EXIT_MC = 0x52,
    SVM_EXIT_INTR = 0x60,
    SVM_EXIT_VINTR = 0x64,
    SVM_EXIT_CR0_SEL_WRITE = 0x65,
    SVM_EXIT_CPUID = 0x72,
    SVM_EXIT_IOIO = 0x7B,
    SVM_EXIT_NPF = 0x400,
    SVM_EXIT_INVALID = ~0ull,
};

// --- the per-VCPU record -------------------------------------------------------

struct SVM_VCPU {
    u32 bSvmEnabled;             // EFER.SVME is on for this stay on the host CPU
    u32 bSvmeWasOn;              // it was on before the monitor set it: never cleared
    u64 uSavedHostSaveArea;      // the host's VM_HSAVE_PA found on entry
    u64 uVmcbPa;
    VMCB* pVmcb;
    u64 uHostSaveAreaPa;         // the monitor's VM_HSAVE_PA
    u64 uHostVmsaveAreaPa;
    MonJmpCtx ResumeCtx;         // restarts SvmLoop
    u64 uCr0Shadow;              // CR0 as the guest sees it
    u64 uCr0PassMask;            // CR0 bits read from the VMCB (MP and TS, or none)
    u64 uCr3Shadow;              // guest CR3 while RVI is off
    u64 uCr4Shadow;
    u64 uIretRip;                // RIP of the last intercepted IRET
    u64 bIretPending;            // NMI blocking ends once RIP moved past it
    u32 uHostCpu;                // host CPU slot of the last stay; ~0 before the first
};
extern SVM_VCPU SvmVcpu[MAX_VCPUS];

// Set by the AMD-V run loop when the last exit was a physical-interrupt
// exit, until the interrupt it brought has been dispatched.
extern volatile u32 g_abSvmIntrExit[MAX_VCPUS];

// Each VCPU's VMCB; null while the VCPU has none.
extern VMCB* g_apVmcb[MAX_VCPUS];

// --- statistics ------------------------------------------------------------------

struct SvmTimeTriple {
    u64 uMin, uAvg, uMax;
};
constexpr u32 SVM_STAT_VECTORS = 256;
constexpr u32 SVM_STAT_PORTS = 0x10000;

// One block for all VCPUs, updated without a lock: every update goes through
// the relaxed atomics, so a count never loses an increment; samples of two
// VCPUs may interleave in a triple, which only blurs the figures.
struct SVM_STATISTICS {
    SvmTimeTriple Start, Stop, Guest, PageF, Io;
    u32 uStart, uStartNext;
    u64 uLastRip;
    u32 uChecks, uChangeCr3, uAllocCpu;
    u32 auSelSync[SEG_COUNT], auDescSync[SEG_COUNT];
    u32 uException;
    u32 auHostException[SVM_STAT_VECTORS], auGuestException[SVM_STAT_VECTORS];
    u32 uHostInterrupt;
    u32 auGuestInterrupt[SVM_STAT_VECTORS];
    u32 uSmi, uTask, uCpuid, uHlt, uInvd, uInvlpg, uInvlpga, uRdpmc, uRdtsc, uMsr;
    u32 uMovCr, uCr0, uCr3, uCr4, uMovDr, uIo, uStringIo, uPause, uNestedPageFault;
    u32 uPageFaults;             // the "PageF" sample count
    u64 aauPort[SVM_STAT_PORTS][3];
    u64 uPortTotal;
};
extern SVM_STATISTICS SvmStatistics;

// A sample of a minimum/average/maximum triple; n is the number of
// measured events so far (no update while 0).
void SvmStatSample(SvmTimeTriple* t, u64 sample, u64 n);

// --- initialisation and the run loop -------------------------------------------------

// At monitor init when AMD-V is chosen: the tagged-TLB flushes and RVI.
void SvmInit();
// The MSR permission map all VCPUs' VMCBs name: filled once at monitor
// init, as a VCPU's start must not rewrite what the others run with.
void SvmInitMsrBitmap();
// An AMD host's VMCBs, in which the register table keeps every VCPU's
// guest registers in every engine (init): under AMD-V page 0 of each
// VCPU's three hardware-virtualisation pages.
void SvmAllocRegisterVmcbs();
// Whether AMD-V is on for the host CPU the current VCPU runs on.
u32 SvmIsEnabledOnThisCpu();

// Prepares the current VCPU's VMCB and runs it under AMD-V from now on.
MON_NORETURN void SvmInitMonitor();
// Records the resume context and runs the loop; a MonLongJmp to the
// context restarts the loop on a clean stack.
MON_NORETURN void SvmLoopEntry(MonJmpCtx* ctx, u64 value);
MON_NORETURN void SvmLoop();
void SvmVmcbInit();
void SvmSaveSegments();
// One guest segment from the VMCB into the VCPU's segment cache, made
// current there.
void SvmCopyGuestSegment(u32 vcpu, u32 seg);
void SvmActivate();
void SvmFree();
void SvmFinish();

// One guest run: the guest's general registers from the frame (RAX
// aside, which the VMCB holds), host state saved and guest state loaded
// around VMRUN, and the guest's registers back into the frame.
extern "C" void SvmRunGuest(u64* registerFrame, u64 vmcbPa, u64 hostVmsavePa);

// --- exits --------------------------------------------------------------------------

void SvmHandleExit();
// 0 handled, 1 emulate.
u32 SvmCrAccess(VMCB* vmcb);
u32 SvmDrAccess(VMCB* vmcb);
const char* SvmExitName(u64 exitCode);
void SvmExitTrace(u64 exitCode, u64 rip);
// Whether the host's capability word offers decode assists with NRIP save.
bool SvmDecodeAssists();

// --- events and registers ------------------------------------------------------------

void SvmInjectInterrupt(u32 vector);
void SvmInjectNmi();
__attribute__((noreturn)) void SvmInjectException(u32 vector, u32 hasErrorCode, u32 errorCode);
MON_NORETURN void SvmInjectSoftwareInterrupt(u32 vector);
u32 SvmTakePendingEvent(u32 vcpu);
void SvmRequestNmiWindow(u32 vcpu);
void SvmRequestInterruptWindow(u32 vcpu);
u32 SvmEmulateIdtDelivery(u32 vcpu);
// Whether an EXITINTINFO event came from an instruction (INT n, INT3,
// INTO), and the step past the instruction at the guest's RIP.
bool SvmEventFromInstruction(u64 info);
void SvmSkipGuestInstruction(u32 vcpu);

u32 SvmGetTpr(u32 vcpu);
void SvmSetTpr(u32 vcpu, u32 value);
void SvmSetTprThreshold(u32 vcpu, u32 priorityClass);

// The VMCB attribute word of a cached descriptor: the access byte in bits
// 0-7 and AVL/L/D/G in bits 8-11; 0 for an unusable segment.
u16 SvmGetSegAttrib(const DESCRIPTOR_INFO* d);
// The reverse: a present segment gets its descriptor rebuilt from the
// record's base and limit and the attributes; any other becomes the
// null-segment model.
void SvmSetSegAttrib(DESCRIPTOR_INFO* d, u16 attrib);
// Logs the fields of a VMCS-form access-rights value.
void SvmPrintSegAttrib(u32 accessRights);

// The guest-visible CR0, CR3 and CR4 of the VCPU's VMCB.
u64 SvmGetGuestCr0(u32 vcpu);
u64 SvmGetGuestCr3(u32 vcpu);
u64 SvmGetGuestCr4(u32 vcpu);
void SvmSetGuestCr0(u32 vcpu, u64 value);
void SvmSetGuestCr3(u32 vcpu, u64 value);
void SvmSetGuestCr4(u32 vcpu, u64 value);

// --- checks and statistics -----------------------------------------------------------

void SvmVmcbCheck();
void SvmPrintStatistics();
void SvmPrintVcpuStatistics();
void SvmPrintFeatures();

// The tagged guest-TLB flushes under AMD-V. With a tagged-TLB slot from
// the host each VCPU has an ASID of its own (32 per slot, as the VPIDs
// under VT-x), so that its TLB entries outlive its stays at the host;
// without one every guest runs with ASID 1 and flushes at each VMRUN.
constexpr u32 SVM_GUEST_ASID = 1;
constexpr u8 SVM_TLB_CONTROL_FLUSH_GUEST = 1;
u32 SvmGuestAsid(u32 vcpu);
void SvmFlushAsid();
void SvmFlushAsidPage(u64 linear);
extern const GUEST_TLB_FLUSH_OPS SvmGuestTlbFlushOps;

} // namespace Mon
