// A lock-free byte ring shared with the host: any number of monitor writers,
// one reader (usually the host). The header is a host-shared format.
#pragma once

#include "Core/HostLink/ByteRingState.h"

namespace Mon {

// Size rounded down to a power of two; returns the size used.
u32 ByteRingInit(ByteRing* ring, u32 size);
// All of data, or nothing (0) when it does not fit.
u32 ByteRingWrite(ByteRing* ring, const void* data, u32 length);
// Up to length committed bytes; returns the count read.
u32 ByteRingRead(ByteRing* ring, void* out, u32 length);
// Points *data at the next unread byte; returns the committed bytes that
// follow it without wrapping. Consumes nothing.
u32 ByteRingPeek(ByteRing* ring, u8** data);
// Whether positions from outside (a state image) fit the ring's size: the
// read position within the position range, the committed one at most the
// size ahead of it, no writer in progress.
bool ByteRingPositionsValid(const ByteRing* ring);
// The header bytes that hold the positions (the masks and size follow).
constexpr u32 BYTE_RING_POSITION_BYTES = 16;

} // namespace Mon
