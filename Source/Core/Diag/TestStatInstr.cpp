// The instruction statistics: a per-VCPU two-choice hash of the guest
// instructions the emulator executes, with a list in least-recently-used
// order so that rarely seen entries age out. The work per record is
// bounded: at most 20 + 34 aged entries and 15 relocation steps.
#include "Core/Diag/TestStat.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {

constexpr u32 AGE_HITS = 50;            // entries with more hits survive aging
constexpr u32 AGE_ON_FULL = 20;
constexpr u32 AGE_ON_CROWDED = 34;
constexpr u32 CROWDED = 578;
constexpr u32 RELOCATION_STEPS = 15;
constexpr u64 SEED[2] = {0xDEADBEEF, 0x27D4EB2D};

// Folds the high half of the key into the low half, then mixes in the table's seed, which gives
// one key a separate bucket choice in each table.
u32 Bucket(u64 key, u32 table)
{
    u64 h = key ^ (key >> 32);
    h ^= h >> 4;
    u64 x = (h ^ SEED[table]) + (h << 5);
    x ^= x >> 11;
    return (u32)(x % TS_INSTR_BUCKETS);
}

// Table 1 lies behind all buckets of table 0, and the ways of a bucket are adjacent: table 1,
// bucket 2, way 1 is entry (TS_INSTR_BUCKETS + 2) * TS_INSTR_WAYS + 1.
InstrStatEntry* Way(InstrStatCache* c, u32 table, u32 bucket, u32 way)
{
    return &c->aEntries[(table * TS_INSTR_BUCKETS + bucket) * TS_INSTR_WAYS + way];
}

// The list links are such 16-bit indices, so no entry may have the index TS_INSTR_NONE.
u16 IndexOf(const InstrStatCache* c, const InstrStatEntry* e) { return (u16)(e - c->aEntries); }

// The entry must be on the list: an unlinked one has both links at TS_INSTR_NONE and would be
// taken for the sole member, emptying the list.
void Unlink(InstrStatCache* c, InstrStatEntry* e)
{
    if (e->uPrev != TS_INSTR_NONE)
        c->aEntries[e->uPrev].uNext = e->uNext;
    else
        c->uHead = e->uNext;
    if (e->uNext != TS_INSTR_NONE)
        c->aEntries[e->uNext].uPrev = e->uPrev;
    else
        c->uTail = e->uPrev;
    e->uPrev = e->uNext = TS_INSTR_NONE;
}

void Append(InstrStatCache* c, InstrStatEntry* e)
{
    const u16 i = IndexOf(c, e);
    e->uPrev = c->uTail;
    e->uNext = TS_INSTR_NONE;
    if (c->uTail != TS_INSTR_NONE)
        c->aEntries[c->uTail].uNext = i;
    else
        c->uHead = i;
    c->uTail = i;
}

// The slot must already be off the list. uLive is left to the caller, because Relocate also
// refills occupied slots. Hits start at 1, even for an entry that was moved.
void Fill(InstrStatCache* c, InstrStatEntry* e, u64 key, u32 id, u32 mode, u32 where)
{
    e->uKey = key;
    e->uInstrId = (u16)id;
    e->uMode = (u8)(mode & 0xF);
    e->uWhere = (u16)where;
    e->uHits = 1;
    Append(c, e);
}

void Drop(InstrStatCache* c, InstrStatEntry* e)
{
    Unlink(c, e);
    e->uKey = TS_INSTR_EMPTY;
    c->uLive--;
}

// Cuckoo relocation: the item goes where it finds room, displacing the
// entry with the fewest hits of a full bucket, which moves on in turn.
void Relocate(InstrStatCache* c, u64 key, u32 id, u32 mode, u32 where)
{
    for (u32 step = 1; step <= RELOCATION_STEPS; step++) {
        // Odd steps use table 1 and even steps table 0, so an entry pushed out of one table is
        // next tried in its bucket of the other.
        const u32 table = step & 1;
        const u32 bucket = Bucket(key, table);
        InstrStatEntry* victim = nullptr;
        for (u32 w = 0; w < TS_INSTR_WAYS; w++) {
            InstrStatEntry* e = Way(c, table, bucket, w);
            if (e->uKey == TS_INSTR_EMPTY) {
                Fill(c, e, key, id, mode, where);
                c->uLive++;
                return;
            }
            if (!victim || e->uHits < victim->uHits)
                victim = e;
        }
        c->uDisplaced++;
        const u64 vKey = victim->uKey;
        const u32 vId = victim->uInstrId, vMode = victim->uMode, vWhere = victim->uWhere;
        Unlink(c, victim);
        Fill(c, victim, key, id, mode, where);
        key = vKey;
        id = vId;
        mode = vMode;
        where = vWhere;
    }
    // The entry displaced in step 15 is lost. uLive stays as it was, since the new item has taken
    // a slot in exchange.
    c->uDropped++;
}

} // namespace

