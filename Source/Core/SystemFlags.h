// The configuration store: the settings text of the open request, and the
// getters every subsystem reads its keys with.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 SYSTEM_FLAGS_TEXT_SIZE = 1280;

struct SystemFlagsStore {
    u32 present;
    u32 length;
    char text[SYSTEM_FLAGS_TEXT_SIZE];
};

void SystemFlagsSet(const char* text, u32 length);
void SystemFlagsSetFrom(SystemFlagsStore* store, const char* text, u32 length);
u32 SystemFlagGetU32(const char* key, u32 def);
u64 SystemFlagGetU64(const char* key, u64 def);
const char* SystemFlagGetString(const char* key, const char* def);
u32 SystemFlagGetU32From(SystemFlagsStore* store, const char* key, u32 def);
u64 SystemFlagGetU64From(SystemFlagsStore* store, const char* key, u64 def);
const char* SystemFlagGetStringFrom(SystemFlagsStore* store, const char* key, const char* def);
bool SystemFlagsPresent();
bool SystemFlagsPresentFrom(const SystemFlagsStore* store);

// The monitor's scanner.
int sscanf(const char* input, const char* fmt, ...);

} // namespace Mon
