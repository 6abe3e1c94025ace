/*
 * Checks the monitor's versions of the C string functions with fixed inputs, above all where they
 * need care: bytes above 0x7F, missing terminators, zero lengths and the exact size of a
 * comparison result. The copy tests compare the whole buffer, so a byte written too far is seen.
 * Nothing is shared between the tests except the position strtok keeps between calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Std/Runtime.h"

namespace {

TEST(String, CopyAndAppend)
{
    char buf[16];
    EXPECT_EQ(Mon::strcpy(buf, "abc"), buf);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(Mon::strcat(buf, "de"), buf);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(Mon::strlen(buf), 5u);
    EXPECT_EQ(Mon::strlen(""), 0u);
    EXPECT_EQ(Mon::strnlen(buf, 3), 3u);
    EXPECT_EQ(Mon::strnlen(buf, 9), 5u);
}

TEST(String, StrncpyStopsAfterTheNulAndLeavesTheRest)
{
    char buf[8];
    // Seven marks and the literal's NUL make exactly the 8 bytes copied.
    std::memcpy(buf, "#######", 8);
    // The standard function would pad with zeros up to n. Here bytes 3 to 5 keep their marks, so
    // callers must not count on a cleared tail.
    EXPECT_EQ(Mon::strncpy(buf, "ab", 6), buf);
    EXPECT_EQ(std::string(buf, 8), std::string("ab\0####\0", 8));

    std::memcpy(buf, "#######", 8);
    Mon::strncpy(buf, "abcdef", 3);   // no NUL within n: none written
    EXPECT_EQ(std::string(buf, 8), std::string("abc####\0", 8));

    std::memcpy(buf, "#######", 8);
    Mon::strncpy(buf, "abc", 0);
    EXPECT_EQ(buf[0], '#');
}

TEST(String, StrncatAppendsAtMostNThenANul)
{
    struct {
        size_t n;
        const char* want;   // all 8 bytes of the buffer
    } const cases[] = { { 0, "ab\0#####" }, { 1, "abc\0####" }, { 2, "abcd\0###" }, { 9, "abcd\0###" } };
    // The limit counts characters without the NUL: n = 1 writes two bytes, 'c' and the terminator.
    // With n = 9 the end of the source stops the copy first.
    for (const auto& c : cases) {
        char buf[8];
        std::memcpy(buf, "ab\0#####", 8);
        EXPECT_EQ(Mon::strncat(buf, "cd", c.n), buf);
        EXPECT_EQ(std::string(buf, 8), std::string(c.want, 8)) << "n=" << c.n;
    }
}

TEST(String, ComparisonsReturnTheFirstDifference)
{
    // strcmp, strncmp and memcmp: a signed 8-bit difference, so 0xFF - 0x01
    // reads as -2 and 0x01 - 0xFF as +2.
    struct {
        const char* a;
        const char* b;
        int want;
    } const cases[] = {
        { "abc", "abc", 0 },    { "abc", "abd", -1 },     { "abd", "abc", 1 },
        { "ab", "abc", -'c' },  { "abc", "ab", 'c' },     { "\xff", "\x01", -2 },
        { "\x01", "\xff", 2 },  { "a", "\xe1", -128 },    { "\xff", "", -1 },
        { "", "", 0 },
    };
    // For "a" against 0xE1 the difference is 0x61 - 0xE1 = -0x80, which just fits as -128. Where
    // one text ends early, its NUL takes part, so "ab" against "abc" gives 0 - 'c'.
    for (const auto& c : cases) {
        EXPECT_EQ(Mon::strcmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
        EXPECT_EQ(Mon::strncmp(c.a, c.b, 16), c.want) << c.a << " vs " << c.b;
        // The shorter text's NUL is counted in, so memcmp meets the same first difference as
        // strcmp without reading past either literal.
        size_t n = std::min(std::strlen(c.a), std::strlen(c.b)) + 1;
        EXPECT_EQ(Mon::memcmp(c.a, c.b, n), c.want) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(Mon::strncmp("abc", "abd", 2), 0);
    EXPECT_EQ(Mon::strncmp("abc", "xyz", 0), 0);
    // Both texts end at the same NUL, so the bytes behind it must not count although n reaches
    // them.
    EXPECT_EQ(Mon::strncmp("ab\0x", "ab\0y", 4), 0);
}

TEST(String, StrnicmpFoldsAsciiLettersOnly)
{
    // Letters are compared in lower case, which makes 'C' against 'D' come out as 'c' - 'd'.
    // Unlike strcmp, the bytes are taken as unsigned: 0xE9 - 'a' is 136. The pairs '[' with '{'
    // and '@' with '`' lie 0x20 apart like letters do, but must stay different.
    struct {
        const char* a;
        const char* b;
        size_t n;
        int want;
    } const cases[] = {
        { "0X", "0x", 2, 0 },          { "Hello", "hELLO", 5, 0 },   { "abc", "ABD", 3, 'c' - 'd' },
        { "abc", "ABD", 2, 0 },        { "ab", "abc", 5, -'c' },     { "ab\0x", "AB\0y", 4, 0 },
        { "\xe9", "a", 1, 0xe9 - 'a' }, { "[", "{", 1, '[' - '{' },  { "@", "`", 1, '@' - '`' },
        { "x", "y", 0, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Mon::strnicmp(c.a, c.b, c.n), c.want) << c.a << " vs " << c.b << " n=" << c.n;
}

TEST(String, Search)
{
    const char* s = "a.b.c";
    EXPECT_EQ(Mon::strchr(s, '.'), s + 1);
    EXPECT_EQ(Mon::strrchr(s, '.'), s + 3);
    // The terminator belongs to the searched text, so looking for 0 finds the end and not null.
    EXPECT_EQ(Mon::strchr(s, 0), s + 5);
    EXPECT_EQ(Mon::strrchr(s, 0), s + 5);
    EXPECT_EQ(Mon::strchr(s, 'x'), nullptr);
    EXPECT_EQ(Mon::strrchr(s, 'x'), nullptr);
    const char* high = "t\xe9";
    // The value 0xE9 must match although a plain char holding that byte may be negative.
    EXPECT_EQ(Mon::strchr(high, 0xe9), high + 1);

    EXPECT_EQ(Mon::strspn("  \tx ", " \t"), 3u);
    EXPECT_EQ(Mon::strspn("x", " "), 0u);
    EXPECT_EQ(Mon::strspn("", " "), 0u);
    EXPECT_EQ(Mon::strpbrk(s, "cb"), s + 2);
    EXPECT_EQ(Mon::strpbrk(s, "xyz"), nullptr);

    const char* text = "aaab";
    EXPECT_EQ(Mon::strstr(text, ""), text);
    // The first try matches "aa" and fails on the third letter, so the search has to step back and
    // start again at index 1.
    EXPECT_EQ(Mon::strstr(text, "aab"), text + 1);
    EXPECT_EQ(Mon::strstr(text, "b"), text + 3);
    EXPECT_EQ(Mon::strstr(text, "aaabc"), nullptr);
    EXPECT_EQ(Mon::strstr("", "a"), nullptr);

    const char mem[] = { 1, 2, 0, 3, 3 };
    EXPECT_EQ(Mon::memchr(mem, 3, sizeof mem), mem + 3);
    EXPECT_EQ(Mon::memchr(mem, 0, sizeof mem), mem + 2);
    EXPECT_EQ(Mon::memchr(mem, 3, 3), nullptr);
    // Just the low byte of the value is searched for, so 0x103 finds a 3.
    EXPECT_EQ(Mon::memchr(mem, 0x103, sizeof mem), mem + 3);
}

TEST(String, StrtokKeepsOneMonitorWidePosition)
{
    // The texts are arrays because strtok writes a NUL over the separator that ends a token.
    // Leading and repeated separators are skipped, so no empty tokens appear. The "x" is left
    // unread on purpose, to show that a new text drops the old position.
    char a[] = ",,key=value,,x,";
    EXPECT_STREQ(Mon::strtok(a, ",="), "key");
    EXPECT_STREQ(Mon::strtok(nullptr, ",="), "value");
    // A new text restarts; the old one's position is gone.
    char b[] = "  one two";
    EXPECT_STREQ(Mon::strtok(b, " "), "one");
    EXPECT_STREQ(Mon::strtok(nullptr, " "), "two");
    EXPECT_EQ(Mon::strtok(nullptr, " "), nullptr);
    // Once the text is used up, further calls keep giving null.
    EXPECT_EQ(Mon::strtok(nullptr, " "), nullptr);
    char c[] = ",,,";
    EXPECT_EQ(Mon::strtok(c, ","), nullptr);
}

} // namespace
