// The abort path: one report by the first aborter, with the other VCPUs
// parked and stopped, a copy of the report in MON_ABORT_BUFFER, and the
// abort message sent for ever.
#include <gtest/gtest.h>

#include <cstring>

#include <array>
#include <csetjmp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Diag/Abort.h"
#include "Core/HostLink/AppCall.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Vcpu/InterVcpuSignal.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/Vcpu/InterVcpuSignalState.h"
#include "Core/Diag/LogState.h"
#include "Core/Vcpu/VcpuState.h"
#include "Dbg/Debugger.h"
#include "Hw.h"
#include "HaltStop.h"
#include "Platform.h"
#include "support/BufferHost.h"
#include "support/GuestRegs.h"
#include "support/HvtOps.h"
#include "support/LogCapture.h"
#include "support/SmpFixture.h"
#include "support/TestHost.h"
#include "Core/HostLink/ByteRing.h"

namespace {

// Counts matches by repeated search. An s that does not occur gives 0, because the first find
// already returns npos.
size_t Occurrences(const std::string& text, const std::string& s)
{
    size_t n = 0;
    // Resuming at at + 1 rather than after the match counts overlapping hits too: "aa" occurs
    // three times in "aaaa".
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1))
        n++;
    return n;
}

// VCPU 0 aborts on the test's own thread, while threads started by RunVcpu play the other VCPUs.
// The request handler set in Start is the host between them: it records each return in requests_
// and turns a cli-halt into stopped_, which ends that VCPU's loop.
class Abort : public SmpFixture {
protected:
    // Call this first in a test. The first-aborter mark and the monitor state are globals that
    // outlive a test, so a mark left by an earlier abort would make this test's abort look like a
    // later one.
    void Start(uint32_t vcpus)
    {
        StartVcpus(vcpus);
        Mon::g_uFirstAborter = 0;
        Mon::MonState.SmpData.uMonitorState = Mon::MON_STATE_INITIALISED;
        // 0x10030 bytes are 8198 eight-byte words; the element type also aligns the buffer for the
        // LogRingState that AbortCopy lays over it.
        abortBuffer_.assign(0x10030 / 8, 0);
        TestHost::ProvideBuffer(Mon::MON_ABORT_BUFFER, 0, abortBuffer_.data(), uint32_t(abortBuffer_.size() * 8));
        log_ = std::make_unique<LogCapture>();
        TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t reason) {
            // The command has to be read while the VCPU is at the host, since a request that
            // returns leaves the command word at 0.
            uint32_t command = Mon::AppMessageOf(vcpu)->uCommand;
            {
                // The lock ends with this block. Held through the wait below, it would stop VCPU 1
                // from recording its own requests, and the answer waited for could not come.
                std::lock_guard<std::mutex> g(mutex_);
                requests_.push_back({vcpu, reason, command});
            }
            if (command == Mon::APP_CMD_CLI_HALT)
                stopped_[vcpu] = true;
            // A host whose halts last until the other VCPUs have answered,
            // however slowly their threads are scheduled.
            if (waitForAnswers_ && vcpu == 0 && reason == Mon::HOST_RET_HALT) {
                // At most 5000 sleeps of at least 1 ms each, so a VCPU that gives no answer costs
                // some seconds per halt and does not hang the test.
                for (int ms = 0; ms < 5000 && Mon::AtomicRead32(&Mon::MonState.InterVcpuSignal.uPendingMask); ms++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::yield();
        });
    }

    void TearDown() override
    {
        // Set before the base class tears the VCPUs down, so that a RunVcpu loop nobody stopped
        // can still end.
        quit_ = true;
        SmpFixture::TearDown();
        // The log's pointer to the copy goes before the buffer does; abortBuffer_ dies with the
        // fixture, and later log output must not reach into it.
        Mon::MonState.Log.pAbortCopy = nullptr;
        Mon::MonState.Log.uAbortCopyRefs = 0;
        log_.reset();
        TestHost::ProvideBuffer(Mon::MON_ABORT_BUFFER, 0, nullptr, 0);
        memset(&Mon::GuestDebugger, 0, sizeof Mon::GuestDebugger);
        Mon::MonState.SmpData.uMonitorState = Mon::MON_STATE_CLOSED;
    }

