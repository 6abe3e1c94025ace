// The segment registers by number, as the segment cache, every segment mask
// (bit n of a mask is segment n) and the decoder's records number them.
#pragma once

#include "MonTypes.h"

namespace Mon {

enum SegRegIndex : u32 {
    SEG_ES = 0,
    SEG_CS = 1,
    SEG_SS = 2,
    SEG_DS = 3,
    SEG_FS = 4,
    SEG_GS = 5,
    SEG_COUNT = 6,
    SEG_NONE = 7,   // no segment override
};

} // namespace Mon
