// The host-shared counter storage, the monitor's own counters and the
// async-device activation counters.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Diag/PerfCounters.h"
#include "Hw.h"
#include "support/Saved.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

// A storage as the host leaves it before the first start: magic, a free
// lock, no entries, and garbage where entries will go.
struct Storage {
    Storage()
    {
        // The whole object is filled first and the part before Entries cleared second, so uCount
        // starts at 0 while the entries still read 0xEE bytes. A field that registration forgets
        // to write then shows up in a test.
        std::memset(p.get(), 0xEE, sizeof *p);
        std::memset(p.get(), 0, offsetof(PerfCounterStorage, Entries));
        p->uMagic = PERF_STORAGE_MAGIC;
        p->spinlock.iValue = SPINLOCK_FREE;
        p->spinlock.uOwner = SPINLOCK_NO_OWNER;
    }
    PerfCounterStorage* operator->() { return p.get(); }
    PerfCounterStorage* get() { return p.get(); }
    // Built by its initialiser before the constructor body runs, so the body may already write
    // through it.
    std::unique_ptr<PerfCounterStorage> p{new PerfCounterStorage};
};

// Points the global counter storage at a private one with two configured VCPUs. The members are
// built before SetUp runs, so the Saved ones get the globals as they were before the test; storage
// is declared first and therefore destroyed last.
class PerfCounters : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_MonBufPtrs.pPerfCounters = storage.get();
        MonState.SmpData.uVcpuCount = 2;
    }
    void TearDown() override { HwIrqEnable(); }

    // The set collapses duplicates, so comparing its size with uCount tells whether a name was
    // registered twice. Entries from uCount on are garbage and are not read.
    std::set<std::string> Names()
    {
        std::set<std::string> names;
        for (u64 i = 0; i < storage->uCount; i++)
            names.insert(storage->Entries[i].szName);
        return names;
    }

    Storage storage;
    Saved<void*> ptr_{g_MonBufPtrs.pPerfCounters};
    Saved<MonSmpData> smp_{MonState.SmpData};
    Saved<PerfCounterSet> set_{g_PerfCounters};
};

TEST_F(PerfCounters, RegistrationFindsAddsAndRefuses)
{
    PerfCounter* a = nullptr;
    PerfCounter* b = nullptr;
    EXPECT_EQ(PerfCounterRegister(storage.get(), "I@x.events", &a), 0);
    EXPECT_EQ(a, &storage->Entries[0]);
    // A name already present is reported as PERF_REG_EXISTS, yet the caller still gets its entry,
    // so this code is not a failure.
    EXPECT_EQ(PerfCounterRegister(storage.get(), "I@x.events", &b), PERF_REG_EXISTS);
    EXPECT_EQ(b, a);
    EXPECT_EQ(PerfCounterRegister(storage.get(), "I@X.events", &b), 0) << "names are case-sensitive";
    EXPECT_EQ(storage->uCount, 2u);

    // The limit is inclusive: PERF_COUNTER_NAME_MAX characters fit, and one more is refused. That
    // refusal leaves the out pointer alone, which is why it is preset to a.
    std::string longest(PERF_COUNTER_NAME_MAX, 'n');
    EXPECT_EQ(PerfCounterRegister(storage.get(), longest.c_str(), &b), 0);
    EXPECT_EQ(b->szName, longest);
    PerfCounter* untouched = a;
    EXPECT_EQ(PerfCounterRegister(storage.get(), (longest + "n").c_str(), &untouched), PERF_REG_NAME_TOO_LONG);
    EXPECT_EQ(untouched, a);
    EXPECT_EQ(storage->uCount, 3u);

    // A full table refuses even a name it holds; so does a count the host
    // wrote beyond the table.
    for (u64 count : {u64(PERF_COUNTER_MAX), u64(1) << 40}) {
        // On the first pass b still points at the longest name's entry, so the null below shows
        // that a full table clears the pointer, unlike a name that is too long. The low 32 bits of
        // 1 << 40 are zero, so a count cut to 32 bits would pass for an empty table.
        storage->uCount = count;
        EXPECT_EQ(PerfCounterRegister(storage.get(), "I@x.events", &b), PERF_REG_FULL) << count;
        EXPECT_EQ(b, nullptr);
    }
}

TEST_F(PerfCounters, InitRegistersDistinctNamedCountersPerVcpuAtZero)
{
    ASSERT_EQ(PerfCountersInit(), 1u);
    std::set<std::string> names = Names();
    EXPECT_EQ(names.size(), storage->uCount) << "every name once";
    for (const std::string& n : names) {
        // With position 0, rfind can match only at the start of the name, which makes it a prefix
        // test.
        EXPECT_TRUE(n.rfind("I@", 0) == 0 || n.rfind("A@", 0) == 0) << n;
        EXPECT_EQ(n.find("example"), std::string::npos) << n;
    }
    for (u32 v = 0; v < 2; v++) {
        ASSERT_NE(PerfVcpu(v).pMonRetToHost, nullptr);
        EXPECT_EQ(PerfVcpu(v).pMonRetToHost->szName, "I@vcpu" + std::to_string(v) + ".mon_ret_to_host");
        EXPECT_EQ(PerfVcpu(v).pExceptPf->uValue, 0u);
    }
    EXPECT_EQ(PerfVcpu(2).pMonRetToHost, nullptr) << "only the configured VCPUs";
    EXPECT_EQ(g_PerfCounters.pDmmGcHard->uValue, 0u);

    // A monitor started again on the same storage takes its counters over
    // and restarts them from 0.
    u64 count = storage->uCount;
    // The counter needs a value other than 0 here; otherwise a second init that left it alone
    // would pass as well.
    PerfCountAdd(PerfVcpu(1).pTscHost, 1234);
    ASSERT_EQ(PerfCountersInit(), 1u);
    EXPECT_EQ(storage->uCount, count);
    EXPECT_EQ(PerfVcpu(1).pTscHost->uValue, 0u);

    // A table without room for them all fails the start.
    Storage nearlyFull;
    // One entry is left: a first new name takes it and the next finds the table full, so init
    // returns 0 with the count at the maximum. The entry it took is not given back.
    nearlyFull->uCount = PERF_COUNTER_MAX - 1;
    g_MonBufPtrs.pPerfCounters = nearlyFull.get();
    EXPECT_EQ(PerfCountersInit(), 0u);
    EXPECT_EQ(nearlyFull->uCount, u64(PERF_COUNTER_MAX));
}

