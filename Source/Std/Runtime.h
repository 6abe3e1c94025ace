// The monitor's own runtime: formatter, string and memory routines, heap
// sort, compare-exchange by size and 128-bit arithmetic. The monitor links no
// library, so these are the only such routines it has. They live in
// namespace Mon, so the hosted build never confuses them with the C library.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Formatting. Results: characters written without the NUL, or -1 when the
// buffer is too small (what fitted stays, unterminated) or an argument is null.
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int snprintf_advance(char** pBuf, size_t* pRemaining, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Strings (8-bit characters; comparisons return 0 for equal).
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t n);
char* strcpy(char* d, const char* s);
char* strncpy(char* d, const char* s, size_t n);
char* strcat(char* d, const char* s);
char* strncat(char* d, const char* s, size_t n);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
int strnicmp(const char* a, const char* b, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
size_t strspn(const char* s, const char* set);
char* strpbrk(const char* s, const char* set);
char* strtok(char* s, const char* set);
char* strstr(const char* text, const char* pattern);

// Memory.
void* memset(void* d, int c, size_t n);
void* memcpy(void* d, const void* s, size_t n);
void* memmove(void* d, const void* s, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
// REPE SCASB: address just past the first byte that differs from value when
// bytes remain after it, else null.
void* MemSkipByte(const void* s, u8 value, u64 n);

// Sorting: ascending; cmp > 0 means the first argument is the greater.
void HeapSortPtrs(void** items, u32 count, int (*cmp)(const void* a, const void* b));

// One locked compare-exchange of 1, 2, 4, 8 or 16 bytes; 1 when exchanged.
u32 AtomicCmpXchgBySize(void* addr, const void* newValue, u32 size, const void* expected);

// 128-bit arithmetic on the processor's wide multiply and divide; callers
// keep the quotients below 2^64 and the divisors non-zero.
u64 MulHigh64(u64 a, u64 b);
u64 MulDiv64(u64 a, u64 b, u64 c);
u64 Div128By64(u64 low, u64 high, u64 divisor);
u64 UDiv64(u64 a, u64 b);
i64 SDiv64(i64 a, i64 b);

u32 rand(u32 n);

} // namespace Mon
