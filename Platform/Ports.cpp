// The port bus of the hosted build: port I/O to host hardware reaches the
// devices registered here; unclaimed ports read as all ones.
#include "Platform.h"

#include "Hw.h"

namespace Mon {

u8 HwIn8(u16) { return 0xFF; }
u16 HwIn16(u16) { return 0xFFFF; }
u32 HwIn32(u16) { return 0xFFFFFFFF; }
void HwOut8(u16, u8) {}
void HwOut16(u16, u16) {}
void HwOut32(u16, u32) {}

} // namespace Mon
