// The sampling profiler: calibration of the host timer vector, the sample
// records in the shared ring, monitor-time accounting and the guest
// address-space descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Core/HostLink/ByteRing.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateShare.h"
#include "Core/MonitorState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Cpu.h"
#include "Profiling/Profiler.h"
#include "support/GuestRegs.h"
#include "support/LogCapture.h"
#include "support/Saved.h"

using namespace Mon;

namespace {

// 2^20 kHz: the monitor's reciprocal of it is exact, and so are the
// microseconds of whole seconds.
constexpr u64 kTscHz = 1048576000;
constexpr u64 kSecond = kTscHz;
// Not 0, so that a time since the start never equals the raw TSC value.
constexpr u64 kStart = 5000;

// Runs the profiler on a private buffer and a virtual clock. SetUp only provides the surroundings;
// a test calls Init to prepare the buffer, moves the clock with At, raises samples and drains them
// with Records.
class Prfl : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_MonBufPtrs.pPrfl = buffer_.data();
        MonState.pHypmonData = &hyp_;
        tscHz_ = GetTscFrequency();
        SetTscFrequency(kTscHz);
        Plat::TscSetVirtual(kStart);
        // CS is marked as loaded in both masks, and the selector stored below is the one expected
        // in guest samples. The old masks and selector are kept because no Saved member covers
        // them.
        EMULATED_CPU_STATE& cpu = MonState.Emulate.Cpu[0];
        masks_[0] = cpu.uSegSelLoadedMask;
        masks_[1] = cpu.uSegDescrLoadedMask;
        cpu.uSegSelLoadedMask |= 1u << SEG_CS;
        cpu.uSegDescrLoadedMask |= 1u << SEG_CS;
        selector_ = MonStateShare[0].aSegRegSels[SEG_CS];
        MonStateShare[0].aSegRegSels[SEG_CS] = 0x0F08;
    }
    void TearDown() override
    {
        MonState.Emulate.Cpu[0].uSegSelLoadedMask = masks_[0];
        MonState.Emulate.Cpu[0].uSegDescrLoadedMask = masks_[1];
        MonStateShare[0].aSegRegSels[SEG_CS] = selector_;
        SetTscFrequency(tscHz_);
        Plat::TscUseReal();
    }

    // The host type and the settings must be in place before PrflInit, and monitor time starts to
    // run at kStart afterwards. The clock itself is not moved, so a test that calls this
    // repeatedly sets it back with At first.
    void Init(const std::string& settings, i32 hostOs = 1)
    {
        MonState.PrimaryOsInfo.iPrimaryOsType = hostOs;
        SystemFlagsSet(settings.c_str(), (u32)settings.size());
        PrflInit();
        PrflTimeStart(kStart);
    }
    PrflMemory& Mem() { return *reinterpret_cast<PrflMemory*>(buffer_.data()); }

    // A nonzero monitorCode says that the interrupt hit monitor code, 0 that it hit the guest.
    static void Interrupt(u32 vector, u32 monitorCode)
    {
        GuestSwitchStack f{};
        f.uIntNo = vector;
        f.Cs = 0x10;
        PrflSampleOnInterrupt(0, monitorCode, &f);
    }
    static void At(u64 tsc) { Plat::TscSetVirtual(tsc); }

    // The records in the ring, each as its bytes.
    std::vector<std::vector<u8>> Records()
    {
        // Reading drains the ring, so a second call returns just the records written since the
        // first. The buffer is as large as the ring and is then cut to the bytes actually read.
        std::vector<u8> bytes(PRFL_RING_BYTES);
        bytes.resize(ByteRingRead(&Mem().Ring, bytes.data(), (u32)bytes.size()));
        std::vector<std::vector<u8>> out;
        for (size_t at = 0; at + 8 <= bytes.size();) {
            PrflSampleHeader h;
            std::memcpy(&h, &bytes[at], 8);
            // The length of a record follows from its 8-byte header, so the records can be walked
            // without separators.
            const u32 n = PrflSampleBytes(h);
            EXPECT_LE(at + n, bytes.size()) << "a record is whole";
            // The end is clamped because the EXPECT above does not stop the test, and a record
            // reaching past the data would otherwise be copied from beyond the vector.
            out.emplace_back(bytes.begin() + at, bytes.begin() + std::min<size_t>(at + n, bytes.size()));
            at += n;
        }
        return out;
    }

    // Built with parentheses on purpose: braces around the size would make a vector with that
    // number as its single element.
    std::vector<u64> buffer_ = std::vector<u64>(PRFL_MEMORY_BYTES / 8);
    HypmonData hyp_{};
    Saved<void*> prfl_{g_MonBufPtrs.pPrfl};
    Saved<HypmonData*> hypmon_{MonState.pHypmonData};
    Saved<MonPrimaryOsInfo> hostOs_{MonState.PrimaryOsInfo};
    Saved<SystemFlagsStore> flags_{g_SystemFlags};
    TestRegs::Scope regs_;
    u64 tscHz_ = 0;
    u32 masks_[2] = {};
    u16 selector_ = 0;
    LogCapture log_;
};

