// IDENTIFY (PACKET) DEVICE data as ATA lays it out, for every controller
// that answers it: 256 little-endian words; a string holds two characters a
// word, the first in the high byte; word 255 carries the signature A5h and
// the checksum of bytes 0-510.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 ATA_IDENTIFY_BYTES = 512;

// The byte that makes the buffer's bytes sum to 0 modulo 256.
inline u8 CalcChecksum8(const void* buffer, u32 length)
{
    const u8* p = static_cast<const u8*>(buffer);
    u8 sum = 0;
    for (u32 i = 0; i < length; i++)
        sum = (u8)(sum + p[i]);
    return (u8)-sum;
}

inline void AtaIdentifyWord(u8* id, u32 word, u32 value)
{
    id[2 * word] = (u8)value;
    id[2 * word + 1] = (u8)(value >> 8);
}

// `length` characters of `text` (already padded to it) from firstWord on.
inline void AtaIdentifyString(u8* id, u32 firstWord, const char* text, u32 length)
{
    for (u32 i = 0; i < length; i += 2)
        AtaIdentifyWord(id, firstWord + i / 2, (u32)(u8)text[i] << 8 | (u8)text[i + 1]);
}

inline void AtaIdentifySeal(u8* id)
{
    id[ATA_IDENTIFY_BYTES - 2] = 0xA5;
    id[ATA_IDENTIFY_BYTES - 1] = CalcChecksum8(id, ATA_IDENTIFY_BYTES - 1);
}

} // namespace Mon
