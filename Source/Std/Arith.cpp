// Division without the processor's divide, and the TSC-based random number.
// The 128-bit routines are in Arith.S.
#include "Std/Runtime.h"
#include "Hw.h"

namespace Mon {

u64 UDiv64(u64 a, u64 b)
{
    if (!b)
        return 0;
    u64 quotient = 0;
    u64 rem = 0;
    for (int bit = 63; bit >= 0; bit--) {
        // rem < b before the shift; the bit shifted out still counts.
        u64 carry = rem >> 63;
        rem = (rem << 1) | ((a >> bit) & 1);
        if (carry || rem >= b) {
            rem -= b;
            quotient |= 1ull << bit;
        }
    }
    return quotient;
}

i64 SDiv64(i64 a, i64 b)
{
    u64 ua = a < 0 ? 0 - (u64)a : (u64)a;
    u64 ub = b < 0 ? 0 - (u64)b : (u64)b;
    u64 q = UDiv64(ua, ub);
    return (i64)((a < 0) != (b < 0) ? 0 - q : q);
}

u32 rand(u32 n)
{
    return (u32)HwReadTsc() % (n ? n : 1);
}

u32 ReturnZero()
{
    return 0;
}

} // namespace Mon
