// Provisional: every getter answers its default until the store is built.
#include "Core/SystemFlags.h"

namespace Mon {

// Keeps no settings: text given to the setters is dropped, each getter returns the caller's
// default unchanged, even a null string, and both presence tests answer false. The scanner reports
// 0 conversions and leaves its output arguments unwritten, so callers must check its result.
void SystemFlagsSet(const char*, u32) {}
void SystemFlagsSetFrom(SystemFlagsStore*, const char*, u32) {}
u32 SystemFlagGetU32(const char*, u32 def) { return def; }
u64 SystemFlagGetU64(const char*, u64 def) { return def; }
const char* SystemFlagGetString(const char*, const char* def) { return def; }
u32 SystemFlagGetU32From(SystemFlagsStore*, const char*, u32 def) { return def; }
u64 SystemFlagGetU64From(SystemFlagsStore*, const char*, u64 def) { return def; }
const char* SystemFlagGetStringFrom(SystemFlagsStore*, const char*, const char* def) { return def; }
bool SystemFlagsPresent() { return false; }
bool SystemFlagsPresentFrom(const SystemFlagsStore*) { return false; }
int sscanf(const char*, const char*, ...) { return 0; }

} // namespace Mon
