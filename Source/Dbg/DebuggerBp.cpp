// Breakpoint tables: four debug-register slots and sixteen INT3 patches,
// disarmed by the first VCPU of every stop and re-armed by the first that
// leaves.
#include "AtomicOps.h"
#include "Dbg/Debugger.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {

// Adds the breakpoint to the debug-register image of each VCPU that is leaving the stop; VCPUs in
// other states are passed over.
void DebuggerBpHwEnable(Debugger* d, DebuggerBpEntry* e, u32 slot)
{
    for (VcpuDebugger* vd = DebuggerVcpuNextInState(d, nullptr, DBG_VCPU_LEAVING); vd;
         vd = DebuggerVcpuNextInState(d, vd, DBG_VCPU_LEAVING))
        DebuggerBpHwSetDrState(e, slot, &vd->DrState);
}

// The images are cleared for all slots at once by DebuggerBpHwReset.
void DebuggerBpHwDisable(Debugger*, DebuggerBpEntry* e, u32 slot)
{
    DLOG(DLOG_HWBP, "hw bp %d at %p out", (int)slot, (void*)(uptr)e->Address);
}

// Saves the byte at the address and writes INT3 over it. If BpSwPatchClb refuses, Patched stays
// zero, so DebuggerBpSwDisable later finds nothing to put back.
void DebuggerBpSwEnable(Debugger* d, DebuggerBpEntry* e, u32)
{
    DLOG(DLOG_SWBP, "Try to set sw bp at %p", (void*)(uptr)e->Address);
    if (!d->Ops.BpSwPatchClb(1, e)) {
        DLOG(DLOG_SWBP, "Patching is not allowed");
        return;
    }
    // Patching a second time would read the INT3 back as the saved byte and lose the original one.
    if (e->Patched)
        DFATAL("Oups %p %p %p", (void*)d, (void*)e, (void*)(uptr)e->Address);
    if (d->Ops.ReadMempatch(e->Address, &e->SavedByte, 1))
        DFATAL("Oups read mem failed %p %p %p", (void*)d, (void*)e, (void*)(uptr)e->Address);
    const u8 int3 = 0xCC;
    if (d->Ops.WriteMempatch(e->Address, &int3, 1))
        DFATAL("Oups write mem failed %p %p %p", (void*)d, (void*)e, (void*)(uptr)e->Address);
    e->Patched = 1;
    DLOG(DLOG_SWBP, "sw bp at %p successfuly set in memory", (void*)(uptr)e->Address);
}

void DebuggerBpSwDisable(Debugger* d, DebuggerBpEntry* e, u32)
{
    DLOG(DLOG_SWBP, "disable breakpoint at addr %p ", (void*)(uptr)e->Address);
    if (!e->Patched) {
        DLOG(DLOG_SWBP, "breakpoint at addr %p is not in memory", (void*)(uptr)e->Address);
        return;
    }
    if (!d->Ops.BpSwPatchClb(0, e)) {
        DLOG(DLOG_SWBP, "Patching is not allowed");
        return;
    }
    if (d->Ops.WriteMempatch(e->Address, &e->SavedByte, 1))
        DFATAL("Oups write mem failed %p %p %p", (void*)d, (void*)e, (void*)(uptr)e->Address);
    DLOG(DLOG_SWBP, "breakpoint at addr %p successfuly cleared", (void*)(uptr)e->Address);
    e->Patched = 0;
}

void TableInit(DebuggerBpTable* t, Debugger* d, DebuggerBpEntry* entries, u32 capacity,
               void (*enable)(Debugger*, DebuggerBpEntry*, u32), void (*disable)(Debugger*, DebuggerBpEntry*, u32))
{
    t->Count = 0;
    t->Capacity = capacity;
    t->Owner = d;
    t->Entries = entries;
    t->Enable = enable;
    t->Disable = disable;
    memset(entries, 0, capacity * sizeof *entries);
}

} // namespace

void DebuggerBpTablesInit(Debugger* d)
{
    TableInit(&d->HwTable, d, d->HwEntries, DBG_HW_BP_COUNT, DebuggerBpHwEnable, DebuggerBpHwDisable);
    TableInit(&d->SwTable, d, d->SwEntries, DBG_SW_BP_COUNT, DebuggerBpSwEnable, DebuggerBpSwDisable);
}

// Arms the used entries that are not armed yet, so entries already enabled are not patched or
// counted twice. The table's own Enable function does the arming, which lets both breakpoint kinds
// share this loop.
void DebuggerBpTableEnable(DebuggerBpTable* t)
{
    Debugger* d = t->Owner;
    for (u32 i = 0; i < t->Capacity; i++) {
        DebuggerBpEntry* e = &t->Entries[i];
        if (!e->Used || e->Enabled)
            continue;
        // The hook is optional and is called for execution breakpoints only. It runs before the
        // Blocked test, so a blocked entry has its address prepared as well.
        if (e->Type == 0 && d->Ops.PrepareAddress)
            d->Ops.PrepareAddress(e->Address);
        if (e->Blocked) {
            DLOG(DLOG_DETAIL, "Enable BLOCKED bp %d at addr %p, type %d", (int)i, (void*)(uptr)e->Address, (int)e->Type);
            continue;
        }
        DLOG(DLOG_DETAIL, "Enable bp %d at addr %p, type %d", (int)i, (void*)(uptr)e->Address, (int)e->Type);
        t->Enable(d, e, i);
        t->Count++;
        e->Enabled = 1;
    }
}

