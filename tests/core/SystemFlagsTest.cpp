/*
 * Tests a store of key=value settings and the small scanner that converts numbers and strings.
 * Text is first normalised into a fixed buffer of newline-led records; the typed getters then look
 * up a key there, return its value or the caller's default, and log what they found. Most getter
 * tests use a store of their own, while one goes through the global store and puts it back. The
 * scanner tests call Mon::sscanf directly, because its rules for literals, widths and overflow
 * differ from those of the C library function.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Core/Paging/SystemFlags.h"
#include "support/LogCapture.h"

namespace {

using Mon::SystemFlagsStore;

// Selects the getter to call and, with it, the format of the expected log line.
enum Getter { U32, U64, STR };

// One lookup in one text. A row can have `found` set and still expect the default: the key
// matched, but no value could be read, as with an empty value at the end of the text. Such a
// lookup is logged, while a missing key is not.
struct FlagCase {
    const char* what;
    bool found;             // the getter logs what it read
    const char* text;
    const char* key;
    Getter getter;
    uint64_t def;
    uint64_t number;        // U32, U64
    const char* string;     // STR
};

// Makes newlines visible so that a failed comparison prints on one line. Other characters, tabs
// included, pass through unchanged.
std::string Show(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// GoogleTest builds a new fixture object for each test, so every test starts with a zeroed store
// and need not restore anything.
class SystemFlags : public ::testing::Test {
protected:
    void Set(const std::string& text) { Mon::SystemFlagsSetFrom(&store, text.data(), (uint32_t)text.size()); }
    // Takes the stored length and not the first NUL as the end, so a wrong length shows up in the
    // comparison.
    std::string Text() const { return std::string(store.text, store.length); }

    SystemFlagsStore store{};
};

TEST_F(SystemFlags, GettersReadTheFirstMatchingRecord)
{
    // The tab rows follow from normalisation: a tab outside quotes is removed, not treated as a
    // separator, so "e=5\tf=6" becomes "e=5f=6". Key e then reads 5 and stops at the letter, and
    // no record named f exists.
    static const FlagCase cases[] = {
        {"record at the very start", true, "kernel.mutexloop=5", "kernel.mutexloop", U32, 99, 5, nullptr},
        {"blanks removed, case ignored, prefix skipped", true, "KERNEL.MutexLoop = 0X10", "kernel.mutexloop", U32, 99, 16, nullptr},
        {"a longer key is no match", false, "kernel.log.level=3", "kernel.log", U32, 7, 7, nullptr},
        {"a key inside another is no match", false, "xa=1", "a", U32, 7, 7, nullptr},
        {"first record wins", true, "a=1\na=2", "a", U32, 7, 1, nullptr},
        {"no digits reads 0", true, "a=abc", "a", U32, 7, 0, nullptr},
        {"empty value before a record reads 0", true, "a=,b=2", "a", U32, 7, 0, nullptr},
        {"empty value at the end keeps the default", true, "b=2,a=", "a", U32, 7, 7, nullptr},
        {"bare prefix at the end keeps the default", true, "a=0x", "a", U32, 7, 7, nullptr},
        {"digits up to the first non-digit", true, "a=12ab", "a", U32, 7, 12, nullptr},
        {"quoted number reads 0 (32)", true, "a=\"5\"", "a", U32, 7, 0, nullptr},
        {"quoted number reads 0 (64)", true, "a=\"5\"", "a", U64, 7, 0, nullptr},
        {"quoted number as a string", true, "a=\"5\"", "a", STR, 0, 0, "5"},
        {"2^32 wraps in 32 bits", true, "a=4294967296", "a", U32, 7, 0, nullptr},
        {"2^32 in 64 bits", true, "a=4294967296", "a", U64, 7, 4294967296ull, nullptr},
        {"64-bit hex", true, "a=0xFFFFFFFFFFFFFFFF", "a", U64, 7, ~0ull, nullptr},
        {"quoted blank and comma kept", true, "a=\"x y,z\"", "a", STR, 0, 0, "x y,z"},
        {"unquoted string ends at a separator", true, "a=hello|b=2", "a", STR, 0, 0, "hello"},
        {"unclosed quote runs to the end", true, "a=\"abc", "a", STR, 0, 0, "abc"},
        {"every separator", true, "a=1;b=2|c=3\r\nd=4,e=5\tf=6", "d", U32, 7, 4, nullptr},
        {"tab removed like a blank", true, "a=1;b=2|c=3\r\nd=4,e=5\tf=6", "e", U32, 7, 5, nullptr},
        {"no record after a tab", false, "a=1;b=2|c=3\r\nd=4,e=5\tf=6", "f", U32, 7, 7, nullptr},
        {"missing key", false, "a=1", "b", U64, 0x123456789ull, 0x123456789ull, nullptr},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.what);
        Set(c.text);
        // Created after Set, so the captured text is what the getter alone logged.
        LogCapture cap;
        char line[128];
        switch (c.getter) {
        case U32:
            // The casts cut the default and the expected number to 32 bits, as the getter's types
            // do.
            EXPECT_EQ(Mon::SystemFlagGetU32From(&store, c.key, (uint32_t)c.def), (uint32_t)c.number);
            std::snprintf(line, sizeof(line), "SystemFlag '%s' = 0x%x (%u)\n", c.key, (uint32_t)c.number,
                          (uint32_t)c.number);
            break;
        case U64:
            EXPECT_EQ(Mon::SystemFlagGetU64From(&store, c.key, c.def), c.number);
            std::snprintf(line, sizeof(line), "SystemFlag '%s' = 0x%llx (%llu)\n", c.key,
                          (unsigned long long)c.number, (unsigned long long)c.number);
            break;
        case STR:
            EXPECT_STREQ(Mon::SystemFlagGetStringFrom(&store, c.key, "dflt"), c.string);
            std::snprintf(line, sizeof(line), "SystemFlag '%s' = '%s'\n", c.key, c.string);
            break;
        }
        // A line is formatted for every row, but it is expected just where the key was found;
        // otherwise the log must stay empty.
        EXPECT_EQ(cap.Text(), c.found ? line : "");
    }
}

TEST_F(SystemFlags, NormalisesTheText)
{
    // Blanks and tabs go, and ',' and '|' turn into newlines, but between quotes the blank, the
    // ';' and the tab stay. The newline put in front gives the first record the same start as the
    // others.
    Set(" a = 1 ,b=\"x ;\ty\"|\tc=2");
    EXPECT_EQ(Show(Text()), Show("\na=1\nb=\"x ;\ty\"\nc=2"));
    // The removed blanks leave zeros behind.
    for (size_t i = store.length; i < sizeof(store.text); i++)
        ASSERT_EQ(store.text[i], 0) << i;
    EXPECT_TRUE(Mon::SystemFlagsPresentFrom(&store));
}

TEST_F(SystemFlags, LongTextKeepsItsFirst1278Bytes)
{
    // A record placed right before the cut loses its last digit.
    std::string text = "a=1," + std::string(1269, 'x') + ",z=778" + std::string(2000, 'y');
    text.resize(2000);
    Set(text);
    EXPECT_EQ(store.length, 1279u);
    EXPECT_EQ(store.text[1278], '7');
    EXPECT_EQ(store.text[1279], 0);
    EXPECT_EQ(Mon::SystemFlagGetU32From(&store, "a", 0), 1u);
    EXPECT_EQ(Mon::SystemFlagGetU32From(&store, "z", 0), 77u);
}

// With no text at all, every getter returns its default and logs nothing. The 64-bit default lies
// above 32 bits, so a getter that narrowed it would be noticed.
TEST_F(SystemFlags, EmptyStoreGivesDefaults)
{
    LogCapture cap;
    EXPECT_FALSE(Mon::SystemFlagsPresentFrom(&store));
    EXPECT_EQ(Mon::SystemFlagGetU32From(&store, "a", 3), 3u);
    EXPECT_EQ(Mon::SystemFlagGetU64From(&store, "a", 1ull << 40), 1ull << 40);
    EXPECT_STREQ(Mon::SystemFlagGetStringFrom(&store, "a", "dflt"), "dflt");
    EXPECT_EQ(cap.Text(), "");
}

TEST_F(SystemFlags, StringReadsTerminateInPlaceWithoutHarmingOtherRecords)
{
    Set("a=\"x\",b=\"y\",c=plain,d=4");
    // Read twice: the second read must not run past the first one's NUL.
    EXPECT_STREQ(Mon::SystemFlagGetStringFrom(&store, "a", ""), "x");
    EXPECT_STREQ(Mon::SystemFlagGetStringFrom(&store, "a", ""), "x");
    EXPECT_STREQ(Mon::SystemFlagGetStringFrom(&store, "b", ""), "y");
    EXPECT_STREQ(Mon::SystemFlagGetStringFrom(&store, "c", ""), "plain");
    EXPECT_STREQ(Mon::SystemFlagGetStringFrom(&store, "c", ""), "plain");
    EXPECT_EQ(Mon::SystemFlagGetU32From(&store, "d", 0), 4u);
    // The result points into the store, so the caller does not own it, and new text in the store
    // may overwrite it.
    const char* b = Mon::SystemFlagGetStringFrom(&store, "b", "");
    EXPECT_GE(b, store.text);
    EXPECT_LT(b, store.text + sizeof(store.text));
}

TEST(SystemFlagsGlobal, GlobalStoreFollowsSet)
{
    // The global store is copied here and put back in the last statement. The checks between use
    // EXPECT, not ASSERT, so a failure does not skip the restore.
    Mon::SystemFlagsStore saved = Mon::g_SystemFlags;
    Mon::g_SystemFlags = {};
    LogCapture cap;
    EXPECT_FALSE(Mon::SystemFlagsPresent());
    EXPECT_EQ(Mon::SystemFlagGetU32("kernel.mutexloop", 9), 9u);
    EXPECT_EQ(Mon::SystemFlagGetU64("vm.big", 9), 9u);
    EXPECT_STREQ(Mon::SystemFlagGetString("tools.name", "d"), "d");
    EXPECT_EQ(cap.Text(), "");

    const char text[] = "kernel.mutexloop=5,vm.big=0x100000000,tools.name=\"t\"";
    // The size includes the terminating NUL, which is not part of the settings text.
    Mon::SystemFlagsSet(text, sizeof(text) - 1);
    EXPECT_TRUE(Mon::SystemFlagsPresent());
    EXPECT_EQ(Mon::SystemFlagGetU32("kernel.mutexloop", 9), 5u);
    EXPECT_EQ(Mon::SystemFlagGetU64("vm.big", 0), 0x100000000ull);
    EXPECT_STREQ(Mon::SystemFlagGetString("tools.name", ""), "t");
    EXPECT_EQ(cap.Text(), "SystemFlag 'kernel.mutexloop' = 0x5 (5)\n"
                          "SystemFlag 'vm.big' = 0x100000000 (4294967296)\n"
                          "SystemFlag 'tools.name' = 't'\n");
    Mon::g_SystemFlags = saved;
}

// --- the scanner ----------------------------------------------------------------

TEST(SystemFlagScan, NumberConversions)
{
    // `count` is the return value, the number of conversions stored. Rows with a count of 0 expect
    // 0xAA, the value the target holds beforehand, which shows that nothing was written.
    struct NumCase {
        const char* input;
        const char* fmt;
        int count;
        uint64_t value;
    };
    // Two rows need a trace. For "%d%u" on "x7" the unknown '%' is dropped, the 'd' skips the 'x'
    // as a literal, and %u reads 7. For "%lu%u" on "ab" the 'l' and 'u' skip both letters, so the
    // input ends before %u.
    static const NumCase cases[] = {
        {"123", "%u", 1, 123},
        {"DeadBeef", "%x", 1, 0xDEADBEEF},
        {"deadbeef", "%X", 1, 0xDEADBEEF},
        {"4294967297", "%u", 1, 1},                        // wraps modulo 2^32
        {"123456789", "%x", 1, 0x23456789},
        {"18446744073709551615", "%llu", 1, ~0ull},
        {"18446744073709551616", "%llU", 1, 0},            // wraps modulo 2^64
        {"fedcba9876543210", "%I64x", 1, 0xFEDCBA9876543210ull},
        {"99", "%i64U", 1, 99},
        {"ff", "%llX", 1, 0xFF},
        {"abc", "%u", 1, 0},                               // no digit stores 0
        {"-5", "%u", 1, 0},                                // no sign
        {" 5", "%u", 1, 0},                                // no blank skipped
        {"0x10", "%x", 1, 0},                              // no prefix inside
        {"0x10", "0x%x", 1, 0x10},
        {"zz42", "ab%u", 1, 42},                           // literals skip unchecked
        {"x7", "%d%u", 1, 7},                              // unknown: '%' dropped
        {"5", "%%u", 1, 5},
        {"", "%u", 0, 0xAA},                               // NUL before the conversion
        {"ab", "%lu%u", 0, 0xAA},                          // "%l" unknown, input ends
    };
    for (const NumCase& c : cases) {
        SCOPED_TRACE(std::string(c.fmt) + " on \"" + c.input + "\"");
        // The 64-bit formats store eight bytes, so the target must match the format: a 32-bit
        // variable would be overrun. A single 'l' does not count as wide.
        bool wide = std::strstr(c.fmt, "ll") || std::strstr(c.fmt, "64");
        if (wide) {
            uint64_t v = 0xAA;
            EXPECT_EQ(Mon::sscanf(c.input, c.fmt, &v), c.count);
            EXPECT_EQ(v, c.value);
        } else {
            uint32_t v = 0xAA;
            EXPECT_EQ(Mon::sscanf(c.input, c.fmt, &v), c.count);
            EXPECT_EQ(v, (uint32_t)c.value);
        }
    }
}

TEST(SystemFlagScan, NumbersTakeAtMost63Digits)
{
    // The first conversion takes 62 zeros and the 1, which makes 63 digits and the value 1. The 2
    // is left over for the second conversion.
    std::string input = std::string(62, '0') + "12";
    uint64_t a = 0;
    uint32_t b = 0;
    EXPECT_EQ(Mon::sscanf(input.c_str(), "%llu%u", &a, &b), 2);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
}

TEST(SystemFlagScan, ScanStopsAtTheEndOfInput)
{
    uint32_t a = 0, b = 0xAA;
    // The first %u uses up the input, so the second stores nothing and is not counted.
    EXPECT_EQ(Mon::sscanf("12", "%u%u", &a, &b), 1);
    EXPECT_EQ(a, 12u);
    EXPECT_EQ(b, 0xAAu);
}

TEST(SystemFlagScan, StringConversionsAreBounded)
{
    char a[8], b[8];
    uint32_t n = 0;

    // The fill shows which bytes a conversion wrote. The width counts characters without the NUL,
    // so 7 is the largest that fits the 8-byte buffers.
    std::memset(a, 'Q', sizeof(a));
    EXPECT_EQ(Mon::sscanf("hello world", "%7s", a), 1);
    EXPECT_STREQ(a, "hello");

    // Quotes let the blank through and are not stored themselves. The closing quote is consumed
    // too, so %u starts right at the 7.
    EXPECT_EQ(Mon::sscanf("\"ab c\"7", "%7S%u", a, &n), 2);
    EXPECT_STREQ(a, "ab c");
    EXPECT_EQ(n, 7u);

    // The width cuts the string; the rest is left for the next conversion.
    std::memset(a, 'Q', sizeof(a));
    EXPECT_EQ(Mon::sscanf("abcdef", "%3s%3s", a, b), 2);
    EXPECT_STREQ(a, "abc");
    // Three characters and the NUL fill bytes 0 to 3; byte 4 must be untouched.
    EXPECT_EQ(a[4], 'Q');
    EXPECT_STREQ(b, "def");

    EXPECT_EQ(Mon::sscanf("\"abcdef\"", "%3s", a), 1);
    EXPECT_STREQ(a, "abc");
}

TEST(SystemFlagScan, StringConversionWithoutWidthEndsTheScan)
{
    char buf[4] = {'Q', 'Q', 'Q', 'Q'};
    uint32_t a = 0, b = 0xAA;
    // Without a width the scanner has no bound for the 4-byte buffer, so it stops there: the
    // number read before counts, and the one after is not attempted. A width of 0 is handled the
    // same way.
    EXPECT_EQ(Mon::sscanf("1 a-much-longer-word 2", "%u%s%u", &a, buf, &b), 1);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(buf[0], 'Q');
    EXPECT_EQ(b, 0xAAu);
    EXPECT_EQ(Mon::sscanf("word", "%0s", buf), 0);
    EXPECT_EQ(Mon::sscanf("word", "%S", buf), 0);
    EXPECT_EQ(buf[0], 'Q');
}

} // namespace
