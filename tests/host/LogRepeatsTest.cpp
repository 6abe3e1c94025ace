// The host's log reader folds a line, or a group of lines, that comes again
// right after itself into one copy and a count, and gives out everything
// else as it came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogRepeats.h"

namespace {

std::string Fold(const std::vector<std::string>& pieces)
{
    Host::LogRepeats r;
    std::string out;
    for (const std::string& p : pieces)
        out += r.Take(p.data(), p.size());
    return out + r.Flush();
}

std::string Times(const std::string& text, int n)
{
    std::string s;
    while (n-- > 0)
        s += text;
    return s;
}

TEST(HostLogRepeats, FoldsRepeatedLinesAndGroups)
{
    const struct {
        const char* what;
        std::vector<std::string> in;
        std::string out;
    } cases[] = {
        {"one line", {"a\na\na\na\nb\n"}, "a\nmonhost: the last line repeated 3 times\nb\n"},
        {"one repeat stays", {"a\na\nb\n"}, "a\na\nb\n"},
        {"nothing repeats", {"a\nb\na\nc\n"}, "a\nb\na\nc\n"},
        {"a pair", {Times("PANIC@41.20(0x9,0x8)\nPANIC@41.21(0x9,0x8)\n", 5) + "z\n"},
         "PANIC@41.20(0x9,0x8)\nPANIC@41.21(0x9,0x8)\nmonhost: the last 2 lines repeated 4 times\nz\n"},
        {"a pair and a half", {Times("p\nq\n", 3) + "p\nz\n"},
         "p\nq\nmonhost: the last 2 lines repeated 2 times\np\nz\n"},
        {"a group with a line twice", {Times("x\nd\nd\n", 4) + "z\n"},
         "x\nd\nd\nmonhost: the last 3 lines repeated 3 times\nz\n"},
        {"lines cut between drains", {"a\na", "\na", "\n", "a\nb"}, "a\nmonhost: the last line repeated 3 times\nb"},
        {"the fold ends at the flush", {"a\na\na\n"}, "a\nmonhost: the last line repeated 2 times\n"},
        {"a group longer than is looked for", {Times("1\n2\n3\n4\n5\n6\n7\n8\n9\n", 2)},
         Times("1\n2\n3\n4\n5\n6\n7\n8\n9\n", 2)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Fold(c.in), c.out) << c.what;
}

// A long run costs one line and a count, however long it is.
TEST(HostLogRepeats, AFloodBecomesOneCount)
{
    Host::LogRepeats r;
    const std::string pair = "PANIC@41.20(0x100000,0x10000)\nPANIC@41.21(0x100000,0x10000)\n";
    std::string out;
    for (int i = 0; i < 100000; i++)
        out += r.Take(pair.data(), pair.size());
    out += r.Flush();
    EXPECT_EQ(out, pair + "monhost: the last 2 lines repeated 99999 times\n");
}

} // namespace
