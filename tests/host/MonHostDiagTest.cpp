// The host program's diagnostics: the periodic statistics in the log, the
// problem report SIGQUIT asks for, and the abort report with the monitor's
// backtraces named.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>

#include "host/HostProgram.h"
#include "TestPaths.h"

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A backtrace line that names a function of the monitor.
bool HasNamedFrame(const std::string& log)
{
    for (size_t at = log.find("mon.stack: <"); at != std::string::npos; at = log.find("mon.stack: <", at + 1))
        if (log.compare(log.find("> ", at) + 2, 5, "Mon::") == 0)
            return true;
    return false;
}

// Ten service ticks need about eleven seconds of run time; on a loaded host
// more, so the machine is stopped once the log holds the first statistics and
// the requested report.
TEST(MonHostDiag, StatisticsEveryTenSecondsAndAProblemReportOnSigquit)
{
    const std::string log = LogPath();
    const std::string command = "sh -c 'echo $$; exec " + std::string(MON_HOST_PATH) +
                                " --vcpus 2 --stats --run-ms 120000 --setting kernel.dmm_size_mb=4 --log " + log +
                                "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_TRUE(p);
    char line[512];
    ASSERT_TRUE(fgets(line, sizeof line, p));
    const pid_t pid = (pid_t)std::stol(line);
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (done)
                return;
            const std::string text = ReadFile(log);
            const size_t report = text.find("----------- Problem Report ------------\n");
            // The statistics dump ends with the back end's part; the short
            // report (a VCPU that did not answer) has no guest state.
            const size_t stats = text.find(" Statistic (");
            const bool statsDone = stats != std::string::npos &&
                                   (text.find("VTx statistics <<<<", stats) != std::string::npos ||
                                    text.find("SVM statistics <<<<", stats) != std::string::npos);
            const bool reportDone = report != std::string::npos &&
                                    (text.find("------------ Guest State [VCPU ", report) != std::string::npos ||
                                     text.find("deadlock have been occured.", report) != std::string::npos);
            if (statsDone && reportDone) {
                kill(pid, SIGTERM);
                return;
            }
        }
    });
    std::string out;
    bool sent = false;
    while (fgets(line, sizeof line, p)) {
        out += line;
        if (!sent && out.find("running 2 VCPUs") != std::string::npos) {
            // The monitor ignores the request until its first start is done.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            sent = true;
            EXPECT_EQ(kill(pid, SIGQUIT), 0);
        }
    }
    const int status = pclose(p);
    done = true;
    stopper.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("monhost: SIGQUIT: the monitor writes a problem report into the log\n"), std::string::npos);

    const std::string text = ReadFile(log);
    std::remove(log.c_str());
    const size_t report = text.find("----------- Problem Report ------------\n");
    ASSERT_NE(report, std::string::npos) << text;
    EXPECT_NE(text.find("------------ Monitor Backtrace [VCPU0] ------------\n", report), std::string::npos);
    EXPECT_NE(text.find("------------ Monitor Backtrace [VCPU1] ------------\n", report), std::string::npos);
    EXPECT_TRUE(HasNamedFrame(text)) << text.substr(report);
    // A VCPU that does not answer the wait in time (a loaded host) gives the
    // short report: monitor stacks and devices only.
    const bool full = text.find("Dump only monitor stack, deadlock have been occured.\n", report) == std::string::npos;
    EXPECT_EQ(text.find("------ Devices state (valid) ------\n") != std::string::npos, full);
    EXPECT_EQ(text.find("------------ Guest State [VCPU ", report) != std::string::npos, full);

    const size_t stats = text.find(" Statistic (");
    ASSERT_NE(stats, std::string::npos) << text;
    EXPECT_NE(text.find(") 10 sec. =", stats), std::string::npos);
    // The exits to the host by reason, per VCPU.
    const size_t transitions = text.find("Monitor-Host Transitions", stats);
    ASSERT_NE(transitions, std::string::npos);
    const size_t vcpu1 = text.find("==== VCPU 1 ====", transitions);
    EXPECT_NE(text.find("APP_CMD_HALT : ", transitions), std::string::npos);
    EXPECT_LT(text.find("APP_CMD_HALT : ", transitions), vcpu1);
    EXPECT_NE(text.find("APP_CMD_HALT : ", vcpu1), std::string::npos);
}

TEST(MonHostDiag, AnAbortReportsEveryVcpusNamedBacktrace)
{
    const std::string log = LogPath();
    HostRun r = RunHost("--vcpus 2 --setting kernel.gen_abort=2 --run-ms 10000 --setting kernel.dmm_size_mb=4 --log " +
                        log);
    const std::string text = ReadFile(log);
    std::remove(log.c_str());
    EXPECT_EQ(r.status, 1) << r.out;
    const size_t banner = text.find("------------ Monitor Abort ------------\n");
    ASSERT_NE(banner, std::string::npos) << text;
    for (const char* line : {"------------ Monitor Backtrace [VCPU0] ------------\n",
                             "------------ Monitor Backtrace [VCPU1] ------------\n", "------ Devices state ("})
        EXPECT_NE(text.find(line, banner), std::string::npos) << line << text.substr(banner);
    // A VCPU halted at the host may not answer in time: then the report is
    // the short one, its devices "may be wrong".
    const bool full = text.find("------ Devices state (valid) ------\n", banner) != std::string::npos;
    EXPECT_EQ(text.find("------------ Guest State [VCPU 1] ------------\n", banner) != std::string::npos, full);
    EXPECT_EQ(text.find("Dump only monitor stack, deadlock have been occured.\n", banner) == std::string::npos, full);
    EXPECT_TRUE(HasNamedFrame(text.substr(banner)));
}

} // namespace
