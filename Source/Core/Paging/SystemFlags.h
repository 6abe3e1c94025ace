// The configuration store: the settings text of the open request, and the
// getters every subsystem reads its keys with.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 SYSTEM_FLAGS_TEXT_SIZE = 1280;
// Bytes of the host's text that are kept: index 0 holds a separator and the
// last byte is always 0.
constexpr u32 SYSTEM_FLAGS_MAX_HOST_TEXT = SYSTEM_FLAGS_TEXT_SIZE - 2;

struct SystemFlagsStore {
    u32 present;                       // 1 once a text has been stored
    u32 length;                        // meaningful bytes of text, separator at 0 included
    char text[SYSTEM_FLAGS_TEXT_SIZE]; // normalised key=value records, one per line
};

// The store the open fills and the getters read.
extern SystemFlagsStore g_SystemFlags;

// NUL, line feed, carriage return, ',', ';' and '|' end a record.
bool SystemFlagIsSeparator(char c);
void SystemFlagsSet(const char* text, u32 length);
void SystemFlagsSetFrom(SystemFlagsStore* store, const char* text, u32 length);
u32 SystemFlagGetU32(const char* key, u32 def);
u64 SystemFlagGetU64(const char* key, u64 def);
// The value is terminated in place inside the store: start-up use only.
const char* SystemFlagGetString(const char* key, const char* def);
u32 SystemFlagGetU32From(const SystemFlagsStore* store, const char* key, u32 def);
u64 SystemFlagGetU64From(const SystemFlagsStore* store, const char* key, u64 def);
const char* SystemFlagGetStringFrom(SystemFlagsStore* store, const char* key, const char* def);
bool SystemFlagsPresent();
bool SystemFlagsPresentFrom(const SystemFlagsStore* store);

// The monitor's scanner. Conversions: %u %x (u32*), %llu %llx %I64u %I64x
// (u64*), and %Ns / %NS (char*, at most N characters and a NUL). A string
// conversion without a width ends the scan. Every other format character
// skips one input character unchecked. Returns the number of conversions.
int sscanf(const char* input, const char* fmt, ...);

} // namespace Mon
