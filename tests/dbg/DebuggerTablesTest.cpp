// The debugger's tables: element pool limits, the per-VCPU state machine,
// breakpoint tables and DR7 images, the event queue and the trace line.
#include "dbg/DbgFixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

// Drives the debugger's tables directly through the fixture's debugger `d`, with no front end and
// no running guest. The tests share the tables inside `d`: the element pool supplies events and
// commands, `Vcpus` holds the state and debug register image of each VCPU, and `SwTable` and
// `HwTable` hold what `DebuggerSetBp` accepted. Enabling breakpoints carries the table entries
// into guest memory or into the debug register images, and disabling puts the memory back. Fatal
// paths are run through `FatalOf`, which turns an abort into a string the test can search.
class DbgTables : public DbgFixture {};

// An empty result means that `fn` returned normally, so callers test `empty()` for success and
// search the text for an expected abort.
std::string FatalOf(const std::function<void()>& fn)
{
    TestHost::AbortResult r = TestHost::RunCatchingAbort(fn);
    return r.aborted ? r.message : std::string();
}

} // namespace

TEST_F(DbgTables, PoolListsFitTheArenaAndRefuseWhatDoesNot)
{
    DebuggerPool& p = d->Pool;
    const int32_t left = p.Remaining;
    // The next expectations compare against this value, so the arena must have room left after the
    // fixture's own lists.
    EXPECT_GT(left, 0);
    // A list whose elements do not all fit is not created at all.
    EXPECT_EQ(DbgPoolNewElemList(&p, 1024, 1000), 0);
    // A refused list must take nothing from the arena: 1024 times 1000 bytes are asked for and
    // `Remaining` stays as it was.
    EXPECT_EQ(p.Remaining, left);
    EXPECT_EQ(DbgPoolNewElemList(&p, 64, 4), 1) << "a fourth list fits in what remains";
    EXPECT_EQ(DbgPoolNewElemList(&p, 32, 1), 0) << "four lists at most";
    // A request is not rounded up to a larger element. Sizes 0 and 1 get null even though the list
    // created above still has all its elements.
    for (uint32_t size : {0u, 1u, 819u, 821u, 4095u})
        EXPECT_EQ(DbgPoolAlloc(&p, size), nullptr) << size;
}

TEST_F(DbgTables, PoolIsLastInFirstOutAndCommandsRunOutFatally)
{
    void* a = DbgPoolAlloc(&d->Pool, 864);
    void* b = DbgPoolAlloc(&d->Pool, 864);
    // `a` goes back first and `b` second, so the next allocation must return `b`.
    DbgPoolFree(&d->Pool, a);
    DbgPoolFree(&d->Pool, b);
    EXPECT_EQ(DbgPoolAlloc(&d->Pool, 864), b);
    EXPECT_EQ(DbgPoolAlloc(&d->Pool, 864), a);

    std::vector<DebuggerCmd*> cmds;
    // Forty commands can be held at once. None is released here, so the next creation finds
    // nothing left and aborts instead of returning null.
    for (int i = 0; i < 40; i++) {
        cmds.push_back(DebuggerCmdCreate(d.get()));
        ASSERT_NE(cmds.back(), nullptr);
        EXPECT_EQ(cmds.back()->Body.Type, DBG_CMD_NONE);
    }
    EXPECT_NE(FatalOf([&] { DebuggerCmdCreate(d.get()); }).find("DebuggerCmdCreate failed"), std::string::npos);

    // A second debugger has a pool of its own. Giving it a command that came from the pool of `d`
    // must abort, because an element may go back only to the pool it was taken from.
    Mon::Debugger* other = new Mon::Debugger();
    DebuggerAllocInit(other);
    EXPECT_NE(FatalOf([&] { DbgPoolFree(&other->Pool, cmds[0]); }).find("invalid header2"), std::string::npos);
    delete other;
}

