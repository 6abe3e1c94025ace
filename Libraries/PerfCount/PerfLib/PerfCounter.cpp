// Registration of named counters in the host-shared storage.
#include "PerfCount/PerfLib/PerfCounter.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"

namespace Mon {

// The search and the append share one hold of the storage lock, so two VCPUs registering the same
// name get the same entry. With a single VCPU the lock calls do nothing.
i32 PerfCounterRegister(PerfCounterStorage* storage, const char* name, PerfCounter** counter)
{
    // Checked before the lock and before *counter is written; 247 characters plus the terminator
    // exactly fill szName.
    if (strlen(name) > PERF_COUNTER_NAME_MAX)
        return PERF_REG_NAME_TOO_LONG;

    SpinLockAcquire(&storage->spinlock, "&storage->spinlock @ Libraries/PerfCount/PerfLib/PerfCounter:319");
    *counter = nullptr;
    i32 result;
    u64 count = AtomicRead64(&storage->uCount);
    if (count >= PERF_COUNTER_MAX) {
        // The host may have written any count: nothing past the table is read.
        result = PERF_REG_FULL;
    } else {
        result = 0;
        for (u64 i = 0; i < count; i++) {
            if (strcmp(storage->Entries[i].szName, name) == 0) {
                *counter = &storage->Entries[i];
                result = PERF_REG_EXISTS;
                break;
            }
        }
        if (result == 0) {
            PerfCounter* c = &storage->Entries[count];
            strcpy(c->szName, name);
            *counter = c;
            // The count moves only after the name is in place, so a reader that goes by the count
            // does not meet a half-written name.
            AtomicAdd64(&storage->uCount, 1);
        }
    }
    SpinLockRelease(&storage->spinlock, "&storage->spinlock @ Libraries/PerfCount/PerfLib/PerfCounter:339");
    return result;
}

} // namespace Mon
