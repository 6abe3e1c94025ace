// Memory routines: 4-byte moves, then the remaining 0 to 3 bytes. The image
// routes the compiler's own memcpy/memset/memmove/memcmp calls here, so
// nothing in this file may turn back into one of those calls.
#include "Std/Runtime.h"

namespace Mon {

namespace {

typedef u32 UnalignedU32 __attribute__((aligned(1), may_alias));

inline void CopyForward(u8* d, const u8* s, size_t n)
{
    for (; n >= 4; n -= 4, d += 4, s += 4)
        *(UnalignedU32*)d = *(const UnalignedU32*)s;
    for (; n; n--)
        *d++ = *s++;
}

} // namespace

void* memset(void* d, int c, size_t n)
{
    u8* p = (u8*)d;
    u32 pattern = (u8)c * 0x01010101u;
    for (; n >= 4; n -= 4, p += 4)
        *(UnalignedU32*)p = pattern;
    for (; n; n--)
        *p++ = (u8)c;
    return d;
}

void* memcpy(void* d, const void* s, size_t n)
{
    CopyForward((u8*)d, (const u8*)s, n);
    return d;
}

// Each 4-byte unit is read whole before it is written, so copying forwards is
// safe when the source lies above the destination, and backwards otherwise.
void* memmove(void* d, const void* s, size_t n)
{
    u8* p = (u8*)d;
    const u8* q = (const u8*)s;
    if (q >= p) {
        CopyForward(p, q, n);
        return d;
    }
    p += n;
    q += n;
    for (; n >= 4; n -= 4) {
        p -= 4;
        q -= 4;
        *(UnalignedU32*)p = *(const UnalignedU32*)q;
    }
    for (; n; n--)
        *--p = *--q;
    return d;
}

int memcmp(const void* a, const void* b, size_t n)
{
    const u8* p = (const u8*)a;
    const u8* q = (const u8*)b;
    for (; n >= 4 && *(const UnalignedU32*)p == *(const UnalignedU32*)q; n -= 4, p += 4, q += 4)
        ;
    for (; n; n--, p++, q++)
        if (*p != *q)
            return (i8)(*p - *q);
    return 0;
}

void* memchr(const void* s, int c, size_t n)
{
    const u8* p = (const u8*)s;
    for (; n; n--, p++)
        if (*p == (u8)c)
            return (void*)p;
    return nullptr;
}

} // namespace Mon
