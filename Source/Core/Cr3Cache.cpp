// Least form until the CR3 cache: it is never available, so no record
// exists and VT-x entries carry no CR3-target values.
#include "Core/Cr3Cache.h"
#include "Core/Diag.h"

#define MON_SOURCE_FILE "Core\\Cr3Cache"

namespace Mon {

u32 Cr3CacheInit(u32) { return 0; }
u32 Cr3CacheEntries() { return 0; }
Cr3CacheRecord* Cr3CacheRecordOf(u32) { return nullptr; }
u64 Cr3CacheGetGuestCr3(u32, u64) { MON_ABORT("PANIC@39.4"); }

} // namespace Mon
