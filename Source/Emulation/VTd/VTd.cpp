// Least form: no host device is passed through yet.
#include "Emulation/VTd/VTd.h"

namespace Mon {

u32 VTdSetIntRequest() { return 0; }
void VTdIntxEoi(u32) {}

} // namespace Mon
