// Provisional monitor buffer registry: a small monitor-private table that
// stands in for the host-shared registry until that exists, and the least
// forms of the open's and close's registry steps.
#include "Core/MonitorBuffers.h"
#include "Core/Log.h"
#include "Core/MonitorState.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {

MonBufEntry g_MonBufEntries[64];
u32 g_MonBufCount;

MonBufEntry* MonBufLookup(u32 type, u32 index)
{
    for (u32 i = 0; i < g_MonBufCount; i++) {
        MonBufEntry* e = &g_MonBufEntries[i];
        if (e->uType == type && e->uIndex == index)
            return e;
    }
    return nullptr;
}

MonBufEntry* MonBufFindEntry(u32 type, u32 index)
{
    MonBufEntry* e = MonBufLookup(type, index);
    if (!e)
        OutputToLog(0, "Failed to get %u(%s), %x", type, MonBufTypeName(type), index);
    return e;
}

// At most 256 bytes, as every registry message prints an entry.
void MonBufEntryText(const MonBufEntry* e, char* text, size_t size)
{
    text[0] = 0;
    if (e && snprintf(text, size, "Buf(%u,%s,%u). sz(%u,%u), addr(%llx,%llx,%llx) desc=%llx flg=%x", e->uType,
                      MonBufTypeName(e->uType), e->uIndex, e->uSize, e->uReserve, (unsigned long long)e->uMonAddr,
                      (unsigned long long)e->uHostAppAddr, (unsigned long long)e->uHostKernelAddr,
                      (unsigned long long)e->uLockDesc, e->uFlags) < 0)
        text[size - 1] = 0;
}

} // namespace

i32 MonBufProvide(u32 type, u32 index, void* address, u32 size)
{
    MonBufEntry* e = MonBufLookup(type, index);
    if (!e) {
        if (g_MonBufCount == MON_ARRAY_SIZE(g_MonBufEntries))
            return -1;
        e = &g_MonBufEntries[g_MonBufCount++];
        e->uType = type;
        e->uIndex = (u16)index;
    }
    e->uMonAddr = (u64)(uptr)address;
    e->uSize = size;
    return 0;
}

i32 MonBufInit()
{
    auto* registry = reinterpret_cast<MonBufRegistry*>(MonState.Param.uMmShAddr);
    if (!registry || registry->uCapacity == 0) {
        OutputToLog(0, "Failed to init mmsh");
        return -1;
    }
    return 0;
}

// Nothing is declared yet, so nothing is laid out or locked.
u32 MonBufGetTotalVmmPageCount() { return 0; }
void MonBufUnlockAll() {}

const char* MonBufTypeName(u32 type)
{
    switch (type) {
    case MON_ABORT_BUFFER:
        return "MON_ABORT_BUFFER";
    case RING_LOG_BUFF_STATE:
        return "RING_LOG_BUFF_STATE";
    case ASYNC_MEMORY:
        return "ASYNC_MEMORY";
    case ASYNCDEV_SHAREDINFO_BUFFER:
        return "ASYNCDEV_SHAREDINFO_BUFFER";
    default:
        return "unknown memory type";
    }
}

void* MonBufGetAddr(u32 type, u32 index)
{
    MonBufEntry* e = MonBufLookup(type, index);
    if (e && e->uMonAddr)
        return (void*)(uptr)e->uMonAddr;
    char text[256];
    MonBufEntryText(e, text, sizeof text);
    OutputToLog(0, "GetAddr for unitialized buffer %s,%u {%s}", MonBufTypeName(type), index, text);
    return nullptr;
}

u32 MonBufGetSize(u32 type, u32 index)
{
    u32 size = 0;
    for (u32 i = 0; i < g_MonBufCount; i++)
        if (g_MonBufEntries[i].uType == type && g_MonBufEntries[i].uIndex == index)
            size += g_MonBufEntries[i].uSize;
    return size;
}

// Every provided buffer is already allocated; a buffer without an address
// has nobody to allocate it yet.
void* MonBufAllocRetry(u32 type, u32 index)
{
    MonBufEntry* e = MonBufFindEntry(type, index);
    return e && e->uMonAddr ? (void*)(uptr)e->uMonAddr : nullptr;
}

} // namespace Mon
