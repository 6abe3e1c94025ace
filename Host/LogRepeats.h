// The host's log reader folds repeated lines: a line, or a group of up to
// kMaxGroup lines, that comes again and again right after itself is kept
// once, followed by a count, so that a guest which makes the monitor log
// the same complaint in a loop cannot flood the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace Host {

class LogRepeats {
public:
    static constexpr size_t kMaxGroup = 8;

    // Takes drained log text (any cut, lines end in '\n') and returns what
    // goes on: whole lines, with the folded repeats replaced by a count.
    std::string Take(const char* text, size_t n);
    // Ends the current fold and returns what it held back, with a partial
    // last line.
    std::string Flush();

private:
    void Line(std::string line, std::string* out);
    void EndFold(std::string* out);

    std::string m_partial;
    std::deque<std::string> m_recent;     // the last lines given out, newest last
    std::vector<std::string> m_group;     // the group being folded; empty: none
    size_t m_next = 0;                    // its line the next repeat starts with
    uint64_t m_held = 0;                  // lines held back since the fold began
};

} // namespace Host
