// The state image: a tree of tagged 16-byte headers mirroring the
// descriptor tree, one area per table, data after each area's headers.
// Offsets are absolute from the start of the buffer; integers little-endian.
#pragma once

#include "MonTypes.h"

namespace Mon {

enum SareFileType : u32 {
    FIEmpty = 0,
    TypeFile = 0x8a9ffffe,
    TypeSubSys = 0x8a9ffffa,
    TypeOpenTagSubSys = 0x8a9ffffd,
    TypeCloseTagSubSys = 0x8a9ffffb,
    TypeVar = 0x8a9ffffc,
};

struct SareFileItemHdr {
    i32 iID;          // position in the table, or element index; low 24 bits count
    u32 FileType;
    u32 uLength;      // data length (unpadded), or a subsystem area's length
    u32 uOffs;        // data or area offset; on an open tag, its header table's length
};
MON_CHECK_SIZE(SareFileItemHdr, 16);

constexpr u32 SARE_HDR_SIZE = sizeof(SareFileItemHdr);
constexpr u32 SARE_ID_MASK = 0xFFFFFF;
// TypeFile at 0, the root's TypeSubSys at 16, 16 unwritten bytes.
constexpr u32 SARE_ROOT_HDR_OFFSET = 16;
constexpr u32 SARE_ROOT_AREA_OFFSET = 48;
constexpr u32 SARE_IMAGE_MIN = 64;
constexpr u32 SARE_BUFFER_MAX = 0x500000;
// Walk levels; each nested table takes two.
constexpr u32 SARE_MAX_LEVEL = 128;

constexpr u64 SareRound16(u64 n) { return (n + 15) & ~u64(15); }

} // namespace Mon
