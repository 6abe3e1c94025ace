// The monitor's scanner: the bounded routine that turns settings values into
// numbers and strings. It accepts no sign, no blanks and no "0x" inside a
// conversion; a format character other than a conversion skips one input
// character without looking at it.
#include "Core/Paging/SystemFlags.h"

namespace Mon {

// A number has at most this many digits; the digits after it stay unread.
constexpr u32 SCAN_MAX_DIGITS = 63;

static int ScanDigitValue(char c, u32 base)
{
    u32 d;
    if (c >= '0' && c <= '9')
        d = (u32)(c - '0');
    else if (c >= 'a' && c <= 'f')
        d = (u32)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        d = (u32)(c - 'A' + 10);
    else
        return -1;
    return d < base ? (int)d : -1;
}

// Reads up to SCAN_MAX_DIGITS digits of base 10 or 16; the value wraps
// modulo 2^64, so its low half is the value modulo 2^32. No digit reads 0.
static u64 ScanNumber(const char** pIn, u32 base)
{
    const char* in = *pIn;
    u64 value = 0;
    for (u32 n = 0; n < SCAN_MAX_DIGITS; n++, in++) {
        int d = ScanDigitValue(*in, base);
        if (d < 0)
            break;
        value = value * base + (u32)d;
    }
    *pIn = in;
    return value;
}

// Stores at most width characters and a NUL: a quoted string up to its
// closing quote (which is consumed), otherwise up to a blank, tab or line end.
static void ScanString(const char** pIn, char* out, u32 width)
{
    const char* in = *pIn;
    u32 n = 0;
    if (*in == '"') {
        in++;
        while (n < width && *in && *in != '"')
            out[n++] = *in++;
        if (*in == '"')
            in++;
    } else {
        while (n < width && *in && *in != ' ' && *in != '\t' && *in != '\n' && *in != '\r')
            out[n++] = *in++;
    }
    out[n] = 0;
    *pIn = in;
}

enum ScanKind { SCAN_NONE, SCAN_U32, SCAN_U64, SCAN_STRING };

struct ScanConversion {
    ScanKind kind;
    u32 base;
    u32 width;        // string conversions only; 0 when the format gives none
    const char* next; // format character after the conversion
};

static bool ScanIsLetter(char c, char lower)
{
    return c == lower || c == lower - 'a' + 'A';
}

// Decodes the conversion whose letters start at spec (just after the '%').
static ScanConversion ScanParseConversion(const char* spec)
{
    ScanConversion cv = {SCAN_NONE, 0, 0, spec};
    const char* p = spec;

    u32 width = 0;
    while (*p >= '0' && *p <= '9' && width < 0x10000000)
        width = width * 10 + (u32)(*p++ - '0');
    if (p != spec) {
        if (ScanIsLetter(*p, 's'))
            cv = {SCAN_STRING, 0, width, p + 1};
        return cv;
    }

    if (ScanIsLetter(*p, 's'))
        return {SCAN_STRING, 0, 0, p + 1};
    if (ScanIsLetter(*p, 'u'))
        return {SCAN_U32, 10, 0, p + 1};
    if (ScanIsLetter(*p, 'x'))
        return {SCAN_U32, 16, 0, p + 1};

    const char* last = nullptr;
    if (ScanIsLetter(p[0], 'i') && p[1] == '6' && p[2] == '4')
        last = p + 3;
    else if (p[0] == 'l' && p[1] == 'l')
        last = p + 2;
    if (last) {
        if (ScanIsLetter(*last, 'u'))
            return {SCAN_U64, 10, 0, last + 1};
        if (ScanIsLetter(*last, 'x'))
            return {SCAN_U64, 16, 0, last + 1};
    }
    return cv;
}

int sscanf(const char* input, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);

    const char* in = input;
    const char* f = fmt;
    int count = 0;
    while (*f && *in) {
        if (*f != '%') {
            f++;
            in++;
            continue;
        }

        ScanConversion cv = ScanParseConversion(f + 1);
        if (cv.kind == SCAN_NONE) {
            // An unknown conversion drops the '%' alone.
            f++;
            continue;
        }
        if (cv.kind == SCAN_STRING && cv.width == 0)
            break; // no bound on the destination: refuse to write it

        switch (cv.kind) {
        case SCAN_U32:
            *va_arg(args, u32*) = (u32)ScanNumber(&in, cv.base);
            break;
        case SCAN_U64:
            *va_arg(args, u64*) = ScanNumber(&in, cv.base);
            break;
        default:
            ScanString(&in, va_arg(args, char*), cv.width);
            break;
        }
        count++;
        f = cv.next;
    }

    va_end(args);
    return count;
}

} // namespace Mon