    // VCPU v runs as its run loop would until it is stopped: it takes
    // interrupts at its pause points and answers inter-VCPU signals.
    void RunVcpu(uint32_t v, std::function<void()> afterStop = nullptr)
    {
        // v and afterStop are captured by value because the VCPU's thread goes on after RunVcpu
        // has returned.
        SpawnVcpu(v, [this, v, afterStop] {
            while (!stopped_[v] && !quit_) {
                Mon::HwPause();
                if (Mon::AtomicRead32(&Mon::MonState.MonPendingWork) & Mon::MON_WORK_VCPU_SIGNAL)
                    Mon::InterVcpuSignalProcess();
            }
            // Runs on the same thread, still as VCPU v, so an abort raised here is that VCPU's
            // abort.
            if (afterStop)
                afterStop();
        });
    }

    // Reads the ring through a string of 64 KiB and trims it to the byte count ByteRingRead
    // returns, so the result has no zero padding.
    std::string AbortCopy()
    {
        auto* copy = reinterpret_cast<Mon::LogRingState*>(abortBuffer_.data());
        std::string text(0x10000, '\0');
        text.resize(Mon::ByteRingRead(&copy->Ring, text.data(), uint32_t(text.size())));
        return text;
    }

    // Counts the recorded returns that match in all three values, adding each comparison as 0 or
    // 1. It takes the lock because VCPU threads may still be recording.
    size_t Count(uint32_t vcpu, uint32_t reason, uint32_t command)
    {
        std::lock_guard<std::mutex> g(mutex_);
        size_t n = 0;
        for (const auto& r : requests_)
            n += r[0] == vcpu && r[1] == reason && r[2] == command;
        return n;
    }

    struct FaultOutcome {
        // True when the stop handler ended the abort (jump value 1), false when the request
        // handler did (jump value 2).
        bool stopped;                 // else the host tore the machine down
        // Aborts raised from inside a host call; the first abort, which starts the sequence, is
        // not counted.
        uint32_t faults;
        uint32_t abortMessages;
        bool interruptsAtStop;
    };

    // The monitor's exception handlers end a fault in monitor code in
    // AbortRaw: here every host call of VCPU 0 for `reason` faults so.
    // Bounded: a recursing abort path is cut at its fourth abort message.
    // Without the stop handler a stopped processor ends the process.
    FaultOutcome AbortWithFaultyHostCall(uint32_t reason, bool stopHandler = true)
    {
        TestHost::RunCatchingAbort([] {});   // attaches the test host
        // The stop handler has no captures and cannot reach the locals of this call, so the jump
        // buffer and the interrupt state pass through statics.
        static thread_local sigjmp_buf* jump;
        static thread_local bool interruptsAtStop;
        std::atomic<uint32_t> faults{0}, abortMessages{0};
        TestHost::SetRequestHandler([&, reason](uint32_t vcpu, uint32_t r) {
            if (vcpu != 0)
                return;
            // The count goes up just for abort messages, as the && skips it for other reasons. It
            // comes before the fault below, so a message that faults is counted as well.
            if (r == Mon::HOST_RET_ABORT && ++abortMessages > 3)
                siglongjmp(*jump, 2);
            // The nested abort runs on top of the one in progress and leaves through a siglongjmp.
            // When reason is HOST_RET_ABORT, the teardown below is therefore not reached.
            if (r == reason) {
                faults++;
                Mon::AbortRaw("Core\\Test", 2, "PANIC@1.6 in the abort path");
            }
            if (r == Mon::HOST_RET_ABORT)
                siglongjmp(*jump, 2);   // the host tears the machine down
        });
        if (stopHandler)
            Plat::SetStopHandler([] {
                // Sampled at the moment of the stop, before the jump hands control back to test
                // code.
                interruptsAtStop = Mon::HwIrqEnabled();
                siglongjmp(*jump, 1);
            });
        sigjmp_buf here;
        jump = &here;
        // Starts as true, so that a false in the outcome can come from nowhere but the stop
        // handler.
        interruptsAtStop = true;
        // Returns 0 on the direct call, then 1 from the stop handler or 2 from the host. The
        // second argument saves the signal mask, which the jump restores.
        const int how = sigsetjmp(here, 1);
        if (how == 0)
            Mon::AbortRaw("Core\\Test", 1, "PANIC@1.5");
        // Both handlers go before the return: the request handler refers to locals of this call,
        // and jump points at here, which is about to die.
        Plat::SetStopHandler(nullptr);
        TestHost::SetRequestHandler(nullptr);
        return {how == 1, faults, abortMessages, interruptsAtStop};
    }

