// The host's side of one slot of DEBUGGER_BUFFER: on each debugger request
// of a VCPU it takes the monitor's outgoing message and, when the request
// asks for a command, hands in the next queued one. The guest debugger's
// bridge uses slot 0, the monitor debugger's end slot 1. The owner
// serialises the calls (its own lock).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "Dbg/Debugger.h"

namespace Host {

class DebuggerSlot {
public:
    explicit DebuggerSlot(uint32_t index) : m_index(index) {}

    void SetBuffer(Mon::DebuggerHostBuffer* buffer) { m_buffer = buffer; }
    bool Attached() const { return m_buffer != nullptr; }

    // On the VCPU thread inside the debugger request (flags: bit 0, it asks
    // for a command). The monitor's message goes to take, except the empty
    // one that only asks for the next command.
    void Serve(uint8_t flags, const std::function<void(const Mon::DebuggerCmdBody&)>& take);
    // Queues a command for the monitor and tells it one is pending.
    void Post(const Mon::DebuggerCmdBody& cmd);

private:
    void PublishPending();

    const uint32_t m_index;
    Mon::DebuggerHostBuffer* m_buffer = nullptr;
    std::deque<Mon::DebuggerCmdBody> m_pending;
};

} // namespace Host