TEST_F(DbgTables, StateTransitionsFollowTheTable)
{
    const uint32_t states[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100};
    // Each entry is the mask of states that may follow the state at the same index. 0x2 may go to
    // 0x1 or 0x4, hence 0x5; 0x40 may go to 0x20 or 0x80, hence 0xA0.
    const uint32_t allowed[] = {0x2, 0x5, 0x8, 0x10, 0x20, 0x40, 0xA0, 0x100, 0x2};
    VcpuDebugger* vd = &d->Vcpus[5];
    for (size_t i = 0; i < 9; i++) {
        EXPECT_EQ(DebuggerVcpuStateLookupNextValid(states[i]), allowed[i]);
        for (uint32_t next : states) {
            // Written straight to the field, since going through the setter would itself be
            // checked against the table.
            vd->State = states[i];
            // Setting the state a VCPU already has is accepted although the table does not list
            // it: 0x1 to 0x1 passes while its mask is 0x2.
            const bool ok = next == states[i] || (allowed[i] & next);
            std::string fatal = FatalOf([&] { DebuggerVcpuStateSet(vd, next); });
            EXPECT_EQ(fatal.empty(), ok) << std::hex << states[i] << " -> " << next << ": " << fatal;
            // The check comes before the store, so a refused change leaves the old state in place.
            EXPECT_EQ(vd->State, ok ? next : states[i]);
            if (!ok)
                EXPECT_NE(fatal.find("DebuggerVcpuStateSet"), std::string::npos);
        }
    }
    // 0x3 has two state bits set and so is not a state; the lookup aborts instead of combining two
    // rows.
    EXPECT_NE(FatalOf([] { DebuggerVcpuStateLookupNextValid(0x3); }).find("invalid state (3)"), std::string::npos);

    // VCPU 5 still holds a state from the loop. With it cleared, VCPUs 0 and 3 alone are running,
    // which gives the mask 1 + 8 = 0x9.
    vd->State = DBG_VCPU_NONE;
    d->Vcpus[0].State = d->Vcpus[3].State = DBG_VCPU_RUNNING;
    EXPECT_EQ(DebuggerVcpuMaskInState(d.get(), DBG_VCPU_RUNNING), 0x9u);
    EXPECT_EQ(DebuggerVcpuNextInState(d.get(), &d->Vcpus[0], DBG_VCPU_RUNNING), &d->Vcpus[3]);
    // The search starts after the given VCPU and does not wrap: VCPU 0 is running and ~0u takes in
    // its state, yet nothing is found after VCPU 31.
    EXPECT_EQ(DebuggerVcpuNextInState(d.get(), &d->Vcpus[31], ~0u), nullptr);
}

TEST_F(DbgTables, HardwareBreakpointsBecomeDr7Fields)
{
    // Every image has 0x700 set, two enable bits at bit 2 * slot, and a four-bit field at bit 16 +
    // 4 * slot with the access type in its low half and the length in its high half. For slot 2,
    // write, 4 bytes: the enable bits are 0x30 and the field is binary 1101 = 0xD at bit 24, so
    // 0x0D000000 + 0x700 + 0x30.
    struct Case {
        uint32_t slot, type, length;
        uint64_t dr7;
    } cases[] = {
        {2, 2, 4, 0x0D000730},   // write, 4 bytes
        {0, 0, 1, 0x703},        // execute
        {1, 3, 8, 0xB0070C},     // read or write, 8 bytes: LEN 10
        {3, 1, 2, 0x700007C0},   // read (as read/write), 2 bytes
    };
    for (const Case& c : cases) {
        DebuggerDrState s;
        // A state starts as cleared before a slot is set, so each case sees the bits of its own
        // slot alone.
        DebuggerBpHwClearDrState(&s);
        DebuggerBpEntry e{};
        e.Used = 1;
        e.Type = c.type;
        e.Length = c.length;
        e.Address = 0x1000;
        DebuggerBpHwSetDrState(&e, c.slot, &s);
        EXPECT_EQ(s.Dr7, c.dr7) << c.slot;
        EXPECT_EQ(s.Dr[c.slot], 0x1000u);
    }
}