    std::unique_ptr<LogCapture> log_;
    // Set by the request handler and read by the RunVcpu loops, which run on different threads,
    // hence atomic.
    std::atomic<bool> stopped_[Mon::MAX_VCPUS] = {};
    std::atomic<bool> quit_{false};
    // Off unless a test has a VCPU that answers. With a silent one, each of the 69 halts of the
    // bounded wait would last its full 5000 sleeps.
    std::atomic<bool> waitForAnswers_{false};

private:
    TestRegs::Scope regs_;   // the stopped VCPUs load their segment caches
    std::vector<uint64_t> abortBuffer_;
    std::mutex mutex_;
    // Each entry is {vcpu, reason, command}, the order in which Count compares r[0] to r[2].
    std::vector<std::array<uint32_t, 3>> requests_;
};

// Stands once at the head of a full report, so counting it tells how many reports were written.
constexpr const char* kBanner = "------------ Monitor Abort ------------\n";

TEST_F(Abort, OneVcpuReportsAndKeepsSendingTheAbortMessage)
{
    Start(1);
    // The 3 lets the abort message go out three times before the test takes control back, which
    // shows that the abort repeats it rather than returning.
    auto r = TestHost::RunCatchingAbort([] { Mon::AbortRaw("Core\\Test", 7, "PANIC@1.2 (%u)", 5u); }, 3);
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "PANIC@1.2 (5)");
    EXPECT_EQ(r.abortMessages, 3u);
    EXPECT_EQ(Mon::MonState.SmpData.uMonitorState, Mon::MON_STATE_ABORTED);
    EXPECT_EQ(Mon::AppMessageOf(0)->uCommand, Mon::APP_CMD_ABORT);

    // 4294967295 is a 32-bit value with all bits set, which the report shows when the test
    // installs no virtualisation back end.
    std::string report = std::string(kBanner) +
                         "mon.abort.message = PANIC@1.2 (5)\n"
                         "mon.abort.vcpu = 0\n"
                         "mon.abort.hvt_error = 4294967295\n";
    const std::string& text = log_->Text();
    // rfind with position 0 can match at the start alone, so this is a prefix test: the ABORT line
    // comes ahead of everything else in the log.
    EXPECT_EQ(text.rfind("ABORT at Core\\Test:7 <PANIC@1.2 (5)>, flushing log buffer\n", 0), 0u) << text;
    EXPECT_NE(text.find(report), std::string::npos) << text;
    EXPECT_NE(text.find("------------ Guest State [VCPU 0] ------------\n"), std::string::npos) << text;
    EXPECT_NE(text.find("------ Devices state (valid) ------\n"), std::string::npos) << text;
    EXPECT_NE(text.find("------------ Monitor Backtrace [VCPU0] ------------\nmon.stack: <"), std::string::npos);
    // The log begins with the ABORT line but the copy begins with the banner, so copying starts
    // between the two.
    EXPECT_EQ(AbortCopy().rfind(report, 0), 0u) << "the copy starts with the report";
}