void DebuggerBpTableDisable(DebuggerBpTable* t)
{
    for (u32 i = 0; i < t->Capacity; i++) {
        DebuggerBpEntry* e = &t->Entries[i];
        if (e->Used && e->Enabled) {
            DLOG(DLOG_DETAIL, "Disable bp %d at addr %p, type %d", (int)i, (void*)(uptr)e->Address, (int)e->Type);
            t->Disable(t->Owner, e, i);
            t->Count--;
            e->Enabled = 0;
        }
        // Cleared for unused and disarmed entries too, so that a block holds back an entry only
        // until the next stop.
        e->Blocked = 0;
    }
}

void DebuggerBpEnable(Debugger* d)
{
    DebuggerBpTableEnable(&d->HwTable);
    DebuggerBpTableEnable(&d->SwTable);
}

void DebuggerBpDisable(Debugger* d)
{
    // The register images are wiped here because the table pass below only logs and updates the
    // bookkeeping for hardware entries.
    DebuggerBpHwReset(d);
    DebuggerBpTableDisable(&d->HwTable);
    DebuggerBpTableDisable(&d->SwTable);
}

void DebuggerBpHwReset(Debugger* d)
{
    for (VcpuDebugger* vd = DebuggerVcpuNextInState(d, nullptr, DBG_VCPU_GATHERED); vd;
         vd = DebuggerVcpuNextInState(d, vd, DBG_VCPU_GATHERED))
        DebuggerBpHwClearDrState(&vd->DrState);
}

void DebuggerBpHwClearDrState(DebuggerDrState* s)
{
    memset(s, 0, sizeof *s);
    // Bit 10 of DR7 is reserved and reads as one, so an empty image is 0x400 rather than zero.
    s->Dr7 = 0x400;
}

// The result of ~0 marks a length that cannot be encoded; DebuggerSetBp relies on it to refuse a
// request.
u32 DebuggerBpHwLenCode(u32 length)
{
    // The processor encodes 8 bytes as 10; 3 and other lengths do not exist.
    switch (length) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 3;
    case 8: return 2;
    default: return ~0u;
    }
}

// Adds one slot to an image. Dr7 is only ORed into, so the image must be cleared first, or bits of
// an older breakpoint in that slot would remain. Slot 1 with type 2 and length 4 contributes 0xC
// for the enables, 0x300, 0x100000 for the access and 0xC00000 for the length; on top of the
// cleared 0x400 this gives 0xD0070C.
void DebuggerBpHwSetDrState(const DebuggerBpEntry* e, u32 slot, DebuggerDrState* s)
{
    s->Dr[slot] = e->Address;
    // The processor has no read-only data breakpoint, so type 1 shares access code 3, read or
    // write, with type 3. Execution uses code 0 and requires a length code of 0.
    u64 rw = 0;
    if (e->Type == 2)
        rw = 1;
    else if (e->Type == 1 || e->Type == 3)
        rw = 3;
    const u32 len = e->Type == 0 ? 0 : DebuggerBpHwLenCode(e->Length) & 3;
    s->Dr7 |= (3ull << (2 * slot)) | 0x300 | (rw << (16 + 4 * slot)) | ((u64)len << (18 + 4 * slot));
}

DebuggerBpEntry* DebuggerBpTableLookupByNum(DebuggerBpTable* t, u32 n)
{
    return n < t->Capacity && t->Entries[n].Used ? &t->Entries[n] : nullptr;
}

DebuggerBpEntry* DebuggerBpTableLookupByAddr(DebuggerBpTable* t, u64 address)
{
    for (u32 i = 0; i < t->Capacity; i++)
        if (t->Entries[i].Used && t->Entries[i].Address == address)
            return &t->Entries[i];
    return nullptr;
}

// Gives null while the instance is detached. The INT3 table is searched before the hardware one,
// and a data breakpoint at the address does not count.
DebuggerBpEntry* DebuggerBpLookupExecByAddr(Debugger* d, u64 address)
{
    if (!AtomicRead32(&d->Attached))
        return nullptr;
    DebuggerBpEntry* e = DebuggerBpTableLookupByAddr(&d->SwTable, address);
    if (e && e->Type == 0)
        return e;
    e = DebuggerBpTableLookupByAddr(&d->HwTable, address);
    return e && e->Type == 0 ? e : nullptr;
}

// Forgets the entries without undoing them. SavedByte goes too, so INT3 patches must be out of
// memory before this is called.
void DebuggerBpTableCleanup(DebuggerBpTable* t)
{
    DLOG(DLOG_BPTABLE, "cleanup table %p", (void*)t);
    memset(t->Entries, 0, t->Capacity * sizeof *t->Entries);
    t->Count = 0;
}

} // namespace Mon
