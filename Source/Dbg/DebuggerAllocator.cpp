// The debugger's own allocator: fixed-size elements carved once out of the
// instance's arena, kept on last-in first-out lists.
#include "Dbg/Debugger.h"
#include "Diag.h"
#include "Std/Runtime.h"

// Hands out fixed-size blocks from lists built in advance, so that taking or returning one is a
// short list operation under the pool's spin lock. Setup empties the pool and then carves one list
// each for commands, events and pages out of the arena; later requests are matched to a list by
// exact size. A header in front of each payload records its list and pool, which is how a block
// finds its way back. Commands are taken from this pool and have their body cleared on creation.
#define MON_SOURCE_FILE "Dbg\\DebuggerAllocator"

namespace Mon {

namespace {

// Elements are carved 8-byte aligned so that headers are.
constexpr u32 ElemStride(u32 size) { return (size + 7) & ~7u; }

// The header sits directly before the payload, so this is valid only for pointers that
// DbgPoolAlloc returned.
DbgPoolElemHeader* HeaderOf(void* payload) { return reinterpret_cast<DbgPoolElemHeader*>(payload) - 1; }

} // namespace

void DbgPoolInit(DebuggerPool* pool, void* arena, u32 size)
{
    SpinLockInit(&pool->Lock, MON_LOCK_SITE_AT("&Pool->Lock", 15));
    pool->Arena = static_cast<u8*>(arena);
    pool->Remaining = (i32)size;
    pool->Used = 0;
    for (u32 i = 0; i < 4; i++) {
        ListInit(&pool->Lists[i]);
        pool->ElemSize[i] = 0;
    }
}

i32 DbgPoolNewElemList(DebuggerPool* pool, u32 payload, u32 count)
{
    SpinLockAcquire(&pool->Lock, MON_LOCK_SITE_AT("&Pool->Lock", 27));
    const u32 size = payload + sizeof(DbgPoolElemHeader);
    // The product is taken in 64 bits so that a large count cannot wrap and pass the test. With a
    // size of 20 the stride is 24, so 40 elements need 960 bytes.
    if ((u64)count * ElemStride(size) > (u64)(u32)pool->Remaining) {
        SpinLockRelease(&pool->Lock, MON_LOCK_SITE_AT("&Pool->Lock", 31));
        return 0;
    }
    u32 slot = 0;
    while (slot < 4 && pool->ElemSize[slot])
        slot++;
    if (slot == 4) {
        SpinLockRelease(&pool->Lock, MON_LOCK_SITE_AT("&Pool->Lock", 46));
        return 0;
    }
    // The unrounded size is kept because DbgPoolAlloc compares it with payload plus header, also
    // unrounded. A nonzero value marks the slot as taken.
    pool->ElemSize[slot] = size;
    for (u32 i = 0; i < count; i++) {
        auto* h = reinterpret_cast<DbgPoolElemHeader*>(pool->Arena + pool->Used);
        h->OwningList = &pool->Lists[slot];
        h->Pool = pool;
        h->Magic = DBG_POOL_MAGIC;
        ListInsertHead(&pool->Lists[slot], &h->Link);
        pool->Used += ElemStride(size);
        pool->Remaining -= (i32)ElemStride(size);
    }
    SpinLockRelease(&pool->Lock, MON_LOCK_SITE_AT("&Pool->Lock", 64));
    return 1;
}

void* DbgPoolAlloc(DebuggerPool* pool, u32 payload)
{
    if (payload == 0)
        return nullptr;
    SpinLockAcquire(&pool->Lock, MON_LOCK_SITE_AT("&Pool->Lock", 75));
    const u32 size = payload + sizeof(DbgPoolElemHeader);
    u32 slot = 0;
    // Only an exact match counts, so a small request is not served from a list of larger elements.
    // If two lists had equal sizes, the second would never be reached.
    while (slot < 4 && pool->ElemSize[slot] != size)
        slot++;
    if (slot == 4) {
        SpinLockRelease(&pool->Lock, MON_LOCK_SITE_AT("&Pool->Lock", 87));
        return nullptr;
    }
    void* result = nullptr;
    ListLink* head = &pool->Lists[slot];
    if (!ListIsEmpty(head)) {
        ListLink* link = head->pNext;
        ListRemove(link);
        // The link points to itself while the block is out, so it keeps no pointers into the list.
        link->pNext = link->pPrev = link;
        result = LIST_ELEMENT(link, DbgPoolElemHeader, Link) + 1;
    }
    SpinLockRelease(&pool->Lock, MON_LOCK_SITE_AT("&Pool->Lock", 98));
    return result;
}

void DbgPoolFree(DebuggerPool* pool, void* payload)
{
    SpinLockAcquire(&pool->Lock, MON_LOCK_SITE_AT("&Pool->Lock", 106));
    DbgPoolElemHeader* h = HeaderOf(payload);
    // Tested before Pool and OwningList are used, since those mean nothing if the pointer did not
    // come from a pool.
    if (h->Magic != DBG_POOL_MAGIC)
        AbortRaw(MON_SOURCE_FILE, 110, "invalid header1 (%p) buf (%p)", (void*)h, payload);
    if (h->Pool != pool)
        AbortRaw(MON_SOURCE_FILE, 112, "invalid header2 (%p) buf (%p)", (void*)h, payload);
    ListInsertHead(h->OwningList, &h->Link);
    SpinLockRelease(&pool->Lock, MON_LOCK_SITE_AT("&Pool->Lock", 115));
}

void DebuggerAllocInit(Debugger* d)
{
    DbgPoolInit(&d->Pool, d->PoolArena, DBG_POOL_ARENA);
    if (!DbgPoolNewElemList(&d->Pool, sizeof(DebuggerCmd), 40))
        DFATAL("DbgPoolNewElemList 1");
    if (!DbgPoolNewElemList(&d->Pool, sizeof(DebuggerEvent), 40))
        DFATAL("DbgPoolNewElemList 2");
    if (!DbgPoolNewElemList(&d->Pool, DBG_PAGE_SIZE, 32))
        DFATAL("DbgPoolNewElemList 3");
}

void DebuggerCmdReset(DebuggerCmd* cmd)
{
    memset(&cmd->Body, 0, sizeof cmd->Body);
    cmd->Body.Type = DBG_CMD_NONE;
}

DebuggerCmd* DebuggerCmdCreate(Debugger* d)
{
    auto* cmd = static_cast<DebuggerCmd*>(DbgPoolAlloc(&d->Pool, sizeof(DebuggerCmd)));
    if (!cmd) {
        DFATAL("DebuggerCmdCreate failed");
        return nullptr;
    }
    cmd->Head[0] = cmd->Head[1] = 0;
    DebuggerCmdReset(cmd);
    return cmd;
}

void DebuggerCmdRelease(Debugger* d, DebuggerCmd* cmd) { DbgPoolFree(&d->Pool, cmd); }

void DebuggerCmdCopy(DebuggerCmd* dst, const DebuggerCmd* src) { memcpy(&dst->Body, &src->Body, sizeof dst->Body); }

} // namespace Mon
