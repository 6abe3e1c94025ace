// The host channel, the commands and a whole stop of two VCPUs through the
// debugger core, with the test host as the front end.
#include "dbg/DbgFixture.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "support/TestHost.h"

using namespace Mon;

namespace {

class DbgStop : public DbgFixture {
protected:
    // Gives the abort message, or an empty string when fn returns normally. A find in the empty
    // string yields npos, so a missing abort fails the EXPECT_NE checks.
    std::string FatalOf(const std::function<void()>& fn)
    {
        TestHost::AbortResult r = TestHost::RunCatchingAbort(fn);
        return r.aborted ? r.message : std::string();
    }
    // Runs one event of the given message through the loop owner's path.
    DebuggerCmdBody Process(const DebuggerCmdBody& b)
    {
        DebuggerCmd cmd{};
        cmd.Body = b;
        EXPECT_NE(DebuggerEventVcpuCreate(&d->Vcpus[0], &cmd), nullptr);
        DebuggerLoopCmdEventProcess(&d->Vcpus[0]);
        // Just the last message posted is returned; texts sent along the way are read through
        // Texts().
        return Sent().back().body;
    }
    // VCPU 1 as its run loop: the check entry on every pass until done.
    void RunVcpu1()
    {
        // The loop ends only through done, so a test has to set it before JoinVcpus or the join
        // would wait forever.
        SpawnVcpu(1, [this] {
            while (!done) {
                if (DebuggerWantsBreak(*d, 0))
                    DebuggerEnterOnce(d.get(), 1, DBG_REASON_CHECK);
                std::this_thread::yield();
            }
        });
    }
    std::atomic<bool> done{false};
};

} // namespace

TEST_F(DbgStop, DataPacketsAndPrintfText)
{
    d->Attached = 1;
    std::vector<uint8_t> page(4096, 'a');
    DebuggerDataPktWrite(d.get(), 7, page.data(), 4096);
    DebuggerDataPktWrite(d.get(), 8, page.data(), 0);
    auto sent = Sent();
    // 4096 bytes make 8 packets of 512, and the write of length 0 adds none. Fatal on mismatch,
    // because the checks below index past these eight.
    ASSERT_EQ(sent.size(), 8u);
    for (auto& m : sent) {
        EXPECT_EQ(m.body.Type, DBG_CMD_EMPTY);
        EXPECT_EQ(DbgMsgGet<uint32_t>(&m.body, 16), 512u);
    }

    const std::string hundred(100, 'h');
    DebuggerPrintfSimple(d.get(), 2, "%s", hundred.c_str());
    sent = Sent();
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(DbgMsgGet<uint32_t>(&sent[8].body, 16), 101u) << "the text with its zero";
    EXPECT_EQ(sent[9].body.Type, DBG_CMD_PRINTF);
    // In a printf message offset 16 holds the 2 passed to DebuggerPrintfSimple, not a length as in
    // a data packet.
    EXPECT_EQ(DbgMsgGet<uint32_t>(&sent[9].body, 16), 2u);
    EXPECT_EQ(Texts().back(), hundred);

    d->Attached = 0;
    EXPECT_NE(FatalOf([&] { DebuggerPrintfSimple(d.get(), 2, "x"); }).find("Printf with invalid debugger"),
              std::string::npos);
}

TEST_F(DbgStop, AReplyMeetingAHostCommandIsFatal)
{
    // PostNow fills the in mailbox before the call starts. A command queued with Post would wait
    // until Serve saw a request for one.
    PostNow(Cmd(DBG_CMD_CONTINUE));
    EXPECT_NE(FatalOf([&] { DebuggerUserCmdSendRcv(d.get(), nullptr, 0); }).find("OutCommand invalid type"),
              std::string::npos);
}

