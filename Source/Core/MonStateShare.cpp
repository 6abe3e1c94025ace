#include "Core/MonStateShare.h"

MON_EXPORT MON_ALIGNED(4096) Mon::MON_STATE_SHARE MonStateShare[Mon::MAX_VCPUS] = {};
MON_EXPORT const Mon::u64 sizeof_MON_STATE_SHARE = sizeof(Mon::MON_STATE_SHARE);
MON_EXPORT const Mon::u64 offset_MON_STATE_SHARE_DbgCtx = __builtin_offsetof(Mon::MON_STATE_SHARE, DbgCtx);
