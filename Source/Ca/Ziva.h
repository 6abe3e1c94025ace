// Guest-kernel paravirtualisation ("Ziva"): the state of the guest driver,
// the area it shares with the monitor, and the hooks event injection calls.
//
// Least form: what the guest-entry timing fills in and what injection
// calls; the driver interface comes with guest paravirtualisation.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 ZIVA_STATE_REGISTERED = 1;
// Feature bits the guest driver registered with.
constexpr u32 ZIVA_FEATURE_TPR = 0x1;
// In the shared area: a u32 mask of VCPUs that asked for their guest TSC;
// per VCPU, ZIVA_SHARED_VCPU_STRIDE apart, the TPR word and the TPR
// threshold word (the local APIC's paravirtual TPR access) and a u64 TSC
// slot.
constexpr u32 ZIVA_SHARED_TSC_REQUEST_MASK = 0x30;
constexpr u32 ZIVA_SHARED_VCPU_STRIDE = 0x80;
constexpr u32 ZIVA_SHARED_TPR = 0x80;
constexpr u32 ZIVA_SHARED_TPR_THRESHOLD = 0x84;
constexpr u32 ZIVA_SHARED_TSC_SLOT = 0x88;

struct ZivaState {
    u32 uState;              // ZIVA_STATE_REGISTERED once the guest driver registered
    u32 uFeatures;           // ZIVA_FEATURE_*
    u8* pSharedArea;
};

extern ZivaState g_ZivaState;

// Guest-kernel patching at first start; non-zero on success.
u32 ZivaInit();

// Moves the guest state out of a patched-code thunk before an injection.
void ZivaFixupBeforeInjection();
// The VMCALL of a patched TPR-write thunk: restores the registers the
// thunk saved and writes the TPR.
void ZivaWriteTprInThunkInline();

// Publish the PM timer's guest time in the shared area: with a new base
// after an overflow, or only forwards.
void ZivaSetSharedTime();
void ZivaAdvanceSharedTime();

// A guest access of the local APIC page (operation 1 read, 2 write), which
// may make the accessing instruction a patch candidate.
void ZivaNoteApicAccess(u32 operation, u32 size, u32 offset);

// Tools-gate requests 8 and 9 of the guest driver: the payload, its input
// size and the place of the answer length; the outcome is the status word
// at payload offset 0x0C.
i32 ZivaRegister(u8* payload, u32 inSize, u32* outSize);
i32 ZivaUnregister(u8* payload, u32 inSize, u32* outSize);

// Ends the search window of the 64-bit Windows patches.
void CaWin64EndPatchWindow();

} // namespace Mon
