#include "Ca/Ziva.h"

namespace Mon {

ZivaState g_ZivaState;

// No guest code is patched yet, so no thunk can hold the guest.
void ZivaFixupBeforeInjection() {}

} // namespace Mon
