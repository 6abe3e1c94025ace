// The configuration store. The host's settings text is kept normalised: one
// key=value record per line, blanks outside quotes removed, a separator in
// front of the first record, so that a record always starts right after a
// separator. Getters scan it linearly; callers read their keys once.
#include "Core/Paging/SystemFlags.h"
#include "Diag.h"

#include "Std/Runtime.h"

namespace Mon {

SystemFlagsStore g_SystemFlags;

bool SystemFlagIsSeparator(char c)
{
    return c == '\0' || c == '\n' || c == '\r' || c == ',' || c == ';' || c == '|';
}

void SystemFlagsSetFrom(SystemFlagsStore* store, const char* text, u32 length)
{
    u32 n = length < SYSTEM_FLAGS_MAX_HOST_TEXT ? length : SYSTEM_FLAGS_MAX_HOST_TEXT;
    char* t = store->text;

    memset(t, 0, SYSTEM_FLAGS_TEXT_SIZE);
    memcpy(t + 1, text, n);
    u32 end = n + 1;

    // One compacting pass: blanks outside quotes are dropped and the tail
    // they leave behind is zero, as if each had been cut out in place.
    bool inQuotes = false;
    u32 out = 0;
    for (u32 in = 0; in < end; in++) {
        char c = t[in];
        if (c == '"') {
            inQuotes = !inQuotes;
        } else if (!inQuotes) {
            if (c == ' ' || c == '\t')
                continue;
            if (SystemFlagIsSeparator(c))
                c = '\n';
        }
        t[out++] = c;
    }
    memset(t + out, 0, end - out);

    t[SYSTEM_FLAGS_TEXT_SIZE - 1] = 0;
    store->length = out;
    store->present = 1;
}

void SystemFlagsSet(const char* text, u32 length)
{
    SystemFlagsSetFrom(&g_SystemFlags, text, length);
}

bool SystemFlagsPresentFrom(const SystemFlagsStore* store)
{
    return store->present != 0;
}

bool SystemFlagsPresent()
{
    return SystemFlagsPresentFrom(&g_SystemFlags);
}

// Index of the value of the first record of key, or 0 when there is none
// (a value never starts at 0: index 0 is the leading separator).
static u32 SystemFlagFind(const SystemFlagsStore* store, const char* key)
{
    if (!store->present)
        return 0;

    const char* t = store->text;
    u32 length = store->length;
    u32 k = (u32)strlen(key);
    for (u32 i = 1; i < length && k <= length - i; i++) {
        if (!SystemFlagIsSeparator(t[i - 1]) || SystemFlagIsSeparator(t[i]))
            continue;
        if (strnicmp(t + i, key, k) == 0 && t[i + k] == '=')
            return i + k + 1;
    }
    return 0;
}

static bool SystemFlagHasHexPrefix(const char* value)
{
    return value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
}

u32 SystemFlagGetU32From(const SystemFlagsStore* store, const char* key, u32 def)
{
    u32 at = SystemFlagFind(store, key);
    if (!at)
        return def;

    // A value the scan never reaches keeps the default.
    const char* value = store->text + at;
    u32 v = def;
    sscanf(value, SystemFlagHasHexPrefix(value) ? "0x%x" : "%u", &v);
    OutputToLog(0, "SystemFlag '%s' = 0x%x (%u)", key, v, v);
    return v;
}

u64 SystemFlagGetU64From(const SystemFlagsStore* store, const char* key, u64 def)
{
    u32 at = SystemFlagFind(store, key);
    if (!at)
        return def;

    const char* value = store->text + at;
    u64 v = def;
    sscanf(value, SystemFlagHasHexPrefix(value) ? "0x%llx" : "%llu", &v);
    OutputToLog(0, "SystemFlag '%s' = 0x%llx (%llu)", key, (unsigned long long)v, (unsigned long long)v);
    return v;
}

const char* SystemFlagGetStringFrom(SystemFlagsStore* store, const char* key, const char* def)
{
    u32 at = SystemFlagFind(store, key);
    if (!at)
        return def;

    char* value = store->text + at;
    char* end;
    if (*value == '"') {
        value++;
        // The search also stops at a NUL: a value read before has its closing
        // quote replaced by one, and a second read must not run on and cut
        // the next quoted record.
        for (end = value; *end && *end != '"'; end++) {}
    } else {
        for (end = value; !SystemFlagIsSeparator(*end); end++) {}
    }
    *end = 0;

    OutputToLog(0, "SystemFlag '%s' = '%s'", key, value);
    return value;
}

u32 SystemFlagGetU32(const char* key, u32 def)
{
    return SystemFlagGetU32From(&g_SystemFlags, key, def);
}

u64 SystemFlagGetU64(const char* key, u64 def)
{
    return SystemFlagGetU64From(&g_SystemFlags, key, def);
}

const char* SystemFlagGetString(const char* key, const char* def)
{
    return SystemFlagGetStringFrom(&g_SystemFlags, key, def);
}

} // namespace Mon
