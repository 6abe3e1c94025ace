#include "GuestStall.h"

namespace Host {

namespace {

// The last line of log that holds "PANIC@", from there to its end.
std::string LastPanic(const std::string& log)
{
    const size_t at = log.rfind("PANIC@");
    if (at == std::string::npos)
        return "";
    const size_t end = log.find('\n', at);
    return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

} // namespace

void GuestStall::Sample(uint64_t entries, Clock::time_point now)
{
    if (entries != m_entries) {
        m_entries = entries;
        m_lastEntry = now;
    }
}

std::string GuestStall::Why(const std::vector<VcpuEnd>& vcpus, bool runsGuestCode, Clock::time_point now,
                            const std::string& log) const
{
    bool anyStarted = false, allCliHalted = true;
    for (const VcpuEnd& v : vcpus) {
        if (!v.started)
            continue;
        anyStarted = true;
        allCliHalted = allCliHalted && v.cliHalted;
    }
    std::string why;
    if (anyStarted && allCliHalted)
        why = vcpus.size() == 1 ? "the VCPU halted with interrupts off" : "every VCPU halted with interrupts off";
    else if (runsGuestCode && now - m_lastEntry >= kNoEntryLimit)
        why = "no VCPU entered the guest in the last " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - m_lastEntry).count()) + " s";
    if (why.empty())
        return why;
    const std::string panic = LastPanic(log);
    return panic.empty() ? why : why + " (the monitor's last PANIC: " + panic + ")";
}

} // namespace Host
