#include "Core/HostLink/ByteRing.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"

namespace Mon {

namespace {

u64 ReserveWord(u32 position, u32 writers) { return ((u64)writers << 32) | position; }
u32 ReservePosition(u64 word) { return (u32)word; }
u32 ReserveWriters(u64 word) { return (u32)(word >> 32); }

u32 RoundDownToPowerOfTwo(u32 v) { return v ? 1u << (31 - __builtin_clz(v)) : 0; }

// Bytes from data index start to the end of the data area, at most length;
// the rest of a copy continues at the beginning of the area.
u32 FirstPiece(const ByteRing* ring, u32 start, u32 length)
{
    u32 toEnd = ring->uSize - start;
    return length < toEnd ? length : toEnd;
}

void CopyIntoRing(ByteRing* ring, u32 start, const u8* src, u32 length)
{
    u32 first = FirstPiece(ring, start, length);
    memcpy(ByteRingData(ring) + start, src, first);
    memcpy(ByteRingData(ring), src + first, length - first);
}

void CopyOutOfRing(ByteRing* ring, u32 start, u8* dst, u32 length)
{
    u32 first = FirstPiece(ring, start, length);
    memcpy(dst, ByteRingData(ring) + start, first);
    memcpy(dst + first, ByteRingData(ring), length - first);
}

} // namespace

u32 ByteRingInit(ByteRing* ring, u32 size)
{
    size = RoundDownToPowerOfTwo(size);
    ring->uSize = size;
    ring->uIndexMask = size ? size - 1 : 0;
    ring->uPosMask = size ? 2 * size - 1 : 0;
    ring->uReserve = 0;
    ring->uReadPos = 0;
    ring->uCommittedPos = 0;
    return size;
}

bool ByteRingPositionsValid(const ByteRing* ring)
{
    const u32 read = ring->uReadPos, committed = ring->uCommittedPos;
    const u64 reserve = ring->uReserve;
    return !(read & ~ring->uPosMask) && ((committed - read) & ring->uPosMask) <= ring->uSize && reserve == committed;
}

u32 ByteRingWrite(ByteRing* ring, const void* data, u32 length)
{
    // Reserve: claim [r, r + length) and count this writer in progress.
    u64 word = AtomicRead64(&ring->uReserve);
    u32 r;
    for (;;) {
        r = ReservePosition(word);
        u32 free = ring->uSize - ((r - AtomicRead32(&ring->uReadPos)) & ring->uPosMask);
        if (free < length)
            return 0;
        u64 seen = AtomicCmpXchg64(&ring->uReserve, word, ReserveWord(r + length, ReserveWriters(word) + 1));
        if (seen == word)
            break;
        word = seen;
    }

    CopyIntoRing(ring, r & ring->uIndexMask, static_cast<const u8*>(data), length);

    // Publish: the last writer out commits everything reserved so far. It
    // stores the position before leaving the count, so no later writer can
    // commit past it and then be overtaken by this older, smaller value.
    word = AtomicRead64(&ring->uReserve);
    for (;;) {
        u32 writers = ReserveWriters(word) - 1;
        if (writers == 0)
            AtomicWrite32(&ring->uCommittedPos, ReservePosition(word));
        u64 seen = AtomicCmpXchg64(&ring->uReserve, word, ReserveWord(ReservePosition(word), writers));
        if (seen == word)
            break;
        word = seen;
    }
    return length;
}

u32 ByteRingRead(ByteRing* ring, void* out, u32 length)
{
    u32 read = ring->uReadPos;
    u32 available = (AtomicRead32(&ring->uCommittedPos) - read) & ring->uPosMask;
    LoadFence();
    u32 n = available < length ? available : length;
    CopyOutOfRing(ring, read & ring->uIndexMask, static_cast<u8*>(out), n);
    StoreFence();
    AtomicWrite32(&ring->uReadPos, (read + n) & ring->uPosMask);
    return n;
}

u32 ByteRingPeek(ByteRing* ring, u8** data)
{
    u32 read = ring->uReadPos;
    u32 available = (AtomicRead32(&ring->uCommittedPos) - read) & ring->uPosMask;
    LoadFence();
    u32 start = read & ring->uIndexMask;
    *data = ByteRingData(ring) + start;
    return FirstPiece(ring, start, available);
}

} // namespace Mon
