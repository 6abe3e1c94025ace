// Base types of the monitor. Only the compiler's freestanding headers are
// available here: the monitor links no run-time library in either build.
#pragma once

#include <stdint.h>
#include <stddef.h>
#include <stdarg.h>

namespace Mon {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i8 = int8_t;
using i16 = int16_t;
using i32 = int32_t;
using i64 = int64_t;
using uptr = uintptr_t;

constexpr u32 MAX_VCPUS = 32;
constexpr u32 PAGE_SIZE = 4096;
constexpr u32 PAGE_SHIFT = 12;
constexpr u32 GUEST_BREAKPOINTS = 4;   // DR0-DR3

} // namespace Mon

// Exported symbols of the image (and of the hosted library, where the host
// program reaches them the same way).
#define MON_EXPORT extern "C" __attribute__((visibility("default")))

#define MON_NORETURN [[noreturn]]
#define MON_PACKED __attribute__((packed))
#define MON_ALIGNED(n) __attribute__((aligned(n)))
#define MON_LIKELY(x) __builtin_expect(!!(x), 1)
#define MON_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define MON_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define MON_STRINGIFY2(x) #x
#define MON_STRINGIFY(x) MON_STRINGIFY2(x)

// Checks a host-shared layout against its format at compile time.
#define MON_CHECK_OFFSET(type, field, off) \
    static_assert(__builtin_offsetof(type, field) == (off), #type "." #field " is at the wrong offset")
#define MON_CHECK_SIZE(type, size) static_assert(sizeof(type) == (size), #type " has the wrong size")
