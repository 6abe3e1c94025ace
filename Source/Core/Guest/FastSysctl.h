// Fast system calls: the host processor's system-call MSRs point at the
// monitor's gates while guest code runs directly, so a guest SYSENTER,
// SYSEXIT, SYSCALL or SYSRET (and a fast monitor call of translated code)
// is a direct transfer into the monitor instead of a fault.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct GuestSwitchStack;
struct DcInstruction;

// Second opcode bytes of the four instructions.
constexpr u8 SYSCTL_SYSENTER = 0x34;
constexpr u8 SYSCTL_SYSEXIT = 0x35;
constexpr u8 SYSCTL_SYSCALL = 0x05;
constexpr u8 SYSCTL_SYSRET = 0x07;

// Fast-call value of the shared words: idle, or a fast IRETD; anything
// else is a fast monitor call.
constexpr u64 FAST_CALL_IDLE = 0xFFFFFFFF;
constexpr u64 FAST_CALL_IRETD = 0xFFFFFFFE;

constexpr u16 FAST_SYSCTL_CS = 0xFF60;
constexpr u16 FAST_SYSCTL_GS = 0xFF70;
constexpr u64 FAST_SYSCTL_STAR = 0xFFABFF6000000000ull;
constexpr u64 FAST_SYSCTL_SFMASK = 0x4200;

// Slot 0: whether the site at a guest linear address can be patched; slot
// 1: fixes the registers before the emulator runs.
struct FastSysctlNotifier {
    u32 (*pCanPatch)(u64 linear);
    void (*pFixRegs)(u32 vcpu);
};

struct FastSysctlEntry {
    const char* pName;
    u8 uOp1;                    // second opcode byte
    void (*pEmulate)(u32 form64);
    u32 uStatKind;              // translator stub statistics: 0x13 entry, 0x14 exit
    u8 uPatchOp1;               // the host instruction's second byte
    u32 uCacheBits;             // register-cache bits recorded before emulation
    const FastSysctlNotifier* pNotifier;
};
constexpr u32 FAST_SYSCTL_ENTRIES = 4;
extern FastSysctlEntry g_FastSysctlTable[FAST_SYSCTL_ENTRIES];

// A guest instruction that a restored image left patched in guest code.
struct SYSCTL_PATCHED {
    u64 lin_addr;               // 0: free
    u8 cpl;
    u8 emu_op1;                 // the guest's own second byte
    u8 patch_op1;               // the byte written in its place
    u8 _pad[5];
};
MON_CHECK_SIZE(SYSCTL_PATCHED, 16);
constexpr u32 FAST_SYSCTL_CELLS = 4;
extern SYSCTL_PATCHED g_FastSysPatched[FAST_SYSCTL_CELLS];

// The SYSENTER MSR values loaded while the VCPU's guest code runs directly
// (0: not used). Those of SYSCALL are the host MSR switch's uMon* words,
// with the gates' stack in the shared record (uSyscallStack).
struct SysctlMsrImages {
    u64 uSysenterCs, uSysenterEip, uSysenterEsp;
};

// The fast-call words: translated code writes them into the VCPU's shared
// record (GS-relative, ReShareOffsets.h) before its fast-call instruction,
// so the handlers read them there. The value is the stub area's exit
// reference; the selector and stack words are CS, SS and the register the
// host instruction destroys (ESP, or ECX on SYSCALL hosts), as the stub
// stored them.
struct FastCallWords {
    u64 uValue;                 // FAST_CALL_IDLE, FAST_CALL_IRETD or a fast monitor call
    u16 uSelector;              // CS at the call
    u16 uStackSelector;         // SS at the call
    u32 uSavedStack;
    u8 uCommand;
};
FastCallWords& FastCallWordsOf(u32 vcpu);
// The guest address of the IRETD a fast IRETD performs.
u32 FastCallIretRip(u32 vcpu);

struct FastSysctlState {
    u32 bFastModeActive;        // the images point at the gates
    u8 uHostSysctlByte;         // the translator's host instruction: 0x34 or 0x05
    u8 uHostSysctlAttr;         // and its attribute byte: 0x25 or 0x0D
    u16 uMonGsSelector;
    u8 auRegistered[4];         // second byte per CPL, 0 none
    i32 iNextCell;
    i32 iCellCount;
    i32 iSysexitPattern;        // -1 unknown, -2 none
    u64 uCachedKernelEntry;     // linear; 0 unknown
    SysctlMsrImages aImages[MAX_VCPUS];
    u64 auLastFastCall[MAX_VCPUS];
};
extern FastSysctlState g_FastSysctl;

// 1 while the translator's system-call optimisations are on (the Alt
// gates); mode control then keeps monitor GDT 0 and maps every native
// segment.
extern u32 bReSysctlOpt;
// Whether the optimisations may be switched on at all.
extern u32 bReSysctlOptAllowed;

// The SYSENTER gates and the SYSCALL gates (EntryExit.S).
extern "C" {
void FastSysctlEntryUni();
void FastSysctlEntryAlt();
void FastSysctlSyscallEntryUni();
void FastSysctlSyscallEntryAlt();
// What they call on the VCPU that entered them.
u32 FastSysctlGateUni();
u32 FastSysctlGateAlt();
u32 FastSysctlGateSyscallUni();
u32 FastSysctlGateSyscallAlt();
}

// FastSysctlInit (EmulatorCalls.h) fills the table for this host and every
// VCPU's images at first start.
// Recomputes one VCPU's MSR images (enable counts only with fast mode on).
void FastSysctlSetupMsrs(u32 enable, u32 vcpu);
// Whether the host takes system calls by SYSENTER (else by SYSCALL).
bool FastSysctlHostUsesSysenter();

// Non-zero when the #UD in the frame was a SYSENTER that was completed
// here; *resumeCode is then the guest-exception path's resume code.
u32 FastSysctlHandleSysenterFault(GuestSwitchStack* frame, u32* resumeCode);
// Performs the guest's INT 0x80 through a trap gate directly; returns the
// guest-exception path's resume code.
u32 FastInt80Simulation(GuestSwitchStack* frame, u32 vector);

// 1 when the instruction of that second opcode byte is, or now becomes,
// the one registered for the CPL; else 0 with a warning.
u32 FastSysctlCheckRegistered(u32 cpl, u8 secondByte);
const FastSysctlEntry* FastSysctlFindEntry(u8 secondByte);
// Called by the four instruction handlers before they emulate: 1 when the
// instruction was a patched cell and was emulated as the guest's own.
u32 FastSysctlRegisterSysenter(DcInstruction* instr);
u32 FastSysctlRegisterSysexit(DcInstruction* instr);
u32 FastSysctlRegisterSyscall(DcInstruction* instr);
u32 FastSysctlRegisterSysret(DcInstruction* instr);

// The handlers behind the gates; each returns a GuestExceptionResume code
// (a slot of FastSysctlExitTable).
u32 FastSysctlUniHandler(u64 address, u32 vcpu);
u32 FastSysctlEntryHandler(u32 vcpu);
// The fast IRETD of a frame {EIP, CS, EFLAGS, ESP, SS} (Part of the fast
// monitor calls too).
u32 FastIretdSimulation(u32 vcpu, const u32 frame[5]);

// State callbacks.
u32 FastSysctlBeforeSuspend();
u32 FastSysctlAfterResume();

} // namespace Mon
