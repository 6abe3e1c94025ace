// The test statistics: the counting hooks' edge cases, the instruction
// cache's aging, and the periodic dump with its reset.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/Diag/TestStat.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "support/LogCapture.h"
#include "support/Saved.h"

using namespace Mon;

namespace {

// Points the statistics globals at memory owned by the test. Start must run before any counting
// hook, because it supplies the records, the instruction caches and the on switch. The Saved
// members keep the previous globals, so real and test memory do not mix between tests.
class Stats : public ::testing::Test {
protected:
    void Start(u32 vcpus)
    {
        MonState.SmpData.uVcpuCount = vcpus;
        // Room for one record more than there are VCPUs, since a dump moves the records to a
        // second placement. The final + 1 makes up for the division rounding down, and u64
        // elements keep the records aligned to 8 bytes.
        records_.assign(TEST_STAT_VCPU_BYTES * (vcpus + 1) / 8 + 1, 0);
        g_MonBufPtrs.pStatsPerCpu = records_.data();
        caches_.clear();
        for (u32 v = 0; v < vcpus; v++) {
            // Each cache is a separate allocation, so the raw pointer stored in the globals stays
            // valid while the vector grows.
            caches_.push_back(std::make_unique<InstrStatCache>());
            g_MonBufPtrs.pStatsInstrHash[v] = caches_.back().get();
        }
        MonState.pHypmonData = hypmon_.get();
        // Initialisation comes after the VCPU count and the buffer pointers are set, and counting
        // is switched on last.
        TestStatInit();
        g_bTestStatOn = 1;
    }

    // Looks the record up on every call. A dump changes its address, so a reference kept across a
    // dump would refer to the old placement.
    TestStatVcpu& Vcpu(u32 v) { return *TestStatOf(v); }