// The value 4 lies 1 away from both 3 and 5 and becomes 3. 64 becomes 50, which is 14 away against
// 36 for 100, and 99 rounds up to 100. A rate of 0 still gives 1, and 9000000 falls back to
// 5000000.
TEST(PrflRate, TheApproximateRateIsTheNearestRoundValueTheSmallerOnATie)
{
    const struct {
        u32 exact, approx;
    } cases[] = {
        {1024, 1000}, {64, 50}, {0, 1}, {1, 1}, {4, 3}, {250, 200}, {7, 5}, {99, 100}, {9000000, 5000000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PrflApproxRate(c.exact), c.approx) << c.exact;
}

TEST_F(Prfl, CalibrationChoosesAPreferredVectorSeenOftenElseTheMostFrequent)
{
    // The threshold lies at 90 interrupts in two seconds: 90 and 95 are enough, 89 is not. The
    // Windows row ignores 0xDF despite its 500, as the preferred vectors depend on the host. In
    // the last row 0xD1 and 0x41 tie at 300 and the lower number wins.
    const struct {
        const char* what;
        i32 hostOs;
        std::vector<std::pair<u32, u32>> counts;   // vector, interrupts
        u32 chosen;
    } cases[] = {
        {"Linux, 0xDF past the threshold", 1, {{0xDF, 95}, {0xEC, 4000}}, 0xDF},
        {"Linux, 0xDF below it", 1, {{0xDF, 89}, {0xEC, 4000}}, 0xEC},
        {"Linux, the second preferred", 1, {{0x30, 90}, {0xEC, 4000}}, 0x30},
        {"Windows", 0, {{0xDF, 500}, {0xD1, 120}}, 0xD1},
        {"another host, a tie", 2, {{0xD1, 300}, {0x41, 300}, {0x40, 200}}, 0x41},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The clock still stands at the end of the previous case, so it goes back before Init
        // starts the monitor time at kStart.
        At(kStart);
        Init("vm.profiler=1", c.hostOs);
        At(kStart + kSecond);
        for (const auto& [vector, n] : c.counts)
            for (u32 i = 0; i < n; i++)
                Interrupt(vector, 1);
        EXPECT_EQ(Mem().auTimerVector[0], 0u) << "not before two seconds";
        // The interrupt that ends the two seconds is counted too.
        At(kStart + 2 * kSecond);
        // Vector 0x20 is in none of the lists, so its one interrupt cannot change which vector
        // wins or the count of the winner.
        Interrupt(0x20, 1);
        for (u32 cpu : {0u, 7u, 255u})
            EXPECT_EQ(Mem().auTimerVector[cpu], c.chosen) << "every CPU takes the vector";
        u32 count = 0;
        for (const auto& [vector, n] : c.counts)
            count = vector == c.chosen ? n : count;
        // The exact rate is the count over two seconds, in whole numbers: 95 gives 47, and the 300
        // of the last case give 150, which is rounded to 100.
        EXPECT_EQ(Mem().auExactRate[0], count / 2);
        EXPECT_EQ(Mem().auApproxRate[0], PrflApproxRate(count / 2));
    }
    // The capture belongs to the fixture and collects the log of all five cases; the values in the
    // second message are those of the last one.
    EXPECT_TRUE(log_.Contains("Profiler timer is calibrated for Rcpu=0"));
    EXPECT_TRUE(log_.Contains("Interrupt number: 0x41, Timer aproximate resolution: 100 (exact=150) per second"));
}

TEST_F(Prfl, CalibrationCountsOnlyMonitorTimeAndThenFiltersOtherVectors)
{
    Init("vm.profiler=1");
    At(kStart + kSecond);
    for (int i = 0; i < 200; i++)
        Interrupt(0xDF, 1);
    // A second at the host does not count.
    PrflTimeAccount(kStart + kSecond);
    // Accounting closed the first second and this opens a new stretch a second later. At the next
    // interrupt the clock shows 2.5 seconds but the monitor has run for 1.5, so calibration waits.
    // At 3 seconds on the clock the monitor total is 2 and it happens.
    PrflTimeStart(kStart + 2 * kSecond);
    At(kStart + 2 * kSecond + kSecond / 2);
    Interrupt(0xDF, 1);
    EXPECT_EQ(Mem().auTimerVector[0], 0u);
    EXPECT_EQ(Mem().auVcpuMonTime[0], kSecond);
    At(kStart + 3 * kSecond);
    Interrupt(0xDF, 1);
    ASSERT_EQ(Mem().auTimerVector[0], 0xDFu);

    std::vector<std::vector<u8>> before = Records();
    // The total is 200 samples in the first second, one at 2.5 seconds and one at 3, which is 202.
    // The last one finished the calibration and is unmarked, which leaves 201.
    EXPECT_EQ(before.size(), 202u);
    EXPECT_EQ(Mem().auUncalibratedSamples[0], 201u) << "the sample that calibrated is not marked";
    EXPECT_EQ(before[0][0] & PRFL_SAMPLE_UNCALIBRATED, 1);
    EXPECT_EQ(before[0][2], 0) << "host CPU";
    EXPECT_EQ(before[0][3], 0xDF) << "vector";
    EXPECT_EQ(before.back()[0] & PRFL_SAMPLE_UNCALIBRATED, 0);
    EXPECT_EQ(before.back()[3], 0) << "no vector once calibrated";

    // The ring was drained above, so the single record found comes from 0xDF; 0xEC was counted
    // during calibration but no longer samples.
    Interrupt(0xEC, 1);
    Interrupt(0xDF, 1);
    EXPECT_EQ(Records().size(), 1u) << "only the timer vector samples";
}

TEST_F(Prfl, AGuestSampleIsSixteenBytesWithItsAddressSpaceAndRip)
{
    Init("vm.profiler=3");
    TestRegs::Of(0).cr3 = 0x1234000;
    TestRegs::Of(0).rip = 0xFFFFF80000401234;
    At(kStart + 10);
    // A guest sample can come from a VM exit or from an interrupt that hit guest code. Both calls
    // see the same registers and must produce the same record.
    PrflSampleOnVmExit(0, 0xDF);
    Interrupt(0xDF, 0);
    std::vector<std::vector<u8>> r = Records();
    ASSERT_EQ(r.size(), 2u);
    for (const std::vector<u8>& rec : r) {
        ASSERT_EQ(rec.size(), 16u);
        EXPECT_EQ(rec[0], (1 << 2) | PRFL_SAMPLE_UNCALIBRATED);
        EXPECT_EQ(rec[1], 0) << "VCPU";
        u16 selector, ctx;
        u64 rip;
        // The record is a plain byte vector, so its fields are copied out instead of being read
        // through cast pointers, which could be misaligned.
        std::memcpy(&selector, &rec[4], 2);
        std::memcpy(&ctx, &rec[6], 2);
        std::memcpy(&rip, &rec[8], 8);
        EXPECT_EQ(selector, 0x0F08);
        // The kind sits in the top two bits and the descriptor index below: 2 << 14 is 0x8000.
        // Both samples have the same CR3 and so share descriptor 0.
        EXPECT_EQ(ctx, 0x8000) << "kind 2, index 0";
        EXPECT_EQ(rip, 0xFFFFF80000401234u);
    }
    EXPECT_EQ(Mem().uCtxCount, 1u);
    EXPECT_EQ(PrflCtxKey(Mem().aCtx[0]), 0x1234000u);
}

TEST_F(Prfl, OnlyTheKindsOfCodeTheFlagsAskForAreSampled)
{
    const struct {
        const char* settings;
        u32 monitorRecords, guestRecords;
    } cases[] = {
        {"", 1, 0},
        {"vm.profiler=1", 1, 0},
        {"vm.profiler=2", 0, 2},
        {"vm.profiler=3", 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        Init(c.settings);
        Interrupt(0xDF, 1);
        Interrupt(0xDF, 0);
        PrflSampleOnVmExit(0, 0xDF);
        u32 monitor = 0, guest = 0;
        // Bytes 6 and 7 hold the address-space number. It is 0 for monitor code, while a guest
        // number has its kind in the high bits and so is nonzero even for index 0.
        for (const std::vector<u8>& rec : Records())
            (rec[6] | rec[7] ? guest : monitor)++;
        EXPECT_EQ(monitor, c.monitorRecords);
        EXPECT_EQ(guest, c.guestRecords);
        EXPECT_EQ(Mem().auUncalibratedSamples[0], c.monitorRecords + c.guestRecords);
    }
}

TEST_F(Prfl, WithTheProfilerOffNothingIsKept)
{
    // The buffer starts with a pattern, so the zeros below show that init clears the head even
    // when the profiler is off.
    std::memset(buffer_.data(), 0x5A, PRFL_HEAD_BYTES);
    Init("vm.profiler=0");
    EXPECT_TRUE(std::all_of(reinterpret_cast<u8*>(buffer_.data()), reinterpret_cast<u8*>(buffer_.data()) + PRFL_HEAD_BYTES,
                            [](u8 b) { return b == 0; }));
    // Three seconds and 100 interrupts of a preferred vector would be enough to calibrate if the
    // profiler were on.
    At(kStart + 3 * kSecond);
    for (int i = 0; i < 100; i++)
        Interrupt(0xDF, 1);
    PrflSampleOnVmExit(0, 0xDF);
    PrflTimeAccount(kStart + kSecond);
    EXPECT_EQ(Mem().auTimerVector[0], 0u);
    EXPECT_EQ(Mem().auVcpuMonTime[0], 0u);
    EXPECT_EQ(Mem().Ring.uSize, 0u);
}

// A buffer is laid out long before init maps and prepares it, and host
// calls come before init and after close: the profiler reads it only in
// between, whatever its head holds.
TEST_F(Prfl, OnlyTheBufferInitPreparedIsTouchedAndOnlyUntilClose)
{
    // Fills the head with a pattern, calls the time and sample entry points and tells whether the
    // pattern survived. SetUp has already set the buffer pointer, so the pointer alone must not
    // make the profiler write.
    auto untouched = [this] {
        std::memset(buffer_.data(), 0x5A, PRFL_HEAD_BYTES);
        PrflTimeAccount(kStart + kSecond);
        Interrupt(0xDF, 1);
        PrflSampleOnVmExit(0, 0xDF);
        return std::all_of(reinterpret_cast<u8*>(buffer_.data()), reinterpret_cast<u8*>(buffer_.data()) + PRFL_HEAD_BYTES,
                           [](u8 b) { return b == 0x5A; });
    };
    EXPECT_TRUE(untouched()) << "before init";
    Init("vm.profiler=3");
    PrflTimeAccount(kStart + kSecond);
    EXPECT_EQ(Mem().auVcpuMonTime[0], kSecond);
    PrflClose();
    EXPECT_TRUE(untouched()) << "after close";
}

// A guest that ran more address spaces than there are descriptors goes on:
// their samples are dropped, those of known spaces kept.
TEST_F(Prfl, AddressSpacesPastTheDescriptorTableAreNotSampled)
{
    Init("vm.profiler=2");
    // Each pass uses a new CR3, one page further on, so descriptors are handed out in order and
    // space i gets index i. The last 100 find no free descriptor and leave no record.
    for (u32 i = 0; i < PRFL_CTX_ELEM_MAX_COUNT + 100; i++) {
        TestRegs::Of(0).cr3 = 0x100000 + i * 0x1000ull;
        PrflSampleOnVmExit(0, 0xDF);
    }
    EXPECT_EQ(Mem().uCtxCount, PRFL_CTX_ELEM_MAX_COUNT);
    EXPECT_EQ(Records().size(), PRFL_CTX_ELEM_MAX_COUNT);
    EXPECT_EQ(PrflFindAndAllocCtxDescr(PRFL_CTX_GUEST_CR3, 0x999000, 0, 0), PRFL_CTX_NONE);
    EXPECT_EQ(PrflFindAndAllocCtxDescr(PRFL_CTX_GUEST_CR3, 0x100000 + 511 * 0x1000, 0, 0), 0x8000 + 511);
    // The table is still full, but this CR3 already has descriptor 7, so the sample is kept with
    // 0x8000 + 7.
    TestRegs::Of(0).cr3 = 0x100000 + 7 * 0x1000;
    PrflSampleOnVmExit(0, 0xDF);
    std::vector<std::vector<u8>> r = Records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][6] | r[0][7] << 8, 0x8000 + 7);
    EXPECT_EQ(PrflFindAndAllocCtxDescr(1, 0x100000, 0, 0), PRFL_CTX_NONE) << "a kind is part of the key";
}

TEST_F(Prfl, AFullRingLosesSamplesAndSaysSoOnce)
{
    Init("vm.profiler=2");
    // A guest record takes 16 bytes, so this many fill the ring to its last byte. CR3 stays the
    // same throughout, so the samples are lost to the ring and not to the descriptor table.
    const u32 fit = PRFL_RING_BYTES / 16;
    for (u32 i = 0; i < fit + 10; i++)
        PrflSampleOnVmExit(0, 0xDF);
    EXPECT_EQ(Mem().uOverflowReported, 1u);
    const std::string& text = log_.Text();
    const std::string message = "[PrflReserveInt] Not enough free cells for new prfl. event (0x1031c0)";
    ASSERT_NE(text.find(message), std::string::npos);
    // The search goes on one character after the first match; finding nothing shows that ten lost
    // samples gave a single message.
    EXPECT_EQ(text.find(message, text.find(message) + 1), std::string::npos);
    EXPECT_EQ(Records().size(), fit);
}

} // namespace
