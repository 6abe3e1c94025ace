// The MSR intercept bitmaps of VT-x and AMD-V. Both cover MSRs 0-0x1FFF and
// 0xC0000000-0xC0001FFF, with a set bit meaning an exit. VT-x keeps one bit
// per MSR and direction: reads of the low range, reads of the high range at
// 0x400, then the writes of both from 0x800. AMD-V keeps two adjacent bits
// per MSR (read, then write), the high range from 0x800.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct MsrBitmapLayout {
    u32 uHighOffset;      // bytes to the high range
    u32 uWriteOffset;     // bytes from an MSR's read bit to its write bit
    u32 uBitsPerMsr;
    u32 uBytes;           // the whole map
};

constexpr MsrBitmapLayout VMX_MSR_BITMAP = {0x400, 0x800, 1, 0x1000};
constexpr MsrBitmapLayout SVM_MSRPM = {0x800, 0, 2, 0x2000};

constexpr u32 MSR_BITMAP_RANGE = 0x2000;
constexpr u32 MSR_BITMAP_HIGH_BASE = 0xC0000000;

// Lets the guest read and write the MSR without an exit; an MSR outside
// both ranges always exits.
inline void MsrBitmapPassThrough(const MsrBitmapLayout& layout, u8* map, u32 msr)
{
    u32 range;
    if (msr < MSR_BITMAP_RANGE)
        range = 0;
    else if (msr - MSR_BITMAP_HIGH_BASE < MSR_BITMAP_RANGE)
        range = layout.uHighOffset;
    else
        return;
    const u32 read = range * 8 + (msr & (MSR_BITMAP_RANGE - 1)) * layout.uBitsPerMsr;
    // Of two bits per MSR the write bit is the second.
    const u32 write = read + layout.uWriteOffset * 8 + layout.uBitsPerMsr - 1;
    map[read / 8] &= (u8)~(1u << (read % 8));
    map[write / 8] &= (u8)~(1u << (write % 8));
}

} // namespace Mon
