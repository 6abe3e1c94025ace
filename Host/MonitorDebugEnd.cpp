#include "MonitorDebugEnd.h"

#include <cstring>

#include "Application.h"
#include "Core/HostLink/CheckAsyncState.h"

namespace Host {

namespace {

constexpr uint32_t kSlot = 1;

bool IsStop(int32_t type)
{
    return type == Mon::DBG_CMD_NOTIFY_BP || type == Mon::DBG_CMD_NOTIFY_SS || type == Mon::DBG_CMD_NONE;
}

void Lock(volatile Mon::u32* l)
{
    Mon::u32 expected = 0;
    while (!__atomic_compare_exchange_n(l, &expected, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        expected = 0;
}

void Unlock(volatile Mon::u32* l) { __atomic_store_n(l, 0, __ATOMIC_SEQ_CST); }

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
    if (!m_buffer)
        return;
    std::lock_guard<std::mutex> g(m_mutex);
    Mon::DebuggerHostSlot& s = m_buffer->Slot[kSlot];
    Lock(&s.Out.Lock);
    if (s.Out.State == 1) {
        const Mon::DebuggerCmdBody m = s.Out.Msg;
        s.Out.State = 0;
        // An empty message with bit 0 only asks for the next command; data
        // packets and texts are not kept.
        if (!(flags & 1 && m.Type == Mon::DBG_CMD_NONE) && m.Type != Mon::DBG_CMD_EMPTY &&
            m.Type != Mon::DBG_CMD_PRINTF)
            (IsStop(m.Type) ? m_stops : m_answers).push_back(m);
    }
    Unlock(&s.Out.Lock);
    if (flags & 1) {
        Lock(&s.In.Lock);
        if (s.In.State == 0 && !m_pending.empty()) {
            s.In.Msg = m_pending.front();
            m_pending.pop_front();
            s.In.State = 1;
        }
        Unlock(&s.In.Lock);
    }
    __atomic_store_n(&m_buffer->HostCmdPending[kSlot], m_pending.empty() ? 0u : 1u, __ATOMIC_SEQ_CST);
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
    if (!m_buffer)
        return false;
    std::unique_lock<std::mutex> g(m_mutex);
    m_answers.clear();
    m_pending.push_back(cmd);
    __atomic_store_n(&m_buffer->HostCmdPending[kSlot], 1u, __ATOMIC_SEQ_CST);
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
