// Provisional runtime routines; the full runtime replaces this file.
#include "Std/Runtime.h"

namespace Mon {

void* memset(void* d, int c, size_t n) { u8* p = (u8*)d; while (n--) *p++ = (u8)c; return d; }
void* memcpy(void* d, const void* s, size_t n) { u8* p = (u8*)d; const u8* q = (const u8*)s; while (n--) *p++ = *q++; return d; }
void* memmove(void* d, const void* s, size_t n)
{
    u8* p = (u8*)d; const u8* q = (const u8*)s;
    // A destination above the source is filled from the top down, so overlapping bytes are read
    // before they are overwritten: moving 4 bytes from offset 0 to 2 writes offset 5 first.
    if (q < p) { while (n--) p[n] = q[n]; } else { while (n--) *p++ = *q++; }
    return d;
}
int memcmp(const void* a, const void* b, size_t n)
{
    const u8* p = (const u8*)a; const u8* q = (const u8*)b;
    for (; n; n--, p++, q++) if (*p != *q) return (i8)(*p - *q);
    return 0;
}
size_t strlen(const char* s) { size_t n = 0; while (s[n]) n++; return n; }
// Widening a first makes the product 128 bits wide; 2^63 times 4 is 2^65, which returns 2.
u64 MulHigh64(u64 a, u64 b) { return (u64)(((unsigned __int128)a * b) >> 64); }
u64 Div128By64(u64 low, u64 high, u64 d)
{
    // Long division by bits; provisional.
    unsigned __int128 n = ((unsigned __int128)high << 64) | low, q = 0, r = 0;
    // The remainder takes in one dividend bit per round, highest first. Only the quotient's low 64
    // bits are returned, so high must be below d.
    for (int i = 127; i >= 0; i--) {
        r = (r << 1) | ((n >> i) & 1);
        if (r >= d) { r -= d; q |= (unsigned __int128)1 << i; }
    }
    return (u64)q;
}
int vsnprintf(char* buf, size_t size, const char* fmt, va_list) { if (!size) return -1; size_t n = strlen(fmt); if (n >= size) return -1; memcpy(buf, fmt, n + 1); return (int)n; }

} // namespace Mon
