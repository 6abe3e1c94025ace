#include "Core/MonStateShare.h"

// The per-VCPU records and their format, exported for the host driver.
extern "C" {
__attribute__((visibility("default"))) MON_ALIGNED(4096) Mon::MON_STATE_SHARE MonStateShare[Mon::MAX_VCPUS];
// The same records under a name the image cannot give away to another
// definition, so that the SYSCALL gates reach them RIP-relative.
__attribute__((visibility("hidden"), alias("MonStateShare"))) extern Mon::MON_STATE_SHARE
    MonStateShareRecords[Mon::MAX_VCPUS];
__attribute__((visibility("default"))) extern const Mon::u64 sizeof_MON_STATE_SHARE = sizeof(Mon::MON_STATE_SHARE);
__attribute__((visibility("default"))) extern const Mon::u64 offset_MON_STATE_SHARE_DbgCtx =
    __builtin_offsetof(Mon::MON_STATE_SHARE, DbgCtx);
}
