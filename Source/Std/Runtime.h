// The monitor's own runtime: formatter, string and memory routines, heap
// sort, compare-exchange by size and 128-bit arithmetic. The monitor links no
// library, so these are the only such routines it has. They live in
// namespace Mon, so the hosted build never confuses them with the C library.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The low width bytes of a value, as a mask; and a value of width bytes
// sign-extended to 64 bits.
inline u64 WidthMask(u32 width) { return width == 8 ? ~0ull : (1ull << (width * 8)) - 1; }
inline u64 SignExtend(u64 value, u32 width)
{
    const u32 shift = 64 - width * 8;
    return (u64)((i64)(value << shift) >> shift);
}

// Formatting. Results: characters written without the NUL, or -1 when the
// buffer is too small (what fitted stays, unterminated) or an argument is null.
// Beyond printf: %I64x/%I64u and a lone %I read 64 bits, %l reads 32, %p is
// always 16 hexadecimal digits and %#p adds "0x".
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int (snprintf)(char* buf, size_t size, const char* fmt, ...);
// Formats at *pBuf; on success moves *pBuf to the NUL and lowers *pRemaining.
int (snprintf_advance)(char** pBuf, size_t* pRemaining, const char* fmt, ...);

// Strings (8-bit characters; comparisons return 0 for equal).
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t n);
char* strcpy(char* d, const char* s);
// Stops after the NUL; the rest of d is left as it was.
char* strncpy(char* d, const char* s, size_t n);
char* strcat(char* d, const char* s);
// Appends at most n characters and a NUL; n = 0 writes nothing.
char* strncat(char* d, const char* s, size_t n);
// strcmp, strncmp and memcmp return the first difference as a signed 8-bit
// value; strnicmp returns it as an int.
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
int strnicmp(const char* a, const char* b, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
size_t strspn(const char* s, const char* set);
char* strpbrk(const char* s, const char* set);
// Keeps one position for the whole monitor: not re-entrant.
char* strtok(char* s, const char* set);
char* strstr(const char* text, const char* pattern);

// Memory.
void* memset(void* d, int c, size_t n);
void* memcpy(void* d, const void* s, size_t n);

// An operand-sized copy as one move: the runtime's memcpy copies through a
// call in 4-byte units.
inline void CopyOperand(u8* dst, const u8* src, u32 length)
{
    switch (length) {
    case 1: __builtin_memcpy(dst, src, 1); return;
    case 2: __builtin_memcpy(dst, src, 2); return;
    case 4: __builtin_memcpy(dst, src, 4); return;
    case 8: __builtin_memcpy(dst, src, 8); return;
    default: memcpy(dst, src, length); return;
    }
}
void* memmove(void* d, const void* s, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
// REPE SCASB over n bytes (n taken as 32 bits): the address just past the
// first byte that differs from value when bytes remain after it, else null.
// Preserves RFLAGS.
extern "C" void* MemSkipByte(const void* s, u8 value, u64 n);

// Sorting: ascending; cmp > 0 means the first argument is the greater.
void HeapSortPtrs(void** items, u32 count, int (*cmp)(const void* a, const void* b));

// One locked compare-exchange of 1, 2, 4, 8 or 16 bytes (16 needs 16-byte
// alignment); 1 when exchanged, 0 otherwise or for any other size. The
// expected value is never updated.
extern "C" u32 AtomicCmpXchgBySize(void* addr, const void* newValue, u32 size, const void* expected);

// 128-bit arithmetic on the processor's wide multiply and divide; callers
// keep the quotients below 2^64 and the divisors non-zero (else #DE).
extern "C" u64 MulHigh64(u64 a, u64 b);
extern "C" u64 MulDiv64(u64 a, u64 b, u64 c);
extern "C" u64 Div128By64(u64 low, u64 high, u64 divisor);
// Division by shift and subtract; a zero divisor gives 0.
u64 UDiv64(u64 a, u64 b);
i64 SDiv64(i64 a, i64 b);

// The low 32 bits of the TSC modulo n (n = 0 counts as 1).
u32 rand(u32 n);
u32 ReturnZero();

} // namespace Mon

// Formats are string literals, always: a literal is all "" can be pasted to.
// No guest- or host-supplied text ever reaches a formatter as its format.
#define snprintf(buf, size, fmt, ...) snprintf(buf, size, "" fmt, ##__VA_ARGS__)
#define snprintf_advance(pbuf, prem, fmt, ...) snprintf_advance(pbuf, prem, "" fmt, ##__VA_ARGS__)