TEST_F(DbgStop, CommandsBeyondTheLimitsAreAnsweredWithStatus4)
{
    d->Attached = 1;
    Post(Cmd(DBG_CMD_READ_REGISTERS, 40));
    // Fetches the posted command itself. VCPU 40 is refused before an event is left behind, hence
    // the count of 0 below.
    DebuggerLoopCmdNextCmd(&d->Vcpus[0]);
    ASSERT_FALSE(Sent().empty());
    EXPECT_EQ(Sent().back().body.Status, DBG_STATUS_INVALID);
    EXPECT_EQ(d->EventCount, 0u);

    DebuggerCmdBody r = Cmd(DBG_CMD_REMOTE);
    DbgMsgSet<uint32_t>(&r, 12, 7);
    DbgMsgSet<uint64_t>(&r, 32, kMemBase);
    // The address plus 773 bytes still lies inside the fake memory, so a failed read cannot be the
    // cause of the refusal.
    DbgMsgSet<uint32_t>(&r, 48, 773);
    EXPECT_EQ(Process(r).Status, DBG_STATUS_INVALID);

    // A malformed breakpoint is answered, the monitor runs on.
    DebuggerCmdBody bp = Cmd(DBG_CMD_SET_BP);
    DbgMsgSet<uint8_t>(&bp, 12, 1);
    DbgMsgSet<uint8_t>(&bp, 13, 2);
    // The body is packed: this 8-byte value at 14 ends where the next field starts, at 22. 0x1001
    // is not a multiple of the 4 stored there.
    DbgMsgSet<uint64_t>(&bp, 14, 0x1001);
    DbgMsgSet<uint32_t>(&bp, 22, 4);
    EXPECT_EQ(Process(bp).Status, DBG_STATUS_INVALID);
}

TEST_F(DbgStop, RemoteReadsReplyByWidth)
{
    d->Attached = 1;
    const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    memcpy(&mem[0x100], bytes, 8);
    struct Case {
        // The value is read in little-endian order: size 2 takes 0x11, 0x22 and prints 0x2211.
        uint32_t size;
        const char* text;
    } cases[] = {{1, "0x11"}, {2, "0x2211"}, {4, "0x44332211"}, {8, "0x8877665544332211"}};
    for (const Case& c : cases) {
        DebuggerCmdBody r = Cmd(DBG_CMD_REMOTE);
        DbgMsgSet<uint32_t>(&r, 12, 7);
        DbgMsgSet<uint64_t>(&r, 32, kMemBase + 0x100);
        DbgMsgSet<uint32_t>(&r, 48, c.size);
        EXPECT_EQ(Process(r).Status, 0);
        EXPECT_EQ(Texts().back(), c.text);
    }
    DebuggerCmdBody r = Cmd(DBG_CMD_REMOTE);
    DbgMsgSet<uint32_t>(&r, 12, 7);
    DbgMsgSet<uint64_t>(&r, 32, kMemBase + 0x100);
    // Three bytes are readable in the fake memory, but 3 is not one of the widths above, so the
    // reply is an error text.
    DbgMsgSet<uint32_t>(&r, 48, 3);
    Process(r);
    EXPECT_NE(Texts().back().find("Read unsuccessful"), std::string::npos);
    // The size is still 3, yet the answer names the type.
    DbgMsgSet<uint32_t>(&r, 12, 9);
    Process(r);
    EXPECT_EQ(Texts().back(), "DebuggerCmdRemote invalid type 9");
}

TEST_F(DbgStop, DetachDropsEveryOtherEvent)
{
    d->Attached = 1;
    DebuggerCmd cmd{};
    cmd.Body.Type = DBG_CMD_NOTIFY_BP;
    DebuggerEventVcpuCreate(&d->Vcpus[0], &cmd);
    cmd.Body.Type = DBG_CMD_READ_REGISTERS;
    DebuggerEventVcpuCreate(&d->Vcpus[0], &cmd);
    // Process queues the detach behind the two events above, so a count of 0 shows that those went
    // with it.
    EXPECT_EQ(Process(Cmd(DBG_CMD_DETACH)).Type, DBG_CMD_DETACH);
    EXPECT_EQ(d->EventCount, 0u);
    EXPECT_EQ(d->Attached, 0u);
}