    Saved<u32> count_{MonState.SmpData.uVcpuCount};
    Saved<MonBufPointers> ptrs_{g_MonBufPtrs};
    Saved<TestStatVcpu*[MAX_VCPUS]> records0_{g_pTestStatVcpu};
    Saved<TestStatGlobalArea> global_{TestStatGlobal};
    Saved<u32> on_{g_bTestStatOn};
    Saved<HypmonData*> hypmonPtr_{MonState.pHypmonData};
    std::unique_ptr<HypmonData> hypmon_ = std::make_unique<HypmonData>();
    std::vector<u64> records_;
    std::vector<std::unique_ptr<InstrStatCache>> caches_;
};

TEST_F(Stats, SortedTablesKeepTheLargestCountsFirstAndStopAtTheirSize)
{
    Start(1);
    // Fills the table with 20 distinct MSRs of count 1, so the next new one has no room.
    for (u32 msr = 0; msr < TS_MSRS; msr++)
        TestStatMsrRead(0x100 + msr);
    TestStatMsrRead(0x999);
    const TestStatSorted<TS_MSRS>& t = Vcpu(0).MsrReads;
    EXPECT_EQ(t.uUsed, TS_MSRS) << "the 21st MSR is not recorded";
    // 0x107 sits at index 7 and reaches count 2. The first entry with a smaller count is 0x100 at
    // index 0, so the two swap; the entries between them do not shift.
    TestStatMsrRead(0x100 + 7);
    EXPECT_EQ(t.auKey[0], 0x107u) << "an MSR already in the table still counts and moves up";
    EXPECT_EQ(t.auCount[0], 2u);
    EXPECT_EQ(t.auKey[7], 0x100u) << "it changed places with the first entry below its count";

    // Ports: 0x60 twice, 0x64 once, 0x70 three times; then 0x64 to three.
    for (u32 port : {0x60u, 0x60u, 0x64u, 0x70u, 0x70u, 0x70u})
        TestStatIoPortRead(0, port);
    // After the loop the order is 0x70 with 3, 0x60 with 2 and 0x64 with 1.
    const TestStatSorted<TS_PORTS>& p = Vcpu(0).PortReads;
    EXPECT_EQ(p.auKey[0], 0x70u);
    EXPECT_EQ(p.auKey[1], 0x60u);
    EXPECT_EQ(TestStatIoPortRead(0, 0x64), 2u) << "a tie with the entry above: no move";
    EXPECT_EQ(p.auKey[2], 0x64u);
    // 0x64 goes from 2 to 3. It swaps with 0x60, the first entry below 3, and not with 0x70, which
    // also has 3. The return value is still its old index.
    EXPECT_EQ(TestStatIoPortRead(0, 0x64), 2u) << "the index before the move";
    EXPECT_EQ(p.auKey[0], 0x70u) << "equal counts keep their order of arrival";
    EXPECT_EQ(p.auKey[1], 0x64u);
    EXPECT_EQ(p.auKey[2], 0x60u);
}

TEST_F(Stats, OutOfRangeArgumentsAreLoggedAndChangeNothing)
{
    Start(1);
    LogCapture log;
    // 256 is the first vector past the valid range of 0 to 255, and some of the messages print it
    // as 0x100.
    TestStatGuestExceptionIntercept(256);
    TestStatMonitorException(256);
    TestStatGuestExceptionInject(256);
    TestStatApicRead(0, 0x1000);
    TestStatOtgCommand(0, 27);
    EXPECT_TRUE(log.Contains("PANIC@53.222(256)\n")) << log.Text();
    EXPECT_TRUE(log.Contains("PANIC@53.5(0x100)\n"));
    EXPECT_TRUE(log.Contains("PANIC@53.2(0x100)\n"));
    EXPECT_TRUE(log.Contains("PANIC@53.6(1000)\n"));
    EXPECT_TRUE(log.Contains("WRONG OTG CMD: 1b\n"));
    // The memory was zeroed in Start, so comparing the whole record with zeros finds a stray write
    // to any counter, not just to the ones these hooks normally change.
    const std::vector<u8> zero(sizeof(TestStatVcpu), 0);
    EXPECT_EQ(memcmp(&Vcpu(0), zero.data(), zero.size()), 0);
}

TEST_F(Stats, EventSourcesLatencyDpcsAndCr3)
{
    Start(1);
    // Raised twice by different sources before one injection: the source becomes the shared marker
    // instead of naming the last one. The injection then counts once and clears the raise time.
    EXPECT_EQ(TestStatExceptionRaised(0, 0x30, 1), 0u);
    EXPECT_EQ(TestStatExceptionRaised(0, 0x30, 4), 1u);
    EXPECT_EQ(Vcpu(0).aExceptions[0x30].uSource, (u32)TS_SOURCE_SHARED) << "two sources before the injection";
    TestStatGuestExceptionInject(0x30);
    EXPECT_EQ(Vcpu(0).aExceptions[0x30].uRaiseTsc, 0u);
    EXPECT_EQ(Vcpu(0).aExceptions[0x30].uInjected, 1u);

    TestStatDpcStart();
    TestStatDpcStop(0);
    TestStatDpcStop(7);
    EXPECT_EQ(TestStatGlobal.uDpcBlockCount, 0u) << "a wait adds time, no count";
    EXPECT_EQ(TestStatGlobal.uDpcOtherCount, 1u);

    // The load still counts as a change of CR3, although the value is left out of the list of
    // recent ones.
    TestStatGuestCr3Load(1, 0x100000000);
    EXPECT_EQ(Vcpu(0).uCr3Change, 1u);
    EXPECT_EQ(Vcpu(0).auLastCr3[0], 0u) << "a CR3 above 4 GB is not tracked";
    TestStatGuestCr3Load(1, 0x5000);
    TestStatGuestCr3Load(1, 0x7000);
    TestStatGuestCr3Load(1, 0x5000);
    EXPECT_EQ(Vcpu(0).auLastCr3[0], 0x5000u);
    EXPECT_EQ(Vcpu(0).auLastCr3[1], 0x7000u);
    EXPECT_EQ(Vcpu(0).auLastCr3[2], 0u) << "a value found again moves to the front, not twice";
    // Each 4 KB page has one bit. 0x5000 is page 5 and 0x7000 is page 7, so the first byte is 0x20
    // | 0x80 = 0xA0.
    EXPECT_EQ(TestStatGlobal.abCr3Total[0], 0xA0u);
}

TEST(InstrStat, AgingKeepsEntriesWithMoreThanFiftyHits)
{
    auto c = std::make_unique<InstrStatCache>();
    InstrStatEmpty(c.get());
    // 52 and 50 records fall on either side of the limit whether or not the one that creates the
    // entry counts as a hit.
    for (u32 i = 0; i < 52; i++)
        InstrStatRecord(c.get(), 0x1000, 1, 0, 0);
    for (u32 i = 0; i < 50; i++)
        InstrStatRecord(c.get(), 0x2000, 1, 0, 0);
    InstrStatRecord(c.get(), 0x3000, 1, 0, 0);
    InstrStatAge(c.get(), 3);
    EXPECT_NE(InstrStatFind(c.get(), 0x1000), nullptr);
    EXPECT_EQ(InstrStatFind(c.get(), 0x2000), nullptr);
    EXPECT_EQ(InstrStatFind(c.get(), 0x3000), nullptr);
    EXPECT_EQ(c->uLive, 1u);
    EXPECT_EQ(c->uCleaned, 2u);
}

TEST(InstrStat, AFullCacheStaysBoundedAndConsistent)
{
    auto c = std::make_unique<InstrStatCache>();
    InstrStatEmpty(c.get());
    // 5000 different keys force the cache to reuse or drop entries; afterwards its counter and its
    // linked list must still agree.
    for (u64 k = 0; k < 5000; k++)
        InstrStatRecord(c.get(), k * 7, 1, 0, 0);
    EXPECT_LE(c->uLive, TS_INSTR_ENTRIES);
    u32 listed = 0;
    // The bound on `listed` ends the walk if the list contains a loop, so a damaged list fails the
    // comparison instead of hanging the test.
    for (u16 i = c->uHead; i != TS_INSTR_NONE && listed <= TS_INSTR_ENTRIES; i = c->aEntries[i].uNext)
        listed++;
    EXPECT_EQ(listed, c->uLive) << "the list holds every live entry once";
}

TEST_F(Stats, TheDumpComesEveryTenthTickInSectionOrderThenResets)
{
    Start(2);
    TestStatMsrWrite(0x1B);
    // Registers are indexed by offset / 8, so 0x30 is element 6. The dump turns that back into
    // "read[ 30]".
    TestStatOf(1)->auApicReads[0x30 / 8] = 5;
    LogCapture log;
    for (u32 tick = 1; tick <= 9; tick++)
        TestStatTick();
    EXPECT_EQ(log.Text(), "") << "ticks 1 to 9 print nothing";

    TestStatVcpu* before = TestStatOf(0);
    TestStatTick();
    // A copy is taken because the log goes on growing with the second dump.
    const std::string first = log.Text();
    EXPECT_NE(first.find("Statistic (No code analysis mode) 10 sec. ="), std::string::npos) << first;
    const char* order[] = {"-= Instruction statistics =-", "Total guest returns", "Protected Areas", "Exceptions <",
                           "Ports <", "Guest CR3 Usage", "Local APIC read/write", "OTG commands",
                           "IRQ Window reason stats", "#PF Exceptions Reasons", "DMM Manager",
                           "Monitor-Host Transitions", "Timings", "Emulated MSRs access", "DPC statistics",
                           "Internal Monitor IPI's stats", "Unknown type of IPI command(2)", " > Function",
                           "Live Migration"};
    size_t at = 0;
    for (const char* section : order) {
        // Each search begins where the previous section was found, so a section printed too early
        // is not found and the order is checked as well.
        size_t next = first.find(section, at);
        ASSERT_NE(next, std::string::npos) << section;
        at = next;
    }
    EXPECT_NE(first.find("==== VCPU 1 ====\n \n  read[ 30]=       5    write[ 30]=       0\n"), std::string::npos)
        << "VCPU 1's APIC reads";
    EXPECT_NE(first.find(" > Writes:\n MSR_IA32_APIC_BASE                     1\n"), std::string::npos);
    // The DPC section has only its title when nothing was counted.
    EXPECT_NE(first.find("DPC statistics <<<<<<<<<<<<<<<<<<<<<<<<<<<<\n\n \n>>>"), std::string::npos);

    EXPECT_NE(TestStatOf(0), before) << "the records moved to the other placement";
    // The counters are unsigned, so a sum of 0 shows that both the MSR write and the APIC reads
    // were cleared.
    EXPECT_EQ(TestStatOf(0)->MsrWrites.uUsed + TestStatOf(1)->auApicReads[6], 0u);
    EXPECT_EQ(TestStatGlobal.uSeconds, 10u) << "the seconds counter is kept";
    // For the instruction cache the dump leaves a reset request in the cache.
    EXPECT_EQ(caches_[0]->bResetRequested, 1u);

    // Ten more ticks give the second dump, which must move the records back to where they were
    // before the first.
    for (u32 tick = 11; tick <= 20; tick++)
        TestStatTick();
    EXPECT_NE(log.Text().find("20 sec. ="), std::string::npos);
    EXPECT_EQ(TestStatOf(0), before) << "and back";
}

TEST_F(Stats, HostTransitionsNameKnownAndUnknownCodes)
{
    Start(1);
    LogCapture log;
    // The counters are written straight into the record to reach codes on both sides of the name
    // table: 49 has a name, 50 has none.
    TestStatOf(0)->auPerCommand[49] = 2;
    TestStatOf(0)->auPerCommand[50] = 1;
    // Each row is a pair of request code and count, and uApiCallsUsed tells how many rows are
    // filled.
    TestStatOf(0)->aauApiCalls[0][0] = 1501;
    TestStatOf(0)->aauApiCalls[0][1] = 4;
    TestStatOf(0)->aauApiCalls[1][0] = 9999;
    TestStatOf(0)->aauApiCalls[1][1] = 1;
    TestStatOf(0)->uApiCallsUsed = 2;
    TestStatDump();
    EXPECT_TRUE(log.Contains("            APP_CMD_API_REQUEST : 2\n")) << log.Text();
    EXPECT_TRUE(log.Contains("            unknown APP_CMD (!) : 1\n"));
    EXPECT_TRUE(log.Contains("                API_GET_MON_SYM : 4\n"));
    EXPECT_TRUE(log.Contains("            unknown API request : 1\n"));
}

} // namespace
