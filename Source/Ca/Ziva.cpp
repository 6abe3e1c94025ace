// Least form: no guest code is patched yet, so no thunk can hold the guest.
#include "Ca/Ziva.h"

namespace Mon {

void ZivaFixupBeforeInjection() {}

} // namespace Mon
