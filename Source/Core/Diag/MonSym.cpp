#include "Core/Diag/MonSym.h"

#include "Core/HostLink/AppCall.h"
#include "Core/Diag/Backtrace.h"
#include "Diag.h"
#include "Core/MonLinSpace.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\MonSym"

namespace Mon {

// The empty default; the image's second link brings the filled one. Not
// const, so that no read of it is folded into the default's zeros.
extern "C" {
__attribute__((weak, visibility("hidden"))) MonSymTable g_MonSymTable = {0, 0, 0, 0};
}

extern "C" __attribute__((noinline, used, visibility("hidden"))) void MonSymAnchor() {}

namespace {

// Addresses below the first symbol: name offset 0 of the string table.
const MonSymEntry g_DefaultEntry = {0, 0};

const MonSymEntry* Entries(const MonSymTable* t)
{
    return (const MonSymEntry*)((const u8*)t + t->uSymTableOffset);
}
const char* Strings(const MonSymTable* t) { return (const char*)t + t->uStrTableOffset; }

// A host that does not serve the request leaves the request's bytes.
bool Printable(const char* s)
{
    for (; *s; s++)
        if ((u8)*s < 0x20 || (u8)*s > 0x7E)
            return false;
    return true;
}

u64 ImageBase(const MonSymTable* t)
{
    return t->uSymCount ? (u64)(uptr)&MonSymAnchor - t->uAnchorOffset : MonBase();
}

} // namespace

const MonSymEntry* MonSymFind(const MonSymTable* t, u64 offset)
{
    const MonSymEntry* e = Entries(t);
    if (offset < e[0].uAddress)
        return &g_DefaultEntry;
    u32 lo = 0, hi = t->uSymCount - 1;
    if (offset >= e[hi].uAddress)
        return &e[hi];
    while (lo + 1 < hi) {
        u32 mid = (lo + hi) / 2;
        if (offset < e[mid].uAddress)
            hi = mid;
        else
            lo = mid;
    }
    return &e[lo];
}

const char* MonSymFormat(const MonSymTable* t, u64 base, u64 address, char* buf, u32 size, bool nameOnly)
{
    if (size < 8 && nameOnly)
        MON_ABORT("GetOnlyMonSymByAddr(0x%zx, %u): Too small buffer for request", (size_t)address, size);
    if (size < 8)
        MON_ABORT("GetMonSymByAddr(0x%zx, %u): Too small buffer for request", (size_t)address, size);
    const u64 offset = address - base;
    if (t->uSymCount) {
        const MonSymEntry* e = MonSymFind(t, offset);
        const char* name = Strings(t) + e->uNameOffset;
        if (nameOnly)
            snprintf(buf, size, "%s", name);
        else
            snprintf(buf, size, "%s+%#zx", name, (size_t)(offset - e->uAddress));
        buf[size - 1] = 0;
        return buf;
    }
    buf[0] = 0;
    // Monitor code is what the unwind table covers: in the image and in a
    // hosted program alike, where the code lies outside the monitor's
    // linear area (the host then names it from the offset it is given).
    const bool inImage = offset < (u64)MonLayout.uImagePages * PAGE_SIZE || MonCodeAddress(address);
    // No request after one that was refused: the host is not asked again.
    const bool ask = !AppRequestRefused();
    if (nameOnly) {
        if (!inImage)
            return buf;
        if (size - 1 < 8)
            MON_ABORT("GetMonSym(0x%zx, %u): Too small buffer for request", (size_t)address, size - 1);
        if (!ask)
            return buf;
        memcpy(buf + 1, &offset, 8);
        SendApiRequest(API_GET_MON_SYM, buf + 1, 8, size - 1);
        buf[size - 1] = 0;
        if (!buf[1] || !Printable(buf + 1)) {
            buf[0] = 0;
            return buf;
        }
        buf[0] = '_';
        for (char* p = buf + 1; *p; p++) {
            if (*p == '+') {
                *p = 0;
                break;
            }
        }
        return buf;
    }
    if (inImage && ask) {
        memcpy(buf, &offset, 8);
        SendApiRequest(API_GET_MON_SYM, buf, 8, size);
        buf[size - 1] = 0;
    }
    if (!inImage || !buf[0] || !Printable(buf))
        snprintf(buf, size, "0x%p", (void*)(uptr)address);
    return buf;
}

const char* GetMonSymByAddr(u64 address, char* buf, u32 size)
{
    return MonSymFormat(&g_MonSymTable, ImageBase(&g_MonSymTable), address, buf, size, false);
}

const char* GetOnlyMonSymByAddr(u64 address, char* buf, u32 size)
{
    return MonSymFormat(&g_MonSymTable, ImageBase(&g_MonSymTable), address, buf, size, true);
}

} // namespace Mon
