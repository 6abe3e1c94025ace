/*
 * Puts a debugger core on a fake back end and plays the host's front end against it. SetUp points
 * the monitor's buffer pointers at the fixture's own memory, fills the table of back-end calls
 * from DbgFake and installs Serve as the request handler. Calls through that table end in fixture
 * fields that tests preset and inspect, reached through g_Fixture because the table takes plain
 * functions. In the other direction, Serve empties the out mailbox into sent_ and fills the in
 * mailbox from queue_, with mutex_ guarding both lists.
 */
#include "dbg/DbgFixture.h"

#include <cstring>
#include <chrono>
#include <map>
#include <thread>

#include "Core/HostLink/CheckAsyncState.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "support/TestHost.h"
#include "Core/HostLink/AppCall.h"

namespace {

DbgFixture* g_Fixture;

} // namespace

// The fake back end reads the fixture through g_Fixture.
struct DbgFake {
    static DbgFixture* F() { return g_Fixture; }
    static bool InMem(uint64_t a, uint32_t n) { return a >= DbgFixture::kMemBase && a + n <= DbgFixture::kMemBase + DbgFixture::kMemSize; }
    static Mon::u32 ArchGet() { return 2; }
    static Mon::i32 ReadRegisters(void* block, Mon::u32 vcpu) { return Mon::DebuggerVcpuExec(F()->d.get(), 1, vcpu, block); }
    static Mon::i32 Read(uint64_t a, void* b, Mon::u32 n)
    {
        // A range not wholly inside the 64 KB copies nothing and returns its full length; 0 means
        // success.
        if (!InMem(a, n))
            return (Mon::i32)n;
        memcpy(b, &F()->mem[a - DbgFixture::kMemBase], n);
        return 0;
    }
    static Mon::i32 Write(uint64_t a, const void* b, Mon::u32 n)
    {
        if (!InMem(a, n))
            return (Mon::i32)n;
        memcpy(&F()->mem[a - DbgFixture::kMemBase], b, n);
        return 0;
    }
    // Task 1 fills the block with the VCPU number and its IP.
    static Mon::i32 Exec(Mon::u32 task, Mon::u32 vcpu, void* ctx)
    {
        if (task != 1)
            return 2;
        auto* b = static_cast<uint8_t*>(ctx);
        memcpy(b, &vcpu, 4);
        uint64_t v = F()->ip[vcpu];
        memcpy(b + 128, &v, 8);
        return 0;
    }
    static void TfSet(Mon::u32 vcpu, Mon::u32 on) { F()->tf[vcpu] = on; }
    static void RfSet(Mon::u32, Mon::u32) {}
    static void Nothing() {}
    static void VcpuNothing(Mon::u32) {}
    static uint64_t IpGet(Mon::u32 vcpu) { return F()->ip[vcpu]; }
    static void DrRead(Mon::u32 vcpu, Mon::DebuggerDrState* out) { *out = F()->written[vcpu]; }
    static void DrWrite(Mon::u32 vcpu, const Mon::DebuggerDrState* in) { F()->written[vcpu] = *in; }
    static void ForceEnter(Mon::u32 mask) { F()->forceEnterMask |= mask; }
    static Mon::u32 PatchClb(Mon::u32, Mon::DebuggerBpEntry*) { return F()->patchAllowed; }
};

void DbgFixture::SetUp()
{
    StartVcpus(2);
    // Must be set before DebuggerInit receives the table: the state-touching callbacks dereference
    // it.
    g_Fixture = this;
    ptrs_ = std::make_unique<Saved<Mon::MonBufPointers>>(Mon::g_MonBufPtrs);
    Mon::g_MonBufPtrs.pAsync = asyncArea.data();
    Mon::g_MonBufPtrs.pDebugger = &host;
    d.reset(new Mon::Debugger());
    Mon::DebuggerBackendDesc desc{};
    desc.AsyncMask = 1ull << 38;
    Mon::DebuggerBackendOps& o = desc.Ops;
    o.ArchGet = DbgFake::ArchGet;
    o.ReadRegisters = DbgFake::ReadRegisters;
    o.ReadMemory = DbgFake::Read;
    o.WriteMemory = DbgFake::Write;
    o.ExecDispatcher = DbgFake::Exec;
    o.TfSet = DbgFake::TfSet;
    o.RfSet = DbgFake::RfSet;
    o.Attach = DbgFake::Nothing;
    o.Detach = DbgFake::Nothing;
    o.VcpuAttach = DbgFake::VcpuNothing;
    o.VcpuDetach = DbgFake::VcpuNothing;
    o.IpGet = DbgFake::IpGet;
    o.DrStateRead = DbgFake::DrRead;
    o.DrStateWrite = DbgFake::DrWrite;
    o.ReadMempatch = DbgFake::Read;
    o.WriteMempatch = DbgFake::Write;
    o.ForceEnter = DbgFake::ForceEnter;
    o.BpSwPatchClb = DbgFake::PatchClb;
    for (auto& w : written)
        Mon::DebuggerBpHwClearDrState(&w);
    Mon::DebuggerInit(d.get(), &desc);
    TestHost::SetRequestHandler([this](uint32_t vcpu, uint32_t) { Serve(vcpu); });
}