TEST_F(PerfCounters, InitRegistersTheFirstStartListForOneAndTwoVcpus)
{
    // The second VCPU adds 144 - 86 = 58 entries. A new per-VCPU counter therefore raises the
    // first total by one and the second by two, a shared one raises both by one.
    struct Case {
        u32 vcpus;
        u64 entries;
    } cases[] = {{1, 86}, {2, 144}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vcpus);
        // Each case needs its own storage: on a used one the second init would find the first
        // case's names where they already are instead of laying out its own list.
        Storage fresh;
        g_MonBufPtrs.pPerfCounters = fresh.get();
        MonState.SmpData.uVcpuCount = c.vcpus;
        ASSERT_EQ(PerfCountersInit(), 1u);
        EXPECT_EQ(fresh->uCount, c.entries);
        EXPECT_STREQ(fresh->Entries[0].szName, "A@ws.pages");
        EXPECT_STREQ(fresh->Entries[c.entries - 1].szName, "I@usb.uhc.frnum_forced");
        EXPECT_EQ(g_PerfCounters.pUhcFrnumForced, &fresh->Entries[c.entries - 1]);
        // The per-VCPU names of one counter are registered VCPU by VCPU
        // before the next name.
        EXPECT_STREQ(fresh->Entries[16].szName, "I@vcpu0.guest_switch");
        EXPECT_STREQ(fresh->Entries[17].szName,
                     c.vcpus == 1 ? "I@vcpu0.mon_ret_to_host" : "I@vcpu1.guest_switch");
        for (u64 i = 0; i < fresh->uCount; i++)
            EXPECT_EQ(fresh->Entries[i].uValue, 0u) << fresh->Entries[i].szName;
        // The device interrupt counters are one entry for every VCPU.
        EXPECT_EQ(PerfVcpu(0).pIdeIrq, PerfVcpu(c.vcpus - 1).pIdeIrq);
        EXPECT_STREQ(PerfVcpu(0).pPfReason[8]->szName, "I@vcpu0.pf.frame");
        EXPECT_STREQ(PerfVcpu(c.vcpus - 1).pHltDelayDisabled->szName,
                     ("I@vcpu" + std::to_string(c.vcpus - 1) + ".hltdelay.disabled").c_str());
    }
}

TEST_F(PerfCounters, StorageTheHostDidNotInitialiseAborts)
{
    // The magic that was found, 0x1234, comes back as the first value in the panic message.
    storage->uMagic = 0x1234;
    TestHost::AbortResult r = TestHost::RunCatchingAbort([] { PerfCountersInit(); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "PANIC@110.1(0x1234,0xdead7770)");
}

TEST_F(PerfCounters, AsyncDeviceActivationCounters)
{
    // The name comes from type and unit, the slot in pAdevActivate from index. Index 168 is
    // accepted, while 169 and -1 add no entry. Type 40 gets a name made of both numbers, adev40.7.
    struct Case {
        i32 index;
        u16 type, unit;
        const char* name;   // null: no counter
    } cases[] = {
        {0, 2, 0, "I@devices.ide0.adev_activate"},
        {1, 10, 0, "I@log0.adev_activate"},
        {2, 40, 7, "I@adev40.7.adev_activate"},
        {168, 4, 1, "I@devices.net.nic1.adev_activate"},
        {169, 4, 2, nullptr},
        {-1, 4, 3, nullptr},
    };
    for (const Case& c : cases) {
        u64 before = storage->uCount;
        PerfCounterRegisterAdevActivate(c.index, c.type, c.unit);
        if (!c.name) {
            EXPECT_EQ(storage->uCount, before) << c.index;
            continue;
        }
        PerfCounter* counter = g_PerfCounters.pAdevActivate[c.index];
        ASSERT_NE(counter, nullptr) << c.name;
        EXPECT_STREQ(counter->szName, c.name);
        EXPECT_EQ(counter->uValue, 0u) << "a new counter starts at 0";
    }

    // Once made, an index's counter stays: a later lookup changes nothing,
    // and a counter found in the storage keeps its value.
    PerfCounter* ide = g_PerfCounters.pAdevActivate[0];
    ide->uValue = 5;
    // Slot 0 is already filled, so the different type and unit passed here are ignored.
    PerfCounterRegisterAdevActivate(0, 3, 3);
    EXPECT_EQ(g_PerfCounters.pAdevActivate[0], ide);
    // With slot 3 empty the name is looked up again, and type 2, unit 0 gives the one slot 0 has.
    // Both slots then share one entry, whose 5 survives, whereas PerfCountersInit restarts the
    // counters it finds from 0.
    g_PerfCounters.pAdevActivate[3] = nullptr;
    PerfCounterRegisterAdevActivate(3, 2, 0);
    EXPECT_EQ(g_PerfCounters.pAdevActivate[3], ide);
    EXPECT_EQ(ide->uValue, 5u);
}

} // namespace
