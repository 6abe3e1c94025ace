// The translator's words in each VCPU's MON_STATE_SHARE record, at the
// places the stub bodies and the frames window expect them: the current
// translation mode's handle (0x0C), the exit reference a stub body leaves
// for the monitor (0x11C8) and the bitmap of cache pages lent to the guest
// (0x11E8, one bit a page).
#pragma once

#include "MonTypes.h"
#include "Core/MonStateShare.h"
#include "Re/ReShareOffsets.h"

namespace Mon {

constexpr u32 RE_SHARE_MODE_HANDLE = 0x0C;
constexpr u32 RE_SHARE_EXIT_REF = RE_GS_EXIT_REF;
constexpr u32 RE_SHARE_LENT_PAGES = 0x11E8;
constexpr u32 RE_SHARE_LENT_BYTES = 0x80;
static_assert(__builtin_offsetof(MON_STATE_SHARE, _rsv00C) == RE_SHARE_MODE_HANDLE, "mode handle word");
static_assert(__builtin_offsetof(MON_STATE_SHARE, _rsv1178) <= RE_SHARE_EXIT_REF &&
                  RE_SHARE_EXIT_REF + 8 <= __builtin_offsetof(MON_STATE_SHARE, uTpr),
              "exit reference in reserved bytes");
static_assert(__builtin_offsetof(MON_STATE_SHARE, _rsv11E8) == RE_SHARE_LENT_PAGES &&
                  sizeof(MON_STATE_SHARE::_rsv11E8) == RE_SHARE_LENT_BYTES,
              "lent-page bitmap");

inline void ReShareSetWord(u32 vcpu, u32 offset, u32 value)
{
    __builtin_memcpy(reinterpret_cast<u8*>(&MonStateShare[vcpu]) + offset, &value, sizeof value);
}
inline u32 ReShareWord(u32 vcpu, u32 offset)
{
    u32 v;
    __builtin_memcpy(&v, reinterpret_cast<const u8*>(&MonStateShare[vcpu]) + offset, sizeof v);
    return v;
}

inline u32& ReShareModeHandle(u32 vcpu) { return MonStateShare[vcpu]._rsv00C; }
inline u8* ReShareLentPages(u32 vcpu) { return MonStateShare[vcpu]._rsv11E8; }
inline u64 ReShareExitRef(u32 vcpu)
{
    u64 v;
    __builtin_memcpy(&v, reinterpret_cast<const u8*>(&MonStateShare[vcpu]) + RE_SHARE_EXIT_REF, sizeof v);
    return v;
}
inline void ReShareSetExitRef(u32 vcpu, u64 value)
{
    __builtin_memcpy(reinterpret_cast<u8*>(&MonStateShare[vcpu]) + RE_SHARE_EXIT_REF, &value, sizeof value);
}

} // namespace Mon
