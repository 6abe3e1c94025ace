/*
 * Exchanges debugger messages with the monitor through one slot of a shared buffer. Each direction
 * has a lock and a State that is 1 while a message waits; posted commands queue here and cross one
 * per request.
 */
#include "DebuggerSlot.h"

namespace Host {

namespace {

// The slot's message locks, shared with the monitor.
void Lock(volatile Mon::u32* l)
{
    Mon::u32 expected = 0;
    // A failed exchange stores the lock's value in expected; without the reset the next try would
    // succeed on a held lock.
    while (!__atomic_compare_exchange_n(l, &expected, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        expected = 0;
}

void Unlock(volatile Mon::u32* l) { __atomic_store_n(l, 0, __ATOMIC_SEQ_CST); }

} // namespace

void DebuggerSlot::Serve(uint8_t flags, const std::function<void(const Mon::DebuggerCmdBody&)>& take)
{
    if (!m_buffer)
        return;
    Mon::DebuggerHostSlot& s = m_buffer->Slot[m_index];
    bool taken = false;
    Mon::DebuggerCmdBody m{};
    Lock(&s.Out.Lock);
    if (s.Out.State == 1) {
        m = s.Out.Msg;
        s.Out.State = 0;
        taken = !((flags & 1) && m.Type == Mon::DBG_CMD_NONE);
    }
    Unlock(&s.Out.Lock);
    // Runs on a copy after the unlock, so a command that take posts can still go out below.
    if (taken)
        take(m);
    if (flags & 1) {
        Lock(&s.In.Lock);
        if (s.In.State == 0 && !m_pending.empty()) {
            s.In.Msg = m_pending.front();
            m_pending.pop_front();
            s.In.State = 1;
        }
        Unlock(&s.In.Lock);
    }
    PublishPending();
}

void DebuggerSlot::Post(const Mon::DebuggerCmdBody& cmd)
{
    m_pending.push_back(cmd);
    PublishPending();
}

void DebuggerSlot::PublishPending()
{
    if (m_buffer)
        __atomic_store_n(&m_buffer->HostCmdPending[m_index], m_pending.empty() ? 0u : 1u, __ATOMIC_SEQ_CST);
}

} // namespace Host
