// The host program's end of the monitor debugger: slot 1 of DEBUGGER_BUFFER,
// served on the VCPU thread that makes the debugger request, and the calls
// a front end makes: a break, the stop notifications, commands and their
// answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "DebuggerSlot.h"
#include "Dbg/Debugger.h"

namespace Host {

class Application;

// A stopped VCPU's monitor registers: its trap frame.
struct MonitorRegisters {
    uint64_t gpr[16];   // RAX, RBX, RCX, RDX, RSI, RDI, RBP, RSP, R8 to R15
    uint64_t rip;
    uint64_t rflags;
};

class MonitorDebugEnd {
public:
    explicit MonitorDebugEnd(Application& app) : m_app(app) {}
    MonitorDebugEnd(const MonitorDebugEnd&) = delete;
    MonitorDebugEnd& operator=(const MonitorDebugEnd&) = delete;

    // The host's debugger buffer (set before the monitor starts).
    void SetBuffer(Mon::DebuggerHostBuffer* buffer) { m_slot.SetBuffer(buffer); }
    // The debugger request of a VCPU for slot 1 (flags: bit 0, it asks for
    // a command).
    void OnRequest(uint8_t flags);

    // Asks the monitor for a break (async bit 34).
    void RequestBreak();
    // The next stop notification: a break (Type 18), a breakpoint (12) or
    // a single step (13); false when none came in the time.
    bool WaitStop(Mon::DebuggerCmdBody* stop, std::chrono::milliseconds wait);
    // Posts a command and waits for the monitor's answer of its type.
    bool Exchange(const Mon::DebuggerCmdBody& cmd, Mon::DebuggerCmdBody* answer, std::chrono::milliseconds wait);

    bool ReadRegisters(uint32_t vcpu, MonitorRegisters* regs, std::chrono::milliseconds wait);
    // An INT3 breakpoint at a monitor code address; its status (0: set).
    int32_t SetBreakpoint(uint64_t address, std::chrono::milliseconds wait);
    int32_t RemoveBreakpoint(uint64_t address, std::chrono::milliseconds wait);
    // Every VCPU goes on; its status.
    int32_t Continue(uint32_t vcpus, std::chrono::milliseconds wait);

    static Mon::DebuggerCmdBody Cmd(int32_t type, uint32_t vcpu = 0);
    static MonitorRegisters RegistersOf(const Mon::DebuggerCmdBody& message);

private:
    int32_t Breakpoint(int32_t type, uint64_t address, std::chrono::milliseconds wait);

    Application& m_app;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    DebuggerSlot m_slot{1};                       // the monitor debugger's
    std::deque<Mon::DebuggerCmdBody> m_answers;   // its answers
    std::deque<Mon::DebuggerCmdBody> m_stops;     // its stop notifications
};

} // namespace Host
