#include "Ca/Ziva.h"

namespace Mon {

ZivaState g_ZivaState;

// Least form: the patching comes with guest paravirtualisation.
u32 ZivaInit() { return 1; }

// No guest code is patched yet, so no thunk can hold the guest.
void ZivaFixupBeforeInjection() {}
void ZivaWriteTprInThunkInline() {}

// Least forms: the shared time and the patch window come with guest
// paravirtualisation.
void ZivaSetSharedTime() {}
void ZivaAdvanceSharedTime() {}
void CaWin64EndPatchWindow() {}
void ZivaNoteApicAccess(u32, u32, u32) {}

// Least forms: no driver registers before guest paravirtualisation.
i32 ZivaRegister(u8*, u32, u32*) { return -5; }
i32 ZivaUnregister(u8*, u32, u32*) { return -5; }

} // namespace Mon
