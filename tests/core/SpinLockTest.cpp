/*
 * Exercises the spin lock and the reader-writer, sequence and recursive locks built on it, on
 * threads that pose as VCPUs of a simulated host. The fixture gives each test a fresh lock, a VCPU
 * count above one and an empty statistics table. Progress is judged from the lock word and its
 * owner, and from the pause counter of the simulated CPU, which shows how long a waiter has spun.
 * A waiter that gives up spinning reaches the test's host request handler, and a fatal wait comes
 * back as a caught abort with its message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Core/HostLink/HostRet.h"
#include "Core/Locks.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Time/TscState.h"
#include "Core/MonParam.h"
#include "Core/Time/Tsc.h"
#include "Platform.h"
#include "RSpinLock.h"
#include "SeqLock.h"
#include "SpinLock.h"
#include "support/LogCapture.h"
#include "support/Saved.h"
#include "support/TestHost.h"

#define MON_SOURCE_FILE "tests/core/SpinLockTest"

namespace {

// Statistics records are compared with this constant by pointer, so acquisitions that should share
// one record must all pass kSite itself and not another string with the same text.
constexpr const char* kSite = MON_LOCK_SITE("&lock");
constexpr const char* kReleaseSite = MON_LOCK_SITE("&lock");

// The table and its count are globals shared by the tests. Both must be reset together, or a later
// check for exactly one record would count sites left by an earlier test.
void ClearStats()
{
    for (auto& s : Mon::g_SpinLockStats)
        s = {};
    Mon::g_SpinLockStatCount = 0;
}

// Makes a lock look held by `owner` without going through an acquisition.
void Hold(Mon::SpinLock& lock, uint32_t owner)
{
    // Plain stores are enough because callers do this before they start any thread that looks at
    // the lock.
    lock.iValue = Mon::SPINLOCK_HELD;
    lock.uOwner = owner;
}

// Both halves must be clean: a lock whose word is positive but which still names an owner does not
// count as free. The exact word value is not checked here, so a test that cares compares it with
// SPINLOCK_FREE itself.
bool IsFree(const Mon::SpinLock& lock) { return lock.iValue > 0 && lock.uOwner == Mon::SPINLOCK_NO_OWNER; }

// Pauses of the calling thread's simulated CPU. Tests that measure a wait take a baseline first
// and compare differences.
uint64_t Pauses() { return Plat::CurrentCpu().pauseCount; }

// Another thread's pauses: they show that it spins on a held lock.
uint64_t PausesOf(const Plat::SimCpu* cpu) { return __atomic_load_n(&cpu->pauseCount, __ATOMIC_RELAXED); }

// Returns once the other CPU has paused `count` times since the reading `from`. It yields the real
// thread instead of pausing, so the caller's own pause count stays as it was. If the other thread
// stops spinning too early, the loop does not end.
void WaitForPauses(const Plat::SimCpu* cpu, uint64_t from, uint64_t count)
{
    while (PausesOf(cpu) - from < count)
        std::this_thread::yield();
}

// The test body runs as VCPU 0 until it becomes another one. Lock behaviour depends on globals
// (VCPU count, mutex loop, TSC rate, statistics), so SetUp assigns them before every test and a
// test may overwrite them freely.
class Locks : public ::testing::Test {
protected:
    Mon::HypmonData& hyp = TestHost::Hypmon();
    Mon::SpinLock lock{};
    // Some tests set a much lower TSC rate and TearDown does not touch it, so this member keeps
    // the rate found at construction.
    Saved<Mon::TscRateInfo> tscRate_{Mon::MonState.TscRate};

    void SetUp() override
    {
        TestHost::Install();
        Plat::ResetCurrentCpu();
        TestHost::BecomeVcpu(0);
        // With a count of 1 the ordinary locks do nothing, so a larger value is needed for them to
        // be taken. It does not limit the VCPU numbers used here: tests also become VCPU 5 and 6.
        Mon::VcpuCountHot = 4;
        Mon::MonState.Param.uMutexLoop = 16;
        // At 3 GHz the ten-second deadlock limit is 30,000,000,000 ticks, far beyond the waits of
        // the tests that keep this rate.
        Mon::SetTscFrequency(3000000000ull);
        Mon::SpinLockInit(&lock, kSite);
        ClearStats();
    }

    void TearDown() override
    {
        TestHost::Install();
        // Tests become other VCPUs: the thread leaves as the plain thread it
        // came in as.
        Plat::ResetCurrentCpu();
        // One test installs a virtual TSC that jumps half a second at every read. Left in place,
        // it would make short waits in later tests look like deadlocks.
        Plat::TscUseReal();
        Mon::MonState.SmpData.uMonitorState = Mon::MON_STATE_CLOSED;
        Mon::VcpuCountHot = 0;
        // A recorded misaligned site makes the next statistics dump abort, so it must not survive
        // the test that provoked it.
        Mon::g_pszMisalignedLockSite = nullptr;
        ClearStats();
    }
};

// The lock starts out held by VCPU 3, which tells a skipped call from a real one: a real acquire
// would wait here, and a real release would clear the word and the owner.
TEST_F(Locks, OneVcpuTakesNoLockOfAnyKind)
{
    Mon::VcpuCountHot = 1;
    Hold(lock, 3);
    Mon::SpinLockAcquire(&lock, kSite);
    Mon::SpinLockRelease(&lock, kReleaseSite);
    EXPECT_EQ(lock.iValue, Mon::SPINLOCK_HELD);
    EXPECT_EQ(lock.uOwner, 3u);

    Mon::RWLock rw;
    Mon::RWLockInit(&rw);
    // The read lock is not released before the write lock is asked for. If it had counted a
    // reader, the writer would wait for it.
    Mon::RWLockReadLock(&rw);
    EXPECT_EQ(rw.uReaders, 0u);
    Mon::RWLockWriteLock(&rw);
    EXPECT_TRUE(IsFree(rw.WriteLock));

    Mon::SeqLock sl;
    Mon::SeqLockInit(&sl);
    Mon::SeqLockWriteBegin(&sl);
    EXPECT_EQ(sl.uSequence, 0u);
    EXPECT_TRUE(IsFree(sl.lock));

    // Static storage keeps the nesting array, which takes 64 bytes per VCPU, off the stack.
    static Mon::RSpinLock rs;
    Mon::RSpinLockInit(&rs);
    Mon::RSpinLockAcquire(&rs, kSite);
    EXPECT_EQ(rs.Nesting[0].uCount, 0u);
    EXPECT_TRUE(IsFree(rs.slock));

    // The DPC queue locks are taken whatever the count.
    Mon::SpinLock dpc;
    Mon::SpinLockInit(&dpc, kSite);
    Mon::SpinLockAcquireAlways(&dpc, kSite);
    EXPECT_EQ(dpc.iValue, Mon::SPINLOCK_HELD);
    EXPECT_EQ(dpc.uOwner, 0u);
    Mon::SpinLockReleaseAlways(&dpc, kReleaseSite);
    EXPECT_TRUE(IsFree(dpc));
}

// Holding the lock must not switch interrupts off or on: the state found before the acquisition
// has to be the same while the lock is held and after its release.
TEST_F(Locks, HeldWithTheCallersInterruptState)
{
    TestHost::BecomeVcpu(5);
    for (bool irq : {true, false}) {
        SCOPED_TRACE(irq ? "interrupts on" : "interrupts off");
        Plat::CurrentCpu().interruptsEnabled = irq;
        Mon::SpinLockAcquire(&lock, kSite);
        EXPECT_EQ(lock.iValue, Mon::SPINLOCK_HELD);
        EXPECT_EQ(lock.uOwner, 5u);
        EXPECT_EQ(Mon::HwIrqEnabled(), irq);
        Mon::SpinLockRelease(&lock, kReleaseSite);
        EXPECT_TRUE(IsFree(lock));
        EXPECT_EQ(Mon::HwIrqEnabled(), irq);
    }
    // Neither acquisition had to wait, so no statistics record was made and the lock points to
    // none.
    EXPECT_EQ(lock.pStat, nullptr);
    EXPECT_EQ(Mon::g_SpinLockStatCount, 0u);
}

// The counter is an ordinary integer whose read and write are split by a pause. If two workers
// were ever inside together, one increment would be lost and the total would fall short of 4 *
// 20000 = 80000.
TEST_F(Locks, ContendedLockExcludesAndRecordsItsSite)
{
    constexpr int kThreads = 4, kRounds = 20000;
    // Each worker publishes its simulated CPU here so that the main thread can watch its pauses.
    // The pointer stays null until the worker has become its VCPU.
    std::atomic<const Plat::SimCpu*> cpus[kThreads] = {};
    uint64_t counter = 0;

    // Held until every worker spins on it, so that each first acquisition waits.
    Mon::SpinLockAcquire(&lock, kSite);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back([&, t] {
            TestHost::BecomeVcpu(t + 1);
            cpus[t] = &Plat::CurrentCpu();
            for (int i = 0; i < kRounds; i++) {
                Mon::SpinLockAcquire(&lock, kSite);
                uint64_t v = counter;
                Mon::HwPause();
                counter = v + 1;
                Mon::SpinLockRelease(&lock, kReleaseSite);
            }
        });
    }
    for (auto& cpu : cpus) {
        while (cpu == nullptr)
            std::this_thread::yield();
        // A first pause shows that this worker has met the held lock, since the worker pauses
        // inside the section only after getting it.
        WaitForPauses(cpu, 0, 1);
    }
    Mon::SpinLockRelease(&lock, kReleaseSite);
    for (auto& w : workers)
        w.join();

    EXPECT_EQ(counter, uint64_t(kThreads) * kRounds);
    EXPECT_TRUE(IsFree(lock));

    ASSERT_EQ(Mon::g_SpinLockStatCount, 1u);
    const Mon::SpinLockStat& s = Mon::g_SpinLockStats[0];
    EXPECT_EQ(s.pszSite, kSite);
    EXPECT_EQ(lock.pStat, &s);
    // The four first acquisitions are forced to wait, which gives the lower bound. An acquisition
    // counts as one wait however long it spins, which gives the upper bound of 80000.
    EXPECT_GE(s.uWaitCount, uint64_t(kThreads));
    EXPECT_LE(s.uWaitCount, uint64_t(kThreads) * kRounds);
    EXPECT_GT(s.uSpinTime, 0u);
    // The field holds the VCPU number plus one. Workers are VCPUs 1 to 4, so 2 to 5 can appear;
    // VCPU 0 took the lock while it was free and did not wait.
    EXPECT_GE(s.uVcpuPlusOne, 2u);
    EXPECT_LE(s.uVcpuPlusOne, uint32_t(kThreads) + 1);
}

// A waiter leaves for the host only when the holder cannot be running, and
// only after a full spin of "kernel.mutexloop" pauses.
struct YieldCase {
    const char* name;
    // Pauses in one full spin before the waiter looks at the holder's state.
    uint32_t mutexLoop;
    uint32_t owner;
    // Given to VCPU 1 in every case, even in the one where the lock names no owner.
    uint32_t ownerRunState;
    bool yields;
};

TEST_F(Locks, WaiterYieldsOnlyWhileTheHolderCannotRun)
{
    const YieldCase cases[] = {
        {"holder at the host", 50, 1, Mon::VCPU_RUN_AT_HOST, true},
        {"holder between its release stores", 50, Mon::SPINLOCK_NO_OWNER, Mon::VCPU_RUN_IN_MONITOR, true},
        {"mutexloop 0 yields at each check", 0, 1, Mon::VCPU_RUN_AT_HOST, true},
        {"holder in the monitor", 50, 1, Mon::VCPU_RUN_IN_MONITOR, false},
        {"holder in guest code", 50, 1, Mon::VCPU_RUN_IN_GUEST, false},
    };
    for (const YieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        Mon::SpinLockInit(&lock, kSite);
        ClearStats();
        Mon::MonState.Param.uMutexLoop = c.mutexLoop;
        // In the row without an owner this state must not matter: the word is still held but
        // nobody is named, and the waiter yields although VCPU 1 is in the monitor.
        hyp.Vcpu[1].uRunState = c.ownerRunState;
        Hold(lock, c.owner);

        uint64_t pauses0 = Pauses();
        std::vector<uint64_t> pausesAtYield;
        // The request to the host runs with interrupts off; the spinning
        // around it does not.
        bool irqOffAtHost = true;
        TestHost::SetRequestHandler([&](uint32_t vcpu, uint32_t reason) {
            EXPECT_EQ(reason, Mon::HOST_RET_WAIT_LOCK);
            EXPECT_EQ(vcpu, 0u);
            irqOffAtHost = irqOffAtHost && !Mon::HwIrqEnabled();
            // The values are totals since the wait began, not lengths of single rounds. With a
            // mutex loop of 50 the three yields come at 50, 100 and 150 pauses; with 0 they all
            // come at 0. The third call frees the lock so that the acquisition can end.
            pausesAtYield.push_back(Pauses() - pauses0);
            if (pausesAtYield.size() == 3)
                Mon::SpinLockRelease(&lock, kReleaseSite);
        });
        // A running holder lets the waiter go through three full rounds, then
        // frees the word alone: its owner store would open a window in which
        // the waiter may rightly yield.
        std::thread releaser;
        if (!c.yields) {
            const Plat::SimCpu* waiter = &Plat::CurrentCpu();
            releaser = std::thread([&, waiter] {
                // For a loop of 50 this waits for 153 pauses, past three full rounds, so a waiter
                // that wrongly yields to a running holder has had the chance to do so.
                WaitForPauses(waiter, pauses0, 3 * (c.mutexLoop + 1));
                __atomic_store_n(&lock.iValue, Mon::SPINLOCK_FREE, __ATOMIC_RELEASE);
            });
        }

        // A waiter that never gets the lock ends in the deadlock abort.
        auto r = TestHost::RunCatchingAbort([&] { Mon::SpinLockAcquire(&lock, kSite); });
        // Joining comes before the assertion because ASSERT leaves the function, and destroying a
        // std::thread that is still joinable terminates the program.
        if (releaser.joinable())
            releaser.join();
        ASSERT_FALSE(r.aborted);

        EXPECT_EQ(lock.uOwner, 0u);
        EXPECT_TRUE(irqOffAtHost);
        EXPECT_TRUE(Mon::HwIrqEnabled());
        if (c.yields) {
            uint64_t m = c.mutexLoop;
            EXPECT_EQ(pausesAtYield, (std::vector<uint64_t>{m, 2 * m, 3 * m}));
        } else {
            EXPECT_TRUE(pausesAtYield.empty());
        }
        ASSERT_EQ(Mon::g_SpinLockStatCount, 1u);
        // Three yields within one acquisition still make one wait.
        EXPECT_EQ(Mon::g_SpinLockStats[0].uWaitCount, 1u);
        Mon::SpinLockRelease(&lock, kReleaseSite);
    }
}

// Ten seconds at 2,000,000 ticks per second are 20,000,000 ticks, so with a start of 5000 the
// first fatal reading is 20,005,000 and 20,004,999 still passes. A clock that stands still or runs
// backwards is fatal as well, because elapsed time could no longer be measured.
TEST_F(Locks, DeadlockRuleIsTenSecondsAfterTheStart)
{
    constexpr uint64_t hz = 2000000, start = 5000;
    Mon::SetTscFrequency(hz);
    struct Case {
        uint64_t now;
        bool aborts;
    } cases[] = {
        {start + 10 * hz - 1, false},
        {start + 10 * hz, true},
        {start + 20 * hz, true},
        {start, true},      // the TSC did not move
        {start - 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        auto r = TestHost::RunCatchingAbort([&] { Mon::DetectDeadlock(&lock, kSite, start, c.now); });
        EXPECT_EQ(r.aborted, c.aborts);
        if (c.aborts) {
            EXPECT_EQ(r.message, "PANIC@49.1");
        }
    }
}

TEST_F(Locks, StuckHolderAbortsAtTheDeadlockCheckAfterTenSeconds)
{
    constexpr uint64_t hz = 2000000, step = 1000000; // half a second per TSC read
    Mon::SetTscFrequency(hz);
    // With 0 the waiter looks at the holder without a long spin first. The holder counts as
    // running, so it keeps pausing and does not go to the host.
    Mon::MonState.Param.uMutexLoop = 0;
    Mon::SpinLockStat holder{"&holder @ Core\\Holder:12", 0, 1, 2};
    Hold(lock, 1);
    // The deadlock message takes the place where the lock was taken from this record, so the text
    // checked below contains the holder's site and not the waiter's.
    lock.pStat = &holder;

    // At 2 MHz a step of 1,000,000 ticks is half a second, so the wait reaches its limit after a
    // fixed number of reads, whatever the speed of the real machine.
    Plat::TscSetVirtual(1000, step);
    LogCapture log;
    // The expected difference is 20 * 4096 - 1 = 81919 pauses: the round that makes the twentieth
    // check aborts before its own pause.
    uint64_t pauses0 = Pauses();
    auto r = TestHost::RunCatchingAbort([&] { Mon::SpinLockAcquire(&lock, kSite); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "PANIC@49.1");
    // The TSC is read at the start and at every 4096th round; 20 half-second
    // reads reach 10 seconds, and every round before the fatal check paused
    // once (the holder was running).
    EXPECT_EQ(Pauses() - pauses0, 20u * Mon::SPINLOCK_DEADLOCK_ROUNDS - 1);
    EXPECT_TRUE(log.Contains(std::string("[FATAL] DEADLOCK detected at ") + kSite +
                             " vcpu 0, lock taken at &holder @ Core\\Holder:12 vcpu 1\n"))
        << log.Text();
}

TEST_F(Locks, StatisticsKeyBySiteAddressAndTheDumpSortsAndResets)
{
    // 25 sites with spin times in a scrambled order; the first one twice.
    std::vector<std::string> sites;
    // All names are built before the first one is recorded. The table keeps the c_str() pointers,
    // and growing the vector later could move the strings and leave those pointers dangling.
    for (int i = 0; i < 25; i++)
        sites.push_back("&l" + std::to_string(i) + " @ Core\\Site:" + std::to_string(i));
    // Since 7 and 25 share no factor, (i * 7) % 25 + 1 takes every value from 1 to 25 once. Site 0
    // gets 1000 and site 7 gets the largest, 49 % 25 + 1 = 25, hence 25000.
    for (int i = 0; i < 25; i++)
        Mon::SpinLockStatRecord(&lock, sites[i].c_str(), 0, uint64_t((i * 7) % 25 + 1) * 1000);
    TestHost::BecomeVcpu(6);
    // The last two arguments are start and end, so this adds 500 to the first site's 1000. The
    // record then names the latest waiter, VCPU 6, stored as 7.
    Mon::SpinLockStatRecord(&lock, sites[0].c_str(), 100, 600);

    ASSERT_EQ(Mon::g_SpinLockStatCount, 25u);
    const Mon::SpinLockStat& first = Mon::g_SpinLockStats[0];
    EXPECT_EQ(first.pszSite, sites[0].c_str());
    EXPECT_EQ(first.uWaitCount, 2u);
    EXPECT_EQ(first.uSpinTime, 1000u + 500u);
    EXPECT_EQ(first.uVcpuPlusOne, 7u);
    EXPECT_EQ(lock.pStat, &first);

    LogCapture log;
    Mon::SpinLockStatDump();
    EXPECT_EQ(Mon::g_SpinLockStatCount, 0u);
    const std::string& text = log.Text();
    EXPECT_NE(text.find("               SMP spinlock statistics            \n"), std::string::npos) << text;
    EXPECT_NE(text.find("         spin_time   waited_times CODE\n"), std::string::npos) << text;
    size_t rows = 0;
    for (size_t at = text.find("ms ("); at != std::string::npos; at = text.find("ms (", at + 1))
        rows++;
    EXPECT_EQ(rows, 20u) << "at most 20 site rows";
    size_t firstRow = text.find("ms (");
    // The name of site 7 is 17 characters long, so it must start 17 before the end of the first
    // row.
    EXPECT_EQ(text.find("&l7 @ Core\\Site:7"), text.find('\n', firstRow) - 17) << "the largest spin time comes first";
    EXPECT_NE(text.find("TOTAL "), std::string::npos);
    EXPECT_NE(text.find("(25 total infos)"), std::string::npos);
    for (const auto& s : Mon::g_SpinLockStats)
        ASSERT_TRUE(s.pszSite == nullptr && s.uSpinTime == 0 && s.uWaitCount == 0 && s.uVcpuPlusOne == 0);
    // The snapshot outlives the reset and holds all 25 sites in descending order, not just the 20
    // printed. Row 0 is 25000; row 24 is site 0 with 1000 + 500 = 1500, still below the 2000 of
    // row 23.
    for (int i = 0; i < 25; i++)
        EXPECT_EQ(Mon::g_SpinLockStatSnapshot[i].uSpinTime, uint64_t(25 - i) * 1000 + (25 - i == 1 ? 500 : 0))
            << "row " << i;
}

TEST_F(Locks, FullStatisticsTableRecordsNoNewSite)
{
    // The address of each element serves as a site. The bytes are all alike, so the records can
    // differ by address alone, and there is one more address than the table has room for.
    static char sites[Mon::SPINLOCK_STAT_RECORDS + 1];
    for (uint32_t i = 0; i < Mon::SPINLOCK_STAT_RECORDS; i++)
        Mon::SpinLockStatRecord(&lock, &sites[i], 0, 1);
    ASSERT_EQ(Mon::g_SpinLockStatCount, Mon::SPINLOCK_STAT_RECORDS);
    Mon::SpinLockStat* last = lock.pStat;
    EXPECT_EQ(last, &Mon::g_SpinLockStats[Mon::SPINLOCK_STAT_RECORDS - 1]);

    // The extra site finds no room: the count stays, and the lock keeps pointing to its previous
    // record instead of to none.
    Mon::SpinLockStatRecord(&lock, &sites[Mon::SPINLOCK_STAT_RECORDS], 0, 1);
    EXPECT_EQ(Mon::g_SpinLockStatCount, Mon::SPINLOCK_STAT_RECORDS);
    EXPECT_EQ(lock.pStat, last);

    // A full table still finds the sites it already holds, so their counts go on.
    Mon::SpinLockStatRecord(&lock, &sites[0], 0, 1);
    EXPECT_EQ(Mon::g_SpinLockStats[0].uWaitCount, 2u);
    EXPECT_EQ(lock.pStat, &Mon::g_SpinLockStats[0]);
}

TEST_F(Locks, DoubleUnlockLeavesTheLockFree)
{
    LogCapture log;
    Mon::SpinLockAcquire(&lock, kSite);
    Mon::SpinLockRelease(&lock, kReleaseSite);
    EXPECT_FALSE(log.Contains("Double unlock"));
    // The second release finds the lock free. It logs the releasing site and must leave the exact
    // free value, which is compared below because IsFree would accept any positive word.
    Mon::SpinLockRelease(&lock, kReleaseSite);
    EXPECT_TRUE(log.Contains(std::string("Warning!!! Double unlock for spinlock ") + kReleaseSite + "\n"));
    EXPECT_TRUE(IsFree(lock));
    EXPECT_EQ(lock.iValue, Mon::SPINLOCK_FREE);
}

TEST_F(Locks, MisalignedLockAbortsTheNextDump)
{
    auto clean = TestHost::RunCatchingAbort([] { Mon::SpinLockStatDump(); });
    EXPECT_FALSE(clean.aborted);

    // Checked directly: an init at this address would itself be undefined.
    alignas(8) static char storage[sizeof(Mon::SpinLock) + 8];
    // The buffer is aligned to 8, so the offsets decide the result: 4 is accepted and 2 is not.
    // The check itself merely records the site; the abort comes with the next dump.
    Mon::SpinLockCheckAlign(storage + 4, "&aligned @ Core\\Site:1");
    EXPECT_EQ(Mon::g_pszMisalignedLockSite, nullptr);
    Mon::SpinLockCheckAlign(storage + 2, "&odd->lock @ Core\\Site:2");

    auto r = TestHost::RunCatchingAbort([] { Mon::SpinLockStatDump(); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "PANIC@49.2 (&odd->lock @ Core\\Site:2)");
}

// --- the derived kinds --------------------------------------------------------

TEST_F(Locks, RWLockWriterWaitsForTheReadersInside)
{
    Mon::MonState.Param.uMutexLoop = 8;
    Mon::RWLock rw;
    Mon::RWLockInit(&rw);
    Mon::RWLockReadLock(&rw);
    EXPECT_EQ(rw.uReaders, 1u);
    EXPECT_TRUE(IsFree(rw.WriteLock));

    // The reader is at the host: the writer lets it run after a full spin.
    uint64_t pauses0 = Pauses();
    std::vector<uint64_t> pausesAtYield;
    TestHost::SetRequestHandler([&](uint32_t, uint32_t reason) {
        EXPECT_EQ(reason, Mon::HOST_RET_WAIT_LOCK);
        pausesAtYield.push_back(Pauses() - pauses0);
        Mon::RWLockReadUnlock(&rw);
    });
    // One thread plays both sides. The writer spins 8 pauses on the remaining reader, asks the
    // host, and the handler leaves the read lock on the reader's behalf; without that the wait
    // would not end.
    Mon::RWLockWriteLock(&rw);
    EXPECT_EQ(pausesAtYield, std::vector<uint64_t>{8});
    EXPECT_EQ(rw.uReaders, 0u);
    EXPECT_EQ(rw.WriteLock.iValue, Mon::SPINLOCK_HELD);
    EXPECT_EQ(rw.WriteLock.uOwner, 0u);
    Mon::RWLockWriteUnlock(&rw);
    EXPECT_TRUE(IsFree(rw.WriteLock));
}

TEST_F(Locks, RWLockReadersNeverSeeAWriterInside)
{
    constexpr int kReaders = 3, kRounds = 5000;
    Mon::RWLock rw;
    Mon::RWLockInit(&rw);
    // The writer sets both to the same value with a pause between, so a reader that overlaps it
    // can see them differ. Volatile keeps the compiler from merging or dropping the accesses.
    volatile uint64_t a = 0, b = 0;
    std::atomic<bool> writerInside{false};
    std::atomic<int> bad{0};

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        TestHost::BecomeVcpu(1);
        for (int i = 1; i <= kRounds; i++) {
            Mon::RWLockWriteLock(&rw);
            writerInside = true;
            a = i;
            Mon::HwPause();
            b = i;
            writerInside = false;
            Mon::RWLockWriteUnlock(&rw);
        }
    });
    for (int t = 0; t < kReaders; t++) {
        threads.emplace_back([&, t] {
            TestHost::BecomeVcpu(t + 2);
            for (int i = 0; i < kRounds; i++) {
                Mon::RWLockReadLock(&rw);
                uint64_t x = a;
                Mon::HwPause();
                // Two independent signs of overlap are checked: the flag catches a writer that is
                // inside now, the unequal pair one that passed between the two reads.
                if (writerInside || x != b)
                    bad++;
                Mon::RWLockReadUnlock(&rw);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(rw.uReaders, 0u);
    EXPECT_TRUE(IsFree(rw.WriteLock));
}

TEST_F(Locks, SeqLockReaderRereadsWhenTheSequenceMoved)
{
    Mon::SeqLock sl;
    Mon::SeqLockInit(&sl);
    int data = 1, passes = 0, seen = 0;
    uint32_t s;
    do {
        s = Mon::SeqLockReadBegin(&sl);
        passes++;
        seen = data;
        // The write comes after `seen` took the old value 1. The sequence goes from 0 to 1 and
        // then 2, so the first pass, begun at 0, is repeated, and the second reads 2 under
        // sequence 2.
        if (passes == 1) { // a writer passes while we read
            Mon::SeqLockWriteBegin(&sl);
            data = 2;
            Mon::SeqLockWriteEnd(&sl);
        }
    } while (Mon::SeqLockReadRetry(&sl, s));
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(s, 2u);
    EXPECT_TRUE(IsFree(sl.lock));
}

TEST_F(Locks, SeqLockReaderWaitsWhileTheSequenceIsOdd)
{
    Mon::SeqLock sl;
    Mon::SeqLockInit(&sl);
    volatile int data = 1;
    // The write section stays open while the reader starts, so the sequence is odd and the reader
    // must wait in SeqLockReadBegin.
    Mon::SeqLockWriteBegin(&sl);
    EXPECT_EQ(sl.uSequence, 1u);

    std::atomic<bool> done{false};
    std::atomic<const Plat::SimCpu*> readerCpu{nullptr};
    int seen = 0;
    uint32_t seenSeq = 0;
    std::thread reader([&] {
        TestHost::BecomeVcpu(1);
        readerCpu = &Plat::CurrentCpu();
        uint32_t s;
        do {
            s = Mon::SeqLockReadBegin(&sl);
            seen = data;
        } while (Mon::SeqLockReadRetry(&sl, s));
        seenSeq = s;
        done = true;
    });
    while (readerCpu == nullptr)
        std::this_thread::yield();
    WaitForPauses(readerCpu, 0, 100);
    EXPECT_FALSE(done);
    // The new value must be stored before the section is closed, since the reader may read as soon
    // as the sequence is even again.
    data = 2;
    Mon::SeqLockWriteEnd(&sl);
    reader.join();
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(seenSeq, 2u);
}

// Nested acquisitions by one VCPU raise its own count, and the inner spin lock is taken once. The
// count goes 2, 1, 0, and the spin lock is freed at 0.
TEST_F(Locks, RSpinLockIsFreedByTheOutermostRelease)
{
    static Mon::RSpinLock rs;
    Mon::RSpinLockInit(&rs);
    TestHost::BecomeVcpu(3);
    Mon::RSpinLockAcquire(&rs, kSite);
    Mon::RSpinLockAcquire(&rs, kSite);
    EXPECT_EQ(rs.slock.iValue, Mon::SPINLOCK_HELD);
    EXPECT_EQ(rs.slock.uOwner, 3u);
    EXPECT_EQ(rs.Nesting[3].uCount, 2u);

    Mon::RSpinLockRelease(&rs, kReleaseSite);
    EXPECT_EQ(rs.slock.iValue, Mon::SPINLOCK_HELD);
    EXPECT_EQ(rs.Nesting[3].uCount, 1u);

    Mon::RSpinLockRelease(&rs, kReleaseSite);
    EXPECT_TRUE(IsFree(rs.slock));
    EXPECT_EQ(rs.Nesting[3].uCount, 0u);
    for (uint32_t v = 0; v < Mon::MAX_VCPUS; v++)
        EXPECT_EQ(rs.Nesting[v].uCount, 0u) << v;
    // Entries lie 64 bytes apart, the usual x86 cache line size, so VCPUs that update their own
    // counts do not write to the same line.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&rs.Nesting[1]) - reinterpret_cast<uintptr_t>(&rs.Nesting[0]), 64u);
}

} // namespace
