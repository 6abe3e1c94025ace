// Guest-kernel paravirtualisation ("Ziva"): the state of the guest driver,
// the area it shares with the monitor, and the hooks event injection calls.
//
// Least form: what the guest-entry timing fills in and what injection
// calls; the driver interface comes with guest paravirtualisation.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 ZIVA_STATE_REGISTERED = 1;
// In the shared area: a u32 mask of VCPUs that asked for their guest TSC,
// and one u64 TSC slot per VCPU.
constexpr u32 ZIVA_SHARED_TSC_REQUEST_MASK = 0x30;
constexpr u32 ZIVA_SHARED_TSC_SLOT = 0x88;
constexpr u32 ZIVA_SHARED_TSC_SLOT_STRIDE = 0x80;

struct ZivaState {
    u32 uState;              // ZIVA_STATE_REGISTERED once the guest driver registered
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

// Ends the search window of the 64-bit Windows patches.
void CaWin64EndPatchWindow();

} // namespace Mon