TEST_F(Abort, WithoutAFormatThereIsNoAbortLine)
{
    Start(1);
    // A null format is allowed: the report still comes, with an empty message, and just the ABORT
    // line is left out.
    auto r = TestHost::RunCatchingAbort([] { (Mon::AbortRaw)("Core\\Test", 1, nullptr); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(Occurrences(log_->Text(), "ABORT"), 0u);
    EXPECT_NE(log_->Text().find("mon.abort.message = \n"), std::string::npos);
}

// Globals, because the operations installed below are lambdas without captures. The test zeroes
// them before use, so a repeated run counts afresh.
uint32_t g_Deactivations, g_Saves;

TEST_F(Abort, TheHardwareErrorComesFromTheBackEnd)
{
    Start(1);
    TestHvt::OpsInstalled hvt;
    hvt.Ops().GetLastError = [] { return 7u; };
    hvt.Ops().SaveGuestState = [] { g_Saves++; };
    hvt.Ops().Deactivate = [] { g_Deactivations++; };
    g_Saves = g_Deactivations = 0;
    // Marks VCPU 0 as running under VT-x with EPT. The extended line of the report shows this, and
    // it makes returns to the host deactivate the hardware.
    Mon::VcpuExecFlags[0].uFlags = Mon::VCPU_EXEC_VTX | Mon::VCPU_EXEC_EPT;
    TestHost::RunCatchingAbort([] { Mon::AbortRaw("Core\\Test", 1, "PANIC@1.1"); });
    EXPECT_NE(log_->Text().find("mon.abort.hvt_error = 7\n"), std::string::npos) << log_->Text();
    EXPECT_NE(log_->Text().find("mon.info.extended = HVT: ON  ( VTX - ON ; SVM - OFF )"), std::string::npos);
    EXPECT_EQ(g_Saves, 1u);
    // Once by the abort itself, then by each return to the host while the
    // VCPU still runs under VT-x (the backtrace's symbol requests, the
    // abort message).
    EXPECT_GE(g_Deactivations, 2u);
}

// VCPU 0 aborts while VCPU 1 loops. The signal makes VCPU 1 send its cli-halt, which sets stopped_
// and ends the loop; its afterStop then waits for reported and aborts as the second one.
TEST_F(Abort, TheFirstAborterStopsTheOthersAndALaterOneOnlyLogs)
{
    Start(2);
    waitForAnswers_ = true;
    // Holds the second abort back until the first has finished its report, so the two cannot mix
    // in the log.
    std::atomic<bool> reported{false};
    TestHost::AbortResult second;
    RunVcpu(1, [&] {
        while (!reported)
            std::this_thread::yield();
        second = TestHost::RunCatchingAbort([] { Mon::AbortRaw("Core\\Test", 2, "PANIC@1.3 later"); });
    });

    auto first = TestHost::RunCatchingAbort([] { Mon::AbortRaw("Core\\Test", 1, "PANIC@1.2 first"); }, 2);
    EXPECT_EQ(first.abortMessages, 2u);
    // Must come before the join: VCPU 1 spins on reported after its loop, and quit_ does not end
    // that spin. The join in turn makes it correct to read second here.
    reported = true;
    quit_ = true;
    JoinVcpus();
    EXPECT_TRUE(second.aborted);

    // VCPU 1 was sent the park IPI, then stopped by the signal.
    EXPECT_GE(Plat::HostApicCountersOf(ApicIdOf(1)).received, 1u);
    EXPECT_EQ(Count(1, Mon::HOST_RET_SERVICE, Mon::APP_CMD_CLI_HALT), 1u);
    EXPECT_EQ(MonStateShare[1].uVcpuMpState, Mon::VCPU_MP_STOPPED);
    // 69 halts is the whole bounded wait, as the next test shows; fewer means that the answer
    // ended it.
    EXPECT_LT(Count(0, Mon::HOST_RET_HALT, Mon::APP_CMD_HALT), 69u) << "VCPU 1 answered";

    const std::string& text = log_->Text();
    EXPECT_EQ(Occurrences(text, kBanner), 1u) << text;
    EXPECT_EQ(Occurrences(text, "ABORT at Core\\Test:1 <PANIC@1.2 first>, flushing log buffer\n"), 1u);
    EXPECT_EQ(Occurrences(text, "ABORT at Core\\Test:2 <PANIC@1.3 later>, flushing log buffer\n"), 1u);
    EXPECT_NE(text.find("mon.abort.message = PANIC@1.2 first\nmon.abort.vcpu = 0\n"), std::string::npos);
    // Guest states follow in VCPU order, and the devices come after the last of them.
    const size_t guest0 = text.find("------------ Guest State [VCPU 0] ------------\n");
    const size_t guest1 = text.find("------------ Guest State [VCPU 1] ------------\n");
    const size_t devices = text.find("------ Devices state (valid) ------\n");
    EXPECT_NE(guest1, std::string::npos);
    EXPECT_LT(guest0, guest1);
    EXPECT_LT(guest1, devices);
    EXPECT_EQ(Occurrences(text, "deadlock"), 0u);
    EXPECT_NE(AbortCopy().find("ABORT at Core\\Test:2"), std::string::npos) << "the copy is never ended";
    EXPECT_EQ(Count(1, Mon::HOST_RET_ABORT, Mon::APP_CMD_ABORT), 0u) << "caught before the host";
}

TEST_F(Abort, AnUnresponsiveVcpuGivesTheDeadlockReport)
{
    Start(2);   // VCPU 1 is running but nobody answers for it
    TestHost::RunCatchingAbort([] { Mon::AbortRaw("Core\\Test", 1, "PANIC@1.4"); });

    // waitForAnswers_ is off, so each halt returns at once and the wait runs to its limit of 69
    // halts.
    EXPECT_EQ(Count(0, Mon::HOST_RET_HALT, Mon::APP_CMD_HALT), 69u) << "the bounded wait for the answer";
    const std::string& text = log_->Text();
    EXPECT_NE(text.find(std::string(kBanner) + "mon.abort.message = PANIC@1.4\nmon.abort.vcpu = 0\n"
                                                "mon.abort.hvt_error = 4294967295\n"
                                                "Dump only monitor stack, deadlock have been occured.\n"
                                                "------------ Monitor Backtrace [VCPU0] ------------\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("------------ Monitor Backtrace [VCPU1] ------------\n"), std::string::npos);
    EXPECT_NE(text.find("------ Devices state (may be wrong) ------\n"), std::string::npos);
    // With a VCPU that does not answer, the report keeps to stacks and devices and leaves out
    // guest state and the mon.info lines.
    EXPECT_EQ(Occurrences(text, "Guest State"), 0u);
    EXPECT_EQ(Occurrences(text, "mon.info."), 0u);
}

// The first halt of the wait faults. The nested abort skips the rest of the report and goes
// straight to the abort message, where the host tears the machine down: one fault, one message.
TEST_F(Abort, AFaultInAHostCallOfTheReportStillSendsTheAbortMessage)
{
    Start(2);   // VCPU 1 does not answer: VCPU 0 halts at the host waiting
    FaultOutcome o = AbortWithFaultyHostCall(Mon::HOST_RET_HALT);
    EXPECT_FALSE(o.stopped);
    EXPECT_EQ(o.faults, 1u) << "the report is not taken up again";
    EXPECT_EQ(o.abortMessages, 1u);
    EXPECT_EQ(Mon::MonState.SmpData.uMonitorState, Mon::MON_STATE_ABORTED);
}

// Message 1 faults and aborts again, message 2 faults as well, and the third abort stops the
// processor instead of sending message 3. Hence two faults, two messages and one banner.
TEST_F(Abort, AFaultInTheAbortMessageStopsTheProcessor)
{
    Start(1);
    FaultOutcome o = AbortWithFaultyHostCall(Mon::HOST_RET_ABORT);
    EXPECT_TRUE(o.stopped);
    EXPECT_EQ(o.faults, 2u);
    EXPECT_EQ(o.abortMessages, 2u) << "once from the abort, once from the fault in it";
    EXPECT_FALSE(o.interruptsAtStop);
    EXPECT_EQ(Mon::MonState.SmpData.uMonitorState, Mon::MON_STATE_ABORTED);
    EXPECT_EQ(Occurrences(log_->Text(), kBanner), 1u);
}

// Nothing wakes the stopped processor, and its host would wait for the
// thread for ever: the process ends (the abort's message is in the log).
TEST_F(Abort, AProcessorStoppedForGoodEndsTheProcess)
{
    // In this style the child process runs the test again from its start instead of continuing
    // from a bare fork, which suits a program that has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Start(1);
    // Passing false leaves no stop handler installed, so the stop cannot jump back into the test.
    // The text is matched against the child's standard error.
    EXPECT_EXIT(AbortWithFaultyHostCall(Mon::HOST_RET_ABORT, false),
                ::testing::ExitedWithCode(Plat::STOPPED_FOR_GOOD_STATUS),
                "the monitor stopped a processor for good; its abort message is in the monitor's log\n");
}

} // namespace
