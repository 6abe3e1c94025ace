// The dual 8259 PIC, whose output is VCPU 0's LINT0.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The interrupt acknowledge: the vector, or -1 while the output is low.
i32 PicAcknowledge();
// The vector the PIC would deliver now, or -1.
i32 PicPeekVector();

} // namespace Mon
