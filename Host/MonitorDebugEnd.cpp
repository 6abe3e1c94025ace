#include "MonitorDebugEnd.h"

#include <cstring>

#include "Application.h"
#include "Core/HostLink/CheckAsyncState.h"

namespace Host {

namespace {

bool IsStop(int32_t type)
{
    return type == Mon::DBG_CMD_NOTIFY_BP || type == Mon::DBG_CMD_NOTIFY_SS || type == Mon::DBG_CMD_NONE;
}

} // namespace

Mon::DebuggerCmdBody MonitorDebugEnd::Cmd(int32_t type, uint32_t vcpu)
{
    Mon::DebuggerCmdBody c{};
    c.Type = type;
    c.Vcpu = vcpu;
    return c;
}

MonitorRegisters MonitorDebugEnd::RegistersOf(const Mon::DebuggerCmdBody& message)
{
    MonitorRegisters r;
    std::memcpy(&r, reinterpret_cast<const uint8_t*>(&message) + Mon::DBG_REGS_OFFSET, sizeof r);
    return r;
}

void MonitorDebugEnd::OnRequest(uint8_t flags)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // Data packets and texts are not kept.
    m_slot.Serve(flags, [this](const Mon::DebuggerCmdBody& m) {
        if (m.Type != Mon::DBG_CMD_EMPTY && m.Type != Mon::DBG_CMD_PRINTF)
            (IsStop(m.Type) ? m_stops : m_answers).push_back(m);
    });
    m_cv.notify_all();
}

void MonitorDebugEnd::RequestBreak() { m_app.PostEvents(Mon::ASYNC_EVENT_MON_DEBUGGER); }

bool MonitorDebugEnd::WaitStop(Mon::DebuggerCmdBody* stop, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> g(m_mutex);
    if (!m_cv.wait_for(g, wait, [&] { return !m_stops.empty(); }))
        return false;
    *stop = m_stops.front();
    m_stops.pop_front();
    return true;
}

bool MonitorDebugEnd::Exchange(const Mon::DebuggerCmdBody& cmd, Mon::DebuggerCmdBody* answer,
                               std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> g(m_mutex);
    if (!m_slot.Attached())
        return false;
    m_answers.clear();
    m_slot.Post(cmd);
    auto answered = [&] {
        for (const Mon::DebuggerCmdBody& a : m_answers)
            if (a.Type == cmd.Type)
                return true;
        return false;
    };
    if (!m_cv.wait_for(g, wait, answered))
        return false;
    for (const Mon::DebuggerCmdBody& a : m_answers)
        if (a.Type == cmd.Type)
            *answer = a;
    m_answers.clear();
    return true;
}

bool MonitorDebugEnd::ReadRegisters(uint32_t vcpu, MonitorRegisters* regs, std::chrono::milliseconds wait)
{
    Mon::DebuggerCmdBody a;
    if (!Exchange(Cmd(Mon::DBG_CMD_READ_REGISTERS, vcpu), &a, wait) || a.Status != 0)
        return false;
    *regs = RegistersOf(a);
    return true;
}

int32_t MonitorDebugEnd::Breakpoint(int32_t type, uint64_t address, std::chrono::milliseconds wait)
{
    // Kind 0 (software), condition 0 (execute), one byte.
    Mon::DebuggerCmdBody c = Cmd(type), a;
    Mon::DbgMsgSet<uint8_t>(&c, 12, 0);
    Mon::DbgMsgSet<uint8_t>(&c, 13, 0);
    Mon::DbgMsgSet<uint64_t>(&c, 14, address);
    Mon::DbgMsgSet<uint32_t>(&c, 22, 1);
    return Exchange(c, &a, wait) ? a.Status : -1;
}

int32_t MonitorDebugEnd::SetBreakpoint(uint64_t address, std::chrono::milliseconds wait)
{
    return Breakpoint(Mon::DBG_CMD_SET_BP, address, wait);
}

int32_t MonitorDebugEnd::RemoveBreakpoint(uint64_t address, std::chrono::milliseconds wait)
{
    return Breakpoint(Mon::DBG_CMD_REMOVE_BP, address, wait);
}

int32_t MonitorDebugEnd::Continue(uint32_t vcpus, std::chrono::milliseconds wait)
{
    // Action 4 for every VCPU: run on.
    Mon::DebuggerCmdBody c = Cmd(Mon::DBG_CMD_CONTINUE), a;
    for (uint32_t v = 0; v < vcpus && v < Mon::MAX_VCPUS; v++)
        Mon::DbgMsgSet<uint32_t>(&c, 12 + 4 * v, 4u);
    return Exchange(c, &a, wait) ? a.Status : -1;
}

} // namespace Host
