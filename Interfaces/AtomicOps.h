// Atomic operations on words shared between VCPUs and with the host.
// Every access first verifies its alignment: a misaligned or line-straddling
// word still works (the processor's locked operations allow it) but is
// reported, because it is slow and usually a layout mistake.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Logs the unaligned-access warning naming this header and its line.
void AtomicWarnUnaligned(const volatile void* p, u32 size, u32 line);

inline void AtomicCheckAlign(const volatile void* p, u32 size, u32 line)
{
    uptr a = (uptr)p;
    if (MON_UNLIKELY(a & (size - 1)))
        AtomicWarnUnaligned(p, size, line);
}

#define MON_ATOMIC_CHECK(p, sz) AtomicCheckAlign((p), (sz), __LINE__)

inline u32 AtomicRead32(const volatile u32* p) { MON_ATOMIC_CHECK(p, 4); return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
inline u64 AtomicRead64(const volatile u64* p) { MON_ATOMIC_CHECK(p, 8); return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
inline void AtomicWrite32(volatile u32* p, u32 v) { MON_ATOMIC_CHECK(p, 4); __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }
inline void AtomicWrite64(volatile u64* p, u64 v) { MON_ATOMIC_CHECK(p, 8); __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }

inline u32 AtomicXchg32(volatile u32* p, u32 v) { MON_ATOMIC_CHECK(p, 4); return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline u64 AtomicXchg64(volatile u64* p, u64 v) { MON_ATOMIC_CHECK(p, 8); return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }

// Compare-exchange: returns the value found; the exchange happened when it
// equals expected.
inline u32 AtomicCmpXchg32(volatile u32* p, u32 expected, u32 v)
{
    MON_ATOMIC_CHECK(p, 4);
    __atomic_compare_exchange_n(p, &expected, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}
inline u64 AtomicCmpXchg64(volatile u64* p, u64 expected, u64 v)
{
    MON_ATOMIC_CHECK(p, 8);
    __atomic_compare_exchange_n(p, &expected, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

// Add: returns the value before the addition.
inline u32 AtomicAdd32(volatile u32* p, u32 v) { MON_ATOMIC_CHECK(p, 4); return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline u64 AtomicAdd64(volatile u64* p, u64 v) { MON_ATOMIC_CHECK(p, 8); return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }

// OR and AND by compare-exchange loop, as the shared words are specified
// to be changed: return the value before the change.
template <typename T, typename Op>
inline T AtomicUpdateLoop(volatile T* p, Op op)
{
    MON_ATOMIC_CHECK(p, sizeof(T));
    T old = __atomic_load_n(p, __ATOMIC_SEQ_CST);
    while (!__atomic_compare_exchange_n(p, &old, op(old), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    return old;
}

inline u16 AtomicOr16(volatile u16* p, u16 v) { return AtomicUpdateLoop(p, [v](u16 x) { return (u16)(x | v); }); }
inline u16 AtomicAnd16(volatile u16* p, u16 v) { return AtomicUpdateLoop(p, [v](u16 x) { return (u16)(x & v); }); }
inline u32 AtomicOr32(volatile u32* p, u32 v) { return AtomicUpdateLoop(p, [v](u32 x) { return x | v; }); }
inline u32 AtomicAnd32(volatile u32* p, u32 v) { return AtomicUpdateLoop(p, [v](u32 x) { return x & v; }); }
inline u64 AtomicOr64(volatile u64* p, u64 v) { return AtomicUpdateLoop(p, [v](u64 x) { return x | v; }); }
inline u64 AtomicAnd64(volatile u64* p, u64 v) { return AtomicUpdateLoop(p, [v](u64 x) { return x & v; }); }

// Byte flags shared with the host: locked AND and OR, returning the byte
// before the change.
inline u8 AtomicRead8(const volatile u8* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
inline u8 AtomicAnd8(volatile u8* p, u8 v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline u8 AtomicOr8(volatile u8* p, u8 v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }

// Words that VCPUs share without a lock and where any recent value will do:
// statistics, levels, one-way flags. Each access is whole (no torn value,
// no lost increment) but orders nothing around it; on this processor the
// loads and stores are plain moves.
template <typename T> inline T AtomicReadRelaxed(const volatile T* p)
{
    MON_ATOMIC_CHECK(p, sizeof(T));
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <typename T> inline void AtomicWriteRelaxed(volatile T* p, T v)
{
    MON_ATOMIC_CHECK(p, sizeof(T));
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}
template <typename T> inline void AtomicIncRelaxed(volatile T* p)
{
    MON_ATOMIC_CHECK(p, sizeof(T));
    __atomic_fetch_add(p, (T)1, __ATOMIC_RELAXED);
}

inline void LoadFence() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
inline void StoreFence() { __atomic_thread_fence(__ATOMIC_RELEASE); }
inline void FullFence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

} // namespace Mon