TEST_F(DbgTables, SetBpAnswersMalformedRequestsAndFillsTheTables)
{
    // Kind 0 is a software and kind 1 a hardware breakpoint; `cond` 0 is execute. Software entries
    // take only `cond` 0 and length 1, and hardware execute entries only length 1. Data
    // breakpoints need a length the processor knows and an address aligned to it: 4 bytes at
    // 0x1002 are refused, 8 bytes at 0x1008 are accepted.
    struct Case {
        uint8_t kind, cond;
        uint64_t address;
        uint32_t length;
        int32_t status;
    } cases[] = {
        {2, 0, 0x1000, 1, 4}, {1, 4, 0x1000, 4, 4}, {0, 0, 0, 1, 4},       {0, 0, 0x1000, 0, 4},
        {1, 2, 0x1002, 4, 4}, {0, 0, 0x1000, 2, 4}, {0, 1, 0x1000, 1, 4},  {1, 0, 0x1000, 4, 4},
        {1, 2, 0x1000, 3, 4}, {1, 2, 0x1000, 16, 4}, {1, 2, 0x1008, 8, 0}, {1, 0, 0x1234, 1, 0},
        {0, 0, 0x2001, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DebuggerSetBp(d.get(), c.kind, c.cond, c.address, c.length), c.status)
            << int(c.kind) << " " << int(c.cond) << " " << c.address << " " << c.length;

    // The same address updates its entry; a full table answers 1.
    EXPECT_EQ(DebuggerSetBp(d.get(), 0, 0, 0x2001, 1), 0);
    // 0x2001 already holds one entry, and setting it twice used no second one. These 15 addresses,
    // 0x3001 to 0x300F, bring the table to its 16 entries.
    for (uint64_t a = 1; a < 16; a++)
        EXPECT_EQ(DebuggerSetBp(d.get(), 0, 0, 0x3000 + a, 1), 0);
    EXPECT_EQ(DebuggerSetBp(d.get(), 0, 0, 0x4000, 1), 1);
    // The cases above left two hardware entries, 0x1008 and 0x1234. These two fill the four debug
    // register slots and the next is refused with 1.
    EXPECT_EQ(DebuggerSetBp(d.get(), 1, 1, 0x5000, 1), 0);
    EXPECT_EQ(DebuggerSetBp(d.get(), 1, 1, 0x5004, 1), 0);
    EXPECT_EQ(DebuggerSetBp(d.get(), 1, 1, 0x5008, 1), 1);
    // Removing an address that has no breakpoint counts as success; an unknown kind does not.
    EXPECT_EQ(DebuggerRemoveBp(d.get(), 0, 0x9999), 0);
    EXPECT_EQ(DebuggerRemoveBp(d.get(), 3, 0x2001), DBG_STATUS_INVALID);
    EXPECT_EQ(DebuggerBpTableLookupByNum(&d->HwTable, 4), nullptr);
}

TEST_F(DbgTables, ExecuteLookupsNeedAnAttachedFrontEndAndPreferSoftware)
{
    ASSERT_EQ(DebuggerSetBp(d.get(), 1, 0, 0x1100, 1), 0);
    ASSERT_EQ(DebuggerSetBp(d.get(), 0, 0, 0x1100, 1), 0);
    ASSERT_EQ(DebuggerSetBp(d.get(), 1, 2, 0x1200, 4), 0);
    // The entries exist already, but the lookup answers null until `Attached` is set.
    EXPECT_EQ(DebuggerBpLookupExecByAddr(d.get(), 0x1100), nullptr);
    d->Attached = 1;
    EXPECT_EQ(DebuggerBpLookupExecByAddr(d.get(), 0x1100), DebuggerBpTableLookupByAddr(&d->SwTable, 0x1100));
    // The execute lookup matches the condition as well as the address.
    EXPECT_EQ(DebuggerBpLookupExecByAddr(d.get(), 0x1200), nullptr) << "a write breakpoint";
}

TEST_F(DbgTables, SoftwareBreakpointsPatchAndRestoreTheByte)
{
    const uint64_t a = kMemBase + 0x40, b = kMemBase + 0x41;
    mem[0x40] = 0x90;
    mem[0x41] = 0x55;
    ASSERT_EQ(DebuggerSetBp(d.get(), 0, 0, a, 1), 0);
    ASSERT_EQ(DebuggerSetBp(d.get(), 0, 0, b, 1), 0);
    // A blocked entry keeps its place in the table but is passed over when breakpoints are
    // enabled.
    DebuggerBpTableLookupByAddr(&d->SwTable, b)->Blocked = 1;
    DebuggerBpEnable(d.get());
    EXPECT_EQ(mem[0x40], 0xCC);
    EXPECT_EQ(mem[0x41], 0x55) << "blocked: left out";
    // Two entries are set, but the count takes in the one that was patched.
    EXPECT_EQ(d->SwTable.Count, 1u);
    // Disabling writes back the byte saved when the breakpoint was enabled and ends the blocking,
    // so a block lasts for one round of enable and disable.
    DebuggerBpDisable(d.get());
    EXPECT_EQ(mem[0x40], 0x90);
    EXPECT_EQ(DebuggerBpTableLookupByAddr(&d->SwTable, b)->Blocked, 0u) << "every blocked mark cleared";

    patchAllowed = 0;
    DebuggerBpEnable(d.get());
    EXPECT_EQ(mem[0x40], 0x90) << "patching refused";
    // Nothing was patched, so disabling must not disturb the byte either.
    DebuggerBpDisable(d.get());
    EXPECT_EQ(mem[0x40], 0x90);

    patchAllowed = 1;
    // This address cannot be read, and enabling has to read the original byte before it can patch.
    // That failure is fatal.
    ASSERT_EQ(DebuggerSetBp(d.get(), 0, 0, 0x99999999, 1), 0);
    EXPECT_NE(FatalOf([&] { DebuggerBpEnable(d.get()); }).find("Oups read mem failed"), std::string::npos);
}

TEST_F(DbgTables, HardwareBreakpointsGoOnlyToLeavingVcpus)
{
    ASSERT_EQ(DebuggerSetBp(d.get(), 1, 2, 0x1000, 4), 0);
    d->Vcpus[0].State = DBG_VCPU_LEAVING;
    d->Vcpus[1].State = DBG_VCPU_IN_LOOP;
    // Clearing gives `Dr7` the value 0x400, which VCPU 1 must still have at the end.
    DebuggerBpHwClearDrState(&d->Vcpus[0].DrState);
    DebuggerBpHwClearDrState(&d->Vcpus[1].DrState);
    DebuggerBpEnable(d.get());
    // Slot 0, write, 4 bytes: field 0xD at bit 16, plus 0x700 and the enable bits 0x3.
    EXPECT_EQ(d->Vcpus[0].DrState.Dr7, 0xD0703u);
    EXPECT_EQ(d->Vcpus[1].DrState.Dr7, 0x400u);
}

TEST_F(DbgTables, EventsAreLastInFirstOutAndStopEventsWaitTheirTurn)
{
    EXPECT_NE(DebuggerCmdDescFind(3), nullptr);
    EXPECT_EQ(DebuggerCmdDescFind(19), nullptr);
    DebuggerCmd cmd{};
    // Creating an event also queues it; the calls below remove events without any separate
    // insertion.
    auto make = [&](int32_t type) {
        cmd.Body.Type = type;
        return DebuggerEventVcpuCreate(&d->Vcpus[0], &cmd);
    };
    DebuggerEvent* a = make(DBG_CMD_READ_REGISTERS);
    DebuggerEvent* b = make(DBG_CMD_READ_MEMORY);
    EXPECT_EQ(DebuggerEventRemove(d.get()), b);
    EXPECT_EQ(DebuggerEventRemove(d.get()), a);
    // Removing an event only takes it off the queue. Its element stays in use until it is
    // released.
    DebuggerEventRelease(a);
    DebuggerEventRelease(b);

    DebuggerEvent* s1 = make(DBG_CMD_NOTIFY_BP);
    DebuggerEvent* s2 = make(DBG_CMD_NOTIFY_SS);
    DebuggerEvent* s3 = make(DBG_CMD_BREAK);
    // `s3` is taken off first, so saving finds the stop events `s1` and `s2` and leaves the queue
    // empty.
    EXPECT_EQ(DebuggerEventRemove(d.get()), s3);
    DebuggerStopEventsSave(d.get());
    EXPECT_EQ(d->EventCount, 0u);
    DebuggerEvent* other = make(DBG_CMD_READ_REGISTERS);
    // Restored stop events go behind what was queued meanwhile and keep their order among
    // themselves: `other` comes out first, then `s2`, then `s1`.
    DebuggerStopEventsRestore(d.get());
    EXPECT_EQ(d->EventCount, 3u);
    EXPECT_EQ(DebuggerEventRemove(d.get()), other);
    EXPECT_EQ(DebuggerEventRemove(d.get()), s2);
    EXPECT_EQ(DebuggerEventRemove(d.get()), s1);
    for (DebuggerEvent* e : {s1, s2, s3, other})
        DebuggerEventRelease(e);

    // Type 19 has no descriptor, so no event is made for it.
    cmd.Body.Type = 19;
    EXPECT_EQ(DebuggerEventVcpuCreate(&d->Vcpus[0], &cmd), nullptr);
}

TEST_F(DbgTables, AnInternalStepCompletesWithoutAnEvent)
{
    VcpuDebugger* vd = &d->Vcpus[1];
    // With no step running, the trap is not the debugger's and the answer is 0.
    EXPECT_EQ(DebuggerVcpuHandleSS(vd), 0);
    vd->bSSRunning = 1;
    tf[1] = 1;
    EXPECT_EQ(DebuggerVcpuHandleSS(vd), 1);
    // The step was the debugger's own: it is consumed, the trap flag is taken back, and the front
    // end hears nothing of it.
    EXPECT_EQ(d->EventCount, 0u);
    EXPECT_EQ(tf[1], 0u);
    EXPECT_EQ(DebuggerVcpuSsHoldEvent(d.get(), 1), 0u);
    EXPECT_EQ(vd->HeldEvents, 0u);
}

TEST_F(DbgTables, TraceLinesAreCutAndOnlyErrorsReachLevelZero)
{
    LogCapture log;
    const std::string longText(300, 'x');
    DebuggerLog(DLOG_ERROR, "Fn", 12, "%s", longText.c_str());
    DebuggerLog(DLOG_DETAIL, "Fn", 13, "quiet");
    const std::string& t = log.Text();
    const size_t at = t.find("dbg:t0:");
    ASSERT_NE(at, std::string::npos) << t;
    const std::string line = t.substr(at, t.find('\n', at) - at);
    // The 300 characters are cut so that prefix and text together make 199, not counting the
    // newline.
    EXPECT_EQ(line.size(), 199u);
    EXPECT_NE(line.find(":Fn():12:xxx"), std::string::npos);
    EXPECT_EQ(t.find("quiet"), std::string::npos);
    EXPECT_NE(FatalOf([] { DebuggerLog(DLOG_FATAL, "Fn", 14, "boom %d", 7); }).find("Fn():14:boom 7"),
              std::string::npos);
    EXPECT_NE(log.Text().find("Fn():14:boom 7"), std::string::npos) << "printed before the abort";
}
