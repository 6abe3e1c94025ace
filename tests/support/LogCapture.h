// Captures the monitor's log for a test: provides the RING_LOG_BUFF_STATE
// buffer as the host would, points the log at it (LogInit), and drains it
// as the host's log reader does. One capture at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Diag/LogState.h"

class LogCapture {
public:
    explicit LogCapture(uint32_t ringSize = 1u << 20);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged since construction.
    const std::string& Text();
    bool Contains(const std::string& s) { return Text().find(s) != std::string::npos; }
    // The shared log state (level, lost bytes, flush flag, ring).
    Mon::LogRingState* State() { return reinterpret_cast<Mon::LogRingState*>(m_buffer.data()); }

private:
    std::vector<uint64_t> m_buffer;
    std::string m_text;
};
