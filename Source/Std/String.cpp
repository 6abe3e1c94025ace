// String routines on 8-bit characters.
#include "Std/Runtime.h"

namespace Mon {

namespace {

// strtok's position: one for the whole monitor.
char* g_StrtokPos;

// Only A to Z change; bytes from 0x80 up compare as they are.
inline u8 FoldAscii(u8 c) { return c >= 'A' && c <= 'Z' ? (u8)(c + ('a' - 'A')) : c; }

} // namespace

size_t strlen(const char* s)
{
    const char* p = s;
    while (*p)
        p++;
    return (size_t)(p - s);
}

size_t strnlen(const char* s, size_t n)
{
    size_t len = 0;
    // The bound is tested first, so s[n] is never read and s needs no terminator within n bytes.
    while (len < n && s[len])
        len++;
    return len;
}

char* strcpy(char* d, const char* s)
{
    char* p = d;
    while ((*p++ = *s++))
        ;
    return d;
}

char* strncpy(char* d, const char* s, size_t n)
{
    char* p = d;
    // At most n bytes are written; if s has n or more characters, d gets no terminator.
    for (; n; n--)
        if (!(*p++ = *s++))
            break;
    return d;
}

char* strcat(char* d, const char* s)
{
    strcpy(d + strlen(d), s);
    return d;
}

char* strncat(char* d, const char* s, size_t n)
{
    if (!n)
        return d;
    char* p = d + strlen(d);
    // The terminator comes on top of the n characters, so d needs room for strlen(d) + n + 1
    // bytes.
    for (; n && *s; n--)
        *p++ = *s++;
    *p = 0;
    return d;
}

int strcmp(const char* a, const char* b)
{
    const u8* p = (const u8*)a;
    const u8* q = (const u8*)b;
    while (*p && *p == *q) {
        p++;
        q++;
    }
    return (i8)(*p - *q);
}

int strncmp(const char* a, const char* b, size_t n)
{
    const u8* p = (const u8*)a;
    const u8* q = (const u8*)b;
    for (; n; n--, p++, q++) {
        if (*p != *q)
            return (i8)(*p - *q);
        if (!*p)
            break;
    }
    return 0;
}

int strnicmp(const char* a, const char* b, size_t n)
{
    const u8* p = (const u8*)a;
    const u8* q = (const u8*)b;
    for (; n; n--) {
        u8 x = FoldAscii(*p++);
        u8 y = FoldAscii(*q++);
        if (x != y)
            return (int)x - (int)y;
        if (!x)
            break;
    }
    return 0;
}

char* strchr(const char* s, int c)
{
    for (;; s++) {
        // Comparing before the end test lets a search for 0 find the terminator itself.
        if (*s == (char)c)
            return (char*)s;
        if (!*s)
            return nullptr;
    }
}

char* strrchr(const char* s, int c)
{
    const char* last = nullptr;
    for (;; s++) {
        if (*s == (char)c)
            last = s;
        if (!*s)
            return (char*)last;
    }
}

size_t strspn(const char* s, const char* set)
{
    size_t n = 0;
    // The test of s[n] must stay: strchr finds 0 in any set, so the scan would otherwise run past
    // the end of s.
    while (s[n] && strchr(set, s[n]))
        n++;
    return n;
}

char* strpbrk(const char* s, const char* set)
{
    for (; *s; s++)
        if (strchr(set, *s))
            return (char*)s;
    return nullptr;
}

char* strtok(char* s, const char* set)
{
    if (!s)
        s = g_StrtokPos;
    if (!s)
        return nullptr;
    // Skipping leading separators means no empty tokens: "a,,b" split at "," gives "a", then "b".
    s += strspn(s, set);
    if (!*s) {
        g_StrtokPos = nullptr;
        return nullptr;
    }
    char* end = strpbrk(s, set);
    // The separator is overwritten in the caller's string, which must be writable. A token that
    // reaches the end leaves end null, so the next call with a null s returns null.
    if (end)
        *end++ = 0;
    g_StrtokPos = end;
    return s;
}

char* strstr(const char* text, const char* pattern)
{
    // The loop below would miss an empty pattern in an empty text.
    if (!*pattern)
        return (char*)text;
    for (; *text; text++) {
        size_t i = 0;
        // The terminator of a shorter text differs from the pattern's character, which stops the
        // scan in time.
        while (pattern[i] && text[i] == pattern[i])
            i++;
        if (!pattern[i])
            return (char*)text;
    }
    return nullptr;
}

} // namespace Mon
