#include "LogRepeats.h"

#include <algorithm>

namespace Host {

std::string LogRepeats::Take(const char* text, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++) {
        m_partial += text[i];
        if (text[i] == '\n') {
            Line(std::move(m_partial), &out);
            m_partial.clear();
        }
    }
    return out;
}

std::string LogRepeats::Flush()
{
    std::string out;
    EndFold(&out);
    out += m_partial;
    m_partial.clear();
    return out;
}

void LogRepeats::Line(std::string line, std::string* out)
{
    if (!m_group.empty()) {
        if (line == m_group[m_next]) {
            m_next = (m_next + 1) % m_group.size();
            m_held++;
            return;
        }
        EndFold(out);
    }
    // The shortest group that the line starts again: the line `size` back
    // begins it, and the lines since then are the rest of it.
    for (size_t size = 1; size <= m_recent.size(); size++) {
        if (m_recent[m_recent.size() - size] != line)
            continue;
        m_group.assign(m_recent.end() - static_cast<std::ptrdiff_t>(size), m_recent.end());
        m_next = 1 % size;
        m_held = 1;
        return;
    }
    *out += line;
    m_recent.push_back(std::move(line));
    if (m_recent.size() > kMaxGroup)
        m_recent.pop_front();
}

void LogRepeats::EndFold(std::string* out)
{
    if (m_group.empty())
        return;
    const size_t size = m_group.size();
    const uint64_t times = m_held / size;
    const size_t rest = static_cast<size_t>(m_held % size);
    std::vector<std::string> group;
    group.swap(m_group);
    // One repeat reads better as itself; a partial one is given as it came.
    if (times == 1) {
        for (const std::string& l : group)
            *out += l;
    } else if (times > 1) {
        *out += "monhost: the last " + (size == 1 ? std::string("line") : std::to_string(size) + " lines") +
                " repeated " + std::to_string(times) + " times\n";
    }
    for (size_t i = 0; i < rest; i++)
        *out += group[i];
    // The lines that came last, as the next group search sees them: those
    // before the fold (which end in the group), the repeats and the rest.
    for (uint64_t copies = std::min<uint64_t>(times, kMaxGroup); copies; copies--)
        m_recent.insert(m_recent.end(), group.begin(), group.end());
    m_recent.insert(m_recent.end(), group.begin(), group.begin() + static_cast<std::ptrdiff_t>(rest));
    while (m_recent.size() > kMaxGroup)
        m_recent.pop_front();
    m_held = 0;
    m_next = 0;
}

} // namespace Host
