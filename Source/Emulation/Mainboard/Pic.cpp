// Least form: no PIC is modelled yet, so its output is always low.
#include "Emulation/Mainboard/Pic.h"

namespace Mon {

i32 PicAcknowledge() { return -1; }
i32 PicPeekVector() { return -1; }

} // namespace Mon
