#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "Std/Runtime.h"

namespace {

// Both deliberately without a format attribute: the rows use the monitor's own
// extensions and argument widths, which the compiler's printf check rejects.
int FormatInto(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = Mon::vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

std::string Format(const char* fmt, ...)
{
    char buf[256];
    va_list args;
    va_start(args, fmt);
    int n = Mon::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    // A failed call may leave the buffer without a NUL, so this must return before strlen reads
    // it.
    if (n < 0)
        return "<-1>";
    // The returned length has to agree with where the NUL was put.
    EXPECT_EQ(std::strlen(buf), (size_t)n) << fmt;
    return std::string(buf, n);
}

struct FormatCase {
    const char* fmt;
    const char* want;
    // Filled while the table is built, since the argument types differ from row to row and could
    // not be stored for a later call.
    std::string got;
};

// __VA_OPT__ drops the comma for rows without arguments, such as "100%%".
#define ROW(fmt, want, ...) FormatCase{ fmt, want, Format(fmt __VA_OPT__(, ) __VA_ARGS__) }

TEST(Format, Conversions)
{
    // Needs 33 bits, so a conversion that reads 32 loses the leading 1: %x and %lx both give
    // 23456789, while %zx and %I64x keep the whole value.
    const Mon::u64 big = 0x123456789ull;
    // Several rows differ from the standard. Zero fill goes before the sign, so -42 in "%05d"
    // gives 00-42. For %c the width counts the blanks added, so "%3c" gives three blanks and the
    // A. The h and hh lengths do not narrow: 70000 stays 70000 under %hd, and -1 under %hx prints
    // as 64 bits. An unknown conversion still consumes its '*' argument, so "%*q%d" with 5 and 9
    // prints 9 for the %d.
    const FormatCase cases[] = {
        // Width, flags and prefixes: the fill comes before sign and prefix.
        ROW("%5d", "   42", 42),
        ROW("%-5d|", "42   |", 42),
        ROW("%05d", "00-42", -42),
        ROW("%-05d|", "-42  |", -42),
        ROW("%+d", "+7", 7),
        ROW("% d", " 7", 7),
        ROW("%+ d", "+7", 7),
        ROW("%+d", "-7", -7),
        ROW("%+u", "+7", 7),
        ROW("%+x", "ff", 255),
        ROW("% o", "17", 15),
        ROW("%#x", "0xff", 255),
        ROW("%#X", "0XFF", 255),
        ROW("%#o", "010", 8),
        ROW("%#x", "0x0", 0),
        ROW("%#d", "5", 5),
        ROW("%#08x", "00000xff", 255),
        ROW("%#8x", "    0xff", 255),
        ROW("%*d", "   42", 5, 42),
        ROW("%-*d|", "42   |", 5, 42),
        // A negative '*' width is the '-' flag; a negative '*' precision is none.
        ROW("%*d|", "42   |", -5, 42),
        ROW("%0*d|", "42   |", -5, 42),
        ROW("%*s|", "ab  |", -4, "ab"),
        ROW("%05.*d", "00042", -1, 42),
        ROW("%.*s", "abcdef", -1, "abcdef"),
        // Precision: leading zeros, cancels '0', never drops the last digit.
        ROW("%.5d", "-00042", -42),
        ROW("%8.3d", "     042", 42),
        ROW("%08.3d", "     042", 42),
        ROW("%.*d", "00042", 5, 42),
        ROW("%.0d", "0", 0),
        ROW("%.d", "7", 7),
        ROW("%#.4x", "0x00ff", 255),
        // %p: always 16 digits, whatever the precision.
        ROW("%p", "0000000000001234", (void*)0x1234),
        ROW("%#p", "0x0000000000001234", (void*)0x1234),
        ROW("%.8p", "0000000000001234", (void*)0x1234),
        ROW("%.*p", "0000000000001234", 8, (void*)0x1234),
        ROW("%20p|", "    0000000000001234|", (void*)0x1234),
        ROW("%-20p|", "0000000000001234    |", (void*)0x1234),
        ROW("%p", "ffffffffffffffff", (void*)~0ull),
        // Strings and characters.
        ROW("%.3s", "abc", "abcdef"),
        ROW("%s", "(NULL)", (const char*)nullptr),
        ROW("%.2s", "(N", (const char*)nullptr),
        ROW("%6s|", "   abc|", "abc"),
        ROW("%-6s|", "abc   |", "abc"),
        ROW("%06s", "   abc", "abc"),
        ROW("%.*s", "ab", 2, "abcdef"),
        ROW("%.10s", "abc", "abc"),
        ROW("%3c", "   A", 'A'),
        ROW("%-2c|", "A  |", 'A'),
        ROW("%c", "A", 'A'),
        ROW("%c", "A", 0x141),
        // Argument widths.
        ROW("%I64x", "123456789", big),
        ROW("%llx", "123456789", big),
        ROW("%x", "23456789", big),
        ROW("%lx", "23456789", big),
        ROW("%I32x", "23456789", big),
        ROW("%zx", "123456789", big),
        ROW("%tx", "123456789", big),
        ROW("%Ix", "123456789", big),
        ROW("%I64u", "18446744073709551615", ~0ull),
        ROW("%llu", "18446744073709551615", ~0ull),
        ROW("%u", "4294967295", -1),
        ROW("%lu", "4294967295", ~0ull),
        ROW("%hx", "ffffffffffffffff", -1),
        ROW("%hx", "ffff", 0xFFFF),
        ROW("%hhu", "18446744073709551615", -1),
        ROW("%hhx", "1ff", 0x1FF),
        ROW("%hd", "70000", 70000),
        ROW("%d", "-2147483648", INT_MIN),
        ROW("%i", "-1", ~0ull),
        ROW("%ld", "-1", ~0ull),
        ROW("%zd", "-1", ~0ull),
        ROW("%lld", "-9223372036854775808", LLONG_MIN),
        ROW("%I64d", "-1", -1ll),
        ROW("%Id", "9223372036854775807", LLONG_MAX),
        ROW("%o", "37777777777", ~0ull),
        ROW("%llo", "1777777777777777777777", ~0ull),
        ROW("%X", "ABCDEF", 0xABCDEF),
        // Unknown conversions are copied whole; '%%' is one '%'.
        ROW("%q", "%q"),
        ROW("%-5q", "%-5q"),
        ROW("%*q%d", "%*q9", 5, 9),
        ROW("100%%", "100%"),
        ROW("%5%", "%5%"),
        ROW("abc%", "abc%"),
        ROW("x%-5", "x%-5"),
        ROW("%I6", "%I6"),
        ROW("[%s] %I64x <= %I64x", "[GetSystemTime] 10 <= ff", "GetSystemTime", 0x10ull, 0xffull),
    };
    for (const FormatCase& c : cases)
        EXPECT_EQ(c.got, c.want) << "format " << c.fmt;
}

TEST(Format, StoresTheCountWithTheLengthsSize)
{
    struct {
        const char* fmt;
        size_t bytes;
    } const cases[] = {
        { "xyz%n!", sizeof(int) }, { "xyz%ln!", sizeof(int) }, { "xyz%hn!", 2 },    { "xyz%hhn!", 1 },
        { "xyz%lln!", 8 },         { "xyz%I64n!", 8 },         { "xyz%I32n!", 8 }, { "xyz%zn!", 8 },
    };
    for (const auto& c : cases) {
        unsigned char target[16];
        // The filler reveals how many bytes %n stores, as the untouched ones keep 0xEE.
        std::memset(target, 0xEE, sizeof target);
        EXPECT_EQ(Format(c.fmt, target), "xyz!") << c.fmt;
        unsigned char want[16];
        std::memset(want, 0xEE, sizeof want);
        // Builds the expected store: a little-endian 3, for the characters of "xyz", in a field of
        // c.bytes. Note that %ln stores an int and %I32n stores 8 bytes.
        std::memset(want, 0, c.bytes);
        want[0] = 3;
        EXPECT_EQ(std::memcmp(target, want, sizeof want), 0) << c.fmt;
    }
}

TEST(Format, NeverWritesPastTheEnd)
{
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // With size 0 there is no room even for a NUL, so nothing may be written.
    EXPECT_EQ(FormatInto(buf, 0, "x"), -1);
    EXPECT_EQ(buf[0], '#');

    char six[7] = "######";
    // Five characters and the NUL fill the stated 6 bytes exactly, which still counts as success.
    EXPECT_EQ(FormatInto(six, 6, "abcde"), 5);
    EXPECT_STREQ(six, "abcde");

    // Every written character needs room, converted or not; what fitted
    // stays, without a NUL, and the bytes past the end are untouched.
    struct {
        const char* fmt;
        // Passed in each row, also where the format consumes no argument; surplus variadic
        // arguments are ignored.
        int iArg;
        int result;
        const char* want;   // the first 6 bytes of a '#'-filled buffer
    } const cases[] = {
        { "abcdef", 0, -1, "abcd##" }, { "abcd", 0, -1, "abcd##" },    { "abc", 0, 3, "abc\0##" },
        { "ab%d", 12345, -1, "ab12##" }, { "ab%8d", 1, -1, "ab  ##" },  { "ab%-8d", 1, -1, "ab1 ##" },
        { "ab%.9d", 1, -1, "ab00##" },  { "ab%#x", 255, -1, "ab0x##" }, { "ab%3c", 'A', -1, "ab  ##" },
        { "ab%q", 0, -1, "ab%q##" },    { "ab%%%%", 0, -1, "ab%%##" },
    };
    for (const auto& c : cases) {
        std::memset(buf, '#', sizeof buf);
        // The formatter is told 4 of the 8 bytes, so the '#' at offsets 4 and 5 must survive.
        // "abcd" already fails because its NUL has no room, while "abc" fits with 3.
        EXPECT_EQ(FormatInto(buf, 4, c.fmt, c.iArg), c.result) << c.fmt;
        // Compared by length, since the buffer may lack a NUL or, as in "abc\0##", hold one in the
        // middle.
        EXPECT_EQ(std::string(buf, 6), std::string(c.want, 6)) << c.fmt;
    }
    std::memset(buf, '#', sizeof buf);
    // Kept apart from the table, whose rows carry an int argument.
    EXPECT_EQ(FormatInto(buf, 4, "ab%s", "cdefgh"), -1);
    EXPECT_EQ(std::string(buf, 6), "abcd##");
}

// A width or precision beyond what an int holds stands at its maximum and
// fills the buffer, from a digit run or from a '*' argument of INT_MIN.
TEST(Format, HugeWidthsAndPrecisionsFillTheBuffer)
{
    // The numbers pass different limits: 2147483648 is one above INT_MAX, 3333333333 would turn
    // negative if wrapped to 32 bits, and the 20-digit run exceeds 64 bits as well. A wrapped
    // value would change the fill or the alignment; the expected bytes show neither.
    struct {
        const char* fmt;
        const char* want;   // the first 6 bytes of a '#'-filled buffer
    } const cases[] = {
        { "ab%3333333333d", "ab  ##" },
        { "ab%2147483648d", "ab  ##" },
        { "ab%99999999999999999999d", "ab  ##" },
        { "ab%-3333333333d", "ab1 ##" },
        { "ab%.3333333333d", "ab00##" },
        { "ab%.99999999999999999999d", "ab00##" },
    };
    char buf[8];
    for (const auto& c : cases) {
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(FormatInto(buf, 4, c.fmt, 1), -1) << c.fmt;
        EXPECT_EQ(std::string(buf, 6), std::string(c.want, 6)) << c.fmt;
    }
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(FormatInto(buf, 4, "ab%3333333333s", "x"), -1);
    EXPECT_EQ(std::string(buf, 6), "ab  ##");
    std::memset(buf, '#', sizeof buf);
    // A negative width means left alignment, but the magnitude of INT_MIN does not fit an int. The
    // expected result is the digit first, then blanks up to the end of the buffer.
    EXPECT_EQ(FormatInto(buf, 4, "ab%*d", INT_MIN, 1), -1);
    EXPECT_EQ(std::string(buf, 6), "ab1 ##");
}

TEST(Format, RejectsNullArguments)
{
    char buf[8] = "keep";
    EXPECT_EQ(FormatInto(nullptr, 8, "x"), -1);
    EXPECT_EQ(FormatInto(buf, 8, nullptr), -1);
    // The old text shows that the null format was refused before the first write.
    EXPECT_STREQ(buf, "keep");
    // On x86-64 Linux va_list is an array type and is passed as a pointer, so nullptr is accepted
    // here.
    EXPECT_EQ(Mon::vsnprintf(buf, 8, "x", nullptr), -1);
    EXPECT_STREQ(buf, "keep");
}

TEST(Format, AdvanceMovesOnlyOnSuccess)
{
    char buf[12];
    char* pos = buf;
    size_t left = sizeof buf;
    EXPECT_EQ(Mon::snprintf_advance(&pos, &left, "%s=", "key"), 4);
    EXPECT_EQ(Mon::snprintf_advance(&pos, &left, "%d", 1234), 4);
    // The position moves to the NUL, so the next call overwrites it and the pieces join up; 12 - 4
    // - 4 leaves 4 bytes.
    EXPECT_EQ(pos, buf + 8);
    EXPECT_EQ(left, 4u);
    EXPECT_STREQ(buf, "key=1234");

    // "long" needs 5 bytes with its NUL and 4 are left. Position and remainder stay put, so a
    // shorter text can be tried at the same place.
    EXPECT_EQ(Mon::snprintf_advance(&pos, &left, "%s", "long"), -1);
    EXPECT_EQ(pos, buf + 8);
    EXPECT_EQ(left, 4u);
    // "end" and its NUL take exactly the 4 bytes, and the 1 that remains is the NUL's own.
    EXPECT_EQ(Mon::snprintf_advance(&pos, &left, "%s", "end"), 3);
    EXPECT_STREQ(buf, "key=1234end");
    EXPECT_EQ(left, 1u);
}

} // namespace