// The host's break: VCPU 0 takes the async bit, VCPU 1 is brought in, the
// front end hears of the break and lets both run on.
TEST_F(DbgStop, AUserBreakStopsBothVcpusUntilContinue)
{
    DebuggerVcpuAdd(d.get(), 0);
    DebuggerVcpuAdd(d.get(), 1);
    ip[0] = 0x1234;
    RunVcpu1();
    DebuggerCmdBody cont = Cmd(DBG_CMD_CONTINUE);
    DbgMsgSet<uint32_t>(&cont, 12, 4);
    DbgMsgSet<uint32_t>(&cont, 16, 4);
    // Queued ahead of the break: the call below returns only once the stop is over, so this thread
    // could not post it later.
    Post(cont);
    SetAsyncBit();
    // EXPECT rather than ASSERT, since returning here would skip done and leave VCPU 1 looping.
    EXPECT_EQ(DebuggerEnterOnce(d.get(), 0, DBG_REASON_CHECK), 1u);
    done = true;
    // Joined before the states are read, so VCPU 1 can no longer change them.
    JoinVcpus();

    auto sent = Sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].body.Type, DBG_CMD_NONE) << "the user break";
    EXPECT_EQ(sent[0].body.Status, 2);
    EXPECT_EQ(sent[1].body.Type, DBG_CMD_CONTINUE);
    // Bit n stands for VCPU n, so VCPU 1 is 2. The fake ORs the masks together, which keeps the
    // request visible after the stop.
    EXPECT_EQ(forceEnterMask & 2u, 2u) << "the gatherer brought VCPU 1 in";
    EXPECT_EQ(d->Vcpus[0].State, DBG_VCPU_RUNNING);
    EXPECT_EQ(d->Vcpus[1].State, DBG_VCPU_RUNNING);
    // This test never sets Attached itself; the break did.
    EXPECT_EQ(d->Attached, 1u);
    EXPECT_EQ(d->StopRequested, 0u);
    EXPECT_EQ(d->PendingEnters, 0u);
}

// A breakpoint hit: the INT3 is out while stopped, the VCPU steps over it
// on leaving and the other breakpoints are armed again.
TEST_F(DbgStop, ASoftwareBreakpointIsSteppedOverWhenLeaving)
{
    DebuggerVcpuAdd(d.get(), 0);
    DebuggerVcpuAdd(d.get(), 1);
    d->Attached = 1;
    // Two different bytes, so that a restored original can be told from the other one and from
    // 0xCC.
    mem[0x10] = 0x90;
    mem[0x20] = 0x91;
    ASSERT_EQ(DebuggerSetBp(d.get(), 0, 0, kMemBase + 0x10, 1), 0);
    ASSERT_EQ(DebuggerSetBp(d.get(), 0, 0, kMemBase + 0x20, 1), 0);
    DebuggerBpEnable(d.get());
    d->BpDisabled = 0;
    // Without this check the 0x90 expected at the end would prove nothing, as it is also what an
    // unarmed breakpoint leaves.
    ASSERT_EQ(mem[0x10], 0xCC);
    // The IP is that of the breakpoint itself, not of the byte after the INT3.
    ip[0] = kMemBase + 0x10;
    RunVcpu1();
    DebuggerCmdBody cont = Cmd(DBG_CMD_CONTINUE);
    DbgMsgSet<uint32_t>(&cont, 12, 4);
    DbgMsgSet<uint32_t>(&cont, 16, 4);
    Post(cont);
    EXPECT_EQ(DebuggerEnterOnce(d.get(), 0, DBG_REASON_FASTBP), 1u);
    done = true;
    JoinVcpus();

    auto sent = Sent();
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0].body.Type, DBG_CMD_NOTIFY_BP);
    EXPECT_EQ(DbgMsgGet<uint64_t>(&sent[0].body, 13), kMemBase + 0x10);
    // DbgFake::Exec stores the IP at 128 in the register block, and the block starts at
    // DBG_REGS_OFFSET in the message.
    EXPECT_EQ(DbgMsgGet<uint64_t>(&sent[0].body, DBG_REGS_OFFSET + 128), kMemBase + 0x10) << "the VCPU's registers";
    EXPECT_EQ(mem[0x10], 0x90) << "stepped over: left out";
    EXPECT_EQ(mem[0x20], 0xCC) << "armed again";
    // The fake records the trap flag but runs no guest code, so the step stays pending and its
    // state can be checked: original byte in place, flag on, bSSRunning set.
    EXPECT_EQ(tf[0], 1u);
    EXPECT_EQ(d->Vcpus[0].bSSRunning, 1u);
}