InstrStatCache* TestStatInstrCacheOf(u32 vcpu)
{
    return vcpu < MAX_VCPUS ? (InstrStatCache*)g_MonBufPtrs.pStatsInstrHash[vcpu] : nullptr;
}

void InstrStatEmpty(InstrStatCache* c)
{
    for (InstrStatEntry& e : c->aEntries) {
        e.uKey = TS_INSTR_EMPTY;
        e.uPrev = e.uNext = TS_INSTR_NONE;
        e.uHits = 0;
    }
    c->uHead = c->uTail = TS_INSTR_NONE;
    c->bResetRequested = 0;
    c->uLive = c->uCleaned = c->uDropped = c->uDisplaced = 0;
}

void InstrStatAge(InstrStatCache* c, u32 n)
{
    u16 i = c->uHead;
    for (u32 visited = 0; visited < n && i != TS_INSTR_NONE; visited++) {
        InstrStatEntry* e = &c->aEntries[i];
        // Read before Drop, whose Unlink resets the link.
        i = e->uNext;
        // An entry with 50 hits goes, one with 51 stays. Survivors count towards n too and keep
        // their place.
        if (e->uHits <= AGE_HITS) {
            Drop(c, e);
            c->uCleaned++;
        }
    }
}

const InstrStatEntry* InstrStatFind(const InstrStatCache* c, u64 key)
{
    for (u32 table = 0; table < 2; table++) {
        const u32 bucket = Bucket(key, table);
        for (u32 w = 0; w < TS_INSTR_WAYS; w++) {
            const InstrStatEntry* e = &c->aEntries[(table * TS_INSTR_BUCKETS + bucket) * TS_INSTR_WAYS + w];
            if (e->uKey == key)
                return e;
        }
    }
    return nullptr;
}

void InstrStatRemove(InstrStatCache* c, u64 key)
{
    if (const InstrStatEntry* e = InstrStatFind(c, key))
        Drop(c, &c->aEntries[IndexOf(c, e)]);
}

void InstrStatRecord(InstrStatCache* c, u64 key, u32 instrId, u32 mode, u32 where)
{
    if (c->bResetRequested)
        InstrStatEmpty(c);
    InstrStatEntry* empty = nullptr;
    InstrStatEntry* found = nullptr;
    for (u32 table = 0; table < 2 && !found; table++) {
        const u32 bucket = Bucket(key, table);
        for (u32 w = 0; w < TS_INSTR_WAYS; w++) {
            InstrStatEntry* e = Way(c, table, bucket, w);
            if (e->uKey == key) {
                found = e;
                break;
            }
            // The search goes on past a free slot, as the key may sit in a later way or in the
            // second table; filling at once could store it twice.
            if (!empty && e->uKey == TS_INSTR_EMPTY)
                empty = e;
        }
    }
    // A repeat keeps the instrId, mode and where first stored for the key.
    if (found) {
        Unlink(c, found);
        Append(c, found);
        found->uHits++;
    } else if (empty) {
        Fill(c, empty, key, instrId, mode, where);
        c->uLive++;
    } else {
        // Aging comes first, as it may free a slot in the buckets Relocate tries.
        InstrStatAge(c, AGE_ON_FULL);
        Relocate(c, key, instrId, mode, where);
    }
    // At 579 live entries, up to 34 are visited from the head of the list, leaving 545 if none of
    // them has more than 50 hits.
    if (c->uLive > CROWDED)
        InstrStatAge(c, AGE_ON_CROWDED);
}

void TestStatInstructionRecord(u64 address, u32 instrId, u32 where)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    TestStatVcpu* s = TestStatOf(vcpu);
    InstrStatCache* c = TestStatInstrCacheOf(vcpu);
    // Without both buffers nothing is recorded, and uInstructions does not advance either.
    if (!s || !c)
        return;
    InstrStatRecord(c, address, instrId, MonState.Vcpu[vcpu].uGuestCodeExecMode & 0xF, where);
    s->uInstructions++;
}

} // namespace Mon
