// Guest-kernel paravirtualisation ("Ziva"): a paravirtual driver in a
// Windows guest registers through the tools gate and shares an area of its
// memory with the monitor; the monitor then rewrites hot kernel
// instructions (APIC TPR and ICR accesses, CR3 writes, PM-timer reads,
// hypercall sites) into calls of thunks it assembles in the driver's exec
// area.
#pragma once

#include "MonTypes.h"
#include "Ca/ZivaState.h"

namespace Mon {

struct SareItem;

extern ZivaState g_ZivaState;
// The state image's table of the module.
extern const SareItem g_ZivaState_Sys[];
constexpr u32 ZIVA_SARE_RECORDS = 4;

// The interface version the monitor speaks: major 4, minor 10.
constexpr u32 ZIVA_VERSION_MAJOR = 4;
constexpr u32 ZIVA_VERSION_MINOR = 10;
// Where the request payload carries the status word and the block.
constexpr u32 ZIVA_PAYLOAD_STATUS = 0x0C;
constexpr u32 ZIVA_PAYLOAD_BLOCK = 0x10;
// ZivaRegister's return when the sizes do not fit, or the caller is not
// at CPL 0: the payload is left alone.
constexpr i32 ZIVA_BAD_REQUEST = -5;
constexpr i32 ZIVA_NOT_PRIVILEGED = -1;

// Status words at ZIVA_PAYLOAD_STATUS.
enum ZivaStatus : u32 {
    ZIVA_STATUS_REGISTERED = 0,
    ZIVA_STATUS_SIZES_PROPOSED = 1,
    ZIVA_STATUS_ACTIVE_OR_FAILED = 2,
    ZIVA_STATUS_DISABLED = 3,
    ZIVA_STATUS_MISMATCH = 4,
    ZIVA_STATUS_NOT_REGISTERED = 5,
    ZIVA_STATUS_IN_PROGRESS = 6,
};

// --- registration and the share area ---

// Module start at the first start; returns 1.
u32 ZivaInit();
// Tools-gate requests 8 and 9, for the current VCPU. payload holds
// inputSize bytes (at most the gate's 4096); the answer is the whole
// payload, so answerLength becomes inputSize.
i32 ZivaRegister(u8* payload, u32 inputSize, u32* answerLength);
i32 ZivaUnregister(u8* payload, u32 inputSize, u32* answerLength);
// 0 translates, locks and maps the share area; 1 locks and maps the pages
// PvShareGuestIdxs lists. 1 on success.
u32 ZivaActivate(u32 relock);
void ZivaUnpatchDpc(u64 unused);
// Publish the PM timer's counter in the share area: only forwards within a
// period, or with a new base at a period's start.
void ZivaAdvanceSharedTime();
void ZivaSetSharedTime();
// 1 when the VCPU's state may be saved now.
u32 ZivaIsVcpuOutsidePvCode(u32 vcpu);
// After resume: 0, or the abort.
u32 ZivaCheckAfterResume();
void ZivaPrintInfo();
// Share area bytes for the VCPU count: a header slot and a slot per VCPU.
u32 ZivaShareSize();

// --- patching ---

// A guest access of the local APIC page (operation 1 read, 2 write).
void ZivaNoteApicAccess(u32 operation, u32 size, u32 offset);
void ZivaNoteCr3Write(u64 instructionAddress);
// A hypercall through the hypercall page at that linear address; the thunk
// goes at thunkAddress, past the page's hypercall code.
void ZivaNoteHypercall(u64 instructionAddress, u64 thunkAddress);
void ZivaQueuePatchCandidate(u64 address, u32 kind, u64 value);
void ZivaPatchDpc(u64 unused);
void ZivaPatchDelayCallback(u64 unused);
// Moves the current VCPU out of a thunk before an event is delivered.
void ZivaFixupBeforeInjection();
// The monitor call of a TPR-write thunk's slow path.
void ZivaWriteTprInThunkInline();
// Restores every patched site before a suspend; returns 0.
u32 ZivaUnpatchBeforeSuspend();
// The guest's linear RIP of a VCPU.
u64 ZivaLinearRip(u32 vcpu);

// --- the 64-bit PM-timer relocation ---

void ZivaNoteWin64KernelAddress(u64 linear);
// Ends the relocation window for good.
void CaWin64EndPatchWindow();
// After a guest read of the PM-timer port (RIP past the instruction).
void Ziva_Win64Patch_PmTimer();
// Relocates the sequence at source into the next stub slot; 1 when done.
u32 ZivaApplyWin64Template(u64 source, const u32* list);
void ZivaWin64Reset();

} // namespace Mon