void DbgFixture::TearDown()
{
    // The base teardown comes first, while g_Fixture and the redirected pointers still hold for
    // anything it has yet to finish.
    SmpFixture::TearDown();
    // A global, so a count left by one test would carry over into the next.
    Mon::DbgWatchdogDisableCount = 0;
    ptrs_.reset();
    g_Fixture = nullptr;
}

volatile uint64_t* DbgFixture::asyncWord()
{
    return reinterpret_cast<volatile uint64_t*>(asyncArea.data() + Mon::ASYNC_EVENT_WORD_OFFSET);
}

// A debugger request: take what the monitor posted and, when it asks for
// a command, post the next one.
void DbgFixture::Serve(uint32_t vcpu)
{
    const Mon::AppMessage* m = Mon::AppMessageOf(vcpu);
    // A debugger sleep takes time at a real host: a busy machine must not
    // run a barrier out of passes while a thread waits for a processor.
    if (m->uCommand == Mon::APP_CMD_HALT)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Taken only after the sleep, so a halted VCPU does not hold up the other one's requests.
    std::lock_guard<std::mutex> g(mutex_);
    if (m->uCommand == Mon::APP_CMD_DBG_REQUEST) {
        Mon::DebuggerHostSlot& s = host.Slot[0];
        // An empty message with bit 0 only asks for the next command.
        if (s.Out.State == 1 && !((m->Data[2] & 1) && s.Out.Msg.Type == Mon::DBG_CMD_NONE))
            sent_.push_back({s.Out.Msg});
        s.Out.State = 0;
        // A command goes out only when bit 0 asks for one and the in mailbox is empty, so an
        // unread command is not overwritten.
        if ((m->Data[2] & 1) && s.In.State == 0 && !queue_.empty()) {
            s.In.Msg = queue_.front();
            queue_.pop_front();
            s.In.State = 1;
        }
    }
    // Refreshed on every request, halts included. Post only queues, so a new command shows up here
    // at the next request; handing out the last one clears the flag.
    host.HostCmdPending[0] = !queue_.empty();
}

void DbgFixture::PostNow(const Mon::DebuggerCmdBody& cmd)
{
    host.Slot[0].In.Msg = cmd;
    // Set after the message, since State 1 is what marks the mailbox as full. The queue and
    // HostCmdPending are left alone.
    host.Slot[0].In.State = 1;
}

std::vector<DbgFixture::Msg> DbgFixture::Sent()
{
    std::lock_guard<std::mutex> g(mutex_);
    // Returns a copy, so a test can walk it while VCPU threads go on posting.
    return sent_;
}

void DbgFixture::Post(const Mon::DebuggerCmdBody& cmd)
{
    std::lock_guard<std::mutex> g(mutex_);
    queue_.push_back(cmd);
}

std::vector<std::string> DbgFixture::Texts()
{
    std::vector<std::string> out;
    std::map<uint32_t, std::string> pending;
    for (const Msg& m : Sent()) {
        auto* b = const_cast<Mon::DebuggerCmdBody*>(&m.body);
        if (m.body.Type == Mon::DBG_CMD_EMPTY) {
            const uint32_t n = Mon::DbgMsgGet<uint32_t>(b, 16);
            // A data packet has its identifier at 12, its length at 16 and its bytes from 148.
            // Packets are joined until a printf message names the same identifier.
            pending[Mon::DbgMsgGet<uint32_t>(b, 12)].append(reinterpret_cast<const char*>(Mon::DbgMsgAt(b, 148)), n);
        } else if (m.body.Type == Mon::DBG_CMD_PRINTF) {
            std::string t = pending[Mon::DbgMsgGet<uint32_t>(b, 12)];
            // The sent length counts the closing zero: 101 bytes give a text of 100.
            out.push_back(t.substr(0, t.find('\0')));
        }
    }
    return out;
}

Mon::DebuggerCmdBody DbgFixture::Cmd(int32_t type, uint32_t vcpu)
{
    Mon::DebuggerCmdBody b{};
    b.Type = type;
    b.Vcpu = vcpu;
    return b;
}
